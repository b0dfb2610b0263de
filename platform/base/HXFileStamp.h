// What the file system says of a file a stand-in keeps a parsed copy of:
// the same file unchanged (device, inode, size, modification time) need not
// be read and parsed again. A missing file has size -1.
#pragma once

#include <string>
#include <sys/stat.h>
#include <time.h>

namespace hx {

struct FileStamp {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = -1;
    long long mtimeNs = 0;
    bool operator==(const FileStamp&) const = default;
};

inline FileStamp fileStampOf(const struct stat& st) {
    FileStamp s;
    s.dev = st.st_dev;
    s.ino = st.st_ino;
    s.size = st.st_size;
    s.mtimeNs = (long long)st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
    return s;
}

inline FileStamp fileStampOf(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? fileStampOf(st) : FileStamp{};
}

// A file changed within the last moments may have been replaced again
// within the file system's time stamp granularity, by a file of the same
// size on a reused inode: it is read again rather than trusted.
inline bool recentlyWritten(const FileStamp& s) {
    struct timespec wall;
    ::clock_gettime(CLOCK_REALTIME, &wall);
    const long long nowNs = (long long)wall.tv_sec * 1000000000LL + wall.tv_nsec;
    return s.size >= 0 && nowNs - s.mtimeNs < 2000000000LL;
}

} // namespace hx
