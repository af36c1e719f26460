#pragma once

// The login with an OAuth 2.0 access token, as the window and the command line do it: the
// token the server refuses is renewed once, and a refresh token the provider renews is kept in
// the profile that kept the old one.

#include <functional>
#include <string>

class TclPOP3;

// Opens pop3 with the token acquire(false) gives; when the server refuses it, once more with
// the one acquire(true) gives. The server's refusal after that is raised.
void OpenWithAccessToken(TclPOP3& pop3, const std::string& mechanism,
                         const std::function<std::string(bool mustRenew)>& acquire);

// Replaces the refresh token kept in the profile with refreshToken where the profile keeps one
// for host and user (the old one may be dead by now); nothing otherwise.
void KeepRenewedRefreshToken(const std::string& profileFileName, const std::string& host,
                             const std::string& user, const std::string& refreshToken);
