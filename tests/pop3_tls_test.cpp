// The POP3 component with UseSSL: against Dovecot's implicit-TLS listener, and against the
// in-process TLS peer for the failures a real server will not produce.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <chrono>

#include "Common/clMCUtils.h"
#include "Common/clMessageParser.h"
#include "mail/clMailSSPI.h"
#include "mail/clPOP3.h"
#include "support/dovecot.h"
#include "support/scripted_server.h"
#include "support/test_certificates.h"
#include "support/tls_server.h"

using ::testing::HasSubstr;
using namespace testsupport;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::time_t Base = 1766000000; // 17 December 2025

// The text of the error a call raised; empty when there was none.
template <class F> std::string ErrorOf(F&& call) {
    try {
        call();
    } catch (const EclMailError& error) {
        return "mail: " + error.Message();
    } catch (const EclMailPOP3Error& error) {
        return "login: " + error.Message();
    } catch (const ESSPIException& error) {
        return "channel: " + error.Message();
    }
    return "";
}

DovecotServer::Options WithTls() {
    DovecotServer::Options options;
    options.tlsCertFile = TestCertificates::Get().Good.CertFile;
    options.tlsKeyFile = TestCertificates::Get().Good.KeyFile;
    return options;
}

// The server's part of USER, PASS and QUIT, for the plain and the TLS peer alike.
template <class Server> void LoginThenQuit(Server& server) {
    server.Expect("USER alice")
        .Send("+OK\r\n")
        .Expect("PASS secret")
        .Send("+OK logged in\r\n")
        .Expect("QUIT")
        .Send("+OK bye\r\n");
}

void Configure(TclPOP3& pop3, const std::string& server, std::uint16_t port) {
    pop3.SetServer(server);
    pop3.SetPort(port);
    pop3.SetUserName("alice");
    pop3.SetPassword("secret");
    pop3.SetTimeOut(5);
    pop3.SetUseSSL(true);
}

} // namespace

TEST(Pop3Tls, ASessionOverImplicitTlsWaitsForAPlainGreetingThenHandshakes) {
    DovecotServer server(WithTls());
    const std::string first = server.AddMessage(MakeMessage("Over TLS", Base));
    server.AddMessage(MakeMessage("Second", Base + 60));
    server.Start();
    TclMessageParser parser;
    TclPOP3 pop3;
    Configure(pop3, "localhost", server.TlsPort());
    pop3.SetMessageParser(&parser);

    const auto start = Clock::now();
    pop3.Open(false);
    const auto waited = Clock::now() - start;
    ASSERT_TRUE(pop3.Active());
    // The server says nothing before the handshake: the plain greeting wait runs out first.
    EXPECT_GE(waited, std::chrono::milliseconds(3900));
    EXPECT_LT(waited, std::chrono::milliseconds(4900));

    EXPECT_EQ(pop3.GetMessageCount(), 2);
    pop3.RetrieveHeader(0);
    EXPECT_EQ(parser.Subject(), "Over TLS");
    pop3.RetrieveHeader(1);
    EXPECT_EQ(parser.Subject(), "Second");
    pop3.DeleteMessage(1);
    pop3.Close();
    EXPECT_FALSE(pop3.Active());
    // QUIT went through the channel: the deletion took effect.
    EXPECT_EQ(server.MaildirFiles(), std::vector<std::string>{first});
}

TEST(Pop3Tls, AServerThatDoesNotSpeakTlsGivesTheChannelsError) {
    // Dovecot's plain port: its greeting comes, then it answers the handshake in plain text.
    DovecotServer server(WithTls());
    server.Start();
    TclPOP3 pop3;
    Configure(pop3, "localhost", server.Port());
    EXPECT_EQ(ErrorOf([&] { pop3.Open(false); }),
              "mail: SSL Error(" + StatusText(plat::SEC_E_INVALID_TOKEN) + ")");
    EXPECT_FALSE(pop3.Active());
}

TEST(Pop3Tls, ACertificateThatFailsTheCheckEndsTheSessionWithItsText) {
    const auto& certs = TestCertificates::Get();
    struct Case {
        const char* Name;
        TestKeyPair Certificate;
        std::string Server;
        plat::SecStatus Expected;
    };
    const Case cases[] = {
        {"expired", certs.Expired, "localhost", plat::CERT_E_EXPIRED},
        {"untrusted", certs.Untrusted, "localhost", plat::CERT_E_UNTRUSTEDROOT},
        {"wrong name", certs.WrongName, "localhost", plat::CERT_E_CN_NO_MATCH},
        {"a name's certificate for an address", certs.Good, "127.0.0.1", plat::CERT_E_CN_NO_MATCH},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TlsScriptedServer server(TlsServerOptions{.Certificate = c.Certificate});
        // A plain greeting first, so that the handshake follows at once.
        server.SendPlain("+OK plain\r\n").Handshake().Send("+OK over TLS\r\n");
        server.Start();
        TclPOP3 pop3;
        Configure(pop3, c.Server, server.Port());
        EXPECT_EQ(ErrorOf([&] { pop3.Open(false); }),
                  "mail: SSL Error(" + StatusText(c.Expected) + ")");
        EXPECT_FALSE(pop3.Active());
        EXPECT_TRUE(server.WaitFinished());
        EXPECT_TRUE(server.Received().empty()); // not a word of the login
    }
}

TEST(Pop3Tls, TheCertificateOfAnAddressServesADottedServer) {
    TlsScriptedServer server(TlsServerOptions{.Certificate = TestCertificates::Get().Address});
    server.SendPlain("+OK plain\r\n").Handshake().Send("+OK over TLS\r\n");
    LoginThenQuit(server);
    server.Start();
    TclPOP3 pop3;
    Configure(pop3, "127.0.0.1", server.Port());
    pop3.Open(false);
    EXPECT_TRUE(pop3.Active());
    pop3.Close();
    EXPECT_TRUE(server.WaitFinished());
    EXPECT_TRUE(server.Problems().empty()) << server.Problems()[0];
    EXPECT_EQ(server.ServerNameSeen(), "");
    EXPECT_TRUE(server.ClientClosedTls());
}

TEST(Pop3Tls, ApopTakesTheTimeStampOfThePlainGreeting) {
    // The greeting over the channel carries another stamp: only the plain one counts.
    TlsScriptedServer server;
    server.SendPlain("+OK plain <1.2@plain>\r\n")
        .Handshake()
        .Send("+OK over TLS <3.4@tls>\r\n")
        .Expect("APOP alice " + MD5HexDigest("<1.2@plain>secret"))
        .Send("+OK\r\n")
        .Expect("QUIT")
        .Send("+OK bye\r\n");
    server.Start();
    TclPOP3 pop3;
    Configure(pop3, "localhost", server.Port());
    EXPECT_EQ(ErrorOf([&] { pop3.Open(true); }), "");
    EXPECT_EQ(pop3.TimeStamp(), "<1.2@plain>");
    pop3.Close();
    EXPECT_TRUE(server.WaitFinished());
    EXPECT_TRUE(server.Problems().empty()) << server.Problems()[0];
}

TEST(Pop3Tls, ARenegotiationRequestEndsTheSessionWithItsText) {
    TlsScriptedServer server(TlsServerOptions{.MaxVersion = TLS1_2_VERSION});
    server.SendPlain("+OK plain\r\n")
        .Handshake()
        .Send("+OK over TLS\r\n")
        .Expect("USER alice")
        .RequestRenegotiation();
    server.Start();
    TclPOP3 pop3;
    Configure(pop3, "localhost", server.Port());
    EXPECT_EQ(ErrorOf([&] { pop3.Open(false); }),
              "login: SSL Error(The unknown error was occured: 90321)");
    EXPECT_FALSE(pop3.Active());
}

TEST(Pop3Tls, WithoutUseSSLTheSessionStaysInPlainText) {
    ScriptedServer server;
    server.Send("+OK ready\r\n");
    LoginThenQuit(server);
    server.Start();
    TclPOP3 pop3;
    Configure(pop3, server.Host(), server.Port());
    pop3.SetUseSSL(false);
    pop3.Open(false);
    pop3.Close();
    EXPECT_TRUE(server.WaitFinished());
    EXPECT_TRUE(server.Problems().empty()) << server.Problems()[0];
}
