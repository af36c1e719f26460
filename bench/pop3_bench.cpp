// A session that logs in and fetches the header of 10,000 small messages from the test Dovecot:
// the POP3 component against a minimal blocking client doing the same work on one socket (the
// serial limit of the server and the loopback).
#include <benchmark/benchmark.h>

#include "mail/clPOP3.h"
#include "support/dovecot.h"
#include "support/raw_client.h"

namespace {

constexpr int MessageCount = 10000;

using BlockingClient = testsupport::RawClient;

testsupport::DovecotServer& Server() {
    static testsupport::DovecotServer server;
    static bool started = [] {
        for (int i = 0; i < MessageCount; ++i) {
            server.AddMessage(
                testsupport::MakeMessage("Message " + std::to_string(i), 1766000000 + i * 60));
        }
        server.Start();
        // The first session builds the server's index; keep it out of the figures.
        BlockingClient warmUp(server.Port());
        warmUp.Line();
        warmUp.Command("USER " + server.User());
        warmUp.Command("PASS " + server.Password());
        warmUp.Command("STAT");
        warmUp.Command("QUIT");
        return true;
    }();
    (void)started;
    return server;
}

void BM_ComponentTop10k(benchmark::State& state) {
    testsupport::DovecotServer& server = Server();
    for (auto _ : state) {
        TclPOP3 pop3;
        pop3.SetServer(server.Host());
        pop3.SetPort(server.Port());
        pop3.SetUserName(server.User());
        pop3.SetPassword(server.Password());
        pop3.Open(false);
        for (int i = 0; i < MessageCount; ++i) {
            pop3.RetrieveHeader(i, nullptr);
        }
        benchmark::DoNotOptimize(pop3.ReplyText());
        pop3.Close();
    }
    state.SetItemsProcessed(state.iterations() * MessageCount);
}

void BM_BlockingTop10k(benchmark::State& state) {
    testsupport::DovecotServer& server = Server();
    for (auto _ : state) {
        BlockingClient client(server.Port());
        client.Line();
        client.Command("USER " + server.User());
        client.Command("PASS " + server.Password());
        for (int i = 0; i < MessageCount; ++i) {
            benchmark::DoNotOptimize(
                client.Command("TOP " + std::to_string(i + 1) + " 0", "\r\n.\r\n"));
        }
        client.Command("QUIT");
    }
    state.SetItemsProcessed(state.iterations() * MessageCount);
}

BENCHMARK(BM_BlockingTop10k)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ComponentTop10k)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
