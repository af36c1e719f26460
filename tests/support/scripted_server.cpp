#include "support/scripted_server.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {

namespace {

// Waits until fd is readable or the wake pipe is; false on the wake pipe or the time-out.
bool WaitReadable(int fd, int wake, int timeoutMs) {
    pollfd entries[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    for (;;) {
        int rc = ::poll(entries, 2, timeoutMs);
        if (rc < 0 && errno == EINTR) {
            continue;
        }
        return rc > 0 && !(entries[1].revents & POLLIN) && entries[0].revents != 0;
    }
}

} // namespace

ScriptedServer::ScriptedServer() {
    if (::pipe2(FWake, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe: " + std::string(std::strerror(errno)));
    }
    FListener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (FListener < 0 || ::bind(FListener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(FListener, 8) != 0 ||
        ::getsockname(FListener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("scripted server: " + std::string(std::strerror(errno)));
    }
    FPort = ntohs(address.sin_port);
}

ScriptedServer::~ScriptedServer() {
    Stop();
    ::close(FListener);
    ::close(FWake[0]);
    ::close(FWake[1]);
}

ScriptedServer::Step& ScriptedServer::Add(Step::Kind kind, std::string text) {
    Step& step = FSteps.emplace_back();
    step.kind = kind;
    step.text = std::move(text);
    return step;
}

ScriptedServer& ScriptedServer::Send(std::string text) {
    Add(Step::Kind::Send, std::move(text));
    return *this;
}

ScriptedServer& ScriptedServer::SendChunks(std::vector<std::string> chunks, Milliseconds gap) {
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        if (i > 0) {
            Pause(gap);
        }
        Send(std::move(chunks[i]));
    }
    return *this;
}

ScriptedServer& ScriptedServer::Expect(std::string line) {
    Add(Step::Kind::Expect, std::move(line));
    return *this;
}

ScriptedServer& ScriptedServer::ExpectAny() {
    Add(Step::Kind::Expect).anyLine = true;
    return *this;
}

ScriptedServer& ScriptedServer::Respond(std::function<std::string(const std::string&)> reply) {
    Add(Step::Kind::Respond).reply = std::move(reply);
    return *this;
}

ScriptedServer& ScriptedServer::Pause(Milliseconds duration) {
    Add(Step::Kind::Pause).duration = duration;
    return *this;
}

ScriptedServer& ScriptedServer::Disconnect() {
    Add(Step::Kind::Disconnect);
    return *this;
}

ScriptedServer& ScriptedServer::WaitForClose() {
    Add(Step::Kind::WaitForClose);
    return *this;
}

ScriptedServer& ScriptedServer::Do(std::function<void()> action) {
    Add(Step::Kind::Do).action = std::move(action);
    return *this;
}

void ScriptedServer::Start() {
    if (!FThread.joinable()) {
        FThread = std::thread([this] { Run(); });
    }
}

void ScriptedServer::Stop() {
    if (FThread.joinable()) {
        char byte = 1;
        [[maybe_unused]] ssize_t ignored = ::write(FWake[1], &byte, 1);
        FThread.join();
    }
    CloseClient();
}

bool ScriptedServer::WaitFinished(Milliseconds limit) {
    std::unique_lock lock(FLock);
    return FFinishedSignal.wait_for(lock, limit, [this] { return FFinished; });
}

std::vector<std::string> ScriptedServer::Received() const {
    std::lock_guard lock(FLock);
    return FReceived;
}

std::vector<std::string> ScriptedServer::Problems() const {
    std::lock_guard lock(FLock);
    return FProblems;
}

int ScriptedServer::Connections() const {
    std::lock_guard lock(FLock);
    return FConnections;
}

void ScriptedServer::Problem(std::string text) {
    std::lock_guard lock(FLock);
    FProblems.push_back(std::move(text));
}

void ScriptedServer::Record(const std::string& line) {
    std::lock_guard lock(FLock);
    FReceived.push_back(line);
}

bool ScriptedServer::AcceptClient() {
    if (!WaitReadable(FListener, FWake[0], -1)) {
        return false;
    }
    FClient = ::accept4(FListener, nullptr, nullptr, SOCK_CLOEXEC);
    if (FClient < 0) {
        Problem("accept: " + std::string(std::strerror(errno)));
        return false;
    }
    int one = 1;
    ::setsockopt(FClient, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    FPending.clear();
    std::lock_guard lock(FLock);
    ++FConnections;
    return true;
}

void ScriptedServer::CloseClient() {
    if (FClient >= 0) {
        ::close(FClient);
        FClient = -1;
    }
}

bool ScriptedServer::ReadLine(std::string& line, Milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        std::size_t end = FPending.find('\n');
        if (end != std::string::npos) {
            line = FPending.substr(0, end);
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            FPending.erase(0, end + 1);
            Record(line);
            return true;
        }
        int timeoutMs = -1;
        if (limit.count() >= 0) {
            auto left = std::chrono::duration_cast<Milliseconds>(deadline -
                                                                 std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return false;
            }
            timeoutMs = static_cast<int>(left.count());
        }
        if (!WaitReadable(FClient, FWake[0], timeoutMs)) {
            return false;
        }
        char buffer[4096];
        ssize_t count = ::recv(FClient, buffer, sizeof buffer, 0);
        if (count <= 0) {
            if (!FPending.empty()) {
                Record(FPending);
                FPending.clear();
            }
            return false;
        }
        FPending.append(buffer, static_cast<std::size_t>(count));
    }
}

bool ScriptedServer::SendAll(const std::string& text) {
    std::size_t sent = 0;
    while (sent < text.size()) {
        ssize_t count = ::send(FClient, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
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

bool ScriptedServer::Sleep(Milliseconds duration) {
    pollfd entry{FWake[0], POLLIN, 0};
    return ::poll(&entry, 1, static_cast<int>(duration.count())) == 0;
}

void ScriptedServer::Run() {
    bool stopped = !AcceptClient();
    for (std::size_t i = 0; i < FSteps.size() && !stopped; ++i) {
        const Step& step = FSteps[i];
        if (FClient < 0 && !AcceptClient()) {
            stopped = true;
            break;
        }
        std::string line;
        switch (step.kind) {
        case Step::Kind::Send:
            if (!SendAll(step.text)) {
                Problem("client gone before step " + std::to_string(i) + " sent");
            }
            break;
        case Step::Kind::Expect:
        case Step::Kind::Respond:
            if (!ReadLine(line, FLineTimeout)) {
                Problem("no line from the client at step " + std::to_string(i) +
                        (step.kind == Step::Kind::Expect && !step.anyLine
                             ? " (expected \"" + step.text + "\")"
                             : std::string()));
                CloseClient();
                // The rest of the script cannot be played against this client.
                stopped = true;
                break;
            }
            if (step.kind == Step::Kind::Respond) {
                SendAll(step.reply(line));
            } else if (!step.anyLine && line != step.text) {
                Problem("expected \"" + step.text + "\", got \"" + line + "\"");
            }
            break;
        case Step::Kind::Pause:
            stopped = !Sleep(step.duration);
            break;
        case Step::Kind::Disconnect:
            CloseClient();
            break;
        case Step::Kind::WaitForClose:
            while (ReadLine(line, Milliseconds(-1))) {
            }
            CloseClient();
            break;
        case Step::Kind::Do:
            step.action();
            break;
        }
    }
    if (!stopped && FClient >= 0) {
        // Silent until the client closes; its lines are still recorded.
        std::string line;
        while (ReadLine(line, Milliseconds(-1))) {
        }
    }
    CloseClient();
    std::lock_guard lock(FLock);
    FFinished = true;
    FFinishedSignal.notify_all();
}

} // namespace testsupport
