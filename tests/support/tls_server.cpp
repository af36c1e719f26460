#include "support/tls_server.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <stdexcept>

TlsServerSession::TlsServerSession(const TlsServerOptions& options) {
    FCtx = SSL_CTX_new(TLS_server_method());
    if (!FCtx ||
        SSL_CTX_use_certificate_chain_file(FCtx, options.Certificate.CertFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(FCtx, options.Certificate.KeyFile.c_str(), SSL_FILETYPE_PEM) !=
            1)
        throw std::runtime_error("test TLS server: certificate");
    if (options.MaxVersion)
        SSL_CTX_set_max_proto_version(FCtx, options.MaxVersion);
    if (options.RequireClientCertificate)
        SSL_CTX_set_verify(FCtx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    FSsl = SSL_new(FCtx);
    FIn = BIO_new(BIO_s_mem());
    FOut = BIO_new(BIO_s_mem());
    SSL_set_bio(FSsl, FIn, FOut);
    SSL_set_accept_state(FSsl);
}

TlsServerSession::~TlsServerSession() {
    SSL_free(FSsl);
    SSL_CTX_free(FCtx);
}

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
        ERR_clear_error();
        break;
    }
}

void TlsServerSession::Receive(const std::string& bytes) {
    BIO_write(FIn, bytes.data(), static_cast<int>(bytes.size()));
    Drive();
}

std::string TlsServerSession::TakeOutput() {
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
    if (SSL_renegotiate(FSsl) != 1)
        throw std::runtime_error("test TLS server: renegotiate");
    SSL_do_handshake(FSsl);
    ERR_clear_error();
}

void TlsServerSession::SendCloseNotify() {
    SSL_shutdown(FSsl);
    ERR_clear_error();
}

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
