#include "platform/PathTrust.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace plat {

namespace {

namespace fs = std::filesystem;

struct User {
    uid_t uid;
    gid_t gid;
    std::string name;
};

User CurrentUser() {
    User user{::geteuid(), ::getegid(), {}};
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(user.uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found) {
        user.gid = found->pw_gid;
        user.name = found->pw_name;
    }
    return user;
}

// A group the user belongs to and no one else does, such as the one Debian makes for every
// user: its being able to write is the user's own being able to write.
bool PrivateGroup(const User& user, gid_t gid) {
    std::vector<char> buffer(65536);
    group entry{};
    group* found = nullptr;
    if (::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found) {
        return false;
    }
    bool member = user.gid == gid;
    for (char** name = found->gr_mem; name && *name; ++name) {
        if (user.name.empty() || user.name != *name) {
            return false;
        }
        member = true;
    }
    if (!member) {
        return false;
    }
    // Nobody else may have it as their primary group either.
    bool alone = true;
    ::setpwent();
    passwd other{};
    passwd* next = nullptr;
    std::vector<char> otherBuffer(16384);
    while (alone && ::getpwent_r(&other, otherBuffer.data(), otherBuffer.size(), &next) == 0) {
        alone = next->pw_gid != gid || next->pw_uid == user.uid;
    }
    ::endpwent();
    return alone;
}

std::string GroupName(gid_t gid) {
    std::vector<char> buffer(65536);
    group entry{};
    group* found = nullptr;
    if (::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) == 0 && found) {
        return found->gr_name;
    }
    return std::to_string(gid);
}

bool OwnedWell(const User& user, const struct stat& info) {
    return info.st_uid == user.uid || info.st_uid == 0;
}

// Why others could change what `info` describes at `name`, or "".
std::string Judge(const User& user, const std::string& name, const struct stat& info) {
    if (!OwnedWell(user, info)) {
        return name + " belongs to another user";
    }
    const bool sticky = S_ISDIR(info.st_mode) && (info.st_mode & S_ISVTX) != 0;
    if ((info.st_mode & S_IWOTH) != 0 && !sticky) {
        return name + " can be written by other users";
    }
    if ((info.st_mode & S_IWGRP) != 0 && !sticky && !PrivateGroup(user, info.st_gid)) {
        return name + " can be written by the group " + GroupName(info.st_gid);
    }
    return {};
}

struct Start {
    fs::path path;
    bool file; // a file, not a folder
};

// Walks from the start up through its folders until a stop folder or the root, judging each;
// where links lead is added to `targets`.
std::string JudgeChain(const User& user, Start start, const std::vector<fs::path>& stops,
                       std::vector<Start>& targets) {
    fs::path path = start.path;
    for (bool first = start.file;; first = false) {
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0) {
            if (first && errno == ENOENT) {
                path = path.parent_path();
                continue; // a file not made yet
            }
            return path.string() + " cannot be examined";
        }
        if (S_ISLNK(info.st_mode)) {
            if (!OwnedWell(user, info)) {
                return path.string() + " belongs to another user";
            }
            std::error_code error;
            fs::path target = fs::canonical(path, error);
            if (error) {
                return path.string() + " leads nowhere";
            }
            targets.push_back({target, first});
            if (::stat(path.c_str(), &info) != 0) {
                return path.string() + " leads nowhere";
            }
        }
        if (first && !S_ISREG(info.st_mode)) {
            return path.string() + " is not a file";
        }
        if (std::string reason = Judge(user, path.string(), info); !reason.empty()) {
            return reason;
        }
        std::error_code error;
        fs::path real = fs::weakly_canonical(path, error);
        if (std::find(stops.begin(), stops.end(), real) != stops.end() ||
            path == path.parent_path()) {
            return {};
        }
        path = path.parent_path();
    }
}

} // namespace

std::string WhyOthersCanChange(const std::string& path,
                               const std::vector<std::string>& stopFolders) {
    const User user = CurrentUser();
    std::vector<fs::path> stops;
    for (const std::string& folder : stopFolders) {
        std::error_code error;
        fs::path real = fs::canonical(folder, error);
        if (!error) {
            stops.push_back(real);
        }
    }
    std::vector<Start> targets;
    std::string reason =
        JudgeChain(user, {fs::absolute(path).lexically_normal(), true}, stops, targets);
    // Where a link leads is judged as well, from its own folders up; a canonical path holds no
    // further links.
    for (std::size_t i = 0; reason.empty() && i < targets.size(); ++i) {
        std::vector<Start> none;
        reason = JudgeChain(user, targets[i], stops, none);
    }
    return reason;
}

} // namespace plat
