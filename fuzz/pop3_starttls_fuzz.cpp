// The STARTTLS switch against a server on loopback that writes the fuzzer's bytes: the plain
// greeting, the capabilities, the answer to STLS, the bytes that follow it before the
// handshake, and the server's side of the handshake. The session either fails with a mail
// error, shut, or runs over the channel; no command of the login goes out in plain text.
//
// Input: the server's segments (segment_peer.h).
#include <cstdint>
#include <cstdlib>

#include "mail/clPOP3.h"
#include "platform/Messages.h"
#include "pop3_peer_session.h"
#include "segment_peer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static fuzzsupport::SegmentPeer& peer = *new fuzzsupport::SegmentPeer;
    plat::EnsureMessageQueue();
    peer.Play(fuzzsupport::Segments(data, size));
    {
        TclPOP3 pop3;
        fuzzsupport::AimAt(pop3, peer);
        pop3.SetSecurityMode(TclSecurityMode::smStartTLS);
        fuzzsupport::Attempt([&] { pop3.Open(false); });
        fuzzsupport::CloseAndCheck(pop3);
    }
    peer.Finish();
    // The peer cannot complete a handshake: the login never reached it in plain text.
    for (const std::string& line : peer.Lines()) {
        if (line == "USER u" || line == "PASS p" || line.starts_with("APOP ") ||
            line.starts_with("AUTH "))
            std::abort();
    }
    plat::DispatchMessages();
    return 0;
}
