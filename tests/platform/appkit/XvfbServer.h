// A private Xvfb for the tests that show windows on an X server: started on
// a display number it picks, ended with the object; and a reader of a
// program's output lines.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace hx::test {

// Lines from a descriptor; an empty answer when none comes in time (a hung
// program, not a slow one: the bound is generous).
class LineReader {
public:
    explicit LineReader(int fd) : mFd(fd) {}
    std::string next() {
        for (;;) {
            const auto nl = mBuffer.find('\n');
            if (nl != std::string::npos) {
                std::string line = mBuffer.substr(0, nl);
                mBuffer.erase(0, nl + 1);
                return line;
            }
            pollfd p{mFd, POLLIN, 0};
            if (::poll(&p, 1, 60000) <= 0) return std::string();
            char buf[256];
            const ssize_t n = ::read(mFd, buf, sizeof buf);
            if (n <= 0) return std::string();
            mBuffer.append(buf, std::size_t(n));
        }
    }

private:
    int mFd;
    std::string mBuffer;
};

// The Xvfb program on PATH, or empty.
inline std::string findXvfb() {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= dirs.size()) {
        const std::size_t end = dirs.find(':', start);
        const std::string dir = dirs.substr(start, end == std::string::npos ? end : end - start);
        const std::string candidate = dir + "/Xvfb";
        if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return std::string();
}

class XvfbServer {
public:
    XvfbServer() = default;
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;
    ~XvfbServer() {
        if (mPid > 0) {
            ::kill(mPid, SIGTERM);
            ::waitpid(mPid, nullptr, 0);
        }
    }
    // Starts the server; its display (":N"), or empty when it did not start.
    std::string start(const std::string& xvfb) {
        int fds[2];
        if (::pipe(fds) != 0) return std::string();
        mPid = ::fork();
        if (mPid == 0) {
            ::close(fds[0]);
            const std::string fd = std::to_string(fds[1]);
            ::execl(xvfb.c_str(), "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1024x800x24",
                    "-nolisten", "tcp", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        LineReader r(fds[0]);
        const std::string number = r.next();
        ::close(fds[0]);
        return number.empty() ? std::string() : ":" + number;
    }

private:
    pid_t mPid = -1;
};

} // namespace hx::test
