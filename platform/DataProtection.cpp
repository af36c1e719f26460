#include "platform/DataProtection.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/PathTrust.h"

namespace plat {

namespace {

constexpr unsigned char Version = 1;
constexpr std::size_t KeySize = 32;
constexpr std::size_t NonceSize = 12;
constexpr std::size_t TagSize = 16;

std::string& TestKeyFolder() {
    static std::string folder;
    return folder;
}

// Wipes a secret when it goes out of scope.
struct Secret {
    std::string bytes;
    ~Secret() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

CipherContext NewContext() {
    CipherContext context(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!context) {
        throw DataProtectionError("Unable to protect the password: out of memory.");
    }
    return context;
}

std::string HomeFolder() {
    std::string home = UserHomeFolder();
    if (home.empty()) {
        throw DataProtectionError("Unable to find the home folder of the current user.");
    }
    return home;
}

std::string MachineId() {
    std::ifstream file("/etc/machine-id");
    std::string id;
    std::getline(file, id);
    while (!id.empty() && (id.back() == ' ' || id.back() == '\r' || id.back() == '\t')) {
        id.pop_back();
    }
    return id;
}

// True when only the current user can reach what `info` describes.
bool OwnerOnly(const struct stat& info) {
    return info.st_uid == ::geteuid() && (info.st_mode & 077) == 0;
}

bool ReadKeyFile(const std::string& fileName, std::string& key) {
    int fd = ::open(fileName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    struct stat info {};
    bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && OwnerOnly(info) &&
              info.st_size == static_cast<off_t>(KeySize);
    if (ok) {
        key.assign(KeySize, '\0');
        ok = ::read(fd, key.data(), KeySize) == static_cast<ssize_t>(KeySize);
    }
    ::close(fd);
    return ok;
}

} // namespace

void SetUserKeyFolderForTesting(const std::string& folder) {
    TestKeyFolder() = folder;
}

DataProtection DataProtection::ForCurrentUser() {
    std::string folder = TestKeyFolder().empty() ? HomeFolder() + "/.vantrel" : TestKeyFolder();
    return DataProtection(folder, std::to_string(::getuid()), MachineId());
}

DataProtection::DataProtection(std::string keyFolder, std::string userId, std::string machineId)
    : FKeyFolder(std::move(keyFolder)), FKeyFileName(FKeyFolder + "/key"),
      FUserId(std::move(userId)), FMachineId(std::move(machineId)) {}

std::string DataProtection::AssociatedData() const {
    return std::string(1, char(Version)) + "uid=" + FUserId + ";machine=" + FMachineId;
}

bool DataProtection::LoadKey(std::string& key, bool create) const {
    struct stat info {};
    if (::lstat(FKeyFolder.c_str(), &info) != 0) {
        if (!create || errno != ENOENT || ::mkdir(FKeyFolder.c_str(), 0700) != 0 ||
            ::lstat(FKeyFolder.c_str(), &info) != 0) {
            return false;
        }
    }
    // A folder others can write to would let them swap the key.
    if (!S_ISDIR(info.st_mode) || !OwnerOnly(info)) {
        return false;
    }
    if (ReadKeyFile(FKeyFileName, key)) {
        return true;
    }
    if (!create || ::access(FKeyFileName.c_str(), F_OK) == 0) {
        return false; // an unusable key is never replaced: values made with it would be lost
    }
    Secret fresh;
    fresh.bytes.assign(KeySize, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(fresh.bytes.data()), int(KeySize)) != 1) {
        return false;
    }
    // Written aside and linked into place, so no one ever sees a half-written key.
    std::string temporary = FKeyFolder + "/.key.XXXXXX";
    int fd = ::mkstemp(temporary.data());
    if (fd < 0) {
        return false;
    }
    bool ok = ::fchmod(fd, 0600) == 0 &&
              ::write(fd, fresh.bytes.data(), KeySize) == static_cast<ssize_t>(KeySize) &&
              ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::link(temporary.c_str(), FKeyFileName.c_str()) == 0;
    ::unlink(temporary.c_str());
    // Another process may have created the key first; use whichever is in place.
    return ReadKeyFile(FKeyFileName, key);
}

std::string DataProtection::Protect(const std::string& data) const {
    Secret key;
    if (!LoadKey(key.bytes, true)) {
        throw DataProtectionError("Unable to use the key file " + FKeyFileName +
                                  " to protect the password.");
    }
    unsigned char nonce[NonceSize];
    if (RAND_bytes(nonce, sizeof nonce) != 1) {
        throw DataProtectionError("Unable to protect the password: no random numbers.");
    }
    std::string aad = AssociatedData();
    std::string out(1, char(Version));
    out.append(reinterpret_cast<const char*>(nonce), NonceSize);
    std::size_t textAt = out.size();
    out.resize(textAt + data.size() + TagSize);
    auto* text = reinterpret_cast<unsigned char*>(out.data() + textAt);
    CipherContext context = NewContext();
    int length = 0;
    bool ok =
        EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr,
                           reinterpret_cast<const unsigned char*>(key.bytes.data()), nonce) == 1 &&
        EVP_EncryptUpdate(context.get(), nullptr, &length,
                          reinterpret_cast<const unsigned char*>(aad.data()),
                          int(aad.size())) == 1 &&
        EVP_EncryptUpdate(context.get(), text, &length,
                          reinterpret_cast<const unsigned char*>(data.data()),
                          int(data.size())) == 1 &&
        EVP_EncryptFinal_ex(context.get(), text + length, &length) == 1 &&
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, int(TagSize),
                            text + data.size()) == 1;
    if (!ok) {
        throw DataProtectionError("Unable to protect the password.");
    }
    return out;
}

bool DataProtection::Unprotect(const std::string& protectedData, std::string& data) const {
    data.clear();
    if (protectedData.size() < 1 + NonceSize + TagSize ||
        static_cast<unsigned char>(protectedData[0]) != Version) {
        return false;
    }
    Secret key;
    if (!LoadKey(key.bytes, false)) {
        return false;
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(protectedData.data());
    const unsigned char* nonce = bytes + 1;
    const unsigned char* text = nonce + NonceSize;
    std::size_t textSize = protectedData.size() - 1 - NonceSize - TagSize;
    const unsigned char* tag = text + textSize;
    std::string aad = AssociatedData();
    Secret plain;
    plain.bytes.assign(textSize + 16, '\0');
    auto* out = reinterpret_cast<unsigned char*>(plain.bytes.data());
    CipherContext context = NewContext();
    int length = 0;
    int total = 0;
    bool ok =
        EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr,
                           reinterpret_cast<const unsigned char*>(key.bytes.data()), nonce) == 1 &&
        EVP_DecryptUpdate(context.get(), nullptr, &length,
                          reinterpret_cast<const unsigned char*>(aad.data()),
                          int(aad.size())) == 1 &&
        EVP_DecryptUpdate(context.get(), out, &length, text, int(textSize)) == 1 &&
        (total = length, true) &&
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, int(TagSize),
                            const_cast<unsigned char*>(tag)) == 1 &&
        EVP_DecryptFinal_ex(context.get(), out + total, &length) == 1;
    if (!ok) {
        return false;
    }
    data.assign(plain.bytes.data(), static_cast<std::size_t>(total + length));
    return true;
}

} // namespace plat
