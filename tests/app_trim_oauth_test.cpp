// `vantrel --trim` with a profile that signs in with OAuth 2.0: the refresh token the window's
// sign-in kept, renewed at the local authorization server, and Dovecot checking every token.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <ctime>
#include <filesystem>

#include "app/Profile.h"
#include "platform/DataProtection.h"
#include "support/authorization_server.h"
#include "support/browser_stand_in.h"
#include "support/dovecot.h"
#include "support/scripted_server.h"
#include "support/trim_fixture.h"

using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::MatchesRegex;
using testing::StartsWith;
using testsupport::ChildProcess;

namespace {

class TrimOAuth : public testsupport::TrimProgramTest {
protected:
    void SetUp() override {
        authority.Start();
        testsupport::DovecotServer::Options options;
        options.oauth2IntrospectionUrl = authority.IntrospectUrlWithCredentials();
        options.oauth2CaFile = testsupport::TestCertificates::Get().CaFile;
        dovecot = std::make_unique<testsupport::DovecotServer>(options);
        const std::time_t now = ::time(nullptr);
        dovecot->AddMessage(testsupport::MakeMessage("Old", now - 40 * 86400));
        dovecot->AddMessage(testsupport::MakeMessage("Older", now - 50 * 86400));
        young = dovecot->AddMessage(testsupport::MakeMessage("Today", now - 600));
        dovecot->Start();
        // The window saves with the user's own key, which the program has too.
        plat::SetUserKeyFolderForTesting("");
    }

    // A profile that signs in as user with OAuth at the local authorization server.
    void WriteOAuthProfile(const std::string& user = "alice",
                           const std::string& tokenEndpoint = "") const {
        testsupport::WriteFile(
            ProfileName(), "[connection]\nhost=127.0.0.1\nuser=" + user +
                               "\nsecurity=none\nport=" + std::to_string(dovecot->Port()) +
                               "\nsignin=oauth\noauth_client_id=" + authority.Settings().clientId +
                               "\noauth_authorization_endpoint=" + authority.AuthorizeUrl() +
                               "\noauth_token_endpoint=" +
                               (tokenEndpoint.empty() ? authority.TokenUrl() : tokenEndpoint) +
                               "\noauth_scope=mail offline_access\n[config]\ndays=2\n");
    }
    // Signs in once from the window (the browser stood in for) and presses Save Profile.
    void SignInFromTheWindow(const std::string& user = "alice") {
        WriteOAuthProfile(user);
        OpenForm();
        Click(form->btnConnect);
        Click(form->btnSaveProfile);
        form.reset();
        ASSERT_NE(LoadProfile(ProfileName()).refreshToken, "");
    }
    // The program trusts the test authority as OpenSSL's tools do; Qt reports no plugin.
    ChildProcess::Result Trim(std::vector<std::string> options,
                              std::vector<std::string> environment = {}) const {
        options.insert(options.begin(), {"--trim", "--profile", ProfileName()});
        environment.insert(
            environment.begin(),
            {"SSL_CERT_FILE=" + testsupport::TestCertificates::Get().CaFile, "QT_DEBUG_PLUGINS=0"});
        return Run(options, environment);
    }
    // Every file of the test's folders that holds text.
    std::vector<std::string> FilesHolding(const std::string& text) const {
        std::vector<std::string> found;
        for (const std::filesystem::path& root : {home.Path(), folder.Path()}) {
            for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
                if (entry.is_regular_file() &&
                    testsupport::ReadFile(entry.path().string()).find(text) != std::string::npos) {
                    found.push_back(entry.path().string());
                }
            }
        }
        return found;
    }

    testsupport::AuthorizationServer authority;
    testsupport::BrowserStandIn browser;
    std::unique_ptr<testsupport::DovecotServer> dovecot;
    std::string young;
};

// The dry run and --yes sign in with the kept refresh token through SASL, open no browser, load
// no Qt plugin but TLS's, and keep the refresh token the provider renewed; no token is written
// or printed.
TEST_F(TrimOAuth, SignsInWithTheKeptSignInAndTrimsWithoutADisplay) {
    SignInFromTheWindow();
    const std::string first = LoadProfile(ProfileName()).refreshToken;
    authority.SetRotateRefreshTokens(true);

    ChildProcess::Result dry = Trim({}, {"QT_DEBUG_PLUGINS=1"});
    ASSERT_EQ(dry.status, 0) << dry.err << dovecot->LogText() << authority.LastRefusal();
    EXPECT_THAT(dry.out, StartsWith("2 of 3 messages ("));
    EXPECT_THAT(dry.err, HasSubstr("/plugins/tls/")) << "Qt reports what it loads";
    for (const std::string& line : testsupport::Lines(dry.err)) {
        if (line.find("loaded library") != std::string::npos) {
            EXPECT_THAT(line, MatchesRegex(".*(/plugins/tls/|\"crypto\"|\"ssl\").*"));
        }
    }
    EXPECT_THAT(dovecot->LoginLines("alice").back(),
                MatchesRegex(".*method=(XOAUTH2|OAUTHBEARER).*"));
    EXPECT_EQ(dovecot->MaildirFiles().size(), 3u);
    const std::string renewed = LoadProfile(ProfileName()).refreshToken;
    EXPECT_NE(renewed, first);
    EXPECT_EQ(renewed, authority.IssuedRefreshTokens().back());

    ChildProcess::Result yes = Trim({"--yes"});
    EXPECT_EQ(yes.status, 0) << yes.err;
    EXPECT_EQ(yes.err, "");
    EXPECT_THAT(yes.out, HasSubstr("\nDeleted 2 messages ("));
    EXPECT_THAT(dovecot->MaildirFiles(), ElementsAre(young));
    EXPECT_EQ(authority.Authorizations(), 1) << "the window's sign-in only";
    EXPECT_EQ(authority.RefreshGrants(), 2);
    EXPECT_EQ(LoadProfile(ProfileName()).refreshToken, authority.IssuedRefreshTokens().back());
    for (const auto& tokens : {authority.IssuedAccessTokens(), authority.IssuedRefreshTokens()}) {
        for (const std::string& token : tokens) {
            EXPECT_THAT(FilesHolding(token), IsEmpty());
            EXPECT_EQ((dry.out + dry.err + yes.out).find(token), std::string::npos);
        }
    }
}

// Without a usable sign-in the run ends before any login and says to sign in from the window;
// the sign-in server's certificate is checked.
TEST_F(TrimOAuth, WithoutAUsableSignInTheRunEndsAndSaysToSignInFromTheWindow) {
    const std::string again = "open the profile " + ProfileName() +
                              " in the Vantrel window, press Connect to sign in through the "
                              "browser, then press Save Profile.\n";
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::vector<std::string> environment;
        int status;
        std::string err;
    } cases[] = {
        {"no refresh token",
         [&] { WriteOAuthProfile(); },
         {},
         1,
         "The profile " + ProfileName() +
             " holds no OAuth 2.0 sign-in that can be used here: open it in the Vantrel window, "
             "press Connect to sign in through the browser, then press Save Profile.\n"},
        {"a sign-in server not trusted",
         [&] { SignInFromTheWindow(); },
         {"SSL_CERT_FILE="},
         1,
         "Vantrel could not reach the sign-in server of 127.0.0.1 securely: "},
        {"a refused refresh",
         [&] { authority.RevokeAll(); },
         {},
         3,
         "The sign-in server of 127.0.0.1 no longer accepts the kept sign-in (invalid_grant). "
         "To sign in again, " +
             again},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.arrange();
        const int authorizations = authority.Authorizations();
        const std::size_t logins = dovecot->LoginLines("alice").size();
        ChildProcess::Result run = Trim({"--yes"}, c.environment);
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_THAT(run.err, StartsWith(c.err));
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(authority.Authorizations(), authorizations) << "no browser";
        EXPECT_EQ(dovecot->LoginLines("alice").size(), logins);
    }
    EXPECT_EQ(dovecot->MaildirFiles().size(), 3u);
}

// A token the mail server refuses is renewed once; its refusal then ends the run as a refused
// login.
TEST_F(TrimOAuth, ATokenTheServerRefusesIsRenewedOnceThenTheLoginIsRefused) {
    // The tokens open alice's mailbox, not bob's.
    SignInFromTheWindow("bob");
    const int refreshes = authority.RefreshGrants();
    ChildProcess::Result run = Trim({"--yes"});
    EXPECT_EQ(run.status, 3) << run.err;
    EXPECT_THAT(run.err, HasSubstr("The mail server refused the access token (status: 401"));
    EXPECT_EQ(testsupport::Lines(run.err).size(), 1u) << run.err;
    EXPECT_EQ(authority.RefreshGrants(), refreshes + 2);
    EXPECT_EQ(dovecot->MaildirFiles().size(), 3u);
}

// SIGTERM while the sign-in server keeps the run waiting acts as Stop there too.
TEST_F(TrimOAuth, AStopSignalEndsTheWaitForTheSignInServer) {
    testsupport::ScriptedServer silent;
    silent.WaitForClose();
    silent.Start();
    WriteOAuthProfile("alice", "https://127.0.0.1:" + std::to_string(silent.Port()) + "/token");
    SaveRefreshToken(ProfileName(), "kept-refresh-token");
    ChildProcess child(Command({"--trim", "--profile", ProfileName()}),
                       Environment({"QT_DEBUG_PLUGINS=0"}));
    ASSERT_TRUE(testsupport::ProcessUntil([&] { return silent.Connections() > 0; }));
    child.Signal(SIGTERM);
    ChildProcess::Result result = child.Wait(std::chrono::seconds(10));
    EXPECT_EQ(result.status, 4) << result.termSignal << result.err;
    EXPECT_EQ(result.err, "Stopped.\n");
    EXPECT_EQ(result.out, "");
}

} // namespace
