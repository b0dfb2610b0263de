// What the tests that run beside a kernel host child share: the host's log
// read back from its file, the HX-5100 services the host publishes, and a
// second process of the simulated machine (the test binary started again
// with its role in the environment, talking over its stdin and stdout).
#pragma once

#include "abi/ServiceClass.h"
#include "platform/iokit/HXIOKit.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace hx::testsupport {

inline std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos;
         at = text.find(what, at + what.size()))
        ++n;
    return n;
}

// The log at `path` from byte `from` on.
inline std::string logFrom(const std::string& path, std::size_t from) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    const std::string all = s.str();
    return from < all.size() ? all.substr(from) : std::string();
}

inline std::size_t logSize(const std::string& path) {
    std::error_code ec;
    const auto n = std::filesystem::file_size(path, ec);
    return ec ? 0 : std::size_t(n);
}

// The HX-5100 services now in the registry; the caller releases them.
inline std::vector<io_service_t> services() {
    std::vector<io_service_t> found;
    io_iterator_t it = 0;
    if (IOServiceGetMatchingServices(0, IOServiceMatching(kZrServiceClassName), &it) !=
        KERN_SUCCESS)
        return found;
    while (io_service_t s = IOIteratorNext(it))
        found.push_back(s);
    IOObjectRelease(it);
    return found;
}

inline void release(const std::vector<io_service_t>& list) {
    for (io_service_t s : list)
        IOObjectRelease(s);
}

inline std::size_t serviceCount() {
    const auto list = services();
    release(list);
    return list.size();
}

// A running second process: its pid, its stdin (closing it ends the part)
// and stdout.
struct ProcessPart {
    pid_t pid = -1;
    int in = -1;
    FILE* out = nullptr;

    ProcessPart() = default;
    ProcessPart(const ProcessPart&) = delete;
    ProcessPart& operator=(const ProcessPart&) = delete;
    ~ProcessPart() { end(); }

    // Starts this test binary again as `name` with only `environment`.
    bool startSelf(const char* name, std::vector<std::string> environment) {
        int toChild[2], fromChild[2];
        // Close-on-exec: a part started later must not hold this one's stdin.
        if (::pipe2(toChild, O_CLOEXEC) != 0) return false;
        if (::pipe2(fromChild, O_CLOEXEC) != 0) return false;
        std::vector<char*> envp;
        for (std::string& e : environment)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        char* argv[] = {const_cast<char*>(name), nullptr};
        pid = ::fork();
        if (pid == 0) {
            ::dup2(toChild[0], 0);
            ::dup2(fromChild[1], 1);
            ::close(toChild[1]);
            ::close(fromChild[0]);
            ::execve("/proc/self/exe", argv, envp.data());
            ::_exit(127);
        }
        ::close(toChild[0]);
        ::close(fromChild[1]);
        in = toChild[1];
        out = ::fdopen(fromChild[0], "r");
        return pid > 0 && out;
    }
    // Closes its stdin and answers its exit status (-1 when it did not exit).
    int end() {
        if (in >= 0) ::close(in);
        in = -1;
        int status = -1;
        if (pid > 0 && ::waitpid(pid, &status, 0) == pid)
            status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        pid = -1;
        if (out) std::fclose(out);
        out = nullptr;
        return status;
    }
};

} // namespace hx::testsupport
