#pragma once

#include <string>

#include "platform/Exception.h"

namespace plat {

class DataProtectionError : public Exception {
public:
    using Exception::Exception;
};

// Per-user protection of small secrets: a value protected here turns back only for the same
// user on the same machine. AES-256-GCM with a random key kept in a file that only the user
// can read; the user id and the machine id are bound in as associated data, so a value copied
// to another account or machine, or a damaged one, does not turn back.
//
// The protected form: version byte, 12-byte nonce, ciphertext, 16-byte tag.
class DataProtection {
public:
    // The current user's key in <home>/.vantrel/key (home from the password database).
    static DataProtection ForCurrentUser();
    // A key kept in `keyFolder`, bound to the given user and machine ids.
    DataProtection(std::string keyFolder, std::string userId, std::string machineId);

    // Creates the key file on first use; raises DataProtectionError when the key cannot be
    // made or read safely.
    std::string Protect(const std::string& data) const;
    // False when the value does not turn back here (another user, machine or key; damaged).
    bool Unprotect(const std::string& protectedData, std::string& data) const;

    const std::string& KeyFileName() const { return FKeyFileName; }

private:
    // The key; creates it when `create` is set and there is none. False when none is usable.
    bool LoadKey(std::string& key, bool create) const;
    std::string AssociatedData() const;

    std::string FKeyFolder;
    std::string FKeyFileName;
    std::string FUserId;
    std::string FMachineId;
};

// Replaces the folder ForCurrentUser keeps its key in (tests run with a key of their own);
// an empty folder restores the user's own.
void SetUserKeyFolderForTesting(const std::string& folder);

} // namespace plat
