// The POP3 component against the scripted server: reply framing chunk by chunk, errors,
// time-outs, disconnects, login variants, TOP reassembly, and the session's life cycle.
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <optional>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "Common/clMCUtils.h"
#include "Common/clMessageParser.h"
#include "mail/clPOP3.h"
#include "platform/Messages.h"
#include "support/dovecot.h"
#include "support/loopback_peer.h"
#include "support/scripted_server.h"

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using testsupport::ScriptedServer;
using St = TclSessionState;

namespace {

// The part in angle brackets is the time stamp that APOP hashes together with the password. Tests
// that pass true to Open depend on it, while a login with USER and PASS ignores it.
const std::string Greeting = "+OK POP3 server ready <1896.697170952@dbc.mtview.ca.us>\r\n";
// The answer to the CAPA that comes before every login.
const std::string CapaReply = "+OK\r\nUSER\r\n.\r\n";

// What a call raised, if anything.
struct Outcome {
    // Which exception ended the call. Tests compare this as well as the text, because the same
    // text can come as a mail error or as a login error, as the time-out message does.
    enum class Kind { None, MailError, LoginError, Abort } kind = Kind::None;
    std::string message;
    int errorCode = 0;
};

// Runs the call and turns its exception into a value. Only mail errors carry a code, so errorCode
// stays 0 for a login error and for an abort. Other exceptions pass through and fail the test.
template <class F> Outcome Capture(F&& call) {
    Outcome outcome;
    try {
        call();
    } catch (const EclMailError& error) {
        // This handler comes first, so it would also take login errors if EclMailPOP3Error were
        // derived from EclMailError, and Kind::LoginError would never be reported.
        outcome = {Outcome::Kind::MailError, error.Message(), error.ErrorCode()};
    } catch (const EclMailPOP3Error& error) {
        outcome = {Outcome::Kind::LoginError, error.Message(), 0};
    } catch (const plat::Abort&) {
        outcome.kind = Outcome::Kind::Abort;
    }
    return outcome;
}

// Appends one complete login to the script without starting the server. Tests call it first and
// add their own steps after it. It can be called again for a further session on the same server.
void LoginScript(ScriptedServer& server) {
    server.Send(Greeting)
        .Expect("CAPA")
        .Send(CapaReply)
        .Expect("USER alice")
        .Send("+OK\r\n")
        .Expect("PASS secret")
        .Send("+OK logged in\r\n");
}

void Configure(TclPOP3& client, const ScriptedServer& peer) {
    client.SetServer(peer.Host());
    client.SetPort(peer.Port());
    client.SetUserName("alice");
    client.SetPassword("secret");
    // Short enough that a failing test does not hang, long enough for a loaded machine.
    client.SetTimeOut(3);
}

class Pop3Scripted : public ::testing::Test {
protected:
    // The members are declared below, but their initializers have run before this body does, so
    // both objects exist here.
    Pop3Scripted() { Configure(*pop3, server); }

    // Starts the script and logs in with USER and PASS.
    void StartAndLogin() {
        // The script has to be complete before this call. A failed ASSERT inside a helper returns
        // from the helper only, so the test body would still go on.
        server.Start();
        pop3->Open(false);
        ASSERT_TRUE(pop3->Active());
    }

    ScriptedServer server;
    // Held by pointer so that a test can destroy the component in the middle of a call. As the
    // last member it is destroyed before the server.
    std::unique_ptr<TclPOP3> pop3 = std::make_unique<TclPOP3>();
};

// ---- Reply classification ----

struct StatCase {
    const char* name;
    std::vector<std::string> chunks;
    Outcome::Kind kind;
    std::string message; // for an error
    int count;           // for a success
};

// Each case gets a server and a client of its own instead of the fixture's pair, so a state left
// by one reply cannot affect the next.
TEST_F(Pop3Scripted, StatRepliesAreClassifiedChunkByChunk) {
    const std::string NotValid = "The mail server's reply is not valid.";
    // The count is read only from a reply of exactly three words: "+OK 2 320" gives 2, while a
    // fourth word, number or text, gives 0 without an error. The words are counted over all the
    // text collected for the command, so "just text" followed by "+OK 3 30" has five words and
    // gives 0 too. 2147483648 is one more than a signed 32-bit count can hold.
    const StatCase cases[] = {
        {"plain count", {"+OK 2 320\r\n"}, Outcome::Kind::None, "", 2},
        {"spaces between words", {"+OK   7   1200\r\n"}, Outcome::Kind::None, "", 7},
        {"third number", {"+OK 2 320 5\r\n"}, Outcome::Kind::None, "", 0},
        {"trailing comment", {"+OK 2 320 messages\r\n"}, Outcome::Kind::None, "", 0},
        // A count that is no count is the server's error, never a count of 0 or below.
        {"not a number", {"+OK two 320\r\n"}, Outcome::Kind::MailError, NotValid, 0},
        {"negative", {"+OK -1 0\r\n"}, Outcome::Kind::MailError, NotValid, 0},
        {"past 32 bits", {"+OK 2147483648 0\r\n"}, Outcome::Kind::MailError, NotValid, 0},
        {"error line",
         {"-ERR mailbox locked\r\n"},
         Outcome::Kind::MailError,
         "The mail server return error message: -ERR mailbox locked",
         0},
        {"error behind text",
         {"* note\r\n-ERR later\r\n"},
         Outcome::Kind::MailError,
         "The mail server return error message: * note\r\n-ERR later",
         0},
        // An expected code anywhere in the chunk completes, even behind an error line.
        {"two replies in one chunk", {"-ERR first\r\n+OK 1 5\r\n"}, Outcome::Kind::None, "", 0},
        // Text without any code neither completes nor fails; the next chunk does.
        {"plain text first", {"just text\r\n", "+OK 3 30\r\n"}, Outcome::Kind::None, "", 0},
    };
    for (const StatCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer peer;
        LoginScript(peer);
        peer.Expect("STAT").SendChunks(c.chunks).Expect("QUIT").Send("+OK bye\r\n");
        peer.Start();
        TclPOP3 client;
        Configure(client, peer);
        client.Open(false);
        // A value no reply can produce, so a call that raised is not confused with one that
        // returned 0.
        int count = -1;
        Outcome outcome = Capture([&] { count = client.GetMessageCount(); });
        EXPECT_EQ(outcome.kind, c.kind);
        EXPECT_EQ(outcome.message, c.message);
        if (c.kind == Outcome::Kind::None) {
            EXPECT_EQ(count, c.count);
            EXPECT_EQ(client.SessionState(), St::stReady);
        } else {
            // A refused command leaves the connection usable.
            EXPECT_EQ(outcome.errorCode, 10);
            // The state records the refusal while the connection stays open. The Close below
            // therefore still sends the scripted QUIT.
            EXPECT_EQ(client.SessionState(), St::stServerError);
            EXPECT_TRUE(client.Active());
            // MessageCount gives the stored count and sends nothing, unlike GetMessageCount, which
            // asks with STAT. No STAT has succeeded in this session, so it is still 0.
            EXPECT_EQ(client.MessageCount(), 0);
        }
        client.Close();
        EXPECT_FALSE(client.Active());
        EXPECT_TRUE(peer.WaitFinished());
        EXPECT_THAT(peer.Problems(), IsEmpty());
    }
}

TEST_F(Pop3Scripted, ARefusedStatKeepsTheLastCount) {
    LoginScript(server);
    // Three answers to three STATs: a valid count, a refusal, and a reply that begins with +OK but
    // holds a negative count. Neither of the last two may replace the 5.
    server.Expect("STAT").Send("+OK 5 500\r\n").Expect("STAT").Send("-ERR busy\r\n");
    server.Expect("STAT").Send("+OK -1 0\r\n");
    StartAndLogin();
    EXPECT_EQ(pop3->GetMessageCount(), 5);
    Outcome outcome = Capture([&] { pop3->GetMessageCount(); });
    EXPECT_EQ(outcome.message, "The mail server return error message: -ERR busy");
    EXPECT_EQ(pop3->MessageCount(), 5);
    outcome = Capture([&] { pop3->GetMessageCount(); });
    EXPECT_EQ(outcome.message, "The mail server's reply is not valid.");
    // A reply that could not be understood is kept here as well, although it begins with +OK. Its
    // CR LF is removed.
    EXPECT_EQ(pop3->LastErrorReply(), "+OK -1 0");
    EXPECT_EQ(pop3->MessageCount(), 5);
}

TEST_F(Pop3Scripted, PlainTextKeepsTheWaitGoing) {
    LoginScript(server);
    server.Expect("STAT")
        .Send("* counting\r\n")
        .Pause(std::chrono::milliseconds(200))
        .Send("+OK 4 400\r\n");
    StartAndLogin();
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(pop3->GetMessageCount(), 0); // the text joined with the reply has four words
    // The server waits 200 ms before it sends the status line, and the limit leaves 10 ms for
    // timer tolerance. An earlier return would mean that the plain text had ended the wait.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(190));
    // Text that does not complete a command is kept, and the next chunk is appended to it.
    EXPECT_EQ(pop3->ReplyText(), "* counting\r\n+OK 4 400\r\n");
}

// ---- Time-outs and disconnects ----

TEST_F(Pop3Scripted, SilenceTimesOutAndShutsTheConnection) {
    LoginScript(server);
    server.Expect("STAT"); // and then nothing
    StartAndLogin();
    // Shortened only after the login, which keeps the longer limit of Configure.
    pop3->SetTimeOut(1);
    auto start = std::chrono::steady_clock::now();
    Outcome outcome = Capture([&] { pop3->GetMessageCount(); });
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(outcome.kind, Outcome::Kind::MailError);
    EXPECT_EQ(outcome.message, "Timeout expired during waiting mail server response.");
    EXPECT_EQ(outcome.errorCode, 2);
    EXPECT_FALSE(pop3->Active());
    EXPECT_EQ(pop3->SessionState(), St::stClosed);
    // The bounds enclose the one second set above. The upper one lies below the 3 seconds of
    // Configure, so a wait that used the old value would be noticed.
    EXPECT_GE(waited, std::chrono::milliseconds(950));
    EXPECT_LT(waited, std::chrono::milliseconds(2500));
    // Shut without QUIT.
    EXPECT_TRUE(server.WaitFinished());
    EXPECT_THAT(server.Received(), Not(Contains("QUIT")));
}

TEST_F(Pop3Scripted, TheTimeOutCountsFromTheLastWakeUp) {
    LoginScript(server);
    server.Expect("STAT");
    StartAndLogin();
    pop3->SetTimeOut(1);
    // A message for another target of this thread, 600 ms into the wait, restarts the time.
    std::atomic<int> delivered = 0;
    // The window belongs to this thread, so its message can only be handled if the component's
    // wait dispatches messages for others too.
    plat::Window other([&](plat::Message&) { ++delivered; });
    std::thread poster([handle = other.Handle()] {
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        plat::PostMessage(handle, 1);
    });
    auto start = std::chrono::steady_clock::now();
    Outcome outcome = Capture([&] { pop3->GetMessageCount(); });
    auto waited = std::chrono::steady_clock::now() - start;
    // Joined before the checks, as destroying a thread that is still joinable terminates the
    // program.
    poster.join();
    EXPECT_EQ(outcome.message, "Timeout expired during waiting mail server response.");
    EXPECT_EQ(delivered, 1); // dispatched inside the wait
    // The message comes at 600 ms and the full second starts anew, so the wait ends at about 1600
    // ms. Without the restart it would end at about 1000 ms. The limit leaves 50 ms of tolerance.
    EXPECT_GE(waited, std::chrono::milliseconds(1550));
}

TEST_F(Pop3Scripted, ADisconnectWhileWaitingIsAnError) {
    std::atomic<int> disconnects = 0;
    pop3->OnDisconnect = [&](plat::Component* sender) {
        EXPECT_EQ(sender, pop3.get());
        ++disconnects;
    };
    LoginScript(server);
    server.Expect("STAT").Disconnect();
    StartAndLogin();
    Outcome outcome = Capture([&] { pop3->GetMessageCount(); });
    EXPECT_EQ(outcome.kind, Outcome::Kind::MailError);
    EXPECT_EQ(outcome.message, "Unexpected disconnect was detected.");
    EXPECT_EQ(outcome.errorCode, 6);
    EXPECT_FALSE(pop3->Active());
    // The handler runs once for one lost connection, even though the same event also ends the wait
    // with an error.
    EXPECT_EQ(disconnects, 1);
}

TEST_F(Pop3Scripted, ADisconnectDuringQuitIsNoError) {
    LoginScript(server);
    // The server closes without answering QUIT. The client wanted the connection to end, so what
    // is error 6 during STAT is a normal end here.
    server.Expect("QUIT").Disconnect();
    StartAndLogin();
    EXPECT_EQ(Capture([&] { pop3->Close(); }).kind, Outcome::Kind::None);
    EXPECT_FALSE(pop3->Active());
    EXPECT_EQ(pop3->SessionState(), St::stClosed);
}

TEST_F(Pop3Scripted, ACommandWithoutConnectionFails) {
    Outcome outcome = Capture([&] { pop3->GetMessageCount(); });
    EXPECT_EQ(outcome.kind, Outcome::Kind::MailError);
    EXPECT_EQ(outcome.message, "The Socket component is not active.");
    // Code 2 is also the code of a time-out, so the message has to be checked to tell the two
    // apart.
    EXPECT_EQ(outcome.errorCode, 2);
}

// ---- Open and Close ----

TEST_F(Pop3Scripted, OpenWhenActiveAndCloseWhenNotActiveDoNothing) {
    // Not active: Close leaves the state alone.
    pop3->Close();
    EXPECT_EQ(pop3->SessionState(), St::stClosed);

    LoginScript(server);
    server.Expect("QUIT").Send("+OK bye\r\n");
    StartAndLogin();
    // Neither call may send anything, whichever kind of login it asks for. The exact list of
    // received lines below would show a second CAPA or APOP.
    pop3->Open(false); // no second login
    pop3->Open(true);
    pop3->Close();
    EXPECT_FALSE(pop3->Active());
    pop3->Close();
    EXPECT_EQ(pop3->SessionState(), St::stClosed);
    EXPECT_TRUE(server.WaitFinished());
    EXPECT_THAT(server.Received(), ElementsAre("CAPA", "USER alice", "PASS secret", "QUIT"));
    EXPECT_EQ(server.Connections(), 1);
}

TEST_F(Pop3Scripted, ARefusedConnectionKeepsItsStateAfterClose) {
    const testsupport::RefusingPort refusing;
    pop3->SetPort(refusing.Port());
    std::vector<std::pair<int, int>> errors;
    // The handler is told the same code that the exception carries, and the list shows that it is
    // called once, not once for each layer that notices the failure.
    pop3->OnError = [&](TclCustomMail* sender, int code, int ex) {
        EXPECT_EQ(sender, pop3.get());
        errors.emplace_back(code, ex);
    };
    Outcome outcome = Capture([&] { pop3->Open(false); });
    EXPECT_EQ(outcome.kind, Outcome::Kind::MailError);
    EXPECT_EQ(outcome.errorCode, 10061);
    EXPECT_EQ(outcome.message, "The mail server 127.0.0.1:" + std::to_string(refusing.Port()) +
                                   " refused the connection. Check the host name and the port (" +
                                   WinSockErrorText(10061) + ").");
    EXPECT_EQ(pop3->SessionState(), St::stSocketError);
    EXPECT_THAT(errors, ElementsAre(std::pair{10061, 0}));
    pop3->Close();
    // Close does nothing on a connection that never opened, so the state still tells why the
    // opening failed. Compare the state after a normal session, which is stClosed.
    EXPECT_EQ(pop3->SessionState(), St::stSocketError);
}

TEST_F(Pop3Scripted, AnEmptyServerCannotBeReached) {
    pop3->SetServer("");
    Outcome outcome = Capture([&] { pop3->Open(true); });
    EXPECT_EQ(outcome.kind, Outcome::Kind::MailError);
    EXPECT_EQ(outcome.message, "Unable to establish connection to specified host");
    EXPECT_EQ(outcome.errorCode, 11);
    EXPECT_FALSE(pop3->Active());
}

TEST_F(Pop3Scripted, AnErrorGreetingSendsQuitAndRaises) {
    // The refusal is in the greeting itself, so the client does not ask for capabilities. It still
    // says QUIT before it shuts the connection.
    server.Send("-ERR too busy\r\n").Expect("QUIT").Send("+OK\r\n");
    server.Start();
    Outcome outcome = Capture([&] { pop3->Open(true); });
    // A mail error and not a login error: the server turned the session away before any name or
    // password was sent.
    EXPECT_EQ(outcome.kind, Outcome::Kind::MailError);
    EXPECT_EQ(outcome.message, "The mail server return error message: -ERR too busy");
    EXPECT_FALSE(pop3->Active());
    EXPECT_TRUE(server.WaitFinished());
    EXPECT_THAT(server.Received(), ElementsAre("QUIT"));
    EXPECT_THAT(server.Problems(), IsEmpty());
}

TEST_F(Pop3Scripted, NoGreetingTimesOut) {
    // The server takes the connection but stays silent for 3 seconds, longer than the limit of 1
    // second. This is a failed greeting and not a failed connect, hence the hint about the
    // Security setting in the message.
    server.Pause(std::chrono::milliseconds(3000));
    server.Start();
    pop3->SetTimeOut(1);
    Outcome outcome = Capture([&] { pop3->Open(false); });
    EXPECT_EQ(outcome.kind, Outcome::Kind::MailError);
    EXPECT_EQ(outcome.message, "Timeout expired during waiting mail server response. The mail "
                               "server 127.0.0.1:" +
                                   std::to_string(server.Port()) +
                                   " sent no greeting. Is the Security setting right for this "
                                   "port?");
    EXPECT_FALSE(pop3->Active());
}

// ---- Login ----

TEST_F(Pop3Scripted, ApopSendsTheDigestOfTimeStampAndPassword) {
    pop3->SetPassword("tanstaaf");
    server.Send(Greeting)
        .Expect("CAPA")
        .Send(CapaReply)
        .Expect("APOP alice c4c9334bac560ecc979e58001b3e22fb")
        .Send("+OK maildrop has 1 message\r\n");
    server.Start();
    pop3->Open(true);
    EXPECT_EQ(pop3->TimeStamp(), "<1896.697170952@dbc.mtview.ca.us>");
    // The same digest computed directly. The time stamp goes in with its angle brackets and the
    // password follows without a separator. If this line fails too, the fault is in the hash and
    // not in the login.
    EXPECT_EQ(MD5HexDigest(pop3->TimeStamp() + "tanstaaf"), "c4c9334bac560ecc979e58001b3e22fb");
    EXPECT_TRUE(pop3->Active());
    EXPECT_THAT(server.Problems(), IsEmpty());
}

TEST_F(Pop3Scripted, ApopWithoutTimeStampLogsInWithUserAndPass) {
    const char* greetings[] = {
        "+OK POP3 server ready\r\n",
        // The first ">" stands before the first "<": no time stamp.
        "+OK ready> <1896.697170952@dbc.mtview.ca.us>\r\n",
    };
    for (const char* greeting : greetings) {
        SCOPED_TRACE(greeting);
        ScriptedServer peer;
        peer.Send(greeting)
            .Expect("CAPA")
            .Send(CapaReply)
            .Expect("USER alice")
            .Send("+OK\r\n")
            .Expect("PASS secret")
            .Send("+OK\r\n")
            .Expect("QUIT")
            .Send("+OK\r\n");
        peer.Start();
        TclPOP3 client;
        Configure(client, peer);
        // APOP is asked for, but without a time stamp there is nothing to hash. The client goes
        // straight to USER and sends no APOP that would have to be refused first.
        client.Open(true);
        EXPECT_EQ(client.TimeStamp(), "");
        EXPECT_TRUE(client.Active());
        client.Close();
        EXPECT_TRUE(peer.WaitFinished());
        EXPECT_THAT(peer.Problems(), IsEmpty());
    }
}

TEST_F(Pop3Scripted, ARefusedApopFallsBackToUserAndPassOnce) {
    // Many servers put a time stamp in their greeting although no user has an APOP secret.
    const std::string apop =
        "APOP alice " + MD5HexDigest("<1896.697170952@dbc.mtview.ca.us>secret");
    const std::string refusal = "-ERR [AUTH] Authentication failed.\r\n";
    struct FallbackCase {
        const char* name;
        std::function<void(ScriptedServer&)> script; // after the first greeting and APOP
        Outcome::Kind kind;
        std::string message;
        // How often the client connected. 2 means that the server closed after refusing APOP and
        // the client came back for USER and PASS.
        int connections;
        std::vector<std::string> received; // up to the QUIT of Close
    };
    const FallbackCase cases[] = {
        {"same connection",
         [&](ScriptedServer& s) {
             s.Send(refusal).Expect("USER alice").Send("+OK\r\n").Expect("PASS secret");
             s.Send("+OK\r\n");
         },
         Outcome::Kind::None,
         "",
         1,
         {"CAPA", apop, "USER alice", "PASS secret", "QUIT"}},
        {"closed after the refusal",
         [&](ScriptedServer& s) {
             // On the new connection CAPA is sent again, but APOP is not, although the new
             // greeting has a time stamp again. The refusal is remembered across the reconnect,
             // otherwise the client could go round in a circle.
             s.Send(refusal)
                 .Disconnect()
                 .Send(Greeting)
                 .Expect("CAPA")
                 .Send(CapaReply)
                 .Expect("USER alice")
                 .Send("+OK\r\n");
             s.Expect("PASS secret").Send("+OK\r\n");
         },
         Outcome::Kind::None,
         "",
         2,
         {"CAPA", apop, "CAPA", "USER alice", "PASS secret", "QUIT"}},
        {"closed while USER is on its way",
         [&](ScriptedServer& s) {
             // Here the client has already written USER when the connection ends. It connects once
             // more and repeats USER from the start, so the name appears twice in the received
             // lines, once for each connection.
             s.Send(refusal)
                 .Expect("USER alice")
                 .Disconnect()
                 .Send(Greeting)
                 .Expect("CAPA")
                 .Send(CapaReply);
             s.Expect("USER alice").Send("+OK\r\n").Expect("PASS secret").Send("+OK\r\n");
         },
         Outcome::Kind::None,
         "",
         2,
         {"CAPA", apop, "USER alice", "CAPA", "USER alice", "PASS secret", "QUIT"}},
        {"refused again",
         [&](ScriptedServer& s) {
             // A refusal of USER and PASS after a refused APOP is final: there is no third way to
             // log in and no further connection.
             s.Send(refusal).Expect("USER alice").Send("+OK\r\n").Expect("PASS secret");
             s.Send(refusal);
         },
         Outcome::Kind::LoginError,
         "Your user name or password was rejected",
         1,
         {"CAPA", apop, "USER alice", "PASS secret", "QUIT"}},
        {"closed, then refused again on the new connection",
         [&](ScriptedServer& s) {
             s.Send(refusal)
                 .Disconnect()
                 .Send(Greeting)
                 .Expect("CAPA")
                 .Send(CapaReply)
                 .Expect("USER alice")
                 .Send(refusal);
         },
         Outcome::Kind::LoginError,
         "Your user name or password was rejected",
         2,
         {"CAPA", apop, "CAPA", "USER alice", "QUIT"}},
    };
    for (const FallbackCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer peer;
        peer.Send(Greeting).Expect("CAPA").Send(CapaReply).Expect(apop);
        c.script(peer);
        // Serves both outcomes: after a refused login the client sends QUIT from within Open,
        // after a successful one from the Close below.
        peer.Expect("QUIT").Send("+OK\r\n");
        peer.Start();
        TclPOP3 client;
        Configure(client, peer);
        Outcome outcome = Capture([&] { client.Open(true); });
        EXPECT_EQ(outcome.kind, c.kind);
        EXPECT_EQ(outcome.message, c.message);
        // A refused login has ended the session with QUIT.
        EXPECT_EQ(client.Active(), c.kind == Outcome::Kind::None);
        // After a refused login this does nothing, as the session has already ended. The received
        // lines hold one QUIT in either case.
        client.Close();
        EXPECT_TRUE(peer.WaitFinished());
        EXPECT_EQ(peer.Connections(), c.connections);
        EXPECT_EQ(peer.Received(), c.received);
        EXPECT_THAT(peer.Problems(), IsEmpty());
    }
}

TEST_F(Pop3Scripted, AnApopWithoutAnswerIsNotRetried) {
    // ExpectAny takes the APOP line without comparing it, and no answer follows. Silence is not a
    // refusal, so it must not lead to USER and PASS.
    server.Send(Greeting).Expect("CAPA").Send(CapaReply).ExpectAny();
    server.Start();
    pop3->SetTimeOut(1);
    Outcome outcome = Capture([&] { pop3->Open(true); });
    // A time-out during the login comes as a login error but keeps the time-out's text. The same
    // silence during STAT is a mail error.
    EXPECT_EQ(outcome.kind, Outcome::Kind::LoginError);
    EXPECT_EQ(outcome.message, "Timeout expired during waiting mail server response.");
    EXPECT_FALSE(pop3->Active());
    EXPECT_EQ(server.Connections(), 1);
    EXPECT_EQ(server.Received().size(), 2u); // CAPA and APOP
}

TEST_F(Pop3Scripted, ALineBreakInASettingSendsNoExtraCommand) {
    LoginScript(server);
    server.Expect("QUIT")
        .Send("+OK\r\n")
        .WaitForClose()
        .Send(Greeting)
        .Expect("CAPA")
        .Send(CapaReply)
        .Expect("USER alice")
        .Send("+OK\r\n")
        .Expect("QUIT")
        .Send("+OK\r\n");
    StartAndLogin();
    // The length is given because a string built from the literal alone would end at the NUL: 4 +
    // 1 + 6 = 11 characters. A NUL inside a command is refused with the same message as a line
    // break.
    Outcome outcome = Capture([&] { pop3->SendCommand(std::string("NOOP\0DELE 1", 11), {1}); });
    EXPECT_EQ(outcome.message, "A mail command may not contain a line break.");
    pop3->Close();
    // Written as it stands, this password would turn PASS into two lines, and the server would
    // take the second one as a command to delete a message.
    pop3->SetPassword("secret\r\nDELE 1");
    outcome = Capture([&] { pop3->Open(false); });
    EXPECT_EQ(outcome.kind, Outcome::Kind::LoginError);
    // A password that cannot be sent is reported as a wrong one. USER has gone out by then, so the
    // second session shows USER and then QUIT, with no PASS between them.
    EXPECT_EQ(outcome.message, "Your user name or password was rejected");
    EXPECT_TRUE(server.WaitFinished());
    EXPECT_THAT(server.Received(), ElementsAre("CAPA", "USER alice", "PASS secret", "QUIT", "CAPA",
                                               "USER alice", "QUIT"));
}

TEST_F(Pop3Scripted, ARefusedLoginEndsTheSession) {
    struct Case {
        const char* name;
        std::function<void(ScriptedServer&)> script;
        std::vector<std::string> received;
    } cases[] = {
        {"password refused",
         [](ScriptedServer& s) {
             s.Expect("USER alice").Send("+OK\r\n").Expect("PASS secret");
             s.Send("-ERR [AUTH] Authentication failed.\r\n");
         },
         {"CAPA", "USER alice", "PASS secret", "QUIT"}},
        // PASS is not sent after a refused USER.
        {"user refused",
         [](ScriptedServer& s) { s.Expect("USER alice").Send("-ERR no such user\r\n"); },
         {"CAPA", "USER alice", "QUIT"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer peer;
        // The part both cases share. Each script then plays the login up to the refusal, and the
        // QUIT after it is sent by Open itself.
        peer.Send(Greeting).Expect("CAPA").Send(CapaReply);
        c.script(peer);
        peer.Expect("QUIT").Send("+OK\r\n");
        peer.Start();
        TclPOP3 client;
        Configure(client, peer);
        Outcome outcome = Capture([&] { client.Open(false); });
        EXPECT_EQ(outcome.kind, Outcome::Kind::LoginError);
        EXPECT_EQ(outcome.message, "Your user name or password was rejected");
        // QUIT and the connection shut, without waiting for the next command.
        EXPECT_FALSE(client.Active());
        EXPECT_EQ(client.SessionState(), St::stClosed);
        EXPECT_TRUE(peer.WaitFinished());
        EXPECT_EQ(peer.Received(), c.received);
        EXPECT_THAT(peer.Problems(), IsEmpty());
    }
}

TEST_F(Pop3Scripted, ALoginWithoutAnswerTellsWhatWentWrong) {
    server.Send(Greeting).Expect("CAPA").Send(CapaReply).Expect("USER alice");
    server.Start();
    pop3->SetTimeOut(1);
    Outcome outcome = Capture([&] { pop3->Open(false); });
    EXPECT_EQ(outcome.kind, Outcome::Kind::LoginError);
    // The time-out is named instead of a rejected password: the server never judged the name, and
    // the user should not be told to correct it.
    EXPECT_EQ(outcome.message, "Timeout expired during waiting mail server response.");
    EXPECT_FALSE(pop3->Active());
}

TEST_F(Pop3Scripted, TheTimeStampComesFromTheNewGreetingOnly) {
    // The first session ends in a time-out in the middle of a header that holds brackets.
    LoginScript(server);
    // The header stops before its final ".", so the client times out with a pair of angle brackets
    // in its reply text. If that text were still there at the next login, the wrong brackets could
    // be taken for the time stamp and the digest would be wrong.
    server.Expect("TOP 1 0")
        .Send("+OK\r\nFrom: <someone@example.org>\r\n")
        .WaitForClose()
        .Send(Greeting)
        .Expect("CAPA")
        .Send(CapaReply)
        .Expect("APOP alice " + MD5HexDigest("<1896.697170952@dbc.mtview.ca.us>secret"))
        .Send("+OK\r\n");
    StartAndLogin();
    pop3->SetTimeOut(1);
    // Code 2 is the time-out. It shuts the connection, which lets the script pass WaitForClose and
    // greet the second session.
    EXPECT_EQ(Capture([&] { pop3->RetrieveHeader(0, nullptr); }).errorCode, 2);
    EXPECT_FALSE(pop3->Active());
    pop3->Open(true);
    EXPECT_EQ(pop3->TimeStamp(), "<1896.697170952@dbc.mtview.ca.us>");
    EXPECT_THAT(server.Problems(), IsEmpty());
}

// ---- TOP and DELE ----

struct TopCase {
    const char* name;
    std::vector<std::string> chunks;
    std::string header;
};

TEST_F(Pop3Scripted, TopRepliesAreJoinedAndUnstuffed) {
    // The expected header has neither the status line nor the final ".", and CR LF stands between
    // its lines but not after the last one. A header that ends with a blank line therefore ends in
    // one CR LF, while "X: y" followed directly by the "." ends without any. In a doubled dot at
    // the start of a line the first is removed, even if a chunk boundary separates the two.
    const TopCase cases[] = {
        {"one chunk", {"+OK\r\nSubject: a\r\nDate: b\r\n\r\n.\r\n"}, "Subject: a\r\nDate: b\r\n"},
        {"status line alone first",
         {"+OK 120 octets\r\n", "Subject: a\r\n", "Date: b\r\n\r\n", ".\r\n"},
         "Subject: a\r\nDate: b\r\n"},
        {"cut inside lines",
         {"+OK\r\nSubj", "ect: a\r\nDa", "te: b\r\n\r\n.", "\r\n"},
         "Subject: a\r\nDate: b\r\n"},
        // A "." that a chunk boundary cut from its CR LF does not end the reply.
        {"dot before the cut",
         {"+OK\r\nSubject: a\r\n.", ".hidden: x\r\n\r\n.\r\n"},
         "Subject: a\r\n.hidden: x\r\n"},
        {"dot stuffing", {"+OK\r\n..dot: 1\r\n...\r\nX: y\r\n.\r\n"}, ".dot: 1\r\n..\r\nX: y"},
        // Data lines that look like status lines are data.
        {"data like replies",
         {"+OK\r\nSubject: a\r\n", "+OK not a reply\r\n", "-ERR not an error\r\n", ".\r\n"},
         "Subject: a\r\n+OK not a reply\r\n-ERR not an error"},
        {"empty header", {"+OK\r\n.\r\n"}, ""},
        {"empty header in two chunks", {"+OK 0 octets\r\n", ".\r\n"}, ""},
    };
    for (const TopCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer peer;
        LoginScript(peer);
        // The component counts messages from 0 and the protocol from 1, so index 2 is asked for as
        // message 3.
        peer.Expect("TOP 3 0").SendChunks(c.chunks).Expect("QUIT").Send("+OK\r\n");
        peer.Start();
        TclPOP3 client;
        Configure(client, peer);
        client.Open(false);
        Outcome outcome = Capture([&] { client.RetrieveHeader(2); });
        EXPECT_EQ(outcome.kind, Outcome::Kind::None) << outcome.message;
        EXPECT_EQ(client.ReplyText(), c.header);
        EXPECT_EQ(client.CurrentIndex(), 2);
        EXPECT_EQ(client.SessionState(), St::stReady);
        client.Close();
        EXPECT_TRUE(peer.WaitFinished());
        EXPECT_THAT(peer.Problems(), IsEmpty());
    }
}

TEST_F(Pop3Scripted, TheHeaderGoesToTheParser) {
    LoginScript(server);
    server.Expect("TOP 1 0")
        .SendChunks({"+OK\r\nSubject: one\r\n", "..Dotted: yes\r\n.\r\n"})
        .Expect("TOP 2 0")
        .Send("+OK\r\nSubject: two\r\n.\r\n")
        .Expect("TOP 1 0")
        .Send("+OK\r\nSubject: three\r\n.\r\n");
    StartAndLogin();
    TclMessageParser parser;
    pop3->SetMessageParser(&parser);
    // Without a second argument the header goes to the parser set above. It replaces the parser's
    // header.
    pop3->RetrieveHeader(0);
    EXPECT_THAT(parser.Header().Lines(), ElementsAre("Subject: one", ".Dotted: yes"));
    // An explicit parser of none: the header stays in the reply text only.
    pop3->RetrieveHeader(1, nullptr);
    EXPECT_EQ(pop3->ReplyText(), "Subject: two");
    EXPECT_THAT(parser.Header().Lines(), ElementsAre("Subject: one", ".Dotted: yes"));
    // A destroyed parser is forgotten.
    {
        TclMessageParser shortLived;
        pop3->SetMessageParser(&shortLived);
    }
    // The component holds a plain reference to a parser it does not own, so it must drop it when
    // the parser is destroyed. The call below would otherwise write to an object that no longer
    // exists.
    EXPECT_EQ(pop3->MessageParser(), nullptr);
    pop3->RetrieveHeader(0);
    EXPECT_EQ(pop3->ReplyText(), "Subject: three");
}

TEST_F(Pop3Scripted, ARefusedTopKeepsTheConnection) {
    LoginScript(server);
    server.Expect("TOP 9 0")
        .Send("-ERR no such message\r\n")
        .Expect("STAT")
        .Pause(std::chrono::milliseconds(100))
        .Send("+OK 8 800\r\n");
    StartAndLogin();
    Outcome outcome = Capture([&] { pop3->RetrieveHeader(8); });
    EXPECT_EQ(outcome.message, "The mail server return error message: -ERR no such message");
    EXPECT_TRUE(pop3->Active());
    // The index is set to the requested message even though the server refused it.
    EXPECT_EQ(pop3->CurrentIndex(), 8);
    // The next command waits for its own reply.
    EXPECT_EQ(pop3->GetMessageCount(), 8);
    EXPECT_THAT(server.Problems(), IsEmpty());
}

TEST_F(Pop3Scripted, ListGivesTheSizeOfEveryCountedMessageOnly) {
    LoginScript(server);
    // Only whole numbers from 1 to the count of 4 are taken, so 0, 5, the number beyond 32 bits
    // and "x" are dropped. "3 -4" and "3 12abc" hold no valid size, which leaves message 3 at -1.
    // Message 4 has a size beyond 32 bits, and the text behind it is ignored. The reply is also
    // cut between a size and its CR LF.
    server.Expect("STAT")
        .Send("+OK 4 1000\r\n")
        .Expect("LIST")
        .SendChunks({"+OK 4 messages\r\n1 120\r\n2  340", "\r\n0 7\r\n5 9\r\n99999999999 1\r\n",
                     "x 9\r\n3 -4\r\n3 12abc\r\n4 5000000000 extra\r\n.\r\n"})
        .Expect("STAT")
        .Send("+OK 4 1000\r\n")
        .Expect("STAT")
        .Send("+OK 2000000000 1\r\n")
        .Expect("LIST")
        .Send("+OK\r\n1999999999 5\r\n2 7\r\n.\r\n");
    StartAndLogin();
    // The stored count limits which entries of LIST are taken, so STAT has to come first. ASSERT
    // is used because the sizes mean nothing without it.
    ASSERT_EQ(pop3->GetMessageCount(), 4);
    std::vector<std::int64_t> sizes;
    EXPECT_TRUE(pop3->GetMessageSizes(sizes));
    EXPECT_THAT(sizes, ElementsAre(120, 340, -1, 5000000000));
    EXPECT_EQ(pop3->SessionState(), St::stReady);
    EXPECT_EQ(pop3->GetMessageCount(), 4) << "the next command has its own reply";
    // A count and a number far beyond what the reply holds take no memory.
    ASSERT_EQ(pop3->GetMessageCount(), 2000000000);
    EXPECT_TRUE(pop3->GetMessageSizes(sizes));
    // The result reaches only to message 2, the last one kept. Message 1 was not listed and is -1.
    // The entry for 1999999999 lies within the count, but keeping it would need a vector of that
    // length.
    EXPECT_THAT(sizes, ElementsAre(-1, 7));
    EXPECT_THAT(server.Problems(), IsEmpty());
}

TEST_F(Pop3Scripted, AHostileListKeepsTheFirstEntryOfEachCountedMessageOnly) {
    // A flood of entries that repeat the first message, and one far beyond what the reply
    // lists, under a count no mailbox has.
    std::string flood;
    // 600000 lines of 12 bytes make about 7 MB. They raise the number of entries without naming
    // any new message, so the length of the reply alone must not decide how much memory is taken.
    for (int i = 0; i < 600000; ++i) {
        flood += "1 11 again\r\n";
    }
    struct Case {
        const char* name;
        std::string stat;
        std::string entries;
        std::vector<std::int64_t> sizes;
    };
    // In the first case message 2 keeps 20 and not 99, message 3 keeps 30 and not 31, and the
    // numbers 0 and 4 lie outside the count of 3. In the last case 5000000 is below the count but
    // above the roughly 600000 entries of the reply, so only message 1 remains.
    const Case cases[] = {
        {"duplicates and strays",
         "+OK 3 60\r\n",
         "2 20\r\n2 99\r\n1 10\r\n0 1\r\n4 40\r\n3 30\r\n3 31\r\n",
         {10, 20, 30}},
        {"beyond the count", "+OK 2 30\r\n", "1 10\r\n2 20\r\n3 30\r\n4 40\r\n5 50\r\n", {10, 20}},
        {"far number in a flood",
         "+OK 2000000000 1\r\n",
         "1 10\r\n" + flood + "5000000 30\r\n",
         {10}},
    };
    LoginScript(server);
    for (const Case& c : cases) {
        // All the cases run in one session, so the exchanges are queued here in the same order in
        // which the second loop asks for them.
        server.Expect("STAT").Send(c.stat).Expect("LIST").Send("+OK\r\n" + c.entries + ".\r\n");
    }
    StartAndLogin();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int count = pop3->GetMessageCount();
        // A new vector for each case, as capacity left from an earlier case would distort the
        // memory check.
        std::vector<std::int64_t> sizes;
        ASSERT_TRUE(pop3->GetMessageSizes(sizes));
        EXPECT_EQ(sizes, c.sizes);
        // A place per counted message at most, and ten times the places listed.
        EXPECT_LE(sizes.capacity(), static_cast<std::size_t>(count));
        // This looks at the capacity and not at the size, because a large allocation that was
        // trimmed afterwards would not show in the size.
        EXPECT_LE(sizes.capacity(), 10 * c.sizes.size());
    }
    EXPECT_THAT(server.Problems(), IsEmpty());
}

TEST_F(Pop3Scripted, ARefusedListGivesNoSizesAndKeepsTheSession) {
    LoginScript(server);
    server.Expect("STAT")
        .Send("+OK 2 100\r\n")
        .Expect("LIST")
        .Send("-ERR unknown command\r\n")
        .Expect("STAT")
        .Send("+OK 2 100\r\n");
    StartAndLogin();
    ASSERT_EQ(pop3->GetMessageCount(), 2);
    // Filled beforehand to show that a refused LIST empties the vector instead of leaving old
    // sizes in it.
    std::vector<std::int64_t> sizes{1, 2, 3};
    // Unlike STAT and TOP, a refused LIST is reported by the return value and not by an exception,
    // as a caller can go on without the sizes.
    EXPECT_FALSE(pop3->GetMessageSizes(sizes));
    EXPECT_THAT(sizes, IsEmpty());
    EXPECT_TRUE(pop3->Active());
    EXPECT_EQ(pop3->GetMessageCount(), 2);
    EXPECT_THAT(server.Problems(), IsEmpty());
}

TEST_F(Pop3Scripted, CommandsCarryTheIndexPlusOne) {
    LoginScript(server);
    server.Expect("DELE 1").Send("+OK\r\n").Expect("DELE 12").Send("+OK\r\n").Expect("QUIT").Send(
        "+OK\r\n");
    StartAndLogin();
    // Index 0 becomes message 1, and 11 becomes 12. The second number also shows that more than
    // one digit is written correctly.
    pop3->DeleteMessage(0);
    pop3->DeleteMessage(11);
    pop3->Close();
    EXPECT_TRUE(server.WaitFinished());
    EXPECT_THAT(server.Received(),
                ElementsAre("CAPA", "USER alice", "PASS secret", "DELE 1", "DELE 12", "QUIT"));
}

// ---- Inside the wait ----

TEST_F(Pop3Scripted, DestroyingTheComponentEndsTheWaitSilently) {
    LoginScript(server);
    server.Expect("STAT");
    StartAndLogin();
    // The handler runs on this thread, from inside the wait of GetMessageCount, and destroys the
    // component while its method is still on the stack.
    plat::Window killer([&](plat::Message&) { pop3.reset(); });
    std::thread poster([handle = killer.Handle()] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        plat::PostMessage(handle, 1);
    });
    // The unique_ptr is emptied during the call, so the call is made through a plain pointer. That
    // pointer must not be used afterwards.
    TclPOP3* raw = pop3.get();
    auto start = std::chrono::steady_clock::now();
    Outcome outcome = Capture([&] { raw->GetMessageCount(); });
    poster.join();
    // The wait ends with plat::Abort and not with a mail error, since no component is left to
    // report for. The method must touch no member on its way out.
    EXPECT_EQ(outcome.kind, Outcome::Kind::Abort);
    EXPECT_EQ(pop3, nullptr);
    // Less than the time-out of 3 seconds, so the destruction itself must have ended the wait.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_TRUE(server.WaitFinished());
}

TEST_F(Pop3Scripted, ACloseFromInsideAWaitEndsItWithoutError) {
    LoginScript(server);
    // Text without a status code keeps the wait going, yet it still reaches OnReadData. That gives
    // the handler below its chance to act inside the wait.
    server.Expect("STAT").Send("* one moment\r\n");
    StartAndLogin();
    pop3->OnReadData = [&](TclCustomMail*, const std::string& chunk) {
        if (chunk.starts_with("* ")) {
            pop3->Close();
        }
    };
    Outcome outcome = Capture([&] { pop3->GetMessageCount(); });
    // The user closed the session, so the pending command returns without raising, unlike a
    // disconnect that came from the server.
    EXPECT_EQ(outcome.kind, Outcome::Kind::None);
    EXPECT_FALSE(pop3->Active());
    EXPECT_EQ(pop3->SessionState(), St::stClosed);
    EXPECT_TRUE(server.WaitFinished());
    // The session was cancelled, not logged out.
    EXPECT_THAT(server.Received(), ElementsAre("CAPA", "USER alice", "PASS secret", "STAT"));
}

TEST_F(Pop3Scripted, ANestedCommandTakesOverTheReply) {
    LoginScript(server);
    server.Expect("STAT")
        .Send("* one moment\r\n")
        .Expect("DELE 1")
        .Send("+OK deleted\r\n")
        .Pause(std::chrono::milliseconds(100))
        .Send("+OK 4 400\r\n");
    StartAndLogin();
    // The outer wait is expected to run into its time-out, so a short limit keeps the test fast.
    pop3->SetTimeOut(1);
    std::string nestedReply;
    pop3->OnReadData = [&](TclCustomMail*, const std::string& chunk) {
        if (chunk.starts_with("* ")) {
            pop3->DeleteMessage(0);
            nestedReply = pop3->ReplyText();
        }
    };
    Outcome outcome = Capture([&] { pop3->GetMessageCount(); });
    // The nested DELE cleared the outer reply and took its completion: the outer wait then
    // sees only a late reply and runs into its time-out.
    EXPECT_EQ(nestedReply, "+OK deleted\r\n");
    EXPECT_EQ(outcome.message, "Timeout expired during waiting mail server response.");
}

TEST_F(Pop3Scripted, ANestedCommandDuringTheRestOfAHeaderWaitsForItsOwnReply) {
    // The status line of TOP has come; a handler run while the rest of the header is awaited
    // sends a command of its own. Its reply is a status line, not header data.
    LoginScript(server);
    server.Expect("TOP 1 0")
        .Send("+OK\r\n")
        .Pause(std::chrono::milliseconds(100))
        .Send("* Subject: a\r\n")
        .Expect("DELE 1")
        .Send("+OK deleted\r\n")
        .Pause(std::chrono::milliseconds(100))
        .Send(".\r\n");
    StartAndLogin();
    pop3->SetTimeOut(1);
    std::string nestedReply;
    Outcome nested;
    pop3->OnReadData = [&](TclCustomMail*, const std::string& chunk) {
        if (chunk.starts_with("* ")) {
            // The nested command is captured inside the handler, so that its error could not
            // travel through the outer wait and be taken for the outcome of TOP.
            nested = Capture([&] { pop3->DeleteMessage(0); });
            nestedReply = pop3->ReplyText();
        }
    };
    Outcome outcome = Capture([&] { pop3->RetrieveHeader(0, nullptr); });
    EXPECT_EQ(nested.kind, Outcome::Kind::None) << nested.message;
    EXPECT_EQ(nestedReply, "+OK deleted\r\n");
    // As with any nested command, the outer wait has lost its reply and times out.
    EXPECT_EQ(outcome.message, "Timeout expired during waiting mail server response.");
    EXPECT_THAT(server.Problems(), IsEmpty());
}

// ---- Capabilities ----

TEST_F(Pop3Scripted, CapabilitiesAreReadFromTheCapaReply) {
    // The lines are expected as the server wrote them, without the status line and the final ".",
    // and in their own case. The login has already read USER into the list, so the empty list
    // after a refusal shows that the old entries are cleared and not kept.
    struct CapaCase {
        const char* name;
        std::vector<std::string> chunks;
        std::vector<std::string> lines;
    };
    const CapaCase cases[] = {
        {"one chunk",
         {"+OK Capability list follows\r\nTOP\r\nUSER\r\nsasl PLAIN LOGIN\r\nstls\r\n.\r\n"},
         {"TOP", "USER", "sasl PLAIN LOGIN", "stls"}},
        {"spread over chunks", {"+OK\r\nTO", "P\r\nUIDL\r\n", ".\r\n"}, {"TOP", "UIDL"}},
        // An old server that does not know the command announces nothing; no error.
        {"refused", {"-ERR unknown command\r\n"}, {}},
    };
    for (const CapaCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer peer;
        LoginScript(peer);
        // The login in LoginScript has had its own CAPA. This one answers the explicit
        // ReadCapabilities call.
        peer.Expect("CAPA")
            .SendChunks(c.chunks)
            .Expect("STAT")
            .Send("+OK 1 10\r\n")
            .Expect("QUIT")
            .Send("+OK\r\n");
        peer.Start();
        TclPOP3 client;
        Configure(client, peer);
        client.Open(false);
        Outcome outcome = Capture([&] { client.ReadCapabilities(); });
        EXPECT_EQ(outcome.kind, Outcome::Kind::None) << outcome.message;
        EXPECT_EQ(client.Capabilities(), c.lines);
        EXPECT_EQ(client.SessionState(), St::stReady);
        // After the list, or its refusal, the next command must again wait for a single status
        // line of its own.
        EXPECT_EQ(client.GetMessageCount(), 1);
        client.Close();
        EXPECT_TRUE(peer.WaitFinished());
        EXPECT_THAT(peer.Problems(), IsEmpty());
    }
}

TEST_F(Pop3Scripted, ACapabilityMatchesItsFirstWordInAnyCase) {
    LoginScript(server);
    server.Expect("CAPA")
        .Send("+OK\r\nSASL PLAIN\r\nStls\r\nTOPX\r\n.\r\n")
        .Expect("QUIT")
        .Send("+OK\r\n")
        .WaitForClose()
        .Send(Greeting)
        .Expect("CAPA")
        .Send(CapaReply)
        .Expect("USER alice")
        .Send("+OK\r\n")
        .Expect("PASS secret")
        .Send("+OK\r\n");
    StartAndLogin();
    pop3->ReadCapabilities();
    // Only the first word of a line counts, and it must match as a whole: PLAIN is a parameter of
    // SASL, and TOP is not found in TOPX. A name with a space, or an empty one, can equal no first
    // word.
    const std::pair<const char*, bool> names[] = {
        {"STLS", true}, {"stls", true}, {"SASL", true},        {"PLAIN", false},
        {"TOP", false}, {"TOPX", true}, {"SASL PLAIN", false}, {"", false},
    };
    for (const auto& [name, expected] : names) {
        EXPECT_EQ(pop3->HasCapability(name), expected) << name;
    }
    // A new connection knows nothing of what the last one announced.
    pop3->Close();
    pop3->Open(false);
    // The second login reads its own list, which names USER only. Stls from the first connection
    // must not remain, since the server may offer something else now.
    EXPECT_THAT(pop3->Capabilities(), ElementsAre("USER"));
    EXPECT_FALSE(pop3->HasCapability("STLS"));
    EXPECT_THAT(server.Problems(), IsEmpty());
}

// ---- Settings ----

TEST(Pop3Settings, DefaultsAndChangeNotification) {
    TclPOP3 pop3;
    EXPECT_EQ(pop3.Port(), 110);
    EXPECT_EQ(pop3.TimeOut(), 60);
    EXPECT_FALSE(pop3.UseSSL());
    EXPECT_EQ(pop3.MessageCount(), 0);
    EXPECT_EQ(pop3.CurrentIndex(), -1);
    EXPECT_EQ(pop3.SessionState(), St::stClosed);
    EXPECT_EQ(pop3.GetProtocolName(), "POP3");

    int changes = 0;
    pop3.OnChanged = [&](plat::Component* sender) {
        EXPECT_EQ(sender, &pop3);
        ++changes;
    };
    // Every value differs from the default, so the first call is a real change. The loop then
    // repeats the same call, which must not notify again.
    const std::pair<const char*, std::function<void()>> setters[] = {
        {"Server", [&] { pop3.SetServer("mail.example.org"); }},
        {"Port", [&] { pop3.SetPort(995); }},
        {"UserName", [&] { pop3.SetUserName("bob"); }},
        {"Password", [&] { pop3.SetPassword("pw"); }},
        {"TimeOut", [&] { pop3.SetTimeOut(5); }},
        {"UseSSL", [&] { pop3.SetUseSSL(true); }},
    };
    for (const auto& [name, set] : setters) {
        SCOPED_TRACE(name);
        changes = 0;
        set();
        EXPECT_EQ(changes, 1);
        set(); // the same value again
        EXPECT_EQ(changes, 1);
    }
    changes = 0;
    pop3.SetServer("MAIL.example.org"); // compared case-sensitively
    EXPECT_EQ(changes, 1);
    pop3.SetTimeOut(250);
    // A value above the limit is lowered to MaxTimeOut, not rejected.
    EXPECT_EQ(pop3.TimeOut(), MaxTimeOut);
    TclMessageParser parser;
    changes = 0;
    pop3.SetMessageParser(&parser);
    // The parser is a link to another object and not a setting, so replacing it does not notify.
    EXPECT_EQ(changes, 0);
}

TEST(Pop3Settings, ServerSplitsIntoAddressOrHostName) {
    // Server text, then the expected host name and address, of which at most one is filled. Only
    // four numbers that each fit into a byte make an address: a last number of 300, or three parts
    // instead of four, makes the text a host name.
    const std::tuple<const char*, const char*, const char*> cases[] = {
        {"192.168.1.10", "", "192.168.1.10"},
        {"192.168.1.300", "192.168.1.300", ""},
        {"mail.example.org", "mail.example.org", ""},
        {"1.2.3", "1.2.3", ""},
        {"127.0.0.1", "", "127.0.0.1"},
        {"", "", ""},
    };
    // One client takes all the values in turn, so going from an address to a name must also clear
    // the field that was filled before.
    TclPOP3 pop3;
    for (const auto& [server, host, address] : cases) {
        pop3.SetServer(server);
        EXPECT_EQ(pop3.HostName(), host) << server;
        EXPECT_EQ(pop3.IPAddress(), address) << server;
    }
}

TEST_F(Pop3Scripted, UseSSLCannotChangeWhileActive) {
    LoginScript(server);
    StartAndLogin();
    int changes = 0;
    pop3->OnChanged = [&](plat::Component*) { ++changes; };
    // The change is ignored without an exception and without a notification, because the running
    // connection was already opened without TLS.
    pop3->SetUseSSL(true);
    EXPECT_FALSE(pop3->UseSSL());
    EXPECT_EQ(changes, 0);
}

// ---- A connection that ends under the session ----

TEST_F(Pop3Scripted, AServerThatAnswersAndClosesFailsEveryLaterCommandAtOnce) {
    // The close crosses the next command: its write may reach the worker after the close.
    constexpr int sessions = 40;
    for (int i = 0; i < sessions; ++i) {
        LoginScript(server);
        server.Expect("STAT").Send("+OK 1 100\r\n").Disconnect();
    }
    // Started once for all the sessions, which is why StartAndLogin is not used here. Each Open
    // below takes the next login from the script.
    server.Start();
    for (int i = 0; i < sessions; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(Capture([&] { pop3->Open(false); }).kind, Outcome::Kind::None);
        // The reply came before the close; seen together, the close wins.
        Outcome stat = Capture([&] { pop3->GetMessageCount(); });
        // Both outcomes are correct, as the reply and the close may or may not arrive together.
        // The checks therefore follow what happened instead of demanding one of the two.
        if (stat.kind == Outcome::Kind::None) {
            EXPECT_EQ(pop3->ReplyText(), "+OK 1 100\r\n");
        } else {
            EXPECT_EQ(stat.message, "Unexpected disconnect was detected.");
        }
        // A command that reached the server after its close is answered with a reset.
        auto expected = [&](const Outcome& later) {
            return later.errorCode == 7
                       ? "The connection to the mail server 127.0.0.1:" +
                             std::to_string(server.Port()) +
                             " broke off. Check the network connection and press Connect again (" +
                             WinSockErrorText(plat::WSAECONNRESET) + ")."
                       : "Unexpected disconnect was detected.";
        };
        std::string first;
        // Two different commands in turn, to show that the error depends on the lost connection
        // and not on the command.
        for (int command = 0; command < 2; ++command) {
            const auto start = std::chrono::steady_clock::now();
            Outcome later = Capture([&] {
                if (command == 0) {
                    pop3->DeleteMessage(0);
                } else {
                    pop3->GetMessageCount();
                }
            });
            // The time-out is 3 seconds, so an answer within one second shows that the command
            // failed because of the closed connection and did not wait for a reply that cannot
            // come.
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
            EXPECT_EQ(later.kind, Outcome::Kind::MailError) << command;
            EXPECT_EQ(later.message, expected(later)) << command;
            // 6 is a plain disconnect and 7 a reset. The lambda above picks the expected text by
            // this code, so the code has to be limited to these two separately.
            EXPECT_TRUE(later.errorCode == 6 || later.errorCode == 7) << later.errorCode;
            // Once seen, the end of the connection is what every later command reports.
            if (command == 0) {
                first = later.message;
            } else {
                EXPECT_EQ(later.message, first);
            }
        }
        EXPECT_FALSE(pop3->Active());
    }
}

TEST_F(Pop3Scripted, ALoginAnsweredRightBeforeACloseTellsWhatHappened) {
    // When a reply and the close are seen together, a success is worth nothing, as the connection
    // is gone, and the disconnect is reported. A refusal is the more useful answer and is reported
    // in place of the disconnect that followed it.
    struct Case {
        std::string reply, message;
    } cases[] = {
        {"+OK logged in\r\n", "Unexpected disconnect was detected."},
        {"-ERR [AUTH] Authentication failed.\r\n", "Your user name or password was rejected"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        // Holds this thread inside the PASS wait until the reply and the close are both
        // queued, so that one turn of the wait sees them together.
        plat::Window holder([&](plat::Message&) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            // HasMessage only looks into the queue and leaves the message there, so the component
            // still receives it afterwards. The deadline keeps a message that never comes from
            // hanging the test.
            while (!plat::HasMessage(CL_SOCKET_DISCONNECTED) &&
                   std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        ScriptedServer peer;
        peer.Send(Greeting)
            .Expect("CAPA")
            .Send(CapaReply)
            .Expect("USER alice")
            .Send("+OK\r\n")
            .Expect("PASS secret")
            .Do([handle = holder.Handle()] { plat::PostMessage(handle, 1); })
            .Send(c.reply)
            .Disconnect();
        peer.Start();
        TclPOP3 client;
        Configure(client, peer);
        Outcome outcome = Capture([&] { client.Open(false); });
        EXPECT_EQ(outcome.kind, Outcome::Kind::LoginError);
        EXPECT_EQ(outcome.message, c.message);
        EXPECT_FALSE(client.Active());
    }
}

using testsupport::FullListener;

TEST(Pop3Connecting, AFailedOpenLeavesNoConnectOrResolutionBehind) {
    struct Case {
        const char* name;
        // Chooses the stage at which Open is stuck: the name lookup, which the test holds back, or
        // the connect to a listener whose queue is full.
        bool resolving; // else the connect is pending
        bool useSSL;
    } cases[] = {
        {"connect pending", false, false},
        {"resolution pending", true, false},
        {"resolution pending, TLS", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Holds the lookup back until the test allows it to answer, so that the answer comes after
        // Open has given up.
        std::promise<void> release;
        std::shared_future<void> go = release.get_future().share();
        std::atomic<bool> answered = false;
        plat::SetNameResolverForTesting(
            [go, &answered](const std::string&, std::vector<plat::SocketAddress>& out) {
                // Blocks the lookup but not the client: Open has to reach its time-out in the
                // meantime, so it cannot be waiting for the resolver itself.
                go.wait();
                out = {*plat::SocketAddress::Parse("127.0.0.1")};
                answered = true;
                return 0;
            });
        FullListener full;
        // The server that the late answer of the lookup would lead to. It accepts connections, so
        // a connect that was not cancelled would show here.
        testsupport::LoopbackPeer open;
        TclPOP3 client;
        // An address needs no lookup and goes straight to the connect. A name goes to the resolver
        // set above.
        client.SetServer(c.resolving ? "pop.example.test" : "127.0.0.1");
        client.SetPort(c.resolving ? open.Port() : full.Port());
        client.SetUseSSL(c.useSSL);
        client.SetTimeOut(1);
        Outcome outcome = Capture([&] { client.Open(false); });
        // Pending, the connection is the time-out's subject: the greeting wait (4 s with TLS).
        EXPECT_EQ(outcome.message, "The mail server " + client.Server() + ":" +
                                       std::to_string(client.Port()) + " did not answer within " +
                                       (c.useSSL ? "4 seconds" : "1 second") +
                                       ". Check the host name, the port and the network "
                                       "connection (" +
                                       WinSockErrorText(plat::WSAETIMEDOUT) + ").");
        EXPECT_FALSE(client.Active());

        // What was pending may now complete: it must have been given up.
        bool connected = false;
        if (c.resolving) {
            // Lets the lookup succeed only now, with the address of a server that is really
            // listening. The loop below waits until the answer has been given before it looks for
            // a connection.
            release.set_value();
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (!answered && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            // No connection should come, so this waits its full 300 ms when the test passes.
            connected = open.Accept(std::chrono::milliseconds(300));
        } else {
            ASSERT_TRUE(full.Accept(0));   // the queued connection: the queue has room again
            connected = full.Accept(4000); // the next SYN comes within about 2 s
        }
        EXPECT_FALSE(connected);
        // Delivers whatever the abandoned attempt may still have queued for this thread. The
        // client must stay closed when it is handled.
        plat::DispatchMessages();
        EXPECT_FALSE(client.Active());
        // The resolver is shared by the whole process and refers to variables of this loop, so it
        // is removed before they go out of scope.
        plat::SetNameResolverForTesting({});
    }
}

} // namespace
