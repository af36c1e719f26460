/*
 * Checks the ini file class, the naming of files beside the program, and the protection of stored
 * values with a key file, using real files in temporary folders. Results are looked at both
 * through the class and straight from disk, by content, mode and size, so a class that merely
 * agrees with itself does not pass. Writes that must fail run in a forked child that gives up root
 * first, because root is not bound by file modes. The tests change modes with chmod between steps,
 * so the order of the steps within a test matters.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/DataProtection.h"
#include "platform/IniFile.h"
#include "platform/Paths.h"
#include "support/temp_folder.h"

namespace fs = std::filesystem;
using plat::DataProtection;
using plat::IniFile;
using testsupport::ReadFile;
using testsupport::TempFolder;
using testsupport::WriteFile;

namespace {

// The file type bits are masked off, so the result compares directly with an octal mode such as
// 0600.
unsigned Mode(const fs::path& path) {
    // Zeroed first, so a path that stat cannot read gives mode 0, which none of the tests expects.
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info.st_mode & 07777;
}

// Runs `action` in a child process without root's right to ignore file modes (when the tests
// run as root) and returns the text of the error it raised, or "" when none.
std::string ErrorAsOrdinaryUser(const std::function<void()>& action) {
    // An exception raised in the child stays in the child's memory, so its text comes back through
    // a pipe.
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) {
        // This text differs from the message the caller expects, so the failure shows there.
        return "pipe failed";
    }
    pid_t child = ::fork();
    if (child == 0) {
        ::close(pipeFds[0]);
        // The group goes first: once the user has changed, the process has no right left to change
        // its group. Exit status 2 fails the check on the status below.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
            ::_exit(2);
        }
        std::string message;
        try {
            action();
        } catch (const std::exception& error) {
            message = error.what();
        }
        // With no error the message is empty, nothing is written, and the parent reads straight to
        // end of file. _exit then leaves without running the exit handlers inherited from the test
        // program.
        [[maybe_unused]] auto n = ::write(pipeFds[1], message.data(), message.size());
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    std::string message;
    char buffer[512];
    // End of file comes only when both copies of the write end are closed, which is why the parent
    // closes its own before this loop; otherwise read would wait for ever. Messages longer than
    // the buffer are joined from pieces.
    for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;) {
        message.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipeFds[0]);
    // Waiting comes after the pipe is drained; the other way round, a child blocked on a full pipe
    // would never end.
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return message;
}

} // namespace

TEST(IniFile, ReadsWithTheProfileRules) {
    TempFolder folder;
    std::string name = folder.File("app.ini");
    // The first section ends its lines with CR LF and the second with LF alone, so one file covers
    // both.
    WriteFile(name, "; comment line\r\n"
                    "[Connection]\r\n"
                    "  Host =   mail.example.org  \r\n"
                    "user=\"  spaced user  \"\r\n"
                    "single='quoted'\r\n"
                    "twice=\"\"inner\"\"\r\n"
                    "unmatched=\"open\r\n"
                    "empty=\r\n"
                    "stray=cr\r\r\n"
                    "HOST=second wins never\r\n"
                    "\r\n"
                    "[ config ]\n"
                    "days=3\n"
                    "long=" +
                        std::string(3000, 'x') + "\n");
    IniFile ini(name);
    struct Case {
        const char* section;
        const char* key;
        std::string expected;
    };
    // Blanks around a value go, but blanks inside quotes stay. One matching pair of quotes is
    // taken off, so ""inner"" keeps its inner pair, while a lone opening quote is left as text.
    // Sections and keys match in any case, and the first of two equal keys wins. An empty value is
    // a value, not a reason for the default.
    const Case cases[] = {
        {"connection", "host", "mail.example.org"},
        {"CONNECTION", "HoSt", "mail.example.org"},
        {"connection", "user", "  spaced user  "},
        {"connection", "single", "quoted"},
        {"connection", "twice", "\"inner\""},
        {"connection", "unmatched", "\"open"},
        {"connection", "empty", ""},
        {"connection", "stray", "cr"},
        {"connection", "missing", "default"},
        {"config", "days", "3"},
        {"config", "host", "default"},
        {"nosection", "host", "default"},
        {"config", "long", std::string(IniFile::MaxValueLength, 'x')},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ini.ReadString(c.section, c.key, "default"), c.expected)
            << c.section << "/" << c.key;
    }
    // ReadString cuts the value at MaxValueLength, while ReadWholeString gives back all 3000
    // characters.
    EXPECT_EQ(ini.ReadWholeString("config", "long", ""), std::string(3000, 'x'));
    EXPECT_EQ(ini.ReadWholeString("config", "missing", "default"), "default");
    // A file that does not exist reads like one without keys, and reading must not create it.
    IniFile missing(folder.File("none.ini"));
    EXPECT_EQ(missing.ReadString("connection", "host", "fallback"), "fallback");
    EXPECT_EQ(missing.ReadInteger("config", "days", 4), 4);
    EXPECT_FALSE(fs::exists(folder.File("none.ini")));
}

TEST(IniFile, ReadsIntegersAsTheProfileFunctionsDo) {
    struct Case {
        const char* text;
        int expected;
    };
    // Hexadecimal fills 32 bits that are then read as signed, so 0xffffffff is -1, while
    // 0x100000000 needs a 33rd bit and gives the default. Decimal has to fit a signed int.
    // Trailing characters spoil the whole text: 12abc is 99 here, not 12.
    const Case cases[] = {
        {"7", 7},
        {"-1", -1},
        {"+4", 4},
        {"0x1F", 31},
        {"0X10", 16},
        {"0xffffffff", -1},
        {"word", 99},
        {"12abc", 99},
        {"0x", 99},
        {"0xG", 99},
        {"1.5", 99},
        {"99999999999", 99},
        {"0x100000000", 99},
        {"- 1", 99},
        {"2147483647", 2147483647},
    };
    TempFolder folder;
    IniFile ini(folder.File("v.ini"));
    for (const auto& c : cases) {
        // Each text goes through the bare conversion and then through a file, and both ways must
        // agree.
        EXPECT_EQ(plat::ProfileStrToIntDef(c.text, 99), c.expected) << c.text;
        ini.WriteString("config", "days", c.text);
        EXPECT_EQ(ini.ReadInteger("config", "days", 99), c.expected) << c.text;
    }
    // The key exists but holds no number, which counts the same as a missing key.
    ini.WriteString("config", "days", "");
    EXPECT_EQ(ini.ReadInteger("config", "days", 99), 99);
}

TEST(IniFile, WritesSectionsInOrderAndReplacesKeysInPlace) {
    TempFolder folder;
    IniFile ini(folder.File("app.ini"));
    // The file does not exist yet, so this write creates it and settles its mode.
    ini.WriteString("connection", "host", "a");
    EXPECT_EQ(Mode(ini.FileName()), 0600u) << "a new profile is for its owner only";
    ini.WriteString("connection", "user", "b");
    ini.WriteInteger("config", "days", 2);
    // The match ignores case, and the line takes the new spelling in its old place: host=a becomes
    // Host=c, still ahead of user. The section header keeps the spelling it had.
    ini.WriteString("CONNECTION", "Host", "c");
    ini.WriteString("connection", "password", "p");
    EXPECT_EQ(ReadFile(ini.FileName()),
              "[connection]\nHost=c\nuser=b\npassword=p\n[config]\ndays=2\n");
    ini.DeleteKey("Connection", "PASSWORD");
    // Deleting a key or a section that is not there changes nothing and raises no error.
    ini.DeleteKey("connection", "absent");
    ini.DeleteKey("absent", "host");
    EXPECT_EQ(ReadFile(ini.FileName()), "[connection]\nHost=c\nuser=b\n[config]\ndays=2\n");

    // A key added to an existing section goes after its last value, before the blank line.
    std::string name = folder.File("kept.ini");
    WriteFile(name, "[a]\nx=1\n\n[b]\ny=2\n");
    ::chmod(name.c_str(), 0640);
    IniFile kept(name);
    kept.WriteString("a", "z", "3");
    EXPECT_EQ(ReadFile(name), "[a]\nx=1\nz=3\n\n[b]\ny=2\n");
    EXPECT_EQ(Mode(name), 0640u) << "an existing file keeps its mode";

    // Nothing but the two profiles is left in the folder (no temporary files).
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.Path()), fs::directory_iterator()), 2);
}

// Hand edits: a byte-order mark before the first section, repeated sections and keys. Reading
// takes the first of each; deleting everywhere leaves none of the key in any such section.
TEST(IniFile, HandEditsReadAsTheFirstAndDeleteEverywhere) {
    TempFolder folder;
    std::string name = folder.File("app.ini");
    // If the three mark bytes were read as part of the first line, [connection] would go
    // unrecognised and the reads below would find host=second.
    WriteFile(name, "\xEF\xBB\xBF[connection]\n"
                    "host=first\n"
                    "password=a\n"
                    " Password = b\n"
                    "[config]\n"
                    "password=other section\n"
                    "[CONNECTION]\n"
                    "host=second\n"
                    "password=c\n");
    IniFile ini(name);
    EXPECT_EQ(ini.ReadString("connection", "host", ""), "first");
    EXPECT_EQ(ini.ReadString("connection", "password", ""), "a");
    // The key goes from both connection sections, including the repeated line with blanks around
    // its name; the same key under [config] stays.
    ini.DeleteKeyEverywhere("Connection", "PASSWORD");
    EXPECT_EQ(ReadFile(name), "[connection]\nhost=first\n[config]\npassword=other section\n"
                              "[CONNECTION]\nhost=second\n");
    ini.DeleteKeyEverywhere("connection", "password"); // nothing left: the file stays as it is
    // The new key lands in the first of the two sections, the one that reads use.
    ini.WriteString("connection", "user", "u");
    EXPECT_EQ(ReadFile(name), "[connection]\nhost=first\nuser=u\n[config]\npassword=other "
                              "section\n[CONNECTION]\nhost=second\n");
}

TEST(IniFile, AFailedWriteNamesTheFileAndLosesNothing) {
    TempFolder folder;
    std::string name = folder.File("app.ini");
    WriteFile(name, "[connection]\nhost=old\n");
    IniFile ini(name);
    EXPECT_EQ(ini.FileName(), fs::absolute(name).string());
    ::chmod(folder.Path().c_str(), 0555);
    // No file can be created or renamed in a folder without write permission, so replacing the
    // profile by way of a temporary file fails here.
    std::string error =
        ErrorAsOrdinaryUser([&] { IniFile(name).WriteString("connection", "host", "new"); });
    EXPECT_EQ(error, "Unable to write to " + name);
    ::chmod(folder.Path().c_str(), 0755);

    ::chmod(name.c_str(), 0444);
    error = ErrorAsOrdinaryUser([&] { IniFile(name).WriteString("connection", "host", "new"); });
    EXPECT_EQ(error, "Unable to write to " + name) << "a read-only file stays unwritten";
    // This runs in the test process itself. As root, the system would let the write through, so
    // the class has to respect the read-only mode on its own.
    EXPECT_THROW(IniFile(name).WriteString("connection", "host", "new"), plat::IniFileError)
        << "whoever runs the program";
    EXPECT_EQ(IniFile(name).ReadString("connection", "host", ""), "old");
    ::chmod(name.c_str(), 0644);

    // A line break would smuggle further keys into the file.
    EXPECT_THROW(ini.WriteString("connection", "host", "x\nuser=evil"), plat::IniFileError);
    // The refused value must leave the file as it was, byte for byte.
    EXPECT_EQ(ReadFile(name), "[connection]\nhost=old\n");

    // A relative name is resolved against the current folder, so the message gives the full path
    // even when the folder does not exist.
    IniFile relative("no-such-folder/app.ini");
    try {
        relative.WriteString("a", "b", "c");
        ADD_FAILURE() << "no error";
    } catch (const plat::IniFileError& failure) {
        EXPECT_EQ(std::string(failure.what()),
                  "Unable to write to " + (fs::current_path() / "no-such-folder/app.ini").string());
    }
}

TEST(Paths, ProfileNameBesideTheExecutable) {
    struct Case {
        const char* path;
        const char* expected;
    };
    // Only a dot in the last part of the path starts an extension, and only the last such dot:
    // archive.tar.gz becomes archive.tar.ini, while the dot in the folder a.b is left alone and
    // .ini is appended.
    const Case cases[] = {
        {"/opt/tools/app.exe", "/opt/tools/app.ini"},
        {"/usr/bin/vantrel", "/usr/bin/vantrel.ini"},
        {"/home/a.b/vantrel", "/home/a.b/vantrel.ini"},
        {"/x/archive.tar.gz", "/x/archive.tar.ini"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(plat::ChangeFileExt(c.path, ".ini"), c.expected);
    }
    std::string self = plat::ExecutableFileName();
    EXPECT_TRUE(fs::path(self).is_absolute());
    // Ties the test to the name of its own executable; renaming the build target breaks this line.
    EXPECT_EQ(fs::path(self).filename(), "profile_test");
}

TEST(DataProtection, RoundTripsAndMakesAPrivateKeyOnFirstUse) {
    TempFolder home;
    std::string keyFolder = home.File("keys");
    DataProtection protection(keyFolder, "1000", "machine-a");
    // Constructing the object touches nothing on disk; the folder and the key come with the first
    // Protect.
    EXPECT_FALSE(fs::exists(keyFolder));
    // The byte 0xE4 followed by an s is not valid UTF-8, so the text has to pass through as plain
    // bytes.
    std::string secret = "p\xe4ss w0rd";
    std::string first = protection.Protect(secret);
    std::string second = protection.Protect(secret);
    EXPECT_NE(first, second) << "every value has its own nonce";
    // The text has 9 bytes, so a protected value takes 1 + 12 + 9 + 16 = 38.
    EXPECT_EQ(first.size(), 1 + 12 + secret.size() + 16);
    EXPECT_EQ(Mode(keyFolder), 0700u);
    EXPECT_EQ(Mode(protection.KeyFileName()), 0600u);
    EXPECT_EQ(fs::file_size(protection.KeyFileName()), 32u);
    std::string back;
    EXPECT_TRUE(protection.Unprotect(first, back));
    EXPECT_EQ(back, secret);
    // A new object with the same folder, user and machine reads the key from disk, so values
    // outlast the object that made them.
    EXPECT_TRUE(DataProtection(keyFolder, "1000", "machine-a").Unprotect(second, back));
    EXPECT_EQ(back, secret);
    // An empty text is a valid value, so success has to be taken from the return value and not
    // from the text.
    EXPECT_TRUE(protection.Unprotect(protection.Protect(""), back));
    EXPECT_EQ(back, "");
}

TEST(DataProtection, OnlyTheSameUserMachineAndKeyTurnAValueBack) {
    TempFolder home;
    std::string keyFolder = home.File("keys");
    DataProtection protection(keyFolder, "1000", "machine-a");
    std::string value = protection.Protect("secret");
    std::string back = "untouched";
    // The key file is the same in this check and the machine check below, so the user and machine
    // names alone must be enough to refuse the value.
    EXPECT_FALSE(DataProtection(keyFolder, "1001", "machine-a").Unprotect(value, back));
    // A refusal empties the output, so a caller cannot go on with text left from before.
    EXPECT_EQ(back, "");
    EXPECT_FALSE(DataProtection(keyFolder, "1000", "machine-b").Unprotect(value, back));
    DataProtection otherKey(home.File("other"), "1000", "machine-a");
    // Called only to create a key in the other folder; without it the next check would fail for
    // want of a key, not because the key differs.
    otherKey.Protect("make the key");
    EXPECT_FALSE(otherKey.Unprotect(value, back));
    EXPECT_FALSE(DataProtection(home.File("none"), "1000", "machine-a").Unprotect(value, back));
    EXPECT_FALSE(fs::exists(home.File("none"))) << "reading never creates a key";
    // Any damaged byte, and any cut, is refused.
    for (std::size_t i = 0; i < value.size(); ++i) {
        std::string damaged = value;
        damaged[i] = char(damaged[i] ^ 0x01);
        EXPECT_FALSE(protection.Unprotect(damaged, back)) << "byte " << i;
    }
    // Even an empty text takes 1 + 12 + 16 = 29 bytes, so 28 is one short of the smallest possible
    // value. The last size drops just the final byte.
    for (std::size_t size : {std::size_t(0), std::size_t(1), std::size_t(28), value.size() - 1}) {
        EXPECT_FALSE(protection.Unprotect(value.substr(0, size), back)) << size;
    }
}

TEST(DataProtection, RefusesAKeyOthersCouldReadOrSwap) {
    TempFolder home;
    std::string keyFolder = home.File("keys");
    DataProtection protection(keyFolder, "1000", "m");
    std::string value = protection.Protect("secret");
    std::string back;
    ::chmod(protection.KeyFileName().c_str(), 0640);
    // Mode 0640 lets the group read the key, and then it is refused in both directions: Unprotect
    // returns false and Protect throws.
    EXPECT_FALSE(protection.Unprotect(value, back));
    EXPECT_THROW(protection.Protect("x"), plat::DataProtectionError);
    ::chmod(protection.KeyFileName().c_str(), 0600);
    ::chmod(keyFolder.c_str(), 0770);
    // The key file is private again, but a folder its group can write to would let others put a
    // different file in its place.
    EXPECT_FALSE(protection.Unprotect(value, back));
    ::chmod(keyFolder.c_str(), 0700);
    // The same object succeeds once the modes are back, so they are looked at on each use and a
    // refusal is not remembered.
    EXPECT_TRUE(protection.Unprotect(value, back));
    // A damaged key file is not replaced, or every value made with it would be lost.
    WriteFile(protection.KeyFileName(), "short");
    EXPECT_THROW(protection.Protect("x"), plat::DataProtectionError);
    EXPECT_EQ(ReadFile(protection.KeyFileName()), "short");
}
