// The POP3 component against a real server (Dovecot on loopback).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Common/clMessageParser.h"
#include "mail/clPOP3.h"
#include "support/dovecot.h"

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::DovecotServer;
using testsupport::MakeMessage;

namespace {

// Seconds in a day. Message i is dated Base + i * Day, so "Message 1" falls on Base itself and
// "Message 3" two days later.
constexpr std::time_t Day = 24 * 60 * 60;
constexpr std::time_t Base = 1766000000; // 17 December 2025

// Every test gets its own server with four messages and a client that is configured but not yet
// logged in. Messages are added in the order of names, and the tests rely on names[i] being the
// file behind the client's zero-based index i.
class Pop3Dovecot : public ::testing::Test {
protected:
    void SetUp() override {
        for (int i = 0; i < 3; ++i) {
            names.push_back(
                server.AddMessage(MakeMessage("Message " + std::to_string(i + 1), Base + i * Day,
                                              "Body of message " + std::to_string(i + 1) + ".\n")));
        }
        // A header line that begins with a dot travels dot-stuffed.
        names.push_back(server.AddMessage("Subject: dotted\n.Hidden: yes\n\nbody\n", Base));
        server.Start();
        Configure(pop3);
    }

    // Takes the client as a parameter so that a test can set up a second one for the same mailbox
    // and see what an earlier session left there.
    void Configure(TclPOP3& client) {
        client.SetServer(server.Host());
        client.SetPort(server.Port());
        client.SetUserName(server.User());
        client.SetPassword(server.Password());
        client.SetTimeOut(5);
    }

    // The text of the login error that Open raises.
    std::string LoginError(bool useAPOP) {
        try {
            pop3.Open(useAPOP);
        } catch (const EclMailPOP3Error& error) {
            return error.Message();
        }
        // A text that no expectation uses, so a login that wrongly succeeds shows up as a failed
        // comparison.
        return "no error";
    }

    DovecotServer server;
    std::vector<std::string> names;
    // Declared after the server, so it is destroyed first, while the server object still exists.
    TclPOP3 pop3;
};

TEST_F(Pop3Dovecot, UserAndPassLoginCountsAndFetchesEveryHeader) {
    pop3.Open(false);
    ASSERT_TRUE(pop3.Active());
    EXPECT_EQ(pop3.GetMessageCount(), 4);
    TclMessageParser parser;
    pop3.SetMessageParser(&parser);
    for (int i = 0; i < 3; ++i) {
        // The index is zero-based: index 0 is the message with the subject "Message 1".
        pop3.RetrieveHeader(i);
        EXPECT_THAT(parser.Header().Lines(),
                    ::testing::Contains("Subject: Message " + std::to_string(i + 1)));
        EXPECT_THAT(pop3.ReplyText(), Not(HasSubstr("Body of message")));
        EXPECT_EQ(pop3.SessionState(), TclSessionState::stReady);
    }
    pop3.RetrieveHeader(3);
    // On the wire the second line is "..Hidden: yes". The parser must see it with exactly one dot
    // taken off.
    EXPECT_THAT(parser.Header().Lines(), ElementsAre("Subject: dotted", ".Hidden: yes"));
    pop3.Close();
    EXPECT_FALSE(pop3.Active());
    // Nothing deleted.
    EXPECT_THAT(server.MaildirFiles(), ElementsAreArray(names));
}

TEST_F(Pop3Dovecot, ApopLogin) {
    pop3.Open(true);
    EXPECT_TRUE(pop3.Active());
    EXPECT_THAT(pop3.TimeStamp(), ::testing::MatchesRegex("<.+>"));
    EXPECT_EQ(pop3.GetMessageCount(), 4);
    pop3.Close();
}

TEST_F(Pop3Dovecot, TheServersCapabilitiesAreKnownAfterCapa) {
    pop3.Open(false);
    pop3.ReadCapabilities();
    // Asked for once in upper and once in lower case: the lookup must not depend on the letter
    // case.
    EXPECT_TRUE(pop3.HasCapability("TOP"));
    EXPECT_TRUE(pop3.HasCapability("uidl"));
    // This server has no certificate, so it offers no STLS.
    EXPECT_FALSE(pop3.HasCapability("STLS"));
    // A command after CAPA shows that its multi-line reply was read to the end; a leftover line
    // would be taken for the count.
    EXPECT_EQ(pop3.GetMessageCount(), 4);
    pop3.Close();
}

TEST_F(Pop3Dovecot, AWrongPasswordIsRejected) {
    pop3.SetPassword("wrong");
    EXPECT_EQ(LoginError(false), "Your user name or password was rejected");
    // The refusal ended the session.
    EXPECT_FALSE(pop3.Active());

    // A refused APOP is tried again with USER and PASS, which are refused too.
    EXPECT_EQ(LoginError(true), "Your user name or password was rejected");
    EXPECT_FALSE(pop3.Active());
}

TEST_F(Pop3Dovecot, DeleteThenQuitRemovesTheMessages) {
    pop3.Open(true);
    pop3.DeleteMessage(0);
    pop3.DeleteMessage(2);
    pop3.Close();
    // Indexes 0 and 2 are gone, which leaves the second message and the dotted one. The check
    // comes after Close because POP3 removes marked messages only at QUIT.
    EXPECT_THAT(server.MaildirFiles(), ElementsAre(names[1], names[3]));

    TclPOP3 again;
    Configure(again);
    again.Open(false);
    EXPECT_EQ(again.GetMessageCount(), 2);
    again.Close();
}

TEST_F(Pop3Dovecot, DeleteWithoutQuitRemovesNothing) {
    pop3.Open(false);
    pop3.DeleteMessage(0);
    pop3.DeleteMessage(1);
    // The connection is dropped without QUIT.
    pop3.MailSocket()->Close();
    EXPECT_FALSE(pop3.Active());

    TclPOP3 again;
    Configure(again);
    again.Open(false);
    EXPECT_EQ(again.GetMessageCount(), 4);
    again.Close();
    EXPECT_THAT(server.MaildirFiles(), ElementsAreArray(names));
}

TEST_F(Pop3Dovecot, AStoppedServerGivesAClearError) {
    server.Stop();
    try {
        pop3.Open(false);
        // Reached only if Open returns. FAIL leaves the test by a return, not by an exception, so
        // the handler below doesn't see it.
        FAIL() << "no error";
    } catch (const EclMailError& error) {
        // 10061 is the Winsock code for a refused connection; the expected message also contains
        // the system text for this code.
        EXPECT_EQ(error.ErrorCode(), 10061);
        EXPECT_EQ(error.Message(), "The mail server 127.0.0.1:" + std::to_string(server.Port()) +
                                       " refused the connection. Check the host name and the "
                                       "port (" +
                                       WinSockErrorText(10061) + ").");
    }
    EXPECT_FALSE(pop3.Active());
}

} // namespace
