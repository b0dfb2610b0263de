// The process table a fuzz target's code under test reads: this process,
// read live from /proc, and the fake processes the target adds; no other
// process of the host. Code that names a client or looks for a running
// program reads the whole table each time: read from /proc, that is every
// process of the host (on a busy host, half or more of an input's time, and
// an answer that depends on what else the host runs). Called before the
// first input; the table's folder holds one link, to this process.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "platform/sys/HXProcess.h"

namespace hxfuzz {

inline void ownProcessTable() {
    static const bool done = [] {
        char t[] = "/tmp/hx-fuzz-proc-XXXXXX";
        const char* dir = ::mkdtemp(t);
        const std::string self = std::to_string(::getpid());
        if (!dir || ::symlink(("/proc/" + self).c_str(), (std::string(dir) + "/" + self).c_str())) {
            std::perror("fuzz: the process table's folder");
            std::abort();
        }
        hx::sys::setProcessFolder(std::string(dir));
        return true;
    }();
    (void)done;
}

} // namespace hxfuzz
