// The OAuth 2.0 sign-in on its own against the local authorization server, with the browser
// stood in for; and the choice of provider for a host.

#include <QTimer>
#include <QUrlQuery>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "app/OAuthProviders.h"
#include "app/OAuthSignIn.h"
#include "support/app_support.h"
#include "support/authorization_server.h"
#include "support/browser_stand_in.h"

namespace {

using testing::HasSubstr;
using testsupport::AuthorizationServer;

// The values are positional, so their order must follow the declaration of TOAuthProvider. The
// name in the first place turns up inside the error texts that tests below compare, and the scope
// is compared literally too, so changing either means changing those expectations.
TOAuthProvider ProviderOf(const AuthorizationServer& server) {
    return {"the test provider",
            server.AuthorizeUrl(),
            server.TokenUrl(),
            "mail offline_access",
            "XOAUTH2",
            server.Settings().clientId,
            server.Settings().clientSecret};
}

// Replaces one query item of a URL.
QUrl WithItem(QUrl url, const QString& key, const QString& value) {
    // The old item is removed first because addQueryItem appends and would otherwise leave two
    // items with the same key. QUrlQuery works on its own copy, so the result has to be set back
    // into the URL.
    QUrlQuery query(url);
    query.removeAllQueryItems(key);
    query.addQueryItem(key, value);
    url.setQuery(query);
    return url;
}

// GoogleTest builds a new fixture for each test, so the grant counts and the browser's count start
// afresh every time. Within one test they add up over all its sign-ins.
class OAuthSignIn : public ::testing::Test {
protected:
    void SetUp() override { server.Start(); }
    // The text of the EOAuthError the browser sign-in ends with (empty: it succeeded).
    std::string FailureOfSignIn() {
        try {
            // The assignment happens only when the call returns. After a failure, tokens still
            // holds whatever an earlier sign-in in the same test left there.
            tokens = signIn.SignInWithBrowser(ProviderOf(server));
            return "";
        } catch (const EOAuthError& error) {
            return error.what();
        }
    }

    // The lambda runs at once, because the options must be ready when the server is constructed.
    // Setting a client secret gives the check on the browser's URL something real to look for.
    AuthorizationServer server{[] {
        AuthorizationServer::Options options;
        options.clientSecret = "installed-program-secret";
        return options;
    }()};
    testsupport::BrowserStandIn browser;
    TOAuthSignIn signIn;
    TOAuthTokens tokens;
};

TEST_F(OAuthSignIn, SignsInWithPkceAndAStateAtAOneUseLoopbackListener) {
    // This is an ASSERT because the checks after it read the tokens and the URL that only a
    // completed sign-in fills in.
    ASSERT_EQ(FailureOfSignIn(), "") << server.LastRefusal();
    EXPECT_THAT(tokens.accessToken, testing::StartsWith("access-"));
    EXPECT_THAT(tokens.refreshToken, testing::StartsWith("refresh-"));
    EXPECT_TRUE(tokens.AccessUsable());
    EXPECT_EQ(server.CodeGrants(), 1);
    EXPECT_EQ(browser.opened, 1);

    const QUrlQuery sent(browser.lastUrl);
    EXPECT_EQ(browser.lastUrl.scheme(), "https");
    EXPECT_EQ(sent.queryItemValue("code_challenge_method"), "S256");
    // SHA-256 gives 256 bits and BASE64URL carries 6 bits per character, so 256 / 6 = 42.67 rounds
    // up to 43 characters without padding.
    EXPECT_EQ(sent.queryItemValue("code_challenge").size(), 43) << "BASE64URL of SHA-256";
    EXPECT_GE(sent.queryItemValue("state").size(), 20);
    EXPECT_EQ(sent.queryItemValue("scope", QUrl::FullyDecoded), "mail offline_access");
    // The decoded check above cannot show how the space was written. This one looks at the encoded
    // URL and insists on %20, since a plus sign is not turned into a space by every reader.
    EXPECT_THAT(browser.lastUrl.toString(QUrl::FullyEncoded).toStdString(),
                HasSubstr("scope=mail%20offline_access"));
    EXPECT_EQ(sent.queryItemValue("client_secret"), "") << "the secret never goes to the browser";
    // The redirect address is a URL packed inside a query item, so it must be fully decoded before
    // it can be parsed as a URL of its own.
    const QUrl redirect(sent.queryItemValue("redirect_uri", QUrl::FullyDecoded));
    EXPECT_EQ(redirect.scheme(), "http");
    EXPECT_EQ(redirect.host(), "127.0.0.1");
    // QUrl::port() returns -1 when no port is given, so this also fails for a redirect address
    // without one.
    EXPECT_GT(redirect.port(), 0);
    EXPECT_THAT(browser.lastPage.toStdString(), HasSubstr("signed in"));

    // The listener took its one answer and is gone.
    QTcpSocket late;
    late.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(redirect.port()));
    EXPECT_FALSE(late.waitForConnected(1000) && late.waitForReadyRead(300));

    // A second sign-in starts over: a new state, a new challenge, a new port or not.
    const QString firstState = sent.queryItemValue("state");
    const QString firstChallenge = sent.queryItemValue("code_challenge");
    ASSERT_EQ(FailureOfSignIn(), "");
    EXPECT_NE(QUrlQuery(browser.lastUrl).queryItemValue("state"), firstState);
    EXPECT_NE(QUrlQuery(browser.lastUrl).queryItemValue("code_challenge"), firstChallenge);
}

TEST_F(OAuthSignIn, RefreshKeepsTheRefreshTokenAndARevokedOneIsRefusedAsSuch) {
    ASSERT_EQ(FailureOfSignIn(), "");
    // The result goes into a separate object so that the tokens from the sign-in stay available
    // for comparison.
    TOAuthTokens renewed = signIn.Refresh(ProviderOf(server), tokens.refreshToken);
    EXPECT_NE(renewed.accessToken, tokens.accessToken);
    EXPECT_EQ(renewed.refreshToken, tokens.refreshToken);
    EXPECT_EQ(server.RefreshGrants(), 1);
    EXPECT_EQ(browser.opened, 1) << "no browser for a refresh";

    server.RevokeAll();
    // The same refresh token was accepted a moment ago, so only the revocation can explain the
    // refusal. It has its own exception type, which lets a caller tell it from other failures.
    EXPECT_THROW(signIn.Refresh(ProviderOf(server), tokens.refreshToken), EOAuthRefreshRefused);
}

TEST_F(OAuthSignIn, EndsWithAClearErrorWhenTheAnswerOrTheExchangeIsWrong) {
    // Each case sets up one fault through arrange and names a part of the message that the fault
    // must produce.
    struct Case {
        const char* what;
        std::function<void()> arrange;
        const char* text;
    } cases[] = {
        {"a wrong state",
         [&] { browser.alterRedirect = [](QUrl url) { return WithItem(url, "state", "forged"); }; },
         "does not belong to this sign-in (its state differs)"},
        {"access denied", [&] { server.SetDenyAuthorization(true); },
         "The sign-in was refused in the browser (access_denied: The user declined the request.). "
         "Press Connect to sign in again, and allow Vantrel to read the mailbox."},
        {"a token endpoint error", [&] { server.SetTokenError("temporarily_unavailable"); },
         "The sign-in server of the test provider refused to issue the tokens "
         "(temporarily_unavailable: The token endpoint is told to refuse.). Press Connect to "
         "sign in again."},
        {"a PKCE mismatch",
         [&] {
             // The challenge is swapped on its way to the server, while the sign-in keeps its own
             // verifier. The mismatch therefore shows only when the code is exchanged for tokens.
             browser.alterRequest = [](QUrl url) {
                 return WithItem(url, "code_challenge",
                                 "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
             };
         },
         "(invalid_grant: The code verifier does not match the challenge.)"},
        {"no browser", [&] { browser.fail = true; },
         "Vantrel could not open a web browser for the sign-in. Set a default web browser for "
         "the desktop, and press Connect again."},
    };
    for (const Case& c : cases) {
        // All cases share one fixture, so every switch is put back before the next fault is
        // arranged. Without this, the denial from the second case would still be on in the third
        // and hide the token endpoint error.
        browser.alterRedirect = nullptr;
        browser.alterRequest = nullptr;
        browser.fail = false;
        server.SetDenyAuthorization(false);
        server.SetTokenError("");
        c.arrange();
        EXPECT_THAT(FailureOfSignIn(), HasSubstr(c.text)) << c.what;
    }
    // Checked once after the loop, this covers all the cases together: none of them may end in a
    // granted code or an issued token.
    EXPECT_EQ(server.CodeGrants(), 0);
    EXPECT_EQ(server.IssuedAccessTokens().size(), 0u);
}

TEST_F(OAuthSignIn, GivesUpAfterItsTimeLimitAndStopEndsTheWait) {
    // With the browser ignoring the request no answer arrives, so only the time limit or Stop can
    // end the wait.
    browser.ignore = true;
    signIn.SetBrowserTimeLimit(std::chrono::seconds(1));
    EXPECT_EQ(FailureOfSignIn(), "No sign-in came back from the browser within 1 second, so "
                                 "Vantrel stopped waiting. Press Connect to sign in again.");
    // The default is compared as a constant, so the test need not wait five minutes.
    EXPECT_EQ(TOAuthSignIn::DefaultBrowserTimeLimit, std::chrono::minutes(5));

    signIn.SetBrowserTimeLimit(std::chrono::seconds(30));
    // The timer is set before the blocking call and can fire only if that call keeps processing
    // events on this thread. At 100 ms it comes well before the 30 second limit, so the wait ends
    // through Stop.
    QTimer::singleShot(100, [&] { signIn.Stop(); });
    EXPECT_THROW(signIn.SignInWithBrowser(ProviderOf(server)), EOAuthStopped);
    EXPECT_FALSE(signIn.Running());
}

TEST(OAuthSignInCertificates, RefusesATokenEndpointWhoseCertificateIsNotTrusted) {
    // Qt is told to trust the test authority first, so the refusal below has to come from the
    // certificate chosen for this server.
    testsupport::TrustTestAuthorityInQt();
    AuthorizationServer::Options options;
    options.certificate = testsupport::TestCertificates::Get().Untrusted;
    AuthorizationServer server(options);
    server.Start();
    TOAuthSignIn signIn;
    try {
        // The token's value does not matter, because the connection must fail before the server
        // hears any request.
        signIn.Refresh(ProviderOf(server), "refresh-anything");
        ADD_FAILURE() << "a refresh against an untrusted server";
    } catch (const EOAuthRefreshRefused&) {
        // This handler stands before the general one so that an answer from the server is not
        // mistaken for a failed connection.
        ADD_FAILURE() << "the server was heard";
    } catch (const EOAuthError& error) {
        EXPECT_THAT(error.what(),
                    HasSubstr("Vantrel could not reach the sign-in server of the test provider "
                              "securely: "));
    }
    // Grants and refusals are added because either one would mean that a token request had got
    // through.
    EXPECT_EQ(server.RefreshGrants() + server.TokenRefusals(), 0);
}

TEST(OAuthProviders, PresetsForTheHostsThatNeedThemAndTheProfileForOthers) {
    TOAuthProfileKeys keys;
    TOAuthProvider provider;
    std::string problem;
    keys.clientId = "my-registration";
    // The spaces and capitals in the host show that it is matched without regard to either. The
    // client id still comes from the profile, even where the endpoints are preset.
    ASSERT_TRUE(OAuthProviderFor(" Outlook.Office365.com ", keys, "/p.ini", provider, problem));
    EXPECT_EQ(provider.authorizationEndpoint,
              "https://login.microsoftonline.com/common/oauth2/v2.0/authorize");
    EXPECT_EQ(provider.tokenEndpoint, "https://login.microsoftonline.com/common/oauth2/v2.0/token");
    EXPECT_EQ(provider.scope, "https://outlook.office.com/POP.AccessAsUser.All offline_access");
    EXPECT_EQ(provider.mechanism, "XOAUTH2");
    EXPECT_EQ(provider.clientId, "my-registration");
    // The same provider object is passed again, so values left from the previous host would show
    // up in the checks that follow.
    ASSERT_TRUE(OAuthProviderFor("pop.gmail.com", keys, "/p.ini", provider, problem));
    EXPECT_EQ(provider.authorizationEndpoint, "https://accounts.google.com/o/oauth2/v2/auth");
    EXPECT_EQ(provider.tokenEndpoint, "https://oauth2.googleapis.com/token");
    EXPECT_EQ(provider.scope, "https://mail.google.com/");
    EXPECT_EQ(provider.mechanism, "XOAUTH2");

    // Another host reads everything from the profile; the preset endpoints do not apply.
    keys = {"id",
            "secret",
            "https://sso.example.org/auth?tenant=x",
            "https://sso.example.org/token",
            "mail",
            "oauthbearer"};
    ASSERT_TRUE(OAuthProviderFor("mail.example.org", keys, "/p.ini", provider, problem));
    EXPECT_EQ(provider.authorizationEndpoint, "https://sso.example.org/auth?tenant=x");
    // The profile gave "oauthbearer" in lower case, and the mechanism comes back in capitals.
    EXPECT_EQ(provider.mechanism, "OAUTHBEARER");
    EXPECT_EQ(provider.clientSecret, "secret");
}

TEST(OAuthProviders, SaysInOneBoxWhichProfileKeysAreMissingOrWrong) {
    // The keys are positional: client id, client secret, authorization endpoint, token endpoint,
    // scope and mechanism. In the second case only the authorization endpoint and the scope are
    // reported, so an empty secret or mechanism does not count as missing.
    struct Case {
        const char* host;
        TOAuthProfileKeys keys;
        const char* problem;
    } cases[] = {
        {"outlook.office365.com",
         {},
         "Signing in to Microsoft with OAuth 2.0 needs what this program is not given: put "
         "\"oauth_client_id\" (with \"oauth_client_secret\" where the provider issued one) in "
         "the \"connection\" section of /home/u/vantrel.ini, then press Connect again. The "
         "README says how to register a client id with a provider."},
        {"mail.example.org",
         {"id", "", "", "https://sso.example.org/token", "", ""},
         "Signing in to mail.example.org with OAuth 2.0 needs what this program is not given: "
         "put \"oauth_authorization_endpoint\" and \"oauth_scope\" in the \"connection\" section "
         "of /home/u/vantrel.ini, then press Connect again."},
        {"mail.example.org",
         {"id", "", "http://sso.example.org/auth", "https://sso.example.org/token", "mail", ""},
         "The sign-in address \"http://sso.example.org/auth\" is not an https:// address; "
         "Vantrel signs in over HTTPS only. Correct \"oauth_authorization_endpoint\" in the "
         "\"connection\" section of /home/u/vantrel.ini, then press Connect again."},
        {"mail.example.org",
         {"id", "", "https://sso.example.org/auth", "http://127.0.0.1:8080/token", "mail", ""},
         "Correct \"oauth_token_endpoint\""},
        {"mail.example.org",
         {"id", "", "https://sso.example.org/auth", "https://sso.example.org/token", "mail",
          "PLAIN"},
         "The sign-in mechanism \"PLAIN\" is not one Vantrel knows"},
    };
    for (const Case& c : cases) {
        // Both outputs are new for each case, so a message from an earlier case cannot satisfy a
        // later one.
        TOAuthProvider provider;
        std::string problem;
        EXPECT_FALSE(OAuthProviderFor(c.host, c.keys, "/home/u/vantrel.ini", provider, problem));
        EXPECT_THAT(problem, HasSubstr(c.problem));
    }
}

} // namespace
