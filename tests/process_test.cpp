#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform/Paths.h"
#include "platform/Process.h"
#include "support/temp_folder.h"

namespace fs = std::filesystem;

namespace {

// The owner of the files in /proc/<pid>: the process's user while it is dumpable, root once it
// is not.
uid_t ProcOwner(pid_t pid) {
    struct stat info {};
    const std::string name = "/proc/" + std::to_string(pid) + "/mem";
    return ::stat(name.c_str(), &info) == 0 ? info.st_uid : uid_t(-1);
}

} // namespace

// In a child, so that this test program stays as it was.
TEST(Process, AnUndumpableProcessLeavesNoCoreAndCannotBeTraced) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        rlimit core{};
        const bool done = plat::MakeProcessUndumpable();
        const bool ok = done && ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 0 &&
                        ::getrlimit(RLIMIT_CORE, &core) == 0 && core.rlim_cur == 0 &&
                        core.rlim_max == 0;
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// The program itself, run by an ordinary user (when the tests run as root) on Qt's offscreen
// platform: its /proc files pass to root, which the kernel does only for an undumpable process.
TEST(Process, TheProgramIsUndumpable) {
    const fs::path program = fs::path(plat::ExecutableFileName()).parent_path() / "../app/vantrel";
    if (!fs::exists(program)) {
        GTEST_SKIP() << "built without the window program";
    }
    testsupport::TempFolder home{"vantrel-process"};
    const uid_t user = ::geteuid() == 0 ? 65534 : ::geteuid();
    ASSERT_EQ(::chown(home.Path().c_str(), user, user), 0);
    // A copy in the user's own folder: the build folder may be closed to other users.
    const fs::path copy = home.Path() / "vantrel";
    fs::copy_file(program, copy);
    ASSERT_EQ(::chown(copy.c_str(), user, user), 0);
    int started[2];
    ASSERT_EQ(::pipe2(started, O_CLOEXEC), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(started[0]);
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 1);
        ::dup2(null, 2);
        if (::geteuid() == 0 && (::setgid(user) != 0 || ::setuid(user) != 0)) {
            ::_exit(2);
        }
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        ::setenv("HOME", home.Path().c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", home.Path().c_str(), 1);
        ::execl(copy.c_str(), copy.c_str(), static_cast<char*>(nullptr));
        ::_exit(3);
    }
    ::close(started[1]);
    char byte = 0;
    // End of file once the program has replaced the child (the pipe closes on exec).
    EXPECT_EQ(::read(started[0], &byte, 1), 0);
    ::close(started[0]);
    bool undumpable = false;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!undumpable && std::chrono::steady_clock::now() < limit) {
        int status = 0;
        if (::waitpid(child, &status, WNOHANG) == child) {
            ADD_FAILURE() << "the program ended early, status " << status;
            return;
        }
        undumpable = ProcOwner(child) == 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(undumpable);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}
