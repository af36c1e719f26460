// The window's OAuth 2.0 sign-in: the Sign-in row, its profile keys, and Connect through the
// browser (stood in for) against the local authorization server.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/IniFile.h"
#include "support/authorization_server.h"
#include "support/browser_stand_in.h"
#include "support/dovecot.h"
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
    testsupport::WriteFile(ProfileName(), "[connection]\nhost=mail.example.org\nuser=bob\n");
    OpenForm();
    EXPECT_EQ(form->cbSignIn->currentText(), "Password") << "what every older profile reads as";
    EXPECT_TRUE(form->edtPassword->isEnabled());
    form->cbSignIn->setCurrentText("OAuth 2.0 (browser)");
    EXPECT_FALSE(form->edtPassword->isEnabled());
    Click(form->btnSaveProfile);
    plat::IniFile file(ProfileName());
    EXPECT_EQ(file.ReadString("connection", "signin", ""), "oauth");
    EXPECT_EQ(file.ReadString("connection", "protectedrefreshtoken", "none"), "none");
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
    WriteOAuthProfile("127.0.0.1", testsupport::FreeLoopbackPort());
    OpenForm();
    browser.ignore = true;
    // While it waits: Connect is refused, then Stop ends the wait.
    When([&] { return browser.opened == 1 && form->Busy(); },
         [&] {
             Click(form->btnConnect);
             Click(form->btnStop);
         });
    Click(form->btnConnect);
    EXPECT_THAT(boxes.Texts(),
                ElementsAre("Operation is in progress, press Stop to interrupt.", "Stopped."));
    EXPECT_FALSE(form->Busy());
    EXPECT_EQ(browser.opened, 1);

    boxes.boxes.clear();
    form->OAuthSignIn().SetBrowserTimeLimit(std::chrono::seconds(1));
    Click(form->btnConnect);
    EXPECT_THAT(boxes.Texts(),
                ElementsAre("No sign-in came back from the browser within 1 second, so Vantrel "
                            "stopped waiting. Press Connect to sign in again."));
    EXPECT_EQ(boxes.boxes.at(0).kind, ui::BoxKind::Error);
    EXPECT_FALSE(form->Busy());
    EXPECT_EQ(authority.CodeGrants(), 0);
}

} // namespace
