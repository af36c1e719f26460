// The POP3 component against servers that are broken or hostile: floods, endless and huge
// lines, zero bytes, silence, a connection cut mid-reply, a terminator cut anywhere. Each
// session ends with its own error or the reply limit's, sends no DELE, and leaves no thread or
// descriptor behind once the component is gone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <unistd.h>

#include "Common/clMessageParser.h"
#include "mail/clPOP3.h"
#include "platform/Messages.h"
#include "support/heap_peak.h"
#include "support/scripted_server.h"

using ::testing::Contains;
using ::testing::IsEmpty;
using ::testing::Not;
using testsupport::ScriptedServer;

namespace {

const std::string TooLong = "The mail server's reply is too long.";
const std::string TimedOut = "Timeout expired during waiting mail server response.";

std::size_t CountEntries(const char* folder) {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) {
        ++count;
    }
    return count;
}

struct Resources {
    std::size_t Descriptors = CountEntries("/proc/self/fd");
    std::size_t Threads = CountEntries("/proc/self/task");
};

struct Failure {
    std::string Message;
    int ErrorCode = 0;
};

template <class F> std::optional<Failure> MailError(F&& call) {
    try {
        call();
    } catch (const EclMailError& error) {
        return Failure{error.Message(), error.ErrorCode()};
    }
    return std::nullopt;
}

// One session against a scripted server; the server and the component live only as long as
// the fixture's test body, and the resources of the process are compared around both.
class Hostile : public ::testing::Test {
protected:
    void SetUp() override {
        // The thread's queue lives as long as the thread; it is no session's.
        plat::EnsureMessageQueue();
        before.emplace();
        server = std::make_unique<ScriptedServer>();
        // Big replies take the client a while under a sanitizer on a loaded machine.
        server->SetLineTimeout(std::chrono::seconds(60));
        pop3 = std::make_unique<TclPOP3>();
        pop3->SetServer(server->Host());
        pop3->SetPort(server->Port());
        pop3->SetUserName("alice");
        pop3->SetPassword("secret");
        pop3->SetTimeOut(5);
        pop3->SetMessageParser(&parser);
    }

    void TearDown() override {
        pop3.reset();
        ASSERT_TRUE(server->WaitFinished());
        EXPECT_THAT(server->Received(), Not(Contains(::testing::StartsWith("DELE"))));
        server.reset();
        const Resources after;
        EXPECT_EQ(after.Descriptors, before->Descriptors);
        EXPECT_EQ(after.Threads, before->Threads);
    }

    ScriptedServer& LoggedIn() {
        testsupport::Capabilities(server->Send("+OK ready\r\n"))
            .Expect("USER alice")
            .Send("+OK\r\n")
            .Expect("PASS secret")
            .Send("+OK\r\n");
        return *server;
    }

    void Open() {
        server->Start();
        pop3->Open(false);
        ASSERT_TRUE(pop3->Active());
    }

    // After an error that shut the connection as a time-out does: closed, without QUIT.
    void ExpectShut() {
        EXPECT_FALSE(pop3->Active());
        EXPECT_EQ(pop3->SessionState(), TclSessionState::stClosed);
        pop3.reset();
        ASSERT_TRUE(server->WaitFinished());
        EXPECT_THAT(server->Received(), Not(Contains("QUIT")));
    }

    std::optional<Resources> before;
    std::unique_ptr<ScriptedServer> server;
    TclMessageParser parser;
    std::unique_ptr<TclPOP3> pop3;
};

TEST_F(Hostile, AnEndlessTopReplyEndsAtTheReplyLimit) {
    LoggedIn().Expect("TOP 1 0").Send("+OK\r\n").SendRepeated(
        "X-Filler: " + std::string(100, 'f') + "\r\n", 4 * MaxReplyLength);
    Open();
    const auto failure = MailError([&] { pop3->RetrieveHeader(0); });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->Message, TooLong);
    EXPECT_EQ(failure->ErrorCode, 2);
    EXPECT_LE(pop3->ReplyText().size(), MaxReplyLength);
    EXPECT_EQ(parser.Subject(), "");
    ExpectShut();
}

TEST_F(Hostile, AReplyOfTheLimitCompletesAndOneByteMoreDoesNot) {
    // The whole reply as received: status line, header lines, terminator.
    auto reply = [](std::size_t size) {
        const std::string start = "+OK\r\nX: ";
        const std::string end = "\r\n.\r\n";
        return start + std::string(size - start.size() - end.size(), 'x') + end;
    };
    LoggedIn()
        .Expect("TOP 1 0")
        .Send(reply(MaxReplyLength))
        .Expect("TOP 2 0")
        .Send(reply(MaxReplyLength + 1));
    Open();
    // No parser: the reply's length is the point, not its header.
    ASSERT_FALSE(MailError([&] { pop3->RetrieveHeader(0, nullptr); }));
    EXPECT_EQ(pop3->ReplyText().size(), MaxReplyLength - 10);
    const auto failure = MailError([&] { pop3->RetrieveHeader(1, nullptr); });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->Message, TooLong);
    ExpectShut();
}

TEST_F(Hostile, AGreetingThatNeverEndsEndsAtTheReplyLimit) {
    server->Send("* welcome ").SendRepeated("and welcome again ", 4 * MaxReplyLength);
    server->Start();
    const auto failure = MailError([&] { pop3->Open(false); });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->Message, TooLong);
    EXPECT_EQ(failure->ErrorCode, 2);
    ExpectShut();
}

TEST_F(Hostile, AReplyBeforeTheLoginEndsAtItsOwnSmallLimit) {
    // 60 MiB in one reply, each before the login is complete; the client sends nothing after
    // the line the flood answers.
    const std::size_t flood = std::size_t{60} << 20;
    const std::string line = std::string(90, 'c') + "\r\n";
    struct Case {
        const char* name;
        TclSecurityMode mode;
        bool apop;
        std::function<void(ScriptedServer&)> script;
        std::vector<std::string> sent;
    };
    const Case cases[] = {
        {"greeting",
         TclSecurityMode::smNone,
         false,
         [&](ScriptedServer& s) { s.Send("* ").SendRepeated(line, flood); },
         {}},
        {"CAPA before STLS",
         TclSecurityMode::smStartTLS,
         false,
         [&](ScriptedServer& s) {
             s.Send("+OK ready\r\n").Expect("CAPA").Send("+OK\r\n").SendRepeated(line, flood);
         },
         {"CAPA"}},
        {"STLS",
         TclSecurityMode::smStartTLS,
         false,
         [&](ScriptedServer& s) {
             s.Send("+OK ready\r\n")
                 .Expect("CAPA")
                 .Send("+OK\r\nSTLS\r\n.\r\n")
                 .Expect("STLS")
                 .SendRepeated(line, flood);
         },
         {"CAPA", "STLS"}},
        {"APOP",
         TclSecurityMode::smNone,
         true,
         [&](ScriptedServer& s) {
             s.Send("+OK <1.2@host>\r\n")
                 .Expect("CAPA")
                 .Send("-ERR\r\n")
                 .ExpectAny()
                 .SendRepeated(line, flood);
         },
         {}},
        {"USER",
         TclSecurityMode::smNone,
         false,
         [&](ScriptedServer& s) {
             s.Send("+OK ready\r\n")
                 .Expect("CAPA")
                 .Send("-ERR\r\n")
                 .Expect("USER alice")
                 .SendRepeated(line, flood);
         },
         {"CAPA", "USER alice"}},
        {"PASS",
         TclSecurityMode::smNone,
         false,
         [&](ScriptedServer& s) {
             s.Send("+OK ready\r\n")
                 .Expect("CAPA")
                 .Send("-ERR\r\n")
                 .Expect("USER alice")
                 .Send("+OK\r\n")
                 .Expect("PASS secret")
                 .SendRepeated(line, flood);
         },
         {"CAPA", "USER alice", "PASS secret"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server = std::make_unique<ScriptedServer>();
        server->SetLineTimeout(std::chrono::seconds(60));
        c.script(*server);
        server->Start();
        pop3 = std::make_unique<TclPOP3>();
        pop3->SetServer(server->Host());
        pop3->SetPort(server->Port());
        pop3->SetUserName("alice");
        pop3->SetPassword("secret");
        pop3->SetTimeOut(5);
        pop3->SetSecurityMode(c.mode);
        testsupport::HeapPeak heap;
        std::string message;
        try {
            pop3->Open(c.apop);
        } catch (const Exception& error) {
            message = error.Message();
        }
        EXPECT_EQ(message, TooLong);
        EXPECT_FALSE(pop3->Active());
        // The reply, and what the worker may have posted and not yet handed on (1 MiB),
        // ten times over; the whole flood is 60 MiB.
        EXPECT_LT(heap.Growth(), std::size_t{12} << 20);
        pop3.reset();
        ASSERT_TRUE(server->WaitFinished(std::chrono::seconds(60)));
        std::vector<std::string> sent = server->Received();
        if (c.apop) {
            // The digest is what it is; that nothing followed is the point.
            ASSERT_EQ(sent.size(), 2u);
            EXPECT_EQ(sent[0], "CAPA");
            EXPECT_TRUE(sent[1].starts_with("APOP alice "));
        } else {
            EXPECT_EQ(sent, c.sent);
        }
    }
}

TEST_F(Hostile, AFloodBetweenCommandsEndsTheNextCommand) {
    // The reply to STAT is complete in its first chunk; the flood behind it overflows while
    // no command waits (the thread only dispatches its messages), and the next command learns
    // of it at once.
    LoggedIn()
        .Expect("STAT")
        .Send("+OK 1 100\r\n")
        .SendRepeated(std::string(998, 'n') + "\r\n", 2 * MaxReplyLength);
    Open();
    std::size_t received = 0;
    pop3->OnReadData = [&](TclCustomMail*, const std::string& chunk) { received += chunk.size(); };
    EXPECT_EQ(pop3->GetMessageCount(), 1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (received <= MaxReplyLength + 1024 && std::chrono::steady_clock::now() < deadline) {
        plat::MsgWaitForMultipleObjects({}, 100);
        plat::DispatchMessages();
    }
    EXPECT_LE(pop3->ReplyText().size(), MaxReplyLength);
    const auto start = std::chrono::steady_clock::now();
    const auto failure = MailError([&] { pop3->GetMessageCount(); });
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->Message, TooLong);
    ExpectShut();
}

TEST_F(Hostile, TenMebibyteLinesArriveWhole) {
    const std::string subject(10 << 20, 's');
    LoggedIn()
        .Expect("TOP 1 0")
        .Send("+OK\r\nSubject: " + subject + "\r\nX-Long: " + std::string(10 << 20, 'x') +
              "\r\n.\r\n")
        .Expect("STAT")
        .Send("-ERR " + std::string(10 << 20, 'e') + "\r\n")
        .Expect("QUIT")
        .Send("+OK\r\n");
    Open();
    ASSERT_FALSE(MailError([&] { pop3->RetrieveHeader(0); }));
    // The header whole (not printed: ten mebibytes); a field's value is its line's first
    // thousand characters, the blank after the colon trimmed.
    EXPECT_EQ(pop3->ReplyText().size(), 2 * subject.size() + 19);
    EXPECT_TRUE(pop3->ReplyText().starts_with("Subject: " + subject + "\r\nX-Long: xxx"));
    EXPECT_EQ(parser.Subject(), subject.substr(0, 999));
    // The error carries what the first chunk held of the line; the rest is no command's.
    const auto failure = MailError([&] { pop3->GetMessageCount(); });
    ASSERT_TRUE(failure);
    EXPECT_THAT(failure->Message,
                ::testing::StartsWith("The mail server return error message: -ERR eeee"));
    EXPECT_TRUE(pop3->Active());
    pop3->Close();
}

TEST_F(Hostile, ZeroBytesInRepliesAndHeaders) {
    using namespace std::string_literals;
    LoggedIn()
        .Expect("STAT")
        .Send("+OK 2 200\0 hidden\r\n"s)
        .Expect("TOP 1 0")
        .Send("+OK\r\nSubject: be\0fore\r\nX-\0: \0\r\n\0\r\n.\r\n"s)
        .Expect("STAT")
        .Send("-ERR\0 no\r\n"s)
        .Expect("STAT")
        // The zero ends the chunk's text before the status: no line, the wait goes on.
        .Send("\0+OK 1 1\r\n"s)
        .WaitForClose();
    Open();
    EXPECT_EQ(pop3->GetMessageCount(), 0); // "200\0" and "hidden" make a reply of four words
    ASSERT_FALSE(MailError([&] { pop3->RetrieveHeader(0); }));
    EXPECT_EQ(pop3->ReplyText(), "Subject: be\0fore\r\nX-\0: \0\r\n\0"s);
    EXPECT_EQ(parser.Subject(), "be\0fore"s);
    // The server's refusal is kept, zero and all.
    auto failure = MailError([&] { pop3->GetMessageCount(); });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->Message, "The mail server return error message: -ERR\0 no"s);
    pop3->SetTimeOut(1);
    failure = MailError([&] { pop3->GetMessageCount(); });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->Message, TimedOut);
    ExpectShut();
}

TEST_F(Hostile, AZeroByteInOnePieceOfAReplyHidesOnlyItsOwnLine) {
    using namespace std::string_literals;
    LoggedIn()
        .Expect("STAT")
        .SendChunks({"\0junk"s, "\r\n+OK 3 30\r\n"s})
        .Expect("STAT")
        .SendChunks({"+O\0"s, "K\r\n+OK 2 20\r\n"s})
        .Expect("QUIT")
        .Send("+OK\r\n");
    Open();
    // The status line behind the line with the zero counts, in whichever piece it came.
    EXPECT_EQ(pop3->GetMessageCount(), 3);
    EXPECT_EQ(pop3->SessionState(), TclSessionState::stReady);
    EXPECT_EQ(pop3->GetMessageCount(), 2);
    pop3->Close();
    EXPECT_THAT(server->Problems(), IsEmpty());
}

TEST_F(Hostile, AServerThatNeverSpeaksTimesOut) {
    server->WaitForClose();
    pop3->SetTimeOut(1);
    server->Start();
    const auto failure = MailError([&] { pop3->Open(false); });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->Message, TimedOut +
                                    " The mail server 127.0.0.1:" + std::to_string(server->Port()) +
                                    " sent no greeting. Is the Security setting right for this "
                                    "port?");
    EXPECT_EQ(failure->ErrorCode, 2);
    ExpectShut();
}

// A byte every 300 ms wakes the wait long before its time-out: only the reply's total time,
// ten time-outs, ends it.
TEST_F(Hostile, ATrickledReplyEndsAtItsTotalTime) {
    LoggedIn().Expect("TOP 1 0").Send("+OK\r\n").Trickle("X", std::chrono::milliseconds(300));
    Open();
    pop3->SetTimeOut(1);
    const auto start = std::chrono::steady_clock::now();
    const auto failure = MailError([&] { pop3->RetrieveHeader(0); });
    const auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->Message, TimedOut);
    EXPECT_EQ(failure->ErrorCode, 2);
    EXPECT_GE(waited, std::chrono::milliseconds(MaxReplyTimeOuts * 1000 - 50));
    EXPECT_LT(waited, std::chrono::seconds(2 * MaxReplyTimeOuts));
    EXPECT_GT(pop3->ReplyText().size(), 20u) << "the trickle did keep waking the wait";
    EXPECT_EQ(parser.Subject(), "");
    ExpectShut();
}

// Giving up on a reply: TimeOut seconds after the first request, however often it is repeated
// and however steadily the server trickles; then the connection is shut without QUIT.
TEST_F(Hostile, AnInterruptedReplyEndsOneTimeOutAfterTheRequest) {
    LoggedIn().Expect("TOP 1 0").Send("+OK\r\n").Trickle("X", std::chrono::milliseconds(100));
    Open();
    pop3->SetTimeOut(2);
    std::optional<std::chrono::steady_clock::time_point> requested;
    pop3->OnReadData = [&](TclCustomMail*, const std::string&) {
        if (!requested) {
            requested = std::chrono::steady_clock::now();
        }
        pop3->InterruptReply();
    };
    bool interrupted = false;
    try {
        pop3->RetrieveHeader(0);
    } catch (const EclMailInterrupted& error) {
        interrupted = true;
        EXPECT_EQ(error.Message(), TimedOut);
        EXPECT_EQ(error.ErrorCode(), 2);
    }
    const auto waited = std::chrono::steady_clock::now() - *requested;
    EXPECT_TRUE(interrupted);
    EXPECT_GE(waited, std::chrono::milliseconds(1950));
    EXPECT_LT(waited, std::chrono::seconds(6)) << "far below the reply's total time of 20 s";
    EXPECT_EQ(parser.Subject(), "");
    ExpectShut();
}

TEST_F(Hostile, AServerThatClosesMidReply) {
    LoggedIn().Expect("TOP 1 0").Send("+OK\r\nSubject: half of it\r\nDa").Disconnect();
    Open();
    const auto failure = MailError([&] { pop3->RetrieveHeader(0); });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->Message, "Unexpected disconnect was detected.");
    EXPECT_EQ(failure->ErrorCode, 6);
    EXPECT_FALSE(pop3->Active());
    EXPECT_EQ(parser.Subject(), "");
}

TEST_F(Hostile, TheTerminatorCutAnywhereOverTwoChunks) {
    const std::string terminator = "\r\n.\r\n";
    LoggedIn();
    for (std::size_t cut = 0; cut < terminator.size(); ++cut) {
        const std::string reply = "+OK\r\nSubject: cut " + std::to_string(cut) + terminator;
        const std::size_t at = reply.size() - terminator.size() + cut;
        server->Expect("TOP " + std::to_string(cut + 1) + " 0")
            .SendChunks({reply.substr(0, at), reply.substr(at)});
    }
    server->Expect("QUIT").Send("+OK\r\n");
    Open();
    for (std::size_t cut = 0; cut < terminator.size(); ++cut) {
        SCOPED_TRACE(cut);
        ASSERT_FALSE(MailError([&] { pop3->RetrieveHeader(static_cast<int>(cut)); }));
        EXPECT_EQ(parser.Subject(), "cut " + std::to_string(cut));
        EXPECT_EQ(pop3->SessionState(), TclSessionState::stReady);
    }
    pop3->Close();
    EXPECT_THAT(server->Problems(), IsEmpty());
}

TEST_F(Hostile, AHugeHeaderOfAnyShapeTakesAFewTimesItsSize) {
    // Each header 24 MiB: many short lines, one long line, many folded continuations.
    const std::size_t size = std::size_t{24} << 20;
    auto repeated = [size](std::string start, const std::string& piece) {
        while (start.size() < size) {
            start += piece;
        }
        return start;
    };
    struct Case {
        const char* name;
        std::string header;
        int lines;
    };
    const std::vector<Case> cases = {
        {"short lines", repeated("Subject: s\r\n", "X-Tag: value 1\r\n"), 0},
        {"shortest field lines", repeated("Subject: s\r\n", "X-A: b\r\n"), 0},
        {"one-character lines", repeated("Subject: s\r\n", "a\r\n"), 0},
        {"one long line", "Subject: s\r\nX-Long: " + std::string(size, 'l') + "\r\n", 2},
        {"folded", repeated("Subject: s\r\nX-Folded: a\r\n", " folded again\r\n"), 0},
        {"short folds", repeated("Subject: s\r\nX-Folded: a\r\n", " b\r\n"), 0},
    };
    LoggedIn();
    for (const Case& c : cases) {
        server->Expect("TOP 1 0").Send("+OK\r\n" + c.header + ".\r\n");
    }
    Open();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::HeapPeak heap;
        ASSERT_FALSE(MailError([&] { pop3->RetrieveHeader(0); }));
        const double times = double(heap.Growth()) / double(c.header.size());
        EXPECT_EQ(parser.Subject(), "s");
        const auto lines = std::count(c.header.begin(), c.header.end(), '\n');
        EXPECT_EQ(parser.Header().Count(), c.lines ? c.lines : lines);
        // The reply itself, and the parser and its header within four times it; a string a
        // line took eleven times the size of a header of one-character lines.
        if (heap.Measured()) {
            EXPECT_LT(times, 4.0);
        }
    }
}

// Resident memory of the process.
std::size_t ResidentBytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t size = 0, resident = 0;
    statm >> size >> resident;
    return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

TEST_F(Hostile, AFloodWhileAReplyIsParsedStaysOutOfMemory) {
    // The server floods once the client has its reply and is busy parsing it; the user
    // interface thread dispatches nothing meanwhile.
    std::promise<void> parsing;
    std::shared_future<void> parsed = parsing.get_future().share();
    LoggedIn()
        .Expect("TOP 1 0")
        .Send("+OK\r\nSubject: slow\r\n.\r\n")
        .Do([parsed] { parsed.wait_for(std::chrono::seconds(30)); })
        .SendRepeated(std::string(998, 'f') + "\r\n", std::size_t{1} << 30);
    Open();
    std::size_t growth = 0;
    parser.OnChanged = [&](plat::Component*) {
        const std::size_t before = ResidentBytes();
        parsing.set_value();
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (std::chrono::steady_clock::now() < end) {
            const std::size_t now = ResidentBytes();
            growth = std::max(growth, now > before ? now - before : 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    };
    ASSERT_FALSE(MailError([&] { pop3->RetrieveHeader(0); }));
    parser.OnChanged = nullptr;
    EXPECT_EQ(parser.Subject(), "slow");
    // What is held back is a small part of what the flood had sent by then.
    EXPECT_LT(growth, std::size_t{32} << 20);
    // Reading resumes once the thread takes its messages again: the flood reaches the limit.
    const auto failure = MailError([&] { pop3->GetMessageCount(); });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->Message, TooLong);
    ExpectShut();
}

} // namespace
