// A session that logs in and fetches the header of 10,000 small messages from the test Dovecot:
// the POP3 component against a minimal blocking client doing the same work on one socket (the
// serial limit of the server and the loopback).
//
// A scan of 2,000 headers from a scripted server with Nagle's algorithm on that writes each
// reply as "+OK" and the rest in two more writes, against the same server writing each reply at
// once: a client that leaves its acknowledgements delayed waits about 40 ms for every header
// of the first.
#include <benchmark/benchmark.h>

#include "mail/clPOP3.h"
#include "support/dovecot.h"
#include "support/raw_client.h"
#include "support/scripted_server.h"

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

constexpr int ScriptedCount = 2000;

std::string ScriptedHeader(const std::string& top) {
    return "Subject: " + top +
           "\r\nDate: Wed, 17 Dec 2025 10:00:00 +0000\r\n"
           "From: someone@example.org\r\n";
}

void ScanScripted(benchmark::State& state, bool splitReplies) {
    for (auto _ : state) {
        state.PauseTiming();
        testsupport::ScriptedServer server;
        server.SetNagle(true);
        testsupport::Capabilities(server.Send("+OK ready\r\n"))
            .Expect("USER alice")
            .Send("+OK\r\n");
        server.Expect("PASS secret").Send("+OK\r\n");
        for (int i = 0; i < ScriptedCount; ++i) {
            server.RespondInWrites([splitReplies](const std::string& line) {
                std::string header = ScriptedHeader(line);
                if (!splitReplies) {
                    return std::vector<std::string>{"+OK\r\n" + header + ".\r\n"};
                }
                std::size_t half = header.size() / 2;
                return std::vector<std::string>{"+OK\r\n", header.substr(0, half),
                                                header.substr(half) + ".\r\n"};
            });
        }
        server.Expect("QUIT").Send("+OK\r\n");
        server.Start();
        state.ResumeTiming();

        TclPOP3 pop3;
        pop3.SetServer(server.Host());
        pop3.SetPort(server.Port());
        pop3.SetUserName("alice");
        pop3.SetPassword("secret");
        pop3.Open(false);
        for (int i = 0; i < ScriptedCount; ++i) {
            pop3.RetrieveHeader(i, nullptr);
        }
        benchmark::DoNotOptimize(pop3.ReplyText());
        pop3.Close();
    }
    state.SetItemsProcessed(state.iterations() * ScriptedCount);
}

void BM_ScanOneWriteServer(benchmark::State& state) {
    ScanScripted(state, false);
}

void BM_ScanTwoWriteServer(benchmark::State& state) {
    ScanScripted(state, true);
}

BENCHMARK(BM_ScanOneWriteServer)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ScanTwoWriteServer)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_BlockingTop10k)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ComponentTop10k)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
