#pragma once

// The server side of TLS for tests, on OpenSSL over memory BIOs: bytes from the client go
// in with Receive, and what the server has to send comes out of TakeOutput, so a test decides
// how the server's bytes are cut into deliveries.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/test_certificates.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct bio_st BIO;

namespace testsupport {

struct TlsServerOptions {
    TestKeyPair Certificate = TestCertificates::Get().Good;
    int MaxVersion = 0; // e.g. TLS1_2_VERSION; 0 leaves the library's choice
    bool RequireClientCertificate = false;
};

class TlsServerSession {
public:
    explicit TlsServerSession(const TlsServerOptions& options = {});
    ~TlsServerSession();
    TlsServerSession(const TlsServerSession&) = delete;
    TlsServerSession& operator=(const TlsServerSession&) = delete;

    // Bytes the client sent; drives the handshake on.
    void Receive(const std::string& bytes);
    // What the server wrote since the last call.
    std::string TakeOutput();

    bool HandshakeDone() const { return FHandshakeDone; }
    bool Failed() const { return FFailed; }
    // The server name the client sent (empty without one).
    std::string ServerNameSeen() const;
    int Version() const;

    // One record of application data per call (at most 16384 bytes).
    void Write(const std::string& plaintext);
    // Application data received so far.
    std::string Read();
    bool PeerClosed() const { return FPeerClosed; }
    // A HelloRequest (TLS 1.2 only).
    void RequestRenegotiation();
    // New traffic keys (TLS 1.3 only); with requestPeer the client is asked to update too.
    void KeyUpdate(bool requestPeer);
    void SendCloseNotify();

private:
    void Drive();

    SSL_CTX* FCtx = nullptr;
    SSL* FSsl = nullptr;
    BIO* FIn = nullptr;
    BIO* FOut = nullptr;
    bool FHandshakeDone = false;
    bool FFailed = false;
    bool FPeerClosed = false;
    std::string FReceived;
};

// An in-process TLS peer on 127.0.0.1 that plays a script, for what a real server will not do:
// flights cut into deliveries, records split or bunched, a close notify, a renegotiation.
//
//     testsupport::TlsScriptedServer server;
//     server.Handshake().Send("+OK ready\r\n").Expect("USER alice").Send("+OK\r\n");
//     server.Start();
//     ... connect to server.Host(), server.Port() with TLS ...
//     EXPECT_TRUE(server.WaitFinished());
//
// The steps run on a thread of the server against the first connection. After the last step
// the server reads (and records) what the client sends until the client closes.
class TlsScriptedServer {
public:
    using Milliseconds = std::chrono::milliseconds;

    explicit TlsScriptedServer(TlsServerOptions options = {});
    ~TlsScriptedServer();
    TlsScriptedServer(const TlsScriptedServer&) = delete;
    TlsScriptedServer& operator=(const TlsScriptedServer&) = delete;

    // Bytes as they are, outside TLS.
    TlsScriptedServer& SendPlain(std::string bytes);
    // Waits for bytes from the client and drops them, outside TLS.
    TlsScriptedServer& ReceivePlain();
    // The server's part of the handshake. Each flight goes out in pieces of piece bytes
    // (0: whole), a gap between them; withLastFlight is application data sent in the same
    // write as the end of the handshake.
    TlsScriptedServer& Handshake(std::size_t piece = 0, std::string withLastFlight = {},
                                 Milliseconds gap = Milliseconds(40));
    // One record per text, all in one write.
    TlsScriptedServer& Send(std::vector<std::string> texts);
    TlsScriptedServer& Send(std::string text) { return Send(std::vector{std::move(text)}); }
    // One record cut after cut bytes, the two parts in two writes.
    TlsScriptedServer& SendSplit(std::string text, std::size_t cut,
                                 Milliseconds gap = Milliseconds(40));
    // The next decrypted line from the client; another line is recorded as a problem.
    TlsScriptedServer& Expect(std::string line);
    TlsScriptedServer& CloseNotify();
    TlsScriptedServer& RequestRenegotiation();
    TlsScriptedServer& Pause(Milliseconds duration);
    TlsScriptedServer& Disconnect();

    void Start();
    void Stop();

    std::string Host() const { return "127.0.0.1"; }
    std::uint16_t Port() const { return FPort; }

    bool WaitFinished(Milliseconds limit = Milliseconds(5000));
    std::vector<std::string> Received() const;
    std::vector<std::string> Problems() const;
    bool HandshakeCompleted() const;
    bool ClientClosedTls() const; // the client's close notify arrived
    std::string ServerNameSeen() const;

private:
    struct Step {
        enum class Kind {
            Plain,
            ReceivePlain,
            Handshake,
            Send,
            Split,
            Expect,
            CloseNotify,
            Renegotiate,
            Pause,
            Disconnect
        } Kind;
        std::vector<std::string> Texts;
        std::size_t Size = 0;
        Milliseconds Gap{0};
    };

    TlsScriptedServer& Add(Step step);
    void Run();
    bool RunStep(const Step& step, std::size_t index);
    bool RunHandshake(const Step& step);
    // Waits for bytes from the client and gives them to the session; false on close or stop.
    bool ReceiveSome(Milliseconds limit);
    bool SendAll(const std::string& bytes);
    bool SendInPieces(const std::string& bytes, std::size_t piece, Milliseconds gap);
    bool Sleep(Milliseconds duration);
    bool ReadLine(std::string& line, Milliseconds limit);
    void Problem(std::string text);

    TlsServerOptions FOptions;
    std::unique_ptr<TlsServerSession> FSession;
    std::vector<Step> FSteps;
    int FListener = -1;
    int FClient = -1;
    int FWake[2] = {-1, -1};
    std::uint16_t FPort = 0;
    std::string FPending;
    std::thread FThread;

    mutable std::mutex FLock;
    std::condition_variable FFinishedSignal;
    bool FFinished = false;
    bool FHandshakeCompleted = false;
    bool FClientClosedTls = false;
    std::string FServerName;
    std::vector<std::string> FReceived;
    std::vector<std::string> FProblems;
};

// Splits bytes at TLS record boundaries.
std::string TakeRecord(std::string& bytes);

} // namespace testsupport
