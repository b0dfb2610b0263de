// libFuzzer's corpus merge (-merge=1, -set_cover_merge=1) runs the target
// again as a child through system(), which the platform's system() never
// carries out (it runs no shell). In the merging parent only, which runs no
// input itself (its children do), commands go to /bin/sh.
#include <cerrno>
#include <fstream>
#include <string>

#include <spawn.h>
#include <sys/wait.h>

#include "platform/sys/HXShell.h"

extern char** environ;

namespace {

bool mergingParent() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string arg;
    bool merge = false, inner = false;
    while (std::getline(in, arg, '\0')) {
        if (arg.rfind("-merge=1", 0) == 0 || arg.rfind("-set_cover_merge=1", 0) == 0) merge = true;
        if (arg.rfind("-merge_inner=", 0) == 0) inner = true;
    }
    return merge && !inner;
}

int runShell(const std::string& command) {
    const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
        return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

const bool gInstalled = [] {
    if (mergingParent()) hx::sys::setSystemHook(runShell);
    return true;
}();

} // namespace
