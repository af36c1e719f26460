// Drives the profile's Load and Save from a process of its own, for the tests that kill a Save,
// run two at once, or need a session bus of their own:
//   profile_tool load FILE          prints the values, one a line, or the error (status 1)
//   profile_tool save FILE N ID     saves N times the profile named by ID (0 for ever, A and B
//                                   in turn when ID is "AB")
// VANTREL_TEST_KEYS names the folder of the protection key; VANTREL_TEST_KEYRING=1 lets the
// protection use the desktop keyring of the session bus as well.

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "app/Profile.h"
#include "platform/DataProtection.h"

namespace {

TProfile Named(const std::string& id) {
    TProfile profile;
    profile.host = "host-" + id;
    profile.user = "user-" + id;
    profile.password = "password-" + id;
    profile.security = TclSecurityMode::smStartTLS;
    profile.port = 2000 + int(id.size());
    profile.days = int(id.size()) % 6;
    return profile;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fputs("usage: profile_tool load FILE | save FILE N ID\n", stderr);
        return 2;
    }
    const char* keys = std::getenv("VANTREL_TEST_KEYS");
    const char* keyring = std::getenv("VANTREL_TEST_KEYRING");
    if (keys && *keys) {
        plat::SetUserKeyFolderForTesting(keys, keyring && std::string(keyring) == "1");
    }
    const std::string command = argv[1];
    const std::string file = argv[2];
    try {
        if (command == "load") {
            TProfile profile = LoadProfile(file);
            std::printf("%s\n%s\n%s\n%s\n%d\n%d\n", profile.host.c_str(), profile.user.c_str(),
                        profile.password.c_str(), SecurityProfileValue(profile.security),
                        profile.port, profile.days);
            return 0;
        }
        if (command == "save" && argc == 5) {
            const long rounds = std::strtol(argv[3], nullptr, 10);
            const std::string id = argv[4];
            for (long i = 0; rounds == 0 || i < rounds; ++i) {
                SaveProfile(file, Named(id != "AB" ? id : i % 2 == 0 ? "A" : "B"));
            }
            return 0;
        }
    } catch (const std::exception& error) {
        std::printf("%s\n", error.what());
        return 1;
    }
    std::fputs("unknown command\n", stderr);
    return 2;
}
