/*
 * Builds P-256 keys and X.509 certificates with OpenSSL and writes them as PEM files into a fresh
 * folder under /tmp. Authority and Server choose lifetimes and extensions, Issue builds and signs,
 * and Save writes certificate and key. All of it runs in the constructor of one static object, so
 * the first call of Get does the work and the folder goes when that object is destroyed at process
 * exit.
 */
#include "support/test_certificates.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <vector>

namespace testsupport {

namespace {

// Plain pointers without a destructor: copies share the same key and certificate, so only one copy
// may be given to Free.
struct Issued {
    EVP_PKEY* Key = nullptr;
    X509* Cert = nullptr;
};

void Require(bool ok, const char* what) {
    if (!ok)
        throw std::runtime_error(std::string("test certificates: ") + what);
}

constexpr long kDay = 24 * 60 * 60;

// A P-256 key and a certificate signed by issuer (self-signed when issuer has no key).
Issued Issue(const std::string& commonName, const Issued* issuer, long notBefore, long notAfter,
             const std::vector<std::pair<int, std::string>>& extensions) {
    // One counter serves all issuers, so two certificates of the same authority do not share a
    // serial number.
    static long serial = 1;
    Issued made;
    made.Key = EVP_EC_gen("P-256");
    made.Cert = X509_new();
    Require(made.Key && made.Cert, "key");
    // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
    X509_set_version(made.Cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(made.Cert), serial++);
    // Both limits are offsets in seconds from now; -kDay, for example, is -86400 and starts the
    // validity yesterday.
    X509_gmtime_adj(X509_getm_notBefore(made.Cert), notBefore);
    X509_gmtime_adj(X509_getm_notAfter(made.Cert), notAfter);
    X509_set_pubkey(made.Cert, made.Key);
    X509_NAME* name = X509_get_subject_name(made.Cert);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Vantrel tests"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1,
                               0);
    // Without an issuer the certificate signs itself, which works because its subject name and key
    // are already set above.
    const Issued& signer = issuer ? *issuer : made;
    X509_set_issuer_name(made.Cert, X509_get_subject_name(signer.Cert));
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The extension values are computed from these two certificates: "hash" digests the subject's
    // public key, and "keyid" copies the issuer's subject key identifier. The public key must
    // therefore be set before the loop, and Authority must give its certificate that identifier.
    X509V3_set_ctx(&ctx, signer.Cert, made.Cert, nullptr, nullptr, 0);
    for (const auto& [nid, value] : extensions) {
        X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
        Require(extension && X509_add_ext(made.Cert, extension, -1) == 1, "extension");
        // X509_add_ext stores a copy, so this one is still ours to free.
        X509_EXTENSION_free(extension);
    }
    // Signing comes last because the signature covers every field and extension set before it.
    Require(X509_sign(made.Cert, signer.Key, EVP_sha256()) > 0, "sign");
    return made;
}

Issued Authority(const std::string& name) {
    return Issue(name, nullptr, -kDay, 30 * kDay,
                 {{NID_basic_constraints, "critical,CA:TRUE"},
                  {NID_key_usage, "critical,keyCertSign,cRLSign"},
                  {NID_subject_key_identifier, "hash"}});
}

Issued Server(const Issued& ca, const std::string& commonName, const std::string& altNames,
              long notBefore = -kDay, long notAfter = 30 * kDay,
              const std::string& usage = "serverAuth") {
    return Issue(commonName, &ca, notBefore, notAfter,
                 {{NID_basic_constraints, "CA:FALSE"},
                  {NID_key_usage, "critical,digitalSignature"},
                  {NID_ext_key_usage, usage},
                  {NID_subject_alt_name, altNames},
                  {NID_authority_key_identifier, "keyid"}});
}

void WriteCert(const std::string& file, X509* cert) {
    BIO* out = BIO_new_file(file.c_str(), "w");
    Require(out && PEM_write_bio_X509(out, cert) == 1, "write certificate");
    BIO_free(out);
}

TestKeyPair Save(const std::string& folder, const std::string& name, const Issued& issued) {
    TestKeyPair pair{folder + "/" + name + ".crt", folder + "/" + name + ".key"};
    WriteCert(pair.CertFile, issued.Cert);
    BIO* out = BIO_new_file(pair.KeyFile.c_str(), "w");
    // No cipher and no passphrase: the key file is plain PEM, so a server can load it without a
    // password callback.
    Require(out && PEM_write_bio_PrivateKey(out, issued.Key, nullptr, nullptr, 0, nullptr,
                                            nullptr) == 1,
            "write key");
    BIO_free(out);
    return pair;
}

void Free(Issued& issued) {
    X509_free(issued.Cert);
    EVP_PKEY_free(issued.Key);
}

struct Made : TestCertificates {
    Made() {
        char pattern[] = "/tmp/vantrel-tls-XXXXXX";
        Require(mkdtemp(pattern) != nullptr, "folder");
        Folder = pattern;
        Issued ca = Authority("Vantrel Test CA");
        Issued stranger = Authority("Stranger CA");
        CaFile = Folder + "/ca.crt";
        WriteCert(CaFile, ca.Cert);
        // The order matters, since the Save calls below pick entries by index. The second entry
        // runs from 30 days ago to one day ago, which makes it expired; the third differs from the
        // first only in its issuer.
        std::vector<Issued> issued = {
            Server(ca, "localhost", "DNS:localhost"),
            Server(ca, "localhost", "DNS:localhost", -30 * kDay, -kDay),
            Server(stranger, "localhost", "DNS:localhost"),
            Server(ca, "mail.other.invalid", "DNS:mail.other.invalid"),
            Server(ca, "127.0.0.1", "IP:127.0.0.1"),
            Server(ca, "localhost", "DNS:localhost", -kDay, 30 * kDay, "clientAuth"),
        };
        Good = Save(Folder, "good", issued[0]);
        Expired = Save(Folder, "expired", issued[1]);
        Untrusted = Save(Folder, "untrusted", issued[2]);
        WrongName = Save(Folder, "wrong-name", issued[3]);
        Address = Save(Folder, "address", issued[4]);
        ClientOnly = Save(Folder, "client-only", issued[5]);
        for (auto& one : issued)
            Free(one);
        Free(ca);
        Free(stranger);
        setenv("SSL_CERT_FILE", CaFile.c_str(), 1);
    }
    ~Made() {
        std::error_code ignored;
        std::filesystem::remove_all(Folder, ignored);
    }
};

} // namespace

const TestCertificates& TestCertificates::Get() {
    static const Made made;
    return made;
}

} // namespace testsupport
