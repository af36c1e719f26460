#pragma once

// `vantrel --schedule daily|off`: a systemd user timer that runs `vantrel --trim --yes` once a
// day, or its removal; a crontab line where no user manager runs.

#include <string>

#include "app/CommandLine.h"

extern const char* const TrimServiceName; // "vantrel-trim.service"
extern const char* const TrimTimerName;   // "vantrel-trim.timer"

struct TScheduleUnits {
    std::string service;
    std::string timer;
};

// The unit files that run `program --trim --yes --profile profile`.
TScheduleUnits ScheduleUnits(const std::string& program, const std::string& profile);
// The same run for a crontab, at `minute` past 7 in the morning.
std::string CrontabLine(const std::string& program, const std::string& profile, int minute);
// The user's systemd unit folder.
std::string UserUnitFolder();

// Returns the exit status.
int RunSchedule(const TCommandLine& line);
