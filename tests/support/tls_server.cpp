/*
 * Plays the server side of TLS in memory and, on top of that, a scripted server on a real socket.
 * TlsServerSession turns bytes from the client into plaintext and collects the bytes to send,
 * without touching the network itself. TlsScriptedServer stores its steps first; Start then
 * creates the session and a thread that accepts one client and runs the steps in order until one
 * fails. The session, the client socket and the pending plaintext are used by that thread while it
 * runs, whereas the results a test asks for are guarded by FLock.
 */
#include "support/tls_server.h"

#include "support/loopback_server.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <stdexcept>

namespace testsupport {

TlsServerSession::TlsServerSession(const TlsServerOptions& options) {
    FCtx = SSL_CTX_new(TLS_server_method());
    if (!FCtx ||
        SSL_CTX_use_certificate_chain_file(FCtx, options.Certificate.CertFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(FCtx, options.Certificate.KeyFile.c_str(), SSL_FILETYPE_PEM) !=
            1)
        throw std::runtime_error("test TLS server: certificate");
    if (options.MaxVersion)
        SSL_CTX_set_max_proto_version(FCtx, options.MaxVersion);
    // Both flags are needed: SSL_VERIFY_PEER alone asks for a certificate but accepts a client
    // that sends none.
    if (options.RequireClientCertificate)
        SSL_CTX_set_verify(FCtx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    FSsl = SSL_new(FCtx);
    FIn = BIO_new(BIO_s_mem());
    FOut = BIO_new(BIO_s_mem());
    // The SSL object takes ownership of both BIOs here, so the destructor frees only FSsl and
    // FCtx.
    SSL_set_bio(FSsl, FIn, FOut);
    SSL_set_accept_state(FSsl);
}

TlsServerSession::~TlsServerSession() {
    SSL_free(FSsl);
    SSL_CTX_free(FCtx);
}

// Takes the session as far as the buffered input allows. Wanting more input is the normal way to
// stop, in the handshake as well as in reading; another error sets FFailed, after which further
// calls do nothing. A handshake that completes goes straight on to reading, because application
// data may have come in the same delivery as the client's last handshake message.
void TlsServerSession::Drive() {
    if (FFailed)
        return;
    if (!FHandshakeDone) {
        const int rc = SSL_do_handshake(FSsl);
        if (rc == 1) {
            FHandshakeDone = true;
        } else if (SSL_get_error(FSsl, rc) != SSL_ERROR_WANT_READ) {
            FFailed = true;
            ERR_clear_error();
            return;
        }
    }
    if (!FHandshakeDone)
        return;
    char chunk[16384];
    // One delivery can hold several records, or only part of one, so this reads until OpenSSL has
    // no complete record left.
    for (;;) {
        const int rc = SSL_read(FSsl, chunk, sizeof chunk);
        if (rc > 0) {
            FReceived.append(chunk, static_cast<std::size_t>(rc));
            continue;
        }
        const int error = SSL_get_error(FSsl, rc);
        if (error == SSL_ERROR_ZERO_RETURN)
            FPeerClosed = true;
        else if (error != SSL_ERROR_WANT_READ)
            FFailed = true;
        // The error queue belongs to the thread and SSL_get_error looks at it, so a leftover entry
        // could distort the result of a later call.
        ERR_clear_error();
        break;
    }
}

void TlsServerSession::Receive(const std::string& bytes) {
    BIO_write(FIn, bytes.data(), static_cast<int>(bytes.size()));
    Drive();
}

std::string TlsServerSession::TakeOutput() {
    // The size pending is read in one go, which leaves FOut empty for the next flight.
    std::string bytes(BIO_ctrl_pending(FOut), '\0');
    if (!bytes.empty())
        BIO_read(FOut, bytes.data(), static_cast<int>(bytes.size()));
    return bytes;
}

std::string TlsServerSession::ServerNameSeen() const {
    const char* name = SSL_get_servername(FSsl, TLSEXT_NAMETYPE_host_name);
    return name ? name : "";
}

int TlsServerSession::Version() const {
    return SSL_version(FSsl);
}

void TlsServerSession::Write(const std::string& plaintext) {
    if (SSL_write(FSsl, plaintext.data(), static_cast<int>(plaintext.size())) <= 0)
        throw std::runtime_error("test TLS server: write");
}

std::string TlsServerSession::Read() {
    std::string received;
    received.swap(FReceived);
    return received;
}

void TlsServerSession::RequestRenegotiation() {
    // This only schedules the renegotiation; the handshake call below writes the HelloRequest into
    // FOut, where TakeOutput finds it.
    if (SSL_renegotiate(FSsl) != 1)
        throw std::runtime_error("test TLS server: renegotiate");
    SSL_do_handshake(FSsl);
    ERR_clear_error();
}

void TlsServerSession::KeyUpdate(bool requestPeer) {
    // As with renegotiation, the first call only schedules the update and the handshake call
    // writes the message.
    if (SSL_key_update(FSsl, requestPeer ? SSL_KEY_UPDATE_REQUESTED
                                         : SSL_KEY_UPDATE_NOT_REQUESTED) != 1 ||
        SSL_do_handshake(FSsl) != 1)
        throw std::runtime_error("test TLS server: key update");
}

void TlsServerSession::SendCloseNotify() {
    // Writes the close notify into FOut without waiting for the client's own, so the caller still
    // has to send the output.
    SSL_shutdown(FSsl);
    ERR_clear_error();
}

// Cuts the first record off the front of bytes and returns it. A TLS record has a five-byte header
// whose last two bytes give the body length, high byte first: 0x01 0x2C means 300, so 305 bytes
// are taken. An incomplete header or body yields everything there is, and empty input yields an
// empty string.
std::string TakeRecord(std::string& bytes) {
    std::size_t length = bytes.size();
    if (bytes.size() >= 5)
        length =
            std::min(bytes.size(),
                     5 + ((static_cast<std::size_t>(static_cast<unsigned char>(bytes[3])) << 8) |
                          static_cast<unsigned char>(bytes[4])));
    std::string record = bytes.substr(0, length);
    bytes.erase(0, length);
    return record;
}

} // namespace testsupport

// ---- TlsScriptedServer ----

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {

namespace {

constexpr auto kWait = std::chrono::milliseconds(5000);

} // namespace

TlsScriptedServer::TlsScriptedServer(TlsServerOptions options) : FOptions(std::move(options)) {
    if (::pipe2(FWake, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe: " + std::string(std::strerror(errno)));
    FListener = ListenOnLoopback(FPort, "TLS scripted server");
}

TlsScriptedServer::~TlsScriptedServer() {
    // The thread uses the descriptors closed below, so it must be joined first.
    Stop();
    ::close(FListener);
    ::close(FWake[0]);
    ::close(FWake[1]);
}

TlsScriptedServer& TlsScriptedServer::Add(Step step) {
    // The server thread walks this list without a lock, so the script must be complete before
    // Start.
    FSteps.push_back(std::move(step));
    return *this;
}

TlsScriptedServer& TlsScriptedServer::SendPlain(std::string bytes) {
    return Add({Step::Kind::Plain, {std::move(bytes)}});
}
TlsScriptedServer& TlsScriptedServer::ReceivePlain() {
    return Add({Step::Kind::ReceivePlain, {}});
}
TlsScriptedServer& TlsScriptedServer::Handshake(std::size_t piece, std::string withLastFlight,
                                                Milliseconds gap) {
    // The text is stored even when empty, because RunHandshake looks at Texts[0] in any case.
    return Add({Step::Kind::Handshake, {std::move(withLastFlight)}, piece, gap});
}
TlsScriptedServer& TlsScriptedServer::Send(std::vector<std::string> texts) {
    return Add({Step::Kind::Send, std::move(texts)});
}
TlsScriptedServer& TlsScriptedServer::SendSplit(std::string text, std::size_t cut,
                                                Milliseconds gap) {
    return Add({Step::Kind::Split, {std::move(text)}, cut, gap});
}
TlsScriptedServer& TlsScriptedServer::Expect(std::string line) {
    return Add({Step::Kind::Expect, {std::move(line)}});
}
TlsScriptedServer& TlsScriptedServer::CloseNotify() {
    return Add({Step::Kind::CloseNotify, {}});
}
TlsScriptedServer& TlsScriptedServer::RequestRenegotiation() {
    return Add({Step::Kind::Renegotiate, {}});
}
TlsScriptedServer& TlsScriptedServer::Pause(Milliseconds duration) {
    return Add({Step::Kind::Pause, {}, 0, duration});
}
TlsScriptedServer& TlsScriptedServer::Disconnect() {
    return Add({Step::Kind::Disconnect, {}});
}

void TlsScriptedServer::Start() {
    // Created before the thread that uses it; a certificate that cannot be loaded thus throws in
    // the caller of Start and not on the thread.
    FSession = std::make_unique<TlsServerSession>(FOptions);
    FThread = std::thread([this] { Run(); });
}

void TlsScriptedServer::Stop() {
    if (FThread.joinable()) {
        // The read end of this pipe is passed to the thread's waits, so the byte lets Stop
        // interrupt them instead of waiting out their limits. Once joined, the thread is no longer
        // joinable and a second Stop does nothing.
        const char wake = 1;
        [[maybe_unused]] auto written = ::write(FWake[1], &wake, 1);
        FThread.join();
    }
}

bool TlsScriptedServer::WaitFinished(Milliseconds limit) {
    std::unique_lock lock(FLock);
    // The predicate covers a script that finished before this call, whose signal would otherwise
    // be missed; false means the limit ran out.
    return FFinishedSignal.wait_for(lock, limit, [this] { return FFinished; });
}

std::vector<std::string> TlsScriptedServer::Received() const {
    std::lock_guard lock(FLock);
    return FReceived;
}

std::vector<std::string> TlsScriptedServer::Problems() const {
    std::lock_guard lock(FLock);
    return FProblems;
}

bool TlsScriptedServer::HandshakeCompleted() const {
    std::lock_guard lock(FLock);
    return FHandshakeCompleted;
}

bool TlsScriptedServer::ClientClosedTls() const {
    std::lock_guard lock(FLock);
    return FClientClosedTls;
}

std::string TlsScriptedServer::ServerNameSeen() const {
    std::lock_guard lock(FLock);
    return FServerName;
}

void TlsScriptedServer::Problem(std::string text) {
    std::lock_guard lock(FLock);
    FProblems.push_back(std::move(text));
}

bool TlsScriptedServer::SendAll(const std::string& bytes) {
    return testsupport::SendAll(FClient, bytes);
}

bool TlsScriptedServer::Sleep(Milliseconds duration) {
    return SleepUnlessWoken(FWake[0], static_cast<int>(duration.count()));
}

bool TlsScriptedServer::SendInPieces(const std::string& bytes, std::size_t piece,
                                     Milliseconds gap) {
    if (piece == 0)
        return SendAll(bytes);
    // The gap comes between pieces, not before the first: 250 bytes with a piece of 100 go out as
    // 100, 100 and 50 with two gaps.
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        if ((at > 0 && !Sleep(gap)) || !SendAll(bytes.substr(at, piece)))
            return false;
    }
    return true;
}

bool TlsScriptedServer::ReceiveSome(Milliseconds limit) {
    if (!WaitReadable(FClient, FWake[0], static_cast<int>(limit.count())))
        return false;
    char buffer[16384];
    const ssize_t count = ::recv(FClient, buffer, sizeof buffer, 0);
    if (count <= 0)
        return false;
    FSession->Receive(std::string(buffer, static_cast<std::size_t>(count)));
    // Plaintext gathers here across deliveries, since a line may be spread over several records or
    // share one with others.
    FPending += FSession->Read();
    if (FSession->PeerClosed()) {
        std::lock_guard lock(FLock);
        FClientClosedTls = true;
    }
    return true;
}

// Takes one line off FPending, without its line end, and records it in FReceived. Buffered text is
// searched before the connection is read, so "USER a\r\nQUIT\r\n" in one delivery serves two
// calls, and lines that came before a close notify are still returned. Text without a final
// newline is not recorded.
bool TlsScriptedServer::ReadLine(std::string& line, Milliseconds limit) {
    for (;;) {
        const std::size_t end = FPending.find('\n');
        if (end != std::string::npos) {
            line = FPending.substr(0, end);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            FPending.erase(0, end + 1);
            std::lock_guard lock(FLock);
            FReceived.push_back(line);
            return true;
        }
        if (FSession->PeerClosed() || !ReceiveSome(limit))
            return false;
    }
}

// The client speaks first, so each round receives before it sends. A failure is noticed only at
// the top of the next round, after the output has gone out, so that an alert OpenSSL produced
// still reaches the client.
bool TlsScriptedServer::RunHandshake(const Step& step) {
    while (!FSession->HandshakeDone()) {
        if (FSession->Failed() || !ReceiveSome(kWait))
            return false;
        std::string flight = FSession->TakeOutput();
        // Writing the text before the flight is sent puts its record directly behind the last
        // handshake bytes. With a piece size of 0 both go out in one send.
        if (FSession->HandshakeDone() && !step.Texts[0].empty()) {
            FSession->Write(step.Texts[0]);
            flight += FSession->TakeOutput();
        }
        if (!SendInPieces(flight, step.Size, step.Gap))
            return false;
    }
    std::lock_guard lock(FLock);
    FHandshakeCompleted = true;
    // Copied under the lock so that a test can ask for the name without touching the session,
    // which the thread is using.
    FServerName = FSession->ServerNameSeen();
    return true;
}

bool TlsScriptedServer::RunStep(const Step& step, std::size_t index) {
    // Steps count from 0: in a script of Handshake, Send and Expect, a missing line is reported at
    // step 2.
    const std::string at = " at step " + std::to_string(index);
    switch (step.Kind) {
    case Step::Kind::Plain:
        return SendAll(step.Texts[0]);
    case Step::Kind::ReceivePlain: {
        char buffer[16384];
        return WaitReadable(FClient, FWake[0], static_cast<int>(kWait.count())) &&
               ::recv(FClient, buffer, sizeof buffer, 0) > 0;
    }
    case Step::Kind::Handshake:
        if (!RunHandshake(step)) {
            Problem("handshake not completed" + at);
            return false;
        }
        return true;
    case Step::Kind::Send:
        // The records pile up in FOut and are sent together, so the client may find several in one
        // read.
        for (const auto& text : step.Texts)
            FSession->Write(text);
        return SendAll(FSession->TakeOutput());
    case Step::Kind::Split: {
        FSession->Write(step.Texts[0]);
        const std::string record = FSession->TakeOutput();
        // The cut counts encrypted bytes, header included: a cut of 3 splits the record inside its
        // header. It must not exceed the record's length, or substr throws.
        return SendAll(record.substr(0, step.Size)) && Sleep(step.Gap) &&
               SendAll(record.substr(step.Size));
    }
    case Step::Kind::Expect: {
        std::string line;
        if (!ReadLine(line, kWait)) {
            Problem("no line from the client" + at + " (expected \"" + step.Texts[0] + "\")");
            return false;
        }
        // A wrong line is noted but the script goes on; only a line that does not come ends it.
        if (line != step.Texts[0])
            Problem("expected \"" + step.Texts[0] + "\", got \"" + line + "\"");
        return true;
    }
    case Step::Kind::CloseNotify:
        FSession->SendCloseNotify();
        return SendAll(FSession->TakeOutput());
    case Step::Kind::Renegotiate:
        FSession->RequestRenegotiation();
        return SendAll(FSession->TakeOutput());
    case Step::Kind::Pause:
        return Sleep(step.Gap);
    case Step::Kind::Disconnect:
        ::shutdown(FClient, SHUT_RDWR);
        // Returning false ends the script here, so Run skips the final reading and closes the
        // socket.
        return false;
    }
    return false;
}

void TlsScriptedServer::Run() {
    bool going = WaitReadable(FListener, FWake[0], -1);
    if (going) {
        FClient = ::accept4(FListener, nullptr, nullptr, SOCK_CLOEXEC);
        going = FClient >= 0;
    }
    // The first step that returns false ends the script; the steps after it are not run.
    for (std::size_t i = 0; going && i < FSteps.size(); ++i)
        going = RunStep(FSteps[i], i);
    if (going) {
        // Until the client closes: its lines are still recorded.
        std::string line;
        // ReadLine does the recording itself, so the body stays empty.
        while (ReadLine(line, Milliseconds(-1))) {
        }
    }
    if (FClient >= 0)
        ::close(FClient);
    FClient = -1;
    std::lock_guard lock(FLock);
    // Set last, after the client socket is closed, so a test that sees WaitFinished return true
    // finds the recorded lines and problems complete.
    FFinished = true;
    FFinishedSignal.notify_all();
}

} // namespace testsupport
