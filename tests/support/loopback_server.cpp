/*
 * Plain functions without shared state: a server opens its listener here, then hands its sockets
 * and the read end of its wake pipe to the waits. Both waits poll that pipe too, so one byte
 * written to it cuts them short, and as nothing here reads the byte, later waits on the same pipe
 * end at once.
 */
#include "support/loopback_server.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {

int ListenOnLoopback(std::uint16_t& port, const std::string& who) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so bind picks a free one and getsockname reads it back.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener, 8) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        // Copied first, because close may change errno.
        const std::string reason = std::strerror(errno);
        if (listener >= 0) {
            ::close(listener);
        }
        throw std::runtime_error(who + ": " + reason);
    }
    port = ntohs(address.sin_port);
    return listener;
}

bool WaitReadable(int fd, int wake, int timeoutMs) {
    pollfd entries[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    for (;;) {
        int rc = ::poll(entries, 2, timeoutMs);
        if (rc < 0 && errno == EINTR) {
            continue;
        }
        // The wake pipe wins when both are ready. A hangup on fd also counts as readable; the
        // caller's recv then reports it.
        return rc > 0 && !(entries[1].revents & POLLIN) && entries[0].revents != 0;
    }
}

bool SendAll(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE.
        ssize_t count = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        sent += static_cast<std::size_t>(count);
    }
    return true;
}

bool SleepUnlessWoken(int wake, int ms) {
    pollfd entry{wake, POLLIN, 0};
    return ::poll(&entry, 1, ms) == 0;
}

} // namespace testsupport
