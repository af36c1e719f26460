#pragma once

// OAuth 2.0 sign-in through the user's browser for an installed program: the authorization
// code flow with PKCE S256 (RFC 7636) and a checked random state, the answer taken by a one-use
// listener on 127.0.0.1 at a free port (RFC 8252), and the code exchange and refresh over
// HTTPS with the certificate checked (RFC 6749). Every wait runs Qt's loop, so the window stays
// responsive and Stop ends it.

#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "app/OAuthProviders.h"
#include "platform/Exception.h"

class QEventLoop;
class QNetworkAccessManager;
class QUrl;

// The tokens of one sign-in; none is ever written anywhere in the clear.
struct TOAuthTokens {
    std::string accessToken;
    std::string refreshToken;
    std::chrono::steady_clock::time_point expires = std::chrono::steady_clock::time_point::max();

    // An access token that will still be good for the login ahead.
    bool AccessUsable() const;
};

class EOAuthError : public Exception {
public:
    using Exception::Exception;
};
// The provider no longer honours the refresh token: only a new sign-in in the browser helps.
class EOAuthRefreshRefused : public EOAuthError {
public:
    // what(): refusal and then advice.
    EOAuthRefreshRefused(const std::string& refusal, const std::string& advice)
        : EOAuthError(refusal + advice), FRefusal(refusal) {}
    // What the provider said, without the window's advice.
    const std::string& Refusal() const { return FRefusal; }

private:
    std::string FRefusal;
};
// Stop ended the sign-in.
class EOAuthStopped : public EOAuthError {
public:
    EOAuthStopped() : EOAuthError("Stopped.") {}
};

// Opens the authorization URL for the user; false when it cannot. Replaceable (tests follow the
// URL themselves); an empty one opens the desktop's browser.
using TBrowserOpener = std::function<bool(const QUrl&)>;
TBrowserOpener SetBrowserOpener(TBrowserOpener opener);

class TOAuthSignIn {
public:
    TOAuthSignIn();
    ~TOAuthSignIn();

    // A manager's end waits for its thread's loop, but the system thread runs on a moment to
    // free its own OpenSSL state; a process that exits meanwhile cleans OpenSSL up under it
    // (seen as that state leaked). Called once every sign-in is gone and before the process
    // ends: waits up to two seconds until no network thread of Qt's is left.
    static void AwaitNetworkEnd();
    TOAuthSignIn(const TOAuthSignIn&) = delete;
    TOAuthSignIn& operator=(const TOAuthSignIn&) = delete;

    // The whole sign-in in the browser, until the tokens are in. Raises EOAuthError with a text
    // for the user's box, EOAuthStopped after Stop.
    TOAuthTokens SignInWithBrowser(const TOAuthProvider& provider);
    // New tokens for the refresh token (which they keep when the provider issues no new one).
    // Raises EOAuthRefreshRefused when the provider refuses it.
    TOAuthTokens Refresh(const TOAuthProvider& provider, const std::string& refreshToken);

    // Ends the wait in progress with EOAuthStopped; nothing when none runs.
    void Stop();
    bool Running() const { return FLoop != nullptr; }

    // How long the browser has to bring the answer back.
    static constexpr std::chrono::milliseconds DefaultBrowserTimeLimit = std::chrono::minutes(5);
    void SetBrowserTimeLimit(std::chrono::milliseconds limit) { FBrowserTimeLimit = limit; }
    // A token request that takes longer is given up.
    static constexpr std::chrono::milliseconds RequestTimeLimit = std::chrono::seconds(60);

private:
    class Listener;
    // Posts the form to the token endpoint; the JSON object of the answer, its HTTP status in
    // status (0: no answer).
    QByteArray PostToken(const TOAuthProvider& provider, const QByteArray& form, int& status);
    TOAuthTokens TokensOf(const QByteArray& body, const std::string& keptRefresh) const;
    // Runs Qt's loop until quit; raises EOAuthStopped when Stop ended it.
    void RunLoop();

    std::unique_ptr<QNetworkAccessManager> FNetwork;
    QEventLoop* FLoop = nullptr;
    bool FStopped = false;
    std::chrono::milliseconds FBrowserTimeLimit = DefaultBrowserTimeLimit;
};
