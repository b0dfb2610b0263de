// The folder a fuzz target's files live in: one folder of this process's
// own, on a memory file system where the host has one (unless the developer
// named a temporary folder in TMPDIR), removed when the process ends
// normally. TMPDIR is set to it, so every temporary path root the target
// makes (hx::test::TempRoot) lies inside it.
//
// The targets that store settings replace and set aside files many times
// an input (the host's storage and the preference domains are written
// through a temporary file and a rename, a file that is no property list is
// renamed aside, the old one unlinked). On the disk's file system those
// renames and unlinks waited on its journal and the discard of the freed
// blocks, 1.7 and 3.9 ms each (strace): server_settings took 9 ms of wall
// time an input for 2.7 ms of processor. The same calls on a memory file
// system do not wait.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace hxfuzz {

inline const std::string& scratchFolder() {
    static const std::string folder = [] {
        const char* named = std::getenv("TMPDIR");
        std::string base = named && named[0] == '/' ? named : "/tmp";
        struct stat st;
        if (!(named && named[0] == '/') && ::stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) &&
            ::access("/dev/shm", W_OK | X_OK) == 0)
            base = "/dev/shm";
        std::string made = base + "/hx-fuzz-XXXXXX";
        if (!::mkdtemp(made.data())) {
            std::perror("fuzz: the scratch folder");
            std::abort();
        }
        ::setenv("TMPDIR", made.c_str(), 1);
        return made;
    }();
    static const bool removedAtExit = [] {
        return std::atexit([] {
                   std::error_code ec;
                   std::filesystem::remove_all(folder, ec);
               }) == 0;
    }();
    (void)removedAtExit;
    return folder;
}

} // namespace hxfuzz
