// The window's OAuth 2.0 sign-in: the Sign-in row, its profile keys, and Connect through the
// browser (stood in for) against the local authorization server.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QUrlQuery>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/Profile.h"
#include "platform/IniFile.h"
#include "support/authorization_server.h"
#include "support/browser_stand_in.h"
#include "support/dovecot.h"
#include "support/scripted_server.h"
#include "support/window_fixture.h"

using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testsupport::AuthorizationServer;
using testsupport::ProcessUntil;
using testsupport::When;

namespace {

class OAuthWindow : public testsupport::WindowTest {
protected:
    void SetUp() override { authority.Start(); }

    // A profile that signs in to host with OAuth at the local authorization server.
    void WriteOAuthProfile(const std::string& host, int port, const std::string& extra = "") {
        // extra goes last and no other section follows, so its lines land in [connection]. Each of
        // them must be a complete key=value line with its own line end.
        testsupport::WriteFile(
            ProfileName(), "[connection]\nhost=" + host +
                               "\nuser=alice\nsecurity=none\nport=" + std::to_string(port) +
                               "\nsignin=oauth\noauth_client_id=" + authority.Settings().clientId +
                               "\noauth_authorization_endpoint=" + authority.AuthorizeUrl() +
                               "\noauth_token_endpoint=" + authority.TokenUrl() +
                               "\noauth_scope=mail offline_access\n" + extra);
    }
    // Every file under the test's folder that holds text.
    std::vector<std::string> FilesHolding(const std::string& text) const {
        // Looks into subfolders too and matches text anywhere in a file. Returning the paths
        // instead of a bool makes a failed IsEmpty() name the file that holds the text.
        std::vector<std::string> found;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(folder.File(""))) {
            if (entry.is_regular_file() &&
                testsupport::ReadFile(entry.path().string()).find(text) != std::string::npos) {
                found.push_back(entry.path().string());
            }
        }
        return found;
    }

    AuthorizationServer authority;
    testsupport::BrowserStandIn browser;
};

TEST_F(OAuthWindow, TheSignInRowDisablesThePasswordAndIsKeptInTheProfile) {
    // There is no signin key here, so the form has to fall back to the password sign-in.
    testsupport::WriteFile(ProfileName(), "[connection]\nhost=mail.example.org\nuser=bob\n");
    OpenForm();
    EXPECT_EQ(form->cbSignIn->currentText(), "Password") << "what every older profile reads as";
    EXPECT_TRUE(form->edtPassword->isEnabled());
    form->cbSignIn->setCurrentText("OAuth 2.0 (browser)");
    EXPECT_FALSE(form->edtPassword->isEnabled());
    Click(form->btnSaveProfile);
    // Reads the stored keys directly, so a mistake the form made both in writing and in reading
    // could not hide itself.
    plat::IniFile file(ProfileName());
    EXPECT_EQ(file.ReadString("connection", "signin", ""), "oauth");
    // "none" is the default handed in, so getting it back means the key is absent: choosing OAuth
    // without having signed in stores no refresh token.
    EXPECT_EQ(file.ReadString("connection", "protectedrefreshtoken", "none"), "none");
    // The old window has to go first: only a new one shows that the choice comes from the file and
    // not from a widget that kept its state.
    form.reset();
    OpenForm();
    EXPECT_EQ(form->cbSignIn->currentText(), "OAuth 2.0 (browser)");
    EXPECT_FALSE(form->edtPassword->isEnabled());
    form->cbSignIn->setCurrentText("Password");
    EXPECT_TRUE(form->edtPassword->isEnabled());
    EXPECT_THAT(boxes.Texts(), IsEmpty());
}

TEST_F(OAuthWindow, ConnectSaysWhatIsMissingOrUnsafeBeforeAnyBrowserOpens) {
    struct Case {
        const char* what;
        std::string profile;
        std::string box;
    } cases[] = {
        {"no user name",
         "[connection]\nhost=outlook.office365.com\nsignin=oauth\noauth_client_id=x\n",
         "Signing in with OAuth 2.0 needs the mailbox's user name (usually its e-mail address): "
         "type it in the User box and press Connect again."},
        {"no client id for Microsoft",
         "[connection]\nhost=outlook.office365.com\nuser=alice@example.org\nsignin=oauth\n",
         "Signing in to Microsoft with OAuth 2.0 needs what this program is not given: put "
         "\"oauth_client_id\" (with \"oauth_client_secret\" where the provider issued one) in the "
         "\"connection\" section of " +
             ProfileName() +
             ", then press Connect again. The README says how to register a client id with a "
             "provider."},
        {"an http token endpoint",
         "[connection]\nhost=127.0.0.1\nuser=alice\nsignin=oauth\noauth_client_id=x\n"
         "oauth_authorization_endpoint=" +
             authority.AuthorizeUrl() +
             "\noauth_token_endpoint=http://127.0.0.1:1/token\noauth_scope=mail\n",
         "The sign-in address \"http://127.0.0.1:1/token\" is not an https:// address; Vantrel "
         "signs in over HTTPS only. Correct \"oauth_token_endpoint\" in the \"connection\" "
         "section of " +
             ProfileName() + ", then press Connect again."},
    };
    // Each round starts from a new form and an empty box list, so ElementsAre proves that exactly
    // one box came from this profile. The checks come before any traffic: nothing has to answer at
    // outlook.office365.com or at port 1 for a case to pass.
    for (const Case& c : cases) {
        boxes.boxes.clear();
        testsupport::WriteFile(ProfileName(), c.profile);
        form.reset();
        OpenForm();
        Click(form->btnConnect);
        EXPECT_THAT(boxes.Texts(), ElementsAre(c.box)) << c.what;
        EXPECT_EQ(boxes.boxes.at(0).kind, ui::BoxKind::Error) << c.what;
        EXPECT_EQ(browser.opened, 0) << c.what;
        EXPECT_FALSE(form->clPOP3.Active()) << c.what;
        EXPECT_EQ(Caption(), "Vantrel");
    }
}

TEST_F(OAuthWindow, WaitingForTheBrowserIsBusyStopEndsItAndTheTimeLimitGivesUp) {
    // No mail server is started for this port. The test never gets that far, since the sign-in
    // comes before the login and does not finish here.
    WriteOAuthProfile("127.0.0.1", testsupport::FreeLoopbackPort());
    OpenForm();
    // The browser is still counted as opened but sends nothing back, which leaves Connect waiting.
    browser.ignore = true;
    // While it waits: Connect is refused, then Stop ends the wait.
    When([&] { return browser.opened == 1 && form->Busy(); },
         [&] {
             // The order matters: Connect must be clicked while the first one still waits, to get
             // the "in progress" box, and Stop then ends that wait. Both boxes are therefore
             // recorded before the outer click returns.
             Click(form->btnConnect);
             Click(form->btnStop);
         });
    Click(form->btnConnect);
    EXPECT_THAT(boxes.Texts(),
                ElementsAre("Operation is in progress, press Stop to interrupt.", "Stopped."));
    EXPECT_FALSE(form->Busy());
    // Still one: the refused second click did not open another browser page.
    EXPECT_EQ(browser.opened, 1);

    boxes.boxes.clear();
    // One second keeps the test short and also covers the singular "1 second" in the message. The
    // browser still ignores requests, so only the limit can end this wait.
    form->OAuthSignIn().SetBrowserTimeLimit(std::chrono::seconds(1));
    Click(form->btnConnect);
    EXPECT_THAT(boxes.Texts(),
                ElementsAre("No sign-in came back from the browser within 1 second, so Vantrel "
                            "stopped waiting. Press Connect to sign in again."));
    EXPECT_EQ(boxes.boxes.at(0).kind, ui::BoxKind::Error);
    EXPECT_FALSE(form->Busy());
    EXPECT_EQ(authority.CodeGrants(), 0);
}

// The whole flow against Dovecot, which checks every token at the authorization server.
class OAuthWindowAtDovecot : public OAuthWindow {
protected:
    void SetUp() override {
        // The authorization server has to run first, because Dovecot's options below take their
        // introspection address from it.
        OAuthWindow::SetUp();
        testsupport::DovecotServer::Options options;
        options.oauth2IntrospectionUrl = authority.IntrospectUrlWithCredentials();
        options.oauth2CaFile = testsupport::TestCertificates::Get().CaFile;
        dovecot = std::make_unique<testsupport::DovecotServer>(options);
        // Two messages, both dated now. ConnectScans expects a count of "2", so a message added
        // here changes what it must compare with.
        dovecot->AddMessage(testsupport::MakeMessage("Today", ::time(nullptr)));
        dovecot->AddMessage(testsupport::MakeMessage("Also today", ::time(nullptr)));
        dovecot->Start();
    }
    void OpenAtDovecot(const std::string& extra = "") {
        WriteOAuthProfile("127.0.0.1", dovecot->Port(), extra);
        OpenForm();
    }
    // Connect, and whether the scan ran to its end.
    bool ConnectScans() {
        // Clearing first lets one test call this repeatedly and judge each Connect by its own
        // boxes. It returns a bool instead of asserting, so the caller can choose ASSERT or EXPECT
        // and add the logs to the failure.
        boxes.boxes.clear();
        Click(form->btnConnect);
        return boxes.Texts() == std::vector<std::string>{"Completed."} &&
               Caption() == "Vantrel (Connected)" && form->edtMsgCount->text() == "2";
    }
    std::string Log() const { return dovecot->LogText() + authority.LastRefusal(); }

    // A pointer, since the options are known only in SetUp. As a member of the derived class it is
    // destroyed before authority, so Dovecot goes before the server it asks about tokens.
    std::unique_ptr<testsupport::DovecotServer> dovecot;
};

TEST_F(OAuthWindowAtDovecot, ConnectsThroughTheBrowserAndScansInEachMechanism) {
    for (const char* mechanism : {"XOAUTH2", "OAUTHBEARER"}) {
        SCOPED_TRACE(mechanism);
        // Drops the tokens the last form held in memory, and the profile written next has no
        // refresh token either. Each mechanism therefore needs its own browser sign-in, which
        // gives the two code grants counted below.
        form.reset();
        OpenAtDovecot(std::string("oauth_mechanism=") + mechanism + "\n");
        EXPECT_TRUE(ConnectScans()) << testing::PrintToString(boxes.Texts()) << Log();
        // The last login line, because in the second round the log also holds the logins made with
        // the first mechanism.
        EXPECT_THAT(dovecot->LoginLines("alice").back(),
                    HasSubstr(std::string("method=") + mechanism));
        // Connected again with the token in hand: neither the browser nor the token endpoint.
        const int opened = browser.opened;
        EXPECT_TRUE(ConnectScans()) << Log();
        EXPECT_EQ(browser.opened, opened);
    }
    EXPECT_EQ(authority.CodeGrants(), 2);
    EXPECT_EQ(authority.RefreshGrants(), 0);
    EXPECT_EQ(form->clPOP3.Password(), "") << "no password with OAuth";

    // Saved, the sign-in is kept protected; no token is in any file in the clear.
    Click(form->btnSaveProfile);
    EXPECT_NE(plat::IniFile(ProfileName()).ReadString("connection", "protectedrefreshtoken", ""),
              "");
    // Covers the tokens of both rounds, including those of the first form, which were replaced
    // before the profile was saved.
    for (const auto& tokens : {authority.IssuedAccessTokens(), authority.IssuedRefreshTokens()}) {
        for (const std::string& token : tokens) {
            EXPECT_THAT(FilesHolding(token), IsEmpty());
        }
    }
    // The protected value must also be readable again, and it must be the token of the second
    // sign-in, the one in use when Save was clicked.
    EXPECT_EQ(LoadProfile(ProfileName()).refreshToken, authority.IssuedRefreshTokens().back());
}

TEST_F(OAuthWindowAtDovecot, ATokenAboutToExpireIsRenewedBeforeTheLoginWithoutTheBrowser) {
    // Within the window's minute to spare from the start.
    authority.SetAccessLifetime(30);
    OpenAtDovecot();
    ASSERT_TRUE(ConnectScans()) << Log();
    EXPECT_TRUE(ConnectScans()) << testing::PrintToString(boxes.Texts()) << Log();
    EXPECT_EQ(authority.RefreshGrants(), 1);
    EXPECT_EQ(browser.opened, 1);
    // One introspection for each of the two logins. Had the old token been tried before the
    // renewal, there would be a third, as in the next test.
    EXPECT_EQ(authority.Introspections(), 2) << "the server saw no stale token";
}

TEST_F(OAuthWindowAtDovecot, ATokenTheServerRefusesIsRenewedOnce) {
    OpenAtDovecot();
    ASSERT_TRUE(ConnectScans()) << Log();
    // Refused by the server while the window still counts it as good.
    authority.ExpireAccessTokens();
    EXPECT_TRUE(ConnectScans()) << testing::PrintToString(boxes.Texts()) << Log();
    EXPECT_EQ(authority.RefreshGrants(), 1);
    EXPECT_EQ(browser.opened, 1);
    // Three: the first login, the second login with the expired token, and its repeat with the
    // renewed one.
    EXPECT_EQ(authority.Introspections(), 3);
}

TEST_F(OAuthWindowAtDovecot, ARevokedRefreshTokenSendsTheUserToTheBrowserAgain) {
    OpenAtDovecot();
    ASSERT_TRUE(ConnectScans()) << Log();
    // Without this the reopened form would have no refresh token, and the refused refresh counted
    // below would never take place.
    Click(form->btnSaveProfile);
    const std::string first = LoadProfile(ProfileName()).refreshToken;
    // A new run: the refresh token from the profile, no access token.
    form.reset();
    // Done while no form exists, so the new one can learn of the revocation only by trying the
    // token.
    authority.RevokeAll();
    OpenForm();
    EXPECT_TRUE(ConnectScans()) << testing::PrintToString(boxes.Texts()) << Log();
    EXPECT_EQ(browser.opened, 2);
    EXPECT_EQ(authority.TokenRefusals(), 1) << "the refresh, refused";
    // The profile keeps the new sign-in at once: the old one is dead.
    EXPECT_NE(LoadProfile(ProfileName()).refreshToken, first);
    // Save was not clicked again: Connect itself wrote the new token to the profile.
    EXPECT_EQ(LoadProfile(ProfileName()).refreshToken, authority.IssuedRefreshTokens().back());
}

TEST_F(OAuthWindowAtDovecot, ABrowserSignInThatFailsEndsConnectWithItsBox) {
    struct Case {
        const char* what;
        std::function<void()> arrange;
        const char* box;
    } cases[] = {
        {"a wrong state",
         [&] {
             // The old item is removed before the new one is added, because addQueryItem appends
             // and would leave two values for state.
             browser.alterRedirect = [](QUrl url) {
                 QUrlQuery query(url);
                 query.removeAllQueryItems("state");
                 query.addQueryItem("state", "forged");
                 url.setQuery(query);
                 return url;
             };
         },
         "(its state differs)"},
        {"access denied", [&] { authority.SetDenyAuthorization(true); }, "(access_denied"},
        {"a token endpoint error", [&] { authority.SetTokenError("server_error"); },
         "refused to issue the tokens (server_error"},
        {"a PKCE mismatch",
         [&] {
             // Replaces the challenge on its way to the authorization page, so it no longer
             // belongs to the window's verifier. The page still grants a code; the mismatch shows
             // only when the code is exchanged, hence invalid_grant from the token endpoint.
             browser.alterRequest = [](QUrl url) {
                 QUrlQuery query(url);
                 query.removeAllQueryItems("code_challenge");
                 query.addQueryItem("code_challenge",
                                    "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
                 url.setQuery(query);
                 return url;
             };
         },
         "(invalid_grant: The code verifier does not match the challenge.)"},
    };
    // One form serves all the cases, so each also shows that the failure before it left the window
    // able to start another sign-in.
    OpenAtDovecot();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Every switch is put back before arrange sets one, so a case is tested with its own fault
        // alone and not with those of earlier cases.
        browser.alterRedirect = nullptr;
        browser.alterRequest = nullptr;
        authority.SetDenyAuthorization(false);
        authority.SetTokenError("");
        c.arrange();
        boxes.boxes.clear();
        Click(form->btnConnect);
        ASSERT_EQ(boxes.boxes.size(), 1u);
        EXPECT_THAT(boxes.boxes[0].text, HasSubstr(c.box));
        EXPECT_EQ(boxes.boxes[0].kind, ui::BoxKind::Error);
        EXPECT_EQ(Caption(), "Vantrel");
        EXPECT_FALSE(form->Busy());
    }
    // Dovecot saw no login at all: a failed sign-in ends Connect before any credentials go to the
    // mail server.
    EXPECT_THAT(dovecot->LoginLines("alice"), IsEmpty());
}

TEST_F(OAuthWindowAtDovecot, ATokenTheServerRefusesAfterTheRenewalShowsItsError) {
    // Tokens for another mailbox: the server refuses every one.
    authority.Stop();
    AuthorizationServer::Options options;
    options.user = "mallory";
    // Its tokens belong to mallory while the profile below signs in as alice, so a renewed token
    // is refused just like the first. Declared before the mail server, it outlives it.
    AuthorizationServer other(options);
    other.Start();
    testsupport::DovecotServer::Options serverOptions;
    serverOptions.oauth2IntrospectionUrl = other.IntrospectUrlWithCredentials();
    serverOptions.oauth2CaFile = testsupport::TestCertificates::Get().CaFile;
    testsupport::DovecotServer server(serverOptions);
    server.Start();
    // Written out here because WriteOAuthProfile would put in the addresses of the fixture's
    // authority, which is stopped.
    testsupport::WriteFile(
        ProfileName(), "[connection]\nhost=127.0.0.1\nuser=alice\n"
                       "security=none\nport=" +
                           std::to_string(server.Port()) +
                           "\nsignin=oauth\noauth_client_id=" + options.clientId +
                           "\noauth_authorization_endpoint=" + other.AuthorizeUrl() +
                           "\noauth_token_endpoint=" + other.TokenUrl() + "\noauth_scope=mail\n");
    OpenForm();
    Click(form->btnConnect);
    ASSERT_EQ(boxes.boxes.size(), 1u) << server.LogText();
    EXPECT_EQ(boxes.boxes[0].kind, ui::BoxKind::Error);
    // The server's JSON error, read and shown.
    EXPECT_THAT(boxes.boxes[0].text,
                HasSubstr("The mail server refused the access token (status: 401"));
    // The first token is refused, one refresh follows, and the second refusal ends the attempt. A
    // loop would raise this count, and a fallback to the browser would raise browser.opened to 2.
    EXPECT_EQ(other.RefreshGrants(), 1) << "renewed once";
    EXPECT_EQ(browser.opened, 1);
    EXPECT_EQ(Caption(), "Vantrel");
}

TEST_F(OAuthWindowAtDovecot, ATwoKilobyteTokenGoesThroughTheContinuation) {
    // Base64 turns 3 bytes into 4 characters, so the token alone takes at least 2732 characters,
    // too long for the AUTH command line.
    authority.SetAccessTokenSize(2048);
    OpenAtDovecot();
    EXPECT_TRUE(ConnectScans()) << testing::PrintToString(boxes.Texts()) << Log();
    // Confirms that a token of this size was really issued; with a short one the scan would pass
    // without testing the long path.
    EXPECT_EQ(authority.IssuedAccessTokens().back().size(), 2048u);
}

TEST_F(OAuthWindow, APasswordGoesOutWithAuthPlainWhereTheServerTakesNoUser) {
    testsupport::ScriptedServer server;
    // The server names SASL PLAIN but not USER, so the password has to go out in an AUTH command.
    // The count of 0 ends the scan at STAT, which is why the script has no LIST or TOP.
    testsupport::Capabilities(server.Send("+OK ready\r\n"), "SASL PLAIN\r\n")
        .Expect("AUTH PLAIN AGFsaWNlAHNlY3JldA==") // NUL alice NUL secret
        .Send("+OK logged in\r\n")
        .Expect("STAT")
        .Send("+OK 0 0\r\n");
    server.Start();
    OpenForm();
    ConnectTo(server.Host(), server.Port(), "alice", "secret");
    EXPECT_THAT(boxes.Texts(), ElementsAre("Completed."));
    EXPECT_EQ(Caption(), "Vantrel (Connected)");
    EXPECT_THAT(server.Problems(), IsEmpty());
    EXPECT_EQ(browser.opened, 0);
}
} // namespace
