// The scan pass of a 10,000-message mailbox through the window's own code path (offscreen Qt,
// the Connect button, the list filled line by line), against a minimal blocking client doing the
// same TOP commands on one socket: the serial limit of the server and the loopback. The clean
// pass over a list of every message shows that looking an index up does not grow with the list;
// after a scan that examined nothing, its cost does not grow with the count either. What the scan
// keeps of each examined message for the confirmation stays within its subject and 32 bytes,
// and a listed message costs its line's text and at most 64 bytes.
#include <benchmark/benchmark.h>

#include <QComboBox>
#include <QCoreApplication>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <ctime>
#include <filesystem>
#include <malloc.h>
#include <memory>

#include "app/Toolkit.h"
#include "app/main.h"
#include "support/app_support.h"
#include "support/dovecot.h"
#include "support/raw_client.h"
#include "support/scripted_server.h"
#include "support/temp_folder.h"

namespace {

constexpr int MessageCount = 10000;

testsupport::DovecotServer& Server() {
    static testsupport::DovecotServer server;
    static bool started = [] {
        std::time_t now = ::time(nullptr);
        for (int i = 0; i < MessageCount; ++i) {
            // All within the last hour: with five days to leave every message is listed.
            server.AddMessage(
                testsupport::MakeMessage("Message " + std::to_string(i), now - MessageCount + i));
        }
        server.Start();
        testsupport::WarmUpSession(server.Port(), server.User(), server.Password());
        return true;
    }();
    (void)started;
    return server;
}

// The window, filled in for the test server; Connect runs the scan.
struct Window {
    explicit Window(int days) : form(folder.File("vantrel.ini")) {
        testsupport::DovecotServer& server = Server();
        form.cbDays->setCurrentIndex(days);
        form.edtHost->setText(QString::fromStdString(server.Host()));
        form.edtUser->setText(QString::fromStdString(server.User()));
        form.edtPassword->setText(QString::fromStdString(server.Password()));
        form.cbSecurity->setCurrentText("None (not encrypted)");
        form.edtPort->setText(QString::number(server.Port()));
    }
    void Connect() { form.btnConnect->click(); }

    testsupport::TempFolder folder{"vantrel-bench"};
    testsupport::BoxRecorder boxes;
    TMainForm form;
};

void BM_BlockingTop10k(benchmark::State& state) {
    testsupport::DovecotServer& server = Server();
    for (auto _ : state) {
        testsupport::RawClient client(server.Port());
        client.Line();
        client.Command("USER " + server.User());
        client.Command("PASS " + server.Password());
        client.Command("STAT");
        for (int i = MessageCount; i >= 1; --i) {
            benchmark::DoNotOptimize(
                client.Command("TOP " + std::to_string(i) + " 0", "\r\n.\r\n"));
        }
        client.Command("QUIT");
    }
    state.SetItemsProcessed(state.iterations() * MessageCount);
}

void BM_WindowScan10k(benchmark::State& state) {
    for (auto _ : state) {
        Window window(5);
        window.Connect();
        state.PauseTiming();
        if (window.form.lbMessages->model()->rowCount() != MessageCount ||
            window.boxes.Texts() != std::vector<std::string>{"Completed."}) {
            state.SkipWithError("the scan did not list every message");
        }
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * MessageCount);
}

// The clean pass over a list that holds every one of the 10,000 messages, so nothing is
// deleted: the cost of looking the indices up, which must not grow with the list.
void BM_CleanLookups(benchmark::State& state) {
    Window window(5);
    window.Connect();
    for (auto _ : state) {
        window.boxes.Answer(ui::BoxAnswer::Yes);
        window.form.btnClean->click();
    }
    state.SetItemsProcessed(state.iterations() * MessageCount);
}

// The clean pass after a scan whose first header was refused, with a small count and the
// largest one: the scan examined nothing, so there is nothing to visit in either case.
void BM_CleanAfterARefusedFirstHeader(benchmark::State& state) {
    const std::string count = std::to_string(state.range(0));
    testsupport::ScriptedServer server;
    testsupport::PlainLogin(server, "", "x")
        .Expect("STAT")
        .Send("+OK " + count + " 0\r\n")
        .Expect("LIST")
        .Send("-ERR no sizes\r\n")
        .Expect("CAPA")
        .Send("-ERR unknown command\r\n")
        .Expect("TOP " + count + " 0")
        .Send("-ERR no such message\r\n")
        // Asked for before the refusal came: one command on the link at a time.
        .Expect("TOP " + std::to_string(state.range(0) - 1) + " 0")
        .Send("-ERR no such message\r\n");
    server.Start();
    testsupport::TempFolder folder{"vantrel-bench"};
    testsupport::BoxRecorder boxes;
    TMainForm form(folder.File("vantrel.ini"));
    form.edtHost->setText(QString::fromStdString(server.Host()));
    form.edtPassword->setText("x");
    form.cbSecurity->setCurrentText("None (not encrypted)");
    form.edtPort->setText(QString::number(server.Port()));
    form.btnConnect->click();
    for (auto _ : state) {
        boxes.Answer(ui::BoxAnswer::Yes);
        form.btnClean->click();
    }
    if (boxes.Texts().back() != "Completed.") {
        state.SkipWithError("the clean pass did not complete");
    }
}

// What the scan keeps of every examined message for Clean Account's confirmation: the heap bytes
// a message costs with a subject of 36 characters (the target is the subject and at most 32
// bytes), and the time to record it, at 100,000 messages.
void BM_ExaminedRecord(benchmark::State& state) {
    constexpr int Records = 100000;
    double bytesPerMessage = 0;
    for (auto _ : state) {
        state.PauseTiming();
        testsupport::TempFolder folder{"vantrel-bench"};
        auto form = std::make_unique<TMainForm>(folder.File("vantrel.ini"));
        form->clMessageParser.SetSubject("Invoice 2291 for the December order");
        form->clMessageParser.SetDate(46000.5);
        const std::size_t before = ::mallinfo2().uordblks + ::mallinfo2().hblkhd;
        state.ResumeTiming();
        for (int n = Records - 1; n >= 0; --n) {
            form->RecordExamined(n);
        }
        state.PauseTiming();
        bytesPerMessage = double(::mallinfo2().uordblks + ::mallinfo2().hblkhd - before) / Records;
        form.reset();
        state.ResumeTiming();
    }
    state.counters["bytes_per_message"] = bytesPerMessage;
    state.SetItemsProcessed(state.iterations() * Records);
}

// What a listed message costs: its row in the window's list and its record for the
// confirmation, with the same subject, at 100,000 messages (the target is its subject and date
// text plus at most 64 bytes).
void BM_ListedMessage(benchmark::State& state) {
    constexpr int Rows = 100000;
    double bytesPerMessage = 0;
    double textBytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        testsupport::TempFolder folder{"vantrel-bench"};
        auto form = std::make_unique<TMainForm>(folder.File("vantrel.ini"));
        form->show();
        form->clMessageParser.SetSubject("Invoice 2291 for the December order");
        form->clMessageParser.SetDate(46000.5);
        textBytes = double(MessageLine(form->clMessageParser.Subject(), 46000.5).size());
        const std::size_t before = ::mallinfo2().uordblks + ::mallinfo2().hblkhd;
        state.ResumeTiming();
        for (int n = Rows - 1; n >= 0; --n) {
            form->ListExamined(n);
        }
        QCoreApplication::processEvents();
        state.PauseTiming();
        bytesPerMessage = double(::mallinfo2().uordblks + ::mallinfo2().hblkhd - before) / Rows;
        form.reset();
        state.ResumeTiming();
    }
    state.counters["bytes_per_message"] = bytesPerMessage;
    state.counters["text_bytes"] = textBytes;
    state.SetItemsProcessed(state.iterations() * Rows);
}

BENCHMARK(BM_BlockingTop10k)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_WindowScan10k)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ExaminedRecord)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_ListedMessage)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_CleanLookups)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CleanAfterARefusedFirstHeader)
    ->Arg(10)
    ->Arg(2147483647)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

} // namespace
