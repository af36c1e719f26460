/*
 * Works out where, and with which client registration, the program signs in for a mail host.
 * OAuthProviderFor fills the provider from Presets or, for another host, from the profile's keys,
 * then picks the registration and collects what is lacking, so that one message names it all.
 * After that it checks the mechanism and the two endpoints, stopping at the first one it refuses.
 * Each refusal puts its text in problem and returns false.
 */
#include "app/OAuthProviders.h"

#include <QString>
#include <QUrl>
#include <vector>

// A distributor's own registrations, given at build time (empty when none was given).
#ifndef VANTREL_MICROSOFT_CLIENT_ID
#define VANTREL_MICROSOFT_CLIENT_ID ""
#endif
#ifndef VANTREL_GOOGLE_CLIENT_ID
#define VANTREL_GOOGLE_CLIENT_ID ""
#endif
#ifndef VANTREL_GOOGLE_CLIENT_SECRET
#define VANTREL_GOOGLE_CLIENT_SECRET ""
#endif

namespace {

struct Preset {
    const char* host;
    const char* name;
    const char* authorizationEndpoint;
    const char* tokenEndpoint;
    const char* scope;
    const char* builtClientId;
    const char* builtClientSecret;
};

const Preset Presets[] = {
    {"outlook.office365.com", "Microsoft",
     "https://login.microsoftonline.com/common/oauth2/v2.0/authorize",
     "https://login.microsoftonline.com/common/oauth2/v2.0/token",
     "https://outlook.office.com/POP.AccessAsUser.All offline_access", VANTREL_MICROSOFT_CLIENT_ID,
     ""},
    {"pop.gmail.com", "Google", "https://accounts.google.com/o/oauth2/v2/auth",
     "https://oauth2.googleapis.com/token", "https://mail.google.com/", VANTREL_GOOGLE_CLIENT_ID,
     VANTREL_GOOGLE_CLIENT_SECRET},
};

std::string Quoted(const char* key) {
    return std::string("\"") + key + "\"";
}

// "a", "a and b", "a, b and c".
std::string ListOf(const std::vector<std::string>& items) {
    std::string text;
    for (std::size_t i = 0; i < items.size(); ++i) {
        // The separator goes before each item but the first: with three items, i = 1 adds ", " and
        // i = 2, the last, adds " and ".
        text += (i == 0 ? "" : i + 1 == items.size() ? " and " : ", ") + items[i];
    }
    return text;
}

} // namespace

bool OAuthProviderFor(const std::string& host, const TOAuthProfileKeys& keys,
                      const std::string& profileFileName, TOAuthProvider& provider,
                      std::string& problem) {
    const QString typed = QString::fromStdString(host).trimmed();
    const Preset* preset = nullptr;
    for (const Preset& candidate : Presets) {
        // The whole host name has to match, apart from case and surrounding spaces: "
        // POP.Gmail.com " finds the Google preset, mail.pop.gmail.com does not.
        if (typed.compare(candidate.host, Qt::CaseInsensitive) == 0) {
            preset = &candidate;
        }
    }
    // Without this the client id and secret of an earlier call would stay in provider for a host
    // that has no preset.
    provider = {};
    std::vector<std::string> missing;
    if (preset) {
        // For these hosts the profile's endpoint, scope and mechanism keys are not looked at; only
        // its client id and secret count.
        provider = {
            preset->name, preset->authorizationEndpoint, preset->tokenEndpoint,    preset->scope,
            "XOAUTH2",    preset->builtClientId,         preset->builtClientSecret};
    } else {
        provider.name = typed.toStdString();
        provider.authorizationEndpoint = keys.authorizationEndpoint;
        provider.tokenEndpoint = keys.tokenEndpoint;
        provider.scope = keys.scope;
        // Upper case here lets the profile say xoauth2, as the comparison further down is exact.
        provider.mechanism =
            QString::fromStdString(keys.mechanism).trimmed().toUpper().toStdString();
        if (keys.authorizationEndpoint.empty()) {
            missing.push_back(Quoted("oauth_authorization_endpoint"));
        }
        if (keys.tokenEndpoint.empty()) {
            missing.push_back(Quoted("oauth_token_endpoint"));
        }
        if (keys.scope.empty()) {
            missing.push_back(Quoted("oauth_scope"));
        }
    }
    // The profile's registration wins over the one built in.
    if (!keys.clientId.empty()) {
        // Id and secret are replaced as a pair, even by an empty secret: the built-in secret
        // belongs to the built-in id and must not go out with another one.
        provider.clientId = keys.clientId;
        provider.clientSecret = keys.clientSecret;
    }
    if (provider.clientId.empty()) {
        missing.push_back(Quoted("oauth_client_id") + " (with " + Quoted("oauth_client_secret") +
                          " where the provider issued one)");
    }
    // Starts with a space and ends the sentence, because the messages below are put in front of
    // it.
    const std::string where =
        " in the \"connection\" section of " + profileFileName + ", then press Connect again.";
    if (!missing.empty()) {
        problem = "Signing in to " + provider.name +
                  " with OAuth 2.0 needs what this program is not given: put " + ListOf(missing) +
                  where +
                  (provider.clientId.empty()
                       ? " The README says how to register a client id with a provider."
                       : "");
        return false;
    }
    if (!provider.mechanism.empty() && provider.mechanism != "XOAUTH2" &&
        provider.mechanism != "OAUTHBEARER") {
        problem = "The sign-in mechanism \"" + provider.mechanism +
                  "\" is not one Vantrel knows: put XOAUTH2 or OAUTHBEARER under " +
                  Quoted("oauth_mechanism") + where;
        return false;
    }
    // The code, the secret and the tokens travel through these: never in the clear.
    const std::pair<const char*, const std::string*> endpoints[] = {
        {"oauth_authorization_endpoint", &provider.authorizationEndpoint},
        {"oauth_token_endpoint", &provider.tokenEndpoint}};
    for (const auto& [key, value] : endpoints) {
        const QUrl url(QString::fromStdString(*value), QUrl::StrictMode);
        if (!url.isValid() || url.scheme().compare("https", Qt::CaseInsensitive) != 0 ||
            url.host().isEmpty()) {
            problem = "The sign-in address \"" + *value +
                      "\" is not an https:// address; Vantrel signs in over HTTPS only. Correct " +
                      Quoted(key) + where;
            return false;
        }
    }
    return true;
}
