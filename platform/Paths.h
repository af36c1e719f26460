#pragma once

#include <string>

namespace plat {

// The full path of the running program (from /proc/self/exe).
std::string ExecutableFileName();

// The path with the extension of its last part replaced by `extension` (which includes the
// dot), or `extension` appended when the last part has none.
std::string ChangeFileExt(const std::string& path, const std::string& extension);

// The user's configuration folder: $XDG_CONFIG_HOME when it is an absolute path, else
// ~/.config (the home folder from $HOME, else from the user database).
std::string UserConfigFolder();
// The current user's home folder from the user database, or "" when it has none.
std::string UserHomeFolder();

// Whether the current user may create files in the folder.
bool FolderWritable(const std::string& folder);

// Creates the folder and any missing parent, each new one with `mode`; false when that fails.
// A folder that exists already is left as it is.
bool CreateFolders(const std::string& folder, unsigned mode);

} // namespace plat
