#pragma once

#include <string>

namespace plat {

// The full path of the running program (from /proc/self/exe).
std::string ExecutableFileName();

// The path with the extension of its last part replaced by `extension` (which includes the
// dot), or `extension` appended when the last part has none.
std::string ChangeFileExt(const std::string& path, const std::string& extension);

} // namespace plat
