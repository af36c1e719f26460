// The login's choices against the habits of real servers: response codes that are no wrong
// password, a server that takes a password only under TLS, APOP left out inside TLS, and
// replies written in many pieces.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Common/clMCUtils.h"
#include "mail/clPOP3.h"
#include "platform/Sockets.h"
#include "support/dovecot.h"
#include "support/scripted_server.h"
#include "support/test_certificates.h"

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testsupport::ScriptedServer;

namespace {

const std::string Stamp = "<1896.697170952@dbc.mtview.ca.us>";
const std::string Greeting = "+OK POP3 server ready " + Stamp + "\r\n";

void Configure(TclPOP3& client, const std::string& host, std::uint16_t port) {
    client.SetServer(host);
    client.SetPort(port);
    client.SetUserName("alice");
    client.SetPassword("secret");
    client.SetTimeOut(3);
}

// The text of the login error, empty when the login succeeded.
std::string LoginError(TclPOP3& client, bool useAPOP) {
    try {
        client.Open(useAPOP);
    } catch (const EclMailPOP3Error& error) {
        return error.Message();
    } catch (const EclMailError& error) {
        return "mail: " + error.Message();
    }
    return "";
}

TEST(Pop3Login, ABusyServerIsNoWrongPasswordAndGetsNoSecondAttempt) {
    const std::string apop = "APOP alice " + MD5HexDigest(Stamp + "secret");
    struct Case {
        const char* name;
        bool useAPOP;
        std::string refusal, message;
        std::vector<std::string> sent; // after CAPA, before QUIT
    };
    const Case cases[] = {
        // As Cyrus answers a login too soon after the last.
        {"login delay after PASS",
         false,
         "-ERR [LOGIN-DELAY] Minimum time between mail checks violation",
         "The mail server takes no new login yet; it said \"-ERR [LOGIN-DELAY] Minimum time "
         "between mail checks violation\". This does not mean that the password is wrong: wait "
         "a few minutes, then connect again.",
         {"USER alice", "PASS secret"}},
        // No USER and PASS after the refused APOP.
        {"login delay after APOP",
         true,
         "-ERR [LOGIN-DELAY] wait",
         "The mail server takes no new login yet; it said \"-ERR [LOGIN-DELAY] wait\". This does "
         "not mean that the password is wrong: wait a few minutes, then connect again.",
         {apop}},
        {"in use",
         false,
         "-ERR [IN-USE] Mailbox locked by another session",
         "The mailbox is in use by another session; the server said \"-ERR [IN-USE] Mailbox "
         "locked by another session\". This does not mean that the password is wrong: close any "
         "other mail program that reads this mailbox, or wait a few minutes, then connect again.",
         {"USER alice", "PASS secret"}},
        {"temporary, any letter case",
         true,
         "-ERR [sys/temp] Internal error",
         "The mail server has a temporary problem; it said \"-ERR [sys/temp] Internal error\". "
         "This does not mean that the password is wrong: connect again later.",
         {apop}},
        {"permanent",
         false,
         "-ERR [SYS/PERM] Mail store offline",
         "The mail server has a problem of its own; it said \"-ERR [SYS/PERM] Mail store "
         "offline\". This does not mean that the password is wrong: tell the server's "
         "administrator.",
         {"USER alice", "PASS secret"}},
        // A refused login is what it always was; APOP's refusal leads to USER and PASS.
        {"auth",
         true,
         "-ERR [AUTH] Authentication failed.",
         "Your user name or password was rejected",
         {apop, "USER alice", "PASS secret"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer peer;
        testsupport::Capabilities(peer.Send(Greeting), "USER\r\nRESP-CODES\r\n");
        for (std::size_t i = 0; i < c.sent.size(); ++i) {
            const bool last = i + 1 == c.sent.size();
            const bool refused = last || c.sent[i].starts_with("APOP");
            peer.Expect(c.sent[i]).Send(refused ? c.refusal + "\r\n" : "+OK\r\n");
        }
        peer.Expect("QUIT").Send("+OK\r\n");
        peer.Start();
        TclPOP3 client;
        Configure(client, peer.Host(), peer.Port());
        EXPECT_EQ(LoginError(client, c.useAPOP), c.message);
        EXPECT_FALSE(client.Active());
        EXPECT_TRUE(peer.WaitFinished());
        std::vector<std::string> expected{"CAPA"};
        expected.insert(expected.end(), c.sent.begin(), c.sent.end());
        expected.push_back("QUIT");
        EXPECT_EQ(peer.Received(), expected);
        EXPECT_THAT(peer.Problems(), IsEmpty());
    }
}

TEST(Pop3LoginDovecot, AMailboxInUseIsNoWrongPassword) {
    // One POP3 session at a time per mailbox, as many servers keep it.
    testsupport::DovecotServer::Options options;
    options.extraConfig = "protocol pop3 {\n  pop3_lock_session = yes\n}\n";
    testsupport::DovecotServer server(options);
    server.Start();
    TclPOP3 first;
    Configure(first, server.Host(), server.Port());
    ASSERT_EQ(LoginError(first, false), "");
    TclPOP3 second;
    Configure(second, server.Host(), server.Port());
    // The server waits about ten seconds for the other session before it gives up.
    second.SetTimeOut(30);
    const std::string error = LoginError(second, true);
    EXPECT_THAT(error, ::testing::StartsWith("The mailbox is in use by another session; the "
                                             "server said \"-ERR [IN-USE]"))
        << server.LogText();
    EXPECT_THAT(error, HasSubstr("This does not mean that the password is wrong"));
    EXPECT_FALSE(second.Active());
    first.Close();
    // Once the other session has ended, the same login goes through.
    EXPECT_EQ(LoginError(second, true), "");
    second.Close();
}

const std::string NeedsTLS =
    "This mail server takes a password only over an encrypted connection, and no password was "
    "sent. Choose TLS or STARTTLS under Security and connect again.";

TEST(Pop3Login, APasswordOnlyUnderTlsIsNotSentInPlainText) {
    struct Case {
        const char* name;
        std::string capabilities;
        bool useAPOP;
        std::vector<std::string> sent; // after CAPA
        std::string message;
    };
    const std::string apop = "APOP alice " + MD5HexDigest(Stamp + "secret");
    const Case cases[] = {
        {"STLS, no USER, no SASL", "STLS\r\nTOP\r\n", false, {"QUIT"}, NeedsTLS},
        {"STLS and a SASL line without PLAIN",
         "STLS\r\nSASL CRAM-MD5\r\n",
         false,
         {"QUIT"},
         NeedsTLS},
        // The digest is no password; after its refusal nothing more goes out.
        {"APOP first", "STLS\r\n", true, {apop, "QUIT"}, NeedsTLS},
        // Without STLS there is no better way: USER and PASS as ever.
        {"neither USER nor STLS", "TOP\r\n", false, {"USER alice", "PASS secret", "QUIT"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer peer;
        testsupport::Capabilities(peer.Send(Greeting), c.capabilities);
        for (const std::string& line : c.sent) {
            peer.Expect(line).Send(line.starts_with("APOP") ? "-ERR [AUTH] no\r\n" : "+OK\r\n");
        }
        peer.Start();
        TclPOP3 client;
        Configure(client, peer.Host(), peer.Port());
        EXPECT_EQ(LoginError(client, c.useAPOP), c.message);
        client.Close();
        EXPECT_TRUE(peer.WaitFinished());
        std::vector<std::string> expected{"CAPA"};
        expected.insert(expected.end(), c.sent.begin(), c.sent.end());
        EXPECT_EQ(peer.Received(), expected);
        EXPECT_THAT(peer.Problems(), IsEmpty());
    }
}

TEST(Pop3LoginDovecot, APasswordOnlyUnderTlsIsNotSentInPlainText) {
    // Dovecot as shipped, seen from another address: no plain-text login before STLS.
    testsupport::DovecotServer::Options options;
    options.address = "127.0.0.2";
    options.tlsCertFile = testsupport::TestCertificates::Get().Good.CertFile;
    options.tlsKeyFile = testsupport::TestCertificates::Get().Good.KeyFile;
    options.extraConfig = "disable_plaintext_auth = yes\n";
    testsupport::DovecotServer server(options);
    server.Start();
    TclPOP3 client;
    Configure(client, server.Host(), server.Port());
    client.SetUserName(server.User());
    client.SetPassword(server.Password());
    EXPECT_EQ(LoginError(client, false), NeedsTLS);
    EXPECT_FALSE(client.Active());
    EXPECT_THAT(server.LogText(), ::testing::Not(HasSubstr(server.User())));

    // STARTTLS: the same server takes the password behind the channel. Its certificate names
    // localhost, which is made to lead to the server's address.
    plat::SetNameResolverForTesting([](const std::string&, std::vector<plat::SocketAddress>& out) {
        out = {*plat::SocketAddress::Parse("127.0.0.2")};
        return 0;
    });
    TclPOP3 secure;
    Configure(secure, "localhost", server.Port());
    secure.SetUserName(server.User());
    secure.SetPassword(server.Password());
    secure.SetSecurityMode(TclSecurityMode::smStartTLS);
    EXPECT_EQ(LoginError(secure, true), "");
    EXPECT_TRUE(secure.Active());
    secure.Close();
    plat::SetNameResolverForTesting({});
    const std::vector<std::string> logins = server.LoginLines(server.User());
    ASSERT_EQ(logins.size(), 1u) << server.LogText();
    EXPECT_THAT(logins[0], HasSubstr(", TLS,"));
    // The greeting's time stamp went unused: no APOP inside TLS.
    EXPECT_THAT(logins[0], HasSubstr("method=PLAIN"));
}

TEST(Pop3Login, AReplyLineCountsOnceItsLineEndHasArrived) {
    // Just under the bound on a reply before the login.
    const std::string padding(60 * 1024, 'x');
    const std::string longGreeting = "+OK " + padding + " " + Stamp + "\r\n";
    std::vector<std::string> longPieces;
    for (std::size_t at = 0; at < longGreeting.size(); at += 4096) {
        longPieces.push_back(longGreeting.substr(at, 4096));
    }
    struct Case {
        const char* name;
        std::vector<std::string> greeting;
    };
    const Case cases[] = {
        {"time stamp cut", {"+OK ready <1896.69", "7170952@dbc.mtview.ca.us>\r\n"}},
        {"status cut", {"+", "OK ready " + Stamp + "\r\n"}},
        {"CR LF cut", {"+OK ready " + Stamp + "\r", "\n"}},
        {"60 KB in 16 writes", longPieces},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer peer;
        peer.SendChunks(c.greeting, std::chrono::milliseconds(20));
        testsupport::Capabilities(peer)
            .Expect("APOP alice " + MD5HexDigest(Stamp + "secret"))
            .SendChunks({"+OK mail", "drop ready\r\n"})
            .Expect("QUIT")
            .Send("+OK\r\n");
        peer.Start();
        TclPOP3 client;
        Configure(client, peer.Host(), peer.Port());
        EXPECT_EQ(LoginError(client, true), "");
        EXPECT_EQ(client.TimeStamp(), Stamp);
        EXPECT_THAT(client.Capabilities(), ElementsAre("USER"));
        client.Close();
        EXPECT_TRUE(peer.WaitFinished());
        EXPECT_THAT(peer.Problems(), IsEmpty());
    }
}

} // namespace
