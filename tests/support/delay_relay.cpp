/*
 * Relays loopback TCP connections to an upstream port, holding each chunk for a set delay in both
 * directions. The constructor binds a free port and starts the accept thread, which opens an
 * upstream connection per client and starts two forwarders, one for each direction. A forwarder
 * queues what it reads with a due time and sends it on in order; the server-to-client one can also
 * strip the PIPELINING line from replies. The destructor stops the acceptor first, then the
 * forwarders, and closes the sockets last.
 */
#include "support/delay_relay.h"

#include "support/loopback_server.h"

#include <algorithm>
#include <deque>
#include <stdexcept>
#include <utility>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {

namespace {
using Clock = std::chrono::steady_clock;
using Milliseconds = std::chrono::milliseconds;
} // namespace

int ConnectLoopback(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        throw std::runtime_error("connect to port " + std::to_string(port));
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

DelayRelay::DelayRelay(std::uint16_t upstream, Milliseconds delay, bool hidePipelining)
    : FUpstream(upstream), FDelay(delay), FHide(hidePipelining) {
    FListener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(FListener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(FListener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(FListener, 16);
    socklen_t length = sizeof address;
    ::getsockname(FListener, reinterpret_cast<sockaddr*>(&address), &length);
    FPort = ntohs(address.sin_port);
    FAcceptor = std::thread([this] { Accept(); });
}

DelayRelay::~DelayRelay() {
    // The order matters: shutdown wakes the blocked accept4, and joining the acceptor first means
    // no socket or thread is added while the lists are walked.
    FStopping = true;
    ::shutdown(FListener, SHUT_RDWR);
    FAcceptor.join();
    std::lock_guard lock(FLock);
    for (int fd : FSockets) {
        ::shutdown(fd, SHUT_RDWR);
    }
    for (std::thread& t : FForwarders) {
        t.join();
    }
    // Closed after the joins, so that a descriptor number cannot be reused while a forwarder still
    // uses it.
    for (int fd : FSockets) {
        ::close(fd);
    }
    ::close(FListener);
}

void DelayRelay::Accept() {
    for (;;) {
        int client = ::accept4(FListener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0 || FStopping) {
            if (client >= 0) {
                ::close(client);
            }
            return;
        }
        int one = 1;
        ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        int server = ConnectLoopback(FUpstream);
        std::lock_guard lock(FLock);
        FSockets.push_back(client);
        FSockets.push_back(server);
        FForwarders.emplace_back([this, client, server] { Forward(client, server, false); });
        FForwarders.emplace_back([this, client, server] { Forward(server, client, FHide); });
    }
}

// The name a benchmark looks for to leave the relay's processor time out of the client's.
const char* const RelayThreadName = "delay relay";

void DelayRelay::Forward(int from, int to, bool filter) {
    ::pthread_setname_np(::pthread_self(), RelayThreadName);
    std::deque<std::pair<Clock::time_point, std::string>> held;
    bool open = true;
    while (open || !held.empty()) {
        // -1 waits without limit while nothing is held; data, the peer's close or the destructor's
        // shutdown ends the poll.
        int timeoutMs = -1;
        if (!held.empty()) {
            // Rounded up, so that 0.4 ms left waits 1 ms instead of spinning on a zero timeout; an
            // overdue chunk gives 0.
            auto left = std::chrono::ceil<Milliseconds>(held.front().first - Clock::now());
            timeoutMs = static_cast<int>(std::max<std::int64_t>(left.count(), 0));
        }
        if (open) {
            pollfd entry{from, POLLIN, 0};
            if (::poll(&entry, 1, timeoutMs) > 0) {
                char buffer[65536];
                ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
                if (n <= 0) {
                    open = false;
                } else {
                    std::string chunk(buffer, static_cast<std::size_t>(n));
                    if (filter) {
                        for (std::size_t at;
                             (at = chunk.find("\r\nPIPELINING\r\n")) != std::string::npos;) {
                            // The 12 characters are the leading line break and the word; the
                            // trailing line break stays to end the line before.
                            chunk.erase(at, 12);
                        }
                    }
                    // Each chunk has its own due time, so the delay adds latency without limiting
                    // throughput: at 50 ms, chunks read at 0 and 3 leave at 50 and 53.
                    held.emplace_back(Clock::now() + FDelay, std::move(chunk));
                }
            }
        } else if (timeoutMs > 0) {
            // The source has closed, but what is still held goes out when it is due.
            std::this_thread::sleep_for(Milliseconds(timeoutMs));
        }
        while (!held.empty() && held.front().first <= Clock::now()) {
            if (!SendAll(to, held.front().second)) {
                held.clear();
                open = false;
                break;
            }
            held.pop_front();
        }
    }
    ::shutdown(to, SHUT_WR);
}

} // namespace testsupport
