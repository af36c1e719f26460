// ParseMessage of messages made of many small parts or of multiparts nested 2,000 deep, each
// against a message of about the same size holding one text part (the pairing). Reports the
// time per message byte and the heap's peak per message byte; a run fails when the peak
// exceeds a generous bound or the time per byte exceeds ten times the single part's, which is
// how copying each level's subtree or searching a list per part shows.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>

#include "Common/clMessageParser.h"

namespace {
std::atomic<std::int64_t> liveBytes{0};
std::atomic<std::int64_t> peakBytes{0};

void Count(std::int64_t bytes) {
    std::int64_t now = liveBytes.fetch_add(bytes, std::memory_order_relaxed) + bytes;
    std::int64_t peak = peakBytes.load(std::memory_order_relaxed);
    while (now > peak && !peakBytes.compare_exchange_weak(peak, now)) {
    }
}
} // namespace

// The counting operators below pair malloc with free; GCC cannot see that through inlining.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
    if (void* p = std::malloc(size ? size : 1)) {
        Count(static_cast<std::int64_t>(malloc_usable_size(p)));
        return p;
    }
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    if (p) {
        Count(-static_cast<std::int64_t>(malloc_usable_size(p)));
    }
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    operator delete(p);
}

namespace {

constexpr int kDepth = 2000;
constexpr int kParts = 200000;
// Peak heap per message byte, the message's own lines included. A part costs a few hundred
// bytes of objects, so the many-parts message needs most; copies per level need far more.
constexpr double kPeakPerByte = 100;

struct Message {
    plat::LineList lines;
    std::int64_t bytes = 0;
};

Message Make(const std::string& text) {
    Message m;
    m.lines.SetText(text);
    m.bytes = static_cast<std::int64_t>(text.size());
    return m;
}

// No boundary may hold another, so each ends in a character no number holds.
std::string Boundary(int level) {
    return "b" + std::to_string(level) + "_";
}

const Message& Nested() {
    static const Message m = [] {
        std::string text = "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"" +
                           Boundary(0) + "\"\r\n\r\n";
        for (int i = 0; i < kDepth; ++i) {
            text += "--" + Boundary(i) + "\r\nContent-Type: multipart/mixed; boundary=\"" +
                    Boundary(i + 1) + "\"\r\n\r\n";
        }
        text += "--" + Boundary(kDepth) + "\r\nContent-Type: text/plain\r\n\r\ndeep\r\n";
        for (int i = kDepth; i >= 0; --i) {
            text += "--" + Boundary(i) + "--\r\n";
        }
        return Make(text);
    }();
    return m;
}

const Message& Many() {
    static const Message m = [] {
        std::string text =
            "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n";
        for (int i = 0; i < kParts; ++i) {
            text += "--b\r\nContent-Type: text/plain\r\n\r\npart " + std::to_string(i) + "\r\n";
        }
        text += "--b--\r\n";
        return Make(text);
    }();
    return m;
}

// One text part of as many bytes and lines as the message it pairs with.
Message Flat(const Message& like) {
    std::string text = "MIME-Version: 1.0\r\nContent-Type: text/plain\r\n\r\n";
    const int lines = like.lines.Count();
    const std::size_t perLine = static_cast<std::size_t>(like.bytes / lines);
    for (int i = 0; i < lines; ++i) {
        text += std::string(perLine > 2 ? perLine - 2 : 1, 'x') + "\r\n";
    }
    return Make(text);
}

// Seconds per byte of the single-part message of each pairing, for the time bound.
double& FlatSecondsPerByte(const Message& like) {
    static double nested = 0, many = 0;
    return &like == &Nested() ? nested : many;
}

double ParseOnce(const Message& m, std::int64_t& peak) {
    TclMessageParser parser;
    const std::int64_t before = liveBytes.load();
    peakBytes.store(before);
    auto start = std::chrono::steady_clock::now();
    parser.ParseMessage(m.lines);
    auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    peak = peakBytes.load() - before;
    return seconds;
}

void Run(benchmark::State& state, const Message& m, bool flat) {
    double seconds = 0;
    std::int64_t peak = 0;
    for (auto _ : state) {
        seconds += ParseOnce(m, peak);
    }
    const double perByte = seconds / static_cast<double>(state.iterations()) / m.bytes;
    const double peakPerByte = static_cast<double>(peak + m.bytes) / m.bytes;
    state.counters["ns_per_byte"] = perByte * 1e9;
    state.counters["peak_per_byte"] = peakPerByte;
    state.SetBytesProcessed(state.iterations() * m.bytes);
    if (peakPerByte > kPeakPerByte) {
        state.SkipWithError("heap peak beyond the bound");
    }
    if (!flat && FlatSecondsPerByte(m) > 0 && perByte > 10 * FlatSecondsPerByte(m)) {
        state.SkipWithError("time per byte beyond ten times the single part's");
    }
}

// The single part's figure is kept to bound the message it pairs with.
void RunFlat(benchmark::State& state, const Message& like, const Message& flat) {
    Run(state, flat, true);
    FlatSecondsPerByte(like) = state.counters["ns_per_byte"] / 1e9;
}

void FlatLikeNested(benchmark::State& state) {
    static const Message flat = Flat(Nested());
    RunFlat(state, Nested(), flat);
}

void NestedMultiparts(benchmark::State& state) {
    Run(state, Nested(), false);
}

void FlatLikeMany(benchmark::State& state) {
    static const Message flat = Flat(Many());
    RunFlat(state, Many(), flat);
}

void ManyParts(benchmark::State& state) {
    Run(state, Many(), false);
}

} // namespace

// Each single part runs first, so its figure bounds the message it pairs with.
BENCHMARK(FlatLikeNested)->Unit(benchmark::kMillisecond);
BENCHMARK(NestedMultiparts)->Unit(benchmark::kMillisecond);
BENCHMARK(FlatLikeMany)->Unit(benchmark::kMillisecond);
BENCHMARK(ManyParts)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
