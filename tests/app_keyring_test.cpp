// The protection key in the desktop keyring: a real gnome-keyring-daemon on a private session
// bus, and buses whose keyring is locked, missing or silent. Load and Save run in the profile
// tool, inside that session.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <unistd.h>

#include "support/child_process.h"
#include "support/keyring_session.h"
#include "support/temp_folder.h"

namespace fs = std::filesystem;
using Mode = testsupport::KeyringSession::Mode;
using testsupport::ReadFile;
using testsupport::WriteFile;

namespace {

std::string MachineId() {
    std::string id = ReadFile("/etc/machine-id");
    while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) {
        id.pop_back();
    }
    return id;
}

class Keyring : public testing::Test {
protected:
    std::string Home() const { return folder.File("home"); }
    std::string Name() const { return folder.File("profile/vantrel.ini"); }
    std::string KeyFile() const { return folder.File("keys/key"); }

    std::unique_ptr<testsupport::KeyringSession> Session(Mode mode) {
        auto session = std::make_unique<testsupport::KeyringSession>(Home(), mode,
                                                                     VANTREL_SILENT_SECRET_SERVICE);
        EXPECT_EQ(session->Problem(), "");
        return session;
    }

    // The tool in the session (or with no session bus at all), and how long it took.
    testsupport::ChildProcess::Result Tool(const testsupport::KeyringSession* session,
                                           const std::vector<std::string>& args,
                                           std::chrono::milliseconds* took = nullptr) {
        std::vector<std::string> env = {"VANTREL_TEST_KEYS=" + folder.File("keys"),
                                        "VANTREL_TEST_KEYRING=1"};
        if (session) {
            auto more = session->Environment();
            env.insert(env.end(), more.begin(), more.end());
        } else {
            env.insert(env.end(), {"DBUS_SESSION_BUS_ADDRESS=", "XDG_RUNTIME_DIR=" + Home()});
        }
        std::vector<std::string> argv = {VANTREL_PROFILE_TOOL};
        argv.insert(argv.end(), args.begin(), args.end());
        auto started = std::chrono::steady_clock::now();
        auto result = testsupport::RunChild(argv, testsupport::EnvironmentWith(env));
        if (took) {
            *took = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - started);
        }
        return result;
    }
    // What the keyring holds for this user and machine ("" for nothing).
    std::string KeyringItem(const testsupport::KeyringSession& session) {
        return testsupport::RunChild({"/usr/bin/secret-tool", "lookup", "xdg:schema",
                                      "org.vantrel.ProtectionKey", "user",
                                      std::to_string(::getuid()), "machine", MachineId()},
                                     testsupport::EnvironmentWith(session.Environment()))
            .out;
    }

    testsupport::TempFolder folder{"vantrel-keyring"};
    const std::string savedA = "host-A\nuser-A\npassword-A\nstarttls\n2001\n1\n";

    void SetUp() override {
        fs::create_directories(folder.File("profile"));
        fs::create_directories(Home());
        fs::permissions(folder.File("profile"), fs::perms::owner_all);
    }
};

} // namespace

TEST_F(Keyring, TheKeyLivesInTheKeyringAndNoKeyFileIsMade) {
    auto session = Session(Mode::Unlocked);
    auto saved = Tool(session.get(), {"save", Name(), "1", "A"});
    ASSERT_EQ(saved.status, 0) << saved.out;
    EXPECT_FALSE(fs::exists(KeyFile()));
    EXPECT_THAT(KeyringItem(*session), testing::MatchesRegex("[0-9a-f]{64}"));
    EXPECT_THAT(ReadFile(Name()), testing::HasSubstr("protectedpassword="));
    EXPECT_EQ(Tool(session.get(), {"load", Name()}).out, savedA);
    // Another session in the same home: the keyring keeps the key between logins.
    session.reset();
    session = Session(Mode::Unlocked);
    EXPECT_EQ(Tool(session.get(), {"load", Name()}).out, savedA);
    EXPECT_FALSE(fs::exists(folder.File("keys")));
}

TEST_F(Keyring, AKeyFileFromBeforeMovesIntoTheKeyring) {
    // Saved where no keyring was reachable: the key went to a file.
    ASSERT_EQ(Tool(nullptr, {"save", Name(), "1", "A"}).status, 0);
    ASSERT_TRUE(fs::exists(KeyFile()));
    auto session = Session(Mode::Unlocked);
    EXPECT_EQ(Tool(session.get(), {"load", Name()}).out, savedA);
    EXPECT_FALSE(fs::exists(KeyFile())) << "moved, not copied";
    const std::string key = KeyringItem(*session);
    EXPECT_THAT(key, testing::MatchesRegex("[0-9a-f]{64}"));
    // Only the moved key turns the password saved with the file back.
    EXPECT_EQ(Tool(session.get(), {"load", Name()}).out, savedA);
    ASSERT_EQ(Tool(session.get(), {"save", Name(), "1", "B"}).status, 0);
    EXPECT_EQ(KeyringItem(*session), key) << "the same key goes on";
    EXPECT_FALSE(fs::exists(KeyFile()));
}

// The key in the keyring, the keyring out of reach: the tool says so, never that the password is
// wrong, and Save leaves the protected password as it was.
TEST_F(Keyring, AKeyringOutOfReachIsSaidSoAndNothingIsSavedOverThePassword) {
    {
        auto session = Session(Mode::Unlocked);
        ASSERT_EQ(Tool(session.get(), {"save", Name(), "1", "A"}).status, 0);
    }
    const std::string before = ReadFile(Name());
    const std::string notLoaded =
        "The password of the profile " + Name() +
        " was not loaded: the desktop keyring that keeps its key is locked or absent. Unlock the "
        "keyring or sign in to the desktop, then start the program again.\n";
    const std::string notSaved =
        "The profile " + Name() +
        " was not saved: the desktop keyring that keeps the password's key is locked or absent, "
        "and saving now would make the saved password unreadable. Unlock the keyring or sign in "
        "to the desktop, then save again.\n";
    struct Case {
        const char* name;
        Mode mode;
        bool bus;
    };
    const Case cases[] = {
        {"locked", Mode::Locked, true},
        {"no Secret Service", Mode::NoService, true},
        {"no session bus", Mode::NoService, false},
        {"silent", Mode::Silent, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto session = Session(c.mode);
        const auto* in = c.bus ? session.get() : nullptr;
        std::chrono::milliseconds took{};
        auto loaded = Tool(in, {"load", Name()}, &took);
        EXPECT_EQ(loaded.status, 1);
        EXPECT_EQ(loaded.out, notLoaded);
        EXPECT_LT(took, std::chrono::seconds(8)) << "the keyring's time-out is 5 s";
        auto saved = Tool(in, {"save", Name(), "1", "B"}, &took);
        EXPECT_EQ(saved.status, 1);
        EXPECT_EQ(saved.out, notSaved);
        EXPECT_LT(took, std::chrono::seconds(8));
        EXPECT_EQ(ReadFile(Name()), before);
        EXPECT_FALSE(fs::exists(KeyFile()));
    }
    auto session = Session(Mode::Unlocked);
    EXPECT_EQ(Tool(session.get(), {"load", Name()}).out, savedA) << "the password is intact";
}

// Where no keyring is reachable the key file serves, at once where no bus or service answers and
// within the time-out where one is silent, and nothing is said.
TEST_F(Keyring, WithoutAReachableKeyringTheKeyFileServesQuietly) {
    struct Case {
        const char* name;
        Mode mode;
        bool bus;
        std::chrono::milliseconds limit;
    };
    const Case cases[] = {
        {"no session bus", Mode::NoService, false, std::chrono::seconds(2)},
        {"no Secret Service", Mode::NoService, true, std::chrono::seconds(2)},
        {"silent", Mode::Silent, true, std::chrono::seconds(8)},
        {"locked", Mode::Locked, true, std::chrono::seconds(2)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder.File("keys"));
        fs::remove(Name());
        auto session = Session(c.mode);
        const auto* in = c.bus ? session.get() : nullptr;
        std::chrono::milliseconds took{};
        auto saved = Tool(in, {"save", Name(), "1", "A"}, &took);
        EXPECT_EQ(saved.status, 0) << saved.out;
        EXPECT_LT(took, c.limit);
        EXPECT_TRUE(fs::exists(KeyFile()));
        auto loaded = Tool(in, {"load", Name()}, &took);
        EXPECT_EQ(loaded.out, savedA);
        EXPECT_LT(took, c.limit);
    }
}
