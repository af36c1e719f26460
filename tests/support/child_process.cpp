#include "support/child_process.h"

#include <csignal>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace testsupport {

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::vector<std::string>& extraEnv) {
    std::vector<std::string> env;
    for (char** var = environ; *var; ++var) {
        std::string entry = *var;
        bool replaced = false;
        for (const std::string& extra : extraEnv) {
            replaced = replaced ||
                       entry.substr(0, entry.find('=') + 1) == extra.substr(0, extra.find('=') + 1);
        }
        if (!replaced) {
            env.push_back(entry);
        }
    }
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    std::vector<char*> args, vars;
    for (const auto& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    for (auto& var : env) {
        vars.push_back(var.data());
    }
    vars.push_back(nullptr);
    int fds[2];
    if (::pipe(fds) != 0) {
        return;
    }
    FPid = ::fork();
    if (FPid == 0) {
        ::dup2(fds[1], 1);
        ::dup2(fds[1], 2);
        ::close(fds[0]);
        ::close(fds[1]);
        ::execve(args[0], args.data(), vars.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    FOutputFd = fds[0];
}

ChildProcess::~ChildProcess() {
    if (FPid > 0) {
        Kill(SIGKILL);
        Wait();
    }
    if (FOutputFd >= 0) {
        ::close(FOutputFd);
    }
}

void ChildProcess::Kill(int signal) {
    if (FPid > 0) {
        ::kill(FPid, signal);
    }
}

int ChildProcess::Wait(std::chrono::milliseconds limit) {
    if (FPid <= 0) {
        return FStatus;
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buffer[4096];
    while (FOutputFd >= 0) {
        pollfd waitFor{FOutputFd, POLLIN, 0};
        if (::poll(&waitFor, 1, 50) > 0) {
            ssize_t got = ::read(FOutputFd, buffer, sizeof buffer);
            if (got <= 0) {
                break; // the end of its output: it has ended, or soon will
            }
            FOutput.append(buffer, std::size_t(got));
        } else if (std::chrono::steady_clock::now() > deadline) {
            ::kill(FPid, SIGKILL);
            break;
        }
    }
    int status = 0;
    ::waitpid(FPid, &status, 0);
    FPid = -1;
    FStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return FStatus;
}

RunResult RunToEnd(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
                   std::chrono::milliseconds limit) {
    ChildProcess child(argv, extraEnv);
    int status = child.Wait(limit);
    return {status, child.Output()};
}

} // namespace testsupport
