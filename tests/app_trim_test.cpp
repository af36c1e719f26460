// `vantrel --trim` and `--schedule` as a user runs them: the built program, started without any
// display, against Dovecot and the scripted server, beside the window on the same mailbox.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/Profile.h"
#include "app/Schedule.h"
#include "platform/DataProtection.h"
#include "support/child_process.h"
#include "support/dovecot.h"
#include "support/scripted_server.h"
#include "support/trim_fixture.h"

using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::MatchesRegex;
using testing::StartsWith;
using testsupport::ChildProcess;
using testsupport::Lines;
using testsupport::RunChild;
using testsupport::ScriptedServer;

namespace {

const std::string Old = "Mon, 01 Jan 2001 10:00:00 +0000";

// USER and PASS, STAT of three messages, LIST answered with `list`, CAPA refused: one command
// on the link at a time.
ScriptedServer& LoginToThree(ScriptedServer& server, const std::string& list) {
    return testsupport::PlainLogin(server, "u", "p")
        .Expect("STAT")
        .Send("+OK 3 300\r\n")
        .Expect("LIST")
        .Send(list)
        .Expect("CAPA")
        .Send("-ERR no\r\n");
}

std::string OldHeader(const std::string& subject) {
    return "+OK\r\nSubject: " + subject + "\r\nDate: " + Old + "\r\n\r\n.\r\n";
}

class Trim : public testsupport::TrimProgramTest {
protected:
    // A profile the program reads with the password in plain text, as an older one has it.
    std::string PlainProfile(const std::string& host, int port, const std::string& user,
                             const std::string& password,
                             const std::string& file = "plain.ini") const {
        const std::string name = home.File(file);
        testsupport::WriteFile(
            name, "[connection]\nhost=" + host + "\nuser=" + user + "\npassword=" + password +
                      "\nsecurity=none\nport=" + std::to_string(port) + "\n[config]\ndays=2\n");
        return name;
    }
    // Runs --trim --yes against the started server and sends `signal` once it received `line`.
    ChildProcess::Result SignalAt(const ScriptedServer& server, const std::string& line,
                                  int signal) const {
        ChildProcess child(Command({"--trim", "--yes", "--profile",
                                    PlainProfile(server.Host(), server.Port(), "u", "p")}),
                           Environment());
        EXPECT_TRUE(testsupport::ProcessUntil(testsupport::HasReceived(server, line)));
        child.Signal(signal);
        return child.Wait();
    }

    void FillMailbox() {
        const std::time_t now = ::time(nullptr);
        // Old and young by turns; the young are the messages with odd indices.
        for (int i = 0; i < 8; ++i) {
            const std::time_t date = i % 2 == 0 ? now - (40 + i) * 86400 : now - 600 - i;
            names.push_back(
                dovecot.AddMessage(testsupport::MakeMessage("Mail " + std::to_string(i), date)));
        }
        names.push_back(dovecot.AddMessage("From: a@example.org\nSubject: No date\n\nHi.\n"));
        dovecot.Start();
    }
    std::vector<std::string> Kept() const {
        std::vector<std::string> kept = {names[1], names[3], names[5], names[7]};
        std::sort(kept.begin(), kept.end());
        return kept;
    }

    testsupport::DovecotServer dovecot;
    std::vector<std::string> names;
};

} // namespace

// The dry run prints the confirmation's line and details for the same mailbox and days, sends no
// DELE, loads no plugin and says nothing on standard error.
TEST_F(Trim, ADryRunPrintsWhatTheWindowsConfirmationShowsAndDeletesNothing) {
    FillMailbox();
    OpenForm();
    form->cbDays->setCurrentIndex(2);
    ConnectTo(dovecot.Host(), dovecot.Port(), dovecot.User(), dovecot.Password());
    ASSERT_THAT(boxes.Texts(), ElementsAre("Completed.")) << dovecot.LogText();
    boxes.boxes.clear();
    Click(form->btnClean); // answered No
    ASSERT_EQ(boxes.boxes.size(), 1u);
    const ui::BoxRequest confirmation = boxes.boxes[0];
    const std::string details = confirmation.details();
    Click(form->btnDisconnect);
    ASSERT_THAT(confirmation.informative, StartsWith("5 of 9 messages ("));

    const std::string profile =
        PlainProfile(dovecot.Host(), dovecot.Port(), dovecot.User(), dovecot.Password());
    ChildProcess::Result dry = Run({"--trim", "--list", "--profile", profile});
    EXPECT_EQ(dry.status, 0) << dry.err;
    EXPECT_EQ(dry.err, "") << "no plugin, no progress line off a terminal";
    EXPECT_EQ(dry.out, confirmation.informative + "\n" + details +
                           "\nNothing was deleted: add --yes to delete them.\n");
    // Without --list the line alone; --days beyond the window's drop-down keeps them all.
    dry = Run({"--trim", "--profile=" + profile});
    EXPECT_EQ(Lines(dry.out).front(), confirmation.informative);
    dry = Run({"--trim", "--days", "3650", "--profile", profile});
    EXPECT_THAT(dry.out, StartsWith("1 of 9 messages (")) << "the one without a date";
    EXPECT_EQ(dovecot.MaildirFiles().size(), 9u) << "nothing deleted";
}

// --yes deletes exactly the set the dry run named, which the server no longer holds after QUIT;
// the JSON tells the same.
TEST_F(Trim, YesDeletesExactlyThatSetAndTheJsonTellsIt) {
    FillMailbox();
    const std::string profile =
        PlainProfile(dovecot.Host(), dovecot.Port(), dovecot.User(), dovecot.Password());
    ChildProcess::Result dry = Run({"--trim", "--json", "--profile", profile});
    EXPECT_EQ(dry.status, 0) << dry.err;
    EXPECT_THAT(dry.out, MatchesRegex("\\{\"days\":2,\"count\":9,\"examined\":9,\"delete\":5,"
                                      "\"deleteOctets\":[0-9]+,\"stay\":4,\"dryRun\":true,"
                                      "\"stopped\":false,\"selected\":\\[.*\\],\"deleted\":\\[\\]"
                                      "\\}\n"));
    EXPECT_THAT(dry.out, HasSubstr("{\"index\":8,\"date\":\"1899-12-30T00:00:00\","
                                   "\"subject\":\"No date\",\"octets\":"));

    ChildProcess::Result yes = Run({"--trim", "--yes", "--json", "--profile", profile});
    EXPECT_EQ(yes.status, 0) << yes.err;
    EXPECT_EQ(yes.err, "");
    for (int index : {8, 6, 4, 2, 0}) {
        EXPECT_THAT(yes.out, HasSubstr("{\"index\":" + std::to_string(index) + ",\"date\":"));
    }
    EXPECT_THAT(yes.out, HasSubstr("\"dryRun\":false"));
    EXPECT_EQ(yes.out.substr(yes.out.find("\"deleted\":") + 10),
              dry.out.substr(dry.out.find("\"selected\":") + 11,
                             dry.out.find(",\"deleted\"") - dry.out.find("\"selected\":") - 11) +
                  "}\n");
    EXPECT_EQ(dovecot.MaildirFiles(), Kept());

    ChildProcess::Result again = Run({"--trim", "--yes", "--profile", profile});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, "0 of 4 messages (0 B) will be deleted; 4 stay.\n");
    EXPECT_EQ(dovecot.MaildirFiles(), Kept());
}

// The password as Save Profile keeps it, protected for this user, signs in; a profile whose
// secret does not turn back here, or has none, is an error that says what to do.
TEST_F(Trim, ReadsTheProtectedPasswordAndRefusesAProfileWithoutAUsableOne) {
    FillMailbox();
    plat::SetUserKeyFolderForTesting(""); // the program has the user's own key
    TProfile saved;
    saved.host = dovecot.Host();
    saved.port = dovecot.Port();
    saved.user = dovecot.User();
    saved.password = dovecot.Password();
    saved.security = TclSecurityMode::smNone;
    saved.days = 2;
    const std::string profile = home.File("saved.ini");
    SaveProfile(profile, saved);
    plat::SetUserKeyFolderForTesting(KeyFolder());
    ASSERT_THAT(testsupport::ReadFile(profile), HasSubstr("protectedpassword="));
    ChildProcess::Result run = Run({"--trim", "--yes", "--profile", profile});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(dovecot.MaildirFiles(), Kept());

    // Made with another key: it does not turn back.
    SaveProfile(profile, saved);
    const std::string missing = home.File("missing.ini");
    const std::string none = PlainProfile(dovecot.Host(), dovecot.Port(), "alice", "", "none.ini");
    for (const std::string& name : {profile, none, missing}) {
        ChildProcess::Result refused = Run({"--trim", "--profile", name});
        EXPECT_EQ(refused.status, 1) << name;
        EXPECT_EQ(refused.out, "");
        EXPECT_THAT(refused.err, MatchesRegex("[^\n]* " + name + "[^\n]*Save Profile\\.\n"));
    }
    // OAuth without a sign-in kept: only the window's browser can make one.
    saved.oauthSignIn = true;
    SaveProfile(profile, saved);
    ChildProcess::Result browser = Run({"--trim", "--profile", profile});
    EXPECT_EQ(browser.status, 1);
    EXPECT_EQ(browser.err, "The profile " + profile +
                               " holds no OAuth 2.0 sign-in that can be used here: open it in the "
                               "Vantrel window, press Connect to sign in through the browser, "
                               "then press Save Profile.\n");
}

// Each exit status, with its one line on standard error.
TEST_F(Trim, EachOutcomeHasItsExitStatus) {
    dovecot.Start();
    const std::string good =
        PlainProfile(dovecot.Host(), dovecot.Port(), dovecot.User(), dovecot.Password());
    const std::string wrongName =
        PlainProfile(dovecot.Host(), dovecot.Port(), dovecot.User(), "not it", "wrong.ini");
    const std::string closed =
        PlainProfile("127.0.0.1", testsupport::FreeLoopbackPort(), "a", "b", "closed.ini");
    struct Case {
        std::vector<std::string> options;
        int status;
        std::string err; // a regular expression
    };
    const std::string usage = "usage: vantrel \\[--trim [^\n]*\n";
    const Case cases[] = {
        {{"--trim", "--profile", good}, 0, ""},
        {{"--trim", "--profile", wrongName}, 3, "[^\n]+\\.\n"},
        {{"--trim", "--profile", closed}, 1, "[^\n]+\\.\n"},
        {{"--trim", "--days", "3651"}, 2, "vantrel: --days [^\n]*3651[^\n]*\n" + usage},
        {{"--trim", "--days", "-1"}, 2, "vantrel: --days [^\n]*\n" + usage},
        {{"--trim", "--days", "two"}, 2, "vantrel: --days [^\n]*\n" + usage},
        {{"--trim", "--days"}, 2, "vantrel: option --days needs a value\n" + usage},
        {{"--yes"}, 2, "vantrel: [^\n]*--trim\n" + usage},
        {{"--profile", good}, 2, "vantrel: [^\n]*--trim[^\n]*\n" + usage},
        {{"--trim", "--schedule", "daily"}, 2, "vantrel: [^\n]*\n" + usage},
        {{"--schedule", "weekly"}, 2, "vantrel: [^\n]*weekly[^\n]*\n" + usage},
        {{"--trim", "--frobnicate"}, 2, "vantrel: unknown option '--frobnicate'\n" + usage},
    };
    for (const Case& c : cases) {
        ChildProcess::Result result = Run(c.options);
        EXPECT_EQ(result.status, c.status) << testing::PrintToString(c.options) << result.err;
        EXPECT_THAT(result.err, MatchesRegex(c.err)) << testing::PrintToString(c.options);
    }
}

// A password in clear text to another machine goes only where the window's question was answered
// Yes for that host; the program cannot ask.
TEST_F(Trim, APlainPasswordToAnotherMachineNeedsTheWindowsYes) {
    const std::string unasked = PlainProfile("pop.example.test", 110, "u", "p", "unasked.ini");
    ChildProcess::Result result = Run({"--trim", "--profile", unasked});
    EXPECT_EQ(result.status, 1);
    EXPECT_THAT(result.err, HasSubstr("would send the password without encryption to "
                                      "pop.example.test"));
    const std::string agreed = home.File("agreed.ini");
    testsupport::WriteFile(agreed, "[connection]\nhost=pop.example.test\nuser=u\npassword=p\n"
                                   "security=none\nport=110\nunencrypted=pop.example.test\n");
    result = Run({"--trim", "--profile", agreed});
    EXPECT_EQ(result.status, 1);
    EXPECT_THAT(result.err, testing::Not(HasSubstr("without encryption")))
        << "past the check, to the lookup";
}

// SIGINT and SIGTERM act as Stop: the scan ends after the message in hand and nothing is
// deleted; in the clean pass the deletion in hand completes, QUIT carries it out, and no other
// follows.
TEST_F(Trim, AStopSignalEndsThePassAfterTheMessageInHand) {
    for (int signal : {SIGTERM, SIGINT}) {
        ScriptedServer server;
        LoginToThree(server, "-ERR no\r\n")
            .Expect("TOP 3 0")
            .Pause(std::chrono::milliseconds(300)) // the signal comes meanwhile
            .Send(OldHeader("three"))
            // Asked for before the stop, one command on the link at a time: read and dropped.
            .Expect("TOP 2 0")
            .Send(OldHeader("two"))
            .Expect("QUIT")
            .Send("+OK\r\n");
        server.Start();
        ChildProcess::Result result = SignalAt(server, "TOP 3 0", signal);
        EXPECT_EQ(result.status, 4) << result.err;
        EXPECT_EQ(result.err, "Stopped.\n");
        EXPECT_EQ(result.out, "");
        EXPECT_TRUE(server.WaitFinished());
        EXPECT_THAT(server.Problems(), IsEmpty()) << signal;
    }

    ScriptedServer server;
    LoginToThree(server, "+OK\r\n1 100\r\n2 100\r\n3 100\r\n.\r\n");
    for (int n = 3; n >= 1; --n) {
        server.Expect("TOP " + std::to_string(n) + " 0").Send(OldHeader("old"));
    }
    server.Expect("DELE 3")
        .Pause(std::chrono::milliseconds(300)) // the signal comes meanwhile
        .Send("+OK\r\n")
        .Expect("QUIT")
        .Send("+OK\r\n");
    server.Start();
    ChildProcess::Result result = SignalAt(server, "DELE 3", SIGTERM);
    EXPECT_EQ(result.status, 4) << result.err;
    EXPECT_EQ(result.err, "Stopped.\n");
    EXPECT_EQ(result.out, "3 of 3 messages (300 B) will be deleted; 0 stay.\n"
                          "Deleted 1 message (100 B).\n");
    EXPECT_TRUE(server.WaitFinished());
    EXPECT_THAT(server.Problems(), IsEmpty());
}

// A second signal ends the program at once, also while a DELE waits for a server that never
// answers: without QUIT the server deletes nothing.
TEST_F(Trim, ASecondSignalEndsTheProgramWithoutQuit) {
    ScriptedServer server;
    LoginToThree(server, "-ERR no\r\n");
    for (int n = 3; n >= 1; --n) {
        server.Expect("TOP " + std::to_string(n) + " 0").Send(OldHeader("old"));
    }
    server.Expect("DELE 3").WaitForClose();
    server.Start();
    ChildProcess child(Command({"--trim", "--yes", "--profile",
                                PlainProfile(server.Host(), server.Port(), "u", "p")}),
                       Environment());
    ASSERT_TRUE(testsupport::ProcessUntil(testsupport::HasReceived(server, "DELE 3")));
    child.Signal(SIGTERM);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    child.Signal(SIGTERM);
    ChildProcess::Result result = child.Wait(std::chrono::seconds(10));
    EXPECT_EQ(result.termSignal, SIGTERM) << result.status << result.err;
    EXPECT_TRUE(server.WaitFinished());
    EXPECT_THAT(server.Received(), testing::Not(testing::Contains("QUIT")));
}

// On a terminal, standard error carries a progress line that is gone at the end; standard
// output is the same as elsewhere.
TEST_F(Trim, AProgressLineOnlyOnATerminal) {
    ScriptedServer server;
    LoginToThree(server, "-ERR no\r\n");
    for (int n = 3; n >= 1; --n) {
        server.Expect("TOP " + std::to_string(n) + " 0").Send(OldHeader("old"));
    }
    server.Expect("QUIT").Send("+OK\r\n");
    server.Start();
    ChildProcess child(
        Command({"--trim", "--profile", PlainProfile(server.Host(), server.Port(), "u", "p")}),
        Environment(), true);
    ChildProcess::Result result = child.Wait();
    EXPECT_EQ(result.status, 0);
    EXPECT_THAT(result.err, HasSubstr("Scanning 3 of 3"));
    EXPECT_THAT(result.err, testing::EndsWith("\r\033[K")) << "the line is cleared";
    EXPECT_EQ(result.out, "3 of 3 messages will be deleted; 0 stay.\n"
                          "Nothing was deleted: add --yes to delete them.\n");
}

// The help names every option, and so does the manual page, which the install puts under
// share/man/man1.
TEST_F(Trim, TheHelpAndTheManualPageListEveryOption) {
    ChildProcess::Result help = Run({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.err, "");
    testsupport::TempFolder prefix("vantrel-prefix");
    ChildProcess::Result install = RunChild(
        {VANTREL_CMAKE, "--install", VANTREL_BUILD_DIR, "--prefix", prefix.Path().string()},
        {"PATH=/usr/bin:/bin"});
    ASSERT_EQ(install.status, 0) << install.out << install.err;
    const std::string manual =
        testsupport::ReadFile((prefix.Path() / "share/man/man1/vantrel.1").string());
    for (const char* option : {"--trim", "--yes", "--list", "--json", "--days", "--profile",
                               "--schedule", "daily", "off", "--help"}) {
        EXPECT_THAT(help.out, HasSubstr(option));
        // The page escapes its hyphens.
        std::string escaped;
        for (const char* c = option; *c; ++c) {
            escaped += *c == '-' ? std::string("\\-") : std::string(1, *c);
        }
        EXPECT_THAT(manual, HasSubstr(escaped)) << option;
    }
}

// --schedule daily writes the units and enables the timer through the user's systemctl, or,
// where no user manager runs, prints the crontab line and writes nothing; --schedule off undoes
// it. A stand-in systemctl records what it is asked.
TEST_F(Trim, ScheduleSetsUpTheTimerAndRemovesIt) {
    const std::string bin = home.File("bin");
    std::filesystem::create_directories(bin);
    const std::string log = home.File("systemctl.log"), manager = home.File("manager-runs");
    testsupport::WriteFile(bin + "/systemctl", "#!/bin/sh\necho \"$*\" >> '" + log +
                                                   "'\n"
                                                   "if [ \"$2\" = show-environment ] && [ ! -e '" +
                                                   manager + "' ]; then exit 1; fi\n");
    std::filesystem::permissions(bin + "/systemctl", std::filesystem::perms::owner_all);
    const std::vector<std::string> env = Environment({"PATH=" + bin + ":/usr/bin:/bin"});
    const std::string profile = PlainProfile("127.0.0.1", 110, "u", "p");
    const std::string program = std::filesystem::canonical(VANTREL_PROGRAM).string();
    const std::filesystem::path units = home.Path() / "config/systemd/user";

    ChildProcess::Result cron =
        RunChild(Command({"--schedule", "daily", "--profile", profile}), env);
    EXPECT_EQ(cron.status, 1);
    EXPECT_THAT(Lines(cron.out),
                ElementsAre(StartsWith("No systemd user manager runs for this user"),
                            MatchesRegex("[0-9]+ 7 \\* \\* \\* '" + program +
                                         "' --trim --yes --profile '" + profile + "'")));
    EXPECT_FALSE(std::filesystem::exists(units / TrimTimerName));

    testsupport::WriteFile(manager, "");
    std::filesystem::remove(log);
    ChildProcess::Result daily =
        RunChild(Command({"--schedule", "daily", "--profile", profile}), env);
    EXPECT_EQ(daily.status, 0) << daily.err;
    EXPECT_THAT(daily.out, HasSubstr("systemctl --user list-timers vantrel-trim.timer\n"));
    const TScheduleUnits expected = ScheduleUnits(program, profile);
    EXPECT_EQ(testsupport::ReadFile((units / TrimServiceName).string()), expected.service);
    EXPECT_EQ(testsupport::ReadFile((units / TrimTimerName).string()), expected.timer);
    EXPECT_THAT(Lines(testsupport::ReadFile(log)),
                ElementsAre("--user show-environment", "--user daemon-reload",
                            "--user enable --now vantrel-trim.timer"));

    std::filesystem::remove(log);
    ChildProcess::Result off = RunChild(Command({"--schedule", "off"}), env);
    EXPECT_EQ(off.status, 0) << off.err;
    EXPECT_FALSE(std::filesystem::exists(units / TrimTimerName));
    EXPECT_FALSE(std::filesystem::exists(units / TrimServiceName));
    EXPECT_THAT(Lines(testsupport::ReadFile(log)),
                ElementsAre("--user show-environment", "--user disable --now vantrel-trim.timer",
                            "--user daemon-reload"));
    off = RunChild(Command({"--schedule", "off"}), env);
    EXPECT_EQ(off.status, 0);
    EXPECT_EQ(off.out, "No Vantrel timer was set up.\n");
}

// The timer's units pass systemd's own check.
TEST(Schedule, TheUnitsPassSystemdAnalyzeVerify) {
    if (!std::filesystem::exists("/usr/bin/systemd-analyze")) {
        GTEST_SKIP() << "systemd-analyze is not installed";
    }
    testsupport::TempFolder folder("vantrel-units");
    const TScheduleUnits units = ScheduleUnits(VANTREL_PROGRAM, "/home/a b/it's 100%.ini");
    testsupport::WriteFile(folder.File(TrimServiceName), units.service);
    testsupport::WriteFile(folder.File(TrimTimerName), units.timer);
    ChildProcess::Result verify =
        RunChild({"/usr/bin/systemd-analyze", "verify", folder.File(TrimTimerName),
                  folder.File(TrimServiceName)},
                 {"PATH=/usr/bin:/bin", "SYSTEMD_LOG_LEVEL=notice"});
    if (verify.status != 0 && verify.err.find("Failed to") != std::string::npos &&
        verify.err.find(TrimServiceName) == std::string::npos) {
        GTEST_SKIP() << "systemd-analyze cannot run here: " << verify.err;
    }
    EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
    EXPECT_EQ(verify.err, "") << "not even a warning";
    EXPECT_THAT(units.timer, HasSubstr("\nPersistent=true\n"));
    EXPECT_THAT(units.timer, HasSubstr("\nRandomizedDelaySec="));
    EXPECT_THAT(units.service,
                HasSubstr("\nExecStart=\"" + std::string(VANTREL_PROGRAM) +
                          "\" --trim --yes --profile \"/home/a b/it's 100%%.ini\"\n"));
}
