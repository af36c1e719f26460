// The profile's file as other processes and other users meet it: Save writes it whole or not at
// all, also when killed or raced by a second instance, and neither Load nor Save uses a file
// that another user could have changed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <grp.h>
#include <optional>
#include <pwd.h>
#include <random>
#include <regex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "app/Profile.h"
#include "platform/DataProtection.h"
#include "platform/IniFile.h"
#include "support/child_process.h"
#include "support/window_fixture.h"

namespace fs = std::filesystem;
using testing::ElementsAre;
using testing::IsEmpty;
using testsupport::ReadFile;
using testsupport::WriteFile;

namespace {

constexpr uid_t OtherUser = 65534; // nobody
constexpr gid_t SharedGroup = 100; // users: a group with room for others

std::vector<std::string> FolderEntries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Sets (or with nullptr removes) a variable of the environment while it lives.
class SetVariable {
public:
    SetVariable(const char* name, const char* value) : FName(name) {
        if (const char* old = std::getenv(name)) {
            FOld = old;
        }
        value ? ::setenv(name, value, 1) : ::unsetenv(name);
    }
    ~SetVariable() { FOld ? ::setenv(FName, FOld->c_str(), 1) : ::unsetenv(FName); }

private:
    const char* FName;
    std::optional<std::string> FOld;
};

class ProfileFile : public testing::Test {
protected:
    ProfileFile() {
        fs::create_directory(Folder());
        fs::permissions(Folder(), fs::perms::owner_all);
        plat::SetUserKeyFolderForTesting(Keys());
    }
    ~ProfileFile() override { plat::SetUserKeyFolderForTesting(""); }

    std::string Folder() const { return folder.File("profile"); }
    std::string Name() const { return folder.File("profile/vantrel.ini"); }
    std::string Keys() const { return folder.File("keys"); }

    testsupport::ChildProcess::Result Tool(const std::vector<std::string>& args) const {
        return StartTool(args)->Wait();
    }
    std::unique_ptr<testsupport::ChildProcess>
    StartTool(const std::vector<std::string>& args) const {
        std::vector<std::string> argv = {VANTREL_PROFILE_TOOL};
        argv.insert(argv.end(), args.begin(), args.end());
        return std::make_unique<testsupport::ChildProcess>(
            argv, testsupport::EnvironmentWith({"VANTREL_TEST_KEYS=" + Keys()}));
    }

    testsupport::TempFolder folder{"vantrel-profile"};
};

// The text the tool's Save of profile `id` makes of OldText.
std::regex SavedOverOld(const std::string& id) {
    return std::regex("; kept comment\n\\[connection\\]\nhost=host-" + id + "\nuser=user-" + id +
                      "\nextra=kept\nsecurity=starttls\nport=2001\n"
                      "protectedpassword=[A-Za-z0-9+/"
                      "=]+\nsignin=password\n\\[config\\]\ndays=1\n\\[other\\]\nx=1\n");
}
const std::string OldText = "; kept comment\n[connection]\nhost=old\nuser=olduser\n"
                            "password=plainsecret\nextra=kept\n[config]\ndays=1\n[other]\nx=1\n";

} // namespace

TEST_F(ProfileFile, SaveWritesTheWholeFileOnceKeepingOtherKeysInTheirOrder) {
    WriteFile(Name(), OldText);
    ASSERT_EQ(Tool({"save", Name(), "1", "A"}).status, 0);
    const std::string text = ReadFile(Name());
    EXPECT_TRUE(std::regex_match(text, SavedOverOld("A"))) << text;
    EXPECT_EQ(fs::status(Name()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_THAT(FolderEntries(Folder()), ElementsAre("vantrel.ini"));
    TProfile loaded = LoadProfile(Name());
    EXPECT_EQ(loaded.host, "host-A");
    EXPECT_EQ(loaded.password, "password-A");

    // A Save that fails part of the way writes nothing at all and leaves nothing behind.
    struct Case {
        const char* name;
        std::function<void(TProfile&)> spoil;
    };
    const Case cases[] = {
        {"a line break in a value", [](TProfile& p) { p.user = "u\nhost=evil"; }},
        {"a damaged key",
         [this](TProfile&) {
             WriteFile(plat::DataProtection::ForCurrentUser().KeyFileName(), "x");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TProfile profile = loaded;
        profile.host = "changed";
        c.spoil(profile);
        EXPECT_THROW(SaveProfile(Name(), profile), Exception);
        EXPECT_EQ(ReadFile(Name()), text);
        EXPECT_THAT(FolderEntries(Folder()), ElementsAre("vantrel.ini"));
    }
}

TEST_F(ProfileFile, ASaveKilledAtAnyMomentLeavesTheOldOrTheNewProfileWhole) {
    // How long one run with one Save takes here, so the kills spread over the Saves.
    WriteFile(Name(), OldText);
    auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(Tool({"save", Name(), "1", "A"}).status, 0);
    const auto oneRun = std::chrono::steady_clock::now() - started;
    std::mt19937 random(29);
    int old = 0, saved = 0;
    for (int round = 0; round < 60; ++round) {
        WriteFile(Name(), OldText);
        auto saver = StartTool({"save", Name(), "0", "AB"});
        std::uniform_int_distribution<long> delay(0, 3 * oneRun.count());
        std::this_thread::sleep_for(std::chrono::steady_clock::duration(delay(random)));
        saver->Signal(SIGKILL);
        saver->Wait();
        const std::string text = ReadFile(Name());
        if (text == OldText) {
            ++old;
        } else {
            ++saved;
            EXPECT_TRUE(std::regex_match(text, SavedOverOld("A")) ||
                        std::regex_match(text, SavedOverOld("B")))
                << "round " << round << ":\n"
                << text;
        }
    }
    EXPECT_GT(saved, 0) << "no kill came after a Save";
    // The next Save removes what a kill between naming the new file and the rename left.
    ASSERT_EQ(Tool({"save", Name(), "1", "A"}).status, 0);
    EXPECT_THAT(FolderEntries(Folder()), ElementsAre("vantrel.ini"));
    RecordProperty("old", old);
    RecordProperty("saved", saved);
}

TEST_F(ProfileFile, TwoInstancesSavingAtOnceLeaveOneWholeSaveAtEveryMoment) {
    ASSERT_EQ(Tool({"save", Name(), "1", "1"}).status, 0); // the key exists before the race
    const std::regex whole(
        "\\[connection\\]\nhost=host-([12])\nuser=user-\\1\nsecurity=starttls\n"
        "port=2001\nprotectedpassword=[A-Za-z0-9+/=]+\nsignin=password\n\\[config\\]\ndays=1\n");
    auto first = StartTool({"save", Name(), "100", "1"});
    auto second = StartTool({"save", Name(), "100", "2"});
    std::atomic<bool> done = false;
    int reads = 0;
    std::thread reader([&] {
        while (!done) {
            const std::string text = ReadFile(Name());
            EXPECT_TRUE(std::regex_match(text, whole)) << text;
            ++reads;
        }
    });
    auto firstEnd = first->Wait(), secondEnd = second->Wait();
    EXPECT_EQ(firstEnd.status, 0) << firstEnd.out;
    EXPECT_EQ(secondEnd.status, 0) << secondEnd.out;
    done = true;
    reader.join();
    EXPECT_GT(reads, 0);
    TProfile last = LoadProfile(Name());
    ASSERT_THAT(last.host, testing::AnyOf("host-1", "host-2"));
    EXPECT_EQ(last.user, "user-" + last.host.substr(5));
    EXPECT_EQ(last.password, "password-" + last.host.substr(5));
    EXPECT_THAT(FolderEntries(Folder()), ElementsAre("vantrel.ini"));
}

// Each probe of another local user: the file, a link or a folder on the way that someone else
// can change. Load loads nothing and Save writes nothing, both naming the file and the reason.
TEST_F(ProfileFile, AFileOthersCouldChangeIsNeitherLoadedNorSaved) {
    const bool root = ::geteuid() == 0;
    const std::string other = folder.File("other");
    struct Case {
        const char* name;
        bool needsRoot;
        // Prepares the case; returns the profile path to use and the part at fault.
        std::function<std::pair<std::string, std::string>()> make;
    };
    const Case cases[] = {
        {"a file anyone can write", false,
         [&] {
             ::chmod(Name().c_str(), 0666);
             return std::pair(Name(), Name() + " can be written by other users");
         }},
        {"a file a shared group can write", true,
         [&] {
             ::chmod(Name().c_str(), 0620);
             EXPECT_EQ(::chown(Name().c_str(), -1, SharedGroup), 0);
             return std::pair(Name(), Name() + " can be written by the group users");
         }},
        {"a folder anyone can write", false,
         [&] {
             ::chmod(Folder().c_str(), 0777);
             return std::pair(Name(), Folder() + " can be written by other users");
         }},
        {"a file of another user", true,
         [&] {
             EXPECT_EQ(::chown(Name().c_str(), OtherUser, -1), 0);
             return std::pair(Name(), Name() + " belongs to another user");
         }},
        {"a link another user planted at the file", true,
         [&] {
             WriteFile(folder.File("mine.txt"), "[connection]\nhost=mine\n");
             fs::remove(Name());
             fs::create_symlink(folder.File("mine.txt"), Name());
             EXPECT_EQ(::lchown(Name().c_str(), OtherUser, -1), 0);
             return std::pair(Name(), Name() + " belongs to another user");
         }},
        {"a link at the folder into another user's folder", true,
         [&] {
             fs::create_directory(other);
             WriteFile(other + "/vantrel.ini", "[connection]\nhost=evil.invalid\n");
             EXPECT_EQ(::chown(other.c_str(), OtherUser, OtherUser), 0);
             fs::create_directory_symlink(other, folder.File("linked"));
             return std::pair(folder.File("linked/vantrel.ini"),
                              folder.File("linked") + " belongs to another user");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && !root) {
            continue; // only root can give a file to another user or group
        }
        WriteFile(Name(), "[connection]\nhost=mail.example.org\nuser=bob\n");
        auto [name, reason] = c.make();
        const std::string before = ReadFile(name);
        try {
            LoadProfile(name);
            ADD_FAILURE() << "loaded";
        } catch (const EProfileError& error) {
            EXPECT_EQ(error.Message(),
                      "The profile " + name +
                          " can be changed by other users, so it was not loaded. " + reason +
                          "; only you should be able to change it.");
            EXPECT_EQ(error.Loaded().host, "");
        }
        TProfile profile;
        profile.host = "new";
        try {
            SaveProfile(name, profile);
            ADD_FAILURE() << "saved";
        } catch (const EProfileError& error) {
            EXPECT_EQ(error.Message(), "The profile " + name +
                                           " can be changed by other users, so it was not saved. " +
                                           reason + "; only you should be able to change it.");
        }
        EXPECT_EQ(ReadFile(name), before);
        if (fs::exists(folder.File("mine.txt"))) {
            EXPECT_EQ(ReadFile(folder.File("mine.txt")), "[connection]\nhost=mine\n");
        }
        // Back to a private folder and file for the next case.
        fs::remove_all(folder.File("linked"));
        fs::remove_all(other);
        fs::remove_all(folder.File("mine.txt"));
        fs::remove_all(Folder());
        fs::create_directory(Folder());
        fs::permissions(Folder(), fs::perms::owner_all);
    }
}

// What only the user can change keeps working: a link the user made to a file of the user's own
// in a private folder, and a folder the user's private group may write.
TEST_F(ProfileFile, TheUsersOwnLinksAndPrivateGroupKeepWorking) {
    const std::string target = folder.File("real/vantrel.ini");
    fs::create_directory(folder.File("real"));
    WriteFile(target, "[connection]\nhost=linked.example.org\n");
    fs::create_symlink(target, Name());
    EXPECT_EQ(LoadProfile(Name()).host, "linked.example.org");
    TProfile profile;
    profile.host = "saved.example.org";
    SaveProfile(Name(), profile);
    EXPECT_TRUE(fs::is_symlink(Name())) << "the link stays; the file it leads to is replaced";
    EXPECT_EQ(LoadProfile(target).host, "saved.example.org");

    // Debian gives every user a group of their own and a umask that lets it write.
    const group* own = ::getgrgid(::getegid());
    const passwd* me = ::getpwuid(::geteuid());
    bool privateGroup =
        own && me && me->pw_gid == own->gr_gid &&
        (!own->gr_mem[0] || (own->gr_mem[0] == std::string(me->pw_name) && !own->gr_mem[1]));
    if (!privateGroup) {
        GTEST_SKIP() << "the user's primary group is shared here";
    }
    fs::remove(Name());
    ::chmod(Folder().c_str(), 0770);
    SaveProfile(Name(), profile);
    ::chmod(Name().c_str(), 0660);
    EXPECT_EQ(LoadProfile(Name()).host, "saved.example.org");
}

// The window: one box naming the file and the reason, and the boxes start empty; Save refuses.
class ProfileWindow : public testsupport::WindowTest {};

TEST_F(ProfileWindow, AProfileOthersCanWriteShowsOneBoxAndEmptyBoxes) {
    WriteFile(ProfileName(), "[connection]\nhost=evil.invalid\nsecurity=none\n[config]\ndays=3\n");
    ::chmod(ProfileName().c_str(), 0666);
    OpenForm();
    const std::string untrusted =
        "The profile " + ProfileName() + " can be changed by other users, so it was not ";
    const std::string reason =
        " " + ProfileName() +
        " can be written by other users; only you should be able to change it.";
    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_EQ(boxes.boxes[0].kind, ui::BoxKind::Error);
    EXPECT_EQ(boxes.boxes[0].text, untrusted + "loaded." + reason);
    EXPECT_EQ(form->edtHost->text(), "");
    EXPECT_EQ(form->cbSecurity->currentText(), "TLS");
    EXPECT_EQ(form->edtPort->text(), "995");
    EXPECT_EQ(form->cbDays->currentText(), "0");
    Type(form->edtHost, "mine.example.org");
    Click(form->btnSaveProfile);
    ASSERT_EQ(boxes.boxes.size(), 2u);
    EXPECT_EQ(boxes.boxes[1].text, untrusted + "saved." + reason);
    EXPECT_EQ(ReadFile(ProfileName()),
              "[connection]\nhost=evil.invalid\nsecurity=none\n[config]\ndays=3\n");
}

// The key in a keyring that cannot be reached (here: no session bus at all): the box says so,
// the other values load, an empty password box keeps the stored password, and a new password is
// not saved over it.
TEST_F(ProfileWindow, AKeyringOutOfReachIsSaidSoAndTheStoredPasswordStays) {
    OpenForm();
    Type(form->edtHost, "mail.example.org");
    Type(form->edtPassword, "secret");
    Click(form->btnSaveProfile);
    form.reset();
    fs::remove_all(KeyFolder()); // as after the key moved into the keyring
    const std::string stored = ReadFile(ProfileName());
    const std::string password = stored.substr(stored.find("protectedpassword="));

    SetVariable noBus("DBUS_SESSION_BUS_ADDRESS", nullptr);
    SetVariable noBusSocket("XDG_RUNTIME_DIR", folder.Path().c_str());
    plat::SetUserKeyFolderForTesting(KeyFolder(), true);
    OpenForm();
    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_EQ(boxes.boxes[0].kind, ui::BoxKind::Error);
    EXPECT_EQ(boxes.boxes[0].text,
              "The password of the profile " + ProfileName() +
                  " was not loaded: the desktop keyring that keeps its key is locked or absent. "
                  "Unlock the keyring or sign in to the desktop, then start the program again.");
    EXPECT_EQ(form->edtHost->text(), "mail.example.org");
    EXPECT_EQ(form->edtPassword->text(), "");

    Type(form->edtHost, "other.example.org");
    Click(form->btnSaveProfile);
    EXPECT_EQ(boxes.boxes.size(), 1u);
    std::string text = ReadFile(ProfileName());
    EXPECT_NE(text.find("host=other.example.org\n"), std::string::npos) << text;
    EXPECT_NE(text.find(password), std::string::npos) << "the stored password stays";

    Type(form->edtPassword, "new");
    Click(form->btnSaveProfile);
    ASSERT_EQ(boxes.boxes.size(), 2u);
    EXPECT_EQ(boxes.boxes[1].text,
              "The profile " + ProfileName() +
                  " was not saved: the desktop keyring that keeps the password's key is locked or "
                  "absent, and saving now would make the saved password unreadable. Unlock the "
                  "keyring or sign in to the desktop, then save again.");
    EXPECT_EQ(ReadFile(ProfileName()), text);
    EXPECT_FALSE(fs::exists(KeyFolder()));
}

// The command line reads the profile through the same Load: it says why and ends with status 1.
TEST_F(ProfileFile, TheCommandLineSaysWhyItDidNotLoadTheProfile) {
    WriteFile(Name(), "[connection]\nhost=evil.invalid\nuser=u\nsecurity=none\n");
    ::chmod(Name().c_str(), 0666);
    auto end = testsupport::RunChild({VANTREL_PROGRAM, "--trim", "--profile", Name()},
                                     testsupport::EnvironmentWith({"DBUS_SESSION_BUS_ADDRESS="}));
    EXPECT_EQ(end.status, 1);
    EXPECT_EQ(end.out, "");
    EXPECT_EQ(end.err, "The profile " + Name() +
                           " can be changed by other users, so it was not loaded. " + Name() +
                           " can be written by other users; only you should be able to change "
                           "it.\n");
}

// Both secrets, the password and the refresh token, stay as stored while the keyring that holds
// their key is out of reach and nothing new was given for them.
TEST_F(ProfileFile, SecretsLoadCouldNotReadAreKeptBySave) {
    TProfile profile;
    profile.host = "mail.example.org";
    profile.password = "secret";
    profile.refreshToken = "token";
    SaveProfile(Name(), profile);
    fs::remove_all(Keys()); // as after the key moved into the keyring
    auto secrets = [&] {
        std::string text = ReadFile(Name()), lines;
        for (const char* key : {"protectedpassword=", "protectedrefreshtoken="}) {
            lines += text.substr(text.find(key), text.find('\n', text.find(key)) - text.find(key));
        }
        return lines;
    };
    const std::string stored = secrets();

    SetVariable noBus("DBUS_SESSION_BUS_ADDRESS", nullptr);
    SetVariable noBusSocket("XDG_RUNTIME_DIR", folder.Path().c_str());
    plat::SetUserKeyFolderForTesting(Keys(), true);
    auto loadAnyway = [&] {
        try {
            LoadProfile(Name());
            ADD_FAILURE() << "loaded";
        } catch (const EProfileError& error) {
            return error.Loaded();
        }
        return TProfile{};
    };
    TProfile loaded = loadAnyway();
    EXPECT_EQ(loaded.host, "mail.example.org");
    EXPECT_EQ(loaded.password, "");
    EXPECT_EQ(loaded.refreshToken, "");
    EXPECT_TRUE(loaded.secretsUnread);
    loaded.host = "other.example.org";
    SaveProfile(Name(), loaded);
    EXPECT_EQ(loadAnyway().host, "other.example.org");
    EXPECT_EQ(secrets(), stored);
    EXPECT_THROW(SaveRefreshToken(Name(), "renewed"), EProfileError);
    EXPECT_EQ(secrets(), stored);
    EXPECT_FALSE(fs::exists(Keys()));
}
