// The greeting with its APOP time stamp and the replies to the login commands, from a server
// on loopback that writes the fuzzer's bytes: APOP or USER and PASS, the USER and PASS after a
// refused APOP (on a new connection when the server closed), and every error on the way. The
// login ends in a session or in a login or mail error; nothing of the server's is held past
// the bound of a reply before login, and the component is closed afterwards.
//
// Input: byte 0 picks APOP (bit 0) or USER and PASS, and an access token (bit 1) that signs in
// through AUTH instead; then the server's segments (segment_peer.h).
#include <cstdint>
#include <cstdlib>

#include "mail/clPOP3.h"
#include "platform/Messages.h"
#include "pop3_peer_session.h"
#include "segment_peer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static fuzzsupport::SegmentPeer& peer = *new fuzzsupport::SegmentPeer;
    if (size == 0)
        return 0;
    plat::EnsureMessageQueue();
    peer.Play(fuzzsupport::Segments(data + 1, size - 1));
    {
        TclPOP3 pop3;
        fuzzsupport::AimAt(pop3, peer);
        if ((data[0] & 2) != 0) {
            pop3.SetAccessToken("t");
        }
        fuzzsupport::Attempt([&] { pop3.Open((data[0] & 1) != 0); });
        if (pop3.ReplyText().size() >
            (pop3.Authenticated() ? MaxReplyLength : MaxPreLoginReplyLength))
            std::abort();
        fuzzsupport::CloseAndCheck(pop3);
    }
    peer.Finish();
    plat::DispatchMessages();
    return 0;
}
