// The scan and the clean pass on their own, without a window: a view that records what the passes
// tell it, against the scripted server and Dovecot.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <functional>

#include "Common/clMessageParser.h"
#include "app/Passes.h"
#include "mail/clPOP3.h"
#include "platform/DateTime.h"
#include "support/dovecot.h"
#include "support/fixed_zone.h"
#include "support/scripted_server.h"

using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::IsEmpty;
using testing::UnorderedElementsAre;
using testsupport::ScriptedServer;

namespace {

class RecordingView : public TPassesView {
public:
    int DaysToLeave() override { return days; }
    std::string DateText(double date) const override { return std::to_string(date); }
    void ScanStarted() override { events.push_back("started"); }
    void Counted(int msgCount) override { events.push_back("counted " + std::to_string(msgCount)); }
    void ProgressStarted(int maximum) override {
        progressMaximum = maximum;
        steps = 0;
    }
    void ProgressStepped() override { ++steps; }
    void Examined(const TExaminedHeader& message) override {
        (message.kept ? kept : dropped).push_back(message.index);
        if (onExamined) {
            onExamined(message);
        }
    }
    void Deleted(int index) override {
        deleted.push_back(index);
        if (onDeleted) {
            onDeleted(index);
        }
    }
    void PassEnded(TPassEnd end) override {
        events.push_back(end == TPassEnd::peStopped ? "stopped" : "completed");
    }

    int days = 1;
    int progressMaximum = -1;
    int steps = 0;
    std::vector<std::string> events;
    std::vector<int> kept, dropped, deleted;
    std::function<void(const TExaminedHeader&)> onExamined;
    std::function<void(int)> onDeleted;
};

class PassesTest : public testing::Test {
protected:
    PassesTest() {
        pop3.SetMessageParser(&parser);
        pop3.SetTimeOut(5);
    }
    void Open(const std::string& host, int port, const std::string& user,
              const std::string& password) {
        pop3.SetServer(host);
        pop3.SetPort(port);
        pop3.SetUserName(user);
        pop3.SetPassword(password);
        pop3.Open(false);
    }

    testsupport::FixedZone zone;
    TclMessageParser parser{nullptr};
    TclPOP3 pop3{nullptr};
    RecordingView view;
    TMailboxPasses passes{pop3, parser, view};
};

// A mail date of a local date-time value in the fixed zone.
std::string MailDate(double value) {
    const double unixSeconds =
        std::round((value - 25569.0) * 86400) - testsupport::FixedZone::Offset;
    const std::time_t moment = static_cast<std::time_t>(unixSeconds);
    std::tm utc{};
    ::gmtime_r(&moment, &utc);
    char text[64];
    std::strftime(text, sizeof text, "%d %b %Y %H:%M:%S +0000", &utc);
    return text;
}

std::string HeaderReply(const std::string& subject, const std::string& date) {
    return "+OK\r\nSubject: " + subject + (date.empty() ? "" : "\r\nDate: " + date) +
           "\r\n\r\n.\r\n";
}

// USER, PASS and STAT for `count` messages; LIST refused and no CAPA, so one command at a time.
ScriptedServer& Login(ScriptedServer& server, int count) {
    testsupport::PlainLogin(server, "u", "p")
        .Expect("STAT")
        .Send("+OK " + std::to_string(count) + " 100\r\n");
    if (count > 0) {
        server.Expect("LIST").Send("-ERR no\r\n").Expect("CAPA").Send("-ERR no\r\n");
    }
    return server;
}

} // namespace

// The age rule's table: with D days to leave, a message is kept from 12:00 of the day D - 1
// days before tomorrow on; just before that it goes. Each row's two messages straddle that
// noon by a minute, scanned with every D, so each row is kept from its own D upwards.
TEST_F(PassesTest, TheScanKeepsWhatTheAgeTableKeeps) {
    const double today = std::floor(plat::Now());
    struct Row {
        int days;
        double keptFrom; // the first moment kept with `days`
    };
    std::vector<Row> rows;
    for (int days = 0; days <= 5; ++days) {
        rows.push_back({days, today - days + 1.5});
    }
    const double minute = 1.0 / 1440;
    // Messages 1 and 2 straddle the row of 0 days, 3 and 4 that of 1 day, and so on; the last
    // has no date at all and is never kept.
    std::vector<double> dates;
    for (const Row& row : rows) {
        dates.push_back(row.keptFrom + minute);
        dates.push_back(row.keptFrom - minute);
    }
    const int count = static_cast<int>(dates.size()) + 1;
    ScriptedServer server;
    for (int days = 0; days <= 5; ++days) {
        Login(server, count);
        server.Expect("TOP " + std::to_string(count) + " 0").Send(HeaderReply("no date", ""));
        for (int n = count - 1; n >= 1; --n) {
            server.Expect("TOP " + std::to_string(n) + " 0")
                .Send(HeaderReply(std::to_string(n), MailDate(dates[std::size_t(n - 1)])));
        }
        server.Expect("QUIT").Send("+OK\r\n").Disconnect();
    }
    server.Start();
    for (int days = 0; days <= 5; ++days) {
        view = RecordingView{};
        view.days = days;
        Open(server.Host(), server.Port(), "u", "p");
        passes.Scan();
        std::vector<int> expected; // indices, from the highest down
        for (int index = count - 2; index >= 0; --index) {
            const Row& row = rows[std::size_t(index / 2)];
            // Just after the row's noon: kept from the row's days on; just before: one day more.
            const bool kept = index % 2 == 0 ? days >= row.days : days >= row.days + 1;
            if (kept) {
                expected.push_back(index);
            }
        }
        EXPECT_THAT(view.kept, ElementsAreArray(expected)) << days << " days";
        EXPECT_THAT(view.events,
                    ElementsAre("started", "counted " + std::to_string(count), "completed"));
        EXPECT_EQ(view.steps, count);
        EXPECT_EQ(passes.Deletion().size(), std::size_t(count) - expected.size());
        EXPECT_EQ(passes.HasDeletion(), !passes.Deletion().empty()) << days << " days";
        pop3.Close();
    }
    EXPECT_TRUE(server.WaitFinished());
    EXPECT_THAT(server.Problems(), IsEmpty());
}

// End to end: the summary counts what the clean pass then deletes, and after QUIT the server
// holds exactly the kept messages.
TEST_F(PassesTest, CleanDeletesWhatTheSummaryNamesAndTheServerKeepsTheRest) {
    testsupport::DovecotServer server;
    const std::time_t now = ::time(nullptr);
    std::vector<std::string> names;
    for (int i = 0; i < 6; ++i) {
        // Old, young, old, ...: message indices 1, 3 and 5 are young.
        const std::time_t date = i % 2 == 0 ? now - 30 * 86400 : now - 600;
        names.push_back(
            server.AddMessage(testsupport::MakeMessage("Mail " + std::to_string(i), date)));
    }
    server.AddMessage("From: a@example.org\nSubject: No date\n\nHello.\n");
    server.Start();
    view.days = 2;
    Open(server.Host(), server.Port(), server.User(), server.Password());
    passes.Scan();
    EXPECT_THAT(view.kept, ElementsAre(5, 3, 1));
    ASSERT_TRUE(passes.CanClean());
    const std::string details = passes.DeletionDetails();
    EXPECT_THAT(passes.DeletionSummary(),
                testing::MatchesRegex("4 of 7 messages \\([0-9.]+ K?B\\) will be deleted; "
                                      "3 stay\\."));
    EXPECT_THAT(details, testing::StartsWith("No date; (no date)\nMail 4; "));
    EXPECT_EQ(std::count(details.begin(), details.end(), '\n'), 3);
    passes.Clean();
    EXPECT_THAT(view.deleted, ElementsAre(6, 4, 2, 0));
    EXPECT_EQ(view.steps, 7);
    EXPECT_EQ(view.events.back(), "completed");
    pop3.Close();
    EXPECT_THAT(server.MaildirFiles(), UnorderedElementsAre(names[1], names[3], names[5]));
}

// An error in the middle of the scan leaves it as the error; what was examined stays, the
// clean pass deletes among those alone, and the summary says what was left unexamined.
TEST_F(PassesTest, AnErrorEndsTheScanAndCleanDeletesOnlyAmongTheExamined) {
    const std::string old = "01 Jan 2001 10:00:00 +0000";
    ScriptedServer server;
    Login(server, 3)
        .Expect("TOP 3 0")
        .Send(HeaderReply("three", old))
        .Expect("TOP 2 0")
        .Send(HeaderReply("two", old))
        .Expect("TOP 1 0")
        .Send("-ERR gone\r\n")
        .Expect("DELE 3")
        .Send("+OK\r\n")
        .Expect("DELE 2")
        .Send("+OK\r\n")
        .Expect("QUIT")
        .Send("+OK\r\n");
    server.Start();
    Open(server.Host(), server.Port(), "u", "p");
    EXPECT_THROW(passes.Scan(), EclMailError);
    EXPECT_FALSE(passes.Busy());
    EXPECT_EQ(passes.FirstExamined(), 1);
    EXPECT_THAT(view.dropped, ElementsAre(2, 1));
    const std::string details = passes.DeletionDetails();
    EXPECT_EQ(passes.DeletionSummary(),
              "2 of 3 messages will be deleted; 1 stays. The scan did not examine 1 "
              "message; it is left alone.");
    EXPECT_EQ(details, "three; " + std::to_string(passes.Examined()[0].date) + "\ntwo; " +
                           std::to_string(passes.Examined()[1].date));
    passes.Clean();
    EXPECT_THAT(view.deleted, ElementsAre(2, 1));
    pop3.Close();
    EXPECT_TRUE(server.WaitFinished());
    EXPECT_THAT(server.Problems(), IsEmpty());
}

// Sizes no real mailbox has, from a hostile LIST: the summary shows no size rather than a sum
// that overflowed.
TEST_F(PassesTest, ASizeNoMailboxCanHaveIsShownAsUnknown) {
    const std::string old = "01 Jan 2001 10:00:00 +0000";
    struct Case {
        const char* entries;
        const char* summary;
    };
    const Case cases[] = {
        {"1 1024\r\n2 1024\r\n", "2 of 2 messages (2.0 KB) will be deleted; 0 stay."},
        {"1 9223372036854775807\r\n2 9223372036854775807\r\n",
         "2 of 2 messages will be deleted; 0 stay."},
        {"1 1125899906842624\r\n2 1\r\n", "2 of 2 messages will be deleted; 0 stay."},
    };
    ScriptedServer server;
    for (const Case& c : cases) {
        testsupport::PlainLogin(server, "u", "p")
            .Expect("STAT")
            .Send("+OK 2 100\r\n")
            .Expect("LIST")
            .Send(std::string("+OK\r\n") + c.entries + ".\r\n")
            .Expect("CAPA")
            .Send("-ERR no\r\n")
            .Expect("TOP 2 0")
            .Send(HeaderReply("two", old))
            .Expect("TOP 1 0")
            .Send(HeaderReply("one", old))
            .Expect("QUIT")
            .Send("+OK\r\n")
            .Disconnect();
    }
    server.Start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entries);
        Open(server.Host(), server.Port(), "u", "p");
        passes.Scan();
        EXPECT_EQ(passes.DeletionSummary(), c.summary);
        pop3.Close();
    }
    EXPECT_TRUE(server.WaitFinished());
    EXPECT_THAT(server.Problems(), IsEmpty());
}

// Stop ends either pass after the message in hand; a pass started from inside a running one
// does nothing.
TEST_F(PassesTest, StopEndsEachPassAfterTheMessageInHand) {
    const std::string old = "01 Jan 2001 10:00:00 +0000";
    ScriptedServer server;
    Login(server, 4)
        .Expect("TOP 4 0")
        .Send(HeaderReply("four", old))
        .Expect("TOP 3 0")
        .Pause(std::chrono::milliseconds(200)) // the client asks for TOP 2 meanwhile
        .Send(HeaderReply("three", old))
        // Asked for before the stop, one command on the link at a time: read and dropped.
        .Expect("TOP 2 0")
        .Send(HeaderReply("two", old))
        .Expect("DELE 4")
        .Send("+OK\r\n")
        .Expect("QUIT")
        .Send("+OK\r\n");
    server.Start();
    Open(server.Host(), server.Port(), "u", "p");
    view.onExamined = [&](const TExaminedHeader& message) {
        passes.Scan(); // busy: ignored
        if (message.index == 2) {
            passes.Stop();
        }
    };
    passes.Scan();
    EXPECT_THAT(view.dropped, ElementsAre(3, 2));
    EXPECT_EQ(view.events.back(), "stopped");
    EXPECT_TRUE(passes.StopRequested());
    view.onDeleted = [&](int) {
        passes.Clean(); // busy: ignored
        passes.Stop();
    };
    passes.Clean();
    EXPECT_THAT(view.deleted, ElementsAre(3));
    EXPECT_EQ(view.events.back(), "stopped");
    EXPECT_EQ(view.steps, 1);
    EXPECT_FALSE(passes.Busy());
    pop3.Close();
    EXPECT_TRUE(server.WaitFinished());
    EXPECT_THAT(server.Problems(), IsEmpty());
}
