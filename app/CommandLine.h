#pragma once

// The program's options: none starts the window; --trim runs the passes without it, --schedule
// sets up or removes the daily timer that runs --trim.

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

// The exit statuses of the command line.
enum TExitStatus {
    esDone = 0,
    esError = 1,
    esUsage = 2,
    esLoginRefused = 3,
    esInterrupted = 4,
};

struct TCommandLine {
    enum class TCommand { cmWindow, cmTrim, cmSchedule, cmHelp };
    TCommand command = TCommand::cmWindow;
    std::string profile; // empty: the window's
    std::optional<int> days;
    bool list = false;
    bool yes = false;
    bool json = false;
    bool daily = false; // --schedule daily; else off
};

// A command line that names no valid command; the text says what is wrong.
class TUsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The arguments after the program's name.
TCommandLine ParseCommandLine(const std::vector<std::string>& arguments);

extern const char* const UsageText; // one line
extern const char* const HelpText;  // every option

// Runs a command line other than the window's; returns the exit status.
int RunCommandLine(const std::vector<std::string>& arguments);
