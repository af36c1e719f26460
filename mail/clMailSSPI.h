#pragma once

// The secure channel: the TLS state of one connection at a time, driven by the socket worker
// through step codes, on the platform's security layer.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Exception.h"
#include "platform/SecurityLayer.h"

class ESSPIException : public Exception {
public:
    using Exception::Exception;
};

// What each operation of the channel answers; the worker keeps the last one in FTLSStep.
enum TclTLSStep : std::uint8_t {
    tsComplete = 0,           // handshake complete, or all held bytes decrypted
    tsUnhandled = 1,          // the handshake loop ended on a status it does not handle
    tsClosed = 2,             // renegotiation asked for, or the channel closed
    tsSendToken = 3,          // a token to send replaces the held bytes
    tsTokenSent = 4,          // (worker) token sent; received bytes go to the handshake
    tsNeedMore = 5,           // more handshake bytes needed; the held bytes stay
    tsCloseToken = 6,         // a closing token to send is in the buffer
    tsContinue = 7,           // only inside the handshake step
    tsExpired = 8,            // decrypted, and the server closed its side
    tsIncomplete = 9,         // nothing decrypted; the held bytes wait for more
    tsCompleteWithData = 10,  // handshake complete, the bytes behind it are in the buffer
    tsDecryptedWithRest = 11, // plaintext produced, an undecrypted remainder apart
};

// The channel's own codes of failure, beside the platform's statuses.
constexpr plat::SecStatus sspiNoLibrary = -1;
constexpr plat::SecStatus sspiNoInitRoutine = -2;
constexpr plat::SecStatus sspiNoFunctionTable = -3;
constexpr plat::SecStatus sspiAcquireCredentialsFailed = -4;
constexpr plat::SecStatus sspiNoPackage = -5;
constexpr plat::SecStatus sspiQueryFailed = -6;
constexpr plat::SecStatus sspiNoClientCertificate = -7;
constexpr plat::SecStatus sspiAuthenticationFailed = -11;
constexpr plat::SecStatus sspiOutOfMemory = 20;

// The text of a status of the security layer, of a certificate check or of the channel.
std::string StatusText(plat::SecStatus status);

// The step code of a status; every status but the six handled ones raises ESSPIException.
std::uint8_t MapStatus(plat::SecStatus status);

class TclSecurityFunctionsCaller {
public:
    // When failed: records status and answers MapStatus(status), which raises for the rest.
    std::uint8_t Check(bool failed, plat::SecStatus status);
    // Records the status of a platform call and maps it.
    std::uint8_t Call(plat::SecStatus status);
    void EnumeratePackages(std::vector<plat::SecPkgInfo>& packages);

    const plat::SecurityFunctionTable* FFunctions = nullptr; // not owned
    plat::SecStatus FLastStatus = plat::SEC_E_OK;
};

class TclMailSSPI {
public:
    TclMailSSPI();
    ~TclMailSSPI();
    TclMailSSPI(const TclMailSSPI&) = delete;
    TclMailSSPI& operator=(const TclMailSSPI&) = delete;

    void SetTargetName(const std::string& name) { FTargetName = name; }
    const std::string& TargetName() const { return FTargetName; }

    void OpenChannel();
    // One step of the handshake on the held bytes (a heap block and its size).
    std::uint8_t HandshakeStep(char*& buffer, std::int32_t& size);
    // TLS records of length bytes of data, in a new block.
    std::uint8_t Encrypt(const char* data, std::int32_t length, std::int32_t& size, char*& buffer);
    // Decrypts the held bytes in place; on tsDecryptedWithRest the remainder comes apart.
    std::uint8_t Decrypt(char*& buffer, std::int32_t& size, std::int32_t& extraSize,
                         char*& extraBuffer);
    // Closes the channel; on tsCloseToken the closing token is in a new block.
    std::uint8_t CloseChannel(char*& buffer, std::int32_t& size);

    plat::SecStatus LastStatus() const { return FCaller->FLastStatus; }
    bool ServerAuthenticated() const { return FServerAuthenticated; }
    // The server's certificate of the last handshake, for the text of a failed check. Any
    // thread.
    plat::CertificateFacts PeerCertificate() const;

    // A handshake whose last step gave a token to send (TLS 1.3 ends with the client's
    // Finished) is complete once that token is sent. Then TakeRemainder hands over the bytes
    // that followed the handshake: tsCompleteWithData when there were some, else tsComplete.
    bool HandshakeComplete() const { return FHandshakeComplete; }
    std::uint8_t TakeRemainder(char*& buffer, std::int32_t& size);

private:
    void LoadSecurityInterface();
    void ChoosePackage();
    std::uint8_t FirstHandshakeStep(char*& buffer, std::int32_t& size);
    void AuthenticateServer();
    void CheckBreak() const;
    void ReleaseConnection();

    std::unique_ptr<TclSecurityFunctionsCaller> FCaller;
    std::atomic<bool> FBreak{false};
    bool FServerAuthenticated = false;
    bool FFirstStep = true;
    bool FHandshakeComplete = false;
    std::string FHandshakeRemainder;
    std::int32_t FPackageIndex = -1;
    std::string FTargetName;
    plat::SchannelCred FCredData;
    plat::CredHandle FCredentials;
    plat::CtxtHandle FContext;
    plat::CertContextHandle FRemoteCert;
    plat::CertContextHandle FLocalCert;
    plat::CertStoreHandle FCertStore;
    const plat::SecurityFunctionTable* FFunctions = nullptr;
    plat::SecPkgContext_StreamSizes FStreamSizes;
    // The owner thread encrypts while the worker thread decrypts and handshakes: one context,
    // one caller at a time.
    std::mutex FLock;
    plat::CertificateFacts FPeerFacts;
    mutable std::mutex FFactsLock;
};
