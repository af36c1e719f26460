// The POP3 component with UseSSL: against Dovecot's implicit-TLS listener, and against the
// in-process TLS peer for the failures a real server will not produce.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <chrono>
#include <functional>

#include "Common/clMCUtils.h"
#include "Common/clMessageParser.h"
#include "mail/clMailSSPI.h"
#include "mail/clPOP3.h"
#include "platform/Sockets.h"
#include "support/dovecot.h"
#include "support/loopback_peer.h"
#include "support/scripted_server.h"
#include "support/test_certificates.h"
#include "support/tls_server.h"

using ::testing::HasSubstr;
using ::testing::Not;
using namespace testsupport;
using Clock = std::chrono::steady_clock;

namespace {

// A fixed time keeps the stored messages the same on each run; where a mailbox needs a second
// message, it is dated one minute later, Base + 60 = 1766000060.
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
    // Tests compare with this empty string to assert that a call raised none of the three types,
    // and still get the full error text in the failure output.
    return "";
}

// The box for a certificate the check refused: the server and port, then what is wrong.
testing::Matcher<std::string> RefusedCertificate(const std::string& at, const std::string& says) {
    return testing::AllOf(
        testing::StartsWith("mail: The certificate of the mail server " + at + " "),
        HasSubstr(says));
}
// This text contains the host the client asked for, so it fits only those cases that connect to
// "localhost".
const char* const WrongNameSays =
    "is for mail.other.invalid, not for localhost. Check the host name: it must be one the "
    "certificate names.";
const char* const UntrustedSays =
    "was issued by \"Stranger CA\", which this computer does not trust. Check the host name;";
// The match stops before the date, which depends on the certificate.
const char* const ExpiredSays = "expired on ";

DovecotServer::Options WithTls() {
    DovecotServer::Options options;
    options.tlsCertFile = TestCertificates::Get().Good.CertFile;
    options.tlsKeyFile = TestCertificates::Get().Good.KeyFile;
    return options;
}

// The server's part of CAPA, USER, PASS and QUIT, for the plain and the TLS peer alike.
template <class Server> void LoginThenQuit(Server& server) {
    server.Expect("CAPA")
        .Send("+OK\r\nUSER\r\n.\r\n")
        .Expect("USER alice")
        .Send("+OK\r\n")
        .Expect("PASS secret")
        .Send("+OK logged in\r\n")
        .Expect("QUIT")
        .Send("+OK bye\r\n");
}

// This turns UseSSL on and sets a time-out of 5 seconds. A test that needs other values has to set
// them after this call, or they are overwritten.
void Configure(TclPOP3& pop3, const std::string& server, std::uint16_t port) {
    pop3.SetServer(server);
    pop3.SetPort(port);
    pop3.SetUserName("alice");
    pop3.SetPassword("secret");
    pop3.SetTimeOut(5);
    pop3.SetUseSSL(true);
}

} // namespace

TEST(Pop3Tls, ASessionOverImplicitTls) {
    using std::chrono::milliseconds;
    struct Case {
        const char* name;
        bool useSSL;
        TclSecurityMode mode;
        // Bounds for the time Open takes. In the first case 4900 ms stays under the 5 s time-out
        // from Configure, so a greeting wait that used up the whole time-out would fail, and so
        // would one that was skipped, by falling below 3900 ms.
        milliseconds least, most;
        bool timeStamp; // APOP can use the greeting's stamp
    };
    const Case cases[] = {
        // The server says nothing before the handshake: the plain greeting wait runs out
        // first, and the greeting over the channel gives no stamp.
        {"UseSSL", true, TclSecurityMode::smNone, milliseconds(3900), milliseconds(4900), false},
        // Far below that wait: the handshake starts at once, the greeting over it counts.
        {"TLS mode", false, TclSecurityMode::smImplicitTLS, milliseconds(0), milliseconds(2000),
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DovecotServer server(WithTls());
        // The returned name is kept to compare with the files left in the mailbox after the second
        // message is deleted.
        const std::string first = server.AddMessage(MakeMessage("Over TLS", Base));
        server.AddMessage(MakeMessage("Second", Base + 60));
        server.Start();
        TclMessageParser parser;
        TclPOP3 pop3;
        Configure(pop3, "localhost", server.TlsPort());
        // Overrides the UseSSL that Configure turned on, so each case reaches TLS by one setting
        // only: either UseSSL or the security mode.
        pop3.SetUseSSL(c.useSSL);
        pop3.SetSecurityMode(c.mode);
        pop3.SetMessageParser(&parser);

        // Only Open is timed; starting the server and filling the mailbox would blur the bounds.
        const auto start = Clock::now();
        pop3.Open(true);
        const auto waited = Clock::now() - start;
        // An ASSERT, because the message calls below make no sense on a session that did not open.
        ASSERT_TRUE(pop3.Active());
        EXPECT_GE(waited, c.least);
        EXPECT_LT(waited, c.most);
        EXPECT_EQ(!pop3.TimeStamp().empty(), c.timeStamp);

        EXPECT_EQ(pop3.GetMessageCount(), 2);
        // Message indexes start at 0 here, while POP3 numbers messages from 1.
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
}

TEST(Pop3Tls, AServerThatDoesNotSpeakTlsGivesTheChannelsError) {
    // Dovecot's plain port: its greeting comes, then it answers the handshake in plain text.
    DovecotServer server(WithTls());
    server.Start();
    TclPOP3 pop3;
    // The plain port with UseSSL on: the greeting arrives promptly, so the client goes on to the
    // handshake without sitting out the greeting wait.
    Configure(pop3, "localhost", server.Port());
    EXPECT_EQ(ErrorOf([&] { pop3.Open(false); }),
              "mail: The mail server localhost:" + std::to_string(server.Port()) +
                  " did not answer with TLS. Is the Security setting right for this port?");
    EXPECT_FALSE(pop3.Active());
}

TEST(Pop3Tls, ACertificateThatFailsTheCheckEndsTheSessionWithItsText) {
    const auto& certs = TestCertificates::Get();
    struct Case {
        const char* Name;
        TestKeyPair Certificate;
        std::string Server;
        std::string Says;
    };
    const Case cases[] = {
        {"expired", certs.Expired, "localhost", ExpiredSays},
        {"untrusted", certs.Untrusted, "localhost", UntrustedSays},
        {"wrong name", certs.WrongName, "localhost", WrongNameSays},
        {"a name's certificate for an address", certs.Good, "127.0.0.1",
         "is for localhost, not for 127.0.0.1."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TlsScriptedServer server(TlsServerOptions{.Certificate = c.Certificate});
        // A plain greeting first, so that the handshake follows at once.
        server.SendPlain("+OK plain\r\n").Handshake().Send("+OK over TLS\r\n");
        server.Start();
        TclPOP3 pop3;
        Configure(pop3, c.Server, server.Port());
        EXPECT_THAT(ErrorOf([&] { pop3.Open(false); }),
                    RefusedCertificate(c.Server + ":" + std::to_string(server.Port()), c.Says));
        EXPECT_FALSE(pop3.Active());
        // The script has to be over before the received commands are looked at; otherwise an empty
        // list could just mean that nothing had arrived yet.
        EXPECT_TRUE(server.WaitFinished());
        EXPECT_TRUE(server.Received().empty()); // not a word of the login
    }
}

TEST(Pop3Tls, TheCertificateOfAnAddressServesADottedServer) {
    // This certificate is issued for the address itself, the counterpart of the case above where a
    // certificate for a name is refused for 127.0.0.1.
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
    // The message after << is evaluated only when the check fails, that is when the list is not
    // empty, so index 0 is in range. The other tests that print the first problem rely on the same
    // thing.
    EXPECT_TRUE(server.Problems().empty()) << server.Problems()[0];
    // The TLS server name extension carries host names only, not address literals, so a client
    // that connects by address must send none.
    EXPECT_EQ(server.ServerNameSeen(), "");
    // Close has to end the TLS session itself, not just drop the connection under it.
    EXPECT_TRUE(server.ClientClosedTls());
}

TEST(Pop3Tls, TheTimeStampComesFromThePlainGreetingAndApopIsLeftOut) {
    // The greeting over the channel carries another stamp: only the plain one counts. Inside
    // the channel the digest adds nothing: the password goes with USER and PASS.
    TlsScriptedServer server;
    server.SendPlain("+OK plain <1.2@plain>\r\n").Handshake().Send("+OK over TLS <3.4@tls>\r\n");
    // The script expects USER and PASS although Open is called with APOP requested; an APOP
    // command would not match it and would show up in Problems.
    LoginThenQuit(server);
    server.Start();
    TclPOP3 pop3;
    Configure(pop3, "localhost", server.Port());
    EXPECT_EQ(ErrorOf([&] { pop3.Open(true); }), "");
    // The stamp is kept with its angle brackets, as the APOP digest is computed over them too.
    EXPECT_EQ(pop3.TimeStamp(), "<1.2@plain>");
    pop3.Close();
    EXPECT_TRUE(server.WaitFinished());
    EXPECT_TRUE(server.Problems().empty()) << server.Problems()[0];
}

TEST(Pop3Tls, ARenegotiationRequestEndsTheSessionWithItsText) {
    // TLS 1.3 has no renegotiation, so the version is capped at 1.2 for the server to be able to
    // ask for one.
    TlsScriptedServer server(TlsServerOptions{.MaxVersion = TLS1_2_VERSION});
    server.SendPlain("+OK plain\r\n")
        .Handshake()
        .Send("+OK over TLS\r\n")
        .Expect("CAPA")
        .Send("+OK\r\nUSER\r\n.\r\n")
        .Expect("USER alice")
        .RequestRenegotiation();
    server.Start();
    TclPOP3 pop3;
    Configure(pop3, "localhost", server.Port());
    // The request arrives where the reply to USER is due, so the failure is raised from within the
    // login and carries the "login: " prefix, unlike the handshake failures, which give "mail: ".
    // The script has no step for PASS, because the session must end before it.
    EXPECT_EQ(ErrorOf([&] { pop3.Open(false); }),
              "login: The secure connection to the mail server localhost:" +
                  std::to_string(server.Port()) +
                  " failed (The unknown error was occured: 90321).");
    EXPECT_FALSE(pop3.Active());
}

TEST(Pop3Tls, WithoutUseSSLTheSessionStaysInPlainText) {
    // This peer speaks no TLS, so the first bytes of a handshake would not match the expected CAPA
    // and would be recorded as a problem.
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

// ---- SecurityMode: TLS from the first byte, and STARTTLS ----

namespace {

// UseSSL must be switched off after Configure, which turns it on; then the security mode alone
// decides whether and when TLS starts.
void ConfigureSecure(TclPOP3& pop3, const std::string& server, std::uint16_t port,
                     TclSecurityMode mode) {
    Configure(pop3, server, port);
    pop3.SetUseSSL(false);
    pop3.SetSecurityMode(mode);
}

} // namespace

TEST(Pop3Tls, StartTlsUpgradesThePlainConnectionBeforeTheLogin) {
    DovecotServer server(WithTls());
    server.AddMessage(MakeMessage("Upgraded", Base));
    server.Start();
    // Both rounds use the same server and mailbox. Neither deletes the message, so the count is 1
    // each time, and the log holds one login for each round, two in all.
    for (bool useAPOP : {false, true}) {
        SCOPED_TRACE(useAPOP ? "APOP" : "USER and PASS");
        TclMessageParser parser;
        TclPOP3 pop3;
        ConfigureSecure(pop3, "localhost", server.Port(), TclSecurityMode::smStartTLS);
        pop3.SetMessageParser(&parser);
        EXPECT_EQ(ErrorOf([&] { pop3.Open(useAPOP); }), "");
        ASSERT_TRUE(pop3.Active());
        // What was announced in plain text is asked again behind the channel.
        EXPECT_TRUE(pop3.HasCapability("USER"));
        // The server offers STLS only while the connection is plain, so a list that still had it
        // would be the one read before the handshake.
        EXPECT_FALSE(pop3.HasCapability("STLS"));
        EXPECT_EQ(pop3.GetMessageCount(), 1);
        pop3.RetrieveHeader(0);
        EXPECT_EQ(parser.Subject(), "Upgraded");
        pop3.Close();
        EXPECT_FALSE(pop3.Active());
    }
    // The server's own record: both logins came over the channel, and with USER and PASS:
    // no APOP inside TLS.
    std::vector<std::string> logins = server.LoginLines("alice");
    ASSERT_EQ(logins.size(), 2u) << server.LogText();
    for (const std::string& line : logins) {
        EXPECT_THAT(line, HasSubstr("method=PLAIN"));
        EXPECT_THAT(line, HasSubstr(", TLS,"));
    }
}

TEST(Pop3Tls, IPv6AddressesAndEveryAddressOfANameReachTheServer) {
    DovecotServer::Options options = WithTls();
    options.ipv6 = true;
    DovecotServer server(options);
    server.AddMessage(MakeMessage("Over IPv6", Base));
    server.Start();
    // "localhost" resolves first to an address that does not answer, at either port.
    FullListener silent("127.0.0.2", server.Port());
    FullListener silentTls("127.0.0.2", server.TlsPort());
    // The replacement ignores the name it is given and returns 0 for success. It stays in force
    // for later lookups until it is reset, so the test has to undo it.
    plat::SetNameResolverForTesting([](const std::string&, std::vector<plat::SocketAddress>& out) {
        // The order matters: ::1, where Dovecot listens, comes second, so a login proves that the
        // client did not stop at the first address.
        out = {*plat::SocketAddress::Parse("127.0.0.2"), *plat::SocketAddress::Parse("::1")};
        return 0;
    });
    struct Case {
        std::string host;
        TclSecurityMode mode;
        std::string error;
    } cases[] = {
        {"::1", TclSecurityMode::smNone, ""},
        {"[::1]", TclSecurityMode::smNone, ""},
        // The certificate is checked against the name typed, not the address reached.
        {"localhost", TclSecurityMode::smImplicitTLS, ""},
        {"localhost", TclSecurityMode::smStartTLS, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        TclPOP3 pop3;
        ConfigureSecure(pop3, c.host,
                        c.mode == TclSecurityMode::smImplicitTLS ? server.TlsPort() : server.Port(),
                        c.mode);
        pop3.SetTimeOut(5);
        EXPECT_EQ(ErrorOf([&] { pop3.Open(false); }), c.error);
        if (c.error.empty()) {
            EXPECT_EQ(pop3.GetMessageCount(), 1);
            pop3.Close();
        }
    }
    // Reset before the ASSERT below, which leaves the function when it fails; later tests would
    // otherwise resolve names to these two addresses.
    plat::SetNameResolverForTesting({});
    std::vector<std::string> logins = server.LoginLines("alice");
    // One login for each of the four cases. Each must show ::1 as the client's address, so none
    // came in over IPv4.
    ASSERT_EQ(logins.size(), 4u) << server.LogText();
    for (const std::string& line : logins) {
        EXPECT_THAT(line, HasSubstr("rip=::1"));
    }
}

TEST(Pop3Tls, StartTlsWithoutStlsEndsTheSessionBeforeAnyLogin) {
    const std::string noStls = "mail: The mail server does not offer STARTTLS.";
    struct Case {
        const char* name;
        std::function<void(ScriptedServer&)> script; // after the greeting
        // The complete list of commands the server may receive. It is compared for equality, so a
        // USER, PASS or APOP sent in spite of the missing upgrade fails the case.
        std::vector<std::string> wire;
    };
    const Case cases[] = {
        {"not listed",
         [](ScriptedServer& s) { s.Expect("CAPA").Send("+OK\r\nTOP\r\nUSER\r\n.\r\n"); },
         {"CAPA", "QUIT"}},
        {"CAPA unknown to an old server",
         [](ScriptedServer& s) { s.Expect("CAPA").Send("-ERR unknown command\r\n"); },
         {"CAPA", "QUIT"}},
        {"refused",
         [](ScriptedServer& s) {
             s.Expect("CAPA").Send("+OK\r\nSTLS\r\n.\r\n").Expect("STLS").Send("-ERR not now\r\n");
         },
         {"CAPA", "STLS", "QUIT"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server;
        server.Send("+OK ready <1.2@host>\r\n");
        c.script(server);
        // In each case the client still takes its leave with QUIT, even after the refusal, so this
        // step is shared.
        server.Expect("QUIT").Send("+OK\r\n");
        server.Start();
        TclPOP3 pop3;
        ConfigureSecure(pop3, server.Host(), server.Port(), TclSecurityMode::smStartTLS);
        // APOP: the greeting has a time stamp, so even a digest would be ready to go.
        EXPECT_EQ(ErrorOf([&] { pop3.Open(true); }), noStls);
        EXPECT_FALSE(pop3.Active());
        EXPECT_TRUE(server.WaitFinished());
        EXPECT_EQ(server.Received(), c.wire);
        EXPECT_TRUE(server.Problems().empty()) << server.Problems()[0];
    }

    // The real server without a certificate offers no STLS; it saw no login attempt.
    DovecotServer dovecot;
    dovecot.Start();
    TclPOP3 pop3;
    ConfigureSecure(pop3, dovecot.Host(), dovecot.Port(), TclSecurityMode::smStartTLS);
    EXPECT_EQ(ErrorOf([&] { pop3.Open(true); }), noStls);
    EXPECT_FALSE(pop3.Active());
    // Not even the user name reached it.
    EXPECT_THAT(dovecot.LogText(), Not(HasSubstr("alice")));
}

TEST(Pop3Tls, StartTlsShowsNoTextTheServerSentBeforeTheHandshake) {
    // Anyone on the path may have written these; a box must not show them as the server's.
    const std::string lure = "-ERR Your account is locked, unlock it at http://lure.example/\r\n";
    struct Case {
        const char* name;
        std::function<void(ScriptedServer&)> script;
    };
    // The lure comes at three points before the handshake: as the greeting, or behind a malformed
    // reply. A lone "." is neither +OK nor -ERR; in the STLS case the lure follows in the same
    // send, so it may already be waiting when the reply is read.
    const Case cases[] = {
        {"greeting", [&](ScriptedServer& s) { s.Send(lure); }},
        {"CAPA", [&](ScriptedServer& s) { s.Send("+OK ready\r\n").Expect("CAPA").Send(".\r\n"); }},
        {"STLS",
         [&](ScriptedServer& s) {
             s.Send("+OK ready\r\n")
                 .Expect("CAPA")
                 .Send("+OK\r\nSTLS\r\n.\r\n")
                 .Expect("STLS")
                 .Send(".\r\n" + lure);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server;
        c.script(server);
        server.Expect("QUIT").Send("+OK\r\n");
        server.Start();
        TclPOP3 pop3;
        ConfigureSecure(pop3, server.Host(), server.Port(), TclSecurityMode::smStartTLS);
        // A value that differs from the expected empty string: if Open raises no EclMailError, it
        // stays "none" and the check below fails instead of passing by accident.
        std::string lastReply = "none";
        const std::string error = ErrorOf([&] {
            // ErrorOf returns only the message, so LastReply is read here first; the exception is
            // then thrown on unchanged for ErrorOf to format.
            try {
                pop3.Open(false);
            } catch (const EclMailError& e) {
                lastReply = e.LastReply();
                throw;
            }
        });
        EXPECT_EQ(error, "mail: The mail server refused the connection before it could be "
                         "secured. Try again later, or check the server name and the security "
                         "setting.");
        // The reply kept in the exception is a second way for the server's text to reach the user,
        // so it must be empty as well.
        EXPECT_EQ(lastReply, "");
        EXPECT_FALSE(pop3.Active());
        EXPECT_TRUE(server.WaitFinished());
        EXPECT_THAT(server.Received(), Not(testing::Contains(testing::StartsWith("USER"))));
    }
}

TEST(Pop3Tls, EveryModeChecksTheCertificateBeforeAnyLogin) {
    const auto& certs = TestCertificates::Get();
    struct Case {
        const char* name;
        TclSecurityMode mode;
        TestKeyPair certificate;
        std::string says;
    };
    const Case cases[] = {
        {"TLS, wrong name", TclSecurityMode::smImplicitTLS, certs.WrongName, WrongNameSays},
        {"TLS, untrusted", TclSecurityMode::smImplicitTLS, certs.Untrusted, UntrustedSays},
        {"STARTTLS, wrong name", TclSecurityMode::smStartTLS, certs.WrongName, WrongNameSays},
        {"STARTTLS, expired", TclSecurityMode::smStartTLS, certs.Expired, ExpiredSays},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TlsScriptedServer server(TlsServerOptions{.Certificate = c.certificate});
        // With STARTTLS the peer plays the plain part first: greeting, CAPA, STLS. With implicit
        // TLS the script goes straight to the handshake. The lines taken by ReceivePlain are not
        // expected in Received, so the check for an empty list holds for both modes.
        if (c.mode == TclSecurityMode::smStartTLS) {
            server.SendPlain("+OK ready <1.2@host>\r\n")
                .ReceivePlain() // CAPA
                .SendPlain("+OK\r\nSTLS\r\n.\r\n")
                .ReceivePlain() // STLS
                .SendPlain("+OK begin TLS\r\n");
        }
        server.Handshake().Send("+OK over TLS <3.4@tls>\r\n");
        server.Start();
        TclPOP3 pop3;
        ConfigureSecure(pop3, "localhost", server.Port(), c.mode);
        // APOP is requested and both greetings carry a time stamp, so a login that slipped past
        // the certificate check would have a digest to send.
        EXPECT_THAT(ErrorOf([&] { pop3.Open(true); }),
                    RefusedCertificate("localhost:" + std::to_string(server.Port()), c.says));
        EXPECT_FALSE(pop3.Active());
        EXPECT_TRUE(server.WaitFinished());
        EXPECT_TRUE(server.Received().empty()); // not a word of the login
    }
}

// The same text as with UseSSL on this port, reached another way: here the client starts the
// handshake without waiting for a greeting, and the plain greeting arrives where the TLS answer
// should be.
TEST(Pop3Tls, TlsModeToAPlainServerFailsWithTheChannelsError) {
    DovecotServer server(WithTls());
    server.Start();
    TclPOP3 pop3;
    ConfigureSecure(pop3, "localhost", server.Port(), TclSecurityMode::smImplicitTLS);
    EXPECT_EQ(ErrorOf([&] { pop3.Open(false); }),
              "mail: The mail server localhost:" + std::to_string(server.Port()) +
                  " did not answer with TLS. Is the Security setting right for this port?");
    EXPECT_FALSE(pop3.Active());
}

TEST(Pop3Tls, ASecuritySettingThatDoesNotFitThePortSaysWhatToCheck) {
    DovecotServer dovecot(WithTls());
    dovecot.Start();
    ScriptedServer silent; // accepts and never speaks
    silent.WaitForClose();
    silent.Start();
    const std::string hint = " Is the Security setting right for this port?";
    // This already has the "mail: " prefix, so the branch that uses it below must not add another.
    const std::string noGreeting = "mail: Timeout expired during waiting mail server response.";
    struct Case {
        const char* name;
        TclSecurityMode mode;
        std::uint16_t port;
        std::string says; // after "The mail server localhost:port"
    } cases[] = {
        // Dovecot's TLS port waits for the handshake and says nothing.
        {"None to the TLS port", TclSecurityMode::smNone, dovecot.TlsPort(), " sent no greeting."},
        {"STARTTLS to the TLS port", TclSecurityMode::smStartTLS, dovecot.TlsPort(),
         " sent no greeting."},
        {"TLS to a silent port", TclSecurityMode::smImplicitTLS, silent.Port(),
         " did not start TLS within 1 second."},
        {"TLS to the plain port", TclSecurityMode::smImplicitTLS, dovecot.Port(),
         " did not answer with TLS."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TclPOP3 pop3;
        ConfigureSecure(pop3, "localhost", c.port, c.mode);
        // Replaces the 5 seconds from Configure. It keeps the silent cases short and gives the
        // "within 1 second" in the expected text.
        pop3.SetTimeOut(1);
        const std::string box =
            "The mail server localhost:" + std::to_string(c.port) + c.says + hint;
        const std::string error = ErrorOf([&] { pop3.Open(false); });
        // A missing greeting gives the general time-out sentence first and then the hint: "mail:
        // Timeout expired ... response. The mail server localhost:port sent no greeting. Is the
        // Security setting right for this port?" The handshake failures give the hint alone.
        if (c.says == " sent no greeting.") {
            EXPECT_EQ(error, noGreeting + " " + box);
        } else {
            EXPECT_EQ(error, "mail: " + box);
        }
        EXPECT_FALSE(pop3.Active());
    }
}

TEST(Pop3Tls, SecurityModeCannotChangeWhileActive) {
    ScriptedServer server;
    server.Send("+OK ready\r\n");
    LoginThenQuit(server);
    server.Start();
    TclPOP3 pop3;
    ConfigureSecure(pop3, server.Host(), server.Port(), TclSecurityMode::smNone);
    pop3.Open(false);
    int changes = 0;
    // Attached after the set-up and Open, so the counter sees only the two attempts to change the
    // mode.
    pop3.OnChanged = [&](plat::Component*) { ++changes; };
    // While the session is active the setter neither throws nor changes anything; it leaves the
    // old mode and sends no notification.
    pop3.SetSecurityMode(TclSecurityMode::smStartTLS);
    EXPECT_EQ(pop3.SecurityMode(), TclSecurityMode::smNone);
    EXPECT_EQ(changes, 0);
    pop3.Close();
    pop3.SetSecurityMode(TclSecurityMode::smStartTLS);
    // The same call after Close takes effect and notifies once, so the refusal depended on the
    // open session and not on the value.
    EXPECT_EQ(changes, 1);
}

TEST(Pop3Tls, AChannelThatCannotStartEndsTheSessionWithItsText) {
    // A name the channel cannot present to the server (longer than a server name may be):
    // the first step of the handshake fails on this side.
    const std::string longName = std::string(300, 'p') + ".example.test";
    // A name of this length could not be looked up, so the resolver answers with the loopback
    // address. The connection then succeeds and the failure falls in the handshake.
    plat::SetNameResolverForTesting([](const std::string&, std::vector<plat::SocketAddress>& out) {
        out = {*plat::SocketAddress::Parse("127.0.0.1")};
        return 0;
    });
    // Here smNone stands for the UseSSL path, which is switched on for that round only; the other
    // round goes through STARTTLS. Both have to end in the same text.
    for (const TclSecurityMode mode : {TclSecurityMode::smNone, TclSecurityMode::smStartTLS}) {
        SCOPED_TRACE(static_cast<int>(mode));
        ScriptedServer server;
        server.Send("+OK plain\r\n");
        if (mode == TclSecurityMode::smStartTLS) {
            server.Expect("CAPA").Send("+OK\r\nSTLS\r\n.\r\n").Expect("STLS").Send("+OK\r\n");
        }
        // The script ends only when the client closes the connection, so WaitFinished below shows
        // that the failed session did not leave it open.
        server.WaitForClose();
        server.Start();
        TclPOP3 pop3;
        Configure(pop3, longName, server.Port());
        pop3.SetUseSSL(mode == TclSecurityMode::smNone);
        pop3.SetSecurityMode(mode);
        EXPECT_EQ(ErrorOf([&] { pop3.Open(false); }),
                  "mail: The secure connection to the mail server " + longName + ":" +
                      std::to_string(server.Port()) + " could not be made (" +
                      StatusText(plat::SEC_E_TARGET_UNKNOWN) + ").");
        EXPECT_FALSE(pop3.Active());
        EXPECT_TRUE(server.WaitFinished()) << "the connection is closed";
        EXPECT_TRUE(server.Problems().empty());
    }
    // The checks in the loop are EXPECTs, which do not leave the function, so a failed one does
    // not skip this reset.
    plat::SetNameResolverForTesting({});
}

// A server without PIPELINING, over TLS: each TOP, encrypted when the scan asks for it, waits in
// the worker and goes out once the reply before it is in, its record still in order with those
// around it (QUIT behind them); replies in split and bunched records.
TEST(Pop3Tls, HeadersOneAtATimeOverTheChannel) {
    // header(3) gives "+OK", "Subject: S3", an empty line that ends the header and a "." that ends
    // the reply: 23 bytes with the line ends.
    auto header = [](int n) { return "+OK\r\nSubject: S" + std::to_string(n) + "\r\n\r\n.\r\n"; };
    TlsScriptedServer server;
    // CAPA is asked twice. The list before the login has only USER; the one after it adds TOP but
    // not PIPELINING, so the client may send the next TOP only when the reply to the last one is
    // complete.
    server.Handshake()
        .Send("+OK ready\r\n")
        .Expect("CAPA")
        .Send("+OK\r\nUSER\r\n.\r\n")
        .Expect("USER alice")
        .Send("+OK\r\n")
        .Expect("PASS secret")
        .Send("+OK\r\n")
        .Expect("CAPA")
        .Send("+OK\r\nTOP\r\nUSER\r\n.\r\n")
        .Expect("TOP 3 0")
        .SendSplit(header(3), 9)
        .Expect("TOP 2 0")
        .Send(std::vector<std::string>{"+OK\r\nSubject: S2\r\n", "\r\n.\r\n"})
        .Expect("TOP 1 0")
        .Send(header(1))
        .Expect("QUIT")
        .Send("+OK bye\r\n");
    server.Start();
    TclMessageParser parser;
    TclPOP3 pop3;
    ConfigureSecure(pop3, "localhost", server.Port(), TclSecurityMode::smImplicitTLS);
    pop3.Open(false);
    std::vector<std::string> subjects;
    // The scan starts at index 2, which is message 3 on the wire, and goes down: TOP 3, TOP 2, TOP
    // 1. The one parser is reused for each header, so the callback has to copy the subject before
    // the next header replaces it.
    pop3.RetrieveHeaders(2, 0, &parser, [&](int, const std::string&) {
        subjects.push_back(parser.Subject());
        return true;
    });
    EXPECT_THAT(subjects, testing::ElementsAre("S3", "S2", "S1"));
    pop3.Close();
    EXPECT_TRUE(server.WaitFinished());
    EXPECT_TRUE(server.Problems().empty()) << server.Problems()[0];
}

TEST(Pop3Tls, ACloseNotifyEndsTheSessionAtOnce) {
    // The server keeps the connection open behind its close notify, with or without more.
    const char* const behind[] = {"", "junk after the close notify\r\n",
                                  "\x17\x03\x03\x00\x05hello"};
    for (const char* more : behind) {
        SCOPED_TRACE(more);
        TlsScriptedServer server;
        // The close notify takes the place of the reply to STAT, so it reaches the client while
        // GetMessageCount is waiting for that reply.
        server.Handshake()
            .Send("+OK ready\r\n")
            .Expect("CAPA")
            .Send("+OK\r\nUSER\r\n.\r\n")
            .Expect("USER alice")
            .Send("+OK\r\n")
            .Expect("PASS secret")
            .Send("+OK\r\n")
            .Expect("STAT")
            .CloseNotify();
        // The empty variant sends nothing more, so the close notify alone has to end the session
        // there.
        if (*more != '\0') {
            server.SendPlain(more);
        }
        server.Start();
        TclPOP3 pop3;
        ConfigureSecure(pop3, "localhost", server.Port(), TclSecurityMode::smImplicitTLS);
        // Longer than the usual 5 seconds, to leave a wide gap between an immediate end, under 1
        // s, and a wait that runs into the time-out.
        pop3.SetTimeOut(10);
        ASSERT_EQ(ErrorOf([&] { pop3.Open(false); }), "");
        // Started after Open, so the time for the handshake and login does not count towards the
        // limit of 1 second.
        const auto start = Clock::now();
        EXPECT_EQ(ErrorOf([&] { pop3.GetMessageCount(); }),
                  "mail: Unexpected disconnect was detected.");
        // At once, not at the reply's time-out of 10 s.
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
        // The test does not call Close: the failed command itself must have ended the session.
        EXPECT_FALSE(pop3.Active());
        EXPECT_TRUE(server.WaitFinished());
    }
}
