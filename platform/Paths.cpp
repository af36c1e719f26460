/*
 * Finds the program's own file, the user's folders and whether a folder can be written, and
 * creates folders, using /proc, the environment and the user database. UserConfigFolder prefers
 * the environment and falls back on UserHomeFolder. Failures come back as false or an empty text,
 * except that ExecutableFileName throws.
 */
#include "platform/Paths.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/Exception.h"

namespace plat {

std::string ExecutableFileName() {
    std::error_code error;
    std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        throw Exception("Cannot find the program's own file: " + error.message());
    }
    return path.string();
}

std::string ChangeFileExt(const std::string& path, const std::string& extension) {
    return std::filesystem::path(path).replace_extension(extension).string();
}

std::string UserConfigFolder() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config && config[0] == '/') {
        return config;
    }
    std::string home;
    if (const char* value = std::getenv("HOME"); value && *value) {
        home = value;
    } else {
        home = UserHomeFolder();
    }
    return (std::filesystem::path(home) / ".config").string();
}

std::string UserHomeFolder() {
    // getpwuid_r puts the strings that entry points to into this buffer, so the folder has to be
    // copied out before the buffer goes.
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found ||
        !found->pw_dir) {
        return {};
    }
    return found->pw_dir;
}

bool FolderWritable(const std::string& folder) {
    return ::access(folder.c_str(), W_OK | X_OK) == 0;
}

bool CreateFolders(const std::string& folder, unsigned mode) {
    std::filesystem::path path(folder);
    if (path.empty()) {
        return false;
    }
    std::error_code error;
    if (std::filesystem::is_directory(path, error)) {
        return true;
    }
    // Parents first, since mkdir makes one level only. The root is its own parent, which ends the
    // recursion.
    if (path.has_parent_path() && path.parent_path() != path &&
        !CreateFolders(path.parent_path().string(), mode)) {
        return false;
    }
    if (::mkdir(path.c_str(), mode) != 0) {
        // Another process may have made the folder since the check above, which counts as success;
        // a file of that name does not.
        return errno == EEXIST && std::filesystem::is_directory(path, error);
    }
    // Exactly the mode asked for, whatever the umask.
    return ::chmod(path.c_str(), mode) == 0;
}

} // namespace plat
