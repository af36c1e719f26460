#include "platform/Paths.h"

#include <filesystem>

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

} // namespace plat
