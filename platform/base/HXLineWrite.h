// One text line written whole to a descriptor (a pipe between two of the
// simulation's processes), retrying after a signal.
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

} // namespace hx::io
