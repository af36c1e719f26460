#pragma once

#include <memory>
#include <string>

#include "platform/Exception.h"

namespace plat {

class DataProtectionError : public Exception {
public:
    using Exception::Exception;
};

// The key is out of reach: no key file, and the desktop keyring that may hold it is locked,
// absent or not answering.
class KeyringUnavailableError : public DataProtectionError {
public:
    using DataProtectionError::DataProtectionError;
};

class Keyring;

// Per-user protection of small secrets (make one for each Load or Save: the keyring calls of one
// end within the keyring's time-out together): a value protected here turns back only for the same
// user on the same machine. AES-256-GCM with a random key; the user id and the machine id are
// bound in as associated data, so a value copied to another account or machine, or a damaged
// one, does not turn back. The key lives in the desktop keyring where one is reachable, else in
// a file that only the user can read; a key file found while the keyring is reachable moves
// into it.
//
// The protected form: version byte, 12-byte nonce, ciphertext, 16-byte tag.
class DataProtection {
public:
    // The current user's key: in the keyring, else in <home>/.vantrel/key (home from the
    // password database).
    static DataProtection ForCurrentUser();
    // A key kept in `keyFolder` (and, with `useKeyring`, in the keyring), bound to the given
    // user and machine ids.
    DataProtection(std::string keyFolder, std::string userId, std::string machineId,
                   bool useKeyring = false);

    // Makes the key on first use; raises DataProtectionError when the key cannot be made or
    // read safely. `replacing`: the result replaces a value protected before; where the keyring
    // is out of reach and no key file exists, that value's key may be in the keyring, and
    // KeyringUnavailableError is raised rather than a new key made.
    std::string Protect(const std::string& data, bool replacing = false) const;
    // False when the value does not turn back here (another user, machine or key; damaged).
    // Raises KeyringUnavailableError when no key is at hand and the keyring is out of reach.
    bool Unprotect(const std::string& protectedData, std::string& data) const;

    const std::string& KeyFileName() const { return FKeyFileName; }

private:
    enum class KeyringKey { Got, NotThere, OutOfReach };

    // The key file's key; creates it when `create` is set and there is none. False when none
    // is usable.
    bool LoadFileKey(std::string& key, bool create) const;
    // The keyring's key; moves the key file in, or with `create` makes a key, where it holds
    // none.
    KeyringKey LoadKeyringKey(std::string& key, bool create) const;
    void RemoveKeyFileIfSame(const std::string& key) const;
    bool Decrypt(const std::string& protectedData, const std::string& key, std::string& data) const;
    std::string AssociatedData() const;

    std::string FKeyFolder;
    std::string FKeyFileName;
    std::string FUserId;
    std::string FMachineId;
    bool FUseKeyring;
    // Made at the first keyring call: all calls of one DataProtection share its time-out.
    mutable std::shared_ptr<Keyring> FKeyring;
    // The keyring's key once found: a Load or Save protects several values with one object,
    // and each lookup is a round trip to the keyring. Wiped with the object.
    struct KeptKey {
        std::string bytes;
        ~KeptKey();
    };
    mutable KeptKey FKeyringKey;
};

// Replaces the folder ForCurrentUser keeps its key in (tests run with a key of their own), and
// leaves the keyring alone unless `useKeyring`; an empty folder restores the user's own.
void SetUserKeyFolderForTesting(const std::string& folder, bool useKeyring = false);

} // namespace plat
