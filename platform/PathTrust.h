#pragma once

#include <string>
#include <vector>

namespace plat {

// Why someone other than the current user (and root) could change the file at `path` or put
// another in its place, or "" when no one could; the rule OpenSSH applies to its own files.
// The file (after following links), every link on the way and every folder above, up to the
// first of `stopFolders` met or else the root, must belong to the user or root and must not be
// writable by other users, nor by a group other than the user's private group (one whose only
// member is the user). A folder with the sticky bit, such as /tmp, may be writable by all: no
// one can replace what others keep in it. A missing file is no reason; its folders still count.
std::string WhyOthersCanChange(const std::string& path,
                               const std::vector<std::string>& stopFolders);

} // namespace plat
