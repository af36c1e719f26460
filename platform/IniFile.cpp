#include "platform/IniFile.h"

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace plat {

namespace {

using Lines = std::vector<std::string>;

std::string Trim(std::string_view text) {
    std::size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) {
        return {};
    }
    std::size_t last = text.find_last_not_of(" \t\r");
    return std::string(text.substr(first, last - first + 1));
}

bool SameText(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

// The section a line opens, if it is a section line.
std::optional<std::string> SectionOf(const std::string& line) {
    std::string text = Trim(line);
    if (text.empty() || text[0] != '[') {
        return std::nullopt;
    }
    std::size_t end = text.find(']');
    return Trim(std::string_view(text).substr(1, end == std::string::npos ? end : end - 1));
}

// The key a line holds, if it is a "key=value" line.
std::optional<std::string> KeyOf(const std::string& line) {
    if (SectionOf(line)) {
        return std::nullopt;
    }
    std::size_t equals = line.find('=');
    if (equals == std::string::npos) {
        return std::nullopt;
    }
    return Trim(std::string_view(line).substr(0, equals));
}

// Reads the file's lines; false when it cannot be read (a missing file gives no lines).
bool LoadLines(const std::string& fileName, Lines& lines, bool& exists) {
    lines.clear();
    std::ifstream file(fileName, std::ios::binary);
    exists = file.is_open() || ::access(fileName.c_str(), F_OK) == 0;
    if (!file.is_open()) {
        return !exists;
    }
    std::string line;
    while (std::getline(file, line)) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        lines.push_back(std::move(line));
    }
    // Editors put a byte-order mark before the first section; it must not hide that section.
    if (!lines.empty() && lines.front().starts_with("\xEF\xBB\xBF")) {
        lines.front().erase(0, 3);
    }
    return !file.bad();
}

// [first, last) is the body of the first section of that name; nullopt when there is none.
std::optional<std::pair<std::size_t, std::size_t>> FindSection(const Lines& lines,
                                                               const std::string& section) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
        auto name = SectionOf(lines[i]);
        if (name && SameText(*name, section)) {
            std::size_t end = i + 1;
            while (end < lines.size() && !SectionOf(lines[end])) {
                ++end;
            }
            return std::make_pair(i + 1, end);
        }
    }
    return std::nullopt;
}

std::optional<std::size_t> FindKey(const Lines& lines, std::pair<std::size_t, std::size_t> body,
                                   const std::string& key) {
    for (std::size_t i = body.first; i < body.second; ++i) {
        auto name = KeyOf(lines[i]);
        if (name && SameText(*name, key)) {
            return i;
        }
    }
    return std::nullopt;
}

bool HasLineBreak(const std::string& text) {
    return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

// The exclusive lock of a folder, held while it lives, so that changes of files in it never
// interleave. A folder that cannot be opened for reading is not locked: nothing else could
// lock it either.
class FolderLock {
public:
    explicit FolderLock(const std::string& folder)
        : FFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        if (FFd < 0) {
            FUsable = errno == EACCES;
            return;
        }
        // Another instance holds it for one write of a small file: wait, but not forever.
        for (int tries = 0; tries < 1000; ++tries) {
            if (::flock(FFd, LOCK_EX | LOCK_NB) == 0) {
                FUsable = true;
                return;
            }
            if (errno != EWOULDBLOCK && errno != EINTR) {
                return;
            }
            ::usleep(10000);
        }
    }
    ~FolderLock() {
        if (FFd >= 0) {
            ::close(FFd); // also releases the lock
        }
    }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

    // Locked, or not lockable by anyone.
    bool Usable() const { return FUsable; }

private:
    int FFd;
    bool FUsable = false;
};

bool WriteAll(int fd, const std::string& content) {
    for (std::size_t done = 0; done < content.size();) {
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Puts `content` in place of `target` at once; the caller holds the folder's lock. The new
// file has no name until it is complete, so a process killed while writing leaves nothing
// behind; only between naming it and the rename is there a ".<name>.new", which the next
// change removes.
bool ReplaceFile(const std::filesystem::path& target, const std::string& content, bool ownerOnly) {
    mode_t mode = S_IRUSR | S_IWUSR; // a new profile may hold a password: owner only
    struct stat info {};
    if (::stat(target.c_str(), &info) == 0) {
        // A read-only file stays unwritten even though its folder would allow the rename, also
        // for a user whom the file's mode does not bind (root).
        if (::access(target.c_str(), W_OK) != 0 ||
            (info.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) {
            return false;
        }
        mode = ownerOnly ? mode : info.st_mode & 07777;
    }
    const std::string folder = target.parent_path().string();
    const std::string temporary =
        (target.parent_path() / ("." + target.filename().string() + ".new")).string();
    ::unlink(temporary.c_str()); // left by a process killed after naming its new file
    int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, S_IRUSR | S_IWUSR);
    const bool anonymous = fd >= 0;
    if (!anonymous) { // a file system without unnamed files
        fd = ::open(temporary.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC,
                    S_IRUSR | S_IWUSR);
        if (fd < 0) {
            return false;
        }
    }
    bool written = ::fchmod(fd, mode) == 0 && WriteAll(fd, content) && ::fsync(fd) == 0;
    if (written && anonymous) {
        const std::string self = "/proc/self/fd/" + std::to_string(fd);
        written =
            ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, temporary.c_str(), AT_SYMLINK_FOLLOW) == 0;
    }
    written = ::close(fd) == 0 && written;
    if (!written || ::rename(temporary.c_str(), target.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    int folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderFd >= 0) {
        ::fsync(folderFd); // make the rename itself durable
        ::close(folderFd);
    }
    return true;
}

} // namespace

int ProfileStrToIntDef(const std::string& text, int defaultValue) {
    std::string_view digits = text;
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        digits.remove_prefix(2);
        std::uint32_t value = 0;
        auto [end, error] = std::from_chars(digits.begin(), digits.end(), value, 16);
        if (error != std::errc() || end != digits.end()) {
            return defaultValue;
        }
        // Eight hex digits cover the whole 32 bits, as the profile functions read them.
        return static_cast<int>(value);
    }
    if (!digits.empty() && digits[0] == '+') {
        digits.remove_prefix(1);
    }
    int value = 0;
    auto [end, error] = std::from_chars(digits.begin(), digits.end(), value, 10);
    if (digits.empty() || error != std::errc() || end != digits.end()) {
        return defaultValue;
    }
    return value;
}

IniText::IniText(Lines lines) : FLines(std::move(lines)) {}

std::optional<std::string> IniText::FindValue(const std::string& section,
                                              const std::string& key) const {
    auto body = FindSection(FLines, section);
    if (!body) {
        return std::nullopt;
    }
    auto index = FindKey(FLines, *body, key);
    if (!index) {
        return std::nullopt;
    }
    const std::string& line = FLines[*index];
    std::string value = Trim(std::string_view(line).substr(line.find('=') + 1));
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
        value = value.substr(1, value.size() - 2);
    }
    return value;
}

std::string IniText::ReadString(const std::string& section, const std::string& key,
                                const std::string& defaultValue) const {
    std::optional<std::string> value = FindValue(section, key);
    if (!value) {
        return defaultValue;
    }
    if (value->size() > MaxValueLength) {
        value->resize(MaxValueLength);
    }
    return *value;
}

std::string IniText::ReadWholeString(const std::string& section, const std::string& key,
                                     const std::string& defaultValue) const {
    return FindValue(section, key).value_or(defaultValue);
}

int IniText::ReadInteger(const std::string& section, const std::string& key,
                         int defaultValue) const {
    std::string text = ReadString(section, key, "");
    return text.empty() ? defaultValue : ProfileStrToIntDef(text, defaultValue);
}

bool IniText::WriteString(const std::string& section, const std::string& key,
                          const std::string& value) {
    // A line break would turn the rest of the value into lines of their own.
    if (HasLineBreak(section) || HasLineBreak(key) || HasLineBreak(value)) {
        return false;
    }
    std::string entry = key + "=" + value;
    auto body = FindSection(FLines, section);
    if (!body) {
        FLines.push_back("[" + section + "]");
        FLines.push_back(entry);
    } else if (auto index = FindKey(FLines, *body, key)) {
        FLines[*index] = entry;
    } else {
        // After the section's last non-blank line, so blank lines between sections stay.
        std::size_t at = body->second;
        while (at > body->first && Trim(FLines[at - 1]).empty()) {
            --at;
        }
        FLines.insert(FLines.begin() + static_cast<std::ptrdiff_t>(at), entry);
    }
    return true;
}

void IniText::DeleteKey(const std::string& section, const std::string& key) {
    auto body = FindSection(FLines, section);
    if (!body) {
        return;
    }
    if (auto index = FindKey(FLines, *body, key)) {
        FLines.erase(FLines.begin() + static_cast<std::ptrdiff_t>(*index));
    }
}

void IniText::DeleteKeyEverywhere(const std::string& section, const std::string& key) {
    Lines kept;
    bool inSection = false;
    for (std::string& line : FLines) {
        if (auto name = SectionOf(line)) {
            inSection = SameText(*name, section);
        } else if (auto name = KeyOf(line); inSection && name && SameText(*name, key)) {
            continue;
        }
        kept.push_back(std::move(line));
    }
    FLines = std::move(kept);
}

std::string IniText::Text() const {
    std::string content;
    for (const auto& line : FLines) {
        content += line;
        content += '\n';
    }
    return content;
}

IniFile::IniFile(std::string fileName)
    : FFileName(std::filesystem::absolute(fileName).lexically_normal().string()) {}

IniText IniFile::Read() const {
    Lines lines;
    bool exists = false;
    LoadLines(FFileName, lines, exists);
    return IniText(std::move(lines));
}

std::string IniFile::ReadString(const std::string& section, const std::string& key,
                                const std::string& defaultValue) const {
    return Read().ReadString(section, key, defaultValue);
}

std::string IniFile::ReadWholeString(const std::string& section, const std::string& key,
                                     const std::string& defaultValue) const {
    return Read().ReadWholeString(section, key, defaultValue);
}

int IniFile::ReadInteger(const std::string& section, const std::string& key,
                         int defaultValue) const {
    return Read().ReadInteger(section, key, defaultValue);
}

void IniFile::WriteString(const std::string& section, const std::string& key,
                          const std::string& value) {
    Update([&](IniText& text) {
        if (!text.WriteString(section, key, value)) {
            RaiseWriteError();
        }
    });
}

void IniFile::WriteInteger(const std::string& section, const std::string& key, int value) {
    WriteString(section, key, std::to_string(value));
}

void IniFile::DeleteKey(const std::string& section, const std::string& key) {
    Update([&](IniText& text) { text.DeleteKey(section, key); });
}

void IniFile::DeleteKeyEverywhere(const std::string& section, const std::string& key) {
    Update([&](IniText& text) { text.DeleteKeyEverywhere(section, key); });
}

void IniFile::RaiseWriteError() const {
    throw IniFileError("Unable to write to " + FFileName);
}

void IniFile::Update(const std::function<void(IniText&)>& change, bool ownerOnly) {
    namespace fs = std::filesystem;
    std::error_code error;
    fs::path target = FFileName;
    // Through a link the file it points to is replaced, not the link.
    if (fs::is_symlink(target, error)) {
        target = fs::canonical(target, error);
        if (error) {
            RaiseWriteError();
        }
    }
    FolderLock lock(target.parent_path().string());
    if (!lock.Usable()) {
        RaiseWriteError();
    }
    Lines lines;
    bool exists = false;
    if (!LoadLines(target.string(), lines, exists)) {
        RaiseWriteError(); // Replacing a file we cannot read would lose its other values.
    }
    IniText text(std::move(lines));
    const std::string before = text.Text();
    change(text);
    std::string after = text.Text();
    if (exists && after == before) {
        return;
    }
    if (!ReplaceFile(target, after, ownerOnly)) {
        RaiseWriteError();
    }
}

} // namespace plat
