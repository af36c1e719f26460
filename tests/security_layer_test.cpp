/*
 * Drives the TLS client behind the provider's function table against a test server session,
 * handing the bytes from one to the other as strings. A Client produces its first token when it is
 * made; Connect then carries the flights back and forth until the handshake ends, and after that
 * Encrypt, Decrypt and CloseToken work on the same context. Each call may use up less than it is
 * given, and reports the rest as Extra or the shortfall as Missing, so the caller has to keep
 * unused bytes and offer them again. The tests pin down the statuses and byte counts that a
 * channel relies on.
 */
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "platform/SecurityLayer.h"
#include "support/tls_server.h"

using namespace plat;
using namespace testsupport;

namespace {

// What one handshake call gave back. A Token that is not empty has to reach the server, whatever
// the status.
struct Step {
    SecStatus Status = SEC_E_OK;
    std::string Token;
    std::size_t Extra = 0; // unconsumed bytes at the end of the input
    // Bytes needed to complete the record, or 0 when the provider named no number.
    std::size_t Missing = 0;
};

// What one decryption call gave back. Plaintext can be empty with SEC_E_OK, as for a session
// ticket, so emptiness does not mean failure.
struct Decrypted {
    SecStatus Status = SEC_E_OK;
    std::string Plaintext;
    std::size_t Extra = 0;
    std::size_t Missing = 0;
};

// The client side through the provider's calls, as the channel makes them.
class Client {
public:
    // The first call takes the target name and no input, and creates Context. Its output waits in
    // FirstToken until the caller hands it to the server; later calls pass no name and go on with
    // the same context.
    explicit Client(const std::string& target) : F(InitSecurityInterface()) {
        EXPECT_NE(F, nullptr);
        // With manual validation a bad certificate does not stop the handshake, so the tests can
        // ask CertificateCheck for the verdict afterwards.
        SchannelCred cred{SCHANNEL_CRED_VERSION,
                          SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_USE_DEFAULT_CREDS};
        EXPECT_EQ(
            F->AcquireCredentialsHandle(kTlsPackageName, SECPKG_CRED_OUTBOUND, cred, Credentials),
            SEC_E_OK);
        // No memory is supplied: ISC_REQ_ALLOCATE_MEMORY has the provider allocate the token, and
        // TakeToken frees it.
        SecBuffer out[1];
        std::uint32_t attributes = 0;
        const SecStatus status = F->InitializeSecurityContext(Credentials.get(), Context, &target,
                                                              kRequirements, {}, out, attributes);
        EXPECT_EQ(status, SEC_I_CONTINUE_NEEDED);
        FirstToken = TakeToken(out[0]);
    }

    // The input is taken by value because the provider receives a writable pointer to it.
    Step Handshake(std::string input) {
        // The empty second buffer is where the provider reports back: its type changes to
        // SECBUFFER_EXTRA or SECBUFFER_MISSING, with the count in Size.
        SecBuffer in[2] = {
            {static_cast<std::uint32_t>(input.size()), SECBUFFER_TOKEN, input.data()}, {}};
        SecBuffer out[2] = {{0, SECBUFFER_TOKEN, nullptr}, {}};
        std::uint32_t attributes = 0;
        Step step;
        step.Status = F->InitializeSecurityContext(Credentials.get(), Context, nullptr,
                                                   kRequirements, in, out, attributes);
        step.Token = TakeToken(out[0]);
        if (in[1].Type == SECBUFFER_EXTRA)
            step.Extra = in[1].Size;
        if (in[1].Type == SECBUFFER_MISSING)
            step.Missing = in[1].Size;
        // Checked on failed calls too: the flag has to stay clear even when the status is an
        // error.
        EXPECT_EQ(attributes & ISC_RET_EXTENDED_ERROR, 0u);
        return step;
    }

    // Builds one record in place, with header, data and trailer end to end in a single string.
    // Nothing here splits the text, so it must not be longer than MaximumMessage.
    std::string Encrypt(const std::string& plaintext) {
        SecPkgContext_StreamSizes sizes;
        EXPECT_EQ(F->QueryStreamSizes(Context.get(), sizes), SEC_E_OK);
        std::string record(sizes.Header + plaintext.size() + sizes.Trailer, '\0');
        record.replace(sizes.Header, plaintext.size(), plaintext);
        SecBuffer buffers[4] = {{sizes.Header, SECBUFFER_STREAM_HEADER, record.data()},
                                {static_cast<std::uint32_t>(plaintext.size()), SECBUFFER_DATA,
                                 record.data() + sizes.Header},
                                {sizes.Trailer, SECBUFFER_STREAM_TRAILER,
                                 record.data() + sizes.Header + plaintext.size()},
                                {}};
        EXPECT_EQ(F->EncryptMessage(Context.get(), buffers), SEC_E_OK);
        // The trailer was reserved at its largest size, and the call sets Size to what it used.
        // STAT with its line end reserves 5 + 6 + 320 = 331 bytes, and the unused tail is cut off
        // here.
        record.resize(buffers[0].Size + buffers[1].Size + buffers[2].Size);
        return record;
    }

    // Handles one record and leaves what follows it as Extra. Decryption works inside the local
    // copy of the input, so the plaintext is copied out before that copy goes away.
    Decrypted Decrypt(std::string input) {
        // The three empty buffers give the provider room to describe the parts it finds, in an
        // order the loop below does not depend on.
        SecBuffer buffers[4] = {
            {static_cast<std::uint32_t>(input.size()), SECBUFFER_DATA, input.data()}, {}, {}, {}};
        Decrypted result;
        result.Status = F->DecryptMessage(Context.get(), buffers);
        for (const auto& buffer : buffers) {
            // After an incomplete record a data buffer may still point at the undecrypted input,
            // which must not pass for plaintext.
            if (buffer.Type == SECBUFFER_DATA && result.Status != SEC_E_INCOMPLETE_MESSAGE)
                result.Plaintext.assign(static_cast<char*>(buffer.Data), buffer.Size);
            if (buffer.Type == SECBUFFER_EXTRA)
                result.Extra = buffer.Size;
            if (buffer.Type == SECBUFFER_MISSING)
                result.Missing = buffer.Size;
        }
        return result;
    }

    // Every record of input, in turn; the plaintext of all of them.
    Decrypted DecryptAll(std::string input) {
        Decrypted all;
        while (!input.empty()) {
            Decrypted one = Decrypt(input);
            all.Status = one.Status;
            all.Plaintext += one.Plaintext;
            // Another status ends the loop with the result of that one call, so the plaintext
            // gathered before it is not returned. Empty input skips the loop and gives SEC_E_OK.
            if (one.Status != SEC_E_OK && one.Status != SEC_I_CONTEXT_EXPIRED)
                return one;
            // Extra counts from the end: with 100 bytes given and 30 extra, the first 70 are
            // erased. With no extra the input becomes empty and the loop ends.
            input.erase(0, input.size() - one.Extra);
        }
        return all;
    }

    // Shutdown takes two steps: the control token marks the context, and the next
    // InitializeSecurityContext call then yields the closing message instead of a handshake token.
    std::string CloseToken() {
        std::uint32_t shutdown = SCHANNEL_SHUTDOWN;
        SecBuffer control[1] = {{sizeof shutdown, SECBUFFER_TOKEN, &shutdown}};
        EXPECT_EQ(F->ApplyControlToken(Context.get(), control), SEC_E_OK);
        SecBuffer out[1];
        std::uint32_t attributes = 0;
        EXPECT_EQ(F->InitializeSecurityContext(Credentials.get(), Context, nullptr, kRequirements,
                                               {}, out, attributes),
                  SEC_E_OK);
        return TakeToken(out[0]);
    }

    // The policy status of the server's certificate for serverName.
    SecStatus CertificateCheck(const std::string& serverName) {
        CertContextHandle remote;
        EXPECT_EQ(F->QueryRemoteCertificate(Context.get(), remote), SEC_E_OK);
        CertStoreHandle store = CertOpenSystemStore();
        CertChainHandle chain;
        // The tests run left to right, so an empty store or certificate handle is not
        // dereferenced. Building a chain and judging it are separate: an expired certificate still
        // gives a chain, and the verdict arrives in policy while the call itself succeeds.
        EXPECT_TRUE(store && remote && CertGetCertificateChain(*store, *remote, chain));
        // A value that none of the cases expects, so a check that did not run cannot pass for a
        // result.
        SecStatus policy = -1;
        EXPECT_TRUE(chain && CertVerifyCertificateChainPolicy(*chain, serverName, policy));
        return policy;
    }

    // The same flags go with each call on the context. ISC_REQ_ALLOCATE_MEMORY belongs together
    // with FreeContextBuffer in TakeToken; dropping one without the other breaks the ownership of
    // tokens.
    static constexpr std::uint32_t kRequirements =
        ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY |
        ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_EXTENDED_ERROR | ISC_REQ_STREAM;

    // Public, like the handles below, because some tests call the provider directly.
    const SecurityFunctionTable* F;
    // Declared before Context and so destroyed after it, which keeps the credentials alive as long
    // as the context made from them.
    CredHandle Credentials;
    CtxtHandle Context;
    std::string FirstToken;

private:
    // Copies the token and gives the provider's memory back. The buffer still holds the old
    // pointer afterwards, so this may run only once for each output. A null Data means there was
    // nothing to send.
    std::string TakeToken(SecBuffer& token) {
        std::string bytes;
        if (token.Data) {
            bytes.assign(static_cast<char*>(token.Data), token.Size);
            F->FreeContextBuffer(token.Data);
        }
        return bytes;
    }
};

// Runs the handshake with each server flight given whole; the final step.
Step Connect(Client& client, TlsServerSession& server) {
    server.Receive(client.FirstToken);
    Step step;
    // The bound makes a handshake that does not finish fail in the caller instead of running on
    // for ever.
    for (int round = 0; round < 5; ++round) {
        step = client.Handshake(server.TakeOutput());
        // Passed on before the status is looked at: in TLS 1.3 the client's Finished comes with
        // the step that already reports SEC_E_OK, and the server needs it to finish.
        server.Receive(step.Token);
        if (step.Status != SEC_I_CONTINUE_NEEDED)
            break;
    }
    return step;
}

struct VersionCase {
    const char* Name;
    // 0 sets no upper limit, so the two sides settle on TLS 1.3.
    int MaxVersion;
    int Expected;
};
const VersionCase kVersions[] = {{"TLS 1.3", 0, TLS1_3_VERSION},
                                 {"TLS 1.2", TLS1_2_VERSION, TLS1_2_VERSION}};

} // namespace

TEST(SecurityLayer, HandshakeEncryptAndDecryptBothWays) {
    for (const auto& version : kVersions) {
        SCOPED_TRACE(version.Name);
        Client client("localhost");
        TlsServerSession server(TlsServerOptions{.MaxVersion = version.MaxVersion});
        const Step last = Connect(client, server);
        ASSERT_EQ(last.Status, SEC_E_OK);
        EXPECT_EQ(last.Extra, 0u);
        EXPECT_TRUE(server.HandshakeDone());
        EXPECT_EQ(server.Version(), version.Expected);
        EXPECT_EQ(server.ServerNameSeen(), "localhost");
        EXPECT_EQ(client.CertificateCheck("localhost"), SEC_E_OK);

        SecPkgContext_StreamSizes sizes;
        ASSERT_EQ(client.F->QueryStreamSizes(client.Context.get(), sizes), SEC_E_OK);
        // The header is the 5 bytes of a TLS record header, and 16384 is the most plaintext one
        // record may carry. The trailer is an upper bound that Encrypt cuts down.
        EXPECT_EQ(sizes.Header, 5u);
        EXPECT_EQ(sizes.MaximumMessage, 16384u);
        EXPECT_EQ(sizes.Trailer, 320u);

        server.Receive(client.Encrypt("STAT\r\n"));
        // Exactly the maximum, so this covers the largest record in both directions.
        const std::string largest(16384, 'x');
        server.Receive(client.Encrypt(largest));
        EXPECT_EQ(server.Read(), "STAT\r\n" + largest);

        server.Write("+OK 2 320\r\n");
        server.Write(largest);
        // TLS 1.3 session tickets come first; they decrypt to nothing.
        const Decrypted reply = client.DecryptAll(server.TakeOutput());
        EXPECT_EQ(reply.Status, SEC_E_OK);
        EXPECT_EQ(reply.Plaintext, "+OK 2 320\r\n" + largest);
    }
}

TEST(SecurityLayer, HandshakeConsumesWholeRecordsOnlyAndReportsTheRestAsExtra) {
    Client client("localhost");
    TlsServerSession server;
    server.Receive(client.FirstToken);
    const std::string flight = server.TakeOutput();
    // Makes sure that the cuts below, up to 60 bytes, fall inside the flight.
    ASSERT_GT(flight.size(), 200u);

    // Less than one record: nothing consumed, and it says how much is missing.
    for (std::size_t cut : {std::size_t{3}, std::size_t{5}, std::size_t{60}}) {
        const Step partial = client.Handshake(flight.substr(0, cut));
        EXPECT_EQ(partial.Status, SEC_E_INCOMPLETE_MESSAGE) << cut;
        EXPECT_TRUE(partial.Token.empty());
        // The record's length stands in bytes 4 and 5 of its header, so after 3 bytes the
        // shortfall cannot be known yet.
        if (cut >= 5) {
            // TakeRecord removes the record from its argument, hence the copy. For a record of 127
            // bytes cut at 60, Missing would be 67.
            std::string copy = flight;
            EXPECT_EQ(partial.Missing, TakeRecord(copy).size() - cut);
        }
    }

    // A whole record and a piece of the next: the piece comes back as extra.
    std::string rest = flight;
    const std::string first = TakeRecord(rest);
    // The same client now gets the record from its beginning, which works only if the short
    // attempts above left its state alone.
    const Step step = client.Handshake(first + rest.substr(0, 3));
    EXPECT_EQ(step.Status, SEC_I_CONTINUE_NEEDED);
    EXPECT_TRUE(step.Token.empty());
    EXPECT_EQ(step.Extra, 3u);
}

TEST(SecurityLayer, ServerFlightsInPiecesOfAnySizeMakeTheSameHandshake) {
    for (const auto& version : kVersions) {
        // Sizes 4, 5 and 6 fall just around the 5-byte record header, 1 stops at each possible
        // place, and 100000 hands over a flight whole.
        for (std::size_t piece : {1, 4, 5, 6, 99, 700, 100000}) {
            SCOPED_TRACE(std::string(version.Name) + ", pieces of " + std::to_string(piece));
            Client client("localhost");
            TlsServerSession server(TlsServerOptions{.MaxVersion = version.MaxVersion});
            server.Receive(client.FirstToken);
            // Bytes received but not yet used up; each call sees all of them from the start of the
            // current record.
            std::string held;
            Step step;
            step.Status = SEC_I_CONTINUE_NEEDED;
            for (int flights = 0; flights < 3 && step.Status != SEC_E_OK; ++flights) {
                const std::string flight = server.TakeOutput();
                ASSERT_FALSE(flight.empty());
                for (std::size_t at = 0; at < flight.size(); at += piece) {
                    held += flight.substr(at, piece);
                    step = client.Handshake(held);
                    ASSERT_TRUE(step.Status == SEC_I_CONTINUE_NEEDED ||
                                step.Status == SEC_E_INCOMPLETE_MESSAGE || step.Status == SEC_E_OK)
                        << std::hex << step.Status;
                    // After an incomplete record nothing was used and Extra is 0, so cutting here
                    // would throw away the start of that record. Otherwise just the last Extra
                    // bytes are kept.
                    if (step.Status != SEC_E_INCOMPLETE_MESSAGE)
                        held = held.substr(held.size() - step.Extra);
                    server.Receive(step.Token);
                }
            }
            EXPECT_EQ(step.Status, SEC_E_OK);
            EXPECT_TRUE(held.empty());
            EXPECT_TRUE(server.HandshakeDone());
            server.Write("+OK ready\r\n");
            EXPECT_EQ(client.DecryptAll(server.TakeOutput()).Plaintext, "+OK ready\r\n");
        }
    }
}

TEST(SecurityLayer, ApplicationDataBehindTheLastHandshakeRecordIsExtra) {
    // TLS 1.2: the server's Finished ends the handshake, and it may speak at once.
    Client client("localhost");
    TlsServerSession server(TlsServerOptions{.MaxVersion = TLS1_2_VERSION});
    server.Receive(client.FirstToken);
    const Step second = client.Handshake(server.TakeOutput());
    ASSERT_EQ(second.Status, SEC_I_CONTINUE_NEEDED);
    server.Receive(second.Token);
    ASSERT_TRUE(server.HandshakeDone());
    // Taken out before the server writes, so that the length of the application data is known on
    // its own.
    const std::string finished = server.TakeOutput();
    server.Write("+OK greeting\r\n");
    const std::string data = server.TakeOutput();
    const Step last = client.Handshake(finished + data);
    EXPECT_EQ(last.Status, SEC_E_OK);
    EXPECT_TRUE(last.Token.empty());
    // The handshake leaves the data record untouched, so the same bytes can go to decryption next.
    EXPECT_EQ(last.Extra, data.size());
    EXPECT_EQ(client.DecryptAll(data).Plaintext, "+OK greeting\r\n");
}

TEST(SecurityLayer, DecryptionGoesRecordByRecord) {
    for (const auto& version : kVersions) {
        SCOPED_TRACE(version.Name);
        Client client("localhost");
        TlsServerSession server(TlsServerOptions{.MaxVersion = version.MaxVersion});
        ASSERT_EQ(Connect(client, server).Status, SEC_E_OK);
        // Tickets (TLS 1.3) carry no application data.
        const std::string tickets = server.TakeOutput();
        // Empty input also gives SEC_E_OK, so the check holds whether or not the server sent
        // tickets.
        const Decrypted none = client.DecryptAll(tickets);
        EXPECT_EQ(none.Status, SEC_E_OK);
        EXPECT_EQ(none.Plaintext, "");

        server.Write("one\r\n");
        server.Write("two\r\n");
        const std::string both = server.TakeOutput();
        std::string rest = both;
        const std::string first = TakeRecord(rest);

        // A record cut short: nothing consumed, the count of what is missing.
        for (std::size_t cut : {std::size_t{5}, first.size() - 1}) {
            // These attempts must not advance the context, or the whole record below would no
            // longer decrypt.
            const Decrypted partial = client.Decrypt(first.substr(0, cut));
            EXPECT_EQ(partial.Status, SEC_E_INCOMPLETE_MESSAGE);
            EXPECT_EQ(partial.Missing, first.size() - cut);
        }
        // Two records go in and one is decrypted; the second comes back as extra and is given
        // again.
        const Decrypted one = client.Decrypt(both);
        EXPECT_EQ(one.Status, SEC_E_OK);
        EXPECT_EQ(one.Plaintext, "one\r\n");
        EXPECT_EQ(one.Extra, rest.size());
        EXPECT_EQ(client.Decrypt(rest).Plaintext, "two\r\n");

        // Data, then the close notify.
        server.Write("bye\r\n");
        server.SendCloseNotify();
        std::string closing = server.TakeOutput();
        const Decrypted data = client.Decrypt(closing);
        EXPECT_EQ(data.Plaintext, "bye\r\n");
        ASSERT_GT(data.Extra, 0u);
        // The unused bytes are the last Extra ones of the input.
        const Decrypted closed = client.Decrypt(closing.substr(closing.size() - data.Extra));
        EXPECT_EQ(closed.Status, SEC_I_CONTEXT_EXPIRED);
        EXPECT_EQ(closed.Plaintext, "");
        // A well-formed record header with three meaningless bytes behind it. The context has
        // already expired, so it answers with that and not with an error about the data. The
        // length 8 is spelled out because the literal contains a zero byte.
        const Decrypted after = client.Decrypt(std::string("\x17\x03\x03\x00\x03xyz", 8));
        EXPECT_EQ(after.Status, SEC_I_CONTEXT_EXPIRED);
        EXPECT_EQ(after.Plaintext, "");
    }
}

TEST(SecurityLayer, RenegotiationRequestIsReportedNotAnswered) {
    Client client("localhost");
    // TLS 1.3 has no renegotiation, so the version is held at 1.2.
    TlsServerSession server(TlsServerOptions{.MaxVersion = TLS1_2_VERSION});
    ASSERT_EQ(Connect(client, server).Status, SEC_E_OK);
    server.RequestRenegotiation();
    EXPECT_EQ(client.Decrypt(server.TakeOutput()).Status, SEC_I_RENEGOTIATE);
}

TEST(SecurityLayer, CertificateCheckAnswersTheCertificateStatus) {
    const auto& certs = TestCertificates::Get();
    struct Case {
        const char* Name;
        TestKeyPair Certificate;
        std::string ServerName;
        SecStatus Expected;
        // The name the server should see in the handshake. It is empty for addresses, since that
        // extension carries host names only.
        const char* SniExpected;
    };
    const Case cases[] = {
        {"good", certs.Good, "localhost", SEC_E_OK, "localhost"},
        {"good, upper case name", certs.Good, "LOCALHOST", SEC_E_OK, "LOCALHOST"},
        {"expired", certs.Expired, "localhost", CERT_E_EXPIRED, "localhost"},
        {"untrusted", certs.Untrusted, "localhost", CERT_E_UNTRUSTEDROOT, "localhost"},
        {"wrong name", certs.WrongName, "localhost", CERT_E_CN_NO_MATCH, "localhost"},
        {"host name for an address", certs.Good, "127.0.0.1", CERT_E_CN_NO_MATCH, ""},
        {"address", certs.Address, "127.0.0.1", SEC_E_OK, ""},
        {"address for a host name", certs.Address, "localhost", CERT_E_CN_NO_MATCH, "localhost"},
        {"other address", certs.Address, "127.0.0.2", CERT_E_CN_NO_MATCH, ""},
        {"client use only", certs.ClientOnly, "localhost", CERT_E_WRONG_USAGE, "localhost"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Client client(c.ServerName);
        TlsServerSession server(TlsServerOptions{.Certificate = c.Certificate});
        // The handshake succeeds for bad certificates too; the check after it is what tells them
        // apart.
        ASSERT_EQ(Connect(client, server).Status, SEC_E_OK);
        EXPECT_EQ(server.ServerNameSeen(), c.SniExpected);
        EXPECT_EQ(client.CertificateCheck(c.ServerName), c.Expected);
    }
    // An empty name matches nothing rather than switching the check off.
    Client client("localhost");
    TlsServerSession server;
    ASSERT_EQ(Connect(client, server).Status, SEC_E_OK);
    EXPECT_EQ(client.CertificateCheck(""), CERT_E_CN_NO_MATCH);
}

TEST(SecurityLayer, ShutdownTokenIsTheCloseNotifyAndEndsTheContext) {
    Client client("localhost");
    TlsServerSession server;
    ASSERT_EQ(Connect(client, server).Status, SEC_E_OK);
    const std::string token = client.CloseToken();
    EXPECT_FALSE(token.empty());
    server.Receive(token);
    EXPECT_TRUE(server.PeerClosed());

    SecPkgContext_StreamSizes sizes;
    ASSERT_EQ(client.F->QueryStreamSizes(client.Context.get(), sizes), SEC_E_OK);
    // Room for one byte of data: with a header of 5 the trailer starts at 5 + 1 = 6, the offset
    // used below.
    std::string record(sizes.Header + 1 + sizes.Trailer, 'x');
    SecBuffer buffers[4] = {{sizes.Header, SECBUFFER_STREAM_HEADER, record.data()},
                            {1, SECBUFFER_DATA, record.data() + sizes.Header},
                            {sizes.Trailer, SECBUFFER_STREAM_TRAILER, record.data() + 6},
                            {}};
    // Once the closing message has been made, nothing more can be sent on this context.
    EXPECT_EQ(client.F->EncryptMessage(client.Context.get(), buffers), SEC_E_CONTEXT_EXPIRED);

    EXPECT_EQ(client.F->DeleteSecurityContext(client.Context), SEC_E_OK);
    // After deletion the answer changes from expired to an invalid handle, and the credentials can
    // still be freed on their own.
    EXPECT_EQ(client.F->QueryStreamSizes(client.Context.get(), sizes), SEC_E_INVALID_HANDLE);
    EXPECT_EQ(client.F->EncryptMessage(client.Context.get(), buffers), SEC_E_INVALID_HANDLE);
    EXPECT_EQ(client.F->FreeCredentialsHandle(client.Credentials), SEC_E_OK);
}

TEST(SecurityLayer, ShutdownBeforeTheHandshakeEndsHasNothingToSend) {
    Client client("localhost");
    // The checks inside CloseToken still expect SEC_E_OK, so closing early is no error; there is
    // simply no token.
    EXPECT_EQ(client.CloseToken(), "");
}

TEST(SecurityLayer, FailuresGiveTheirStatusAndStay) {
    // A server that demands a client certificate ends the handshake with an alert.
    for (const auto& version : kVersions) {
        SCOPED_TRACE(version.Name);
        Client client("localhost");
        TlsServerSession server(
            TlsServerOptions{.MaxVersion = version.MaxVersion, .RequireClientCertificate = true});
        server.Receive(client.FirstToken);
        Step step;
        // The loop watches the server and not the client's status, because in TLS 1.3 the client
        // reports SEC_E_OK before the server has refused it.
        for (int round = 0; round < 4 && !server.Failed(); ++round) {
            step = client.Handshake(server.TakeOutput());
            server.Receive(step.Token);
        }
        ASSERT_TRUE(server.Failed());
        // TLS 1.2: handshake_failure ends the handshake. TLS 1.3: the client's part is over
        // with its Finished, and certificate_required comes as the first record after it.
        SecStatus status = step.Status;
        if (version.MaxVersion == TLS1_2_VERSION) {
            // The alert is still waiting in the server's output, and the client learns of the
            // refusal by reading it.
            status = client.Handshake(server.TakeOutput()).Status;
            EXPECT_EQ(status, SEC_E_ALGORITHM_MISMATCH) << std::hex << status;
        } else {
            ASSERT_EQ(step.Status, SEC_E_OK);
            status = client.Decrypt(server.TakeOutput()).Status;
            EXPECT_EQ(status, SEC_E_CERT_UNKNOWN) << std::hex << status;
        }
    }

    // A server that answers in plain text.
    Client plain("localhost");
    EXPECT_EQ(plain.Handshake("-ERR unknown command\r\n").Status, SEC_E_INVALID_TOKEN);
    // Asked twice to show that the failure stays with the context.
    EXPECT_EQ(plain.Handshake("-ERR unknown command\r\n").Status, SEC_E_INVALID_TOKEN);

    // A record altered on the way.
    Client client("localhost");
    TlsServerSession server;
    ASSERT_EQ(Connect(client, server).Status, SEC_E_OK);
    // Clears away any session tickets, so the next output holds just the record to be altered.
    client.DecryptAll(server.TakeOutput());
    server.Write("+OK\r\n");
    std::string record = server.TakeOutput();
    // One bit near the end of the record is flipped. The header stays intact, so the record is
    // still read whole and fails on its contents.
    record[record.size() - 2] ^= 1;
    EXPECT_EQ(client.Decrypt(record).Status, SEC_E_MESSAGE_ALTERED);
    server.Write("+OK\r\n");
    // This record is undamaged, yet it is refused as well: after one altered record the context
    // does not recover.
    EXPECT_EQ(client.Decrypt(server.TakeOutput()).Status, SEC_E_MESSAGE_ALTERED);
}
