/*
 * Runs the client side of TLS on OpenSSL behind an interface in the style of Windows SSPI and
 * Schannel. It does no network input or output: the caller passes received bytes in and sends what
 * comes out, while two memory BIOs take the place of the socket. InitializeSecurityContext is
 * called until the handshake ends, then EncryptMessage and DecryptMessage work on one record at a
 * time inside the caller's buffers. A fatal error stays in the context, which then refuses further
 * data. The handshake accepts any certificate, so the caller must fetch it and have
 * CertVerifyCertificateChainPolicy judge it before sending anything private.
 */
#include "platform/SecurityLayer.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>

namespace plat {

// Owns the SSL_CTX. SSL_new takes a reference of its own, so a security context can outlive the
// credentials it was made from.
class Credentials {
public:
    explicit Credentials(SSL_CTX* ctx) : Ctx(ctx) {}
    ~Credentials() { SSL_CTX_free(Ctx); }
    SSL_CTX* Ctx;
};

// SSL_free also releases In and Out, which SSL_set_bio handed over, so they must not be freed
// here. The object has to stay at one address, because the message callback keeps a pointer to it.
class SecurityContext {
public:
    ~SecurityContext() { SSL_free(Ssl); }
    SSL* Ssl = nullptr;
    BIO* In = nullptr;  // received bytes, fed one whole record at a time
    BIO* Out = nullptr; // what the SSL object wrote: tokens and records
    SecStatus Failure = SEC_E_OK;
    // Set by ApplyControlToken and never cleared; the next InitializeSecurityContext call acts on
    // it.
    bool ShutdownRequested = false;
    // Set by WatchMessages in the middle of an SSL call, reported and cleared by DecryptMessage.
    bool RenegotiationRequested = false;
};

// Holds one reference to the leaf and one to each certificate of the chain. The free functions
// accept null, so a half-filled object can be destroyed.
class CertificateContext {
public:
    ~CertificateContext() {
        X509_free(Cert);
        sk_X509_pop_free(PeerChain, X509_free);
    }
    X509* Cert = nullptr;
    STACK_OF(X509) * PeerChain = nullptr;
};

class CertificateStore {
public:
    ~CertificateStore() { X509_STORE_free(Store); }
    X509_STORE* Store = nullptr;
};

class CertificateChain {
public:
    // The verification context goes first, since it borrows the store, the leaf and the untrusted
    // list without owning them.
    ~CertificateChain() {
        X509_STORE_CTX_free(Ctx);
        X509_STORE_free(Store);
        X509_free(Leaf);
        sk_X509_pop_free(Untrusted, X509_free);
    }
    X509_STORE_CTX* Ctx = nullptr;
    X509_STORE* Store = nullptr;
    X509* Leaf = nullptr;
    STACK_OF(X509) * Untrusted = nullptr;
};

// The handle classes are defined in this source, so deleting them has to happen here, where their
// destructors are known.
void CredentialsDeleter::operator()(Credentials* credentials) const noexcept {
    delete credentials;
}
void SecurityContextDeleter::operator()(SecurityContext* context) const noexcept {
    delete context;
}
void CertificateContextDeleter::operator()(CertificateContext* certificate) const noexcept {
    delete certificate;
}
void CertificateStoreDeleter::operator()(CertificateStore* store) const noexcept {
    delete store;
}
void CertificateChainDeleter::operator()(CertificateChain* chain) const noexcept {
    delete chain;
}

namespace {

constexpr std::size_t kHeaderLength = SSL3_RT_HEADER_LENGTH;
// The largest record body TLS allows (2^14 plus the expansion a cipher may add).
constexpr std::size_t kMaxRecordBody = SSL3_RT_MAX_PLAIN_LENGTH + 2048;

enum class Framing { Complete, Incomplete, Invalid };

// Looks at the TLS record starting at bytes: its whole length, or how many bytes it lacks.
Framing FrameRecord(const unsigned char* bytes, std::size_t size, std::size_t& length) {
    // Each header byte is checked as soon as it is there, so an answer that is not TLS fails at
    // once instead of waiting for more. Valid types run from 20 to 23, and the major version is 3
    // in SSL 3.0 and TLS alike.
    if (size >= 1 && (bytes[0] < SSL3_RT_CHANGE_CIPHER_SPEC || bytes[0] > SSL3_RT_APPLICATION_DATA))
        return Framing::Invalid;
    if (size >= 2 && bytes[1] != 3)
        return Framing::Invalid;
    if (size < kHeaderLength) {
        length = kHeaderLength;
        return Framing::Incomplete;
    }
    // The length is stored high byte first: 01 2C is a body of 300 bytes, so the whole record
    // takes 305.
    const std::size_t body = (std::size_t{bytes[3]} << 8) | bytes[4];
    if (body > kMaxRecordBody)
        return Framing::Invalid;
    length = kHeaderLength + body;
    return size >= length ? Framing::Complete : Framing::Incomplete;
}

// Addresses are treated apart twice: they are not allowed in the server name extension, and they
// are matched against the address entries of a certificate.
bool IsAddress(const std::string& name) {
    unsigned char address[16];
    return inet_pton(AF_INET, name.c_str(), address) == 1 ||
           inet_pton(AF_INET6, name.c_str(), address) == 1;
}

std::string TakeOutput(BIO* out) {
    // Reading empties the BIO, so each byte is handed out once. BIO_read can return a negative
    // number, hence the max.
    std::string bytes(BIO_ctrl_pending(out), '\0');
    if (!bytes.empty())
        bytes.resize(std::max(0, BIO_read(out, bytes.data(), static_cast<int>(bytes.size()))));
    return bytes;
}

void SetToken(SecBuffer& buffer, const std::string& bytes) {
    buffer.Type = SECBUFFER_TOKEN;
    buffer.Size = static_cast<std::uint32_t>(bytes.size());
    // The old pointer is dropped, not freed, so the caller must have released an earlier token. A
    // new block is the caller's to give back through FreeContextBuffer.
    buffer.Data = nullptr;
    if (!bytes.empty()) {
        auto* block = new char[bytes.size()];
        std::memcpy(block, bytes.data(), bytes.size());
        buffer.Data = block;
    }
}

// The status of an alert the peer sent.
SecStatus AlertStatus(int alert) {
    switch (alert) {
    case SSL_AD_HANDSHAKE_FAILURE:
    case SSL_AD_PROTOCOL_VERSION:
    case SSL_AD_INSUFFICIENT_SECURITY:
        return SEC_E_ALGORITHM_MISMATCH;
    case SSL_AD_BAD_CERTIFICATE:
    case SSL_AD_UNSUPPORTED_CERTIFICATE:
    case SSL_AD_CERTIFICATE_REVOKED:
    case SSL_AD_CERTIFICATE_EXPIRED:
    case SSL_AD_CERTIFICATE_UNKNOWN:
    case SSL_AD_CERTIFICATE_REQUIRED:
        return SEC_E_CERT_UNKNOWN;
    case SSL_AD_UNKNOWN_CA:
        return SEC_E_UNTRUSTED_ROOT;
    case SSL_AD_ACCESS_DENIED:
        return SEC_E_LOGON_DENIED;
    case SSL_AD_BAD_RECORD_MAC:
    case SSL_AD_DECRYPT_ERROR:
        return SEC_E_MESSAGE_ALTERED;
    case SSL_AD_INTERNAL_ERROR:
        return SEC_E_INTERNAL_ERROR;
    default:
        return SEC_E_ILLEGAL_MESSAGE;
    }
}

// A failed SSL call: the context is dead from here on, with the status of what went wrong.
SecStatus Fail(SecurityContext& context, SecStatus fallback) {
    SecStatus status = fallback;
    // The oldest entry names the cause, because the callers clear the queue before the SSL call.
    // An empty queue or another library's error leaves the fallback.
    const unsigned long error = ERR_peek_error();
    if (ERR_GET_LIB(error) == ERR_LIB_SSL) {
        const int reason = ERR_GET_REASON(error);
        // OpenSSL reports a received alert as 1000 plus its number: 1048 is alert 48, unknown CA,
        // and becomes SEC_E_UNTRUSTED_ROOT.
        if (reason >= SSL_AD_REASON_OFFSET && reason < SSL_AD_REASON_OFFSET + 256)
            status = AlertStatus(reason - SSL_AD_REASON_OFFSET);
        else if (reason == SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC)
            status = SEC_E_MESSAGE_ALTERED;
    }
    ERR_clear_error();
    context.Failure = status;
    return status;
}

void WatchMessages(int writing, int, int contentType, const void* bytes, std::size_t size, SSL*,
                   void* arg) {
    // The server's HelloRequest: the one sign of a renegotiation we must refuse.
    if (!writing && contentType == SSL3_RT_HANDSHAKE && size > 0 &&
        static_cast<const unsigned char*>(bytes)[0] == SSL3_MT_HELLO_REQUEST)
        static_cast<SecurityContext*>(arg)->RenegotiationRequested = true;
}

SecStatus NewContext(Credentials& credentials, CtxtHandle& context, const std::string& targetName,
                     SecBuffer& token) {
    auto made = std::make_unique<SecurityContext>();
    made->Ssl = SSL_new(credentials.Ctx);
    made->In = BIO_new(BIO_s_mem());
    made->Out = BIO_new(BIO_s_mem());
    if (!made->Ssl || !made->In || !made->Out) {
        BIO_free(made->In);
        BIO_free(made->Out);
        ERR_clear_error();
        return SEC_E_INTERNAL_ERROR;
    }
    SSL_set_bio(made->Ssl, made->In, made->Out);
    SSL_set_connect_state(made->Ssl);
    SSL_set_msg_callback(made->Ssl, WatchMessages);
    SSL_set_msg_callback_arg(made->Ssl, made.get());
    if (!targetName.empty() && !IsAddress(targetName) &&
        !SSL_set_tlsext_host_name(made->Ssl, targetName.c_str())) {
        ERR_clear_error();
        return SEC_E_TARGET_UNKNOWN;
    }
    ERR_clear_error();
    // Nothing has been received, so the call writes the ClientHello to Out and stops for want of
    // input, which is the expected result here.
    const int rc = SSL_do_handshake(made->Ssl);
    if (rc <= 0 && SSL_get_error(made->Ssl, rc) != SSL_ERROR_WANT_READ)
        return Fail(*made, SEC_E_INTERNAL_ERROR);
    SetToken(token, TakeOutput(made->Out));
    // The caller's handle is set only once the first token exists; after an earlier return it
    // stays empty and the next call starts anew.
    context.reset(made.release());
    return SEC_I_CONTINUE_NEEDED;
}

SecStatus ContinueHandshake(SecurityContext& context, SecBufferDesc input, SecBuffer& token) {
    if (input.empty() || input[0].Type != SECBUFFER_TOKEN)
        return SEC_E_INVALID_TOKEN;
    const auto* bytes = static_cast<const unsigned char*>(input[0].Data);
    const std::size_t size = input[0].Size;
    std::size_t fed = 0;
    int rc = 0;
    for (;;) {
        // SSL_get_error also looks at the thread's error queue, so leftovers of an earlier call
        // could be taken for a failure of this one.
        ERR_clear_error();
        // The handshake is driven before it is fed, so records go in one at a time and only while
        // it still wants input. What follows the last handshake record is then left over for
        // DecryptMessage.
        rc = SSL_do_handshake(context.Ssl);
        if (rc == 1)
            break;
        if (SSL_get_error(context.Ssl, rc) != SSL_ERROR_WANT_READ)
            return Fail(context, SEC_E_INVALID_TOKEN);
        std::size_t length = 0;
        const Framing framing = FrameRecord(bytes + fed, size - fed, length);
        if (framing == Framing::Invalid) {
            ERR_clear_error();
            context.Failure = SEC_E_INVALID_TOKEN;
            return SEC_E_INVALID_TOKEN;
        }
        if (framing == Framing::Incomplete || fed == size)
            break;
        BIO_write(context.In, bytes + fed, static_cast<int>(length));
        fed += length;
    }
    // No whole record was there, so no input was used and the caller must come back with the same
    // bytes and more. Three bytes give 2 missing for the header; a bare header announcing 300
    // bytes gives 300.
    if (fed == 0 && rc != 1) {
        if (input.size() > 1) {
            std::size_t length = 0;
            FrameRecord(bytes, size, length);
            input[1].Type = SECBUFFER_MISSING;
            input[1].Size = static_cast<std::uint32_t>(length - size);
        }
        return SEC_E_INCOMPLETE_MESSAGE;
    }
    // Bytes fed but not read (none unless the handshake ended early) go back as extra.
    const std::size_t unread = BIO_ctrl_pending(context.In);
    (void)BIO_reset(context.In);
    // With 1500 bytes holding records of 600 and 500 and the start of a third, 1100 are fed and
    // 400 are extra. They are the last 400 bytes of the input, and the caller must pass them in
    // again.
    const std::size_t extra = unread + (size - fed);
    if (extra > 0 && input.size() > 1) {
        input[1].Type = SECBUFFER_EXTRA;
        input[1].Size = static_cast<std::uint32_t>(extra);
        input[1].Data = nullptr;
    }
    // A token can come with SEC_E_OK too, such as the client's last handshake message in TLS 1.3,
    // and must still be sent.
    SetToken(token, TakeOutput(context.Out));
    return rc == 1 ? SEC_E_OK : SEC_I_CONTINUE_NEEDED;
}

SecBuffer* FindBuffer(SecBufferDesc buffers, std::uint32_t type) {
    for (auto& buffer : buffers)
        if (buffer.Type == type)
            return &buffer;
    return nullptr;
}

// Groups OpenSSL's verification errors: a certificate that is not valid yet counts as expired, and
// a missing issuer as an untrusted root. Whatever is not listed becomes TRUST_E_FAIL, so no error
// can turn into success.
SecStatus CertificateStatus(int error) {
    switch (error) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
        return CERT_E_EXPIRED;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_UNTRUSTED:
        return CERT_E_UNTRUSTEDROOT;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
        return CERT_E_CN_NO_MATCH;
    case X509_V_ERR_CERT_REVOKED:
        return CERT_E_REVOKED;
    case X509_V_ERR_INVALID_PURPOSE:
        return CERT_E_WRONG_USAGE;
    default:
        return TRUST_E_FAIL;
    }
}

} // namespace

SecStatus
SecurityFunctionTable::EnumerateSecurityPackages(std::vector<SecPkgInfo>& packages) const {
    packages = {SecPkgInfo{kTlsPackageName, "TLS client", 16384}};
    return SEC_E_OK;
}

SecStatus SecurityFunctionTable::QuerySecurityPackageInfo(const std::string& packageName,
                                                          SecPkgInfo& info) const {
    std::vector<SecPkgInfo> packages;
    EnumerateSecurityPackages(packages);
    for (const auto& package : packages)
        if (package.Name == packageName) {
            info = package;
            return SEC_E_OK;
        }
    return SEC_E_SECPKG_NOT_FOUND;
}

SecStatus SecurityFunctionTable::AcquireCredentialsHandle(const std::string& packageName,
                                                          std::uint32_t credentialUse,
                                                          const SchannelCred& authData,
                                                          CredHandle& credentials) const {
    if (packageName != kTlsPackageName)
        return SEC_E_SECPKG_NOT_FOUND;
    if (credentialUse != SECPKG_CRED_OUTBOUND)
        return SEC_E_NO_CREDENTIALS;
    if (authData.Version != SCHANNEL_CRED_VERSION)
        return SEC_E_UNKNOWN_CREDENTIALS;
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx)
        return SEC_E_INTERNAL_ERROR;
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    // A HelloRequest is reported to the caller instead of being answered.
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
    credentials.reset(new Credentials(ctx));
    return SEC_E_OK;
}

SecStatus SecurityFunctionTable::FreeCredentialsHandle(CredHandle& credentials) const {
    if (!credentials)
        return SEC_E_INVALID_HANDLE;
    credentials.reset();
    return SEC_E_OK;
}

SecStatus SecurityFunctionTable::InitializeSecurityContext(
    Credentials* credentials, CtxtHandle& context, const std::string* targetName, std::uint32_t,
    SecBufferDesc input, SecBufferDesc output, std::uint32_t& contextAttr) const {
    contextAttr = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY |
                  ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM;
    if (!credentials || output.empty())
        return SEC_E_INVALID_HANDLE;
    SecBuffer& token = output[0];
    // Emptied first, so that an early return leaves no old pointer in the token for the caller to
    // free again.
    SetToken(token, {});
    if (!context)
        return NewContext(*credentials, context, targetName ? *targetName : std::string(), token);
    // Tested before Failure, so that a context that failed can still hand out what is waiting in
    // Out, such as an alert OpenSSL wrote as it failed.
    if (context->ShutdownRequested) {
        // The close notify, for a context that got as far as being established.
        if (context->Failure == SEC_E_OK && SSL_is_init_finished(context->Ssl)) {
            ERR_clear_error();
            // This only writes the close notify and does not wait for the peer's, so its result is
            // not needed.
            SSL_shutdown(context->Ssl);
            ERR_clear_error();
        }
        SetToken(token, TakeOutput(context->Out));
        return SEC_E_OK;
    }
    if (context->Failure != SEC_E_OK)
        return context->Failure;
    return ContinueHandshake(*context, input, token);
}

SecStatus SecurityFunctionTable::DeleteSecurityContext(CtxtHandle& context) const {
    if (!context)
        return SEC_E_INVALID_HANDLE;
    context.reset();
    return SEC_E_OK;
}

SecStatus SecurityFunctionTable::ApplyControlToken(SecurityContext* context,
                                                   SecBufferDesc input) const {
    if (!context)
        return SEC_E_INVALID_HANDLE;
    std::uint32_t control = 0;
    if (input.empty() || input[0].Type != SECBUFFER_TOKEN || input[0].Size != sizeof control)
        return SEC_E_INVALID_TOKEN;
    std::memcpy(&control, input[0].Data, sizeof control);
    if (control != SCHANNEL_SHUTDOWN)
        return SEC_E_UNSUPPORTED_FUNCTION;
    // Only notes the wish. From now on EncryptMessage refuses data, and the close notify is
    // produced by the next InitializeSecurityContext call.
    context->ShutdownRequested = true;
    return SEC_E_OK;
}

SecStatus SecurityFunctionTable::QueryStreamSizes(SecurityContext* context,
                                                  SecPkgContext_StreamSizes& sizes) const {
    if (!context)
        return SEC_E_INVALID_HANDLE;
    // Header and trailer are the room the caller leaves around its data for EncryptMessage, which
    // accepts at most MaximumMessage bytes at a time.
    sizes.Header = kHeaderLength;
    sizes.Trailer = SSL3_RT_MAX_ENCRYPTED_OVERHEAD;
    sizes.MaximumMessage = SSL3_RT_MAX_PLAIN_LENGTH;
    sizes.Buffers = 4;
    sizes.BlockSize = 16;
    return SEC_E_OK;
}

SecStatus SecurityFunctionTable::QueryRemoteCertificate(SecurityContext* context,
                                                        CertContextHandle& certificate) const {
    if (!context)
        return SEC_E_INVALID_HANDLE;
    // This call returns a reference that the handle must release. The chain below is only borrowed
    // from the SSL object, so its certificates gain references of their own.
    X509* cert = SSL_get1_peer_certificate(context->Ssl);
    if (!cert)
        return SEC_E_NO_CREDENTIALS;
    certificate.reset(new CertificateContext);
    certificate->Cert = cert;
    if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(context->Ssl))
        certificate->PeerChain = X509_chain_up_ref(chain);
    return SEC_E_OK;
}

SecStatus SecurityFunctionTable::QueryLocalCertificate(SecurityContext* context,
                                                       CertContextHandle& certificate) const {
    certificate.reset();
    return context ? SEC_E_NO_CREDENTIALS : SEC_E_INVALID_HANDLE; // we never send one
}

SecStatus SecurityFunctionTable::EncryptMessage(SecurityContext* context,
                                                SecBufferDesc buffers) const {
    if (!context)
        return SEC_E_INVALID_HANDLE;
    SecBuffer* header = FindBuffer(buffers, SECBUFFER_STREAM_HEADER);
    SecBuffer* data = FindBuffer(buffers, SECBUFFER_DATA);
    SecBuffer* trailer = FindBuffer(buffers, SECBUFFER_STREAM_TRAILER);
    // A record holds at most 16384 bytes of plaintext, so within this limit one call makes one
    // data record.
    if (!header || !data || !trailer || header->Size < kHeaderLength || data->Size == 0 ||
        data->Size > SSL3_RT_MAX_PLAIN_LENGTH)
        return SEC_E_INVALID_TOKEN;
    if (context->Failure != SEC_E_OK)
        return context->Failure;
    if (context->ShutdownRequested || !SSL_is_init_finished(context->Ssl))
        return SEC_E_CONTEXT_EXPIRED;
    ERR_clear_error();
    const int rc = SSL_write(context->Ssl, data->Data, static_cast<int>(data->Size));
    if (rc != static_cast<int>(data->Size))
        return Fail(*context, SEC_E_INTERNAL_ERROR);
    // Everything written goes out in order: the record, behind anything the context had
    // to send first (a key update). It is laid over header, data and trailer room.
    const std::string record = TakeOutput(context->Out);
    // Cipher overhead varies, so the real size is checked against the room offered. A record that
    // does not fit is lost after OpenSSL has counted it, and the peer would miss it in the
    // sequence, so the context cannot go on.
    if (record.size() < kHeaderLength + data->Size ||
        record.size() > kHeaderLength + data->Size + trailer->Size) {
        context->Failure = SEC_E_INTERNAL_ERROR;
        return SEC_E_BUFFER_TOO_SMALL;
    }
    // With TLS 1.3 and AES-GCM, 100 bytes of data give a record of 122: 5 go to the header, 100 to
    // the data buffer, and the rest is 17, for one type byte and a 16-byte tag. The split follows
    // the room, not the meaning of the bytes, so the three parts must be sent together and in this
    // order.
    const std::size_t rest = record.size() - kHeaderLength - data->Size;
    std::memcpy(header->Data, record.data(), kHeaderLength);
    std::memcpy(data->Data, record.data() + kHeaderLength, data->Size);
    if (rest > 0)
        std::memcpy(trailer->Data, record.data() + kHeaderLength + data->Size, rest);
    header->Size = kHeaderLength;
    trailer->Size = static_cast<std::uint32_t>(rest);
    return SEC_E_OK;
}

SecStatus SecurityFunctionTable::DecryptMessage(SecurityContext* context,
                                                SecBufferDesc buffers) const {
    if (!context)
        return SEC_E_INVALID_HANDLE;
    if (buffers.size() < 4 || buffers[0].Type != SECBUFFER_DATA)
        return SEC_E_INVALID_TOKEN;
    auto* bytes = static_cast<unsigned char*>(buffers[0].Data);
    const std::size_t size = buffers[0].Size;
    // Cleared before the returns below, so the caller does not find results of an earlier record
    // here.
    for (std::size_t i = 1; i < buffers.size(); ++i)
        buffers[i] = SecBuffer{};
    if (context->Failure != SEC_E_OK)
        return context->Failure;
    std::size_t length = 0;
    switch (FrameRecord(bytes, size, length)) {
    case Framing::Invalid:
        context->Failure = SEC_E_INVALID_TOKEN;
        return SEC_E_INVALID_TOKEN;
    case Framing::Incomplete:
        // The bytes themselves stay untouched: 200 bytes of a 305-byte record give 105 missing,
        // and the caller tries again with the longer input.
        buffers[0].Type = SECBUFFER_MISSING;
        buffers[0].Size = static_cast<std::uint32_t>(length - size);
        return SEC_E_INCOMPLETE_MESSAGE;
    case Framing::Complete:
        break;
    }
    // What follows the record is pointed at, not copied, and is reported with failures as well. It
    // lies in the caller's own buffer and must be passed in again.
    if (size > length)
        buffers[3] =
            SecBuffer{static_cast<std::uint32_t>(size - length), SECBUFFER_EXTRA, bytes + length};
    // Nothing the peer sends after its close notify counts.
    if (SSL_get_shutdown(context->Ssl) & SSL_RECEIVED_SHUTDOWN) {
        buffers[0] = SecBuffer{static_cast<std::uint32_t>(length), SECBUFFER_STREAM_HEADER, bytes};
        return SEC_I_CONTEXT_EXPIRED;
    }
    BIO_write(context->In, bytes, static_cast<int>(length));
    std::string plaintext;
    SecStatus status = SEC_E_OK;
    // Reads until OpenSSL wants more input. A record can give no plaintext at all, as a session
    // ticket or a key update does; the loop then ends with SEC_E_OK and no data.
    for (;;) {
        char chunk[SSL3_RT_MAX_PLAIN_LENGTH];
        ERR_clear_error();
        const int rc = SSL_read(context->Ssl, chunk, sizeof chunk);
        if (rc > 0) {
            plaintext.append(chunk, static_cast<std::size_t>(rc));
            continue;
        }
        const int error = SSL_get_error(context->Ssl, rc);
        if (error == SSL_ERROR_ZERO_RETURN)
            status = SEC_I_CONTEXT_EXPIRED;
        else if (error != SSL_ERROR_WANT_READ)
            return Fail(*context, SEC_E_DECRYPT_FAILURE);
        break;
    }
    // The record must be used up entirely, and its plaintext cannot be longer than its body; this
    // keeps the copy below inside the record.
    if (BIO_ctrl_pending(context->In) != 0 || plaintext.size() > length - kHeaderLength) {
        context->Failure = SEC_E_INTERNAL_ERROR;
        return SEC_E_INTERNAL_ERROR;
    }
    // WatchMessages saw the HelloRequest during the reads above. This status replaces the one from
    // the loop.
    if (context->RenegotiationRequested) {
        context->RenegotiationRequested = false;
        status = SEC_I_RENEGOTIATE;
    }
    // In place: header, plaintext, then what is left of the record as trailer.
    std::memcpy(bytes + kHeaderLength, plaintext.data(), plaintext.size());
    // An unpadded 305-byte record of TLS 1.3 with AES-GCM gives header 5, data 283 at offset 5 and
    // trailer 17 at offset 288. The data points into the caller's buffer, so it must be used
    // before that is overwritten.
    buffers[0] =
        SecBuffer{static_cast<std::uint32_t>(kHeaderLength), SECBUFFER_STREAM_HEADER, bytes};
    if (!plaintext.empty())
        buffers[1] = SecBuffer{static_cast<std::uint32_t>(plaintext.size()), SECBUFFER_DATA,
                               bytes + kHeaderLength};
    buffers[2] = SecBuffer{static_cast<std::uint32_t>(length - kHeaderLength - plaintext.size()),
                           SECBUFFER_STREAM_TRAILER, bytes + kHeaderLength + plaintext.size()};
    return status;
}

SecStatus SecurityFunctionTable::FreeContextBuffer(void* buffer) const {
    // Matches the new char[] in SetToken, so only token pointers may come here; null does nothing.
    delete[] static_cast<char*>(buffer);
    return SEC_E_OK;
}

const SecurityFunctionTable* InitSecurityInterface() {
    static const SecurityFunctionTable functions;
    return OPENSSL_init_ssl(0, nullptr) == 1 ? &functions : nullptr;
}

CertStoreHandle CertOpenSystemStore() {
    X509_STORE* store = X509_STORE_new();
    // Uses OpenSSL's default certificate file and folder, which the SSL_CERT_FILE and SSL_CERT_DIR
    // variables can replace.
    if (!store || X509_STORE_set_default_paths(store) != 1) {
        X509_STORE_free(store);
        ERR_clear_error();
        return nullptr;
    }
    CertStoreHandle handle(new CertificateStore);
    handle->Store = store;
    return handle;
}

bool CertGetCertificateChain(CertificateStore& store, const CertificateContext& certificate,
                             CertChainHandle& chain) {
    CertChainHandle made(new CertificateChain);
    made->Ctx = X509_STORE_CTX_new();
    // Each reference is taken before its pointer is stored in made, so an early return releases
    // just what was really taken and leaves the caller's chain as it was.
    if (!made->Ctx || X509_STORE_up_ref(store.Store) != 1)
        return false;
    made->Store = store.Store;
    if (X509_up_ref(certificate.Cert) != 1)
        return false;
    made->Leaf = certificate.Cert;
    if (certificate.PeerChain && !(made->Untrusted = X509_chain_up_ref(certificate.PeerChain)))
        return false;
    chain = std::move(made);
    return true;
}

// There are two results: false means that the check could not be run and policyError says nothing;
// true means that policyError holds the verdict, which may be a refusal. A caller must look at
// both.
bool CertVerifyCertificateChainPolicy(CertificateChain& chain, const std::string& serverName,
                                      SecStatus& policyError) {
    // Clears what an earlier verification left, so one chain can be checked again, against another
    // name for instance.
    X509_STORE_CTX_cleanup(chain.Ctx);
    if (X509_STORE_CTX_init(chain.Ctx, chain.Store, chain.Leaf, chain.Untrusted) != 1 ||
        X509_STORE_CTX_set_purpose(chain.Ctx, X509_PURPOSE_SSL_SERVER) != 1) {
        ERR_clear_error();
        return false;
    }
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(chain.Ctx);
    // An empty name would switch the name check off.
    bool named = false;
    if (IsAddress(serverName))
        named = X509_VERIFY_PARAM_set1_ip_asc(param, serverName.c_str()) == 1;
    else if (!serverName.empty())
        named = X509_VERIFY_PARAM_set1_host(param, serverName.c_str(), serverName.size()) == 1;
    if (!named) {
        ERR_clear_error();
        policyError = CERT_E_CN_NO_MATCH;
        return true;
    }
    // A wildcard must stand for a whole label: * may match www1, but www* may not.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    const int rc = X509_verify_cert(chain.Ctx);
    ERR_clear_error();
    if (rc < 0)
        return false;
    policyError = rc == 1 ? SEC_E_OK : CertificateStatus(X509_STORE_CTX_get_error(chain.Ctx));
    return true;
}

namespace {

std::string NameText(X509_NAME* name) {
    // The first common name is preferred. A name without one, or with an empty one, is given whole
    // on one line, cut to the size of the buffer.
    int at = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
    if (at >= 0) {
        unsigned char* utf8 = nullptr;
        int length =
            ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at)));
        std::string text = length > 0 ? std::string(reinterpret_cast<char*>(utf8), length) : "";
        OPENSSL_free(utf8);
        if (!text.empty())
            return text;
    }
    char line[512] = {};
    X509_NAME_oneline(name, line, sizeof line);
    return line;
}

std::time_t TimeOf(const ASN1_TIME* time) {
    // Certificate times are in UTC, which timegm expects; mktime would read the parts as local
    // time. A missing or unreadable time gives 0.
    std::tm parts{};
    if (!time || ASN1_TIME_to_tm(time, &parts) != 1)
        return 0;
    return timegm(&parts);
}

} // namespace

// Nothing is verified here, so the result describes what the certificate claims, not whether it
// holds.
CertificateFacts CertDescribe(const CertificateContext& certificate) {
    CertificateFacts facts;
    X509* cert = certificate.Cert;
    if (!cert)
        return facts;
    auto* names =
        static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
        if (name->type == GEN_DNS) {
            const ASN1_STRING* dns = name->d.dNSName;
            facts.Names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                                     ASN1_STRING_length(dns));
        } else if (name->type == GEN_IPADD) {
            const ASN1_OCTET_STRING* ip = name->d.iPAddress;
            char text[INET6_ADDRSTRLEN] = {};
            int family = ASN1_STRING_length(ip) == 16 ? AF_INET6 : AF_INET;
            if (inet_ntop(family, ASN1_STRING_get0_data(ip), text, sizeof text))
                facts.Names.emplace_back(text);
        }
    }
    GENERAL_NAMES_free(names);
    // The common name counts only when the alternative names gave no DNS name or address.
    if (facts.Names.empty()) {
        std::string common = NameText(X509_get_subject_name(cert));
        if (!common.empty())
            facts.Names.push_back(common);
    }
    facts.Issuer = NameText(X509_get_issuer_name(cert));
    facts.NotBefore = TimeOf(X509_get0_notBefore(cert));
    facts.NotAfter = TimeOf(X509_get0_notAfter(cert));
    ERR_clear_error();
    return facts;
}

} // namespace plat
