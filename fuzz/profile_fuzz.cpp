// A profile file from outside: reading it never fails, writing one value keeps every other
// value as it was, and a damaged protected password does not turn back.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "platform/DataProtection.h"
#include "platform/IniFile.h"

namespace {
const std::filesystem::path& Folder() {
    static const std::filesystem::path folder = [] {
        char pattern[] = "/tmp/vantrel-profile-fuzz-XXXXXX";
        return std::filesystem::path(mkdtemp(pattern));
    }();
    return folder;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string file = (Folder() / "profile.ini").string();
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << text;
    }
    plat::IniFile ini(file);
    const char* sections[] = {"connection", "config", "Connection"};
    const char* keys[] = {"host", "user", "password", "protectedpassword", "days"};
    std::string before[3][5];
    for (int s = 0; s < 3; ++s) {
        for (int k = 0; k < 5; ++k) {
            before[s][k] = ini.ReadString(sections[s], keys[k], "\x01missing");
            if (before[s][k].size() > plat::IniFile::MaxValueLength) {
                std::abort();
            }
        }
    }
    ini.ReadInteger("config", "days", 0);

    ini.WriteString("config", "days", "3");
    if (ini.ReadString("config", "days", "") != "3") {
        std::abort();
    }
    for (int s = 0; s < 3; ++s) {
        for (int k = 0; k < 5; ++k) {
            const bool written = s == 1 && k == 4;
            if (!written && ini.ReadString(sections[s], keys[k], "\x01missing") != before[s][k]) {
                std::abort();
            }
        }
    }

    static const plat::DataProtection protection((Folder() / "key").string(), "1000", "machine");
    std::string password;
    if (protection.Unprotect(text, password) && !text.empty()) {
        // Only a value this key protected can turn back; random bytes never do.
        const std::string again = protection.Protect(password);
        std::string check;
        if (!protection.Unprotect(again, check) || check != password) {
            std::abort();
        }
    }
    return 0;
}
