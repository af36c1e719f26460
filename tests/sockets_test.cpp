/*
 * Drives socket notices, name lookups and address parsing mostly against real loopback sockets,
 * and checks what arrives and in which order. Recorder's window handler appends each decoded
 * message to a list, and WaitFor runs the thread's wait and dispatches until that list is long
 * enough. The socket tests register a client through AsyncClient, connect it to a Listener and,
 * where the connection succeeds, take the connect and write notices before turning to their own
 * subject. Later checks index into the same list, so adding or removing a wait shifts what they
 * look at.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/Sockets.h"

using namespace plat;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Socket notices use this number and lookups 3024, so HasMessage(kNotice) cannot be satisfied by a
// lookup's answer.
constexpr unsigned kNotice = 3025;

// One message, already split. wParam is the socket for a socket notice and the task for a lookup;
// the lookup tests read only wParam and error.
struct Notice {
    std::uintptr_t wParam;
    int event;
    int error;
};

// A window that records the notices it gets, and a way to run the thread's waits.
struct Recorder {
    // Declared before the window, so it is destroyed after it and the handler never appends to a
    // dead vector. The handler captures `this`, so a Recorder must stay where it was built.
    std::vector<Notice> notices;
    Window window{[this](Message& m) {
        notices.push_back({m.wParam, SelectEvent(m.lParam), SelectError(m.lParam)});
    }};

    // Dispatches until `count` notices are in or the time is up.
    bool WaitFor(std::size_t count, int ms = 3000) {
        // Fixed once, so unrelated input cannot stretch the limit: with 3000 ms given and 1200
        // spent, the next wait gets 1800.
        auto deadline = Clock::now() + std::chrono::milliseconds(ms);
        // `count` is the total since the Recorder was built, not the number of new notices. A
        // total already reached returns true without dispatching anything.
        while (notices.size() < count) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            // The cast cuts fractions, so less than a whole millisecond left already counts as
            // time up.
            if (left.count() <= 0) {
                return false;
            }
            // The wait only tells that input is there; the handler runs inside DispatchMessages. A
            // timeout just goes round to the deadline check.
            if (MsgWaitForMultipleObjects({}, int(left.count())).kind == WaitResult::Kind::Input) {
                DispatchMessages();
            }
        }
        return true;
    }
    // Runs the waits for a while and reports whether anything came.
    bool Quiet(int ms = 50) {
        // Asks for one notice more than there are, so the good case takes the full `ms` and a
        // stray notice ends it early.
        std::size_t before = notices.size();
        WaitFor(before + 1, ms);
        return notices.size() == before;
    }
    std::vector<int> Events() const {
        std::vector<int> events;
        for (const Notice& n : notices) {
            events.push_back(n.event);
        }
        return events;
    }
};

// A listening socket on 127.0.0.1 with a free port.
struct Listener {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    // The zeroed address has port 0, which lets bind choose a free one; getsockname then writes
    // the chosen port back for Address to hand out.
    Listener() {
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        // From here the kernel completes connections by itself, so one thread can call Connect and
        // only afterwards Accept.
        listen(fd, 4);
    }
    ~Listener() { close(fd); }
    SocketAddress Address() const {
        // The IPv4 address is passed on in network order, the port in host order.
        return SocketAddress::IPv4(address.sin_addr.s_addr, ntohs(address.sin_port));
    }
    // Blocks until a connection is there. The descriptor belongs to the caller; the destructor
    // closes only the listening one.
    int Accept() { return accept(fd, nullptr, nullptr); }
};

// Registers before any Connect, so that the outcome of connecting is itself a notice. The caller
// owns the socket and ends it with CloseSocket.
SocketHandle AsyncClient(Recorder& recorder) {
    SocketHandle s = Socket();
    EXPECT_NE(s, InvalidSocket);
    EXPECT_EQ(AsyncSelect(s, recorder.window.Handle(), kNotice,
                          FD_READ | FD_WRITE | FD_CONNECT | FD_CLOSE),
              0);
    return s;
}

} // namespace

TEST(SocketErrors, NumbersAndTexts) {
    struct Case {
        int error, wsa;
    } fromErrno[] = {{0, 0},
                     {EWOULDBLOCK, WSAEWOULDBLOCK},
                     {EINPROGRESS, WSAEWOULDBLOCK},
                     {ETIMEDOUT, 10060},
                     {ECONNREFUSED, 10061},
                     {EHOSTUNREACH, 10065},
                     {ECONNRESET, WSAECONNRESET},
                     {EPIPE, WSAECONNRESET}};
    // The mapping is not reversible: EINPROGRESS and EWOULDBLOCK share one result, and so do EPIPE
    // and ECONNRESET.
    for (const Case& c : fromErrno) {
        EXPECT_EQ(ErrorFromErrno(c.error), c.wsa) << c.error;
    }
    EXPECT_EQ(ErrorFromResolver(EAI_NONAME), 11001);
    EXPECT_EQ(ErrorFromResolver(EAI_AGAIN), WSATRY_AGAIN);
    EXPECT_EQ(ErrorFromResolver(EAI_FAIL), WSANO_RECOVERY);

    // The expected texts are taken from the C library at run time, so the test does not depend on
    // its wording.
    EXPECT_EQ(SocketErrorMessage(10061), std::strerror(ECONNREFUSED));
    EXPECT_EQ(SocketErrorMessage(10060), std::strerror(ETIMEDOUT));
    EXPECT_EQ(SocketErrorMessage(11001), gai_strerror(EAI_NONAME));
    // A small number that could be an errno value is still unknown here: the function takes socket
    // error numbers, not errno.
    EXPECT_EQ(SocketErrorMessage(3), "Unknown error 3");
    EXPECT_EQ(SocketErrorMessage(12345), "Unknown error 12345");
}

TEST(AsyncSockets, ConnectReadAndCloseComeOnceEachAndInOrder) {
    Listener listener;
    Recorder recorder;
    SocketHandle s = AsyncClient(recorder);
    // SocketError with WSAEWOULDBLOCK is the normal start of a connection; the real outcome
    // follows as FD_CONNECT.
    EXPECT_EQ(Connect(s, listener.Address()), SocketError);
    EXPECT_EQ(LastSocketError(), WSAEWOULDBLOCK);
    int peer = listener.Accept();
    ASSERT_TRUE(recorder.WaitFor(2));
    EXPECT_EQ(recorder.Events(), (std::vector<int>{FD_CONNECT, FD_WRITE}));
    EXPECT_EQ(recorder.notices[0].error, 0);
    EXPECT_EQ(recorder.notices[0].wParam, std::uintptr_t(s));
    EXPECT_TRUE(recorder.Quiet()) << "a writable socket is reported once";

    // Data that is not read yet is reported once, however much more arrives.
    ASSERT_EQ(write(peer, "abc", 3), 3);
    ASSERT_TRUE(recorder.WaitFor(3));
    // Nothing was read since the notice for "abc", so these bytes must stay silent.
    ASSERT_EQ(write(peer, "def", 3), 3);
    EXPECT_TRUE(recorder.Quiet());
    char buffer[16];
    EXPECT_EQ(Recv(s, buffer, 2), 2); // re-enables the notice: bytes are left
    ASSERT_TRUE(recorder.WaitFor(4));
    EXPECT_EQ(recorder.notices[3].event, FD_READ);

    // The peer's last bytes are reported before its close.
    ASSERT_EQ(write(peer, "ghi", 3), 3);
    close(peer);
    unsigned long waiting = 0;
    ASSERT_EQ(BytesToRead(s, waiting), 0);
    std::string rest;
    // Seven bytes are due: "cdef" left from the first six, then "ghi". They may come in several
    // pieces, so an empty socket means waiting for one more notice.
    while (rest.size() < 7) {
        int n = Recv(s, buffer, sizeof buffer);
        if (n > 0) {
            rest.append(buffer, n);
        } else {
            ASSERT_EQ(LastSocketError(), WSAEWOULDBLOCK);
            ASSERT_TRUE(recorder.WaitFor(recorder.notices.size() + 1));
        }
    }
    EXPECT_EQ(rest, "cdefghi");
    ASSERT_TRUE(recorder.WaitFor(recorder.notices.size() + 1));
    // The loop may have used up a varying number of read notices, so the close is looked for at
    // the end and not at a fixed index.
    EXPECT_EQ(recorder.notices.back().event, FD_CLOSE);
    EXPECT_EQ(recorder.notices.back().error, 0);
    EXPECT_TRUE(recorder.Quiet()) << "the close is reported once";
    CloseSocket(s);
}

TEST(AsyncSockets, BytesSentBeforeAResetAreReadBeforeTheResetIsReported) {
    Listener listener;
    Recorder recorder;
    SocketHandle s = AsyncClient(recorder);
    Connect(s, listener.Address());
    int peer = listener.Accept();
    ASSERT_TRUE(recorder.WaitFor(2));
    // Both reach the socket before this thread's wait looks at it again.
    const std::string reason = "-ERR shutting down\r\n";
    ASSERT_EQ(write(peer, reason.data(), reason.size()), ssize_t(reason.size()));
    // Lingering switched on with a time of zero makes close send a reset instead of an orderly
    // end.
    const linger abort{1, 0};
    setsockopt(peer, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    close(peer);
    // The reset may already be known by now, yet the 20 bytes before it must be announced first.
    ASSERT_TRUE(recorder.WaitFor(3));
    EXPECT_EQ(recorder.notices[2].event, FD_READ);
    char buffer[64];
    EXPECT_EQ(Recv(s, buffer, sizeof buffer), int(reason.size()));
    EXPECT_EQ(std::string(buffer, reason.size()), reason);
    // Only once the bytes are read may the close come, and it carries the reset as its error where
    // an orderly close carries 0.
    ASSERT_TRUE(recorder.WaitFor(4));
    EXPECT_EQ(recorder.notices[3].event, FD_CLOSE);
    EXPECT_EQ(recorder.notices[3].error, WSAECONNRESET);
    EXPECT_TRUE(recorder.Quiet());
    CloseSocket(s);
}

TEST(AsyncSockets, ARefusedConnectionIsAConnectNoticeWithItsError) {
    SocketAddress address;
    {
        // The scope ends the listener before the connect, which leaves a port that refuses.
        Listener closed; // a port that was just free
        address = closed.Address();
    }
    Recorder recorder;
    SocketHandle s = AsyncClient(recorder);
    EXPECT_EQ(Connect(s, address), SocketError);
    EXPECT_EQ(LastSocketError(), WSAEWOULDBLOCK);
    ASSERT_TRUE(recorder.WaitFor(1));
    EXPECT_EQ(recorder.notices[0].event, FD_CONNECT);
    EXPECT_EQ(recorder.notices[0].error, WSAECONNREFUSED);
    // The failed connect is the whole story: no write or close notice may follow it.
    EXPECT_TRUE(recorder.Quiet());
    CloseSocket(s);
}

TEST(AsyncSockets, NoNoticesAfterDeregistering) {
    Listener listener;
    Recorder recorder;
    SocketHandle s = AsyncClient(recorder);
    Connect(s, listener.Address());
    int peer = listener.Accept();
    ASSERT_TRUE(recorder.WaitFor(2));
    // An event mask of 0 ends the registration. The write and the close below would each have
    // caused a notice before.
    EXPECT_EQ(AsyncSelect(s, recorder.window.Handle(), 0, 0), 0);
    ASSERT_EQ(write(peer, "x", 1), 1);
    close(peer);
    EXPECT_TRUE(recorder.Quiet());
    CloseSocket(s);
}

// A notice is found by the wait that turned the ready socket into it; a toolkit's loop, which
// watches the queue's descriptor instead, and a later wait see it as well.
TEST(AsyncSockets, ANoticeReachesEveryKindOfWaitThatTurnedItIn) {
    // poll writes into its entries and the span is const, hence the copy. Block returns false even
    // when a descriptor was ready, so the wait has to find that out itself.
    struct Pump : WaitPump {
        bool Block(std::span<const pollfd> fds, int timeoutMs) override {
            std::vector<pollfd> copy(fds.begin(), fds.end());
            poll(copy.data(), copy.size(), timeoutMs);
            return false;
        }
    };
    // A timeout of 0 only looks at the descriptor; it neither waits nor takes anything from the
    // queue.
    auto queueDescriptorReadable = [] {
        pollfd entry{QueueDescriptor(), POLLIN, 0};
        return poll(&entry, 1, 0) == 1;
    };
    enum class Kind { ForInput, ForEventsOnly, UnderAPump };
    // Each round starts with a new recorder and socket, so the read notice is number 2 in all of
    // them.
    for (Kind kind : {Kind::ForInput, Kind::ForEventsOnly, Kind::UnderAPump}) {
        SCOPED_TRACE(static_cast<int>(kind));
        Listener listener;
        Recorder recorder;
        SocketHandle s = AsyncClient(recorder);
        Connect(s, listener.Address());
        int peer = listener.Accept();
        ASSERT_TRUE(recorder.WaitFor(2));
        ASSERT_EQ(write(peer, "abc", 3), 3);
        Pump pump;
        // The previous pump is kept and put back right after the wait, so the zero wait further
        // down runs without this one.
        WaitPump* before = kind == Kind::UnderAPump ? InstallWaitPump(&pump) : nullptr;
        // With the last argument false, input does not end the wait, so that round runs out its
        // 200 ms. The notice must be queued during that time all the same.
        WaitResult result = MsgWaitForMultipleObjects({}, kind == Kind::ForEventsOnly ? 200 : 3000,
                                                      kind != Kind::ForEventsOnly);
        if (kind == Kind::UnderAPump) {
            InstallWaitPump(before);
        }
        EXPECT_EQ(result.kind, kind == Kind::ForEventsOnly ? WaitResult::Kind::Timeout
                                                           : WaitResult::Kind::Input);
        ASSERT_TRUE(HasMessage(kNotice));
        if (kind != Kind::ForInput) {
            EXPECT_TRUE(queueDescriptorReadable());
        }
        // A message that is already queued ends even a wait of zero.
        EXPECT_EQ(MsgWaitForMultipleObjects({}, 0).kind, WaitResult::Kind::Input);
        DispatchMessages();
        EXPECT_FALSE(queueDescriptorReadable());
        ASSERT_EQ(recorder.notices.size(), 3u);
        EXPECT_EQ(recorder.notices[2].event, FD_READ);
        close(peer);
        CloseSocket(s);
    }
}

TEST(NameResolution, ResultsReachTheBufferWithTheirTask) {
    struct Case {
        std::string name;
        int error;
    } cases[] = {{"mail.example.test", 0}, {"nowhere.example.test", WSAHOST_NOT_FOUND}};
    // Stands in for the system resolver, so the result does not depend on the network. It fills
    // `out` only on success.
    SetNameResolverForTesting([](const std::string& name, std::vector<SocketAddress>& out) {
        if (name.rfind("nowhere", 0) == 0) {
            return WSAHOST_NOT_FOUND;
        }
        out = {*SocketAddress::Parse("10.1.2.3"), *SocketAddress::Parse("::1")};
        return 0;
    });
    for (const Case& c : cases) {
        Recorder recorder;
        std::vector<char> entry(HostEntrySize, 0);
        ResolveTask task =
            AsyncGetHostByName(recorder.window.Handle(), 3024, c.name, entry.data(), HostEntrySize);
        // A task of 0 would mean the lookup did not start, and then no notice could be waited for.
        ASSERT_NE(task, 0u);
        ASSERT_TRUE(recorder.WaitFor(1));
        EXPECT_EQ(recorder.notices[0].wParam, task);
        EXPECT_EQ(recorder.notices[0].error, c.error);
        std::vector<SocketAddress> addresses = HostAddresses(entry.data());
        // After a failed lookup the zeroed entry must still read as holding no addresses.
        ASSERT_EQ(addresses.size(), c.error == 0 ? 2u : 0u);
        if (c.error == 0) {
            EXPECT_EQ(addresses[0].Text(), "10.1.2.3");
            EXPECT_EQ(addresses[1].Text(), "::1") << "IPv6 addresses travel too";
        }
    }
    SetNameResolverForTesting({});
}

TEST(NameResolution, TheSystemResolverKnowsLocalhostAndRejectsAnInvalidName) {
    Recorder recorder;
    std::vector<char> entry(HostEntrySize, 0);
    AsyncGetHostByName(recorder.window.Handle(), 3024, "localhost", entry.data(), HostEntrySize);
    AsyncGetHostByName(recorder.window.Handle(), 3024, "no-such-host.invalid", entry.data(),
                       HostEntrySize);
    ASSERT_TRUE(recorder.WaitFor(2, 10000));
    // The two answers may come in either order, so failures are counted instead of looked up by
    // index. The .invalid domain is reserved and never resolves.
    int failed = 0;
    for (const Notice& n : recorder.notices) {
        failed += n.error != 0;
        if (n.error != 0) {
            EXPECT_GE(n.error, 11001);
            EXPECT_LE(n.error, 11004);
        }
    }
    EXPECT_EQ(failed, 1);
}

TEST(NameResolution, AResolutionThatOutlivesItsWindowTouchesNothing) {
    std::promise<void> release;
    // A shared future can be copied along with the lambda; a plain one would make the lambda
    // move-only.
    auto go = release.get_future().share();
    std::promise<void> answered;
    auto done = answered.get_future();
    // `answered` is captured by reference, so the test must not leave before `done` is ready.
    SetNameResolverForTesting([&, go](const std::string&, std::vector<SocketAddress>& out) {
        go.wait();
        out = {*SocketAddress::Parse("10.9.9.9")};
        answered.set_value();
        return 0;
    });
    // Allocated by hand so that it can be freed at an exact point: after the window is gone and
    // before the resolver may answer.
    auto* entry = new char[HostEntrySize]();
    {
        // The scope destroys the window while the resolver is still held at go.wait().
        Recorder recorder;
        ASSERT_NE(AsyncGetHostByName(recorder.window.Handle(), 3024, "slow.example.test", entry,
                                     HostEntrySize),
                  0u);
    }
    delete[] entry; // the sanitizer build catches a late write
    release.set_value();
    done.wait();
    std::this_thread::sleep_for(20ms); // the post is refused right after the answer
    EXPECT_FALSE(HasMessage());
    SetNameResolverForTesting({});
}

TEST(SocketAddresses, OnlyNumericAddressesParseAndAnIPv6OneMayStandInBrackets) {
    struct Case {
        std::string text;
        int family; // 0: not an address
        std::string numeric;
    } cases[] = {
        {"127.0.0.1", AF_INET, "127.0.0.1"},
        {"::1", AF_INET6, "::1"},
        {"[::1]", AF_INET6, "::1"},
        {"[0:0:0:0:0:0:0:1]", AF_INET6, "::1"},
        {"2001:db8::25", AF_INET6, "2001:db8::25"},
        {"[127.0.0.1]", 0, ""},
        {"[::1", 0, ""},
        {"localhost", 0, ""},
        {"", 0, ""},
    };
    for (const Case& c : cases) {
        std::optional<SocketAddress> address = SocketAddress::Parse(c.text);
        // A bracketed IPv4 address and an unclosed bracket are refused, while "[0:0:0:0:0:0:0:1]"
        // is accepted and comes back in its short form, "::1".
        ASSERT_EQ(address.has_value(), c.family != 0) << c.text;
        if (address) {
            EXPECT_EQ(address->Family(), c.family) << c.text;
            EXPECT_EQ(address->Text(), c.numeric) << c.text;
        }
    }
}

TEST(SocketAddresses, ThisMachineIsKnownWithoutAResolver) {
    char own[256] = {};
    // One byte is held back, so the zeroed array ends in a null even if the name fills the rest.
    ASSERT_EQ(gethostname(own, sizeof own - 1), 0);
    struct Case {
        std::string host;
        bool local;
    } cases[] = {
        {"localhost", true},
        {"LocalHost.", true},
        {"mail.localhost", true},
        {"127.0.0.2", true},
        {"::1", true},
        {"[::1]", true},
        {own, true},
        {"::ffff:127.0.0.1", true},
        {"pop.example.test", false},
        {"192.0.2.1", false},
        {"2001:db8::1", false},
        {"notlocalhost", false},
    };
    // Case and a final dot do not matter, and names below localhost count. "notlocalhost" shows
    // that the ending must start at a dot.
    for (const Case& c : cases) {
        EXPECT_EQ(IsThisMachine(c.host), c.local) << c.host;
    }
}
