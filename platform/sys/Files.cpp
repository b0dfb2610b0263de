/*
 * Emulates file-reference and fork calls on top of POSIX files. A reference holds a marker word
 * and a 1-based index into a process-wide table of entries. Each entry pairs the path as the
 * emulated system sees it with the host path it was mapped to; makeRef writes references and
 * resolve reads them back. FSOpenFork keeps an open descriptor under the lowest free fork number,
 * which FSReadFork and FSCloseFork look up. One mutex guards both tables, and entries are only
 * ever appended, so an index stays valid for the life of the process.
 */
#include "platform/sys/Files.h"

#include "platform/base/HXPath.h"
#include "platform/base/HXUtf8.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace {

// Written as a reference's first word; resolve rejects any reference whose first word differs, so
// a reference that makeRef did not produce reads as errFSBadFSRef.
constexpr UInt32 kRefMagic = 0x68785246; // marks a reference made here

// What a reference names: the path of the other system as it was given
// (normalised) and where that was on this one when the reference was made.
struct RefEntry {
    std::string otherPath;
    std::string hostPath;
};

// dev and ino identify the opened file itself, so a second writer is caught even when it comes
// through another path; mark is the position just past the last read.
struct Fork {
    int fd = -1;
    bool canWrite = false;
    dev_t dev = 0;
    ino_t ino = 0;
    SInt64 mark = 0;
};

std::mutex gLock;
// The reference stores index + 1, so a second word of 0 never names an entry.
std::vector<RefEntry> gRefs;                        // index + 1 is in the reference
// Only the newest entry for a host path is reachable here. Older entries stay in gRefs, so
// references made earlier still resolve.
std::unordered_map<std::string, UInt32> gRefByHost; // host path -> index
// Ordered by fork number, which lets FSOpenFork find the lowest free number in one scan.
std::map<FSIORefNum, Fork> gForks;

// Any errno not listed here becomes ioErr.
OSErr errnoToOSErr(int error) {
    switch (error) {
    case ENOENT:
    case ENOTDIR:
        return fnfErr;
    case EACCES:
    case EPERM:
    case EROFS:
        return permErr;
    case EMFILE:
    case ENFILE:
        return tmfoErr;
    case ENAMETOOLONG:
        return bdNamErr;
    default:
        return ioErr;
    }
}

// The root prefix is stripped to give the other system's path. With root "/r", host "/r/Prefs"
// gives "/Prefs", and host "/r" gives "" and then "/". When the root is "/", the path is kept as
// it is.
void makeRef(const std::string& hostPath, FSRef* ref) {
    const std::string root = hx::path::root();
    const bool underRoot = root != "/" && hostPath.compare(0, root.size(), root) == 0;
    std::string other = underRoot ? hostPath.substr(root.size()) : hostPath;
    if (other.empty()) other.push_back('/');
    UInt32 index;
    {
        std::lock_guard<std::mutex> g(gLock);
        auto it = gRefByHost.find(hostPath);
        // An entry is reused only if its other path is unchanged; if the root changed, a new entry
        // is appended and this host path is pointed at it.
        if (it != gRefByHost.end() && gRefs[it->second].otherPath == other) {
            index = it->second;
        } else {
            index = UInt32(gRefs.size());
            gRefs.push_back(RefEntry{other, hostPath});
            gRefByHost[hostPath] = index;
        }
    }
    // Only the first two words carry meaning; the rest of the reference is zeroed.
    std::memset(ref->hidden, 0, sizeof ref->hidden);
    const UInt32 words[2] = {kRefMagic, index + 1};
    std::memcpy(ref->hidden, words, sizeof words);
}

// The entry a reference names; false for a reference not made here.
bool resolve(const FSRef* ref, RefEntry& out) {
    UInt32 words[2];
    std::memcpy(words, ref->hidden, sizeof words);
    if (words[0] != kRefMagic || words[1] == 0) return false;
    std::lock_guard<std::mutex> g(gLock);
    // An index past the table's end came from no makeRef in this process.
    if (words[1] > gRefs.size()) return false;
    out = gRefs[words[1] - 1];
    return true;
}

// UTF-16 to UTF-8; false for an unpaired surrogate.
bool toUtf8(const UniChar* s, UniCharCount n, std::string& out) {
    out.clear();
    for (UniCharCount i = 0; i < n; ++i) {
        UInt32 c = s[i];
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 >= n || s[i + 1] < 0xDC00 || s[i + 1] > 0xDFFF) return false;
            c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return false;
        }
        hx::appendUtf8(out, c);
    }
    return true;
}

} // namespace

namespace hx::sys {

std::string userPreferencesFolder() {
    return hx::path::userPreferencesFolder();
}

} // namespace hx::sys

OSErr FSFindFolder(FSVolumeRefNum vRefNum, OSType folderType, Boolean createFolder,
                   FSRef* foundRef) {
    if (!foundRef) return paramErr;
    // Only the user domain's preferences folder is supported.
    if (vRefNum != kUserDomain) return nsvErr;
    if (folderType != kPreferencesFolderType) return fnfErr;
    const std::string host = hx::path::map(hx::path::userPreferencesFolder());
    struct stat st;
    if (stat(host.c_str(), &st) != 0) {
        if (errno != ENOENT) return errnoToOSErr(errno);
        if (!createFolder) return fnfErr;
        std::error_code ec;
        // Errors from create_directories are ignored; the stat that follows reports whatever went
        // wrong.
        std::filesystem::create_directories(host, ec);
        if (stat(host.c_str(), &st) != 0) return errnoToOSErr(errno);
    }
    if (!S_ISDIR(st.st_mode)) return dirNFErr;
    makeRef(host, foundRef);
    return noErr;
}

OSStatus FSPathMakeRef(const UInt8* path, FSRef* ref, Boolean* isDirectory) {
    if (!path || !ref) return paramErr;
    const char* p = reinterpret_cast<const char*>(path);
    // Relative paths would name places outside the root.
    if (p[0] != '/') return paramErr;
    const std::string host = hx::path::map(p);
    struct stat st;
    if (stat(host.c_str(), &st) != 0) return errnoToOSErr(errno);
    makeRef(host, ref);
    if (isDirectory) *isDirectory = S_ISDIR(st.st_mode);
    return noErr;
}

OSStatus FSRefMakePath(const FSRef* ref, UInt8* path, UInt32 maxPathSize) {
    if (!ref || !path) return paramErr;
    RefEntry e;
    if (!resolve(ref, e)) return errFSBadFSRef;
    struct stat st;
    if (stat(e.hostPath.c_str(), &st) != 0) return errnoToOSErr(errno);
    // The + 1 leaves room for the terminating NUL.
    if (e.otherPath.size() + 1 > maxPathSize) return pathTooLongErr;
    std::memcpy(path, e.otherPath.c_str(), e.otherPath.size() + 1);
    return noErr;
}

OSErr FSCreateFileUnicode(const FSRef* parentRef, UniCharCount nameLength, const UniChar* name,
                          FSCatalogInfoBitmap, const FSCatalogInfo*, FSRef* newRef, FSSpec*) {
    if (!parentRef || (nameLength && !name)) return paramErr;
    RefEntry parent;
    if (!resolve(parentRef, parent)) return errFSBadFSRef;
    if (nameLength == 0) return errFSMissingName;
    // The limit counts UTF-16 units, not UTF-8 bytes.
    if (nameLength > 255) return errFSNameTooLong;
    std::string leaf;
    if (!toUtf8(name, nameLength, leaf)) return bdNamErr;
    // These checks stop the leaf from naming anything outside the parent folder.
    if (leaf == "." || leaf == ".." || leaf.find('/') != std::string::npos ||
        leaf.find('\0') != std::string::npos)
        return bdNamErr;
    struct stat st;
    if (stat(parent.hostPath.c_str(), &st) != 0)
        return errno == ENOENT ? dirNFErr : errnoToOSErr(errno);
    if (!S_ISDIR(st.st_mode)) return errFSNotAFolder;
    const std::string host = parent.hostPath + "/" + leaf;
    // O_EXCL makes an existing name fail with dupFNErr instead of truncating the file. The
    // descriptor is closed at once; the caller gets only a reference.
    const int fd = open(host.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return errno == EEXIST ? dupFNErr : errnoToOSErr(errno);
    close(fd);
    if (newRef) makeRef(host, newRef);
    return noErr;
}

OSErr FSGetDataForkName(HFSUniStr255* dataForkName) {
    if (!dataForkName) return paramErr;
    // The data fork's name is empty, which matches FSOpenFork accepting only forkNameLength 0.
    std::memset(dataForkName, 0, sizeof *dataForkName);
    return noErr;
}

OSErr FSOpenFork(const FSRef* ref, UniCharCount forkNameLength, const UniChar*, SInt8 permissions,
                 FSIORefNum* forkRefNum) {
    if (!ref || !forkRefNum) return paramErr;
    RefEntry e;
    if (!resolve(ref, e)) return errFSBadFSRef;
    if (forkNameLength != 0) return errFSForkNotFound;
    int flags;
    if (permissions == fsRdPerm)
        flags = O_RDONLY;
    else if (permissions == fsRdWrPerm)
        flags = O_RDWR;
    else
        return paramErr;
    struct stat st;
    if (stat(e.hostPath.c_str(), &st) != 0) return errnoToOSErr(errno);
    if (!S_ISREG(st.st_mode)) return notAFileErr;
    // Opened without blocking: a FIFO put at the path in the meantime would
    // otherwise hold the caller until some writer came. What is opened must
    // still be a regular file.
    const int fd = open(e.hostPath.c_str(), flags | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return errnoToOSErr(errno);
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return notAFileErr;
    }
    // O_NONBLOCK is cleared again so that later reads on the regular file behave normally.
    const int fl = fcntl(fd, F_GETFL);
    if (fl < 0 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
        const int err = errno;
        close(fd);
        return errnoToOSErr(err);
    }
    std::lock_guard<std::mutex> g(gLock);
    // A read-write open fails with opWrErr while any other write fork is open on the same device
    // and inode. Read-only opens are never refused for this reason.
    if (flags == O_RDWR) {
        for (const auto& [num, f] : gForks) {
            if (f.canWrite && f.dev == st.st_dev && f.ino == st.st_ino) {
                close(fd);
                return opWrErr;
            }
        }
    }
    // This finds the lowest unused number. For example, with forks 1, 2 and 4 open, the scan stops
    // at 3. Numbers stay within 1..INT16_MAX.
    FSIORefNum num = 1;
    for (const auto& entry : gForks) {
        if (entry.first != num) break;
        if (num == INT16_MAX) {
            close(fd);
            return tmfoErr;
        }
        ++num;
    }
    gForks[num] = Fork{fd, flags == O_RDWR, st.st_dev, st.st_ino, 0};
    *forkRefNum = num;
    return noErr;
}

OSErr FSReadFork(FSIORefNum forkRefNum, UInt16 positionMode, SInt64 positionOffset,
                 UInt32 requestCount, void* buffer, UInt32* actualCount) {
    // The count is zeroed first, so every early failure reports 0 bytes read.
    if (actualCount) *actualCount = 0;
    std::lock_guard<std::mutex> g(gLock);
    auto it = gForks.find(forkRefNum);
    if (it == gForks.end()) return rfNumErr;
    Fork& f = it->second;
    if (requestCount && !buffer) return paramErr;
    SInt64 pos;
    // Only the low two bits choose the base; any other mode reads at the mark and ignores the
    // offset.
    switch (positionMode & 3) {
    case fsFromStart:
        pos = positionOffset;
        break;
    case fsFromLEOF: {
        struct stat st;
        if (fstat(f.fd, &st) != 0) return ioErr;
        pos = SInt64(st.st_size) + positionOffset;
        break;
    }
    case fsFromMark:
        pos = f.mark + positionOffset;
        break;
    default:
        pos = f.mark;
        break;
    }
    if (pos < 0) return posErr;
    UInt32 done = 0;
    // pread at an explicit offset leaves the descriptor's own offset unused. The loop retries
    // after EINTR, continues after short reads, and stops at end of file (n == 0).
    while (done < requestCount) {
        const ssize_t n =
            pread(f.fd, static_cast<char*>(buffer) + done, requestCount - done, pos + done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return ioErr;
        if (n == 0) break;
        done += UInt32(n);
    }
    // The mark advances past whatever was read, even on eofErr. For example, with a 10-byte file,
    // mark 8 and a request of 5, 2 bytes are read, the mark becomes 10 and eofErr is returned.
    f.mark = pos + done;
    if (actualCount) *actualCount = done;
    return done < requestCount ? eofErr : noErr;
}

OSErr FSCloseFork(FSIORefNum forkRefNum) {
    std::lock_guard<std::mutex> g(gLock);
    auto it = gForks.find(forkRefNum);
    if (it == gForks.end()) return rfNumErr;
    // The close result is ignored; erasing the entry frees this number for the next FSOpenFork.
    close(it->second.fd);
    gForks.erase(it);
    return noErr;
}
