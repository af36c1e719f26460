/*
 * Drives a mail socket against peers on the loopback interface and checks what its owner sees. A
 * worker does the connecting, sending and receiving and posts notices, which reach the callbacks
 * only when the owning thread pumps its messages. The tests therefore alternate peer actions with
 * pumping, and leave the pumping out where a result must not depend on the owner. The client
 * helper records each callback as "data", "disconnect" or "error" with two codes, so a test can
 * compare the exact sequence. The scanner that finds the end of a reply and the error texts are
 * tested without a connection.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "mail/clMailSocket.h"
#include "support/loopback_peer.h"
#include "support/socket_client.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::LoopbackPeer;
using testsupport::PumpFor;
using testsupport::PumpUntil;
using Client = testsupport::SocketClient;

namespace {

long long MsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

std::string Pattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        // The i / 251 term keeps the bytes from repeating every 256: byte 0 is 0 but byte 256 is
        // 1. Without it, a lost or swapped block of 256 bytes would go unnoticed.
        bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    }
    return bytes;
}

// Installs a resolver for the length of a test.
struct Resolver {
    explicit Resolver(plat::NameResolver resolver) {
        plat::SetNameResolverForTesting(std::move(resolver));
    }
    // Runs even when a failed ASSERT leaves the test early, so no later test inherits the
    // resolver. An empty function takes the replacement away again.
    ~Resolver() { plat::SetNameResolverForTesting({}); }
};

} // namespace

// The end of a reply found however its bytes are cut: whole, at every split into two pieces,
// and byte by byte; bytes behind the end (the next reply) are not counted.
TEST(ReplyScanner, FindsTheEndOfAReplyWhereverItsBytesAreCut) {
    // The end is the offset just behind the reply's last byte, so "+OK 3 300\r\n" gives 11. A
    // refusal ends at its status line even where a multi-line reply was expected.
    const struct {
        const char* text;
        bool multiLine;
        std::size_t end; // npos: not complete
    } cases[] = {
        {"+OK 3 300\r\nNEXT", false, 11},
        {"+OK\r\nSubject: a\r\n\r\n.\r\n+OK", true, 22},
        {"+OK\r\n.\r\n", true, 8}, // the status line's end begins the terminator
        {"-ERR no such message\r\n+OK", true, 22},
        {"+OK\r\n..\r\nA\r\n.\r\n", true, 15}, // a stuffed dot ends nothing
        {"+OK\r\n.x\r\n.\r\n", true, 12},
        {"+OK\r\nA\n.\n", true, std::string::npos}, // bare line feeds end nothing
        {"+OK\r\nA\r\n.\r", true, std::string::npos},
        {"+OK\r\nLong line without an end of any kind at all", true, std::string::npos},
    };
    for (const auto& c : cases) {
        const std::string text = c.text;
        SCOPED_TRACE(text);
        TclMailReplyScanner scanner;
        scanner.Start(c.multiLine);
        EXPECT_EQ(scanner.Feed(text.data(), text.size()), c.end);
        for (std::size_t cut = 0; cut <= text.size(); ++cut) {
            // Start drops what the scanner remembers of the previous text, so one scanner serves
            // every cut.
            scanner.Start(c.multiLine);
            std::size_t end = scanner.Feed(text.data(), cut);
            if (end == std::string::npos) {
                end = scanner.Feed(text.data() + cut, text.size() - cut);
                if (end != std::string::npos) {
                    // Feed counts from the start of the piece it was given. With the first text
                    // cut at 4, the second piece ends the reply at 7, and 7 + 4 is again 11.
                    end += cut;
                }
            }
            EXPECT_EQ(end, c.end) << "cut at " << cut;
        }
        scanner.Start(c.multiLine);
        std::size_t end = std::string::npos;
        // Stops at the byte that completes the reply, since what follows belongs to the next one.
        for (std::size_t at = 0; at < text.size() && end == std::string::npos; ++at) {
            if (scanner.Feed(text.data() + at, 1) != std::string::npos) {
                end = at + 1;
            }
        }
        EXPECT_EQ(end, c.end) << "byte by byte";
    }
}

TEST(SocketErrorText, CodesAndTheirTexts) {
    struct Case {
        std::int32_t code, ex;
        std::string text;
    } cases[] = {
        {0, 0, "Success"},
        {1, 0, "WinSock is unavaliable on system"},
        {2, 10054, "Unable to work with socket"},
        {6, 0, "Unexpected disconnect was detected."},
        {7, -1, "WinSock error"},
        {9, 0, "Timeout expired during waiting mail server response."},
        {11, 0, "Unable to establish connection to specified host"},
        {10061, 0, WinSockErrorText(10061)},
        {3, 0, WinSockErrorText(3)},
    };
    // Codes with a text of their own ignore the second code, as 2 and 7 show. Codes without one,
    // such as 3 and 10061, take the system's text.
    for (const Case& c : cases) {
        EXPECT_EQ(SocketErrorText(c.code, c.ex), c.text) << c.code;
    }
    // Only the beginning is compared; rfind with position 0 matches nowhere but at the start.
    EXPECT_EQ(SocketErrorText(8, 5).rfind("SSL Error(", 0), 0u);
    // The WinSock number is mapped to the platform's own errno before its text is looked up.
    EXPECT_EQ(WinSockErrorText(10061), std::strerror(ECONNREFUSED));
    EXPECT_EQ(EclMailThreadSocketError(2, 10054).Message(), "");
}

TEST(MailSocket, OpenFailuresReportOneErrorAndLeaveItInactive) {
    // A resolver returns 0 and fills in the addresses, or returns a WinSock code that becomes the
    // first number of the error notice.
    Resolver resolver([](const std::string& name, std::vector<plat::SocketAddress>& out) {
        if (name == "nowhere.example.test") {
            return plat::WSAHOST_NOT_FOUND;
        }
        out = {*plat::SocketAddress::Parse("127.0.0.1")};
        return 0;
    });
    const testsupport::RefusingPort refusing;
    const std::uint16_t freePort = refusing.Port();
    // With neither host nor address there is nothing to connect to, which is code 11. The other
    // rows pass on the resolver's or the connect's own code.
    struct Case {
        std::string host, address;
        std::uint16_t port;
        std::string error;
    } cases[] = {
        {"", "", 110, "error 11 0"},
        {"nowhere.example.test", "", 110, "error 11001 0"},
        {"", "127.0.0.1", freePort, "error 10061 0"},
        {"somewhere.example.test", "", freePort, "error 10061 0"},
    };
    for (const Case& c : cases) {
        Client client;
        client.socket->Open(c.host, c.address, c.port);
        ASSERT_TRUE(client.WaitEvents(1)) << c.host << c.address;
        EXPECT_EQ(client.events[0], c.error) << c.host << c.address;
        EXPECT_FALSE(client.socket->Active());
        // Keeps pumping after the first notice so that a second one would have time to show up.
        PumpFor(30);
        EXPECT_EQ(client.events.size(), 1u) << "one notice per failure";
    }
}

// Names under .invalid are reserved and never resolve. Which lookup error comes back depends on
// the machine and its network, so a range of codes is accepted, and the wait is long because a
// real lookup can be slow.
TEST(MailSocket, TheSystemResolverReportsAnUnknownHost) {
    Client client;
    client.socket->Open("no-such-host.invalid", "", 110);
    ASSERT_TRUE(client.WaitEvents(1, 10000));
    std::int32_t code = 0;
    ASSERT_EQ(std::sscanf(client.events[0].c_str(), "error %d", &code), 1);
    EXPECT_GE(code, plat::WSAHOST_NOT_FOUND);
    EXPECT_LE(code, plat::WSANO_DATA);
    EXPECT_FALSE(client.socket->Active());
}

TEST(MailSocket, ConnectsByNameOrByAddressWithoutResolvingAnAddress) {
    // Declared before the resolver that refers to it, so it outlives the installed function.
    std::vector<std::string> asked;
    Resolver resolver([&](const std::string& name, std::vector<plat::SocketAddress>& out) {
        asked.push_back(name);
        out = {*plat::SocketAddress::Parse("127.0.0.1")};
        return 0;
    });
    LoopbackPeer peer;
    Client client;
    ASSERT_TRUE(client.Connect(peer));
    // The first connection was opened by address, so the resolver must not have been called.
    EXPECT_TRUE(asked.empty());
    client.socket->Close();
    EXPECT_FALSE(client.socket->Active());

    client.socket->Open("pop.example.test", "", peer.Port());
    ASSERT_TRUE(peer.Accept());
    ASSERT_TRUE(PumpUntil([&] { return client.socket->Active(); }));
    EXPECT_EQ(asked, std::vector<std::string>{"pop.example.test"});
    ASSERT_TRUE(peer.Send("+OK hello\r\n"));
    ASSERT_TRUE(client.WaitReceived(11));
    EXPECT_EQ(client.received, "+OK hello\r\n");
    EXPECT_EQ(client.events, std::vector<std::string>{"data"}) << "a connection calls no callback";
}

TEST(MailSocket, TriesEveryAddressOfANameInTurnAndTheFirstToConnectWins) {
    // One port on four loopback addresses: a listener, one that does not answer, and two on
    // which nothing listens.
    LoopbackPeer peer;
    testsupport::FullListener silent("127.0.0.2", peer.Port());
    testsupport::FullListener silentV6("::1", peer.Port());
    // The last address is an IPv4 address in IPv6 form, so a refusal is also met on the IPv6 path.
    // Every address is tried on the peer's port, which is why the listeners share it.
    const std::string listening = "127.0.0.1", noAnswer = "127.0.0.2", noAnswerV6 = "::1",
                      refusing = "127.0.0.3", refusingV6 = "::ffff:127.0.0.4";
    struct Case {
        std::vector<std::string> addresses;
        int connectTimeOutMs;
        std::string outcome; // "connected" or the error notice
    } cases[] = {
        // Without the stagger the first attempt would hold the open for its 20 s.
        {{noAnswer, listening}, 20000, "connected"},
        {{noAnswerV6, noAnswer, listening}, 20000, "connected"},
        {{refusing, refusingV6, listening}, 20000, "connected"},
        {{noAnswer, noAnswerV6}, 1000, "error 10060 0"},
        {{refusing, noAnswer}, 1000, "error 10060 0"},
        {{noAnswer, refusing}, 1000, "error 10060 0"},
        {{refusingV6, refusing}, 1000, "error 10061 0"},
    };
    // In the failing rows a timeout outweighs a refusal wherever it stands in the list; 10061 is
    // reported only when every address refused.
    for (const Case& c : cases) {
        std::string trace;
        for (const std::string& a : c.addresses) {
            trace += a + " ";
        }
        SCOPED_TRACE(trace);
        // The addresses are handed over in the order of the row, which is the order in which they
        // are to be tried.
        Resolver resolver([&](const std::string&, std::vector<plat::SocketAddress>& out) {
            for (const std::string& a : c.addresses) {
                out.push_back(*plat::SocketAddress::Parse(a));
            }
            return 0;
        });
        Client client;
        client.socket->SetConnectTimeOut(c.connectTimeOutMs);
        client.socket->Open("pop.example.test", "", peer.Port());
        if (c.outcome == "connected") {
            // Three seconds is far below the 20 s connect timeout, so this passes only if a silent
            // address does not block the ones behind it.
            ASSERT_TRUE(peer.Accept(3000ms));
            ASSERT_TRUE(PumpUntil([&] { return client.socket->Active(); }));
            ASSERT_TRUE(peer.Send("+OK hello\r\n"));
            ASSERT_TRUE(client.WaitReceived(11));
            EXPECT_EQ(client.events, std::vector<std::string>{"data"});
            client.socket->Close();
            peer.CloseClient();
        } else {
            ASSERT_TRUE(client.WaitEvents(1, 3000));
            EXPECT_EQ(client.events[0], c.outcome);
            EXPECT_FALSE(client.socket->Active());
        }
    }
    // The attempts given up are closed: once the queue has room, no late connect comes in.
    ASSERT_TRUE(silent.Accept(0));
    ASSERT_TRUE(silentV6.Accept(0));
    EXPECT_FALSE(silent.Accept(3500));
    // No further wait is needed, as the 3.5 seconds before have passed for this listener too.
    EXPECT_FALSE(silentV6.Accept(0));
}

TEST(MailSocket, CloseWithoutAConnectionReturnsAtOnceWithoutACallback) {
    Client never;
    never.socket->Close(); // no worker yet
    LoopbackPeer peer;
    Client client;
    ASSERT_TRUE(client.Connect(peer));
    client.socket->Close();
    std::string rest;
    EXPECT_TRUE(peer.ReadUntilClosed(rest)) << "the peer sees the close";
    auto start = Clock::now();
    client.socket->Close(); // already closed
    EXPECT_LT(MsSince(start), 1000);
    PumpFor(30);
    EXPECT_TRUE(client.events.empty());
    // A close asked for by the owner is not an error, unlike one made by the peer.
    EXPECT_EQ(client.socket->ErrorCode(), 0);
}

TEST(MailSocket, CloseWhileResolvingDiscardsTheLateResult) {
    std::promise<void> release;
    // A shared future can be copied, so the resolver holds its own copy, and it stays valid
    // however long the lookup runs.
    auto go = release.get_future().share();
    // Atomic because the resolver runs on another thread than this one.
    std::atomic<bool> answered{false};
    LoopbackPeer peer;
    Resolver resolver([&, go](const std::string&, std::vector<plat::SocketAddress>& out) {
        go.wait();
        out = {*plat::SocketAddress::Parse("127.0.0.1")};
        answered = true;
        return 0;
    });
    Client client;
    client.socket->Open("slow.example.test", "", peer.Port());
    auto start = Clock::now();
    client.socket->Close();
    // The resolver is still blocked here, as it is released only below, so Close cannot have
    // waited for the lookup.
    EXPECT_LT(MsSince(start), 1000);
    release.set_value();
    ASSERT_TRUE(PumpUntil([&] { return answered.load(); }));
    // Gives the worker time to act on the late answer, if it wrongly would, before the checks.
    PumpFor(50);
    EXPECT_TRUE(client.events.empty());
    EXPECT_FALSE(peer.Accept(50ms)) << "the late result must not connect";

    ASSERT_TRUE(client.Connect(peer)) << "a following open by address connects";
}

TEST(MailSocket, ThePeersLastBytesComeBeforeItsCloseWhichIsReportedOnce) {
    LoopbackPeer peer;
    Client client;
    ASSERT_TRUE(client.Connect(peer));
    ASSERT_TRUE(peer.Send("+OK bye\r\n"));
    peer.CloseClient();
    ASSERT_TRUE(client.WaitEvents(2));
    PumpFor(50);
    EXPECT_EQ(client.events, (std::vector<std::string>{"data", "disconnect"}));
    EXPECT_EQ(client.received, "+OK bye\r\n");
    // Code 6 is the unexpected disconnect. It is left in ErrorCode while the callback sequence
    // holds only "disconnect", with no error notice beside it.
    EXPECT_EQ(client.socket->ErrorCode(), 6);
    EXPECT_FALSE(client.socket->Active());

    client.socket->WriteString("QUIT\r\n"); // dropped: no connection
    PumpFor(30);
    EXPECT_EQ(client.events.size(), 2u);
    // Writing without a connection must not open one either.
    EXPECT_FALSE(peer.Accept(20ms));
}

TEST(MailSocket, AResetConnectionIsADisconnectFollowedByItsError) {
    const std::string reset = "error 7 " + std::to_string(plat::WSAECONNRESET);
    // What the server said before it reset the connection comes first.
    for (const std::string& last : {std::string(), std::string("-ERR shutting down\r\n")}) {
        LoopbackPeer peer;
        Client client;
        ASSERT_TRUE(client.Connect(peer));
        ASSERT_TRUE(last.empty() || peer.Send(last));
        // The argument makes the peer reset the connection instead of closing it in order.
        peer.CloseClient(true);
        std::vector<std::string> expected = {"disconnect", reset};
        // Bytes received before the reset are still delivered, ahead of both notices.
        if (!last.empty()) {
            expected.insert(expected.begin(), "data");
        }
        ASSERT_TRUE(client.WaitEvents(expected.size())) << last;
        EXPECT_EQ(client.events, expected);
        EXPECT_EQ(client.received, last);
        EXPECT_FALSE(client.socket->Active());
    }
}

TEST(MailSocket, APeersCloseStaysReportedUntilTheNextOpen) {
    LoopbackPeer peer;
    Client client;
    ASSERT_TRUE(client.Connect(peer));
    peer.CloseClient();
    ASSERT_TRUE(client.WaitEvents(1));
    // Requests the worker handles after the close: a write it drops, then a close (which
    // returns once the worker has handled it).
    client.socket->WriteString("DELE 1\r\n");
    // Expects the wait to run out: for 300 ms the code must stay 6 although the worker handles the
    // write meanwhile.
    EXPECT_FALSE(PumpUntil([&] { return client.socket->ErrorCode() != 6; }, 300));
    client.socket->Close();
    EXPECT_EQ(client.socket->ErrorCode(), 6);
    EXPECT_EQ(client.socket->ExErrorCode(), 0);
    ASSERT_TRUE(client.Connect(peer));
    EXPECT_EQ(client.socket->ErrorCode(), 0) << "a new connection starts clean";
}

TEST(MailSocket, ReceivedBytesArriveWholeAndInOrder) {
    // The zero bytes in the first case need the explicit length of 19; they must pass through as
    // ordinary data.
    struct Case {
        std::string bytes;
        bool severalDeliveries;
    } cases[] = {
        {std::string("+OK \0zero\0\0 bytes\r\n", 19), false},
        {Pattern(100000), true},
    };
    for (const Case& c : cases) {
        LoopbackPeer peer;
        Client client;
        ASSERT_TRUE(client.Connect(peer));
        ASSERT_TRUE(peer.Send(c.bytes));
        ASSERT_TRUE(client.WaitReceived(c.bytes.size()));
        // Compared inside EXPECT_TRUE so that a failure does not print 100,000 bytes.
        EXPECT_TRUE(client.received == c.bytes);
        if (c.severalDeliveries) {
            EXPECT_GE(client.deliveries.size(), 2u);
        }
        for (const std::string& d : client.deliveries) {
            EXPECT_FALSE(d.empty());
            // One delivery holds at most 8193 bytes, so the 100,000 byte case takes at least 13.
            EXPECT_LE(d.size(), 8192u + 1);
        }
    }
}

TEST(MailSocket, WrittenTextsArriveWholeAndInOrder) {
    LoopbackPeer peer;
    Client client;
    ASSERT_TRUE(client.Connect(peer));
    // 12,411 bytes between two short commands, so that any mixing of the order would show.
    std::string big = Pattern(3 * 4096 + 123);
    client.socket->WriteString("USER a\r\n");
    client.socket->WriteString(""); // sends nothing
    client.socket->WriteString(big);
    client.socket->WriteString("QUIT\r\n");
    std::string got;
    // 8 and 6 are the lengths of the USER and QUIT lines; the empty write adds nothing.
    ASSERT_TRUE(peer.Read(8 + big.size() + 6, got));
    EXPECT_TRUE(got == "USER a\r\n" + big + "QUIT\r\n");
    EXPECT_TRUE(peer.Silent());
    PumpFor(20);
    EXPECT_TRUE(client.events.empty());

    // A write followed by a close: the bytes go out before the connection is closed.
    client.socket->WriteString("LAST\r\n");
    client.socket->Close();
    ASSERT_TRUE(peer.ReadUntilClosed(got));
    EXPECT_EQ(got, "LAST\r\n");
}

// Commands sent ahead of their replies must not wait for the acknowledgement of the ones before
// them, which a server delays while it works (Nagle's algorithm): the connection has it off.
TEST(MailSocket, AConnectionSendsEveryWriteAtOnce) {
    LoopbackPeer peer;
    Client client;
    ASSERT_TRUE(client.Connect(peer));
    int end = -1; // the component's end: this process's socket whose peer is the peer's port
    // Linux lists the open descriptors of the process here, which gives the test the socket
    // without help from the component.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        sockaddr_in address{};
        socklen_t size = sizeof address;
        // getpeername fails for files and unconnected sockets, which skips them. The peer's own
        // end of the connection does not match, since its remote port is the client's. The family
        // is checked before the port is read, as other families lay out the structure differently.
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0 &&
            address.sin_family == AF_INET && ntohs(address.sin_port) == peer.Port()) {
            end = fd;
        }
    }
    ASSERT_GE(end, 0);
    int noDelay = 0;
    socklen_t size = sizeof noDelay;
    ASSERT_EQ(::getsockopt(end, IPPROTO_TCP, TCP_NODELAY, &noDelay, &size), 0);
    EXPECT_NE(noDelay, 0);
}

TEST(MailSocket, CloseIsTakenWhileThePeerDoesNotRead) {
    LoopbackPeer peer;
    // Done before the client connects, so that the small buffer already applies to the new
    // connection.
    peer.ShrinkReceiveBuffer();
    Client client;
    ASSERT_TRUE(client.Connect(peer));
    // 16 << 20 is 16,777,216 bytes, so the worker still has unsent data when the close comes.
    client.socket->WriteString(std::string(16 << 20, 'x')); // far more than the buffers hold
    PumpFor(50);
    auto start = Clock::now();
    client.socket->Close();
    EXPECT_LT(MsSince(start), 2000);
    EXPECT_FALSE(client.socket->Active());
    EXPECT_TRUE(client.events.empty());

    // And the object can be destroyed in the same state.
    ASSERT_TRUE(client.Connect(peer));
    client.socket->WriteString(std::string(16 << 20, 'x'));
    PumpFor(50);
    start = Clock::now();
    // Destroys the socket with the data still unsent; this has to end as quickly as an explicit
    // close.
    client.socket.reset();
    EXPECT_LT(MsSince(start), 2000);
}

TEST(MailSocket, DestroyingTheObjectWhileConnectedClosesWithoutACallback) {
    LoopbackPeer peer;
    Client client;
    ASSERT_TRUE(client.Connect(peer));
    ASSERT_TRUE(peer.Send("+OK pending\r\n"));
    client.socket.reset();
    std::string rest;
    EXPECT_TRUE(peer.ReadUntilClosed(rest));
    // Pumps after the object is gone: a notice already posted for the pending bytes must not reach
    // a callback any more.
    PumpFor(50);
    EXPECT_TRUE(client.events.empty());
}

TEST(MailSocket, ACallbackThatThrowsDoesNotStopLaterNotices) {
    LoopbackPeer peer;
    Client client;
    int calls = 0;
    // Keeps the client's own handler, so the replacement can still record each delivery.
    auto record = client.socket->OnReadData;
    client.socket->OnReadData = [&](TclMailSocket* sender, const std::string& data) {
        // Recorded before the throw, so the bytes of the failing call count as received.
        record(sender, data);
        if (++calls == 1) {
            throw std::runtime_error("from the callback");
        }
    };
    ASSERT_TRUE(client.Connect(peer));
    ASSERT_TRUE(peer.Send("first\r\n"));
    ASSERT_TRUE(client.WaitReceived(7));
    ASSERT_TRUE(peer.Send("second\r\n"));
    peer.CloseClient();
    ASSERT_TRUE(client.WaitEvents(2));
    // Two events may already be two deliveries of data if the bytes came in pieces, so the test
    // waits until the last one is the disconnect.
    ASSERT_TRUE(PumpUntil([&] { return client.events.back() == "disconnect"; }));
    EXPECT_EQ(client.received, "first\r\nsecond\r\n");
}

TEST(MailSocket, EveryCallbackRunsOnTheThreadThatCalledOpen) {
    LoopbackPeer peer;
    std::thread::id opener;
    std::vector<std::thread::id> seen;
    // A failed ASSERT in here leaves only the lambda. The list of threads then stays empty, and
    // the size check after the join fails the test.
    std::thread([&] {
        opener = std::this_thread::get_id();
        Client client;
        ASSERT_TRUE(client.Connect(peer));
        ASSERT_TRUE(peer.Send("data\r\n"));
        ASSERT_TRUE(client.WaitReceived(6));
        peer.CloseClient();
        ASSERT_TRUE(client.WaitEvents(2));
        client.socket->Open("", "", 0); // an error notice too
        ASSERT_TRUE(client.WaitEvents(3));
        seen = client.threads;
    }).join();
    // One entry for each kind of notice: data, disconnect and error.
    ASSERT_EQ(seen.size(), 3u);
    for (auto id : seen) {
        EXPECT_EQ(id, opener);
    }
}

TEST(MailSocket, ASocketLibraryThatCannotStartFailsTheOpen) {
    plat::FailSocketStartupForTesting(true);
    Client client;
    try {
        // This failure is thrown from Open itself, whereas a failed connect is reported later
        // through a notice.
        client.socket->Open("", "127.0.0.1", 110);
        ADD_FAILURE() << "no error";
    } catch (const EclMailThreadSocketError& e) {
        EXPECT_EQ(e.ErrorCode, 1);
        EXPECT_EQ(e.ExErrorCode, 0);
    }
    // Switched back before the remaining checks, since the next open has to succeed.
    plat::FailSocketStartupForTesting(false);
    EXPECT_EQ(client.socket->ErrorCode(), 0) << "no worker is kept";
    LoopbackPeer peer;
    EXPECT_TRUE(client.Connect(peer)) << "the next open tries again";
}

TEST(MailSocket, NoticesOfAnEarlierConnectionAreDiscardedByTheNextOpen) {
    LoopbackPeer peer;
    Client client;
    ASSERT_TRUE(client.Connect(peer));
    ASSERT_TRUE(peer.Send("old\r\n"));
    peer.CloseClient();
    // Let the worker post its notices, but do not dispatch them.
    for (int i = 0; i < 300 && client.socket->Active(); ++i) {
        std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(30ms);
    // Confirms that old notices really are waiting; without them the test would prove nothing.
    ASSERT_TRUE(plat::HasMessage());
    client.socket->Open("", peer.Host(), peer.Port());
    ASSERT_TRUE(peer.Accept());
    ASSERT_TRUE(PumpUntil([&] { return client.socket->Active(); }));
    ASSERT_TRUE(peer.Send("new\r\n"));
    // "old\r\n" is also 5 bytes long, so stale data would end this wait and then fail the
    // comparison below.
    ASSERT_TRUE(client.WaitReceived(5));
    EXPECT_EQ(client.received, "new\r\n");
    EXPECT_EQ(client.events, std::vector<std::string>{"data"});
}

// A command written after a reply goes out from the worker the moment the reply before it has
// come in whole, with no turn of the owner thread in between (this thread dispatches nothing
// meanwhile), and not one byte earlier.
TEST(MailSocket, AWriteAfterReplyGoesOutOnceTheReplyBeforeItIsIn) {
    // In the last case "+O" is not "+OK", so the reply ends at its status line although a
    // multi-line one was expected.
    struct Case {
        const char* name;
        bool multiLine;
        std::vector<std::string> chunks; // the reply to A, each chunk on its own
    } cases[] = {
        {"status line", false, {"+OK do", "ne\r", "\n"}},
        {"a refusal ends at its status line", true, {"-ERR no such", " message\r\n"}},
        {"empty, the terminator behind the status line", true, {"+OK\r", "\n", ".", "\r", "\n"}},
        {"dot-stuffed and dotted lines",
         true,
         {"+OK\r\nSubject: x\r", "\n..\r\n.x\r\n", "\r\n.", "\r\n"}},
        {"a status line of two bytes", true, {"+O", "\r\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackPeer peer;
        Client client;
        ASSERT_TRUE(client.Connect(peer));
        // Goes out at once, as no reply is awaited yet. The flag tells which kind of reply to
        // expect and so where its end lies.
        client.socket->WriteAfterReply("A\r\n", c.multiLine);
        client.socket->WriteAfterReply("B\r\n", c.multiLine);
        std::string line;
        ASSERT_TRUE(peer.ReadLine(line));
        EXPECT_EQ(line, "A\r\n");
        std::string reply;
        // Sends all chunks but the last; after each of them B must still be held back.
        for (std::size_t i = 0; i + 1 < c.chunks.size(); ++i) {
            ASSERT_TRUE(peer.Send(c.chunks[i]));
            reply += c.chunks[i];
            EXPECT_TRUE(peer.Silent(30ms)) << "after " << i + 1 << " chunks";
        }
        ASSERT_TRUE(peer.Send(c.chunks.back()));
        reply += c.chunks.back();
        ASSERT_TRUE(peer.ReadLine(line, 1000ms));
        EXPECT_EQ(line, "B\r\n");
        // Watching for the end of the reply takes nothing away from it: the owner still receives
        // every byte.
        ASSERT_TRUE(client.WaitReceived(reply.size()));
        EXPECT_EQ(client.received, reply);
    }
}

// Other writes keep their order with the held ones; a close drops what is held, and the next
// connection starts with nothing held and no reply awaited.
TEST(MailSocket, WritesKeepTheirOrderBehindAHeldOneAndACloseDropsWhatIsHeld) {
    LoopbackPeer peer;
    Client client;
    ASSERT_TRUE(client.Connect(peer));
    client.socket->WriteAfterReply("A\r\n", false);
    client.socket->WriteString("X\r\n"); // nothing held: out at once
    client.socket->WriteAfterReply("B\r\n", false);
    client.socket->WriteString("Y\r\n"); // behind B
    std::string got;
    ASSERT_TRUE(peer.Read(6, got));
    EXPECT_EQ(got, "A\r\nX\r\n");
    EXPECT_TRUE(peer.Silent(30ms));
    // One reply releases B, and Y follows directly, because a plain write waits only for the held
    // one in front of it.
    ASSERT_TRUE(peer.Send("+OK\r\n"));
    ASSERT_TRUE(peer.Read(6, got));
    EXPECT_EQ(got, "B\r\nY\r\n");
    // Answers B, so that no reply is outstanding and C below can go out at once.
    ASSERT_TRUE(peer.Send("+OK\r\n"));
    ASSERT_TRUE(client.WaitReceived(10));

    client.socket->WriteAfterReply("C\r\n", false);
    client.socket->WriteAfterReply("D\r\n", false);
    ASSERT_TRUE(peer.ReadLine(got));
    EXPECT_EQ(got, "C\r\n");
    // At this point C is unanswered and D is held.
    client.socket->Close();
    ASSERT_TRUE(peer.ReadUntilClosed(got));
    EXPECT_EQ(got, "") << "D was dropped with the connection";

    ASSERT_TRUE(client.Connect(peer));
    // Would stay held if the missing reply to C were still awaited on the new connection.
    client.socket->WriteAfterReply("E\r\n", false);
    ASSERT_TRUE(peer.ReadLine(got));
    EXPECT_EQ(got, "E\r\n");
}
