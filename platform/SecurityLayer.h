#pragma once

// Client-side TLS in the manner of a security support provider: credentials, a security
// context that turns received bytes into tokens and plaintext, record encryption with fixed
// stream sizes, and a certificate check that answers with certificate statuses. Built on
// OpenSSL; the context runs one SSL object over a pair of memory BIOs, so no socket is involved.
// The calls are not locked: whoever shares one context between threads serialises the calls.

#include <cstdint>
#include <ctime>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace plat {

using SecStatus = std::int32_t;

constexpr SecStatus SEC_E_OK = 0;
constexpr SecStatus SEC_I_CONTINUE_NEEDED = 0x00090312;
constexpr SecStatus SEC_I_COMPLETE_NEEDED = 0x00090313;
constexpr SecStatus SEC_I_CONTEXT_EXPIRED = 0x00090317;
constexpr SecStatus SEC_I_INCOMPLETE_CREDENTIALS = 0x00090320;
constexpr SecStatus SEC_I_RENEGOTIATE = 0x00090321;

constexpr SecStatus SecError(std::uint32_t code) {
    return static_cast<SecStatus>(code);
}
constexpr SecStatus SEC_E_INVALID_HANDLE = SecError(0x80090301);
constexpr SecStatus SEC_E_UNSUPPORTED_FUNCTION = SecError(0x80090302);
constexpr SecStatus SEC_E_TARGET_UNKNOWN = SecError(0x80090303);
constexpr SecStatus SEC_E_INTERNAL_ERROR = SecError(0x80090304);
constexpr SecStatus SEC_E_SECPKG_NOT_FOUND = SecError(0x80090305);
constexpr SecStatus SEC_E_INVALID_TOKEN = SecError(0x80090308);
constexpr SecStatus SEC_E_LOGON_DENIED = SecError(0x8009030C);
constexpr SecStatus SEC_E_UNKNOWN_CREDENTIALS = SecError(0x8009030D);
constexpr SecStatus SEC_E_NO_CREDENTIALS = SecError(0x8009030E);
constexpr SecStatus SEC_E_MESSAGE_ALTERED = SecError(0x8009030F);
constexpr SecStatus SEC_E_CONTEXT_EXPIRED = SecError(0x80090317);
constexpr SecStatus SEC_E_INCOMPLETE_MESSAGE = SecError(0x80090318);
constexpr SecStatus SEC_E_BUFFER_TOO_SMALL = SecError(0x80090321);
constexpr SecStatus SEC_E_UNTRUSTED_ROOT = SecError(0x80090325);
constexpr SecStatus SEC_E_ILLEGAL_MESSAGE = SecError(0x80090326);
constexpr SecStatus SEC_E_CERT_UNKNOWN = SecError(0x80090327);
constexpr SecStatus SEC_E_DECRYPT_FAILURE = SecError(0x80090330);
constexpr SecStatus SEC_E_ALGORITHM_MISMATCH = SecError(0x80090331);

// Certificate statuses of the chain policy check.
constexpr SecStatus CERT_E_EXPIRED = SecError(0x800B0101);
constexpr SecStatus CERT_E_UNTRUSTEDROOT = SecError(0x800B0109);
constexpr SecStatus TRUST_E_FAIL = SecError(0x800B010B);
constexpr SecStatus CERT_E_REVOKED = SecError(0x800B010C);
constexpr SecStatus CERT_E_CN_NO_MATCH = SecError(0x800B010F);
constexpr SecStatus CERT_E_WRONG_USAGE = SecError(0x800B0110);

constexpr bool SecFailed(SecStatus status) {
    return status < 0;
}

enum SecBufferType : std::uint32_t {
    SECBUFFER_EMPTY = 0,
    SECBUFFER_DATA = 1,
    SECBUFFER_TOKEN = 2,
    SECBUFFER_MISSING = 4,
    SECBUFFER_EXTRA = 5,
    SECBUFFER_STREAM_TRAILER = 6,
    SECBUFFER_STREAM_HEADER = 7,
};

// One buffer of a call. Input buffers point into the caller's memory; an output token is
// allocated by the provider and released with FreeContextBuffer.
struct SecBuffer {
    std::uint32_t Size = 0;
    std::uint32_t Type = SECBUFFER_EMPTY;
    void* Data = nullptr;
};
using SecBufferDesc = std::span<SecBuffer>;

struct SecPkgInfo {
    std::string Name;
    std::string Comment;
    std::uint32_t MaxToken = 0;
};

// The one package this provider offers.
inline constexpr const char* kTlsPackageName = "OpenSSL TLS";

constexpr std::uint32_t SECPKG_CRED_OUTBOUND = 2;
constexpr std::uint32_t SCHANNEL_CRED_VERSION = 4;
constexpr std::uint32_t SCH_CRED_MANUAL_CRED_VALIDATION = 0x08;
constexpr std::uint32_t SCH_CRED_USE_DEFAULT_CREDS = 0x40;
constexpr std::uint32_t SCHANNEL_SHUTDOWN = 1;

// Versions and ciphers stay at the system's defaults; the server's certificate is never
// judged during the handshake but by the caller afterwards (CertVerifyCertificateChainPolicy).
struct SchannelCred {
    std::uint32_t Version = 0;
    std::uint32_t Flags = 0;
};

constexpr std::uint32_t ISC_REQ_REPLAY_DETECT = 0x4;
constexpr std::uint32_t ISC_REQ_SEQUENCE_DETECT = 0x8;
constexpr std::uint32_t ISC_REQ_CONFIDENTIALITY = 0x10;
constexpr std::uint32_t ISC_REQ_ALLOCATE_MEMORY = 0x100;
constexpr std::uint32_t ISC_REQ_EXTENDED_ERROR = 0x4000;
constexpr std::uint32_t ISC_REQ_STREAM = 0x8000;
// Never returned: a failed step gives its status and no alert token to send.
constexpr std::uint32_t ISC_RET_EXTENDED_ERROR = 0x4000;

struct SecPkgContext_StreamSizes {
    std::uint32_t Header = 0;
    std::uint32_t Trailer = 0;
    std::uint32_t MaximumMessage = 0;
    std::uint32_t Buffers = 0;
    std::uint32_t BlockSize = 0;
};

class Credentials;
class SecurityContext;
class CertificateContext;
class CertificateStore;
class CertificateChain;

struct CredentialsDeleter {
    void operator()(Credentials* credentials) const noexcept;
};
struct SecurityContextDeleter {
    void operator()(SecurityContext* context) const noexcept;
};
struct CertificateContextDeleter {
    void operator()(CertificateContext* certificate) const noexcept;
};
struct CertificateStoreDeleter {
    void operator()(CertificateStore* store) const noexcept;
};
struct CertificateChainDeleter {
    void operator()(CertificateChain* chain) const noexcept;
};
using CredHandle = std::unique_ptr<Credentials, CredentialsDeleter>;
using CtxtHandle = std::unique_ptr<SecurityContext, SecurityContextDeleter>;
using CertContextHandle = std::unique_ptr<CertificateContext, CertificateContextDeleter>;
using CertStoreHandle = std::unique_ptr<CertificateStore, CertificateStoreDeleter>;
using CertChainHandle = std::unique_ptr<CertificateChain, CertificateChainDeleter>;

// The provider's operations. A null context or credentials handle gives SEC_E_INVALID_HANDLE.
class SecurityFunctionTable {
public:
    SecStatus EnumerateSecurityPackages(std::vector<SecPkgInfo>& packages) const;
    SecStatus QuerySecurityPackageInfo(const std::string& packageName, SecPkgInfo& info) const;
    SecStatus AcquireCredentialsHandle(const std::string& packageName, std::uint32_t credentialUse,
                                       const SchannelCred& authData, CredHandle& credentials) const;
    SecStatus FreeCredentialsHandle(CredHandle& credentials) const;
    // With an empty context: makes the context for targetName (sent as SNI unless it is an
    // IPv4 address) and answers the first token. Otherwise input[0] is a SECBUFFER_TOKEN of
    // received bytes, consumed whole TLS records at a time: none complete gives
    // SEC_E_INCOMPLETE_MESSAGE and consumes nothing; bytes left unconsumed are counted by
    // input[1] turned SECBUFFER_EXTRA. output[0] receives the token to send (may be empty).
    // After ApplyControlToken(SCHANNEL_SHUTDOWN) the token is the close notify.
    SecStatus InitializeSecurityContext(Credentials* credentials, CtxtHandle& context,
                                        const std::string* targetName, std::uint32_t contextReq,
                                        SecBufferDesc input, SecBufferDesc output,
                                        std::uint32_t& contextAttr) const;
    SecStatus DeleteSecurityContext(CtxtHandle& context) const;
    SecStatus ApplyControlToken(SecurityContext* context, SecBufferDesc input) const;
    SecStatus QueryStreamSizes(SecurityContext* context, SecPkgContext_StreamSizes& sizes) const;
    SecStatus QueryRemoteCertificate(SecurityContext* context,
                                     CertContextHandle& certificate) const;
    SecStatus QueryLocalCertificate(SecurityContext* context, CertContextHandle& certificate) const;
    // buffers: SECBUFFER_STREAM_HEADER, SECBUFFER_DATA (the plaintext, at most the maximum
    // message), SECBUFFER_STREAM_TRAILER with room; the record is written over the three in
    // order and the trailer's size is set to what it took.
    SecStatus EncryptMessage(SecurityContext* context, SecBufferDesc buffers) const;
    // buffers[0] is SECBUFFER_DATA over received bytes; one record is decrypted in place.
    // Answers: SEC_E_OK with a SECBUFFER_DATA buffer of plaintext (none when the record had no
    // application data); SEC_E_INCOMPLETE_MESSAGE with a SECBUFFER_MISSING count, nothing
    // consumed; SEC_I_CONTEXT_EXPIRED on a close notify; SEC_I_RENEGOTIATE when the peer asks
    // for a new handshake. Bytes after the record are counted by a SECBUFFER_EXTRA buffer.
    SecStatus DecryptMessage(SecurityContext* context, SecBufferDesc buffers) const;
    SecStatus FreeContextBuffer(void* buffer) const;
};

// The provider's function table; null when the TLS library cannot be initialised.
const SecurityFunctionTable* InitSecurityInterface();

// Certificate check. The system store is the system's trust store (OpenSSL's default verify
// paths, SSL_CERT_FILE and SSL_CERT_DIR included). The chain is built from the peer's
// certificate with the certificates the peer sent as untrusted helpers.
CertStoreHandle CertOpenSystemStore();
bool CertGetCertificateChain(CertificateStore& store, const CertificateContext& certificate,
                             CertChainHandle& chain);
// What a person is told of a server's certificate.
struct CertificateFacts {
    std::vector<std::string> Names; // the DNS and IP subject alternative names, else the CN
    std::string Issuer;             // the issuer's common name, else its whole name
    std::time_t NotBefore = 0;      // UTC; 0 when unreadable
    std::time_t NotAfter = 0;
};
CertificateFacts CertDescribe(const CertificateContext& certificate);
// Verifies the chain for a TLS server named serverName (an IPv4 address is matched as an
// address, anything else as a host name). false when the check could not be made; otherwise
// policyError is 0 or one of the CERT_E_ statuses (TRUST_E_FAIL for the rest).
bool CertVerifyCertificateChainPolicy(CertificateChain& chain, const std::string& serverName,
                                      SecStatus& policyError);

} // namespace plat
