#include "app/OAuthLogin.h"

#include "app/Profile.h"
#include "mail/clPOP3.h"

void OpenWithAccessToken(TclPOP3& pop3, const std::string& mechanism,
                         const std::function<std::string(bool mustRenew)>& acquire) {
    pop3.SetSASLMechanism(mechanism);
    pop3.SetAccessToken(acquire(false));
    try {
        pop3.Open(false);
    } catch (const EclMailPOP3Error& error) {
        if (!error.TokenRefused()) {
            throw;
        }
        // Revoked or cut short at the provider: one fresh token, then the server's word holds.
        pop3.SetAccessToken(acquire(true));
        if (pop3.Active()) {
            pop3.Close();
        }
        pop3.Open(false);
    }
}

void KeepRenewedRefreshToken(const std::string& profileFileName, const std::string& host,
                             const std::string& user, const std::string& refreshToken) {
    TProfile kept;
    try {
        kept = LoadProfile(profileFileName);
    } catch (const EProfileError& error) {
        kept = error.Loaded(); // its token unread or untrusted: the session goes on, unsaved
    }
    if (!kept.refreshToken.empty() && kept.host == host && kept.user == user) {
        SaveRefreshToken(profileFileName, refreshToken);
    }
}
