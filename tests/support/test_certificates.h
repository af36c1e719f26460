#pragma once

// A test certificate authority made at run time in a temporary folder, with the server
// certificates the TLS tests need. Made once per process; making it points SSL_CERT_FILE at
// the authority, so the system's trust store of this process trusts it.

#include <string>

namespace testsupport {

struct TestKeyPair {
    std::string CertFile;
    std::string KeyFile;
};

struct TestCertificates {
    std::string Folder;
    std::string CaFile;
    TestKeyPair Good;       // "localhost", by the trusted authority
    TestKeyPair Expired;    // "localhost", validity ended yesterday
    TestKeyPair Untrusted;  // "localhost", by an authority nobody trusts
    TestKeyPair WrongName;  // "mail.other.invalid" only
    TestKeyPair Address;    // the IP address 127.0.0.1 only
    TestKeyPair ClientOnly; // "localhost", but usable for client authentication only

    static const TestCertificates& Get();
};

} // namespace testsupport
