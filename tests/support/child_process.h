#pragma once

#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

namespace testsupport {

// A program run by a test: the test's environment with `extraEnv` ("NAME=value", replacing a
// variable of that name) on top; standard output and standard error are collected together.
class ChildProcess {
public:
    explicit ChildProcess(const std::vector<std::string>& argv,
                          const std::vector<std::string>& extraEnv = {});
    ~ChildProcess(); // a process still running is killed
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t Pid() const { return FPid; }
    void Kill(int signal);
    // Waits at most `limit` for the end (then kills it): the exit status, or -1 when a signal
    // ended it.
    int Wait(std::chrono::milliseconds limit = std::chrono::seconds(60));
    const std::string& Output() const { return FOutput; }

private:
    pid_t FPid = -1;
    int FOutputFd = -1;
    int FStatus = -1;
    std::string FOutput;
};

struct RunResult {
    int status;
    std::string output;
};
RunResult RunToEnd(const std::vector<std::string>& argv,
                   const std::vector<std::string>& extraEnv = {},
                   std::chrono::milliseconds limit = std::chrono::seconds(60));

} // namespace testsupport
