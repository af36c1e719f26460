#pragma once

// An in-process POP3 peer that plays a script, for the replies a real server will not give:
// replies cut into chosen chunks, silence, disconnects at chosen moments.
//
//     testsupport::ScriptedServer server;
//     server.Send("+OK ready <1.2@host>\r\n")
//           .Expect("CAPA").Send("+OK\r\nUSER\r\n.\r\n")
//           .Expect("USER alice").Send("+OK\r\n")
//           .Expect("PASS secret").SendChunks({"+OK lo", "gged in\r\n"})
//           .Expect("QUIT").Send("+OK bye\r\n");
//     server.Start();
//     ... connect to server.Host(), server.Port() ...
//     EXPECT_TRUE(server.WaitFinished());
//     EXPECT_THAT(server.Problems(), IsEmpty());
//
// The steps run on a thread of the server, in order, on the first accepted connection;
// Disconnect() closes it, and the steps after it wait for and use the next connection. After
// the last step the server stays silent and records what the client sends until the client
// closes. Every line the client sent is recorded (without its line end).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class ScriptedServer {
public:
    using Milliseconds = std::chrono::milliseconds;

    ScriptedServer();
    ~ScriptedServer();
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    // Script steps; add them before Start.
    ScriptedServer& Send(std::string text);
    // Each chunk in its own write, with a pause between them so that each arrives on its own.
    ScriptedServer& SendChunks(std::vector<std::string> chunks,
                               Milliseconds gap = Milliseconds(40));
    // Waits for the next line from the client; a different line is recorded as a problem (the
    // script goes on).
    ScriptedServer& Expect(std::string line);
    // Sends piece over and over, total bytes in all (the last piece cut), for a flood; ends
    // early, without a problem, when the client stops taking bytes or closes.
    ScriptedServer& SendRepeated(std::string piece, std::size_t total);
    // Sends piece, then again after every gap, until the client closes: a reply that keeps
    // coming without ever completing.
    ScriptedServer& Trickle(std::string piece, Milliseconds gap);
    ScriptedServer& ExpectAny();
    // Waits for the duration; a line that comes meanwhile is recorded as a problem (a client
    // that must wait for a reply before its next command). The line stays for the next step.
    ScriptedServer& ExpectSilence(Milliseconds duration);
    // Waits for the next line and sends what the function makes of it.
    ScriptedServer& Respond(std::function<std::string(const std::string& line)> reply);
    // The same, each piece of the reply in a write of its own, back to back (no pause).
    ScriptedServer&
    RespondInWrites(std::function<std::vector<std::string>(const std::string& line)> reply);
    ScriptedServer& Pause(Milliseconds duration);
    // Closes the connection.
    ScriptedServer& Disconnect();
    // Stays silent, recording lines, until the client closes the connection.
    ScriptedServer& WaitForClose();
    // Runs code on the server's thread at this point (e.g. to note that a step was reached).
    ScriptedServer& Do(std::function<void()> action);

    // Leaves Nagle's algorithm on, as many servers do: a small write then waits until the
    // client has acknowledged what went before it. Before Start.
    void SetNagle(bool on) { FNagle = on; }

    // Time an Expect waits for a line before it records a problem and drops the connection.
    void SetLineTimeout(Milliseconds limit) { FLineTimeout = limit; }

    void Start();
    // Ends the thread and closes every socket; the destructor calls it.
    void Stop();

    std::string Host() const { return "127.0.0.1"; }
    std::uint16_t Port() const { return FPort; }

    // True once every step was played and the client closed the last connection.
    bool WaitFinished(Milliseconds limit = Milliseconds(5000));
    std::vector<std::string> Received() const;
    std::vector<std::string> Problems() const;
    int Connections() const;

private:
    struct Step {
        enum class Kind {
            Send,
            SendRepeated,
            Trickle,
            Expect,
            Silence,
            Respond,
            RespondInWrites,
            Pause,
            Disconnect,
            WaitForClose,
            Do
        } kind = Kind::Send;
        std::string text;
        std::size_t total = 0;
        bool anyLine = false;
        Milliseconds duration{0};
        std::function<std::string(const std::string&)> reply;
        std::function<std::vector<std::string>(const std::string&)> replies;
        std::function<void()> action;
    };

    Step& Add(Step::Kind kind, std::string text = {});
    void Run();
    bool AcceptClient();
    // Next line from the client; false on close, stop or time-out (limit < 0: no limit).
    bool ReadLine(std::string& line, Milliseconds limit);
    // Receives until a whole line is pending, without taking it; false on close, stop or
    // time-out (limit < 0: no limit).
    bool AwaitLine(Milliseconds limit);
    bool SendAll(const std::string& text);
    void SendFlood(const std::string& piece, std::size_t total);
    bool Sleep(Milliseconds duration);
    void CloseClient();
    void Problem(std::string text);
    void Record(const std::string& line);

    std::vector<Step> FSteps;
    Milliseconds FLineTimeout{5000};
    bool FNagle = false;
    int FListener = -1;
    int FClient = -1;
    int FWake[2] = {-1, -1};
    std::uint16_t FPort = 0;
    std::string FPending;
    std::thread FThread;

    mutable std::mutex FLock;
    std::condition_variable FFinishedSignal;
    bool FFinished = false;
    int FConnections = 0;
    std::vector<std::string> FReceived;
    std::vector<std::string> FProblems;
};

// The CAPA a client asks before its login, answered with the given capability lines (each
// ending in CR LF): by default a server that takes USER and PASS.
ScriptedServer& Capabilities(ScriptedServer& server, const std::string& lines = "USER\r\n");

// The greeting "+OK ready", CAPA, then USER and PASS accepted: the start of most sessions' scripts.
ScriptedServer& PlainLogin(ScriptedServer& server, const std::string& user,
                           const std::string& password);

} // namespace testsupport
