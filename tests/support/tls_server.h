#pragma once

// The server side of TLS for tests, on OpenSSL over memory BIOs: bytes from the client go
// in with Receive, and what the server has to send comes out of TakeOutput, so a test decides
// how the server's bytes are cut into deliveries.

#include <string>

#include "support/test_certificates.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct bio_st BIO;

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

// Splits bytes at TLS record boundaries.
std::string TakeRecord(std::string& bytes);
