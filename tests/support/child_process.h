#pragma once

// A program run by a test with an environment of its own: its standard output and standard
// error read apart while it runs, signals sent to it, and a limit on how long it may take.

#include <chrono>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace testsupport {

class ChildProcess {
public:
    // Starts `argv` with exactly the environment `env`; standard input is /dev/null, standard
    // error a pipe or, with `errorTerminal`, a pseudo-terminal.
    ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                 bool errorTerminal = false);
    // Kills the program if it still runs.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    void Signal(int signal) const;
    pid_t Pid() const { return FPid; }

    struct Result {
        int status = -1;    // the exit status; -1 when it did not exit by itself
        int termSignal = 0; // the signal that ended it, if one did
        std::string out, err;
    };
    // Waits for the end, killing the program after `limit`.
    Result Wait(std::chrono::seconds limit = std::chrono::seconds(60));

private:
    pid_t FPid = -1;
    int FOut = -1, FErr = -1;
    std::string FOutText, FErrText;
    std::thread FOutReader, FErrReader;
    bool FWaited = false;
};

// The test's own environment with `extra` ("NAME=value", replacing a variable of that name).
std::vector<std::string> EnvironmentWith(const std::vector<std::string>& extra);

// Runs `argv` to its end (see ChildProcess).
ChildProcess::Result RunChild(const std::vector<std::string>& argv,
                              const std::vector<std::string>& env,
                              std::chrono::seconds limit = std::chrono::seconds(60));

} // namespace testsupport
