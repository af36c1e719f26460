// The scan and the clean pass through the window's own code path, with TOP and DELE sent ahead
// of their replies (the server announces PIPELINING) and one at a time (a relay hides the
// announcement). On loopback against a minimal blocking client doing the same work serially and
// pipelined, and against a minimal client with a reader thread of its own, the least a socket
// thread costs. On loopback and through a relay that delays each direction by 10 ms and by
// 50 ms, as a remote server is, against an unbounded client: it sends USER, PASS and STAT
// together and then every command at once, reading the replies as they come. Every pairing
// runs against the same Dovecot in one run; the window's cases also report the processor time
// of the whole process per message (cpu_us_per_msg).
#include <benchmark/benchmark.h>

#include <QComboBox>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <tuple>
#include <unistd.h>

#include "app/Toolkit.h"
#include "app/main.h"
#include "support/app_support.h"
#include "support/delay_relay.h"
#include "support/dovecot.h"
#include "support/loopback_server.h"
#include "support/raw_client.h"
#include "support/temp_folder.h"

namespace {

using Clock = std::chrono::steady_clock;
using Milliseconds = std::chrono::milliseconds;

using testsupport::ConnectLoopback;
using testsupport::DelayRelay;
using testsupport::SendAll;

// ---- The servers: one mailbox of 10,000 messages, one of 1,000 ----

testsupport::DovecotServer& Server(int count) {
    auto make = [](int messages) {
        auto* server = new testsupport::DovecotServer;
        std::time_t now = ::time(nullptr);
        for (int i = 0; i < messages; ++i) {
            // All within the last hours: with five days to leave every message is listed.
            server->AddMessage(
                testsupport::MakeMessage("Message " + std::to_string(i), now - messages + i));
        }
        server->Start();
        testsupport::WarmUpSession(server->Port(), server->User(), server->Password());
        return server;
    };
    static testsupport::DovecotServer* large = make(10000);
    static testsupport::DovecotServer* small = make(1000);
    return count == 10000 ? *large : *small;
}

// Where to connect: the server itself for a delay of 0, else a relay made once per delay and
// filter; a delay of -1 is a relay that adds no delay.
std::uint16_t Port(int count, int delayMs, bool hidePipelining) {
    testsupport::DovecotServer& server = Server(count);
    if (delayMs == 0 && !hidePipelining) {
        return server.Port();
    }
    static std::map<std::tuple<int, int, bool>, std::unique_ptr<DelayRelay>> relays;
    auto& relay = relays[{count, delayMs, hidePipelining}];
    if (!relay) {
        relay = std::make_unique<DelayRelay>(server.Port(), Milliseconds(std::max(delayMs, 0)),
                                             hidePipelining);
    }
    return relay->Port();
}

// ---- The blocking client ----

class BlockingClient {
public:
    explicit BlockingClient(std::uint16_t port, bool login = true)
        : FSocket(ConnectLoopback(port)) {
        testsupport::DovecotServer& server = Server(1000);
        Reply(false);
        if (login) {
            Command("USER " + server.User());
            Command("PASS " + server.Password());
        }
    }
    ~BlockingClient() {
        Command("QUIT");
        ::close(FSocket);
    }
    void Command(const std::string& line) {
        SendAll(FSocket, line + "\r\n");
        Reply(false);
    }
    // `count` commands for the messages `count` down to 1, with at most `window` unanswered;
    // every reply that is complete is taken before the free places are filled in one write.
    void Run(int count, int window, const char* verb, bool multiLine) {
        int sent = 0;
        int done = 0;
        while (done < count) {
            std::string batch;
            while (sent < count && sent - done < window) {
                batch += std::string(verb) + " " + std::to_string(count - sent) +
                         (multiLine ? " 0\r\n" : "\r\n");
                ++sent;
            }
            if (!batch.empty() && !SendAll(FSocket, batch)) {
                throw std::runtime_error("send");
            }
            Reply(multiLine);
            ++done;
            while (done < sent && Complete(multiLine)) {
                ++done;
            }
        }
    }

    // Sends all of `commands` while reading, until `replies` replies are in.
    void Pipelined(const std::string& commands, int replies, bool multiLine) {
        std::size_t position = 0;
        int done = 0;
        while (done < replies) {
            pollfd ready{FSocket, short(POLLIN | (position < commands.size() ? POLLOUT : 0)), 0};
            if (::poll(&ready, 1, -1) < 0) {
                throw std::runtime_error("poll");
            }
            if ((ready.revents & POLLOUT) != 0) {
                ssize_t n = ::send(FSocket, commands.data() + position, commands.size() - position,
                                   MSG_DONTWAIT | MSG_NOSIGNAL);
                if (n < 0 && errno != EAGAIN) {
                    throw std::runtime_error("send");
                }
                position += n > 0 ? std::size_t(n) : 0;
            }
            if ((ready.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                char chunk[65536];
                ssize_t n = ::recv(FSocket, chunk, sizeof chunk, MSG_DONTWAIT);
                if (n == 0 || (n < 0 && errno != EAGAIN)) {
                    throw std::runtime_error("recv");
                }
                if (n > 0) {
                    done += Feed(chunk, std::size_t(n), multiLine);
                }
            }
        }
    }

    int Socket() const { return FSocket; }
    // Appends what came and returns how many replies it completed.
    int Feed(const char* bytes, std::size_t size, bool multiLine) {
        FBuffer.append(bytes, size);
        int complete = 0;
        while (Complete(multiLine)) {
            ++complete;
        }
        return complete;
    }

private:
    // Takes the first reply when it is complete in the buffer; a multi-line one ends with
    // CR LF "." CR LF.
    bool Complete(bool multiLine) {
        std::size_t status = FBuffer.find("\r\n", FPosition);
        if (status == std::string::npos) {
            return false;
        }
        std::size_t end = status + 2;
        if (multiLine && FBuffer.compare(FPosition, 3, "+OK") == 0) {
            std::size_t found = FBuffer.find("\r\n.\r\n", status);
            if (found == std::string::npos) {
                return false;
            }
            end = found + 5;
        }
        FPosition = end;
        if (FPosition > (1u << 16)) {
            FBuffer.erase(0, FPosition);
            FPosition = 0;
        }
        return true;
    }
    // Reads until one reply is complete and takes it.
    void Reply(bool multiLine) {
        while (!Complete(multiLine)) {
            char chunk[65536];
            ssize_t n = ::recv(FSocket, chunk, sizeof chunk, 0);
            if (n <= 0) {
                throw std::runtime_error("recv");
            }
            FBuffer.append(chunk, static_cast<std::size_t>(n));
        }
    }

    int FSocket;
    std::string FBuffer;
    std::size_t FPosition = 0;
};

// ---- The unbounded client ----

// Logs in with USER, PASS and STAT in one write, then sends `count` commands for the messages
// `count` down to 1 as fast as the socket takes them, reading the replies meanwhile.
class UnboundedClient {
public:
    UnboundedClient(std::uint16_t port) : FClient(port, false) {
        testsupport::DovecotServer& server = Server(1000);
        FClient.Pipelined(
            "USER " + server.User() + "\r\nPASS " + server.Password() + "\r\nSTAT\r\n", 3, false);
    }
    void Run(int count, const char* verb, bool multiLine) {
        std::string commands;
        for (int n = count; n >= 1; --n) {
            commands +=
                std::string(verb) + " " + std::to_string(n) + (multiLine ? " 0\r\n" : "\r\n");
        }
        FClient.Pipelined(commands, count, multiLine);
    }
    BlockingClient& Client() { return FClient; }

private:
    BlockingClient FClient;
};

// The processor time of every thread of the process but the relay's (the window's thread and
// its socket worker, or the client's thread), read at nanoseconds from each thread's clock.
// Read outside the timed stretch: a read opens a file per thread, which is no part of a pass.
double ProcessSeconds() {
    double total = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name == testsupport::RelayThreadName) {
            continue;
        }
        const pid_t tid = static_cast<pid_t>(std::stol(task.path().filename().string()));
        // The kernel's clock of one thread of this process: CPUCLOCK_SCHED, per thread.
        const clockid_t clock = static_cast<clockid_t>((~unsigned(tid) << 3) | 6);
        timespec used{};
        if (::clock_gettime(clock, &used) == 0) {
            total += double(used.tv_sec) + double(used.tv_nsec) / 1e9;
        }
    }
    return total;
}

// ---- The window ----

struct Window {
    Window(int days, std::uint16_t port) : form(folder.File("vantrel.ini")) {
        testsupport::DovecotServer& server = Server(1000);
        form.cbDays->setCurrentIndex(days);
        form.edtHost->setText("127.0.0.1");
        form.edtUser->setText(QString::fromStdString(server.User()));
        form.edtPassword->setText(QString::fromStdString(server.Password()));
        form.cbSecurity->setCurrentText("None (not encrypted)");
        form.edtPort->setText(QString::number(port));
    }
    testsupport::TempFolder folder{"vantrel-bench"};
    testsupport::BoxRecorder boxes;
    TMainForm form;
};

// Arguments of every benchmark: message count, delay each way in ms, 1 for PIPELINING hidden.
void WindowScan(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    const std::uint16_t port = Port(count, static_cast<int>(state.range(1)), state.range(2) != 0);
    double cpu = 0;
    int largest = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto owned = std::make_unique<Window>(5, port);
        Window& window = *owned;
        const double before = ProcessSeconds();
        state.ResumeTiming();
        window.form.btnConnect->click();
        state.PauseTiming();
        cpu += ProcessSeconds() - before;
        largest = window.form.clPOP3.LargestWindow();
        if (window.form.lbMessages->model()->rowCount() != count ||
            window.boxes.Texts() != std::vector<std::string>{"Completed."}) {
            std::string what = "the scan listed " +
                               std::to_string(window.form.lbMessages->model()->rowCount()) + ":";
            for (const std::string& text : window.boxes.Texts()) {
                what += " " + text;
            }
            state.SkipWithError(what.c_str());
            break;
        }
        owned.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * count);
    state.counters["cpu_us_per_msg"] = cpu * 1e6 / double(state.iterations() * count);
    state.counters["in_flight"] = largest;
}

// The clean pass alone: every message examined and none kept; RSET undoes the marks after.
void WindowClean(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    const std::uint16_t port = Port(count, static_cast<int>(state.range(1)), state.range(2) != 0);
    double cpu = 0;
    int largest = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto window = std::make_unique<Window>(0, port);
        window->form.btnConnect->click();
        window->boxes.boxes.clear();
        window->boxes.Answer(ui::BoxAnswer::Yes);
        const double before = ProcessSeconds();
        state.ResumeTiming();
        window->form.btnClean->click();
        state.PauseTiming();
        cpu += ProcessSeconds() - before;
        largest = window->form.clPOP3.LargestWindow();
        if (window->boxes.Texts().back() != "Completed.") {
            state.SkipWithError("the clean pass did not complete");
        }
        window->form.clPOP3.SendCommand("RSET", {1});
        window.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * count);
    state.counters["cpu_us_per_msg"] = cpu * 1e6 / double(state.iterations() * count);
    state.counters["in_flight"] = largest;
}

// Arguments: count, delay.
void UnboundedScan(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    const std::uint16_t port = Port(count, static_cast<int>(state.range(1)), false);
    double cpu = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const double before = ProcessSeconds();
        state.ResumeTiming();
        auto client = std::make_unique<UnboundedClient>(port);
        client->Run(count, "TOP", true);
        state.PauseTiming();
        cpu += ProcessSeconds() - before;
        client.reset(); // QUIT, which neither side times
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * count);
    state.counters["cpu_us_per_msg"] = cpu * 1e6 / double(state.iterations() * count);
}

void UnboundedClean(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    const std::uint16_t port = Port(count, static_cast<int>(state.range(1)), false);
    for (auto _ : state) {
        state.PauseTiming();
        auto client = std::make_unique<UnboundedClient>(port);
        state.ResumeTiming();
        client->Run(count, "DELE", false);
        state.PauseTiming();
        client->Client().Command("RSET");
        client.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * count);
}

// Arguments: count, delay, window (1: serial).
void BlockingScan(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    const int delayMs = static_cast<int>(state.range(1));
    // The relay without delay is the serial window scan's own, filter included, so that the
    // pairing differs in the client alone.
    const std::uint16_t port = Port(count, delayMs, delayMs < 0);
    for (auto _ : state) {
        BlockingClient client(port);
        client.Command("STAT");
        client.Run(count, static_cast<int>(state.range(2)), "TOP", true);
    }
    state.SetItemsProcessed(state.iterations() * count);
}

// The least any client pays that keeps its socket on a thread of its own, as the window does:
// a reader thread waits in poll(), sends the next TOP the moment a reply is in and hands every
// block to the benchmark's thread through a locked queue and an eventfd. Serial, through the
// serial window scan's relay; the third argument is the handing thread's busy work per block
// in µs, about what the window's thread spends on a message.
void TwoThreadScan(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    const auto busy = std::chrono::microseconds(state.range(2));
    const std::uint16_t port = Port(count, -1, true);
    for (auto _ : state) {
        BlockingClient client(port);
        client.Command("STAT");
        const int notice = ::eventfd(0, EFD_NONBLOCK);
        std::mutex lock;
        std::deque<std::string> blocks;
        bool done = false;      // under lock; set once the reader is through
        bool readFailed = true; // read after the join
        auto notify = [notice] {
            const std::uint64_t one = 1;
            (void)!::write(notice, &one, sizeof one);
        };
        std::thread reader([&] {
            int next = count;
            auto sendNext = [&] {
                return SendAll(client.Socket(), "TOP " + std::to_string(next--) + " 0\r\n");
            };
            int left = count;
            bool failed = !sendNext();
            while (!failed && left > 0) {
                pollfd ready{client.Socket(), POLLIN, 0};
                if (::poll(&ready, 1, -1) < 0) {
                    break;
                }
                char chunk[65536];
                ssize_t got = ::recv(client.Socket(), chunk, sizeof chunk, MSG_DONTWAIT);
                if (got <= 0) {
                    failed = got == 0 || (errno != EAGAIN && errno != EINTR);
                    continue;
                }
                const int complete = client.Feed(chunk, static_cast<std::size_t>(got), true);
                left -= complete;
                if (complete > 0 && next > 0) {
                    failed = !sendNext();
                }
                std::lock_guard guard(lock);
                blocks.emplace_back(chunk, static_cast<std::size_t>(got));
                notify();
            }
            readFailed = failed || left > 0;
            std::lock_guard guard(lock);
            done = true;
            notify();
        });
        std::size_t bytes = 0;
        for (bool finished = false; !finished;) {
            pollfd ready{notice, POLLIN, 0};
            ::poll(&ready, 1, -1);
            std::uint64_t value = 0;
            (void)!::read(notice, &value, sizeof value);
            std::deque<std::string> taken;
            {
                std::lock_guard guard(lock);
                taken.swap(blocks);
                finished = done;
            }
            for (const std::string& block : taken) {
                bytes += block.size();
                for (auto until = Clock::now() + busy; Clock::now() < until;) {
                }
            }
        }
        reader.join();
        ::close(notice);
        benchmark::DoNotOptimize(bytes);
        if (readFailed) {
            state.SkipWithError("the reader lost the connection");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * count);
}

void BlockingClean(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    const std::uint16_t port = Port(count, static_cast<int>(state.range(1)), false);
    for (auto _ : state) {
        state.PauseTiming();
        auto client = std::make_unique<BlockingClient>(port);
        state.ResumeTiming();
        client->Run(count, static_cast<int>(state.range(2)), "DELE", false);
        state.PauseTiming();
        client->Command("RSET");
        client.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * count);
}

// The TOP commands the window kept in flight before its windows followed the link.
constexpr int H = 256;

void Timed(benchmark::internal::Benchmark* b, int iterations, const char* third) {
    b->Unit(benchmark::kMillisecond)->Iterations(iterations)->UseRealTime();
    b->ArgNames({"messages", "delay_ms", third});
}

// On loopback: serial and pipelined, window and blocking client. The serial window scan goes
// through a relay without delay that hides PIPELINING; the blocking client is timed through it
// as well, so that pairing carries the relay's cost on both sides.
BENCHMARK(BlockingScan)->Args({10000, 0, 1})->Apply([](auto* b) { Timed(b, 3, "window"); });
BENCHMARK(BlockingScan)->Args({10000, 0, H})->Apply([](auto* b) { Timed(b, 3, "window"); });
BENCHMARK(WindowScan)->Args({10000, 0, 0})->Apply([](auto* b) { Timed(b, 3, "serial"); });
BENCHMARK(BlockingScan)->Args({10000, -1, 1})->Apply([](auto* b) { Timed(b, 3, "window"); });
BENCHMARK(WindowScan)->Args({10000, -1, 1})->Apply([](auto* b) { Timed(b, 3, "serial"); });
BENCHMARK(TwoThreadScan)->Args({10000, -1, 0})->Apply([](auto* b) { Timed(b, 3, "busy_us"); });
BENCHMARK(TwoThreadScan)->Args({10000, -1, 35})->Apply([](auto* b) { Timed(b, 3, "busy_us"); });

// The pairings against the unbounded client, on loopback and at round trips of 20 and 100 ms.
void Paired(int count, int delayMs) {
    auto timed = [](auto* b) { Timed(b, 3, "serial"); };
    // A clean of 1,000 on loopback takes about a millisecond: more runs for a steady mean.
    auto timedClean = count <= 1000 && delayMs == 0
                          ? +[](benchmark::internal::Benchmark* b) { Timed(b, 15, "serial"); }
                          : +[](benchmark::internal::Benchmark* b) { Timed(b, 3, "serial"); };
    benchmark::RegisterBenchmark("UnboundedScan", UnboundedScan)
        ->Args({count, delayMs, 0})
        ->Apply(timed);
    benchmark::RegisterBenchmark("WindowScan", WindowScan)->Args({count, delayMs, 0})->Apply(timed);
    benchmark::RegisterBenchmark("UnboundedClean", UnboundedClean)
        ->Args({count, delayMs, 0})
        ->Apply(timedClean);
    benchmark::RegisterBenchmark("WindowClean", WindowClean)
        ->Args({count, delayMs, 0})
        ->Apply(timedClean);
}

[[maybe_unused]] const bool registered = [] {
    for (int delayMs : {0, 10, 50}) {
        for (int count : {1000, 10000}) {
            Paired(count, delayMs);
        }
    }
    // At 20 ms: a client held to the fixed limits the window had before (256 TOP, 16 DELE),
    // and the window one command at a time, for scale.
    benchmark::RegisterBenchmark("BlockingScan", BlockingScan)
        ->Args({1000, 10, H})
        ->Apply([](auto* b) { Timed(b, 3, "window"); });
    benchmark::RegisterBenchmark("BlockingClean", BlockingClean)
        ->Args({1000, 10, 16})
        ->Apply([](auto* b) { Timed(b, 3, "window"); });
    benchmark::RegisterBenchmark("WindowScan", WindowScan)->Args({1000, 10, 1})->Apply([](auto* b) {
        Timed(b, 1, "serial");
    });
    benchmark::RegisterBenchmark("WindowClean", WindowClean)
        ->Args({1000, 10, 1})
        ->Apply([](auto* b) { Timed(b, 1, "serial"); });
    return true;
}();

} // namespace
