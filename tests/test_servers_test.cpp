// The two test peers themselves, driven by a plain blocking client.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include "support/dovecot.h"
#include "support/raw_client.h"
#include "support/scripted_server.h"
#include "support/test_certificates.h"

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

namespace {

using testsupport::RawClient;

// A whole POP3 session, from greeting to QUIT, checked from both ends: by the replies the client
// gets and by the files left in the maildir.
TEST(DovecotServer, ServesTheMaildirToUserAndPassword) {
    testsupport::DovecotServer server;
    std::string first = server.AddMessage(testsupport::MakeMessage("First", 1766000000));
    std::string second = server.AddMessage(testsupport::MakeMessage("Second", 1766100000));
    server.Start();
    EXPECT_EQ(server.Host(), "127.0.0.1");
    EXPECT_NE(server.Port(), 0);
    EXPECT_EQ(server.TlsPort(), 0);

    RawClient client(server.Port());
    // APOP is on: the greeting carries a time stamp.
    EXPECT_THAT(client.Line(), ::testing::MatchesRegex("\\+OK .*<.*>\r\n"));
    EXPECT_THAT(client.Command("USER alice"), StartsWith("+OK"));
    EXPECT_THAT(client.Command("PASS secret"), StartsWith("+OK"));
    // The blank after the 2 is part of the check: without it a count such as 20 would pass as
    // well.
    EXPECT_THAT(client.Command("STAT"), StartsWith("+OK 2 "));
    // Sent with Write because the reply to TOP spans several lines; the next line reads on to the
    // lone dot that ends it.
    client.Write("TOP 2 0");
    std::string header = client.ReadUntil("\r\n.\r\n");
    EXPECT_THAT(header, HasSubstr("Subject: Second\r\n"));
    // The second message's time in UTC: 1766100000 is 20440 whole days and 84000 seconds after the
    // epoch, and 84000 seconds are 23 hours 20 minutes.
    EXPECT_THAT(header, HasSubstr("Date: Thu, 18 Dec 2025 23:20:00 +0000\r\n"));
    EXPECT_THAT(client.Command("DELE 1"), StartsWith("+OK"));
    // In POP3, DELE only marks a message and QUIT carries out the removal, so the maildir is
    // looked at after the reply to QUIT.
    EXPECT_THAT(client.Command("QUIT"), StartsWith("+OK"));
    EXPECT_THAT(server.MaildirFiles(), ElementsAre(second));
    // Were the two names equal, the check above could not tell which message was left.
    EXPECT_NE(first, second);
}

TEST(DovecotServer, RefusesAWrongPasswordAndKeepsTheConnection) {
    testsupport::DovecotServer::Options options;
    options.user = "bob";
    options.password = "pw";
    testsupport::DovecotServer server(options);
    server.Start();
    RawClient client(server.Port());
    // Takes the greeting off the stream; otherwise it would be read as the reply to USER.
    client.Line();
    EXPECT_THAT(client.Command("USER bob"), StartsWith("+OK"));
    EXPECT_THAT(client.Command("PASS wrong"), StartsWith("-ERR"));
    EXPECT_THAT(client.Command("USER bob"), StartsWith("+OK"));
    EXPECT_THAT(client.Command("PASS pw"), StartsWith("+OK"));
}

TEST(DovecotServer, StopEndsTheServer) {
    // Not by connecting to the freed port afterwards: under ctest -j another test's server
    // may take it at once. Every process of the server gone means its listeners are gone too;
    // an open session shows that they really ended.
    testsupport::DovecotServer server;
    server.Start();
    // Kept before Stop, since the group is looked up again once the server has ended.
    const pid_t group = server.Pid();
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(server.Port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    char greeting[512];
    pollfd entry{fd, POLLIN, 0};
    // The wait is bounded, so a silent server fails the test after five seconds instead of
    // blocking it in recv.
    ASSERT_EQ(::poll(&entry, 1, 5000), 1);
    // Reading the greeting also empties the socket: left there, it would make the later poll ready
    // and the later recv positive.
    ASSERT_GT(::recv(fd, greeting, sizeof greeting, 0), 0);

    server.Stop();
    EXPECT_FALSE(server.Running());
    EXPECT_FALSE(testsupport::ProcessGroupAlive(group));
    // The session's end: end of stream or a reset, at once.
    ASSERT_EQ(::poll(&entry, 1, 2000), 1);
    // 0 is an orderly end of stream, -1 a reset; data would be positive.
    EXPECT_LE(::recv(fd, greeting, sizeof greeting, 0), 0);
    ::close(fd);
}

TEST(DovecotServer, OffersImplicitTlsWithTheGivenCertificate) {
    const auto& certificates = testsupport::TestCertificates::Get();
    testsupport::DovecotServer::Options options;
    options.tlsCertFile = certificates.Good.CertFile;
    options.tlsKeyFile = certificates.Good.KeyFile;
    testsupport::DovecotServer server(options);
    server.Start();
    ASSERT_NE(server.TlsPort(), 0);
    ASSERT_NE(server.TlsPort(), server.Port());

    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(server.TlsPort());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    ASSERT_EQ(SSL_CTX_load_verify_locations(context, certificates.CaFile.c_str(), nullptr), 1);
    // With peer verification on, a certificate that does not chain to the loaded CA makes
    // SSL_connect fail.
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    SSL* ssl = SSL_new(context);
    SSL_set_fd(ssl, fd);
    // The socket goes to an address, so the name to match against the certificate is given here.
    SSL_set1_host(ssl, "localhost");
    EXPECT_EQ(SSL_connect(ssl), 1);
    char greeting[256] = {};
    // One byte less than the buffer: the zero that stays at the end lets the matcher read it as a
    // C string.
    EXPECT_GT(SSL_read(ssl, greeting, sizeof greeting - 1), 0);
    EXPECT_THAT(greeting, StartsWith("+OK"));
    SSL_free(ssl);
    SSL_CTX_free(context);
    ::close(fd);

    // The plain port offers STLS.
    RawClient plain(server.Port());
    plain.Line();
    EXPECT_THAT(plain.Command("CAPA", "\r\n.\r\n"), HasSubstr("STLS\r\n"));
}

TEST(ScriptedServer, PlaysChunksAndRecordsLines) {
    testsupport::ScriptedServer server;
    // One script runs across both connections: what follows Disconnect is played to the next
    // client.
    server.Send("+OK hi\r\n")
        .Expect("USER a")
        .SendChunks({"+O", "K\r\n"})
        .Expect("PASS b")
        .Send("-ERR no\r\n")
        .Disconnect()
        .Send("+OK again\r\n");
    server.Start();
    {
        RawClient client(server.Port());
        EXPECT_EQ(client.Line(), "+OK hi\r\n");
        // The reply comes in two pieces, "+O" and "K\r\n", and the client has to join them into
        // one line.
        EXPECT_EQ(client.Command("USER a"), "+OK\r\n");
        // The script expects "PASS b"; the mismatch is recorded as a problem, yet the script goes
        // on and sends its next reply.
        EXPECT_EQ(client.Command("PASS c"), "-ERR no\r\n");
        EXPECT_EQ(client.Line(), ""); // closed by the script
    }
    RawClient second(server.Port());
    EXPECT_EQ(second.Line(), "+OK again\r\n");
    second.Write("QUIT");
    second.Write("TAIL");
    // The second client is still open, so the server has not finished although every scripted step
    // has been played.
    EXPECT_FALSE(server.WaitFinished(std::chrono::milliseconds(50)));
    EXPECT_EQ(server.Connections(), 2);
    // QUIT and TAIL came after the last step and are not counted as problems.
    EXPECT_THAT(server.Problems(), ElementsAre("expected \"PASS b\", got \"PASS c\""));
}

TEST(ScriptedServer, FinishesWhenTheClientCloses) {
    testsupport::ScriptedServer server;
    server.Send("+OK\r\n");
    server.Start();
    {
        RawClient client(server.Port());
        client.Line();
        client.Write("QUIT");
    }
    // The client's scope has ended by now, which closes its connection; this wait depends on that.
    EXPECT_TRUE(server.WaitFinished());
    EXPECT_THAT(server.Received(), ElementsAre("QUIT"));
    EXPECT_THAT(server.Problems(), IsEmpty());
}

} // namespace
