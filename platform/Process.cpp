#include "platform/Process.h"

#include <sys/prctl.h>
#include <sys/resource.h>

namespace plat {

bool MakeProcessUndumpable() {
    // Not dumpable also bars ptrace and /proc/<pid>/mem to processes of the same user; the core
    // limit covers a system that still dumps undumpable processes for root.
    const rlimit noCore{0, 0};
    const bool undumpable = ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0;
    return ::setrlimit(RLIMIT_CORE, &noCore) == 0 && undumpable;
}

} // namespace plat
