/*
 * Makes uniquely named folders under the temporary directory, deletes them on destruction, and
 * reads and writes whole files byte for byte.
 */
#include "support/temp_folder.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace testsupport {

TempFolder::TempFolder(const std::string& prefix) {
    // mkdtemp replaces the six X characters in place, so the string must be writable and holds the
    // real path afterwards.
    std::string pattern = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) {
        throw std::runtime_error("mkdtemp failed for " + pattern);
    }
    FPath = pattern;
}

TempFolder::~TempFolder() {
    std::error_code error;
    // Tests may leave a folder read-only; it must still go.
    for (auto it = fs::recursive_directory_iterator(FPath, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        // The iterator enters a folder only when it is incremented, so the permissions are added
        // while that folder is still the current entry.
        if (it->is_directory(error)) {
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, error);
        }
    }
    fs::permissions(FPath, fs::perms::owner_all, fs::perm_options::add, error);
    fs::remove_all(FPath, error);
}

std::string ReadFile(const std::string& name) {
    std::ifstream file(name, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

void WriteFile(const std::string& name, const std::string& text) {
    std::ofstream(name, std::ios::binary) << text;
}

} // namespace testsupport
