/*
 * Runs the mail socket's TLS mode against a scripted server and checks which events the socket
 * reports, in which order and with what data. A test scripts the server's side, TlsClient connects
 * and calls StartTLS, and the pump helpers run until the expected text or number of events has
 * come. A handshake that succeeds shows as an empty delivery unless data came with it. A TLS
 * failure shows as an error event with code 8 and leaves the socket inactive.
 */
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "mail/clMailSocket.h"
#include "support/socket_client.h"
#include "support/tls_server.h"

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

// A socket object connected to the TLS peer, its channel started.
struct TlsClient : SocketClient {
    bool Start(TlsScriptedServer& server, const std::string& address = "localhost") {
        server.Start();
        if (!ConnectTo(address, server.Port()))
            return false;
        socket->StartTLS();
        return true;
    }
    // Waits until the received text holds text.
    bool WaitText(const std::string& text, int ms = 3000) {
        // Searches everything received so far, so text that came earlier or in several deliveries
        // matches too.
        return PumpUntil([&] { return received.find(text) != std::string::npos; }, ms);
    }
};

// Writes the status in signed decimal, the form the error events carry: 0x00090321 becomes 590625.
// The longest value, -2147483648, takes 12 bytes with its terminator, so 16 are enough.
std::string Hex(std::int32_t status) {
    char text[16];
    std::snprintf(text, sizeof text, "%d", status);
    return text;
}

} // namespace

TEST(MailSocketTls, HandshakeNoticeThenDataBothWaysThenCloseNotify) {
    for (int version : {0, TLS1_2_VERSION}) {
        SCOPED_TRACE(version);
        TlsScriptedServer server(TlsServerOptions{.MaxVersion = version});
        server.Handshake().Send("+OK ready\r\n").Expect("USER alice").Send("+OK\r\n");
        TlsClient client;
        ASSERT_TRUE(client.Start(server));
        ASSERT_TRUE(client.WaitText("+OK ready\r\n"));
        // The empty notice first: it tells the component that the handshake is over.
        ASSERT_GE(client.deliveries.size(), 2u);
        EXPECT_EQ(client.deliveries[0], "");
        EXPECT_EQ(client.deliveries[1], "+OK ready\r\n");
        client.socket->WriteString("USER alice\r\n");
        // The wanted text spans both replies, so it also proves that no other text was delivered
        // between them.
        ASSERT_TRUE(client.WaitText("ready\r\n+OK\r\n"));
        client.socket->Close();
        EXPECT_TRUE(server.WaitFinished());
        EXPECT_TRUE(server.Problems().empty()) << server.Problems()[0];
        EXPECT_TRUE(server.ClientClosedTls());
        EXPECT_EQ(server.ServerNameSeen(), "localhost");
        // As many data events as deliveries, and as many events in all, leaves no room for another
        // kind: closing from this side reports no disconnect.
        EXPECT_EQ(std::count(client.events.begin(), client.events.end(), "data"),
                  static_cast<long>(client.deliveries.size()));
        EXPECT_EQ(client.events.size(), client.deliveries.size());
    }
}

TEST(MailSocketTls, DeliveriesFollowRecordsNotPackets) {
    TlsScriptedServer server;
    server
        .Handshake(/*piece=*/150, {}, 20ms)           // the server's flight over several deliveries
        .Send({"+OK ", "two records", " in one\r\n"}) // one delivery, one notice
        .Pause(50ms)
        .SendSplit("+OK split record\r\n", 9, 50ms) // nothing for the first part
        .Pause(50ms)
        .Send(std::string(20000, 'x').substr(0, 16000) + "\r\n");
    TlsClient client;
    ASSERT_TRUE(client.Start(server));
    const std::string big = std::string(16000, 'x') + "\r\n";
    ASSERT_TRUE(client.WaitText(big));
    ASSERT_GE(client.deliveries.size(), 4u);
    EXPECT_EQ(client.deliveries[0], "");
    EXPECT_EQ(client.deliveries[1], "+OK two records in one\r\n");
    EXPECT_EQ(client.deliveries[2], "+OK split record\r\n");
    std::string last;
    // The first three deliveries are fixed, but the 16002 bytes of the last text may arrive in
    // several, so the rest is joined before comparing.
    for (std::size_t i = 3; i < client.deliveries.size(); ++i)
        last += client.deliveries[i];
    EXPECT_EQ(last, big);
    EXPECT_TRUE(server.HandshakeCompleted());
}

TEST(MailSocketTls, DataBehindTheHandshakeIsTheFirstNotice) {
    // TLS 1.2: the server's Finished and its greeting in one write.
    TlsScriptedServer server(TlsServerOptions{.MaxVersion = TLS1_2_VERSION});
    server.Handshake(0, "+OK greeting\r\n");
    TlsClient client;
    ASSERT_TRUE(client.Start(server));
    ASSERT_TRUE(client.WaitText("+OK greeting\r\n"));
    // Comparing the whole list shows that no empty notice came first: the greeting itself tells
    // that the handshake is over.
    EXPECT_EQ(client.deliveries, std::vector<std::string>{"+OK greeting\r\n"});
}

TEST(MailSocketTls, TheServersEndDeliversWhatCameBeforeAndLaterWritesAreDropped) {
    // With its close notify, or hanging up without one as many servers do after a refusal.
    for (bool closeNotify : {true, false}) {
        SCOPED_TRACE(closeNotify ? "close notify" : "no close notify");
        TlsScriptedServer server;
        server.Handshake().Send("-ERR bye\r\n");
        if (closeNotify) {
            server.CloseNotify();
        }
        server.Pause(50ms).Disconnect();
        TlsClient client;
        ASSERT_TRUE(client.Start(server));
        // The three are the empty handshake notice, the refusal and the disconnect.
        ASSERT_TRUE(client.WaitEvents(3));
        EXPECT_EQ(client.received, "-ERR bye\r\n");
        EXPECT_EQ(client.events, (std::vector<std::string>{"data", "data", "disconnect"}));

        // As on a plain connection the peer closed: nothing is sent and nothing more is told,
        // so the end reads as the server's close, not as a failure of the channel.
        client.socket->WriteString("USER alice\r\n");
        // A late event needs time to show up, or the count below would pass too early.
        PumpFor(200);
        EXPECT_EQ(client.events.size(), 3u) << client.events.back();
        EXPECT_EQ(client.socket->ErrorCode(), 6);
        EXPECT_TRUE(server.WaitFinished());
    }
}

TEST(MailSocketTls, RenegotiationRequestIsAnErrorAndClosesTheConnection) {
    // Capped at TLS 1.2 because TLS 1.3 has no renegotiation.
    TlsScriptedServer server(TlsServerOptions{.MaxVersion = TLS1_2_VERSION});
    server.Handshake().Send("+OK\r\n").RequestRenegotiation();
    TlsClient client;
    ASSERT_TRUE(client.Start(server));
    ASSERT_TRUE(client.WaitEvents(3)) << ::testing::PrintToString(client.events);
    EXPECT_EQ(client.events[2], "error 8 " + Hex(0x00090321));
    EXPECT_FALSE(client.socket->Active());
    EXPECT_EQ(client.socket->ErrorCode(), 8);
    // The same status reads 590625 in the event but 90321 here, since this text gives it in hex.
    EXPECT_EQ(SocketErrorText(8, 0x00090321), "SSL Error(The unknown error was occured: 90321)");
}

TEST(MailSocketTls, ACertificateThatFailsTheCheckClosesTheConnection) {
    const auto& certs = TestCertificates::Get();
    struct Case {
        const char* Name;
        TestKeyPair Certificate;
        int Version;
        plat::SecStatus Expected;
    };
    const Case cases[] = {
        {"expired", certs.Expired, 0, plat::CERT_E_EXPIRED},
        {"untrusted", certs.Untrusted, 0, plat::CERT_E_UNTRUSTEDROOT},
        {"wrong name", certs.WrongName, 0, plat::CERT_E_CN_NO_MATCH},
        {"for an address, given a name", certs.Address, 0, plat::CERT_E_CN_NO_MATCH},
        {"untrusted, TLS 1.2", certs.Untrusted, TLS1_2_VERSION, plat::CERT_E_UNTRUSTEDROOT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TlsScriptedServer server(
            TlsServerOptions{.Certificate = c.Certificate, .MaxVersion = c.Version});
        server.Handshake().Send("+OK secret\r\n");
        TlsClient client;
        ASSERT_TRUE(client.Start(server));
        ASSERT_TRUE(client.WaitEvents(1));
        // The extra time lets a second event appear; the exact comparison then rules out a
        // handshake notice or a disconnect beside the error.
        PumpFor(50);
        EXPECT_EQ(client.events, std::vector<std::string>{"error 8 " + Hex(c.Expected)});
        EXPECT_FALSE(client.socket->Active());
        EXPECT_TRUE(client.received.empty());
        EXPECT_TRUE(server.WaitFinished());
    }
}

TEST(MailSocketTls, ADottedAddressIsCheckedAgainstTheCertificatesAddress) {
    TlsScriptedServer server(TlsServerOptions{.Certificate = TestCertificates::Get().Address});
    server.Handshake().Send("+OK address\r\n");
    TlsClient client;
    // The same certificate fails in the table above when the connection is made by name, so the
    // check has to use the address as given.
    ASSERT_TRUE(client.Start(server, "127.0.0.1"));
    ASSERT_TRUE(client.WaitText("+OK address\r\n"));
    EXPECT_TRUE(client.socket->Active());
    EXPECT_EQ(server.ServerNameSeen(), ""); // no server name is sent for an address
    client.socket->Close();
}

TEST(MailSocketTls, AServerThatAnswersInPlainTextFailsTheHandshake) {
    TlsScriptedServer server;
    // The server takes the client's opening TLS bytes as they are and answers without TLS, so the
    // reply cannot be read as a TLS record.
    server.ReceivePlain().SendPlain("-ERR unknown command\r\n");
    TlsClient client;
    ASSERT_TRUE(client.Start(server));
    ASSERT_TRUE(client.WaitEvents(1));
    EXPECT_EQ(client.events[0], "error 8 " + Hex(plat::SEC_E_INVALID_TOKEN));
    EXPECT_FALSE(client.socket->Active());
    EXPECT_EQ(SocketErrorText(8, plat::SEC_E_INVALID_TOKEN),
              "SSL Error(The token supplied to the function is invalid)");
}

TEST(MailSocketTls, TheNextConnectionStartsWithoutTls) {
    TlsScriptedServer tls;
    tls.Handshake().Send("+OK tls\r\n");
    TlsClient client;
    ASSERT_TRUE(client.Start(tls));
    ASSERT_TRUE(client.WaitText("+OK tls\r\n"));
    client.socket->Close();

    // The same socket object is used again, so TLS state left from the first connection would
    // show: the greeting would fail to decrypt, or the peer would not read a bare STAT line.
    LoopbackPeer plain;
    ASSERT_TRUE(client.Connect(plain));
    ASSERT_TRUE(plain.Send("+OK plain\r\n"));
    ASSERT_TRUE(client.WaitText("+OK plain\r\n"));
    client.socket->WriteString("STAT\r\n");
    std::string line;
    ASSERT_TRUE(plain.ReadLine(line));
    EXPECT_EQ(line, "STAT\r\n");
}
