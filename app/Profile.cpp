#include "app/Profile.h"

#include <algorithm>
#include <charconv>
#include <filesystem>

#include "Common/clEncoder.h"
#include "platform/DataProtection.h"
#include "platform/IniFile.h"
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

// The password as one line of base64 of its protected form.
std::string ProtectPassword(const std::string& password) {
    std::string encoded;
    TclEncoder().EncodeString(plat::DataProtection::ForCurrentUser().Protect(password), encoded,
                              cmMIMEBase64, true);
    return encoded;
}

// False for a value made by another user, on another machine, or damaged.
bool UnprotectPassword(const std::string& encoded, std::string& password) {
    try {
        std::string bytes;
        TclEncoder().DecodeString(encoded, bytes, cmMIMEBase64, true);
        return plat::DataProtection::ForCurrentUser().Unprotect(bytes, password);
    } catch (const std::exception&) {
        return false;
    }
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
        plat::IniFile file(fileName);
        std::vector<std::string> kept =
            HostsOfValue(file.ReadWholeString(ConnectionSection, UnencryptedKey, ""));
        kept.push_back(LowerCase(host));
        file.WriteString(ConnectionSection, UnencryptedKey, ValueOfHosts(kept));
    }
}

const char* SecurityProfileValue(TclSecurityMode mode) {
    return ValueOf(mode).value;
}

int DefaultPort(TclSecurityMode mode) {
    return ValueOf(mode).port;
}

TProfile LoadProfile(const std::string& fileName) {
    plat::IniFile file(fileName);
    TProfile profile;
    profile.host = file.ReadString(ConnectionSection, "host", "");
    profile.user = file.ReadString(ConnectionSection, "user", "");
    // Whole: a long password's protected form outgrows the limit of an ordinary value.
    std::string protectedPassword =
        file.ReadWholeString(ConnectionSection, "protectedpassword", "");
    if (protectedPassword.empty()) {
        profile.password = file.ReadString(ConnectionSection, "password", "");
    } else if (!UnprotectPassword(protectedPassword, profile.password)) {
        profile.password.clear(); // another user's or machine's profile: no password
    }
    // Without any profile the safe form; a profile written before the choice existed kept its
    // sessions in plain text, and so it stays.
    std::error_code error;
    if (std::filesystem::exists(fileName, error)) {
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
    if (!UnprotectPassword(file.ReadWholeString(ConnectionSection, "protectedrefreshtoken", ""),
                           profile.refreshToken)) {
        profile.refreshToken.clear();
    }
    return profile;
}

void SaveProfile(const std::string& fileName, const TProfile& profile) {
    // The configuration folder may not exist yet; private like the profile. Should that fail,
    // writing the first value names the file.
    plat::CreateFolders(std::filesystem::path(fileName).parent_path().string(), 0700);
    plat::IniFile file(fileName);
    file.WriteString(ConnectionSection, "host", profile.host);
    file.WriteString(ConnectionSection, "user", profile.user);
    file.WriteString(ConnectionSection, "security", SecurityProfileValue(profile.security));
    file.WriteString(ConnectionSection, "port",
                     profile.port != 0 ? std::to_string(profile.port) : "");
    file.WriteString(ConnectionSection, "protectedpassword", ProtectPassword(profile.password));
    file.WriteString(ConnectionSection, "signin", profile.oauthSignIn ? "oauth" : "password");
    if (profile.refreshToken.empty()) {
        file.DeleteKeyEverywhere(ConnectionSection, "protectedrefreshtoken");
    } else {
        SaveRefreshToken(fileName, profile.refreshToken);
    }
    // No plain copy stays behind, also where hand edits repeated the key or the section.
    file.DeleteKeyEverywhere(ConnectionSection, "password");
    file.WriteInteger(ConfigSection, "days", profile.days);
    if (!profile.unencryptedHosts.empty()) {
        file.WriteString(ConnectionSection, UnencryptedKey, ValueOfHosts(profile.unencryptedHosts));
    }
}

void SaveRefreshToken(const std::string& fileName, const std::string& refreshToken) {
    plat::IniFile(fileName).WriteString(ConnectionSection, "protectedrefreshtoken",
                                        ProtectPassword(refreshToken));
}

TOAuthProfileKeys LoadOAuthKeys(const std::string& fileName) {
    plat::IniFile file(fileName);
    auto value = [&](const char* key) { return file.ReadWholeString(ConnectionSection, key, ""); };
    return {value("oauth_client_id"),
            value("oauth_client_secret"),
            value("oauth_authorization_endpoint"),
            value("oauth_token_endpoint"),
            value("oauth_scope"),
            value("oauth_mechanism")};
}
