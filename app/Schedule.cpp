/*
 * Turns the daily trim of the mailbox on or off for the current user. RunSchedule drives it all:
 * to turn it on, it checks the profile, builds the text of a service and a timer unit, writes both
 * files and has systemctl load and enable the timer; to turn it off, it undoes this in reverse.
 * Where no systemd user manager answers, turning it on only prints a crontab line to add by hand.
 * Failures end as a message on the error output and an exit code.
 */
#include "app/Schedule.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <vector>

#include "app/Profile.h"
#include "app/Toolkit.h"
#include "app/Trim.h"
#include "platform/Paths.h"

// POSIX leaves this declaration to the program. The child gets the whole environment, which
// systemctl --user needs to find the user's manager (XDG_RUNTIME_DIR, for one).
extern char** environ;

// The two names must keep the same stem: the timer's text names no unit to start, so systemd
// starts the service called like the timer.
const char* const TrimServiceName = "vantrel-trim.service";
const char* const TrimTimerName = "vantrel-trim.timer";

namespace {

// One argument of a unit's command line: quoted, with systemd's specifiers and variables kept
// literal.
std::string UnitArgument(const std::string& text) {
    // A profile path /home/a/50%.ini becomes "/home/a/50%%.ini"; systemd turns the doubled sign
    // back into one.
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
        }
        if (c == '%' || c == '$') {
            out += c;
        }
        out += c;
    }
    return out + '"';
}

// One argument for the shell of a crontab line; cron itself reads % as a line end.
std::string CronArgument(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') {
            // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one
            // added and a new quote opened: it's becomes 'it'\''s'.
            out += "'\\''";
        } else if (c == '%') {
            out += "\\%";
        } else {
            out += c;
        }
    }
    return out + '\'';
}

// Runs `systemctl --user` with the arguments and returns its exit status (-1: did not run).
// Its output is shown unless `quiet`.
int Systemctl(std::vector<std::string> arguments, bool quiet) {
    arguments.insert(arguments.begin(), {"systemctl", "--user"});
    std::vector<char*> argv;
    for (std::string& argument : arguments) {
        // These pointers lead into the strings of `arguments`, so the vector must not change from
        // here until the spawn.
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (quiet) {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    pid_t pid = 0;
    // posix_spawnp returns the error number itself instead of setting errno.
    const int failed = ::posix_spawnp(&pid, "systemctl", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) {
        return -1;
    }
    int status = 0;
    // A signal can interrupt the wait before the child ends; it is then simply resumed.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The command has to reach the manager to succeed, so a missing systemctl (-1) and a manager that
// does not answer both give false.
bool UserManagerRuns() {
    return Systemctl({"show-environment"}, true) == 0;
}

void WriteFile(const std::filesystem::path& path, const std::string& text) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
    // Closing flushes the buffer, so the one check below catches a failed open, write or flush.
    file.close();
    if (!file) {
        throw Exception("Unable to write to " + path.string());
    }
}

} // namespace

TScheduleUnits ScheduleUnits(const std::string& program, const std::string& profile) {
    TScheduleUnits units;
    units.service = "[Unit]\n"
                    "Description=Trim the POP3 mailbox of the Vantrel profile\n"
                    "\n"
                    "[Service]\n"
                    "Type=oneshot\n"
                    "ExecStart=" +
                    UnitArgument(program) + " --trim --yes --profile " + UnitArgument(profile) +
                    "\n";
    units.timer = "[Unit]\n"
                  "Description=Trim the POP3 mailbox of the Vantrel profile once a day\n"
                  "\n"
                  "[Timer]\n"
                  "OnCalendar=daily\n"
                  // A day the machine was off is made up at the next start.
                  "Persistent=true\n"
                  // Not every machine at midnight on the dot: the server sees them spread out.
                  "RandomizedDelaySec=1h\n"
                  "\n"
                  "[Install]\n"
                  "WantedBy=timers.target\n";
    return units;
}

// `minute` must be 0 to 59; 17 gives "17 7 * * *", which is 7:17 every day.
std::string CrontabLine(const std::string& program, const std::string& profile, int minute) {
    return std::to_string(minute) + " 7 * * * " + CronArgument(program) +
           " --trim --yes --profile " + CronArgument(profile);
}

std::string UserUnitFolder() {
    return (std::filesystem::path(plat::UserConfigFolder()) / "systemd" / "user").string();
}

int RunSchedule(const TCommandLine& line) {
    try {
        const std::filesystem::path folder = UserUnitFolder();
        const std::filesystem::path service = folder / TrimServiceName;
        const std::filesystem::path timer = folder / TrimTimerName;
        const bool manager = UserManagerRuns();
        if (!line.daily) {
            std::error_code error;
            // Taken before anything is deleted, because the steps after the removal depend on it
            // too.
            const bool existed =
                std::filesystem::exists(service, error) || std::filesystem::exists(timer, error);
            if (manager && existed) {
                // Comes before the removal: systemctl finds the links to undo through the timer
                // file's [Install] section, and --now also stops the running timer.
                Systemctl({"disable", "--now", TrimTimerName}, false);
                std::cout << "Disabled " << TrimTimerName << ".\n";
            }
            for (const std::filesystem::path& path : {timer, service}) {
                // For a file that isn't there, remove returns false with no error set, so a
                // half-finished setup can be cleared and a second run still ends with esDone.
                if (std::filesystem::remove(path, error)) {
                    std::cout << "Removed " << path.string() << ".\n";
                } else if (error) {
                    throw Exception("Unable to remove " + path.string() + ": " + error.message());
                }
            }
            if (manager && existed) {
                // Makes the manager drop the units whose files are now gone.
                Systemctl({"daemon-reload"}, false);
            }
            if (!existed) {
                std::cout << "No Vantrel timer was set up.\n";
            }
            if (!manager) {
                std::cout << "No systemd user manager runs for this user; a crontab line for "
                             "Vantrel goes with crontab -e.\n";
            }
            return esDone;
        }

        const std::string profileName = CommandLineProfile(line);
        // Checked before anything is written or suggested, so a profile with a problem gets
        // neither a timer nor a crontab line.
        if (std::string problem = ProfileProblem(profileName, LoadProfile(profileName));
            !problem.empty()) {
            std::cerr << ui::ErrorBoxText(problem) << '\n';
            return esError;
        }
        const std::string program = plat::ExecutableFileName();
        if (!manager) {
            std::random_device random;
            // The remainder is taken while the value is still unsigned, which keeps the minute
            // within 0 to 59.
            std::cout << "No systemd user manager runs for this user, so no timer was set up. "
                         "To trim the mailbox daily with cron, add this line with crontab -e:\n"
                      << CrontabLine(program, profileName, int(random() % 60)) << '\n';
            // An error even though the line was printed: nothing is scheduled until the user adds
            // it.
            return esError;
        }
        const TScheduleUnits units = ScheduleUnits(program, profileName);
        std::filesystem::create_directories(folder);
        // Existing units are overwritten, so running this again switches the timer to the current
        // program path and profile.
        WriteFile(service, units.service);
        WriteFile(timer, units.timer);
        std::cout << "Wrote " << service.string() << " and " << timer.string() << ".\n";
        // The reload must come first for the manager to see the new text. If it fails, enable is
        // not tried; either way the written files stay, and turning the schedule off removes them.
        if (Systemctl({"daemon-reload"}, false) != 0 ||
            Systemctl({"enable", "--now", TrimTimerName}, false) != 0) {
            std::cerr << "systemctl --user enable --now " << TrimTimerName << " failed.\n";
            return esError;
        }
        std::cout << "Enabled " << TrimTimerName << ": it runs " << program
                  << " --trim --yes once a day with the profile " << profileName << ".\n"
                  << "Check it with: systemctl --user list-timers " << TrimTimerName << '\n';
        return esDone;
    } catch (const std::exception& error) {
        std::cerr << ui::ErrorBoxText(error.what()) << '\n';
        return esError;
    }
}
