/*
 * Connects in the constructor and then works in turns: Write sends one line, ReadUntil gathers the
 * answer in FBuffer and hands the whole buffer over. WarmUpSession plays one short login on such a
 * client.
 */
#include "support/raw_client.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace testsupport {

RawClient::RawClient(std::uint16_t port) {
    FSocket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Reads give up after 2 s of silence, so a test never hangs on a mute peer.
    timeval limit{2, 0};
    ::setsockopt(FSocket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(FSocket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        // Copied before close can change errno. The socket is closed here because no destructor
        // runs for an object whose constructor throws.
        std::string reason = std::strerror(errno);
        ::close(FSocket);
        throw std::runtime_error("connect to port " + std::to_string(port) + ": " + reason);
    }
}

RawClient::~RawClient() {
    ::close(FSocket);
}

void RawClient::Write(const std::string& line) {
    std::string text = line + "\r\n";
    if (::send(FSocket, text.data(), text.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(text.size())) {
        throw std::runtime_error("send: " + std::string(std::strerror(errno)));
    }
}

std::string RawClient::ReadUntil(const std::string& terminator) {
    // Looks at the end of all that came, not at the first match: "a\r\nb\r\n" received at once is
    // returned as one text.
    while (!FBuffer.ends_with(terminator)) {
        char chunk[16384];
        ssize_t count = ::recv(FSocket, chunk, sizeof chunk, 0);
        // Zero means the peer closed, a negative count an error or the receive time-out.
        if (count <= 0) {
            break;
        }
        FBuffer.append(chunk, static_cast<std::size_t>(count));
    }
    std::string text;
    text.swap(FBuffer);
    return text;
}

void WarmUpSession(std::uint16_t port, const std::string& user, const std::string& password) {
    RawClient client(port);
    // The greeting comes unasked; reading it first keeps each later reply paired with its command.
    client.Line();
    client.Command("USER " + user);
    client.Command("PASS " + password);
    client.Command("STAT");
    client.Command("QUIT");
}

} // namespace testsupport
