// The socket worker's receive loop: the fuzzer's bytes written by a loopback peer in the
// writes it chooses, read by the worker and delivered to the owner thread, with commands held
// for the end of a reply (WriteAfterReply) or none. Every byte arrives once and in order, a
// close is told once, behind the data, and a held command goes out at most once per reply.
//
// Input: byte 0 picks whether the peer closes (bit 2) and, when it does not, held commands none,
// single-line or multi-line (bits 0 and 1, mod 3); then the peer's writes (segment_peer.h's
// format).
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "mail/clMailSocket.h"
#include "platform/Messages.h"
#include "segment_peer.h"
#include "support/loopback_peer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static testsupport::LoopbackPeer& peer = *new testsupport::LoopbackPeer;
    if (size == 0)
        return 0;
    plat::EnsureMessageQueue();
    const bool closes = (data[0] & 4) != 0;
    // A peer that closes with a command unread resets the connection, which loses what was in
    // flight: no held commands then.
    const int held = closes ? 0 : (data[0] & 3) % 3;
    std::string received;
    int closed = 0;
    {
        TclMailSocket socket;
        socket.OnReadData = [&](TclMailSocket*, const std::string& bytes) {
            if (closed != 0)
                std::abort(); // data behind the close notice
            received += bytes;
        };
        socket.OnDisconnect = [&](TclMailSocket*) { ++closed; };
        bool failed = false;
        socket.OnError = [&](TclMailSocket*, std::int32_t, std::int32_t) { failed = true; };
        socket.Open({}, peer.Host(), peer.Port());
        // Generous: a loaded machine may take seconds to complete a loopback connection.
        if (!peer.Accept(std::chrono::seconds(8))) {
            plat::DispatchMessages();
            if (failed)
                return 0; // the machine refused the connection: no input to judge
            std::abort();
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!socket.Active() && std::chrono::steady_clock::now() < deadline) {
            plat::MsgWaitForMultipleObjects({}, 1);
            plat::DispatchMessages();
        }
        if (!socket.Active())
            std::abort();
        std::string commands;
        if (held != 0) {
            socket.WriteAfterReply("A\r\n", held == 2);
            socket.WriteAfterReply("B\r\n", held == 2);
            // The first goes at once; the reply to it is what follows.
            if (!peer.Read(3, commands) || commands != "A\r\n")
                std::abort();
        }
        std::string sent;
        for (const std::string& write : fuzzsupport::Segments(data + 1, size - 1)) {
            if (!peer.Send(write))
                std::abort();
            sent += write;
        }
        if (closes)
            peer.CloseClient();
        while ((received.size() < sent.size() || (closes && closed == 0)) &&
               std::chrono::steady_clock::now() < deadline) {
            plat::MsgWaitForMultipleObjects({}, 1);
            plat::DispatchMessages();
        }
        if (received != sent || closed != (closes ? 1 : 0))
            std::abort();
        if (!closes && held != 0) {
            // The second command goes once the bytes hold the first one's reply, and only then.
            TclMailReplyScanner scanner;
            scanner.Start(held == 2);
            const bool due = scanner.Feed(sent.data(), sent.size()) != std::string::npos;
            const bool came = peer.Read(3, commands, std::chrono::milliseconds(due ? 2000 : 20));
            if (came != due || (came && commands != "B\r\n"))
                std::abort();
        }
    }
    // Abortive, behind the client's own close: no connection is left waiting out its time.
    peer.CloseClient(true);
    plat::DispatchMessages();
    return 0;
}
