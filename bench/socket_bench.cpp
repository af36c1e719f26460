// The socket worker against a loopback peer, next to the same work done with plain blocking
// sockets in one thread (the limit): line round trips, and 64 MiB each way.
//
//     build/bench/socket_bench

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "mail/clMailSocket.h"

namespace {

// Measures the event-driven socket object and plain blocking calls against the same kind of
// loopback peer, so that the difference is the cost of the worker. Each benchmark starts one Peer,
// connects to it, and in every iteration sends a request and waits for the full answer. On the
// worker side, Connection counts received bytes in a callback and dispatches messages until the
// expected total is reached. The client must close before the Peer is destroyed, because the
// peer's thread runs until its connection ends.
constexpr std::size_t kBulk = 64u << 20;
const std::string kLine = "TOP 1 0\r\n";

enum class PeerMode { Echo, Sink, Source };

// A peer on its own thread, for one connection: echoes every byte, or reads kBulk bytes and
// answers one line, or sends kBulk bytes after the first line it gets.
class Peer {
public:
    // The address leaves the port at zero, so the system picks a free one and getsockname reads it
    // back. Listening starts before the thread does, so a client may connect as soon as the
    // constructor returns, even if accept has not yet been reached.
    explicit Peer(PeerMode mode) : FMode(mode) {
        FListener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(FListener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            listen(FListener, 1) != 0 ||
            getsockname(FListener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("cannot listen");
        }
        FPort = ntohs(address.sin_port);
        FThread = std::thread([this] { Run(); });
    }
    // The join waits for Run, which ends when recv reports a closed or failed connection. A
    // Connection is therefore declared after its Peer, to be destroyed first, and the blocking
    // benchmarks close their descriptor before the scope ends.
    ~Peer() {
        FThread.join();
        close(FListener);
    }
    std::uint16_t Port() const { return FPort; }

private:
    void Run() {
        int client = accept(FListener, nullptr, nullptr);
        int one = 1;
        // Without this, Nagle's algorithm could hold back the short replies and distort the
        // round-trip times.
        setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // Being static, the buffer is shared by all Peer objects, so two peers must not run at the
        // same time.
        static char buffer[1 << 16];
        std::size_t total = 0;
        for (;;) {
            ssize_t n = recv(client, buffer, sizeof buffer, 0);
            if (n <= 0) {
                break;
            }
            if (FMode == PeerMode::Echo) {
                SendAll(client, buffer, static_cast<std::size_t>(n));
            } else if (FMode == PeerMode::Sink) {
                total += static_cast<std::size_t>(n);
                if (total >= kBulk) {
                    SendAll(client, "K\n", 2);
                    // Subtracting rather than zeroing keeps bytes of a following round that came
                    // in the same recv. The answer goes out once per 67,108,864 bytes read.
                    total -= kBulk;
                }
            } else {
                // Any successful recv starts a full 64 MiB reply, whatever its content, so a
                // client sends one short request and drains the reply before the next. The reply
                // is 64 sends of 1 MiB, which divide kBulk exactly.
                std::string bytes(1 << 20, 'x');
                for (std::size_t sent = 0; sent < kBulk; sent += bytes.size()) {
                    SendAll(client, bytes.data(), bytes.size());
                }
            }
        }
        close(client);
    }
    static void SendAll(int fd, const char* data, std::size_t size) {
        while (size > 0) {
            // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise
            // SIGPIPE would end the whole benchmark process. A send may also take only part of the
            // data, hence the loop.
            ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
            if (n <= 0) {
                return;
            }
            data += n;
            size -= static_cast<std::size_t>(n);
        }
    }

    PeerMode FMode;
    int FListener = -1;
    std::uint16_t FPort = 0;
    std::thread FThread;
};

// The socket object connected to a peer, with what it received.
struct Connection {
    TclMailSocket socket;
    std::size_t received = 0;
    bool failed = false;

    // The handlers are set before Open so that no early event is missed. They capture this, so the
    // object must stay where it was built. The constructor returns once the socket is active or an
    // error was reported.
    explicit Connection(const Peer& peer) {
        socket.OnReadData = [this](TclMailSocket*, const std::string& data) {
            received += data.size();
        };
        socket.OnError = [this](TclMailSocket*, std::int32_t, std::int32_t) { failed = true; };
        socket.Open("", "127.0.0.1", peer.Port());
        while (!socket.Active() && !failed) {
            Pump(1);
        }
    }
    ~Connection() { socket.Close(); }
    static void Pump(int ms) {
        if (plat::MsgWaitForMultipleObjects({}, ms).kind == plat::WaitResult::Kind::Input) {
            plat::DispatchMessages();
        }
    }
    // The count is a running total since the connection was made, not the size of one reply. An
    // error also ends the wait, so a return does not prove that the bytes arrived.
    void WaitReceived(std::size_t count) {
        while (received < count && !failed) {
            Pump(1000);
        }
    }
};

int BlockingConnect(const Peer& peer) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(peer.Port());
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        throw std::runtime_error("cannot connect");
    }
    return fd;
}

// Each recv may take more than count asks for, and the surplus is consumed and counted too. This
// suits peers that send exactly one reply per request. The result is below count only when the
// connection closed or failed.
std::size_t BlockingRead(int fd, std::size_t count) {
    static char buffer[1 << 16];
    std::size_t total = 0;
    while (total < count) {
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            break;
        }
        total += static_cast<std::size_t>(n);
    }
    return total;
}

void BlockingWrite(int fd, const std::string& bytes) {
    for (std::size_t done = 0; done < bytes.size();) {
        ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) {
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

void BM_RoundTrip_Worker(benchmark::State& state) {
    Peer peer(PeerMode::Echo);
    Connection c(peer);
    for (auto _ : state) {
        // The target is taken before the write, from the running total: with the 9-byte line it is
        // 9 in the first iteration and 18 in the second.
        std::size_t expected = c.received + kLine.size();
        c.socket.WriteString(kLine);
        c.WaitReceived(expected);
    }
    // After an error WaitReceived returns at once, so the remaining iterations would give
    // meaninglessly short times; the run is marked as failed instead.
    if (c.failed) {
        state.SkipWithError("socket error");
    }
}

void BM_RoundTrip_Blocking(benchmark::State& state) {
    Peer peer(PeerMode::Echo);
    int fd = BlockingConnect(peer);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    for (auto _ : state) {
        BlockingWrite(fd, kLine);
        BlockingRead(fd, kLine.size());
    }
    close(fd);
}

void BM_Send64MiB_Worker(benchmark::State& state) {
    Peer peer(PeerMode::Sink);
    Connection c(peer);
    std::string piece(1 << 20, 'x');
    for (auto _ : state) {
        // Waiting for the two bytes of "K\n" makes the iteration last until the peer has read all
        // 64 MiB, not just until the data was handed over for sending.
        std::size_t expected = c.received + 2;
        for (std::size_t sent = 0; sent < kBulk; sent += piece.size()) {
            c.socket.WriteString(piece);
        }
        c.WaitReceived(expected);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBulk));
}

void BM_Send64MiB_Blocking(benchmark::State& state) {
    Peer peer(PeerMode::Sink);
    int fd = BlockingConnect(peer);
    std::string piece(1 << 20, 'x');
    for (auto _ : state) {
        for (std::size_t sent = 0; sent < kBulk; sent += piece.size()) {
            BlockingWrite(fd, piece);
        }
        BlockingRead(fd, 2);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBulk));
    close(fd);
}

void BM_Receive64MiB_Worker(benchmark::State& state) {
    Peer peer(PeerMode::Source);
    Connection c(peer);
    for (auto _ : state) {
        std::size_t expected = c.received + kBulk;
        c.socket.WriteString("go\n");
        c.WaitReceived(expected);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBulk));
}

void BM_Receive64MiB_Blocking(benchmark::State& state) {
    Peer peer(PeerMode::Source);
    int fd = BlockingConnect(peer);
    for (auto _ : state) {
        BlockingWrite(fd, "go\n");
        BlockingRead(fd, kBulk);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBulk));
    close(fd);
}

} // namespace

BENCHMARK(BM_RoundTrip_Worker)->Iterations(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RoundTrip_Blocking)->Iterations(10000)->Unit(benchmark::kMicrosecond);
// Three iterations move 192 MiB in total, enough for a throughput figure without a long run.
BENCHMARK(BM_Send64MiB_Worker)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Send64MiB_Blocking)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Receive64MiB_Worker)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Receive64MiB_Blocking)->Iterations(3)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
