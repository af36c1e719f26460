// From Connect to the first header over TLS against the test Dovecot's implicit-TLS port: the
// handshake started right after the connection is made (SecurityMode TLS), against UseSSL,
// which first waits for a plain greeting that such a server never sends.
#include <benchmark/benchmark.h>

#include "mail/clPOP3.h"
#include "support/dovecot.h"
#include "support/test_certificates.h"

namespace {

testsupport::DovecotServer& Server() {
    static testsupport::DovecotServer server([] {
        testsupport::DovecotServer::Options options;
        options.tlsCertFile = testsupport::TestCertificates::Get().Good.CertFile;
        options.tlsKeyFile = testsupport::TestCertificates::Get().Good.KeyFile;
        return options;
    }());
    static bool started = [] {
        server.AddMessage(testsupport::MakeMessage("First", 1766000000));
        server.Start();
        return true;
    }();
    (void)started;
    return server;
}

void ConnectToFirstHeader(benchmark::State& state, bool useSSL, TclSecurityMode mode) {
    testsupport::DovecotServer& server = Server();
    for (auto _ : state) {
        TclPOP3 pop3;
        pop3.SetServer("localhost");
        pop3.SetPort(server.TlsPort());
        pop3.SetUserName(server.User());
        pop3.SetPassword(server.Password());
        pop3.SetUseSSL(useSSL);
        pop3.SetSecurityMode(mode);
        pop3.Open(false);
        pop3.RetrieveHeader(0, nullptr);
        benchmark::DoNotOptimize(pop3.ReplyText());
        state.PauseTiming();
        pop3.Close();
        state.ResumeTiming();
    }
}

void BM_FirstHeaderTlsMode(benchmark::State& state) {
    ConnectToFirstHeader(state, false, TclSecurityMode::smImplicitTLS);
}

void BM_FirstHeaderUseSSL(benchmark::State& state) {
    ConnectToFirstHeader(state, true, TclSecurityMode::smNone);
}

BENCHMARK(BM_FirstHeaderTlsMode)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();
BENCHMARK(BM_FirstHeaderUseSSL)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
