// Throughput of the secure channel: one TLS write (encryption into records) and one delivery
// of received records (decryption in place), against an in-memory OpenSSL server.

#include <benchmark/benchmark.h>

#include <cstring>

#include "Common/clMCUtils.h"
#include "mail/clMailSSPI.h"
#include "support/tls_server.h"

namespace {

using testsupport::TlsServerSession;

// Carries each side's bytes across by hand between the client channel and an in-memory server, so
// that only the channel's own work is timed. The constructor finishes the handshake and consumes
// the records left over from it, which keeps the record sequences of both ends in step for the
// benchmarks. Held and Size describe one owned buffer: Set replaces it and the destructor frees
// it. Records must reach Decrypt once each and in the order the server wrote them.
struct Connected {
    TclMailSSPI Channel;
    TlsServerSession Server;
    char* Held = nullptr;
    std::int32_t Size = 0;

    Connected() {
        Channel.SetTargetName("localhost");
        Channel.OpenChannel();
        Channel.HandshakeStep(Held, Size);
        while (!Channel.HandshakeComplete()) {
            Server.Receive(std::string(Held, Size));
            const std::string flight = Server.TakeOutput();
            Set(flight);
            // On tsSendToken, Held and Size describe the client's next flight, no longer the
            // server's; the server needs it to finish its side.
            if (Channel.HandshakeStep(Held, Size) == tsSendToken)
                Server.Receive(std::string(Held, Size));
        }
        // The session tickets, which carry no data but count in the record sequence.
        Set(Server.TakeOutput());
        char* extra = nullptr;
        std::int32_t extraSize = 0;
        Channel.Decrypt(Held, Size, extraSize, extra);
        FreeBuffer(extra);
    }
    ~Connected() { FreeBuffer(Held); }

    void Set(const std::string& bytes) {
        FreeBuffer(Held);
        Held = AllocBuffer(bytes.size());
        std::memcpy(Held, bytes.data(), bytes.size());
        Size = static_cast<std::int32_t>(bytes.size());
    }
};

void BM_Encrypt(benchmark::State& state) {
    Connected c;
    const std::string text(static_cast<std::size_t>(state.range(0)), 'x');
    for (auto _ : state) {
        char* records = nullptr;
        std::int32_t size = 0;
        c.Channel.Encrypt(text.data(), static_cast<std::int32_t>(text.size()), size, records);
        benchmark::DoNotOptimize(records);
        FreeBuffer(records);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
// A TLS record holds at most 16384 bytes of plaintext, so the 65536 case needs at least four
// records per call.
BENCHMARK(BM_Encrypt)->Arg(64)->Arg(4096)->Arg(65536);

// One delivery of up to 8192 bytes: several records of reply lines.
void BM_DecryptDelivery(benchmark::State& state) {
    Connected c;
    const std::string line(static_cast<std::size_t>(state.range(0)), 'y');
    std::int64_t bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::string delivery;
        // The 64 leaves room for record overhead. With 8000-byte lines the first test is 0 + 8000
        // + 64 < 8192 and the second fails, so the delivery is one record.
        while (delivery.size() + line.size() + 64 < 8192) {
            c.Server.Write(line);
            delivery += c.Server.TakeOutput();
        }
        // Decryption overwrites the buffer and advances the record sequence, so each iteration
        // needs newly written records in a new buffer.
        c.Set(delivery);
        state.ResumeTiming();
        char* extra = nullptr;
        std::int32_t extraSize = 0;
        c.Channel.Decrypt(c.Held, c.Size, extraSize, extra);
        bytes += c.Size;
        FreeBuffer(extra);
    }
    state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_DecryptDelivery)->Arg(80)->Arg(1000)->Arg(8000);

} // namespace

BENCHMARK_MAIN();
