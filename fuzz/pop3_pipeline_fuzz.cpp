// The reader of replies to commands sent ahead of them (RetrieveHeaders, DeleteMessages), with
// and without PIPELINING, from a server on loopback that writes the fuzzer's bytes after a
// scripted login. Replies are framed and handed on in order, one per message asked for, each a
// header or a status line; a refusal, a stop or a lost connection ends the operation with its
// error and leaves the component closable.
//
// Input: byte 0 picks headers or deletions (bit 0), PIPELINING announced (bit 1) and the
// message count (bits 2 to 4, 1 to 8); byte 1 the message after which the caller stops (none
// past the count); then the server's segments (segment_peer.h).
#include <cstdint>
#include <cstdlib>
#include <numeric>
#include <vector>

#include "Common/clMessageParser.h"
#include "mail/clPOP3.h"
#include "platform/Messages.h"
#include "pop3_peer_session.h"
#include "segment_peer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static fuzzsupport::SegmentPeer& peer = *new fuzzsupport::SegmentPeer;
    if (size < 2)
        return 0;
    plat::EnsureMessageQueue();
    const bool deleting = (data[0] & 1) != 0;
    const bool pipelining = (data[0] & 2) != 0;
    const int count = ((data[0] >> 2) & 7) + 1;
    const int stopAfter = data[1];
    std::vector<std::string> segments = {"+OK ready\r\n", "+OK\r\n", "+OK\r\n",
                                         pipelining ? "+OK\r\nPIPELINING\r\n.\r\n" : "-ERR\r\n"};
    for (std::string& segment : fuzzsupport::Segments(data + 2, size - 2))
        segments.push_back(std::move(segment));
    peer.Play(std::move(segments));
    {
        TclMessageParser parser;
        TclPOP3 pop3;
        fuzzsupport::AimAt(pop3, peer);
        std::vector<int> told;
        auto take = [&](int index, const std::string&) {
            told.push_back(index);
            return index != stopAfter;
        };
        std::vector<int> indexes(static_cast<std::size_t>(count));
        std::iota(indexes.begin(), indexes.end(), 0);
        fuzzsupport::Attempt([&] {
            pop3.Open(false);
            if (deleting)
                pop3.DeleteMessages(indexes, take);
            else
                pop3.RetrieveHeaders(0, count - 1, &parser, take);
        });
        // In order, each message once, nothing after the stop.
        for (std::size_t i = 0; i < told.size(); ++i) {
            if (told[i] != static_cast<int>(i) || (i > 0 && told[i - 1] == stopAfter))
                std::abort();
        }
        fuzzsupport::CloseAndCheck(pop3);
    }
    peer.Finish();
    plat::DispatchMessages();
    return 0;
}
