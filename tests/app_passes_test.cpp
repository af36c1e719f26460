#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QListView>
#include <QLocale>
#include <QMessageBox>
#include <QProgressBar>
#include <QTimer>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <thread>

#include "Common/clMCUtils.h"
#include "platform/DateTime.h"
#include "platform/Paths.h"
#include "support/delay_relay.h"
#include "support/dovecot.h"
#include "support/heap_peak.h"
#include "support/loopback_peer.h"
#include "support/scripted_server.h"
#include "support/window_fixture.h"

using testing::AnyOf;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::IsEmpty;
using testsupport::HasReceived;
using testsupport::ListCount;
using testsupport::ScriptedServer;
using testsupport::When;
using testsupport::WindowTest;

namespace {

const std::string NothingToDelete = "There are no messages to delete, press Connect to refresh.";
const std::string AreYouSure = "Are you sure you want to delete mail messages permanently ?";

plat::DateTime At(int year, int month, int day, int hour, int minute = 0) {
    return plat::EncodeDate(year, month, day) + plat::EncodeTime(hour, minute, 0, 0);
}

// The reply to TOP for a header with these fields.
std::string HeaderReply(const std::string& subject, const std::string& date) {
    return "+OK\r\nSubject: " + subject + "\r\nDate: " + date + "\r\n\r\n.\r\n";
}
// The current moment as a mail date, in English whatever the locale.
std::string MailDateNow() {
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::time_t moment = ::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&moment, &utc);
    char text[64];
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d +0000", days[utc.tm_wday],
                  utc.tm_mday, months[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min,
                  utc.tm_sec);
    return text;
}
const std::string LongAgo = "Mon, 01 Jan 2001 10:00:00 +0000";

// The reply to LIST: message n of `count` has 1000 * n octets.
std::string ListReply(int count) {
    std::string reply = "+OK\r\n";
    for (int n = 1; n <= count; ++n) {
        reply += std::to_string(n) + " " + std::to_string(1000 * n) + "\r\n";
    }
    return reply + ".\r\n";
}

// Logs in with USER and PASS, answers STAT with `count` and, for a mailbox with messages, LIST
// (with `listReply`, by default the sizes of ListReply) and CAPA (with `capaReply`).
ScriptedServer& Login(ScriptedServer& server, int count, const std::string& listReply = {},
                      const std::string& capaReply = "-ERR unknown command\r\n") {
    testsupport::PlainLogin(server, "", "x")
        .Expect("STAT")
        .Send("+OK " + std::to_string(count) + " 1000\r\n");
    if (count == 0) {
        return server;
    }
    // CAPA is asked before the first header; by default the server announces no pipelining.
    return server.Expect("LIST")
        .Send(listReply.empty() ? ListReply(count) : listReply)
        .Expect("CAPA")
        .Send(capaReply);
}
const std::string Pipelining = "+OK\r\nTOP\r\nUSER\r\nPIPELINING\r\n.\r\n";

// TOP n 0 for n = count down to 1, each answered with an old header after `pause`.
ScriptedServer& OldHeaders(ScriptedServer& server, int count,
                           std::chrono::milliseconds pause = std::chrono::milliseconds(0)) {
    for (int n = count; n >= 1; --n) {
        server.Expect("TOP " + std::to_string(n) + " 0")
            .Pause(pause)
            .Send(HeaderReply("Old " + std::to_string(n), LongAgo));
    }
    return server;
}

} // namespace

TEST(AgeTest, KeepsWhatTheWorkedExamplesKeep) {
    const plat::DateTime today = plat::EncodeDate(2026, 3, 14);
    struct Case {
        plat::DateTime date;
        int days;
        bool kept;
    };
    const Case cases[] = {
        {At(2026, 3, 13, 23), 1, false},
        {At(2026, 3, 14, 9), 1, false},
        {At(2026, 3, 14, 15), 1, true},
        {At(2026, 3, 13, 23), 2, true},
        {At(2026, 3, 13, 11), 2, false},
        {At(2026, 3, 10, 18), 5, true},
        {At(2026, 3, 10, 11), 5, false},
        {At(2026, 3, 14, 0), 0, false},
        {At(2026, 3, 14, 23, 59), 0, false},
        {At(2026, 3, 15, 12, 1), 0, true},
        // An exact half goes to the even day number: 15 March is even, 14 and 10 March odd.
        {At(2026, 3, 15, 12), 0, false},
        {At(2026, 3, 14, 12), 1, true},
        {At(2026, 3, 10, 12), 5, true},
        {At(2026, 3, 11, 0), 5, true},
        {0, 5, false}, // no Date field
        {1e300, 5, false},
    };
    ASSERT_EQ(std::int64_t(plat::EncodeDate(2026, 3, 15)) % 2, 0);
    for (const auto& c : cases) {
        EXPECT_EQ(KeepMessage(today, c.date, c.days), c.kept)
            << DateTimeText(c.date) << " with " << c.days << " days";
    }
    // The table of the days to leave, as the first kept rounded day.
    for (int days = 0; days <= 5; ++days) {
        plat::DateTime first = today + 2 - days;
        EXPECT_TRUE(KeepMessage(today, first - 0.5 + 1e-6, days)) << days;
        EXPECT_FALSE(KeepMessage(today, first - 0.5 - 1e-6, days)) << days;
    }
}

TEST(DateTimeText, IsTheShortDateAndTheLongTimeWithoutZone) {
    QLocale saved;
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    EXPECT_EQ(DateTimeText(At(2026, 3, 14, 15, 7) + 9.0 / 86400), "3/14/26 3:07:09 PM");
    EXPECT_EQ(DateTimeText(plat::EncodeDate(2026, 3, 14)), "3/14/26") << "midnight: no time";
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    EXPECT_EQ(DateTimeText(At(2026, 3, 14, 15, 7)), "14.03.26 15:07:00");
    EXPECT_EQ(DateTimeText(At(2026, 3, 15, 0, 0) + 1.0 / 86400), "15.03.26 00:00:01");
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    EXPECT_EQ(DateTimeText(At(2026, 3, 15, 9, 30)), "3/15/26 9:30:00 AM") << "the day anew";
    // Before 1970 the day is counted down, not toward zero.
    EXPECT_EQ(DateTimeText(At(1969, 12, 31, 23, 59) + 59.0 / 86400), "12/31/69 11:59:59 PM");
    EXPECT_EQ(DateTimeText(plat::EncodeDate(1970, 1, 1)), "1/1/70");
    QLocale::setDefault(saved);
}

TEST(SizeText, UsesTheUnitThatKeepsTheNumberBelow1024) {
    struct Case {
        std::int64_t octets;
        const char* text;
    };
    const Case cases[] = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.0 KB"},
        {1536, "1.5 KB"},
        {1048524, "1023.9 KB"},
        {1048575, "1.0 MB"}, // not "1024.0 KB"
        {1468006, "1.4 MB"},
        {std::int64_t(5) << 30, "5.0 GB"},
        {std::int64_t(3) << 40, "3072.0 GB"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SizeText(c.octets), c.text) << c.octets;
    }
}

// ---- End to end against the real server ----

class Passes : public WindowTest {
protected:
    Passes() {
        // A fixed zone three hours east of UTC, no daylight saving: the test's dates are local.
        const char* zone = std::getenv("TZ");
        FSavedZone = zone ? zone : "";
        FHadZone = zone != nullptr;
        ::setenv("TZ", "XYZ-3", 1);
        ::tzset();
    }
    ~Passes() override {
        if (FHadZone) {
            ::setenv("TZ", FSavedZone.c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

    static std::time_t LocalMidnight() {
        std::time_t now = ::time(nullptr);
        std::tm local{};
        ::localtime_r(&now, &local);
        local.tm_hour = local.tm_min = local.tm_sec = 0;
        return ::mktime(&local);
    }
    // The window's date value of a moment, in the fixed zone.
    static plat::DateTime LocalValue(std::time_t moment) {
        return plat::UnixMsToDateTime((std::int64_t(moment) + 3 * 3600) * 1000);
    }

    // A fresh session for every scan: Disconnect, a moment of idling as between a user's
    // clicks, then Connect.
    void Scan(int days) {
        Click(form->btnDisconnect);
        testsupport::ProcessUntil([] { return false; }, 30);
        boxes.boxes.clear();
        form->cbDays->setCurrentIndex(days);
        ConnectTo(server.Host(), server.Port(), server.User(), server.Password());
        ASSERT_THAT(boxes.Texts(), ElementsAre("Completed.")) << server.LogText();
    }

    struct Mail {
        std::string subject;
        std::time_t date; // 0: no readable date
        std::string name;
    };
    void FillMailbox() {
        std::time_t midnight = LocalMidnight();
        mails = {
            {"Six days ago", midnight - 6 * 86400 + 10 * 3600, {}},
            {"Three days ago", midnight - 3 * 86400 + 10 * 3600, {}},
            {"Yesterday 23:00", midnight - 3600, {}},
            {"Today 09:00", midnight + 9 * 3600, {}},
            {"Today 15:00", midnight + 15 * 3600, {}},
            {"No date", 0, {}},
            {"Bad date", 0, {}},
        };
        for (auto& mail : mails) {
            if (mail.date != 0) {
                mail.name = server.AddMessage(testsupport::MakeMessage(mail.subject, mail.date));
            } else if (mail.subject == "No date") {
                mail.name = server.AddMessage("From: a@example.org\nSubject: No date\n\nHello.\n");
            } else {
                mail.name = server.AddMessage(
                    "From: a@example.org\nSubject: Bad date\nDate: the day after tomorrow\n\n.\n");
            }
        }
        server.Start();
    }

    testsupport::DovecotServer server;
    std::vector<Mail> mails;

private:
    std::string FSavedZone;
    bool FHadZone = false;
};

TEST_F(Passes, TheScanKeepsWhatTheDaysToLeaveSay) {
    FillMailbox();
    std::time_t now = ::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    const bool afternoon = local.tm_hour >= 12; // the unreadable date counts as now
    struct Case {
        int days;
        std::vector<int> kept; // in scan order, from the last message down
    };
    std::vector<Case> cases = {
        {0, {}},
        {1, afternoon ? std::vector<int>{6, 4} : std::vector<int>{4}},
        {2, {6, 4, 3, 2}},
        {5, {6, 4, 3, 2, 1}},
    };
    OpenForm();
    for (const auto& c : cases) {
        Scan(c.days);
        EXPECT_EQ(form->edtMsgCount->text(), "7");
        EXPECT_THAT(ListIndices(), ElementsAreArray(c.kept)) << c.days << " days";
        std::vector<std::string> lines;
        for (int index : c.kept) {
            if (index != 6) {
                lines.push_back(mails[std::size_t(index)].subject + "; " +
                                DateTimeText(LocalValue(mails[std::size_t(index)].date)));
            }
        }
        std::vector<std::string> shown = ListLines();
        if (!c.kept.empty() && c.kept.front() == 6) {
            EXPECT_THAT(shown.front(), testing::StartsWith("Bad date; "));
            shown.erase(shown.begin());
        }
        EXPECT_EQ(shown, lines) << c.days << " days";
        EXPECT_EQ(form->ProgressBar->value(), 7);
        EXPECT_EQ(form->ProgressBar->maximum(), 7);
    }
}

// The same mailbox scanned with commands ahead of their replies and, through a relay that hides
// PIPELINING, one at a time: the lists are the same, line for line.
TEST_F(Passes, AScanOneCommandAtATimeListsWhatAPipelinedScanLists) {
    std::time_t midnight = LocalMidnight();
    for (int i = 0; i < 40; ++i) {
        server.AddMessage(testsupport::MakeMessage("Mail " + std::to_string(i),
                                                   midnight - (i % 7) * 86400 + i * 60));
    }
    FillMailbox();
    testsupport::DelayRelay serial(server.Port(), std::chrono::milliseconds(0), true);
    OpenForm();
    std::vector<std::vector<std::string>> lists;
    for (std::uint16_t port : {server.Port(), serial.Port()}) {
        Click(form->btnDisconnect);
        boxes.boxes.clear();
        form->cbDays->setCurrentIndex(3);
        ConnectTo(server.Host(), port, server.User(), server.Password());
        ASSERT_THAT(boxes.Texts(), ElementsAre("Completed."));
        EXPECT_EQ(form->clPOP3.HasCapability("PIPELINING"), port == server.Port());
        EXPECT_EQ(form->ProgressBar->value(), 47);
        // The unreadable date reads as the moment of the scan.
        std::vector<std::string> lines = ListLines();
        std::erase_if(lines,
                      [](const std::string& line) { return line.starts_with("Bad date; "); });
        lists.push_back(lines);
    }
    EXPECT_GT(lists[0].size(), 10u);
    EXPECT_EQ(lists[0], lists[1]);
}

TEST_F(Passes, CleanAccountDeletesWhatTheScanDidNotKeepOnlyWhenAnsweredYes) {
    FillMailbox();
    OpenForm();
    Scan(2);
    boxes.boxes.clear();
    Click(form->btnClean); // answered No
    EXPECT_THAT(boxes.Texts(), ElementsAre(AreYouSure));
    EXPECT_EQ(boxes.boxes[0].caption, "Confirm");
    // The server's sizes of what goes; the lines of what goes, as the list would show them.
    EXPECT_THAT(
        boxes.boxes[0].informative,
        testing::MatchesRegex("3 of 7 messages \\([0-9.]+ (B|KB)\\) will be deleted; 4 stay\\."));
    EXPECT_EQ(boxes.boxes[0].details(),
              "No date; (no date)\n" + MessageLine("Three days ago", LocalValue(mails[1].date)) +
                  "\n" + MessageLine("Six days ago", LocalValue(mails[0].date)));
    Click(form->btnDisconnect);
    EXPECT_EQ(server.MaildirFiles().size(), 7u) << "nothing deleted";

    Scan(2);
    boxes.boxes.clear();
    boxes.Answer(ui::BoxAnswer::Yes);
    Click(form->btnClean);
    EXPECT_THAT(boxes.Texts(), ElementsAre(AreYouSure, "Completed."));
    EXPECT_EQ(ListCount(*form), 4) << "the list stays as the scan left it";
    Click(form->btnDisconnect);
    std::vector<std::string> kept;
    for (int index : {2, 3, 4, 6}) {
        kept.push_back(mails[std::size_t(index)].name);
    }
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(server.MaildirFiles(), kept);
}

// ---- Faults, with the scripted server ----

class PassFaults : public WindowTest {
protected:
    // Clean Account answered Yes completes, then Disconnect ends the script.
    void CleanThenDisconnect(ScriptedServer& server) {
        boxes.boxes.clear();
        boxes.Answer(ui::BoxAnswer::Yes);
        Click(form->btnClean);
        EXPECT_THAT(boxes.Texts(), ElementsAre(AreYouSure, "Completed."));
        Click(form->btnDisconnect);
        EXPECT_TRUE(server.WaitFinished());
        EXPECT_THAT(server.Problems(), IsEmpty());
    }
};

TEST_F(PassFaults, StopDuringTheScanListsOnlyTheExaminedAndCleanLeavesTheRest) {
    ScriptedServer server;
    Login(server, 5)
        .Expect("TOP 5 0")
        .Send(HeaderReply("Young", "Tue, 01 Jan 2030 10:00:00 +0000"))
        .Expect("TOP 4 0")
        .Pause(std::chrono::milliseconds(400)) // Stop is clicked meanwhile
        .Send(HeaderReply("Old", LongAgo))
        // Asked for before the stop, one command on the link at a time: read and dropped.
        .Expect("TOP 3 0")
        .Send(HeaderReply("Dropped", LongAgo))
        .Expect("DELE 4") // the one examined message that was not listed
        .Send("+OK marked\r\n")
        .Expect("QUIT")
        .Send("+OK bye\r\n");
    server.Start();
    OpenForm();
    form->cbDays->setCurrentIndex(5);
    // Once the first is examined: the reply for the second is held back then.
    When([&] { return form->ProgressBar->value() == 1; }, [&] { Click(form->btnStop); });
    ConnectTo(server.Host(), server.Port(), "", "x");
    EXPECT_THAT(boxes.Texts(), ElementsAre("Stopped."));
    EXPECT_THAT(ListIndices(), ElementsAre(4));
    EXPECT_THAT(ListLines(), ElementsAre(testing::StartsWith("Young; ")));
    EXPECT_EQ(form->ProgressBar->value(), 2);
    CleanThenDisconnect(server);
    EXPECT_THAT(server.Received(), ElementsAre("CAPA", "USER ", "PASS x", "STAT", "LIST", "CAPA",
                                               "TOP 5 0", "TOP 4 0", "TOP 3 0", "DELE 4", "QUIT"));
}

// A server that trickles a header without ending it, and a user who keeps moving the mouse: the
// pass ends one time-out after Stop, with "Stopped.", the connection shut; a second press of
// Stop shuts it at once. The next Connect has its full time again.
TEST_F(PassFaults, StopEndsAPassTheServerHoldsWithinTheTimeOutAndASecondStopAtOnce) {
    struct Case {
        bool pressAgain; // every 300 ms with the mouse
        qint64 atLeastMs, belowMs;
    } cases[] = {
        {false, 1950, 6000}, // the reply's own limit would be 20 s
        {true, 250, 1500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pressAgain ? "pressed again" : "pressed once");
        boxes.boxes.clear();
        ScriptedServer server;
        Login(server, 3)
            .Expect("TOP 3 0")
            .Send("+OK\r\nSubject: never ends\r\n")
            .Trickle("X", std::chrono::milliseconds(100));
        Login(server, 1)
            .Expect("TOP 1 0")
            .Pause(std::chrono::milliseconds(300))
            .Send(HeaderReply("Old", LongAgo))
            .Expect("QUIT")
            .Send("+OK bye\r\n");
        server.Start();
        OpenForm();
        form->clPOP3.SetTimeOut(2);
        QElapsedTimer sincePress;
        QTimer pester; // as an impatient user would
        QObject::connect(&pester, &QTimer::timeout, [&] {
            if (c.pressAgain) {
                Click(form->btnStop);
            }
            QTest::mouseMove(form->lbMessages, QPoint(5 + int(sincePress.elapsed() % 50), 5));
        });
        When(HasReceived(server, "TOP 3 0"), [&] {
            sincePress.start();
            Click(form->btnStop);
            pester.start(300);
        });
        qint64 endedAfter = -1;
        boxes.onBox = [&](const ui::BoxRequest&) { endedAfter = sincePress.elapsed(); };
        ConnectTo(server.Host(), server.Port(), "", "x");
        pester.stop();
        EXPECT_THAT(boxes.Texts(), ElementsAre("Stopped."));
        EXPECT_GE(endedAfter, c.atLeastMs);
        EXPECT_LT(endedAfter, c.belowMs);
        EXPECT_FALSE(form->clPOP3.Active()) << "shut as on a time-out";
        EXPECT_EQ(Caption(), "Vantrel");
        EXPECT_FALSE(form->Busy());
        EXPECT_EQ(ListCount(*form), 0);
        EXPECT_EQ(form->ProgressBar->value(), 0) << "the message in hand was not examined";

        boxes.boxes.clear();
        boxes.onBox = nullptr;
        Click(form->btnConnect);
        EXPECT_THAT(boxes.Texts(), ElementsAre("Completed."));
        EXPECT_EQ(form->edtMsgCount->text(), "1");
        Click(form->btnDisconnect);
        EXPECT_TRUE(server.WaitFinished());
        EXPECT_THAT(server.Problems(), IsEmpty());
    }
}

// The same while the scan still asks for the sizes, before any header.
TEST_F(PassFaults, StopEndsAPassHeldBeforeItsFirstHeader) {
    ScriptedServer server;
    testsupport::PlainLogin(server, "", "x")
        .Expect("STAT")
        .Send("+OK 3 3000\r\n")
        .Expect("LIST")
        .Send("+OK\r\n1 1000\r\n")
        .Trickle("2", std::chrono::milliseconds(100));
    server.Start();
    OpenForm();
    form->clPOP3.SetTimeOut(1);
    When(HasReceived(server, "LIST"), [&] { Click(form->btnStop); });
    ConnectTo(server.Host(), server.Port(), "", "x");
    EXPECT_THAT(boxes.Texts(), ElementsAre("Stopped."));
    EXPECT_FALSE(form->clPOP3.Active());
    EXPECT_FALSE(form->Busy());
    EXPECT_EQ(form->edtMsgCount->text(), "3");
    EXPECT_TRUE(server.WaitFinished());
    EXPECT_THAT(server.Received(), ElementsAre("CAPA", "USER ", "PASS x", "STAT", "LIST"));
}

TEST_F(PassFaults, StopDuringTheCleanPassEndsAfterTheCurrentDeletion) {
    ScriptedServer server;
    OldHeaders(Login(server, 3), 3)
        .Expect("DELE 3")
        .Pause(std::chrono::milliseconds(300))
        .Send("+OK marked\r\n");
    server.Start();
    OpenForm();
    ConnectTo(server.Host(), server.Port(), "", "x");
    boxes.boxes.clear();
    boxes.Answer(ui::BoxAnswer::Yes);
    When(HasReceived(server, "DELE 3"), [&] { Click(form->btnStop); });
    Click(form->btnClean);
    EXPECT_THAT(boxes.Texts(), ElementsAre(AreYouSure, "Stopped."));
    EXPECT_EQ(server.Received().back(), "DELE 3");
    EXPECT_EQ(form->ProgressBar->value(), 1);
    EXPECT_FALSE(form->Busy());
}

TEST_F(PassFaults, AnErrorEndsThePassWithTheErrorBoxAndKeepsWhatWasDone) {
    ScriptedServer server;
    Login(server, 3)
        .Expect("TOP 3 0")
        .Send(HeaderReply("Young", "Tue, 01 Jan 2030 10:00:00 +0000"))
        .Expect("TOP 2 0")
        // Time for the window to ask for TOP 1 before the error is in, as it does on a real link.
        .Pause(std::chrono::milliseconds(200))
        .Send("-ERR no such message\r\n")
        .Expect("TOP 1 0") // asked for before the error came: read and dropped
        .Send(HeaderReply("Dropped", "Tue, 01 Jan 2030 10:00:00 +0000"));
    server.Start();
    OpenForm();
    form->cbDays->setCurrentIndex(5);
    ConnectTo(server.Host(), server.Port(), "", "x");
    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_EQ(boxes.boxes[0].kind, ui::BoxKind::Error);
    EXPECT_EQ(boxes.boxes[0].text, "The mail server return error message: -ERR no such message.");
    EXPECT_FALSE(form->Busy());
    EXPECT_EQ(form->edtMsgCount->text(), "3");
    EXPECT_THAT(ListIndices(), ElementsAre(2));
    EXPECT_EQ(Caption(), "Vantrel (Connected)");

    // The clean pass after the error touches only the examined message, which is listed:
    // nothing to ask.
    boxes.boxes.clear();
    Click(form->btnClean);
    EXPECT_THAT(boxes.Texts(), ElementsAre("No message will be deleted; all 3 stay."));
    // TOP 1 goes out only if it was asked for before the error came in; a stalled test thread
    // may take both replies in one turn. Either way nothing is deleted.
    EXPECT_THAT(server.Received(), AnyOf(ElementsAre("CAPA", "USER ", "PASS x", "STAT", "LIST",
                                                     "CAPA", "TOP 3 0", "TOP 2 0", "TOP 1 0"),
                                         ElementsAre("CAPA", "USER ", "PASS x", "STAT", "LIST",
                                                     "CAPA", "TOP 3 0", "TOP 2 0")));
}

TEST_F(PassFaults, AnEndlessHeaderEndsTheScanAtTheReplyLimitAndNothingIsDeleted) {
    ScriptedServer server;
    Login(server, 3)
        .Expect("TOP 3 0")
        .Send(HeaderReply("Old 3", LongAgo))
        .Expect("TOP 2 0")
        .Send("+OK\r\n")
        .SendRepeated("X-Filler: " + std::string(200, 'f') + "\r\n", 4 * MaxReplyLength);
    server.Start();
    OpenForm();
    ConnectTo(server.Host(), server.Port(), "", "x");
    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_EQ(boxes.boxes[0].kind, ui::BoxKind::Error);
    EXPECT_EQ(boxes.boxes[0].text, "The mail server's reply is too long.");
    EXPECT_FALSE(form->Busy());
    // Shut as after a time-out; the caption says so only at the next Connect or Disconnect.
    EXPECT_FALSE(form->clPOP3.Active());
    EXPECT_EQ(Caption(), "Vantrel (Connected)");
    EXPECT_EQ(ListCount(*form), 0);
    // The examined old message is not deleted behind the user's back, nor anything else.
    boxes.boxes.clear();
    Click(form->btnClean);
    EXPECT_THAT(boxes.Texts(), ElementsAre(NothingToDelete));
    EXPECT_TRUE(server.WaitFinished());
    // The next command waited for the reply that never ended.
    EXPECT_THAT(server.Received(), ElementsAre("CAPA", "USER ", "PASS x", "STAT", "LIST", "CAPA",
                                               "TOP 3 0", "TOP 2 0"));
}

TEST_F(PassFaults, ARefusedCountInANewSessionLeavesNothingForCleanAccount) {
    ScriptedServer server;
    OldHeaders(Login(server, 2), 2).Expect("QUIT").Send("+OK bye\r\n").Disconnect();
    testsupport::Capabilities(server.Send("+OK ready\r\n"))
        .Expect("USER ")
        .Send("+OK\r\n")
        .Expect("PASS x")
        .Send("+OK\r\n")
        .Expect("STAT")
        .Send("-ERR mailbox locked\r\n");
    server.Start();
    OpenForm();
    ConnectTo(server.Host(), server.Port(), "", "x");
    ASSERT_THAT(boxes.Texts(), ElementsAre("Completed."));
    boxes.boxes.clear();
    Click(form->btnConnect); // the next session cannot count its messages
    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_EQ(boxes.boxes[0].kind, ui::BoxKind::Error);
    EXPECT_EQ(form->MsgCount(), 2) << "the count of the last scan stays";
    form->clPOP3.SetTimeOut(2); // a DELE would go unanswered: fail fast
    // The old session's scan says nothing about this session's messages: none is deleted.
    boxes.boxes.clear();
    Click(form->btnClean);
    EXPECT_THAT(boxes.Texts(), ElementsAre("No message will be deleted; all 2 stay."));
    EXPECT_FALSE(form->Busy());
    EXPECT_THAT(server.Received(), testing::Not(testing::Contains(testing::StartsWith("DELE"))));
}

// A count that is no count ends Connect with an error before any TOP; Clean Account then has
// nothing to delete.
TEST_F(PassFaults, ACountThatIsNoCountIsAnError) {
    const char* const counts[] = {"-1", "-2147483648", "2147483648", "many"};
    ScriptedServer server;
    for (const char* count : counts) {
        testsupport::PlainLogin(server, "", "x")
            .Expect("STAT")
            .Send(std::string("+OK ") + count + " 0\r\n")
            .Expect("QUIT") // the connection stays usable: the next Connect ends it
            .Send("+OK bye\r\n")
            .Disconnect();
    }
    server.Start();
    OpenForm();
    for (const char* count : counts) {
        SCOPED_TRACE(count);
        boxes.boxes.clear();
        ConnectTo(server.Host(), server.Port(), "", "x");
        ASSERT_EQ(boxes.boxes.size(), 1u);
        EXPECT_EQ(boxes.boxes[0].kind, ui::BoxKind::Error);
        EXPECT_EQ(boxes.boxes[0].text, "The mail server's reply is not valid.");
        EXPECT_EQ(form->MsgCount(), 0);
        EXPECT_EQ(form->edtMsgCount->text(), "0");
        EXPECT_FALSE(form->Busy());
        boxes.boxes.clear();
        Click(form->btnClean);
        EXPECT_THAT(boxes.Texts(), ElementsAre(NothingToDelete));
    }
    Click(form->btnDisconnect);
    EXPECT_TRUE(server.WaitFinished());
    EXPECT_THAT(server.Problems(), IsEmpty());
    EXPECT_THAT(server.Received(), testing::Not(testing::Contains(testing::StartsWith("TOP"))));
}

// The largest count the protocol allows, and the first header refused: the scan examined
// nothing, so Clean Account deletes nothing and visits nothing (it returns at once; before, it
// walked all 2^31 - 1 indices with the window frozen).
TEST_F(PassFaults, CleanAccountAfterAFailedFirstHeaderOfAHugeCountDeletesNothing) {
    ScriptedServer server;
    Login(server, 2147483647, "-ERR no sizes\r\n")
        .Expect("TOP 2147483647 0")
        .Send("-ERR no such message\r\n")
        .Expect("TOP 2147483646 0") // asked for before the error came
        .Send("-ERR no such message either\r\n")
        .Expect("QUIT")
        .Send("+OK bye\r\n");
    server.Start();
    OpenForm();
    ConnectTo(server.Host(), server.Port(), "", "x");
    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_EQ(boxes.boxes[0].text, "The mail server return error message: -ERR no such message.");
    EXPECT_EQ(form->MsgCount(), 2147483647);
    boxes.boxes.clear();
    Click(form->btnClean);
    EXPECT_THAT(boxes.Texts(), ElementsAre("No message will be deleted; all 2147483647 stay."));
    EXPECT_EQ(form->ProgressBar->value(), 0);
    Click(form->btnDisconnect);
    EXPECT_TRUE(server.WaitFinished());
    EXPECT_THAT(server.Problems(), IsEmpty());
    EXPECT_THAT(server.Received(), testing::Not(testing::Contains(testing::StartsWith("DELE"))));
}

TEST_F(PassFaults, CleanAccountWithNothingToDeleteSaysSoWithoutAQuestion) {
    const std::string future = "Tue, 01 Jan 2030 10:00:00 +0000";
    struct Case {
        int count;
        std::string box;
    } cases[] = {
        {1, "No message will be deleted; the message stays."},
        {3, "No message will be deleted; all 3 stay."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        ScriptedServer server;
        Login(server, c.count);
        for (int n = c.count; n >= 1; --n) {
            server.Expect("TOP " + std::to_string(n) + " 0").Send(HeaderReply("Kept", future));
        }
        server.Expect("QUIT").Send("+OK bye\r\n");
        server.Start();
        OpenForm();
        form->cbDays->setCurrentIndex(5);
        ConnectTo(server.Host(), server.Port(), "", "x");
        boxes.boxes.clear();
        boxes.Answer(ui::BoxAnswer::Yes); // would delete nothing anyway
        Click(form->btnClean);
        ASSERT_EQ(boxes.boxes.size(), 1u);
        EXPECT_EQ(boxes.boxes[0].kind, ui::BoxKind::Information);
        EXPECT_EQ(boxes.boxes[0].text, c.box);
        Click(form->btnDisconnect);
        EXPECT_TRUE(server.WaitFinished());
        EXPECT_THAT(server.Problems(), IsEmpty()) << "no DELE";
    }
}

TEST_F(PassFaults, ASecondCleanAccountIsRefusedByTheServer) {
    ScriptedServer server;
    OldHeaders(Login(server, 1), 1)
        .Expect("DELE 1")
        .Send("+OK marked\r\n")
        .Expect("DELE 1")
        .Send("-ERR message 1 already deleted\r\n");
    server.Start();
    OpenForm();
    ConnectTo(server.Host(), server.Port(), "", "x");
    boxes.boxes.clear();
    boxes.Answer(ui::BoxAnswer::Yes);
    boxes.Answer(ui::BoxAnswer::Yes);
    Click(form->btnClean);
    Click(form->btnClean);
    EXPECT_THAT(boxes.Texts(),
                ElementsAre(AreYouSure, "Completed.", AreYouSure,
                            "The mail server return error message: -ERR message 1 already "
                            "deleted."));
    EXPECT_FALSE(form->Busy());
}

TEST_F(PassFaults, CleanAccountAfterDisconnectOrDuringAPassDoesNotDelete) {
    ScriptedServer server;
    Login(server, 2)
        .Expect("TOP 2 0")
        .Pause(std::chrono::milliseconds(300)) // Clean Account is clicked meanwhile
        .Send(HeaderReply("Young", "Tue, 01 Jan 2030 10:00:00 +0000"));
    OldHeaders(server, 1).Expect("QUIT").Send("+OK bye\r\n");
    server.Start();
    OpenForm();
    form->cbDays->setCurrentIndex(5);
    When(HasReceived(server, "TOP 2 0"), [&] { Click(form->btnClean); });
    ConnectTo(server.Host(), server.Port(), "", "x");
    EXPECT_THAT(boxes.Texts(), ElementsAre("Completed.")) << "no box for the refused click";
    Click(form->btnDisconnect);
    EXPECT_EQ(ListCount(*form), 1);
    boxes.boxes.clear();
    Click(form->btnClean);
    EXPECT_THAT(boxes.Texts(), ElementsAre(NothingToDelete));
    EXPECT_TRUE(server.WaitFinished());
    EXPECT_THAT(server.Received(), testing::Not(testing::Contains(testing::StartsWith("DELE"))));
}

TEST_F(PassFaults, SaveProfileWorksWhileAPassRuns) {
    ScriptedServer server;
    Login(server, 1)
        .Expect("TOP 1 0")
        .Pause(std::chrono::milliseconds(300))
        .Send(HeaderReply("Old", LongAgo));
    server.Start();
    OpenForm();
    When(HasReceived(server, "TOP 1 0"), [&] { Click(form->btnSaveProfile); });
    ConnectTo(server.Host(), server.Port(), "", "x");
    EXPECT_THAT(boxes.Texts(), ElementsAre("Completed."));
    EXPECT_NE(testsupport::ReadFile(ProfileName()).find("host=127.0.0.1\n"), std::string::npos);
}

TEST_F(PassFaults, AnEmptyMailbox) {
    ScriptedServer server;
    Login(server, 0);
    server.Start();
    OpenForm();
    form->Messages->Add("left from before", 0, 0);
    ConnectTo(server.Host(), server.Port(), "", "x");
    EXPECT_THAT(boxes.Texts(), ElementsAre("Completed."));
    EXPECT_EQ(form->edtMsgCount->text(), "0");
    EXPECT_EQ(ListCount(*form), 0);
    boxes.boxes.clear();
    Click(form->btnClean);
    EXPECT_THAT(boxes.Texts(), ElementsAre(NothingToDelete));
}

TEST_F(PassFaults, TheDaysToLeaveAreReadAnewForEveryMessage) {
    const std::string now = MailDateNow();
    ScriptedServer server;
    Login(server, 2)
        .Expect("TOP 2 0")
        .Pause(std::chrono::milliseconds(300))
        .Send(HeaderReply("First", now))
        .Expect("TOP 1 0")
        .Pause(std::chrono::milliseconds(300))
        .Send(HeaderReply("Second", now));
    server.Start();
    OpenForm();
    form->cbDays->setCurrentIndex(5);
    // Once the first message is listed, while the reply for the second is held back.
    When([&] { return ListCount(*form) == 1; }, [&] { form->cbDays->setCurrentIndex(-1); });
    ConnectTo(server.Host(), server.Port(), "", "x");
    EXPECT_THAT(ListIndices(), ElementsAre(1)) << "no selection reads as 0 days";
}

// A mailbox of six: the scan keeps two young ones, examines two old ones and is stopped before
// the last two.
class Confirmation : public WindowTest {
protected:
    // `deletions`: the DELE lines the clean pass will send, each answered.
    void ScanAndStop(const std::string& listReply, const std::vector<std::string>& deletions = {}) {
        Login(server, 6, listReply)
            .Expect("TOP 6 0")
            .Send(HeaderReply("Young 6", Young))
            .Expect("TOP 5 0")
            .Send(HeaderReply("Old 5", LongAgo))
            .Expect("TOP 4 0")
            .Send(HeaderReply("Young 4", Young))
            .Expect("TOP 3 0")
            .Pause(std::chrono::milliseconds(300)) // Stop is clicked meanwhile
            .Send(HeaderReply("Old 3", LongAgo))
            .Expect("TOP 2 0") // asked for before the stop: read and dropped
            .Send(HeaderReply("Old 2", LongAgo));
        for (const std::string& line : deletions) {
            server.Expect(line).Send("+OK marked\r\n");
        }
        server.Start();
        OpenForm();
        form->cbDays->setCurrentIndex(5);
        When([&] { return form->ProgressBar->value() == 3; }, [&] { Click(form->btnStop); });
        ConnectTo(server.Host(), server.Port(), "", "x");
        ASSERT_THAT(boxes.Texts(), ElementsAre("Stopped."));
        ASSERT_THAT(ListIndices(), ElementsAre(5, 3));
        boxes.boxes.clear();
    }
    static std::string OldLine(const std::string& subject) {
        return MessageLine(subject, ParseMailDate(LongAgo));
    }

    const std::string Young = "Tue, 01 Jan 2030 10:00:00 +0000";
    ScriptedServer server;
};

TEST_F(Confirmation, TellsHowManyGoWithTheirSizeAndListsThemHighestFirst) {
    ScanAndStop(ListReply(6));
    Click(form->btnClean); // answered No
    ASSERT_THAT(boxes.Texts(), ElementsAre(AreYouSure));
    EXPECT_EQ(boxes.boxes[0].informative,
              "2 of 6 messages (7.8 KB) will be deleted; 4 stay. The scan did not examine 2 "
              "messages; they are left alone.");
    EXPECT_EQ(boxes.boxes[0].details(), OldLine("Old 5") + "\n" + OldLine("Old 3"));
    EXPECT_THAT(server.Received(), testing::Not(testing::Contains(testing::StartsWith("DELE"))));
}

TEST_F(Confirmation, ARefusedListGivesTheCountsAlone) {
    ScanAndStop("-ERR no LIST here\r\n", {"DELE 5", "DELE 3"});
    boxes.Answer(ui::BoxAnswer::Yes);
    Click(form->btnClean);
    ASSERT_THAT(boxes.Texts(), ElementsAre(AreYouSure, "Completed."));
    EXPECT_EQ(boxes.boxes[0].informative,
              "2 of 6 messages will be deleted; 4 stay. The scan did not examine 2 messages; they "
              "are left alone.");
    EXPECT_EQ(boxes.boxes[0].details(), OldLine("Old 5") + "\n" + OldLine("Old 3"));
    EXPECT_EQ(server.Received().back(), "DELE 3");
    EXPECT_THAT(server.Problems(), IsEmpty());
}

TEST_F(Confirmation, TheRealBoxShowsTheLineAndItsDetails) {
    ScanAndStop(ListReply(6));
    // The real box this time, photographed with its details open and then answered No.
    ui::BoxHandler recorder = ui::SetBoxHandler({});
    QString informative, details;
    testsupport::Soon([&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        ASSERT_NE(box, nullptr);
        informative = box->informativeText();
        // A screen reader finds the question and the line under it in the box.
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(box);
        ASSERT_NE(accessible, nullptr);
        std::vector<std::string> heard;
        std::function<void(QAccessibleInterface*)> listen = [&](QAccessibleInterface* node) {
            heard.push_back(node->text(QAccessible::Name).toStdString());
            heard.push_back(node->text(QAccessible::Value).toStdString());
            for (int i = 0; i < node->childCount(); ++i) {
                listen(node->child(i));
            }
        };
        listen(accessible);
        EXPECT_THAT(heard, testing::Contains(AreYouSure));
        EXPECT_THAT(heard, testing::Contains(informative.toStdString()));
        for (QAbstractButton* button : box->buttons()) {
            if (box->buttonRole(button) == QMessageBox::ActionRole) {
                button->click(); // "Show Details..."
            }
        }
        QCoreApplication::processEvents();
        details = box->detailedText(); // made as they are opened
        std::filesystem::path folder =
            std::filesystem::path(plat::ExecutableFileName()).parent_path().parent_path() /
            "screenshots";
        std::filesystem::create_directories(folder);
        EXPECT_TRUE(
            box->grab().save(QString::fromStdString((folder / "confirm-clean.png").string())));
        QTest::keyClick(box, Qt::Key_Escape);
    });
    Click(form->btnClean);
    ui::SetBoxHandler(std::move(recorder));
    EXPECT_EQ(informative.toStdString(),
              "2 of 6 messages (7.8 KB) will be deleted; 4 stay. The scan did not examine 2 "
              "messages; they are left alone.");
    EXPECT_EQ(details.toStdString(), OldLine("Old 5") + "\n" + OldLine("Old 3"));
    EXPECT_THAT(boxes.Texts(), IsEmpty()) << "Escape answered No: nothing ran";
}

// ---- Commands sent ahead of their replies ----

TEST_F(PassFaults, StopDuringAPipelinedScanDropsTheRepliesAskedForAndTheSessionGoesOn) {
    ScriptedServer server;
    Login(server, 5, {}, Pipelining);
    for (int n = 5; n >= 1; --n) {
        server.Expect("TOP " + std::to_string(n) + " 0"); // all at once
    }
    server.Send(HeaderReply("Young", "Tue, 01 Jan 2030 10:00:00 +0000"))
        .Pause(std::chrono::milliseconds(400)) // Stop is clicked meanwhile
        .Send(HeaderReply("Old", LongAgo) +
              HeaderReply("Young 3", "Tue, 01 Jan 2030 10:00:00 +0000") +
              HeaderReply("Young 2", "Tue, 01 Jan 2030 10:00:00 +0000") +
              HeaderReply("Young 1", "Tue, 01 Jan 2030 10:00:00 +0000"))
        .Expect("DELE 4") // the one examined message that was not listed
        .Send("+OK marked\r\n")
        .Expect("QUIT")
        .Send("+OK bye\r\n");
    server.Start();
    OpenForm();
    form->cbDays->setCurrentIndex(5);
    When([&] { return form->ProgressBar->value() == 1; }, [&] { Click(form->btnStop); });
    ConnectTo(server.Host(), server.Port(), "", "x");
    EXPECT_THAT(boxes.Texts(), ElementsAre("Stopped."));
    EXPECT_THAT(ListIndices(), ElementsAre(4)) << "the replies behind the stop are not examined";
    EXPECT_EQ(form->ProgressBar->value(), 2);
    CleanThenDisconnect(server);
    EXPECT_THAT(server.Received(),
                ElementsAre("CAPA", "USER ", "PASS x", "STAT", "LIST", "CAPA", "TOP 5 0", "TOP 4 0",
                            "TOP 3 0", "TOP 2 0", "TOP 1 0", "DELE 4", "QUIT"));
}

TEST_F(PassFaults, StopDuringAPipelinedCleanPassReadsTheDeletionsInFlightAndSendsNoMore) {
    const int count = 20;
    ScriptedServer server;
    Login(server, count, {}, Pipelining);
    std::string headers;
    for (int n = count; n >= 1; --n) {
        server.Expect("TOP " + std::to_string(n) + " 0");
        headers += HeaderReply("Old " + std::to_string(n), LongAgo);
    }
    server.Send(headers);
    // Every deletion was confirmed, so all go out in the first window.
    for (int n = count; n >= 1; --n) {
        server.Expect("DELE " + std::to_string(n));
    }
    // Stop is clicked while the second confirmation is awaited; the rest are read after it.
    server.Send("+OK marked\r\n").Pause(std::chrono::milliseconds(400));
    std::string marked;
    for (int i = 1; i < count; ++i) {
        marked += "+OK marked\r\n";
    }
    server.Send(marked).Expect("NOOP").Send("+OK\r\n").Expect("QUIT").Send("+OK bye\r\n");
    server.Start();
    OpenForm();
    form->clPOP3.SetTimeOut(5); // a reply that never comes fails fast
    ConnectTo(server.Host(), server.Port(), "", "x");
    ASSERT_THAT(boxes.Texts(), ElementsAre("Completed."));
    boxes.boxes.clear();
    boxes.Answer(ui::BoxAnswer::Yes);
    When([&] { return form->Busy() && form->ProgressBar->value() == 1; },
         [&] { Click(form->btnStop); });
    Click(form->btnClean);
    EXPECT_THAT(boxes.Texts(), ElementsAre(AreYouSure, "Stopped."));
    EXPECT_EQ(form->ProgressBar->value(), 2);
    // The replies behind the stop were read: the next command gets its own.
    form->clPOP3.SendCommand("NOOP", {1});
    EXPECT_EQ(form->clPOP3.ReplyText(), "+OK\r\n");
    Click(form->btnDisconnect);
    EXPECT_TRUE(server.WaitFinished());
    EXPECT_THAT(server.Problems(), IsEmpty());
    std::vector<std::string> deletions;
    for (const std::string& line : server.Received()) {
        if (line.starts_with("DELE")) {
            deletions.push_back(line);
        }
    }
    EXPECT_EQ(deletions.size(), std::size_t(count));
    EXPECT_EQ(server.Received().back(), "QUIT");
}

// ---- The login, the count and the list in one round trip ----

const std::string PipeliningBeforeLogin = "USER\r\nPIPELINING\r\n";

TEST_F(PassFaults, WithPipeliningBeforeTheLoginTheLoginCountAndListGoTogether) {
    ScriptedServer server;
    testsupport::Capabilities(server.Send("+OK ready\r\n"), PipeliningBeforeLogin);
    // No reply before all five are in: they came in one write.
    for (const char* line : {"USER ", "PASS x", "CAPA", "STAT", "LIST"}) {
        server.Expect(line);
    }
    // The first headers are asked for as soon as the count is in, before the list's reply.
    server.Send("+OK\r\n+OK\r\n" + Pipelining + "+OK 3 300\r\n");
    for (int n = 3; n >= 1; --n) {
        server.Expect("TOP " + std::to_string(n) + " 0");
    }
    server.Send(ListReply(3) + HeaderReply("Young 3", "Tue, 01 Jan 2030 10:00:00 +0000") +
                HeaderReply("Old 2", LongAgo) +
                HeaderReply("Young 1", "Tue, 01 Jan 2030 10:00:00 +0000"));
    server.Expect("QUIT").Send("+OK bye\r\n");
    server.Start();
    OpenForm();
    form->cbDays->setCurrentIndex(5);
    ConnectTo(server.Host(), server.Port(), "", "x");
    EXPECT_THAT(boxes.Texts(), ElementsAre("Completed."));
    EXPECT_THAT(ListIndices(), ElementsAre(2, 0));
    EXPECT_EQ(form->edtMsgCount->text().toStdString(), "3");
    EXPECT_THAT(form->Passes.DeletionSummary(), testing::HasSubstr("(2.0 KB)"))
        << "the sizes of the list sent ahead";
    Click(form->btnDisconnect);
    EXPECT_TRUE(server.WaitFinished());
    EXPECT_THAT(server.Problems(), IsEmpty());
}

TEST_F(PassFaults, AFailedLoginInThePipelinedSequenceGivesTheLoginErrorAndNoHeader) {
    ScriptedServer server;
    testsupport::Capabilities(server.Send("+OK ready\r\n"), PipeliningBeforeLogin);
    for (const char* line : {"USER ", "PASS x", "CAPA", "STAT", "LIST"}) {
        server.Expect(line);
    }
    server
        .Send("+OK\r\n-ERR invalid password\r\n-ERR not logged in\r\n"
              "-ERR not logged in\r\n-ERR not logged in\r\n")
        .Expect("QUIT")
        .Send("+OK bye\r\n");
    server.Start();
    OpenForm();
    ConnectTo(server.Host(), server.Port(), "", "x");
    EXPECT_THAT(boxes.Texts(), ElementsAre("Your user name or password was rejected."));
    EXPECT_EQ(Caption(), "Vantrel");
    EXPECT_TRUE(server.WaitFinished());
    for (const std::string& line : server.Received()) {
        EXPECT_FALSE(line.starts_with("TOP")) << line;
    }
}

// A server whose first CAPA is refused, or that announces PIPELINING only after the login,
// gets one command at a time until then, as before.
TEST_F(PassFaults, WithoutPipeliningBeforeTheLoginTheSequenceIsOneCommandAtATime) {
    for (const std::string& first :
         {std::string("-ERR not yet\r\n"), std::string("+OK\r\nUSER\r\n.\r\n")}) {
        SCOPED_TRACE(first);
        ScriptedServer server;
        server.Send("+OK ready\r\n").Expect("CAPA").Send(first);
        server.Expect("USER ").ExpectSilence(std::chrono::milliseconds(100)).Send("+OK\r\n");
        server.Expect("PASS x").ExpectSilence(std::chrono::milliseconds(100)).Send("+OK\r\n");
        server.Expect("STAT").Send("+OK 1 100\r\n").Expect("LIST").Send(ListReply(1));
        server.Expect("CAPA")
            .Send(Pipelining)
            .Expect("TOP 1 0")
            .Send(HeaderReply("Old 1", LongAgo));
        server.Expect("QUIT").Send("+OK bye\r\n");
        server.Start();
        OpenForm();
        ConnectTo(server.Host(), server.Port(), "", "x");
        EXPECT_THAT(boxes.Texts(), ElementsAre("Completed."));
        boxes.boxes.clear();
        Click(form->btnDisconnect);
        EXPECT_TRUE(server.WaitFinished());
        EXPECT_THAT(server.Problems(), IsEmpty());
    }
}

// A refused APOP in the sequence: the replies behind it are read and dropped, and the password
// goes the usual way, again with the count and the list; an empty mailbox ends the scan.
TEST_F(PassFaults, ARefusedApopInThePipelinedSequenceFallsBackToThePassword) {
    ScriptedServer server;
    testsupport::Capabilities(server.Send("+OK ready <1.2@host>\r\n"), PipeliningBeforeLogin);
    server.ExpectAny();
    for (const char* line : {"CAPA", "STAT", "LIST"}) {
        server.Expect(line);
    }
    server.Send("-ERR no APOP secret\r\n-ERR not logged in\r\n-ERR not logged in\r\n"
                "-ERR not logged in\r\n");
    for (const char* line : {"USER bob", "PASS x", "CAPA", "STAT", "LIST"}) {
        server.Expect(line);
    }
    server.Send("+OK\r\n+OK\r\n" + Pipelining + "+OK 0 0\r\n+OK\r\n.\r\n")
        .Expect("QUIT")
        .Send("+OK bye\r\n");
    server.Start();
    OpenForm();
    ConnectTo(server.Host(), server.Port(), "bob", "x");
    EXPECT_THAT(boxes.Texts(), ElementsAre("Completed."));
    EXPECT_EQ(form->edtMsgCount->text().toStdString(), "0");
    Click(form->btnDisconnect);
    EXPECT_TRUE(server.WaitFinished());
    EXPECT_THAT(server.Problems(), IsEmpty());
    ASSERT_FALSE(server.Received().empty());
    EXPECT_THAT(server.Received()[1], testing::StartsWith("APOP bob "));
}

// A server that claims the largest count and answers every TOP at once with a young header,
// commands pipelined: the window's list grows as fast as the link allows, until Stop.
TEST_F(WindowTest, AListedMessageCostsItsLineAndLittleMore) {
    testsupport::LoopbackPeer peer;
    const std::string subject = "Invoice 2291 for the December order";
    std::thread server([&] {
        if (!peer.Accept() || !peer.Send("+OK ready\r\n")) {
            return;
        }
        std::string line;
        while (peer.ReadLine(line, std::chrono::seconds(60))) {
            if (line.starts_with("STAT")) {
                peer.Send("+OK 2147483647 1\r\n");
            } else if (line.starts_with("LIST")) {
                peer.Send("-ERR no\r\n");
            } else if (line.starts_with("CAPA")) {
                peer.Send("+OK\r\nPIPELINING\r\n.\r\n");
            } else if (line.starts_with("TOP")) {
                peer.Send("+OK\r\nSubject: " + subject +
                          "\r\nDate: Tue, 01 Jan 2030 10:00:00 +0000\r\n\r\n.\r\n");
            } else {
                peer.Send("+OK\r\n");
            }
        }
    });
    OpenForm();
    form->cbDays->setCurrentIndex(5);
    // Between two moments of the scan, so the session's own buffers do not count.
    constexpr int From = 10000, Rows = 40000;
    std::size_t heapAtFrom = 0, heapAtTo = 0;
    int rowsAtFrom = 0, rowsAtTo = 0;
    testsupport::When([&] { return ListCount(*form) >= From; },
                      [&] {
                          heapAtFrom = testsupport::HeapInUse();
                          rowsAtFrom = ListCount(*form);
                      },
                      120000);
    // Counted from the first moment: timers may fire late while a scan runs.
    testsupport::When([&] { return rowsAtFrom > 0 && ListCount(*form) >= rowsAtFrom + Rows; },
                      [&] {
                          heapAtTo = testsupport::HeapInUse();
                          rowsAtTo = ListCount(*form);
                          Click(form->btnStop);
                      },
                      120000);
    ConnectTo(peer.Host(), peer.Port(), "u", "x");
    EXPECT_THAT(boxes.Texts(), ElementsAre("Stopped."));
    ASSERT_GT(rowsAtTo, rowsAtFrom);
    const std::string line = ListLines().front();
    EXPECT_EQ(line, MessageLine(subject, ParseMailDate("Tue, 01 Jan 2030 10:00:00 +0000")));
    // Its line and at most 64 bytes, with room for the allocator's own: twice that.
    const double perRow =
        double(heapAtTo - std::min(heapAtTo, heapAtFrom)) / double(rowsAtTo - rowsAtFrom);
    EXPECT_LT(perRow, 2.0 * double(line.size() + 64));
    form.reset();
    server.join();
}
