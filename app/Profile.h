#pragma once

// The connection profile: the connection values kept between runs in the settings file. A plain
// value that the window and the command line fill from LoadProfile and hand to SaveProfile.

#include <string>
#include <vector>

#include "app/OAuthProviders.h"
#include "mail/clMC.h"
#include "platform/Exception.h"

// The days list's last item: it offers 0 to this many days to leave.
constexpr int MostDaysToLeave = 5;

struct TProfile {
    std::string host;
    std::string user;
    std::string password;
    TclSecurityMode security = TclSecurityMode::smImplicitTLS;
    int port = 995; // 1 to 65535; 0 saves an empty value (no port given)
    int days = 0;   // the position in the days list; -1 for none
    // The hosts the user agreed to send the password to without encryption, in lower case.
    std::vector<std::string> unencryptedHosts;
    // "signin": OAuth 2.0 through the browser instead of the password.
    bool oauthSignIn = false;
    // Kept protected as the password is, never in the clear; empty: none kept.
    std::string refreshToken;
    // Load could not read the stored password and refresh token (their key's keyring was out of
    // reach): while each stays empty, Save keeps the stored one rather than replace it.
    bool secretsUnread = false;
};

// Whether the host is among those the user agreed to connect to without encryption.
bool UnencryptedAllowed(const TProfile& profile, const std::string& host);
// Adds the host to those of the profile and, when the file exists, to the file's (a profile
// never saved keeps it with its first Save).
void AllowUnencrypted(const std::string& fileName, TProfile& profile, const std::string& host);

// The value "security" holds for the mode, and the port a session with it usually uses.
const char* SecurityProfileValue(TclSecurityMode mode);
int DefaultPort(TclSecurityMode mode);

// The profile could not be loaded or saved; the text says why and what the user can do.
class EProfileError : public Exception {
public:
    EProfileError(std::string message, TProfile loaded)
        : Exception(std::move(message)), FLoaded(std::move(loaded)) {}

    // What Load could use all the same: the defaults when it used nothing of the file.
    const TProfile& Loaded() const { return FLoaded; }

private:
    TProfile FLoaded;
};

// The profile in the file, read at one moment. A missing file, section or key gives the
// default; a password that does not turn back here (another user's, another machine's,
// damaged) loads empty. Raises EProfileError, leaving the file as it is, when others could
// have changed the file.
TProfile LoadProfile(const std::string& fileName);

// Writes the whole profile at once: every value, the file's other keys kept in their order.
// Raises EProfileError when others could change the file, plat::IniFileError "Unable to write
// to <path>" when it cannot be written, and plat::DataProtectionError when the password cannot
// be protected; the file is then left as it was.
void SaveProfile(const std::string& fileName, const TProfile& profile);

// Replaces the kept refresh token alone, as when the provider renewed it; raises as SaveProfile.
void SaveRefreshToken(const std::string& fileName, const std::string& refreshToken);

// The profile's "oauth_" keys, read anew at every Connect so that keys added by hand count
// without a restart. They are never written. Raises EProfileError as LoadProfile.
TOAuthProfileKeys LoadOAuthKeys(const std::string& fileName);
