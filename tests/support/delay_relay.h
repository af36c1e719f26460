#pragma once

// A TCP relay on loopback between a client and a server: it holds every chunk for a delay in
// each direction, as a remote link does, and can hide PIPELINING from the server's CAPA reply,
// as a server that takes one command at a time would answer.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// A connected TCP socket to 127.0.0.1:port with Nagle's algorithm off; raises when refused.
int ConnectLoopback(std::uint16_t port);

// The name of the relay's forwarding threads.
extern const char* const RelayThreadName;

// A round trip through it takes twice the delay.
class DelayRelay {
public:
    DelayRelay(std::uint16_t upstream, std::chrono::milliseconds delay, bool hidePipelining);
    ~DelayRelay();
    DelayRelay(const DelayRelay&) = delete;
    DelayRelay& operator=(const DelayRelay&) = delete;

    std::uint16_t Port() const { return FPort; }

private:
    void Accept();
    // Reads from `from` and writes each chunk to `to` once it is `delay` old.
    void Forward(int from, int to, bool filter);

    std::uint16_t FUpstream;
    std::chrono::milliseconds FDelay;
    bool FHide;
    int FListener = -1;
    std::uint16_t FPort = 0;
    std::atomic<bool> FStopping{false};
    std::thread FAcceptor;
    std::mutex FLock;
    std::vector<int> FSockets;
    std::vector<std::thread> FForwarders;
};

} // namespace testsupport
