#include "app/Profile.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <functional>
#include <sys/stat.h>
#include <vector>

#include "Common/clEncoder.h"
#include "platform/DataProtection.h"
#include "platform/Format.h"
#include "platform/IniFile.h"
#include "platform/PathTrust.h"
#include "platform/Paths.h"

namespace {

const char* const ConnectionSection = "connection";
const char* const ConfigSection = "config";
// The hosts a password may go to without encryption, separated by blanks.
const char* const UnencryptedKey = "unencrypted";

struct SecurityValue {
    TclSecurityMode mode;
    const char* value;
    int port;
};
const SecurityValue SecurityValues[] = {
    {TclSecurityMode::smImplicitTLS, "tls", 995},
    {TclSecurityMode::smStartTLS, "starttls", 110},
    {TclSecurityMode::smNone, "none", 110},
};

const SecurityValue& ValueOf(TclSecurityMode mode) {
    for (const SecurityValue& entry : SecurityValues) {
        if (entry.mode == mode) {
            return entry;
        }
    }
    return SecurityValues[0];
}

bool SameAsciiText(const std::string& a, const char* b) {
    std::size_t i = 0;
    for (; i < a.size() && b[i]; ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return i == a.size() && !b[i];
}

// A value names its mode in any letter case; an unknown one gives TLS, the safe form.
TclSecurityMode ModeOfValue(const std::string& value) {
    for (const SecurityValue& entry : SecurityValues) {
        if (SameAsciiText(value, entry.value)) {
            return entry.mode;
        }
    }
    return TclSecurityMode::smImplicitTLS;
}

// The port the text gives, or 0 when it holds no port from 1 to 65535.
int PortOfValue(const std::string& text) {
    int port = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
    bool whole = error == std::errc() && end == text.data() + text.size();
    return whole && port >= 1 && port <= 65535 ? port : 0;
}

// The password as one line of base64 of its protected form; `replacing` as Protect's.
std::string ProtectPassword(const plat::DataProtection& protection, const std::string& password,
                            bool replacing) {
    std::string encoded;
    TclEncoder().EncodeString(protection.Protect(password, replacing), encoded, cmMIMEBase64, true);
    return encoded;
}

// False for a value made by another user, on another machine, or damaged; the keyring's being
// out of reach is raised.
bool UnprotectPassword(const plat::DataProtection& protection, const std::string& encoded,
                       std::string& password) {
    std::string bytes;
    try {
        TclEncoder().DecodeString(encoded, bytes, cmMIMEBase64, true);
    } catch (const std::exception&) {
        return false;
    }
    return protection.Unprotect(bytes, password);
}

const char* const KeyringLoadText =
    "The password of the profile %s was not loaded: the desktop keyring that keeps its key is "
    "locked or absent. Unlock the keyring or sign in to the desktop, then start the program "
    "again.";
const char* const KeyringSaveText =
    "The profile %s was not saved: the desktop keyring that keeps the password's key is locked "
    "or absent, and saving now would make the saved password unreadable. Unlock the keyring or "
    "sign in to the desktop, then save again.";

const char* const UntrustedLoadText =
    "The profile %s can be changed by other users, so it was not loaded.";
const char* const UntrustedSaveText =
    "The profile %s can be changed by other users, so it was not saved.";

// The folders at which the search for other users' hands ends: the program's and the home.
std::vector<std::string> OwnFolders() {
    std::vector<std::string> folders = {plat::UserHomeFolder()};
    try {
        folders.push_back(std::filesystem::path(plat::ExecutableFileName()).parent_path());
    } catch (const std::exception&) {
        // No program folder known: the home folder and the root bound the search.
    }
    return folders;
}

// Raises EProfileError with `text` (holding the file's name) when others could change the file.
void CheckNoOtherHands(const std::string& fileName, const char* text) {
    std::string reason = plat::WhyOthersCanChange(fileName, OwnFolders());
    if (!reason.empty()) {
        throw EProfileError(plat::Format(text, {fileName}) + " " + reason +
                                "; only you should be able to change it.",
                            TProfile{});
    }
}

// Changes the profile as one locked, atomic write, after the checks every Save makes.
void ChangeProfileFile(const std::string& fileName,
                       const std::function<void(plat::IniText&)>& change) {
    CheckNoOtherHands(fileName, UntrustedSaveText);
    try {
        plat::IniFile(fileName).Update(change, true); // it holds secrets, protected or not
    } catch (const plat::KeyringUnavailableError&) {
        throw EProfileError(plat::Format(KeyringSaveText, {fileName}), TProfile{});
    }
}

// Writes the secret's protected form under `key`, replacing what the key held.
bool WriteProtected(plat::IniText& text, const plat::DataProtection& protection, const char* key,
                    const std::string& secret) {
    const bool replacing = !text.ReadWholeString(ConnectionSection, key, "").empty();
    return text.WriteString(ConnectionSection, key, ProtectPassword(protection, secret, replacing));
}

std::string LowerCase(std::string text) {
    for (char& c : text) {
        c = c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
    }
    return text;
}

std::vector<std::string> HostsOfValue(const std::string& value) {
    std::vector<std::string> hosts;
    std::size_t at = 0;
    while ((at = value.find_first_not_of(' ', at)) != std::string::npos) {
        std::size_t end = std::min(value.find(' ', at), value.size());
        hosts.push_back(LowerCase(value.substr(at, end - at)));
        at = end;
    }
    return hosts;
}

std::string ValueOfHosts(const std::vector<std::string>& hosts) {
    std::string value;
    for (const std::string& host : hosts) {
        value += (value.empty() ? "" : " ") + host;
    }
    return value;
}

} // namespace

bool UnencryptedAllowed(const TProfile& profile, const std::string& host) {
    const std::string wanted = LowerCase(host);
    return std::find(profile.unencryptedHosts.begin(), profile.unencryptedHosts.end(), wanted) !=
           profile.unencryptedHosts.end();
}

void AllowUnencrypted(const std::string& fileName, TProfile& profile, const std::string& host) {
    if (host.empty() || host.find(' ') != std::string::npos || UnencryptedAllowed(profile, host)) {
        return;
    }
    profile.unencryptedHosts.push_back(LowerCase(host));
    // Only this key: a file made now would change what a missing profile means.
    std::error_code error;
    if (std::filesystem::exists(fileName, error)) {
        ChangeProfileFile(fileName, [&](plat::IniText& text) {
            std::vector<std::string> kept =
                HostsOfValue(text.ReadWholeString(ConnectionSection, UnencryptedKey, ""));
            kept.push_back(LowerCase(host));
            text.WriteString(ConnectionSection, UnencryptedKey, ValueOfHosts(kept));
        });
    }
}

const char* SecurityProfileValue(TclSecurityMode mode) {
    return ValueOf(mode).value;
}

int DefaultPort(TclSecurityMode mode) {
    return ValueOf(mode).port;
}

TProfile LoadProfile(const std::string& fileName) {
    struct stat info {};
    const bool exists = ::lstat(fileName.c_str(), &info) == 0;
    if (exists) {
        CheckNoOtherHands(fileName, UntrustedLoadText);
    }
    const plat::IniText file = plat::IniFile(fileName).Read();
    // One for the whole Load, so its keyring calls together end within the keyring's time-out.
    const auto protection = plat::DataProtection::ForCurrentUser();
    TProfile profile;
    profile.host = file.ReadString(ConnectionSection, "host", "");
    profile.user = file.ReadString(ConnectionSection, "user", "");
    // Whole: a long password's protected form outgrows the limit of an ordinary value.
    std::string protectedPassword =
        file.ReadWholeString(ConnectionSection, "protectedpassword", "");
    bool keyringOutOfReach = false;
    if (protectedPassword.empty()) {
        profile.password = file.ReadString(ConnectionSection, "password", "");
    } else {
        try {
            if (!UnprotectPassword(protection, protectedPassword, profile.password)) {
                profile.password.clear(); // another user's or machine's profile: no password
            }
        } catch (const plat::KeyringUnavailableError&) {
            keyringOutOfReach = true; // not a wrong password: the key cannot be had now
        }
    }
    // Without any profile the safe form; a profile written before the choice existed kept its
    // sessions in plain text, and so it stays.
    if (exists) {
        std::string value = file.ReadString(ConnectionSection, "security", "");
        profile.security = value.empty() ? TclSecurityMode::smNone : ModeOfValue(value);
    }
    int port = PortOfValue(file.ReadString(ConnectionSection, "port", ""));
    profile.port = port != 0 ? port : DefaultPort(profile.security);
    profile.days = file.ReadInteger(ConfigSection, "days", 0);
    profile.unencryptedHosts =
        HostsOfValue(file.ReadWholeString(ConnectionSection, UnencryptedKey, ""));
    // Every profile from before the choice signs in with its password.
    profile.oauthSignIn = SameAsciiText(file.ReadString(ConnectionSection, "signin", ""), "oauth");
    std::string protectedToken =
        file.ReadWholeString(ConnectionSection, "protectedrefreshtoken", "");
    try {
        if (!protectedToken.empty() &&
            !UnprotectPassword(protection, protectedToken, profile.refreshToken)) {
            profile.refreshToken.clear();
        }
    } catch (const plat::KeyringUnavailableError&) {
        keyringOutOfReach = true;
    }
    if (keyringOutOfReach) {
        profile.secretsUnread = true;
        throw EProfileError(plat::Format(KeyringLoadText, {fileName}), profile);
    }
    return profile;
}

void SaveProfile(const std::string& fileName, const TProfile& profile) {
    // The configuration folder may not exist yet; private like the profile. Should that fail,
    // writing names the file.
    plat::CreateFolders(std::filesystem::path(fileName).parent_path().string(), 0700);
    const auto protection = plat::DataProtection::ForCurrentUser();
    ChangeProfileFile(fileName, [&](plat::IniText& text) {
        // A secret that Load could not read stays as it is while its box is empty.
        auto keep = [&](const char* key, const std::string& value) {
            return profile.secretsUnread && value.empty() &&
                   !text.ReadWholeString(ConnectionSection, key, "").empty();
        };
        const bool keepPassword = keep("protectedpassword", profile.password);
        const bool keepToken = keep("protectedrefreshtoken", profile.refreshToken);
        const bool written =
            text.WriteString(ConnectionSection, "host", profile.host) &&
            text.WriteString(ConnectionSection, "user", profile.user) &&
            text.WriteString(ConnectionSection, "security",
                             SecurityProfileValue(profile.security)) &&
            text.WriteString(ConnectionSection, "port",
                             profile.port != 0 ? std::to_string(profile.port) : "") &&
            (keepPassword ||
             WriteProtected(text, protection, "protectedpassword", profile.password)) &&
            text.WriteString(ConnectionSection, "signin",
                             profile.oauthSignIn ? "oauth" : "password");
        if (!written) {
            throw plat::IniFileError("Unable to write to " + plat::IniFile(fileName).FileName());
        }
        if (profile.refreshToken.empty() && !keepToken) {
            text.DeleteKeyEverywhere(ConnectionSection, "protectedrefreshtoken");
        } else if (!keepToken) {
            WriteProtected(text, protection, "protectedrefreshtoken", profile.refreshToken);
        }
        // No plain copy stays behind, also where hand edits repeated the key or the section.
        text.DeleteKeyEverywhere(ConnectionSection, "password");
        text.WriteString(ConfigSection, "days", std::to_string(profile.days));
        if (!profile.unencryptedHosts.empty()) {
            text.WriteString(ConnectionSection, UnencryptedKey,
                             ValueOfHosts(profile.unencryptedHosts));
        }
    });
}

void SaveRefreshToken(const std::string& fileName, const std::string& refreshToken) {
    const auto protection = plat::DataProtection::ForCurrentUser();
    ChangeProfileFile(fileName, [&](plat::IniText& text) {
        WriteProtected(text, protection, "protectedrefreshtoken", refreshToken);
    });
}

TOAuthProfileKeys LoadOAuthKeys(const std::string& fileName) {
    // The endpoints say where the tokens go: from a file others could change, none are taken.
    struct stat info {};
    if (::lstat(fileName.c_str(), &info) == 0) {
        CheckNoOtherHands(fileName, UntrustedLoadText);
    }
    const plat::IniText file = plat::IniFile(fileName).Read();
    auto value = [&](const char* key) { return file.ReadWholeString(ConnectionSection, key, ""); };
    return {value("oauth_client_id"),
            value("oauth_client_secret"),
            value("oauth_authorization_endpoint"),
            value("oauth_token_endpoint"),
            value("oauth_scope"),
            value("oauth_mechanism")};
}
