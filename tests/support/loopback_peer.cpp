/*
 * Plays the far end of a TCP connection on loopback under a test's control: a peer that accepts
 * and talks to one client at a time, a port that refuses connections and a listener whose queue is
 * full. In the peer, Accept has to succeed before sending or reading. Its read methods share
 * FPending, which holds bytes received beyond what a call asked for, so they can be mixed without
 * losing data between successful calls. Their limit covers the whole call, not a single wait.
 */
#include "support/loopback_peer.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

// Waits until fd is readable or the deadline passes.
bool Readable(int fd, Clock::time_point deadline) {
    // Less than a millisecond left is cut to 0, which still polls once without waiting, so bytes
    // already there count.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() < 0) {
        return false;
    }
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, static_cast<int>(left.count())) == 1;
}

} // namespace

LoopbackPeer::LoopbackPeer() {
    FListener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (FListener < 0 || bind(FListener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(FListener, 8) != 0 ||
        getsockname(FListener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    FPort = ntohs(address.sin_port);
}

LoopbackPeer::~LoopbackPeer() {
    CloseClient();
    close(FListener);
}

// Accepted sockets inherit the listener's buffer size, so call this before the client connects. A
// small buffer makes a sender stall early when the test does not read.
void LoopbackPeer::ShrinkReceiveBuffer() {
    int size = 4096;
    setsockopt(FListener, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

// Drops the former client and its unread bytes even if no new one arrives in time.
bool LoopbackPeer::Accept(Milliseconds limit) {
    CloseClient();
    if (!Readable(FListener, Clock::now() + limit)) {
        return false;
    }
    FClient = accept4(FListener, nullptr, nullptr, SOCK_CLOEXEC);
    return FClient >= 0;
}

bool LoopbackPeer::Send(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // send may take part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed connection
        // into a failed call, where SIGPIPE would end the test process.
        ssize_t n = send(FClient, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// On failure out keeps what came so far, and those bytes are not put back for the next call.
bool LoopbackPeer::Read(std::size_t count, std::string& out, Milliseconds limit) {
    auto deadline = Clock::now() + limit;
    out = std::move(FPending);
    FPending.clear();
    char buffer[65536];
    while (out.size() < count) {
        if (!Readable(FClient, deadline)) {
            return false;
        }
        ssize_t n = recv(FClient, buffer, sizeof buffer, 0);
        if (n <= 0) {
            return false;
        }
        out.append(buffer, static_cast<std::size_t>(n));
    }
    // With count 5 and "HELLOAB" received, "AB" waits in FPending for the next call and out
    // becomes "HELLO".
    FPending = out.substr(count);
    out.resize(count);
    return true;
}

// The line keeps its '\n'. Unlike Read, a failure leaves the partial line in FPending, so a later
// call carries on with it.
bool LoopbackPeer::ReadLine(std::string& line, Milliseconds limit) {
    auto deadline = Clock::now() + limit;
    char buffer[65536];
    for (;;) {
        if (auto end = FPending.find('\n'); end != std::string::npos) {
            line = FPending.substr(0, end + 1);
            FPending.erase(0, end + 1);
            return true;
        }
        if (!Readable(FClient, deadline)) {
            return false;
        }
        ssize_t n = recv(FClient, buffer, sizeof buffer, 0);
        if (n <= 0) {
            return false;
        }
        FPending.append(buffer, static_cast<std::size_t>(n));
    }
}

// True means the client closed in order; a timeout or a reset gives false, with the bytes received
// until then in out.
bool LoopbackPeer::ReadUntilClosed(std::string& out, Milliseconds limit) {
    auto deadline = Clock::now() + limit;
    out = std::move(FPending);
    FPending.clear();
    char buffer[65536];
    for (;;) {
        if (!Readable(FClient, deadline)) {
            return false;
        }
        ssize_t n = recv(FClient, buffer, sizeof buffer, 0);
        if (n == 0) {
            return true;
        }
        if (n < 0) {
            return false;
        }
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

// A closed connection is readable too, so it does not count as silent.
bool LoopbackPeer::Silent(Milliseconds limit) {
    if (!FPending.empty()) {
        return false;
    }
    return !Readable(FClient, Clock::now() + limit);
}

void LoopbackPeer::CloseClient(bool reset) {
    if (FClient < 0) {
        return;
    }
    if (reset) {
        // Lingering switched on with a time of zero makes close send a reset instead of the normal
        // ending.
        linger abort{1, 0};
        setsockopt(FClient, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    close(FClient);
    FClient = -1;
    // Bytes left over belong to the old connection and must not show up in the next one's reads.
    FPending.clear();
}

// The socket is bound but never listens: connections are refused, while the binding keeps the port
// from being handed to others.
RefusingPort::RefusingPort() {
    FSocket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (FSocket < 0 ||
        ::bind(FSocket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(FSocket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (FSocket >= 0) {
            ::close(FSocket);
        }
        throw std::runtime_error("cannot reserve a loopback port");
    }
    FPort = ntohs(address.sin_port);
}

RefusingPort::~RefusingPort() {
    ::close(FSocket);
}

FullListener::FullListener(const std::string& address, std::uint16_t port) {
    sockaddr_storage storage{};
    socklen_t length = 0;
    int family = AF_INET;
    // A colon occurs in IPv6 addresses and not in dotted IPv4 ones, so it decides the family.
    if (address.find(':') != std::string::npos) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
        family = v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr);
        length = sizeof *v6;
    } else {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        inet_pton(AF_INET, address.c_str(), &v4->sin_addr);
        length = sizeof *v4;
    }
    auto* where = reinterpret_cast<sockaddr*>(&storage);
    FListener = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    FQueued = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // On Linux a backlog of 0 still queues one connection, and FQueued takes that place, so
    // further clients get no answer. getsockname comes before connect because port 0 is replaced
    // by the kernel's choice.
    if (::bind(FListener, where, length) != 0 || ::listen(FListener, 0) != 0 ||
        ::getsockname(FListener, where, &length) != 0 || ::connect(FQueued, where, length) != 0) {
        // Kept before the close calls, which may change errno.
        int error = errno;
        ::close(FQueued);
        ::close(FListener);
        throw std::runtime_error("cannot fill an accept queue on " + address + ": " +
                                 std::strerror(error));
    }
    FPort = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(where)->sin6_port
                                     : reinterpret_cast<sockaddr_in*>(where)->sin_port);
}

FullListener::~FullListener() {
    ::close(FQueued);
    ::close(FListener);
}

// Takes the oldest connection off the queue and closes it, which makes room for a waiting client.
// The first one taken is FQueued.
bool FullListener::Accept(int ms) {
    pollfd entry{FListener, POLLIN, 0};
    if (::poll(&entry, 1, ms) != 1) {
        return false;
    }
    ::close(::accept(FListener, nullptr, nullptr));
    return true;
}

} // namespace testsupport
