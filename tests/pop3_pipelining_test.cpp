// Headers and deletions with commands sent ahead of their replies, against the real server
// (which announces PIPELINING) and against scripted servers for the faults.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Common/clMessageParser.h"
#include "mail/clPOP3.h"
#include "support/delay_relay.h"
#include "support/dovecot.h"
#include "support/scripted_server.h"

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testsupport::DelayRelay;
using testsupport::DovecotServer;
using testsupport::MakeMessage;
using testsupport::ScriptedServer;

namespace {

constexpr std::time_t Base = 1766000000;
// More than a window of commands, so that the window slides.
constexpr int MessageCount = TclCustomPOP3::FirstHeaderWindow + TclCustomPOP3::InitialWindow + 7;

// What the parser made of one header, as the scan reads it.
struct Seen {
    int index;
    std::string subject;
    double date;
    bool operator==(const Seen&) const = default;
};

// GoogleTest finds this function by its name and argument type and uses it to print the elements
// when two lists differ.
void PrintTo(const Seen& seen, std::ostream* out) {
    *out << seen.index << " " << seen.subject << " " << seen.date;
}

void Configure(TclPOP3& pop3, const std::string& host, std::uint16_t port) {
    pop3.SetServer(host);
    pop3.SetPort(port);
    pop3.SetUserName("alice");
    pop3.SetPassword("secret");
    pop3.SetTimeOut(10);
}

// The session is already logged in when a test body starts, with MessageCount messages in the
// mailbox. The subject carries the zero-based index here, so index 5 is "Message 5".
class PipelinedDovecot : public ::testing::Test {
protected:
    void SetUp() override {
        for (int i = 0; i < MessageCount; ++i) {
            std::string content = MakeMessage("Message " + std::to_string(i), Base + i * 60);
            // Picks the indexes 7, 57, 107 and so on, as far as MessageCount reaches. These have
            // the subject "long 7", "long 57" and so on, and no Date line.
            if (i % 50 == 7) {
                // A dot-stuffed header line, and a header larger than one delivery.
                content = "Subject: long " + std::to_string(i) +
                          "\n.Dotted: yes\nX-Long: " + std::string(20000, 'x') + "\n\nbody\n";
            }
            server.AddMessage(content, Base + i * 60);
        }
        server.Start();
        Configure(pop3, server.Host(), server.Port());
        pop3.SetMessageParser(&parser);
        pop3.Open(false);
    }

    DovecotServer server;
    // Declared before the client that holds a pointer to it, so the parser outlives the client
    // when the members are destroyed in reverse order.
    TclMessageParser parser{nullptr};
    TclPOP3 pop3;
};

TEST_F(PipelinedDovecot, HeadersComeInOrderAndEqualThoseFetchedOneByOne) {
    std::vector<Seen> pipelined;
    // The scan runs from the last index down to 0. By the time the callback runs, the parser
    // already holds the header of the index handed over, so the subject and date must be taken
    // here, before the next header replaces them. Returning true asks for the next one.
    pop3.RetrieveHeaders(MessageCount - 1, 0, &parser, [&](int index, const std::string&) {
        pipelined.push_back({index, parser.Subject(), parser.Date()});
        return true;
    });
    // Without the capability the scan would send one command at a time, and the comparison below
    // would only set the serial path against itself.
    ASSERT_TRUE(pop3.HasCapability("PIPELINING"));
    std::vector<Seen> serial;
    for (int index = MessageCount - 1; index >= 0; --index) {
        pop3.RetrieveHeader(index);
        serial.push_back({index, parser.Subject(), parser.Date()});
    }
    EXPECT_EQ(pipelined, serial);
    EXPECT_EQ(pipelined.front().subject, "Message " + std::to_string(MessageCount - 1));
    // In a descending scan, position p holds index MessageCount - 1 - p, so index 57 is found at
    // MessageCount - 1 - 57. It is one of the long, dot-stuffed headers.
    EXPECT_EQ(pipelined[MessageCount - 1 - 57].subject, "long 57");
}

TEST_F(PipelinedDovecot, AStopDropsTheRepliesInFlightAndTheSessionGoesOn) {
    std::vector<int> handed;
    pop3.RetrieveHeaders(0, MessageCount - 1, &parser, [&](int index, const std::string&) {
        handed.push_back(index);
        // True for the indexes 0 and 1, false for 2. The message at which the callback stops has
        // itself been handed over, so three indexes are recorded, while replies to further
        // commands may still be on their way.
        return index < 2;
    });
    EXPECT_THAT(handed, ElementsAre(0, 1, 2));
    EXPECT_EQ(parser.Subject(), "Message 2") << "the dropped replies are not parsed";
    // The next command reads its own reply, not one of those asked for before the stop.
    pop3.RetrieveHeader(5);
    EXPECT_EQ(parser.Subject(), "Message 5");
    EXPECT_EQ(pop3.GetMessageCount(), MessageCount);
}

TEST_F(PipelinedDovecot, DeletionsAreConfirmedInOrderAndTakeEffectAtQuit) {
    std::vector<int> doomed;
    // Every other message from the last one down, so that the deletions leave gaps and a mix-up of
    // index and message number would show in the confirmed list.
    for (int index = MessageCount - 1; index >= 0; index -= 2) {
        doomed.push_back(index);
    }
    std::vector<int> confirmed;
    pop3.DeleteMessages(doomed, [&](int index, const std::string& reply) {
        EXPECT_THAT(reply, testing::StartsWith("+OK"));
        confirmed.push_back(index);
        return true;
    });
    EXPECT_EQ(confirmed, doomed);
    // The files are counted only after Close, because the server removes the marked messages at
    // QUIT.
    pop3.Close();
    EXPECT_EQ(server.MaildirFiles().size(), std::size_t(MessageCount) - doomed.size());
}

// Through a link with a round trip of 100 ms the window grows past its first size, and what
// comes is what the serial path fetched on loopback.
TEST_F(PipelinedDovecot, AtADistanceTheWindowGrowsAndTheHeadersAreThoseFetchedOneByOne) {
    std::vector<Seen> serial;
    for (int index = MessageCount - 1; index >= 0; --index) {
        pop3.RetrieveHeader(index);
        serial.push_back({index, parser.Subject(), parser.Date()});
    }
    pop3.Close();
    // The delay is given for one direction: 50 ms each way make the 100 ms round trip that is
    // checked below.
    DelayRelay relay(server.Port(), std::chrono::milliseconds(50), false);
    TclPOP3 distant;
    Configure(distant, server.Host(), relay.Port());
    distant.SetMessageParser(&parser);
    distant.Open(false);
    std::vector<Seen> pipelined;
    distant.RetrieveHeaders(MessageCount - 1, 0, &parser, [&](int index, const std::string&) {
        pipelined.push_back({index, parser.Subject(), parser.Date()});
        return true;
    });
    EXPECT_EQ(pipelined, serial);
    EXPECT_GT(distant.LargestWindow(), TclCustomPOP3::FirstHeaderWindow);
    // Only a lower bound holds: the relay adds at least its two delays, and a loaded machine can
    // add more on top.
    EXPECT_GE(distant.LinkMeasure().RoundTrip, std::chrono::milliseconds(100));
    // A stop in the grown window: the replies asked for are dropped, the session goes on.
    std::vector<int> handed;
    distant.RetrieveHeaders(MessageCount - 1, 0, &parser, [&](int index, const std::string&) {
        handed.push_back(index);
        // The index is recorded before the size is tested, so the calls return true at sizes 1 and
        // 2 and false at 3.
        return handed.size() < 3;
    });
    EXPECT_EQ(handed.size(), 3u);
    distant.RetrieveHeader(5);
    EXPECT_EQ(parser.Subject(), "Message 5");
}

// More deletions than the command bytes let into one window, over a 20 ms round trip, stopped
// at the tenth confirmation: what the server deleted is a prefix of the list, the session
// still answers, and the rest stays.
TEST(PipelinedDeletions, AStopInALargeWindowDeletesAPrefixOfTheList) {
    constexpr int Count = 7000;
    DovecotServer server;
    std::vector<std::string> names;
    for (int i = 0; i < Count; ++i) {
        names.push_back(server.AddMessage(MakeMessage("M" + std::to_string(i), Base + i)));
    }
    server.Start();
    DelayRelay relay(server.Port(), std::chrono::milliseconds(10), false);
    TclPOP3 pop3;
    Configure(pop3, server.Host(), relay.Port());
    pop3.Open(false);
    std::vector<int> doomed;
    // The deletions run from the last message down, so whatever prefix of this list is carried out
    // takes messages off the end of the mailbox. The check of the files at the end of the test
    // depends on that.
    for (int index = Count - 1; index >= 0; --index) {
        doomed.push_back(index);
    }
    std::vector<int> confirmed;
    pop3.DeleteMessages(doomed, [&](int index, const std::string&) {
        confirmed.push_back(index);
        // The tenth confirmation returns false. By then far more than ten commands have gone out,
        // and the server carries out those as well, although the callback never hears of them.
        return confirmed.size() < 10;
    });
    ASSERT_EQ(confirmed.size(), 10u);
    // The largest window stands for the number of DELE commands sent. That holds as long as the
    // first window is the largest and nothing is sent after it, which the count and the file list
    // below confirm.
    const int sent = pop3.LargestWindow();
    EXPECT_GT(sent, 1000);
    EXPECT_LT(sent, Count) << "the first window is held to the command bytes' cap";
    EXPECT_EQ(pop3.GetMessageCount(), Count - sent) << "a deleted message is no longer counted";
    pop3.Close();
    // If 3000 commands had been sent, the indexes 6999 down to 4000 would be gone and the first
    // 4000 names would remain. The names are sorted because the comparison with the server's list
    // is by position.
    std::vector<std::string> kept(names.begin(), names.end() - sent);
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(server.MaildirFiles(), kept);
}

// A gathered reply's header is what the one-at-a-time path cuts from the same reply.
TEST(GatheredReplies, AHeaderIsCutAsTheSerialPathCutsIt) {
    // The using-declarations make the two functions public in this derived type, so the test can
    // call them directly, without a client or a connection.
    struct Exposed : TclCustomPOP3 {
        using TclCustomPOP3::CutMultiLineReply;
        using TclCustomPOP3::HeaderOfReply;
    };
    // The replies cover an empty header, a header closed by a blank line, stuffed dots, a header
    // without a blank line and a blank line alone. In the third, "..Dotted" stands for ".Dotted"
    // and "..." for "..", while the dots inside "B: ..x" stay. In the fourth, ".." is a header
    // line of one dot and must not be taken for the end of the reply.
    for (const std::string reply : {
             "+OK\r\n.\r\n",
             "+OK 12 octets\r\nSubject: a\r\n\r\n.\r\n",
             "+OK\r\n..Dotted\r\nB: ..x\r\n...\r\n\r\n.\r\n",
             "+OK\r\nA\r\n..\r\n.\r\n",
             "+OK\r\n\r\n.\r\n",
         }) {
        // The serial path cuts the string in place, so it gets a copy and the other path still
        // sees the whole reply.
        std::string serial = reply;
        Exposed::CutMultiLineReply(serial);
        EXPECT_EQ(Exposed::HeaderOfReply(reply), serial) << reply;
    }
}

// ---- Scripted servers ----

const std::string Pipelining = "+OK\r\nTOP\r\nPIPELINING\r\nUSER\r\n.\r\n";

// The complete reply to "TOP n 0": status, one header line, the blank line that ends the header,
// and the closing dot. n is the one-based message number, so client index 0 has the subject "S1".
std::string Header(int n) {
    return "+OK\r\nSubject: S" + std::to_string(n) + "\r\n\r\n.\r\n";
}

// Scripts everything up to the second CAPA, the one after the login. The given capabilities answer
// only that one, so they decide whether the commands that follow may be sent ahead. Returns the
// server so that a test can chain its own steps.
ScriptedServer& LoggedIn(ScriptedServer& server, const std::string& capabilities) {
    return testsupport::Capabilities(server.Send("+OK ready\r\n"))
        .Expect("USER alice")
        .Send("+OK\r\n")
        .Expect("PASS secret")
        .Send("+OK\r\n")
        .Expect("CAPA")
        .Send(capabilities);
}

// A test first writes the script into server and then calls Open, which starts it; steps for the
// mailbox therefore come before Open in each test.
class PipelinedScripted : public ::testing::Test {
protected:
    void Open() {
        server.Start();
        Configure(pop3, server.Host(), server.Port());
        pop3.SetTimeOut(5);
        pop3.Open(false);
    }
    // The subjects handed over by a scan of messages 3 down to 1.
    std::vector<std::string> Scan() {
        std::vector<std::string> subjects;
        pop3.RetrieveHeaders(2, 0, &parser, [&](int, const std::string&) {
            subjects.push_back(parser.Subject());
            return true;
        });
        return subjects;
    }

    ScriptedServer server;
    TclMessageParser parser{nullptr};
    TclPOP3 pop3;
};

// Large windows against servers' habits, over a 20 ms round trip unless said: every header and
// deletion comes back in order and whole, an error in the middle ends the pass at that message
// once the rest is read, and the session answers the next command.
TEST_F(PipelinedScripted, LargeWindowsAgainstEachHabitGiveWhatTheSerialPathGives) {
    // A list of 600 is to fit into one window, as the check of LargestWindow shows, so each habit
    // meets the client while many replies are outstanding.
    constexpr int Count = 600;
    enum Habit { AtOnce, StallsMidWindow, OneByteWrites, ErrorInTheMiddle };
    const struct {
        const char* name;
        const char* verb;
        Habit habit;
        int delayMs; // each way
    } cases[] = {
        {"headers at once", "TOP", AtOnce, 10},
        {"headers, a stall", "TOP", StallsMidWindow, 10},
        {"headers in one-byte writes", "TOP", OneByteWrites, 0},
        {"headers, an error", "TOP", ErrorInTheMiddle, 10},
        {"deletions at once", "DELE", AtOnce, 10},
        {"deletions, a stall", "DELE", StallsMidWindow, 10},
        {"deletions in one-byte writes", "DELE", OneByteWrites, 0},
        {"deletions, an error", "DELE", ErrorInTheMiddle, 10},
    };
    constexpr int Failing = 200; // the message number that gets -ERR
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bool headers = std::string(c.verb) == "TOP";
        ScriptedServer script;
        LoggedIn(script, Pipelining);
        // Message numbers run downwards, as the client asks for them: index 599 first, which is
        // message 600.
        for (int n = Count; n >= 1; --n) {
            std::string reply = headers ? Header(n) : "+OK marked\r\n";
            if (c.habit == ErrorInTheMiddle && n == Failing) {
                reply = "-ERR no such message\r\n";
            }
            const std::string expected =
                std::string(c.verb) + " " + std::to_string(n) + (headers ? " 0" : "");
            // The expected line is captured by value because the step runs later, when this round
            // of the loop is over and its locals are gone. The reply is copied into the responders
            // for the same reason.
            auto check = [&script, expected](const std::string& line) {
                if (line != expected) {
                    ADD_FAILURE() << "got " << line << " for " << expected;
                }
            };
            if (c.habit == OneByteWrites) {
                // Each byte becomes a write of its own, so status lines, CR LF pairs and the
                // closing dot can arrive in pieces.
                script.RespondInWrites([reply, check](const std::string& line) {
                    check(line);
                    std::vector<std::string> bytes;
                    for (char byte : reply) {
                        bytes.emplace_back(1, byte);
                    }
                    return bytes;
                });
            } else {
                script.Respond([reply, check](const std::string& line) {
                    check(line);
                    return reply;
                });
            }
            // The pause follows the reply to message 300, the 301st of 600, so the client has to
            // wait in the middle of the window with replies still due.
            if (c.habit == StallsMidWindow && n == Count / 2) {
                script.Pause(std::chrono::milliseconds(300));
            }
        }
        // Answers the count asked for at the end of each case. STAT comes after all 600 commands
        // in the script, so a correct count also shows that no earlier reply was left unread.
        script.Expect("STAT").Send("+OK 600 6000\r\n");
        script.Start();
        // Created only for cases with a delay, and declared ahead of the client so that the relay
        // lasts until the client has been destroyed.
        std::unique_ptr<DelayRelay> relay;
        std::uint16_t port = script.Port();
        if (c.delayMs > 0) {
            relay = std::make_unique<DelayRelay>(script.Port(),
                                                 std::chrono::milliseconds(c.delayMs), false);
            port = relay->Port();
        }
        TclPOP3 client;
        Configure(client, script.Host(), port);
        client.SetTimeOut(5);
        client.Open(false);
        std::vector<int> handed;
        std::string error;
        auto hand = [&](int index, const std::string& reply) {
            if (headers) {
                // For headers the callback gets the cut text without the status line, blank line
                // and closing dot, here "Subject: S600" and a line end for index 599. For
                // deletions it gets a status reply, which is not compared.
                EXPECT_EQ(reply, "Subject: S" + std::to_string(index + 1) + "\r\n");
            }
            handed.push_back(index);
            return true;
        };
        std::vector<int> doomed;
        // Serves as the list to delete and, in the header cases too, as the order in which indexes
        // are expected.
        for (int index = Count - 1; index >= 0; --index) {
            doomed.push_back(index);
        }
        try {
            if (headers) {
                // No parser is given; the callback works from the header text alone.
                client.RetrieveHeaders(Count - 1, 0, nullptr, hand);
            } else {
                client.DeleteMessages(doomed, hand);
            }
        } catch (const EclMailError& e) {
            error = e.Message();
        }
        // With the error at message 200, the messages 600 down to 201 are handed over, which makes
        // 600 - 200 = 400. The replies behind the error are read but not handed over.
        const int through = c.habit == ErrorInTheMiddle ? Count - Failing : Count;
        EXPECT_EQ(handed, std::vector<int>(doomed.begin(), doomed.begin() + through));
        EXPECT_EQ(error, c.habit == ErrorInTheMiddle
                             ? "The mail server return error message: -ERR no such message"
                             : "");
        EXPECT_EQ(client.LargestWindow(), Count) << "the whole list in one window";
        EXPECT_EQ(client.GetMessageCount(), Count) << "every reply in flight was read";
        EXPECT_THAT(script.Problems(), IsEmpty());
    }
}

TEST_F(PipelinedScripted, AnErrorInTheWindowEndsAtThatMessageAfterReadingTheRest) {
    // The script sends nothing until all three commands have arrived, so a client that waited for
    // the first reply would time out. The last reply comes 100 ms after the error, so the client
    // has to wait for it before it reports the failure.
    LoggedIn(server, Pipelining)
        .Expect("TOP 3 0")
        .Expect("TOP 2 0")
        .Expect("TOP 1 0")
        .Send(Header(3) + "-ERR no such message\r\n")
        .Pause(std::chrono::milliseconds(100))
        .Send(Header(1))
        .Expect("STAT")
        .Send("+OK 3 300\r\n");
    Open();
    std::vector<std::string> subjects;
    std::string error;
    try {
        pop3.RetrieveHeaders(2, 0, &parser, [&](int, const std::string&) {
            subjects.push_back(parser.Subject());
            return true;
        });
    } catch (const EclMailError& e) {
        error = e.Message();
    }
    EXPECT_EQ(error, "The mail server return error message: -ERR no such message");
    EXPECT_THAT(subjects, ElementsAre("S3"));
    // The index stays at the message that failed: index 1 is message 2.
    EXPECT_EQ(pop3.CurrentIndex(), 1);
    EXPECT_EQ(pop3.GetMessageCount(), 3) << "the reply behind the error was read";
    EXPECT_THAT(server.Problems(), IsEmpty());
}

TEST_F(PipelinedScripted, AServerWithoutPipeliningGetsOneCommandAtATime) {
    LoggedIn(server, "+OK\r\nTOP\r\nUSER\r\n.\r\n");
    for (int n = 3; n >= 1; --n) {
        // The reply is held back for 150 ms, and a command that comes in during that time counts
        // as a problem. This proves that the client waits for each reply.
        server.Expect("TOP " + std::to_string(n) + " 0")
            .ExpectSilence(std::chrono::milliseconds(150))
            .Send(Header(n));
    }
    server.Expect("QUIT").Send("+OK bye\r\n");
    Open();
    EXPECT_THAT(Scan(), ElementsAre("S3", "S2", "S1"));
    pop3.Close();
    EXPECT_TRUE(server.WaitFinished());
    EXPECT_THAT(server.Problems(), IsEmpty());
}

// Many round trips at full speed, every third reply in two writes: the request for each next
// command reaches the socket's worker whether it comes while a reply is awaited or just after,
// so none waits for the time-out.
TEST_F(PipelinedScripted, ManyHeadersOneAtATimeLoseNoRequest) {
    constexpr int Count = 300;
    LoggedIn(server, "+OK\r\nTOP\r\nUSER\r\n.\r\n");
    for (int n = Count; n >= 1; --n) {
        server.Expect("TOP " + std::to_string(n) + " 0");
        // For 100 of the 300 messages the reply is cut after its Subject line, so the client sees
        // a good status and a header line but no end yet.
        if (n % 3 == 0) {
            server.SendChunks({"+OK\r\nSubject: S" + std::to_string(n) + "\r\n", "\r\n.\r\n"},
                              std::chrono::milliseconds(1));
        } else {
            server.Send(Header(n));
        }
    }
    Open();
    // Set after Open, which sets 5 seconds. The value lies above the 15 seconds allowed below, so
    // a single request that waits for the time-out is enough to fail the test.
    pop3.SetTimeOut(20);
    std::vector<std::string> subjects;
    const auto start = std::chrono::steady_clock::now();
    pop3.RetrieveHeaders(Count - 1, 0, &parser, [&](int, const std::string&) {
        subjects.push_back(parser.Subject());
        return true;
    });
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
    ASSERT_EQ(subjects.size(), std::size_t(Count));
    EXPECT_EQ(subjects.front(), "S" + std::to_string(Count));
    EXPECT_EQ(subjects.back(), "S1");
    EXPECT_THAT(server.Problems(), IsEmpty());
}

TEST_F(PipelinedScripted, ARefusedCapaMeansNoPipelining) {
    // The refusal answers the CAPA after the login. The session must go on all the same, with one
    // command at a time; the silence after the first TOP would be broken by a client that sent
    // ahead.
    LoggedIn(server, "-ERR what?\r\n")
        .Expect("TOP 3 0")
        .ExpectSilence(std::chrono::milliseconds(150))
        .Send(Header(3))
        .Expect("TOP 2 0")
        .Send(Header(2))
        .Expect("TOP 1 0")
        .Send(Header(1));
    Open();
    EXPECT_THAT(Scan(), ElementsAre("S3", "S2", "S1"));
    EXPECT_THAT(server.Problems(), IsEmpty());
}

TEST_F(PipelinedScripted, NothingIsLostWhenEveryByteArrivesOnItsOwn) {
    // Three different replies in a row: a plain header, one with a stuffed dot, and one without
    // any header line. The third must still be handed over, as an empty string, or the indexes
    // would no longer match their replies.
    std::string replies =
        Header(3) + "+OK\r\nSubject: S2\r\n..Dotted\r\n\r\n.\r\n" + "+OK empty\r\n.\r\n";
    std::vector<std::string> bytes;
    for (char c : replies) {
        bytes.emplace_back(1, c);
    }
    // All three commands are expected before the first byte goes out, so the stream crosses from
    // one reply to the next with nothing but the closing dots to separate them.
    LoggedIn(server, Pipelining)
        .Expect("TOP 3 0")
        .Expect("TOP 2 0")
        .Expect("TOP 1 0")
        .SendChunks(bytes, std::chrono::milliseconds(1))
        .Expect("STAT")
        .Send("+OK 3 300\r\n");
    Open();
    std::vector<std::string> headers;
    pop3.RetrieveHeaders(2, 0, &parser, [&](int, const std::string& header) {
        headers.push_back(header);
        return true;
    });
    EXPECT_THAT(headers, ElementsAre("Subject: S3\r\n", "Subject: S2\r\n.Dotted\r\n", ""));
    EXPECT_EQ(pop3.GetMessageCount(), 3);
    EXPECT_THAT(server.Problems(), IsEmpty());
}

TEST_F(PipelinedScripted, ARefusedDeletionEndsWithTheServersTextOnceTheRestIsRead) {
    // The indexes 2, 1 and 0 become the message numbers 3, 2 and 1. The last reply is held back
    // past the refusal, so the client must wait for it before it raises the error; otherwise it
    // would be taken for the answer to QUIT.
    LoggedIn(server, Pipelining)
        .Expect("DELE 3")
        .Expect("DELE 2")
        .Expect("DELE 1")
        .Send("+OK\r\n-ERR message 2 already deleted\r\n")
        .Pause(std::chrono::milliseconds(100))
        .Send("+OK\r\n")
        .Expect("QUIT")
        .Send("+OK bye\r\n");
    Open();
    std::vector<int> confirmed;
    std::string error;
    const std::vector<int> doomed = {2, 1, 0};
    try {
        pop3.DeleteMessages(doomed, [&](int index, const std::string&) {
            confirmed.push_back(index);
            return true;
        });
    } catch (const EclMailError& e) {
        error = e.Message();
    }
    EXPECT_EQ(error, "The mail server return error message: -ERR message 2 already deleted");
    // The server accepted DELE 1 as well, but it came behind the refusal and is not confirmed to
    // the caller. An index missing here may therefore still be deleted at QUIT.
    EXPECT_THAT(confirmed, ElementsAre(2));
    pop3.Close();
    EXPECT_TRUE(server.WaitFinished());
    EXPECT_THAT(server.Problems(), IsEmpty());
}

// The count and the list sent with the login: an error in either is that command's, as when
// sent alone, and a command other than the ones they belong to reads its own reply.
TEST_F(PipelinedScripted, RepliesSentWithTheLoginAreTheirCommandsOwn) {
    const std::string caps = "+OK\r\nUSER\r\nPIPELINING\r\n.\r\n";
    // PIPELINING is announced before the login here, so USER, PASS, CAPA, STAT and LIST are all
    // expected without a reply in between. One write then answers the five in that order, and
    // replies supplies the last two, for STAT and LIST.
    auto start = [&](ScriptedServer& script, const std::string& replies) {
        script.Send("+OK ready\r\n").Expect("CAPA").Send(caps);
        for (const char* line : {"USER alice", "PASS secret", "CAPA", "STAT", "LIST"}) {
            script.Expect(line);
        }
        script.Send("+OK\r\n+OK\r\n" + caps + replies);
    };
    {
        SCOPED_TRACE("a refused count");
        ScriptedServer script;
        start(script, "-ERR mailbox locked\r\n+OK\r\n1 100\r\n.\r\n");
        script.Expect("NOOP").Send("+OK\r\n");
        script.Start();
        TclPOP3 client;
        Configure(client, script.Host(), script.Port());
        // Has to be set before Open, because the count and the list are requested together with
        // the login.
        client.SetCountWithLogin(true);
        // The login succeeds although the reply to STAT is an error; that error appears only when
        // the count is asked for.
        client.Open(false);
        std::string error;
        try {
            client.GetMessageCount();
        } catch (const EclMailError& e) {
            error = e.Message();
        }
        EXPECT_EQ(error, "The mail server return error message: -ERR mailbox locked");
        // The reply to LIST is still unread at this point. It has to be taken off the stream
        // before the client looks for the answer to NOOP.
        client.SendCommand("NOOP", {1});
        EXPECT_EQ(client.ReplyText(), "+OK\r\n") << "the list's reply was read first";
        EXPECT_THAT(script.Problems(), IsEmpty());
    }
    {
        SCOPED_TRACE("a refused list, then a header asked for alone");
        ScriptedServer script;
        start(script, "+OK 2 200\r\n-ERR no list\r\n");
        // The count read, the scan's first headers go out at once; a header asked for alone
        // reads its own reply behind theirs.
        script.Expect("TOP 2 0").Expect("TOP 1 0").Send(Header(2) + Header(1));
        script.Expect("TOP 1 0").Send(Header(1));
        script.Start();
        TclPOP3 client;
        Configure(client, script.Host(), script.Port());
        client.SetCountWithLogin(true);
        client.SetMessageParser(&parser);
        client.Open(false);
        EXPECT_EQ(client.GetMessageCount(), 2);
        std::vector<std::int64_t> sizes;
        // A refused list is reported by the return value and an empty vector, while a refused
        // count throws.
        EXPECT_FALSE(client.GetMessageSizes(sizes));
        EXPECT_TRUE(sizes.empty());
        // Message 1 was already asked for ahead of time, yet TOP 1 goes out again, as the script
        // demands. The two earlier replies are read past first.
        client.RetrieveHeader(0);
        EXPECT_EQ(parser.Subject(), "S1");
        EXPECT_THAT(script.Problems(), IsEmpty());
    }
    {
        SCOPED_TRACE("nothing taken before another command");
        ScriptedServer script;
        start(script, "+OK 2 200\r\n+OK\r\n1 100\r\n2 100\r\n.\r\n");
        // Only one TOP is scripted: the count is never read in this case, so no headers are
        // requested ahead. The unread replies to STAT and LIST must not be taken for this header.
        script.Expect("TOP 2 0").Send(Header(2));
        script.Start();
        TclPOP3 client;
        Configure(client, script.Host(), script.Port());
        client.SetCountWithLogin(true);
        client.SetMessageParser(&parser);
        client.Open(false);
        client.RetrieveHeader(1);
        EXPECT_EQ(parser.Subject(), "S2");
        EXPECT_TRUE(client.HasCapability("PIPELINING")) << "the CAPA after the login counts";
        EXPECT_THAT(script.Problems(), IsEmpty());
    }
}

} // namespace
