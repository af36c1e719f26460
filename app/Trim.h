#pragma once

// `vantrel --trim`: the window's scan and clean pass over the profile's mailbox, without a
// window and without a display.

#include <string>

#include "app/CommandLine.h"
#include "app/Profile.h"

// Returns the exit status; the result goes to standard output, errors to standard error.
int RunTrim(const TCommandLine& line);

// The profile the command line reads, as an absolute path: the one named, else the window's.
std::string CommandLineProfile(const TCommandLine& line);

// Why the profile cannot sign in unattended (none there, no password that turns back here, no
// OAuth 2.0 sign-in kept); empty when it can.
std::string ProfileProblem(const std::string& profileName, const TProfile& profile);
