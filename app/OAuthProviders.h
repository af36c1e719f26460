#pragma once

// Where a mail host's OAuth 2.0 sign-in happens: presets for the providers that refuse
// passwords over POP3, the profile's keys for any other host, and the program's registration
// (client id) with each.

#include <string>

// One provider's endpoints and the program's registration there.
struct TOAuthProvider {
    std::string name; // for boxes: "Microsoft", "Google", or the host
    std::string authorizationEndpoint;
    std::string tokenEndpoint;
    std::string scope;
    // "XOAUTH2" or "OAUTHBEARER"; empty: whichever the server offers.
    std::string mechanism;
    std::string clientId;
    // Only for providers that issue one to installed programs.
    std::string clientSecret;
};

// What the profile may say about the sign-in of a host (its "oauth_" keys).
struct TOAuthProfileKeys {
    std::string clientId;
    std::string clientSecret;
    std::string authorizationEndpoint;
    std::string tokenEndpoint;
    std::string scope;
    std::string mechanism;
};

// The provider for host. False, with the one box's text in problem, when something is missing
// or unsafe (profileFileName is named there so the user knows where to put the keys).
bool OAuthProviderFor(const std::string& host, const TOAuthProfileKeys& keys,
                      const std::string& profileFileName, TOAuthProvider& provider,
                      std::string& problem);
