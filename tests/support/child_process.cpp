/*
 * Runs a program through fork and execve and captures its output and error on two reader threads,
 * so that neither stream can fill up and stall the child while the other is read. The constructor
 * starts the child and the readers; Wait polls for the end, joins the readers and moves their text
 * into the result. The destructor kills and reaps a child nobody waited for. RunChild starts and
 * waits in one call, and EnvironmentWith builds an environment to hand to either.
 */
#include "support/child_process.h"

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace testsupport {

namespace {

void ReadAll(int fd, std::string& text) {
    char buffer[8192];
    for (;;) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got > 0) {
            text.append(buffer, std::size_t(got));
        } else if (got == 0 || errno != EINTR) {
            return; // a terminal whose other side closed reads EIO
        }
    }
}

} // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::vector<std::string>& env, bool errorTerminal) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 ||
        (errorTerminal ? ::openpty(&err[0], &err[1], nullptr, nullptr, nullptr)
                       : ::pipe2(err, O_CLOEXEC)) != 0) {
        throw std::runtime_error("no pipes for the child");
    }
    // The pointer arrays are built before fork, since allocating in the child of a threaded
    // process could deadlock. They borrow the strings of argv and env and end in a null, as execve
    // requires.
    std::vector<char*> args, vars;
    for (const auto& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    for (const auto& var : env) {
        vars.push_back(const_cast<char*>(var.c_str()));
    }
    vars.push_back(nullptr);
    FPid = ::fork();
    if (FPid == 0) {
        int none = ::open("/dev/null", O_RDONLY);
        ::dup2(none, 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        // openpty sets no close-on-exec flag as pipe2 does above, so the child drops both terminal
        // ends by hand; descriptors 1 and 2 are duplicates and stay open across execve.
        if (errorTerminal) {
            ::close(err[0]);
            ::close(err[1]);
        }
        ::execve(args[0], args.data(), vars.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    FOut = out[0];
    FErr = err[0];
    FOutReader = std::thread([this] { ReadAll(FOut, FOutText); });
    FErrReader = std::thread([this] { ReadAll(FErr, FErrText); });
}

ChildProcess::~ChildProcess() {
    if (!FWaited) {
        Signal(SIGKILL);
        Wait();
    }
}

void ChildProcess::Signal(int signal) const {
    if (FPid > 0) {
        ::kill(FPid, signal);
    }
}

ChildProcess::Result ChildProcess::Wait(std::chrono::seconds limit) {
    Result result;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    for (;;) {
        pid_t done = ::waitpid(FPid, &status, WNOHANG);
        if (done == FPid || (done < 0 && errno != EINTR)) {
            break;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(FPid, SIGKILL);
            ::waitpid(FPid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    FWaited = true;
    // The joins come before the text is moved and the descriptors are closed, because the readers
    // use both without a lock.
    FOutReader.join();
    FErrReader.join();
    ::close(FOut);
    ::close(FErr);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.termSignal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    result.out = std::move(FOutText);
    result.err = std::move(FErrText);
    return result;
}

std::vector<std::string> EnvironmentWith(const std::vector<std::string>& extra) {
    // The '=' is part of the compared name: an extra "TZ=UTC" drops an inherited "TZ=..." but
    // keeps "TZDIR=...".
    auto name = [](const std::string& entry) { return entry.substr(0, entry.find('=') + 1); };
    std::vector<std::string> env;
    for (char** var = environ; *var; ++var) {
        bool replaced = false;
        for (const std::string& entry : extra) {
            replaced = replaced || name(entry) == name(*var);
        }
        if (!replaced) {
            env.push_back(*var);
        }
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

ChildProcess::Result RunChild(const std::vector<std::string>& argv,
                              const std::vector<std::string>& env, std::chrono::seconds limit) {
    ChildProcess child(argv, env);
    return child.Wait(limit);
}

} // namespace testsupport
