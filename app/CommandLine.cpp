/*
 * Turns the program's arguments into a TCommandLine and runs the command it names. RunCommandLine
 * calls ParseCommandLine, which reads the options from left to right, with TakeValue for those
 * that carry a value, and checks which of them go together only after the last one. A bad command
 * line leaves the parser as a TUsageError and is printed with the usage line; a good one goes on
 * to RunTrim or RunSchedule, whose result becomes the exit status.
 */
#include "app/CommandLine.h"

#include <charconv>
#include <cstdio>
#include <iostream>

#include "app/Schedule.h"
#include "app/Trim.h"

const char* const UsageText = "usage: vantrel [--trim [--yes] [--list] [--json] [--days N] "
                              "[--profile FILE] | --schedule daily|off [--profile FILE] | --help]";

// The range of --days is also written in DaysOf, in its test and its message, and the exit
// statuses stand in TExitStatus: change them together.
const char* const HelpText =
    "Vantrel trims a POP3 mailbox: it deletes the messages older than the days to leave.\n"
    "Without options it opens its window.\n"
    "\n"
    "  --trim            scan the mailbox of the profile and print what would be deleted;\n"
    "                    nothing is deleted without --yes\n"
    "  --yes             with --trim: delete those messages\n"
    "  --list            with --trim: print one line per message to delete\n"
    "  --json            with --trim: print the result as JSON instead\n"
    "  --days N          with --trim: days to leave for this run, 0 to 3650\n"
    "  --profile FILE    the profile to read instead of the window's\n"
    "  --schedule daily  run 'vantrel --trim --yes' once a day from a systemd user timer\n"
    "  --schedule off    remove that timer\n"
    "  --help            print this text\n"
    "\n"
    "The connection and the password, or the OAuth 2.0 sign-in, come from the profile that\n"
    "Save Profile writes.\n"
    "Exit status: 0 done, 1 an error, 2 a bad command line, 3 the login was refused,\n"
    "4 interrupted.\n";

namespace {

// --name VALUE or --name=VALUE; false when `argument` is not the option `name`.
bool TakeValue(const std::vector<std::string>& arguments, std::size_t& i, const char* name,
               std::string& value) {
    const std::string& argument = arguments[i];
    const std::string option = name;
    if (argument == option) {
        if (i + 1 >= arguments.size()) {
            throw TUsageError("option " + option + " needs a value");
        }
        // Moves the caller's loop index too, so that the value is not read as an option next.
        value = arguments[++i];
        return true;
    }
    // The "=" is part of the match, so --daysX is not taken for --days. "--days=" gives an empty
    // value, which the caller has to judge.
    if (argument.rfind(option + "=", 0) == 0) {
        value = argument.substr(option.size() + 1);
        return true;
    }
    return false;
}

int DaysOf(const std::string& text) {
    int days = -1;
    // Stops at the first character that does not belong to the number: "7d" gives 7 with end
    // before the "d", so end is compared with the end of the text. A number too large for an int
    // sets error and leaves days at -1.
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), days);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || days < 0 ||
        days > 3650) {
        throw TUsageError("--days takes a whole number from 0 to 3650, not '" + text + "'");
    }
    return days;
}

} // namespace

TCommandLine ParseCommandLine(const std::vector<std::string>& arguments) {
    using TCommand = TCommandLine::TCommand;
    TCommandLine line;
    if (arguments.empty()) {
        return line;
    }
    bool trim = false, schedule = false, trimOnly = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        std::string value;
        if (argument == "--help" || argument == "-h") {
            // Whatever follows is not read and the checks after the loop are skipped, so "--yes
            // --help" prints the help; a bad option before it still throws.
            line.command = TCommand::cmHelp;
            return line;
        } else if (argument == "--trim") {
            trim = true;
        } else if (argument == "--yes") {
            // trimOnly notes an option that needs --trim. It is tested after the loop, so "--yes
            // --trim" is as good as "--trim --yes".
            line.yes = trimOnly = true;
        } else if (argument == "--list") {
            line.list = trimOnly = true;
        } else if (argument == "--json") {
            line.json = trimOnly = true;
        } else if (TakeValue(arguments, i, "--days", value)) {
            line.days = DaysOf(value);
            trimOnly = true;
        } else if (TakeValue(arguments, i, "--profile", value)) {
            if (value.empty()) {
                throw TUsageError("--profile needs a file name");
            }
            line.profile = value;
        } else if (TakeValue(arguments, i, "--schedule", value)) {
            if (value != "daily" && value != "off") {
                throw TUsageError("--schedule takes daily or off, not '" + value + "'");
            }
            schedule = true;
            line.daily = value == "daily";
        } else {
            throw TUsageError("unknown option '" + argument + "'");
        }
    }
    if (trim && schedule) {
        throw TUsageError("--trim and --schedule do not go together");
    }
    if (trimOnly && !trim) {
        throw TUsageError("--yes, --list, --json and --days go with --trim");
    }
    if (!trim && !schedule) {
        // Only --profile: the window does not take it.
        throw TUsageError("--profile goes with --trim or --schedule");
    }
    line.command = trim ? TCommand::cmTrim : TCommand::cmSchedule;
    return line;
}

int RunCommandLine(const std::vector<std::string>& arguments) {
    TCommandLine line;
    try {
        // Only a TUsageError is caught, and only from the parsing: what RunTrim or RunSchedule
        // throws goes on to the caller.
        line = ParseCommandLine(arguments);
    } catch (const TUsageError& error) {
        std::cerr << "vantrel: " << error.what() << '\n' << UsageText << '\n';
        return esUsage;
    }
    switch (line.command) {
    case TCommandLine::TCommand::cmHelp:
        std::cout << UsageText << "\n\n" << HelpText;
        return esDone;
    case TCommandLine::TCommand::cmTrim:
        return RunTrim(line);
    case TCommandLine::TCommand::cmSchedule:
        return RunSchedule(line);
    case TCommandLine::TCommand::cmWindow:
        // ParseCommandLine gives cmWindow for an empty list only; no window is opened here.
        break;
    }
    return esUsage;
}
