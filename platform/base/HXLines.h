// Text lines over a descriptor (a pipe between two of the simulation's
// processes): one written whole, retrying after a signal; whole lines taken
// from what was read.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <string>

namespace hx::io {

// Writes line and a newline; false once the descriptor takes no more.
inline bool writeLine(int fd, const std::string& line) {
    const std::string text = line + "\n";
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

// Moves the first whole line of pending (without its newline) into line;
// false while pending holds none.
inline bool takeLine(std::string& pending, std::string& line) {
    const size_t nl = pending.find('\n');
    if (nl == std::string::npos) return false;
    line = pending.substr(0, nl);
    pending.erase(0, nl + 1);
    return true;
}

} // namespace hx::io
