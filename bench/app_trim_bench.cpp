// `vantrel --trim --yes` against the window's scan and clean pass of the same 10,000-message
// mailbox on loopback, one run of each in turn: the time, and the peak memory of each process.
// The window runs in a child of this program (offscreen Qt, Connect, Clean Account answered Yes,
// Disconnect), timed from Connect to the end of Disconnect; the command line is the built
// program, timed from its start to its exit. Every run deletes the whole mailbox, which is
// filled again between runs.
#include <benchmark/benchmark.h>

#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/main.h"
#include "support/app_support.h"
#include "support/dovecot.h"
#include "support/raw_client.h"
#include "support/temp_folder.h"

namespace {

constexpr int MessageCount = 10000;
const char* const ChildVariable = "VANTREL_BENCH_WINDOW_PORT";

using Clock = std::chrono::steady_clock;

void Fill(testsupport::DovecotServer& server) {
    const std::time_t now = ::time(nullptr);
    for (int i = 0; i < MessageCount; ++i) {
        server.AddMessage(
            testsupport::MakeMessage("Message " + std::to_string(i), now - 86400 - i));
    }
}

struct ChildRun {
    double ms = 0;      // as the child reports it, or its whole life
    long peakKb = 0;    // its largest resident set
    bool ok = false;    // exit status 0 and the mailbox emptied
    std::string output; // its standard output
};

// Runs argv with `env` added, and measures it.
ChildRun RunMeasured(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    int out[2];
    if (::pipe(out) != 0) {
        return {};
    }
    const Clock::time_point start = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        // The window's child would print the benchmark's context again; a failure shows in the
        // mailbox that is not empty.
        const int none = ::open("/dev/null", O_WRONLY);
        ::dup2(none, 2);
        ::close(out[0]);
        ::close(out[1]);
        for (const std::string& variable : env) {
            ::putenv(const_cast<char*>(variable.c_str()));
        }
        std::vector<char*> args;
        for (const std::string& arg : argv) {
            args.push_back(const_cast<char*>(arg.c_str()));
        }
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ChildRun run;
    char buffer[4096];
    for (ssize_t got; (got = ::read(out[0], buffer, sizeof buffer)) > 0;) {
        run.output.append(buffer, std::size_t(got));
    }
    ::close(out[0]);
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    run.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    run.peakKb = usage.ru_maxrss;
    run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return run;
}

void BM_TrimAgainstWindow(benchmark::State& state) {
    testsupport::DovecotServer server;
    server.Start();
    testsupport::TempFolder folder{"vantrel-bench"};
    const std::string profile = folder.File("vantrel.ini");
    testsupport::WriteFile(profile, "[connection]\nhost=" + server.Host() + "\nuser=" +
                                        server.User() + "\npassword=" + server.Password() +
                                        "\nsecurity=none\nport=" + std::to_string(server.Port()) +
                                        "\n[config]\ndays=0\n");
    char self[4096] = {};
    if (::readlink("/proc/self/exe", self, sizeof self - 1) <= 0) {
        state.SkipWithError("cannot find this program");
        return;
    }
    std::vector<double> windowMs, trimMs;
    long windowPeak = 0, trimPeak = 0;
    for (auto _ : state) {
        Fill(server);
        testsupport::WarmUpSession(server.Port(), server.User(), server.Password());
        ChildRun window =
            RunMeasured({self, "--benchmark_filter=BM_WindowChild"},
                        {std::string(ChildVariable) + "=" + std::to_string(server.Port())});
        const auto at = window.output.find("window_ms=");
        window.ok = window.ok && at != std::string::npos && server.MaildirFiles().empty();
        if (at != std::string::npos) {
            window.ms = std::atof(window.output.c_str() + at + 10);
        }
        Fill(server);
        testsupport::WarmUpSession(server.Port(), server.User(), server.Password());
        ChildRun trim = RunMeasured({VANTREL_PROGRAM, "--trim", "--yes", "--profile", profile},
                                    {"QT_QPA_PLATFORM="});
        trim.ok = trim.ok && server.MaildirFiles().empty();
        if (!window.ok || !trim.ok) {
            state.SkipWithError(window.ok ? "the trim did not empty the mailbox"
                                          : "the window did not empty the mailbox");
            break;
        }
        windowMs.push_back(window.ms);
        trimMs.push_back(trim.ms);
        windowPeak = std::max(windowPeak, window.peakKb);
        trimPeak = std::max(trimPeak, trim.peakKb);
        state.SetIterationTime(trim.ms / 1000);
    }
    if (windowMs.empty()) {
        return;
    }
    auto median = [](std::vector<double> values) {
        std::sort(values.begin(), values.end());
        return values[values.size() / 2];
    };
    state.counters["window_ms"] = median(windowMs);
    state.counters["trim_ms"] = median(trimMs);
    state.counters["trim_to_window"] = median(trimMs) / median(windowMs);
    state.counters["window_peak_kb"] = double(windowPeak);
    state.counters["trim_peak_kb"] = double(trimPeak);
    state.SetItemsProcessed(state.iterations() * MessageCount);
}

// The window's side, run in the child: Connect (the scan), Clean Account answered Yes, and
// Disconnect, whose QUIT carries the deletions out.
void BM_WindowChild(benchmark::State& state) {
    const char* port = std::getenv(ChildVariable);
    for (auto _ : state) {
        testsupport::TempFolder folder{"vantrel-bench"};
        testsupport::BoxRecorder boxes({ui::BoxAnswer::Yes});
        TMainForm form(folder.File("vantrel.ini"));
        form.cbDays->setCurrentIndex(0);
        form.edtHost->setText("127.0.0.1");
        form.edtUser->setText("alice");
        form.edtPassword->setText("secret");
        form.cbSecurity->setCurrentText("None (not encrypted)");
        form.edtPort->setText(port);
        const Clock::time_point start = Clock::now();
        form.btnConnect->click();
        form.btnClean->click();
        form.btnDisconnect->click();
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (boxes.Texts().size() != 3 || boxes.Texts().back() != "Completed.") {
            state.SkipWithError("the window's passes did not complete");
        }
        std::printf("window_ms=%.3f\n", ms);
    }
}

BENCHMARK(BM_TrimAgainstWindow)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();
// Only as the child of the one above.
[[maybe_unused]] const bool ChildRegistered =
    std::getenv(ChildVariable) &&
    benchmark::RegisterBenchmark("BM_WindowChild", BM_WindowChild)->Iterations(1) != nullptr;

} // namespace
