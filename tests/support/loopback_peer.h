#pragma once

// A raw TCP peer on 127.0.0.1 for the socket worker's tests and benchmarks: one listening
// socket on a free port, one accepted connection at a time, blocking calls with time-outs.

#include <chrono>
#include <cstdint>
#include <string>

namespace testsupport {

class LoopbackPeer {
public:
    using Milliseconds = std::chrono::milliseconds;

    LoopbackPeer();
    ~LoopbackPeer();
    LoopbackPeer(const LoopbackPeer&) = delete;
    LoopbackPeer& operator=(const LoopbackPeer&) = delete;

    std::string Host() const { return "127.0.0.1"; }
    std::uint16_t Port() const { return FPort; }

    // Takes the next connection; false when none came in time.
    bool Accept(Milliseconds limit = Milliseconds(3000));
    bool Send(const std::string& bytes);
    // Reads exactly count bytes; false (with what came in `out`) on close or time-out.
    bool Read(std::size_t count, std::string& out, Milliseconds limit = Milliseconds(3000));
    // Reads one line ending in LF (kept); false on close or time-out.
    bool ReadLine(std::string& line, Milliseconds limit = Milliseconds(3000));
    // Reads until the client closes; false when it did not close in time.
    bool ReadUntilClosed(std::string& out, Milliseconds limit = Milliseconds(3000));
    // True when nothing arrives within `limit` and the connection stays open.
    bool Silent(Milliseconds limit = Milliseconds(50));
    // Closes the accepted connection; with reset, abortively (the client sees a reset).
    void CloseClient(bool reset = false);
    // A small receive buffer, so that a client's writes fill it soon (before Accept).
    void ShrinkReceiveBuffer();

private:
    int FListener = -1;
    int FClient = -1;
    std::uint16_t FPort = 0;
    std::string FPending;
};

// A loopback port that refuses every connection for as long as the object lives: bound, never
// listening, so no other test can take it meanwhile (a port that was merely free can be).
class RefusingPort {
public:
    RefusingPort();
    ~RefusingPort();
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;

    std::uint16_t Port() const { return FPort; }

private:
    int FSocket = -1;
    std::uint16_t FPort = 0;
};

// A listener whose accept queue is full: one connection waits in it unaccepted, so the
// kernel drops a further connect's SYNs and that connect stays pending until the queue frees:
// an address that does not answer, on loopback. On `address` ("127.0.0.2", "::1"), at `port`
// (0: a free one).
class FullListener {
public:
    explicit FullListener(const std::string& address = "127.0.0.1", std::uint16_t port = 0);
    ~FullListener();
    FullListener(const FullListener&) = delete;
    FullListener& operator=(const FullListener&) = delete;

    std::uint16_t Port() const { return FPort; }
    // True when a connection is waiting to be accepted within the limit; takes it.
    bool Accept(int ms);

private:
    int FListener = -1;
    int FQueued = -1;
    std::uint16_t FPort = 0;
};

} // namespace testsupport
