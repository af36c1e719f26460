/*
 * Encrypts small secrets with AES-256-GCM under a per-user key, and finds, makes or moves that key
 * as needed. Protect and Unprotect both gather keys first, from LoadKeyringKey when the keyring is
 * in use and from LoadFileKey, and only then run the cipher. New keys are made on the Protect path
 * alone, though either path may move a key file into the keyring. The key-loading helpers report
 * failure by their return value, which the two public calls turn into an exception or a plain
 * false.
 */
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

#include "platform/Keyring.h"
#include "platform/Paths.h"

namespace plat {

namespace {

// Stored as the first byte of a value and also bound in through AssociatedData, so a changed
// number makes Unprotect refuse values protected before.
constexpr unsigned char Version = 1;
constexpr std::size_t KeySize = 32;
constexpr std::size_t NonceSize = 12;
constexpr std::size_t TagSize = 16;

std::string& TestKeyFolder() {
    static std::string folder;
    return folder;
}
bool& TestKeyring() {
    static bool use = false;
    return use;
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

// A missing file gives an empty id. The id becomes part of AssociatedData, so trimming it
// differently would make existing values unreadable.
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
    // The mask 077 covers the group and other bits: 0600 leaves 0 and passes, 0640 leaves 040 and
    // fails.
    return info.st_uid == ::geteuid() && (info.st_mode & 077) == 0;
}

bool ReadKeyFile(const std::string& fileName, std::string& key) {
    int fd = ::open(fileName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    struct stat info {};
    // The checks use the open descriptor, not the name, so they describe the very file that is
    // read below. Any size other than 32 bytes is refused.
    bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && OwnerOnly(info) &&
              info.st_size == static_cast<off_t>(KeySize);
    if (ok) {
        key.assign(KeySize, '\0');
        ok = ::read(fd, key.data(), KeySize) == static_cast<ssize_t>(KeySize);
    }
    ::close(fd);
    return ok;
}

bool NewKey(std::string& key) {
    key.assign(KeySize, '\0');
    return RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), int(KeySize)) == 1;
}

// The keyring keeps text: the key in hexadecimal.
std::string ToHex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char byte : bytes) {
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

bool FromHex(const std::string& text, std::string& bytes) {
    // Takes lower-case digits only, which is what ToHex writes; "3f" gives 3 and 15, and 3 << 4 |
    // 15 is 63.
    auto value = [](char c) {
        return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    };
    if (text.size() != 2 * KeySize) {
        return false;
    }
    bytes.assign(KeySize, '\0');
    for (std::size_t i = 0; i < KeySize; ++i) {
        int high = value(text[2 * i]), low = value(text[2 * i + 1]);
        if (high < 0 || low < 0) {
            return false;
        }
        bytes[i] = char(high << 4 | low);
    }
    return true;
}

const char* const KeyringUnavailableText =
    "The desktop keyring that keeps the password's key is locked or absent.";

} // namespace

void SetUserKeyFolderForTesting(const std::string& folder, bool useKeyring) {
    TestKeyFolder() = folder;
    TestKeyring() = useKeyring;
}

DataProtection DataProtection::ForCurrentUser() {
    const bool testing = !TestKeyFolder().empty();
    std::string folder = testing ? TestKeyFolder() : HomeFolder() + "/.vantrel";
    return DataProtection(folder, std::to_string(::getuid()), MachineId(),
                          !testing || TestKeyring());
}

// FKeyFileName is built from the member FKeyFolder, as the parameter has been moved from; this
// needs FKeyFolder declared first in the class.
DataProtection::DataProtection(std::string keyFolder, std::string userId, std::string machineId,
                               bool useKeyring)
    : FKeyFolder(std::move(keyFolder)), FKeyFileName(FKeyFolder + "/key"),
      FUserId(std::move(userId)), FMachineId(std::move(machineId)), FUseKeyring(useKeyring) {}

std::string DataProtection::AssociatedData() const {
    // For uid 1000 and machine id ab this is the byte 1 and then "uid=1000;machine=ab". Encryption
    // and decryption must feed the same bytes, or the tag check fails.
    return std::string(1, char(Version)) + "uid=" + FUserId + ";machine=" + FMachineId;
}

bool DataProtection::LoadFileKey(std::string& key, bool create) const {
    struct stat info {};
    // lstat does not follow a link, so a symbolic link in place of the folder fails the S_ISDIR
    // test below.
    if (::lstat(FKeyFolder.c_str(), &info) != 0) {
        // Only a missing folder is created; the second lstat fills `info` again so that the new
        // folder goes through the same checks.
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
    if (!NewKey(fresh.bytes)) {
        return false;
    }
    // Written aside and linked into place, so no one ever sees a half-written key.
    std::string temporary = FKeyFolder + "/.key.XXXXXX";
    // mkstemp writes the chosen name into `temporary`. The file is in the key's own folder because
    // a hard link cannot cross file systems.
    int fd = ::mkstemp(temporary.data());
    if (fd < 0) {
        return false;
    }
    bool ok = ::fchmod(fd, 0600) == 0 &&
              ::write(fd, fresh.bytes.data(), KeySize) == static_cast<ssize_t>(KeySize) &&
              ::fsync(fd) == 0;
    // close stands first so that it runs even after a failed write.
    ok = ::close(fd) == 0 && ok;
    // link fails when the key file already exists, where rename would replace another process's
    // key.
    ok = ok && ::link(temporary.c_str(), FKeyFileName.c_str()) == 0;
    ::unlink(temporary.c_str());
    // Another process may have created the key first; use whichever is in place.
    return ReadKeyFile(FKeyFileName, key);
}

DataProtection::KeptKey::~KeptKey() {
    OPENSSL_cleanse(bytes.data(), bytes.size());
}

// The kept key answers first, then the keyring; only a Missing item goes on to move or make a key.
// OutOfReach and NotThere stay apart because Protect and Unprotect treat them differently.
DataProtection::KeyringKey DataProtection::LoadKeyringKey(std::string& key, bool create) const {
    if (!FKeyringKey.bytes.empty()) {
        key = FKeyringKey.bytes;
        return KeyringKey::Got;
    }
    if (!FKeyring) {
        FKeyring = std::make_shared<Keyring>();
    }
    Keyring& keyring = *FKeyring;
    std::string text;
    switch (keyring.Lookup(FUserId, FMachineId, text)) {
    case Keyring::Result::Unavailable:
        return KeyringKey::OutOfReach;
    case Keyring::Result::Found:
        if (!FromHex(text, key)) {
            return KeyringKey::NotThere; // a damaged item is never replaced, as a damaged file
        }
        RemoveKeyFileIfSame(key); // a move cut short
        FKeyringKey.bytes = key;
        return KeyringKey::Got;
    case Keyring::Result::Missing:
        break;
    }
    // A key file made before, or where the keyring was out of reach, moves into the keyring.
    Secret fileKey;
    // An existing file key goes ahead of a new one, so values made with it still open; with
    // `create` unset it is moved all the same.
    const bool moving = LoadFileKey(fileKey.bytes, false);
    if (!moving && (!create || !NewKey(fileKey.bytes))) {
        return KeyringKey::NotThere;
    }
    // A failed store leaves the key file where it is, since removal waits for the read-back below.
    if (!keyring.Store(FUserId, FMachineId, ToHex(fileKey.bytes))) {
        return KeyringKey::NotThere;
    }
    // Read back: another instance may have stored its key first.
    if (keyring.Lookup(FUserId, FMachineId, text) != Keyring::Result::Found ||
        !FromHex(text, key)) {
        return KeyringKey::NotThere;
    }
    // When another instance's key won, the file's key differs and the file stays; Unprotect tries
    // it as its second key.
    if (moving) {
        RemoveKeyFileIfSame(key);
    }
    FKeyringKey.bytes = key;
    return KeyringKey::Got;
}

void DataProtection::RemoveKeyFileIfSame(const std::string& key) const {
    Secret fileKey;
    if (LoadFileKey(fileKey.bytes, false) && fileKey.bytes == key) {
        ::unlink(FKeyFileName.c_str());
        ::rmdir(FKeyFolder.c_str()); // only when nothing else is kept there
    }
}

std::string DataProtection::Protect(const std::string& data, bool replacing) const {
    Secret key;
    KeyringKey inKeyring = KeyringKey::NotThere;
    if (FUseKeyring) {
        inKeyring = LoadKeyringKey(key.bytes, true);
    }
    if (inKeyring != KeyringKey::Got && !LoadFileKey(key.bytes, false)) {
        // A new key file would leave the value it replaces, whose key the keyring may hold,
        // unreadable for good.
        if (inKeyring == KeyringKey::OutOfReach && replacing) {
            throw KeyringUnavailableError(KeyringUnavailableText);
        }
        if (!LoadFileKey(key.bytes, true)) {
            throw DataProtectionError("Unable to use the key file " + FKeyFileName +
                                      " to protect the password.");
        }
    }
    // GCM must not see the same nonce twice under one key, so each call draws a new one.
    unsigned char nonce[NonceSize];
    if (RAND_bytes(nonce, sizeof nonce) != 1) {
        throw DataProtectionError("Unable to protect the password: no random numbers.");
    }
    std::string aad = AssociatedData();
    std::string out(1, char(Version));
    out.append(reinterpret_cast<const char*>(nonce), NonceSize);
    std::size_t textAt = out.size();
    // Sized before `text` is taken, as later growth could move the buffer. For 5 bytes of data the
    // text starts at 13 and the whole is 13 + 5 + 16 = 34 bytes.
    out.resize(textAt + data.size() + TagSize);
    auto* text = reinterpret_cast<unsigned char*>(out.data() + textAt);
    CipherContext context = NewContext();
    int length = 0;
    // The order is fixed by GCM: associated data (null output) before the text, and the tag only
    // after the final step. Ciphertext is as long as the plaintext, so the tag goes at
    // data.size().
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
    // The least size is 1 + 12 + 16 = 29 bytes, an empty secret. Decrypt relies on this test: its
    // size subtraction would wrap below that.
    if (protectedData.size() < 1 + NonceSize + TagSize ||
        static_cast<unsigned char>(protectedData[0]) != Version) {
        return false;
    }
    // The keyring's key, and the file's where one is left beside it.
    Secret keys[2];
    std::size_t count = 0;
    KeyringKey inKeyring = KeyringKey::NotThere;
    if (FUseKeyring) {
        inKeyring = LoadKeyringKey(keys[0].bytes, false);
        count += inKeyring == KeyringKey::Got ? 1 : 0;
    }
    count += LoadFileKey(keys[count].bytes, false) ? 1 : 0;
    if (count == 0 && inKeyring == KeyringKey::OutOfReach) {
        throw KeyringUnavailableError(KeyringUnavailableText);
    }
    for (std::size_t i = 0; i < count; ++i) {
        if (Decrypt(protectedData, keys[i].bytes, data)) {
            return true;
        }
    }
    return false;
}

bool DataProtection::Decrypt(const std::string& protectedData, const std::string& key,
                             std::string& data) const {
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
    // Keeps the count from the text step, because the final step overwrites `length`.
    int total = 0;
    // The tag is set before the final step, which does the comparison. Until that succeeds the
    // plaintext is unverified, so it stays in `plain` and reaches `data` only afterwards.
    bool ok = EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr,
                                 reinterpret_cast<const unsigned char*>(key.data()), nonce) == 1 &&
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
