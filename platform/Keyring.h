#pragma once

#include <chrono>
#include <string>

namespace plat {

// The desktop keyring: the Secret Service on the session bus (the one GNOME and KDE run),
// through libsecret. It keeps one secret per user and machine under the schema
// "org.vantrel.ProtectionKey" in the default collection. A keyring may wait for a prompt or not
// answer at all: all calls of one Keyring together end within the time given at its making,
// and after a call found it unreachable the later ones do not try again.
class Keyring {
public:
    enum class Result {
        Found,       // the secret is in `secret`
        Missing,     // the keyring answered and holds no such item
        Unavailable, // no keyring on the session bus, locked, refused, or no answer in time
    };

    explicit Keyring(std::chrono::milliseconds timeout = std::chrono::seconds(5));

    Result Lookup(const std::string& userId, const std::string& machineId, std::string& secret);
    // False when the keyring did not take it (unreachable, locked, refused, no answer in time).
    bool Store(const std::string& userId, const std::string& machineId, const std::string& secret);

private:
    std::chrono::steady_clock::time_point FDeadline;
    bool FUnavailable = false;
};

} // namespace plat
