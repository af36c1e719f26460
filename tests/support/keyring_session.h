#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace testsupport {

// A desktop session of the test's own: a private session bus (dbus-run-session) with what the
// mode asks for on it, its keyrings, sockets and settings in `home`, never the user's. A later
// session in the same home finds the keyrings the earlier one left.
class KeyringSession {
public:
    enum class Mode {
        Unlocked,  // gnome-keyring-daemon, its login keyring unlocked with a test password
        Locked,    // gnome-keyring-daemon with its keyrings locked and no one to unlock them
        NoService, // no Secret Service on the bus at all
        Silent,    // a Secret Service that never answers
    };

    // `silentService`: the program that plays the silent service.
    KeyringSession(std::string home, Mode mode, const std::string& silentService = "");
    ~KeyringSession(); // ends the bus and what runs on it
    KeyringSession(const KeyringSession&) = delete;
    KeyringSession& operator=(const KeyringSession&) = delete;

    // Empty when the session is up, else what went wrong.
    const std::string& Problem() const { return FProblem; }
    // The variables that put a program into this session.
    std::vector<std::string> Environment() const;

private:
    std::string FHome;
    std::string FAddress;
    std::string FProblem;
    std::unique_ptr<ChildProcess> FSession;
};

} // namespace testsupport
