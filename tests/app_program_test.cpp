// The program as a user meets it: started without a display, and installed into a prefix.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "app/Toolkit.h"
#include "support/temp_folder.h"

namespace {

struct Outcome {
    int status = -1;    // the exit status; -1 when it did not exit by itself within the limit
    std::string output; // standard output and standard error together
};

// Runs `argv` with exactly the environment `env`, for at most `limit`.
Outcome RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                   std::chrono::seconds limit = std::chrono::seconds(60)) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) {
        return {};
    }
    std::vector<char*> args, vars;
    for (const auto& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    for (const auto& var : env) {
        vars.push_back(const_cast<char*>(var.c_str()));
    }
    vars.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipeFds[1], 1);
        ::dup2(pipeFds[1], 2);
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        ::execve(args[0], args.data(), vars.data());
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    Outcome outcome;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buffer[4096];
    for (;;) {
        pollfd waitFor{pipeFds[0], POLLIN, 0};
        if (::poll(&waitFor, 1, 100) > 0) {
            ssize_t got = ::read(pipeFds[0], buffer, sizeof buffer);
            if (got <= 0) {
                break;
            }
            outcome.output.append(buffer, std::size_t(got));
        } else if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            break;
        }
    }
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return outcome;
}

// What a desktop session without a display hands the program, plus `extra`.
std::vector<std::string> Environment(const testsupport::TempFolder& home,
                                     std::vector<std::string> extra) {
    std::vector<std::string> env = {"HOME=" + home.Path().string(), "PATH=/usr/bin:/bin",
                                    "XDG_RUNTIME_DIR=" + home.Path().string()};
    if (const char* asan = std::getenv("ASAN_OPTIONS")) {
        env.push_back(std::string("ASAN_OPTIONS=") + asan);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

} // namespace

TEST(Program, WithoutADisplaySaysSoInOneLineAndExitsWithOne) {
    testsupport::TempFolder home("vantrel-home");
    const std::vector<std::vector<std::string>> sessions = {
        {},                                       // no display at all
        {"DISPLAY="},                             // set but empty
        {"QT_QPA_PLATFORM=xcb", "DISPLAY=:97.0"}, // a display nobody serves
        {"QT_QPA_PLATFORM=nonesuch"},             // a platform plugin that does not exist
    };
    for (const auto& session : sessions) {
        Outcome outcome = RunProgram({VANTREL_PROGRAM}, Environment(home, session));
        EXPECT_EQ(outcome.status, 1) << ::testing::PrintToString(session);
        EXPECT_EQ(outcome.output, ui::NoGraphicalSessionText) << ::testing::PrintToString(session);
    }
    EXPECT_TRUE(std::filesystem::is_empty(home.Path())) << "nothing written";
}

TEST(Program, InstallsTheProgramItsDesktopEntryAndItsIcon) {
    testsupport::TempFolder prefix("vantrel-prefix");
    Outcome install = RunProgram(
        {VANTREL_CMAKE, "--install", VANTREL_BUILD_DIR, "--prefix", prefix.Path().string()},
        {"PATH=/usr/bin:/bin"});
    ASSERT_EQ(install.status, 0) << install.output;
    const std::filesystem::path root = prefix.Path();
    const std::filesystem::path program = root / "bin/vantrel";
    const std::filesystem::path entry = root / "share/applications/vantrel.desktop";
    const std::filesystem::path icon = root / "share/icons/hicolor/scalable/apps/vantrel.svg";
    ASSERT_TRUE(std::filesystem::exists(program));
    EXPECT_NE(std::filesystem::status(program).permissions() & std::filesystem::perms::others_exec,
              std::filesystem::perms::none);
    ASSERT_TRUE(std::filesystem::exists(entry));
    ASSERT_TRUE(std::filesystem::exists(icon));

    Outcome validate =
        RunProgram({"/usr/bin/desktop-file-validate", entry.string()}, {"PATH=/usr/bin:/bin"});
    EXPECT_EQ(validate.status, 0) << validate.output;
    EXPECT_EQ(validate.output, "") << "not even a hint";
    const std::string text = testsupport::ReadFile(entry.string());
    // The entry starts what was installed, under the icon's theme name.
    EXPECT_THAT(text, ::testing::HasSubstr("\nExec=vantrel\n"));
    EXPECT_THAT(text, ::testing::HasSubstr("\nIcon=vantrel\n"));
    EXPECT_THAT(text, ::testing::HasSubstr("\nCategories=Network;Email;\n"));
    EXPECT_THAT(testsupport::ReadFile(icon.string()), ::testing::HasSubstr("<svg "));

    // The installed program runs (here it finds no display).
    testsupport::TempFolder home("vantrel-home");
    Outcome started = RunProgram({program.string()}, Environment(home, {}));
    EXPECT_EQ(started.status, 1);
    EXPECT_EQ(started.output, ui::NoGraphicalSessionText);
}
