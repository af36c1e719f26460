#pragma once

// A minimal blocking line client on 127.0.0.1 for driving the test servers directly: one socket,
// write a line, read until a terminator.

#include <cstdint>
#include <string>

namespace testsupport {

class RawClient {
public:
    // Throws std::runtime_error when the connection cannot be made.
    explicit RawClient(std::uint16_t port);
    ~RawClient();
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    // Sends the line with CR LF; throws when it cannot.
    void Write(const std::string& line);
    // Reads until the received text ends with terminator; returns what came (also when the peer
    // closed or nothing arrived for 2 s).
    std::string ReadUntil(const std::string& terminator);
    std::string Line() { return ReadUntil("\r\n"); }
    std::string Command(const std::string& line, const std::string& terminator = "\r\n") {
        Write(line);
        return ReadUntil(terminator);
    }

private:
    int FSocket = -1;
    std::string FBuffer;
};

// Logs in with USER and PASS, asks STAT and logs out: a first session makes a server build its
// index, which keeps that work out of a benchmark's figures.
void WarmUpSession(std::uint16_t port, const std::string& user, const std::string& password);

} // namespace testsupport
