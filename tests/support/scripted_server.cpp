/*
 * Collects steps through chained calls and plays them on one thread against the clients that
 * connect. The thread reads FSteps without a lock, so the script must be complete before Start.
 * Bytes from the client gather in FPending through AwaitLine, and ReadLine takes whole lines out
 * and records them. FLock guards what tests read from their own thread: received lines, problems,
 * the connection count and the finished flag. Stop writes to the wake pipe to end the thread's
 * polls and joins it before the sockets are closed.
 */
#include "support/scripted_server.h"

#include "support/loopback_server.h"

#include <algorithm>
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

ScriptedServer::ScriptedServer() {
    if (::pipe2(FWake, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe: " + std::string(std::strerror(errno)));
    }
    // The port listens from here on, so a client may connect before Start; its connection waits in
    // the accept queue.
    FListener = ListenOnLoopback(FPort, "scripted server");
}

ScriptedServer::~ScriptedServer() {
    // The thread must have ended before the closes below: a closed descriptor number can be reused
    // while the thread still polls it.
    Stop();
    ::close(FListener);
    ::close(FWake[0]);
    ::close(FWake[1]);
}

// The returned reference points into the vector and holds only until the next Add, which may move
// the steps; callers fill in the other fields at once.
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
        // Pauses go between chunks only: three chunks become Send, Pause, Send, Pause, Send, which
        // count as five steps in the numbers that problems name.
        if (i > 0) {
            Pause(gap);
        }
        Send(std::move(chunks[i]));
    }
    return *this;
}

ScriptedServer& ScriptedServer::SendRepeated(std::string piece, std::size_t total) {
    Add(Step::Kind::SendRepeated, std::move(piece)).total = total;
    return *this;
}

ScriptedServer& ScriptedServer::Trickle(std::string piece, Milliseconds gap) {
    Add(Step::Kind::Trickle, std::move(piece)).duration = gap;
    return *this;
}

ScriptedServer& ScriptedServer::Expect(std::string line) {
    Add(Step::Kind::Expect, std::move(line));
    return *this;
}

ScriptedServer& ScriptedServer::ExpectAny() {
    // An Expect step with anyLine set shares the wait and the time-out with Expect and skips just
    // the comparison.
    Add(Step::Kind::Expect).anyLine = true;
    return *this;
}

ScriptedServer& ScriptedServer::ExpectSilence(Milliseconds duration) {
    Add(Step::Kind::Silence).duration = duration;
    return *this;
}

ScriptedServer& ScriptedServer::Respond(std::function<std::string(const std::string&)> reply) {
    Add(Step::Kind::Respond).reply = std::move(reply);
    return *this;
}

ScriptedServer&
ScriptedServer::RespondInWrites(std::function<std::vector<std::string>(const std::string&)> reply) {
    Add(Step::Kind::RespondInWrites).replies = std::move(reply);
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
    // A repeated Start is ignored while the thread is joinable; assigning over a joinable
    // std::thread would terminate the program.
    if (!FThread.joinable()) {
        FThread = std::thread([this] { Run(); });
    }
}

void ScriptedServer::Stop() {
    if (FThread.joinable()) {
        char byte = 1;
        // One byte is enough for however many waits the script still has, since nobody drains the
        // pipe.
        [[maybe_unused]] ssize_t ignored = ::write(FWake[1], &byte, 1);
        FThread.join();
    }
    // FClient has no lock, so this thread may touch it only after the join.
    CloseClient();
}

bool ScriptedServer::WaitFinished(Milliseconds limit) {
    std::unique_lock lock(FLock);
    // The flag is also set when a missing line ended the script early, so a test needs Problems()
    // as well to know that the script went as written.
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
    // No time limit: the thread waits for a client until one comes or Stop wakes it.
    if (!WaitReadable(FListener, FWake[0], -1)) {
        return false;
    }
    FClient = ::accept4(FListener, nullptr, nullptr, SOCK_CLOEXEC);
    if (FClient < 0) {
        Problem("accept: " + std::string(std::strerror(errno)));
        return false;
    }
    // TCP_NODELAY is the inverse of FNagle. With it set, a small write need not wait for the
    // acknowledgement of earlier data.
    int noDelay = FNagle ? 0 : 1;
    ::setsockopt(FClient, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
    // Bytes left from the previous connection must not become the start of the next client's first
    // line.
    FPending.clear();
    std::lock_guard lock(FLock);
    ++FConnections;
    return true;
}

void ScriptedServer::CloseClient() {
    if (FClient >= 0) {
        ::close(FClient);
        // -1 makes a second call do nothing and tells Run to accept again before the next step.
        FClient = -1;
    }
}

bool ScriptedServer::AwaitLine(Milliseconds limit) {
    // One deadline covers the whole line, so fragments do not extend it: with a limit of 5000 ms
    // and a first fragment after 3000 ms, the next wait gets at most 2000 ms.
    auto deadline = std::chrono::steady_clock::now() + limit;
    // A line already pending returns at once, so commands that arrived in one recv are served one
    // by one.
    while (FPending.find('\n') == std::string::npos) {
        int timeoutMs = -1;
        if (limit.count() >= 0) {
            auto left = std::chrono::duration_cast<Milliseconds>(deadline -
                                                                 std::chrono::steady_clock::now());
            // Less than a whole millisecond left is cut to 0 and counts as expired. A negative
            // value must not reach poll, which would take it as no limit.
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
            // A last line without LF is still recorded: a client that sends "QUI" and closes
            // leaves "QUI" in Received, though the caller gets false.
            if (!FPending.empty()) {
                Record(FPending);
                FPending.clear();
            }
            return false;
        }
        FPending.append(buffer, static_cast<std::size_t>(count));
    }
    return true;
}

bool ScriptedServer::ReadLine(std::string& line, Milliseconds limit) {
    if (!AwaitLine(limit)) {
        return false;
    }
    std::size_t end = FPending.find('\n');
    // With "STAT\r\nQU" pending, end is 5: the line is "STAT\r", then loses its CR, and "QU" stays
    // for the next call.
    line = FPending.substr(0, end);
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    FPending.erase(0, end + 1);
    Record(line);
    return true;
}

bool ScriptedServer::SendAll(const std::string& text) {
    // Qualified because the member of the same name hides the free function.
    return testsupport::SendAll(FClient, text);
}

void ScriptedServer::SendFlood(const std::string& piece, std::size_t total) {
    // Pieces of about a megabyte, so that each send is a large write.
    std::string block;
    // An empty piece could never fill the block; it leaves the block empty and the send loop is
    // skipped.
    while (!piece.empty() && block.size() < (std::size_t{1} << 20)) {
        block += piece;
    }
    std::size_t sent = 0;
    while (sent < total && !block.empty()) {
        // A client that stops reading holds the flood here until it reads again, closes, or Stop
        // writes to the pipe.
        pollfd entries[2] = {{FClient, POLLOUT, 0}, {FWake[0], POLLIN, 0}};
        if (::poll(entries, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if (entries[1].revents & POLLIN || !(entries[0].revents & POLLOUT)) {
            return; // stopped, or the client is gone
        }
        // The position follows from sent alone, so a partial write continues without a seam. The
        // block holds whole pieces: a 3-byte piece gives 1048578 bytes, after which offset is 0
        // again, at the start of a piece.
        const std::size_t offset = sent % block.size();
        const std::size_t count = std::min(block.size() - offset, total - sent);
        // Writable does not mean room for a whole megabyte. A blocking send would wait where the
        // wake pipe cannot reach it.
        const ssize_t written =
            ::send(FClient, block.data() + offset, count, MSG_NOSIGNAL | MSG_DONTWAIT);
        // EAGAIN and EINTR count as nothing written and lead back to poll.
        if (written < 0 && errno != EAGAIN && errno != EINTR) {
            return;
        }
        sent += written > 0 ? static_cast<std::size_t>(written) : 0;
    }
}

bool ScriptedServer::Sleep(Milliseconds duration) {
    return SleepUnlessWoken(FWake[0], static_cast<int>(duration.count()));
}

void ScriptedServer::Run() {
    // A connection is awaited even when the script is empty.
    bool stopped = !AcceptClient();
    for (std::size_t i = 0; i < FSteps.size() && !stopped; ++i) {
        const Step& step = FSteps[i];
        // Reached with no client after a Disconnect, WaitForClose or Trickle. As the check belongs
        // to a step, a script that ends with one of these does not wait for another client.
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
        case Step::Kind::SendRepeated:
            SendFlood(step.text, step.total);
            break;
        case Step::Kind::Trickle:
            while (SendAll(step.text)) {
                if (!Sleep(step.duration)) {
                    // The break leaves only the inner while; stopped is what ends the script.
                    stopped = true;
                    break;
                }
            }
            CloseClient(); // the client is gone
            break;
        case Step::Kind::Expect:
        case Step::Kind::Respond:
        case Step::Kind::RespondInWrites:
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
                // The reply goes out exactly as returned, so the function supplies its own CR LF.
                SendAll(step.reply(line));
            } else if (step.kind == Step::Kind::RespondInWrites) {
                for (const std::string& piece : step.replies(line)) {
                    SendAll(piece);
                }
            } else if (!step.anyLine && line != step.text) {
                Problem("expected \"" + step.text + "\", got \"" + line + "\"");
            }
            break;
        case Step::Kind::Silence:
            // AwaitLine leaves the early line in FPending, so it is reported here but recorded
            // only when it is taken later.
            if (AwaitLine(step.duration)) {
                Problem("a line came at step " + std::to_string(i) +
                        " while the client should "
                        "have waited: \"" +
                        FPending.substr(0, FPending.find('\n')) + "\"");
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
            // Runs without FLock held, so the action may call Received() or Problems(). It must
            // not call Stop(), which would make the thread join itself.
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
    // Closed before the flag is set, so a test released by WaitFinished finds the connection
    // already closed.
    CloseClient();
    std::lock_guard lock(FLock);
    FFinished = true;
    FFinishedSignal.notify_all();
}

ScriptedServer& Capabilities(ScriptedServer& server, const std::string& lines) {
    // The final dot follows lines directly, which is why each needs its CR LF: "USER\r\n" gives
    // "+OK\r\nUSER\r\n.\r\n".
    return server.Expect("CAPA").Send("+OK\r\n" + lines + ".\r\n");
}

ScriptedServer& PlainLogin(ScriptedServer& server, const std::string& user,
                           const std::string& password) {
    // The greeting is added first, while the argument is evaluated. On an empty script the login
    // takes steps 0 to 6, so the caller's own steps start at 7.
    return Capabilities(server.Send("+OK ready\r\n"))
        .Expect("USER " + user)
        .Send("+OK\r\n")
        .Expect("PASS " + password)
        .Send("+OK\r\n");
}

} // namespace testsupport
