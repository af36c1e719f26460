/*
 * Drives the mail component's TLS channel without a socket: the tests carry bytes by hand between
 * a TclMailSSPI and a TlsServerSession, so a test can choose where a delivery is cut. A heap block
 * in a Held goes into a channel call with the peer's bytes and comes back with a token, plaintext
 * or an unfinished record. The order is OpenChannel, HandshakeStep until HandshakeComplete, then
 * Encrypt and Decrypt, then CloseChannel, after which OpenChannel has to come before further
 * traffic. Two tests cover how status codes become steps, texts and exceptions.
 */
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <cstring>

#include "Common/clMCUtils.h"
#include "mail/clMailSSPI.h"
#include "support/tls_server.h"

using namespace plat;
using namespace testsupport;

namespace {

// A heap block and its size, as the worker holds them.
struct Held {
    // Channel calls replace the block and its size through these fields, so whatever block is here
    // at the end is the one to free.
    char* Buffer = nullptr;
    std::int32_t Size = 0;
    Held() = default;
    explicit Held(const std::string& bytes) { Set(bytes); }
    ~Held() { FreeBuffer(Buffer); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

    // The size decides, not the pointer, so a fresh object with a null block gives an empty
    // string.
    std::string Text() const { return Size ? std::string(Buffer, Size) : std::string(); }
    void Set(const std::string& bytes) {
        FreeBuffer(Buffer);
        Buffer = AllocBuffer(bytes.size());
        if (!bytes.empty())
            std::memcpy(Buffer, bytes.data(), bytes.size());
        Size = static_cast<std::int32_t>(bytes.size());
    }
    // Text() makes a copy, so the joined string is ready before Set frees the old block.
    void Append(const std::string& bytes) { Set(Text() + bytes); }
};

struct Decryption {
    std::uint8_t Step;
    std::string Plaintext;
    std::string Rest; // the remainder apart (step 11)
    std::string Held; // what stays held
};

// Plays the worker around one channel call. On the three steps that yield plaintext, held comes
// back with that plaintext, which is copied out before held is refilled with the rest, so a later
// Append continues the cut record. On other steps held keeps what the channel left in it.
Decryption Decrypt(TclMailSSPI& channel, Held& held) {
    Held rest;
    const std::uint8_t step = channel.Decrypt(held.Buffer, held.Size, rest.Size, rest.Buffer);
    if (step == tsComplete || step == tsExpired || step == tsDecryptedWithRest) {
        Decryption result{step, held.Text(), rest.Text(), {}};
        held.Set(rest.Text()); // as the worker does: plaintext delivered, the rest held
        return result;
    }
    return {step, {}, {}, held.Text()};
}

// The channel up to a completed handshake with the server's flights whole; the last step.
std::uint8_t Handshake(TclMailSSPI& channel, TlsServerSession& server, Held& held) {
    std::uint8_t step = channel.HandshakeStep(held.Buffer, held.Size);
    EXPECT_EQ(step, tsSendToken);
    // Four rounds bound the loop in case the two sides never finish. Both versions normally end in
    // the second: TLS 1.3 once the client's Finished is passed on, TLS 1.2 when the server's
    // Finished gives a step other than tsSendToken.
    for (int round = 0; round < 4; ++round) {
        server.Receive(held.Text());
        held.Set("");
        // Asked after the token went to the server: the channel can be complete while its last
        // token still has to be sent.
        if (channel.HandshakeComplete())
            return step;
        held.Set(server.TakeOutput());
        step = channel.HandshakeStep(held.Buffer, held.Size);
        if (step != tsSendToken)
            return step;
    }
    return step;
}

std::unique_ptr<TclMailSSPI> Opened(const std::string& target) {
    auto channel = std::make_unique<TclMailSSPI>();
    channel->SetTargetName(target);
    channel->OpenChannel();
    return channel;
}

} // namespace

TEST(StatusText, GivesTheTextOfEveryTableAndHexForTheRest) {
    const std::pair<SecStatus, std::string> cases[] = {
        {SecError(0x80090301), "The handle specified is invalid"},
        {SecError(0x80090308), "The token supplied to the function is invalid"},
        {SecError(0x80090316), "The requested security package does not exist"},
        {SecError(0x800B0101), "A required certificate is not within its validity period when "
                               "verifying against the current system clock or the timestamp in "
                               "the signed file"},
        {SecError(0x800B0109), "A certificate chain processed correctly, but terminated in a root "
                               "certificate which is not trusted by the trust provider"},
        {SecError(0x800B010F), "The certificate's CN name does not match the passed value"},
        {SecError(0x800B0110), "The certificate is not valid for the requested usage"},
        {-1, "Could not load the dll (schannel.dll, security.dll or secur32.dll)"},
        {-5, "None of needed security package was found"},
        {-6, "Could not query package information"},
        {-11, "Error occured when authenticating server credentials"},
        {20, "Out of memory"},
        {0x00090321, "The unknown error was occured: 90321"},
        {SecError(0x80090326), "The unknown error was occured: 80090326"},
        {0, "The unknown error was occured: 0"},
        {-8, "The unknown error was occured: FFFFFFF8"},
    };
    // Statuses outside the tables show as unsigned 32-bit hex without leading zeros, so 0x00090321
    // gives 90321 and -8 gives FFFFFFF8.
    for (const auto& [status, text] : cases)
        EXPECT_EQ(StatusText(status), text) << std::hex << status;
}

TEST(MapStatus, MapsTheSixHandledStatusesAndRaisesTheTextOfTheRest) {
    EXPECT_EQ(MapStatus(SEC_E_OK), 0);
    EXPECT_EQ(MapStatus(SEC_I_CONTINUE_NEEDED), 7);
    EXPECT_EQ(MapStatus(SEC_I_COMPLETE_NEEDED), 6);
    EXPECT_EQ(MapStatus(SEC_I_CONTEXT_EXPIRED), 8);
    EXPECT_EQ(MapStatus(SEC_I_RENEGOTIATE), 2);
    EXPECT_EQ(MapStatus(SEC_E_INCOMPLETE_MESSAGE), 9);
    try {
        MapStatus(CERT_E_CN_NO_MATCH);
        FAIL() << "no exception";
    } catch (const ESSPIException& e) {
        EXPECT_EQ(e.Message(), StatusText(CERT_E_CN_NO_MATCH));
    }
    TclSecurityFunctionsCaller caller;
    EXPECT_EQ(caller.Check(false, -4), 0);
    EXPECT_EQ(caller.FLastStatus, 0);
    // With true the status is recorded before the exception leaves, so the code can still be read
    // afterwards.
    EXPECT_THROW(caller.Check(true, -4), ESSPIException);
    EXPECT_EQ(caller.FLastStatus, -4);
    EXPECT_EQ(caller.Check(true, SEC_E_INCOMPLETE_MESSAGE), 9);
}

TEST(MailSSPI, HandshakeStepsThroughFlightsInPieces) {
    struct Case {
        const char* Name;
        int MaxVersion;
        std::size_t Piece;
    };
    // A piece of 100000 is larger than a flight, so the flight passes whole; a piece of 1 cuts
    // inside record headers too.
    const Case cases[] = {{"TLS 1.3 whole", 0, 100000},
                          {"TLS 1.3 in pieces", 0, 300},
                          {"TLS 1.3 bytewise", 0, 1},
                          {"TLS 1.2 whole", TLS1_2_VERSION, 100000},
                          {"TLS 1.2 in pieces", TLS1_2_VERSION, 77}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        auto channel = Opened("localhost");
        TlsServerSession server(TlsServerOptions{.MaxVersion = c.MaxVersion});
        Held held;
        ASSERT_EQ(channel->HandshakeStep(held.Buffer, held.Size), tsSendToken);
        server.Receive(held.Text());
        held.Set("");
        std::uint8_t step = tsTokenSent;
        int needMore = 0;
        while (!channel->HandshakeComplete()) {
            const std::string flight = server.TakeOutput();
            // An empty flight would skip the inner loop and leave the outer one spinning, so it
            // ends the test.
            ASSERT_FALSE(flight.empty());
            for (std::size_t at = 0; at < flight.size(); at += c.Piece) {
                // Adds to whatever the channel left in held, since the block may still carry the
                // start of a record.
                held.Append(flight.substr(at, c.Piece));
                step = channel->HandshakeStep(held.Buffer, held.Size);
                ASSERT_TRUE(step == tsNeedMore || step == tsSendToken || step == tsComplete)
                    << int(step);
                needMore += step == tsNeedMore;
                // The token has taken the place of the server's bytes in held, so it must be
                // passed on and cleared before the next piece is appended.
                if (step == tsSendToken) {
                    server.Receive(held.Text());
                    held.Set("");
                }
            }
        }
        EXPECT_EQ(needMore > 0, c.Piece < 1000);
        // TLS 1.3 ends with the client's Finished to send; TLS 1.2 with the server's.
        EXPECT_EQ(step, c.MaxVersion ? tsComplete : tsSendToken);
        EXPECT_TRUE(server.HandshakeDone());
        EXPECT_TRUE(channel->ServerAuthenticated());
        EXPECT_EQ(channel->TakeRemainder(held.Buffer, held.Size), tsComplete);
        EXPECT_EQ(held.Size, 0);
    }
}

TEST(MailSSPI, BytesBehindTheHandshakeAreHandedOver) {
    // TLS 1.2: the server's Finished and its greeting in one delivery.
    auto channel = Opened("localhost");
    TlsServerSession server(TlsServerOptions{.MaxVersion = TLS1_2_VERSION});
    Held held;
    channel->HandshakeStep(held.Buffer, held.Size);
    server.Receive(held.Text());
    held.Set(server.TakeOutput());
    ASSERT_EQ(channel->HandshakeStep(held.Buffer, held.Size), tsSendToken);
    server.Receive(held.Text());
    const std::string finished = server.TakeOutput();
    server.Write("+OK hello\r\n");
    held.Set(finished + server.TakeOutput());
    // The step differs from tsComplete because a record is left over. It is still encrypted in
    // held, so Decrypt has to run without waiting for more bytes from the server.
    EXPECT_EQ(channel->HandshakeStep(held.Buffer, held.Size), tsCompleteWithData);
    EXPECT_EQ(Decrypt(*channel, held).Plaintext, "+OK hello\r\n");
}

TEST(MailSSPI, DecryptsEveryRecordOfADeliveryAndHoldsAnIncompleteOne) {
    for (int version : {0, TLS1_2_VERSION}) {
        SCOPED_TRACE(version);
        auto channel = Opened("localhost");
        TlsServerSession server(TlsServerOptions{.MaxVersion = version});
        Held held;
        Handshake(*channel, server, held);
        ASSERT_TRUE(channel->HandshakeComplete());
        ASSERT_TRUE(channel->ServerAuthenticated());
        // Empty under TLS 1.2, where the helper has already taken the server's last handshake
        // flight.
        const std::string tickets = server.TakeOutput(); // TLS 1.3 session tickets

        // Tickets and the start of a record: nothing to deliver, the tickets are not kept.
        server.Write("+OK one\r\n");
        const std::string one = server.TakeOutput();
        // Three bytes are less than the 5-byte record header, so not even the record's length is
        // known.
        held.Set(tickets + one.substr(0, 3));
        Decryption first = Decrypt(*channel, held);
        EXPECT_EQ(first.Step, tsIncomplete);
        EXPECT_EQ(first.Held, one.substr(0, 3));
        // Brings the held part to all but one byte: 3 plus size - 4 is size - 1.
        held.Append(one.substr(3, one.size() - 4));
        EXPECT_EQ(Decrypt(*channel, held).Step, tsIncomplete);
        held.Append(one.substr(one.size() - 1));
        Decryption whole = Decrypt(*channel, held);
        EXPECT_EQ(whole.Step, tsComplete);
        EXPECT_EQ(whole.Plaintext, "+OK one\r\n");
        EXPECT_EQ(held.Size, 0);

        // Several records, the last one cut: all before it delivered, the rest apart.
        server.Write("a");
        server.Write("b");
        server.Write(std::string(20000, 'c').substr(0, 16384));
        server.Write("d\r\n");
        const std::string many = server.TakeOutput();
        held.Set(many.substr(0, many.size() - 2));
        Decryption some = Decrypt(*channel, held);
        EXPECT_EQ(some.Step, tsDecryptedWithRest);
        EXPECT_EQ(some.Plaintext, "ab" + std::string(16384, 'c'));
        // The helper has put the rest back in held, so the two missing bytes complete the record.
        held.Append(many.substr(many.size() - 2));
        EXPECT_EQ(Decrypt(*channel, held).Plaintext, "d\r\n");

        // Data then the close notify.
        server.Write("bye\r\n");
        server.SendCloseNotify();
        held.Set(server.TakeOutput());
        // One call both delivers the data and tells of the close, so the plaintext has to be taken
        // on tsExpired too.
        Decryption closed = Decrypt(*channel, held);
        EXPECT_EQ(closed.Step, tsExpired);
        EXPECT_EQ(closed.Plaintext, "bye\r\n");
    }
}

TEST(MailSSPI, RenegotiationRequestAnswersClosed) {
    auto channel = Opened("localhost");
    TlsServerSession server(TlsServerOptions{.MaxVersion = TLS1_2_VERSION});
    Held held;
    Handshake(*channel, server, held);
    server.RequestRenegotiation();
    held.Set(server.TakeOutput());
    EXPECT_EQ(Decrypt(*channel, held).Step, tsClosed);
}

TEST(MailSSPI, EncryptsIntoRecordsOfAtMostTheMaximumMessage) {
    auto channel = Opened("localhost");
    TlsServerSession server;
    Held held;
    Handshake(*channel, server, held);
    // One byte, exactly a full record, and several records: 40000 splits into 16384, 16384 and
    // 7232.
    for (std::size_t length : {std::size_t{1}, std::size_t{16384}, std::size_t{40000}}) {
        std::string text(length, '\0');
        // Since 26 does not divide 16384, the second record starts at e, so swapped or repeated
        // records would change the text.
        for (std::size_t i = 0; i < length; ++i)
            text[i] = static_cast<char>('a' + i % 26);
        Held records;
        EXPECT_EQ(channel->Encrypt(text.data(), static_cast<std::int32_t>(text.size()),
                                   records.Size, records.Buffer),
                  tsComplete);
        std::string bytes = records.Text();
        std::size_t count = 0;
        while (!bytes.empty()) {
            const std::string record = TakeRecord(bytes);
            EXPECT_LE(record.size(), 5u + 16384 + 320);
            server.Receive(record);
            ++count;
        }
        // Rounds up: 1 and 16384 give 1, and 40000 gives 56383 / 16384 = 3.
        EXPECT_EQ(count, (length + 16383) / 16384);
        EXPECT_EQ(server.Read(), text);
    }
    Held none;
    // Empty input makes no record and no block, rather than a record without content.
    EXPECT_EQ(channel->Encrypt("", 0, none.Size, none.Buffer), tsComplete);
    EXPECT_EQ(none.Size, 0);
    EXPECT_EQ(none.Buffer, nullptr);
}

TEST(MailSSPI, CloseChannelGivesTheCloseNotifyAndLaterCallsNeedBreak) {
    auto channel = Opened("localhost");
    TlsServerSession server;
    Held held;
    Handshake(*channel, server, held);
    Held records;
    channel->Encrypt("x", 1, records.Size, records.Buffer);

    Held token;
    EXPECT_EQ(channel->CloseChannel(token.Buffer, token.Size), tsCloseToken);
    // The data goes before the close notify, since a TLS peer ignores what follows it.
    server.Receive(records.Text() + token.Text());
    EXPECT_EQ(server.Read(), "x");
    EXPECT_TRUE(server.PeerClosed());

    const SecStatus before = channel->LastStatus();
    try {
        channel->Encrypt("y", 1, records.Size, records.Buffer);
        FAIL() << "no exception";
    } catch (const ESSPIException& e) {
        EXPECT_EQ(e.Message(), "NeedBreak");
    }
    EXPECT_EQ(channel->LastStatus(), before);
    held.Set(std::string(10, 'z'));
    EXPECT_THROW(Decrypt(*channel, held), ESSPIException);

    // The same channel serves the next connection.
    channel->OpenChannel();
    TlsServerSession next;
    Held again;
    Handshake(*channel, next, again);
    EXPECT_TRUE(next.HandshakeDone());
    EXPECT_TRUE(channel->ServerAuthenticated());
    Held closing;
    channel->CloseChannel(closing.Buffer, closing.Size);
}

TEST(MailSSPI, OpenChannelStartsAfreshWhenTheLastChannelWasNotClosed) {
    auto channel = Opened("localhost");
    TlsServerSession first;
    Held held;
    Handshake(*channel, first, held);
    // No CloseChannel came first, so the second handshake shows that the first session's state is
    // dropped on opening.
    channel->OpenChannel();
    TlsServerSession second;
    Held again;
    Handshake(*channel, second, again);
    EXPECT_TRUE(second.HandshakeDone());
    EXPECT_TRUE(channel->ServerAuthenticated());
}

TEST(MailSSPI, CloseChannelBeforeAnyHandshakeHasNoToken) {
    TclMailSSPI channel;
    Held token;
    // The channel was not even opened; tsComplete with size 0 tells the caller that there is
    // nothing to send.
    EXPECT_EQ(channel.CloseChannel(token.Buffer, token.Size), tsComplete);
    EXPECT_EQ(token.Size, 0);
}

TEST(MailSSPI, CertificateCheckLeavesTheStatusAndClearsAuthentication) {
    const auto& certs = TestCertificates::Get();
    struct Case {
        const char* Name;
        TestKeyPair Certificate;
        std::string Target;
        SecStatus Expected;
    };
    const Case cases[] = {
        {"expired", certs.Expired, "localhost", CERT_E_EXPIRED},
        {"untrusted", certs.Untrusted, "localhost", CERT_E_UNTRUSTEDROOT},
        {"wrong name", certs.WrongName, "localhost", CERT_E_CN_NO_MATCH},
        {"no name: a day count", certs.Good, "", CERT_E_CN_NO_MATCH},
        {"address", certs.Address, "127.0.0.1", SEC_E_OK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        auto channel = Opened(c.Target);
        TlsServerSession server(TlsServerOptions{.Certificate = c.Certificate});
        Held held;
        Handshake(*channel, server, held);
        // The handshake completes with a bad certificate too. The verdict is apart, in
        // ServerAuthenticated and, on failure, LastStatus, so completion alone says nothing about
        // the server's identity.
        ASSERT_TRUE(channel->HandshakeComplete());
        EXPECT_EQ(channel->ServerAuthenticated(), c.Expected == SEC_E_OK);
        if (c.Expected != SEC_E_OK) {
            EXPECT_EQ(channel->LastStatus(), c.Expected);
        }
        // With an empty target the channel uses a name of its own, which has a dot and does not
        // match even the Good certificate.
        if (c.Target.empty()) {
            EXPECT_NE(channel->TargetName().find('.'), std::string::npos);
        }
    }
}

TEST(MailSSPI, PlainTextAnswerFailsTheHandshakeWithItsStatus) {
    auto channel = Opened("localhost");
    Held held;
    // This call makes the client's first message, which the next line replaces with the server's
    // plain answer.
    channel->HandshakeStep(held.Buffer, held.Size);
    held.Set("-ERR unknown command\r\n");
    try {
        channel->HandshakeStep(held.Buffer, held.Size);
        FAIL() << "no exception";
    } catch (const ESSPIException& e) {
        EXPECT_EQ(e.Message(), StatusText(SEC_E_INVALID_TOKEN));
    }
    EXPECT_EQ(channel->LastStatus(), SEC_E_INVALID_TOKEN);
}
