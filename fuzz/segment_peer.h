#pragma once

// A loopback server for the fuzz targets that plays the fuzzer's bytes as a server's writes:
// the first segment as soon as a connection is taken, each later one when the client has sent
// a line or has been silent for a moment, so that a reply the client waits for always comes
// or the connection ends. When the segments run out the connection is closed, and later
// connections (a client that reconnects) are closed at once, so no wait lasts past a turn.
//
// Input format shared by the targets: segments, each a length byte and that many bytes. An
// empty segment closes the connection; the segments after it go to the next one.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_server.h"

namespace fuzzsupport {

inline std::vector<std::string> Segments(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> segments;
    for (std::size_t at = 0; at < size;) {
        const std::size_t length = std::min<std::size_t>(data[at], size - at - 1);
        segments.emplace_back(reinterpret_cast<const char*>(data + at + 1), length);
        at += 1 + length;
    }
    return segments;
}

class SegmentPeer {
public:
    SegmentPeer() {
        FListener = testsupport::ListenOnLoopback(FPort, "fuzz peer");
        if (::pipe2(FWake, O_CLOEXEC | O_NONBLOCK) != 0) {
            throw std::runtime_error("fuzz peer: no pipe");
        }
    }
    ~SegmentPeer() {
        Finish();
        ::close(FListener);
        ::close(FWake[0]);
        ::close(FWake[1]);
    }
    SegmentPeer(const SegmentPeer&) = delete;
    SegmentPeer& operator=(const SegmentPeer&) = delete;

    std::string Host() const { return "127.0.0.1"; }
    std::uint16_t Port() const { return FPort; }

    // Starts serving; segments before them (a scripted login) come first.
    void Play(std::vector<std::string> segments) {
        Finish();
        FSegments = std::move(segments);
        FLines.clear();
        FStop = false;
        FThread = std::thread([this] { Run(); });
    }

    // Stops serving and closes every connection.
    void Finish() {
        FStop = true;
        if (FThread.joinable()) {
            const char wake = 0;
            [[maybe_unused]] ssize_t written = ::write(FWake[1], &wake, 1);
            FThread.join();
        }
        char drained[16];
        while (::read(FWake[0], drained, sizeof drained) > 0) {
        }
    }

    // The lines the client sent, without line ends.
    std::vector<std::string> Lines() {
        std::lock_guard lock(FLock);
        return FLines;
    }

private:
    static constexpr int TurnMs = 2;

    void Run() {
        std::size_t next = 0;
        while (!FStop) {
            if (!testsupport::WaitReadable(FListener, FWake[0], -1)) {
                continue;
            }
            const int client = ::accept4(FListener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) {
                continue;
            }
            Serve(client, next);
            End(client);
        }
    }

    // Once the client has closed too (or the run is over), an abortive close: it leaves no
    // connection waiting out its time on either side, which a fuzzer's thousands of
    // connections a minute would otherwise leave to use up the machine's local ports.
    void End(int client) {
        ::shutdown(client, SHUT_WR);
        char bytes[4096];
        while (testsupport::WaitReadable(client, FWake[0], -1) &&
               ::recv(client, bytes, sizeof bytes, 0) > 0) {
        }
        linger abort{1, 0};
        ::setsockopt(client, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        ::close(client);
    }

    void Serve(int client, std::size_t& next) {
        std::string pending;
        while (!FStop && next < FSegments.size()) {
            if (FSegments[next].empty()) {
                ++next;
                break; // the server hangs up here
            }
            if (!testsupport::SendAll(client, FSegments[next++])) {
                return;
            }
            // The next segment goes once a line came or the client kept silent for a turn.
            for (bool line = false; !line && !FStop;) {
                pollfd entry{client, POLLIN, 0};
                if (::poll(&entry, 1, TurnMs) != 1) {
                    break;
                }
                char bytes[4096];
                const ssize_t got = ::recv(client, bytes, sizeof bytes, 0);
                if (got <= 0) {
                    return; // the client closed: the rest goes to its next connection
                }
                pending.append(bytes, static_cast<std::size_t>(got));
                for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
                    std::string text = pending.substr(0, end);
                    if (!text.empty() && text.back() == '\r') {
                        text.pop_back();
                    }
                    pending.erase(0, end + 1);
                    std::lock_guard lock(FLock);
                    FLines.push_back(std::move(text));
                    line = true;
                }
            }
        }
    }

    int FListener = -1;
    int FWake[2] = {-1, -1}; // written by Finish: the thread stops waiting at once
    std::uint16_t FPort = 0;
    std::vector<std::string> FSegments;
    std::atomic<bool> FStop{false};
    std::thread FThread;
    std::mutex FLock;
    std::vector<std::string> FLines;
};

} // namespace fuzzsupport
