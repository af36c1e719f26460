// The capability list (CAPA), the count (STAT) and the size table (LIST) from a server on
// loopback that writes the fuzzer's bytes after a scripted login. Each command ends in its
// result or a mail error; the size table never holds more places than the count, and what
// the capabilities hold came in the reply.
//
// Input: the server's segments (segment_peer.h), the replies to CAPA, STAT and LIST.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "mail/clPOP3.h"
#include "platform/Messages.h"
#include "pop3_peer_session.h"
#include "segment_peer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static fuzzsupport::SegmentPeer& peer = *new fuzzsupport::SegmentPeer;
    plat::EnsureMessageQueue();
    std::vector<std::string> segments = {"+OK ready\r\n", "+OK\r\n", "+OK\r\n"};
    for (std::string& segment : fuzzsupport::Segments(data, size))
        segments.push_back(std::move(segment));
    peer.Play(std::move(segments));
    {
        TclPOP3 pop3;
        fuzzsupport::AimAt(pop3, peer);
        fuzzsupport::Attempt([&] {
            pop3.Open(false);
            pop3.ReadCapabilities();
            std::size_t text = 0;
            for (const std::string& line : pop3.Capabilities())
                text += line.size();
            if (text > size)
                std::abort();
            const int count = pop3.GetMessageCount();
            std::vector<std::int64_t> sizes;
            pop3.GetMessageSizes(sizes);
            if (count < 0 || sizes.size() > static_cast<std::size_t>(count))
                std::abort();
        });
        fuzzsupport::CloseAndCheck(pop3);
    }
    peer.Finish();
    plat::DispatchMessages();
    return 0;
}
