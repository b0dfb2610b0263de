#include "platform/cf/CFPreferences.h"
#include "platform/cf/CFInternal.h"
#include "platform/cf/CFPropertyList.h"
#include "platform/cf/HXCF.h"

#include "platform/base/HXLog.h"
#include "platform/base/HXFileStamp.h"
#include "platform/base/HXPath.h"
#include "platform/sys/Files.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace hx::cf;

namespace {

using hx::FileStamp;
using hx::recentlyWritten;

FileStamp stampOf(const struct stat& st) {
    return hx::fileStampOf(st);
}

FileStamp stampOf(const std::string& path) {
    return hx::fileStampOf(path);
}

struct Domain {
    std::string path;                   // the file on this machine
    std::string root;                   // the path root the file was placed under
    CFDictionaryRef contents = nullptr; // as last read or written
    FileStamp stamp;
    bool read = false;
    bool bad = false;    // the file as last read is unreadable
    FileStamp loggedBad; // the unreadable file already logged
    bool loggedAny = false;
    bool loggedFailed = false; // the line logged was for a failed read
    // The bytes this process last wrote to the file (contents are what they
    // read as): a file still holding them is not parsed again.
    std::string written;
    // The text of each value in the file as last written (values never
    // change; a store rewrites only what it changed).
    KeptValueTexts texts;
    // This process's sets (value) and removals (null), in order.
    std::vector<std::pair<CFStringRef, CFPropertyListRef>> pending;
};

std::mutex gLock;
// Made on first use, never freed: callers may come from static
// initialisers and from threads still running at exit.
std::map<std::string, Domain>& domains() {
    static auto* v = new std::map<std::string, Domain>;
    return *v;
}

void clearPending(Domain& d) {
    for (auto& [k, v] : d.pending) {
        CFRelease(k);
        CFRelease(v);
    }
    d.pending.clear();
}

enum class FileState { Good, Bad, Failed };

std::string nextSetAsideName(const std::string& path);

// The program's handler of unreadable files, and the files found since the
// last call to it: told once no domain lock is held (tellSetAside).
std::mutex gHandlerLock;
std::function<void(const hx::cf::PreferencesSetAside&)>& setAsideHandler() {
    static auto* h = new std::function<void(const hx::cf::PreferencesSetAside&)>;
    return *h;
}
std::vector<hx::cf::PreferencesSetAside>& untold() {
    static auto* v = new std::vector<hx::cf::PreferencesSetAside>;
    return *v;
}

// Caller holds gLock.
void foundUnreadable(const std::string& path, const std::string& why) {
    const std::string copy = nextSetAsideName(path);
    hx::log::format("CFPreferences: %s is unreadable (%s); read as empty, set aside as %s by the "
                    "next write\n",
                    path.c_str(), why.c_str(), copy.c_str());
    untold().push_back({path, copy, why});
}

// Tells the handler of the files found unreadable; caller holds no gLock.
void tellSetAside();
// Tells it at the end of the entry that reads, once gLock is released
// (declared before the lock).
struct TellAfter {
    ~TellAfter() { tellSetAside(); }
};

void tellSetAside() {
    std::vector<hx::cf::PreferencesSetAside> found;
    {
        std::lock_guard<std::mutex> g(gLock);
        found.swap(untold());
    }
    if (found.empty()) return;
    std::lock_guard<std::mutex> g(gHandlerLock);
    for (const hx::cf::PreferencesSetAside& f : found)
        if (setAsideHandler()) setAsideHandler()(f);
}

// Reads the file into contents when it changed since the last read.
// Answers Bad when the file on disk is unreadable (its bytes were read whole
// and refused, or it is no regular file), Failed when it could not be read
// now (contents keep what was last read).
FileState refresh(Domain& d, bool force, std::string* failure = nullptr) {
    FileStamp now = stampOf(d.path);
    if (d.read && !force && now == d.stamp && !recentlyWritten(now))
        return d.bad ? FileState::Bad : FileState::Good;
    if (d.read && !d.bad && !d.written.empty() && now.size == off_t(d.written.size())) {
        std::string bytes;
        if (readFile(d.path, bytes, d.written.size()) == ReadResult::Ok && bytes == d.written) {
            d.stamp = now;
            return FileState::Good;
        }
    }
    bool present = false, failed = false;
    std::string why;
    CFDictionaryRef dict =
        readDictionaryFile(d.path, kCFPropertyListImmutable, &present, &why, &failed);
    if (failed) {
        // A save logs its own line; a look logs once for the file as it is.
        if (failure) {
            *failure = why;
        } else if (!(d.loggedAny && d.loggedBad == now && d.loggedFailed)) {
            hx::log::format("CFPreferences: %s cannot be read (%s); read as before\n",
                            d.path.c_str(), why.c_str());
            d.loggedBad = now;
            d.loggedAny = d.loggedFailed = true;
        }
        if (!d.contents)
            d.contents =
                CFDictionaryCreate(nullptr, nullptr, nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                   &kCFTypeDictionaryValueCallBacks);
        d.read = false; // tried again on the next look
        return FileState::Failed;
    }
    const bool bad = present && !dict;
    if (bad && !(d.loggedAny && d.loggedBad == now && !d.loggedFailed)) {
        foundUnreadable(d.path, why);
        d.loggedBad = now;
        d.loggedAny = true;
        d.loggedFailed = false;
    }
    CFRelease(d.contents);
    d.contents =
        dict ? dict
             : CFDictionaryCreate(nullptr, nullptr, nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                  &kCFTypeDictionaryValueCallBacks);
    d.stamp = now;
    d.read = true;
    d.bad = bad;
    d.written.clear();
    return bad ? FileState::Bad : FileState::Good;
}

// The set-aside copies of a domain's file: "<file>.bad" first, then
// "<file>.bad.2", "<file>.bad.3" and on, each number once. Answers the
// numbers found (".bad" is 1), oldest first.
std::vector<unsigned long> setAsideNumbers(const std::string& path) {
    std::vector<unsigned long> found;
    const std::size_t slash = path.find_last_of('/');
    const std::string folder = path.substr(0, slash);
    const std::string base = path.substr(slash + 1) + ".bad";
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return found;
    while (const dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name == base) {
            found.push_back(1);
        } else if (name.size() > base.size() + 1 && name.compare(0, base.size(), base) == 0 &&
                   name[base.size()] == '.') {
            const std::string digits = name.substr(base.size() + 1);
            if (digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 9 ||
                digits[0] == '0')
                continue;
            found.push_back(std::stoul(digits));
        }
    }
    ::closedir(dir);
    std::sort(found.begin(), found.end());
    return found;
}

std::string setAsideName(const std::string& path, unsigned long n) {
    return n == 1 ? path + ".bad" : path + ".bad." + std::to_string(n);
}

// The name setAside gives the file now: one past the newest copy.
std::string nextSetAsideName(const std::string& path) {
    const std::vector<unsigned long> numbers = setAsideNumbers(path);
    return setAsideName(path, numbers.empty() ? 1 : numbers.back() + 1);
}

// Moves the unreadable file aside under a name no earlier copy holds, and
// keeps the newest kKeptSetAside copies. Caller holds the domain's file lock.
bool setAside(const std::string& path) {
    constexpr std::size_t kKeptSetAside = 8;
    std::vector<unsigned long> numbers = setAsideNumbers(path);
    unsigned long n = numbers.empty() ? 1 : numbers.back() + 1;
    for (;; ++n) {
        const std::string to = setAsideName(path, n);
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
            hx::log::format("CFPreferences: %s was unreadable; set aside as %s\n", path.c_str(),
                            to.c_str());
            numbers.push_back(n);
            break;
        }
        if (errno != EEXIST) {
            hx::log::format("CFPreferences: %s was unreadable and cannot be set aside (%s)\n",
                            path.c_str(), std::strerror(errno));
            return false;
        }
    }
    for (std::size_t i = 0; i + kKeptSetAside < numbers.size(); ++i)
        ::unlink(setAsideName(path, numbers[i]).c_str());
    return true;
}

bool validDomainName(const std::string& n) {
    return !n.empty() && n != "." && n != ".." && n.find('/') == std::string::npos &&
           n.size() < 200;
}

// The domain for an application id and the user and host asked for; null
// for what this stand-in does not keep.
Domain* domainFor(CFStringRef applicationID, CFStringRef userName, CFStringRef hostName) {
    if (!CFEqual(userName, kCFPreferencesCurrentUser) || !CFEqual(hostName, kCFPreferencesAnyHost))
        return nullptr;
    std::string name;
    if (CFEqual(applicationID, kCFPreferencesCurrentApplication))
        name = mainBundleIdentifier();
    else if (CFEqual(applicationID, kCFPreferencesAnyApplication))
        name = ".GlobalPreferences";
    else
        name = utf8(applicationID);
    if (!validDomainName(name)) return nullptr;
    Domain& d = domains()[name];
    // The file follows the path root: a new root (each test case has its
    // own) is another machine, whose domain starts from its own file. The
    // file's place depends on the root alone (the name holds no '/'), so it
    // is placed again only when the root changed.
    std::string root = hx::path::root();
    if (!d.path.empty() && root == d.root) return &d;
    std::string path = hx::path::map(hx::sys::userPreferencesFolder() + "/" + name + ".plist");
    d.root = std::move(root);
    if (path != d.path) {
        clearPending(d);
        if (d.contents) CFRelease(d.contents);
        d.contents = nullptr;
        d.read = d.bad = d.loggedAny = d.loggedFailed = false;
        d.written.clear();
        d.texts.clear();
        d.stamp = FileStamp{};
        d.loggedBad = FileStamp{};
        d.path = std::move(path);
    }
    return &d;
}

CFPropertyListRef lookup(Domain& d, CFStringRef key) {
    for (auto it = d.pending.rbegin(); it != d.pending.rend(); ++it)
        if (CFEqual(it->first, key)) return it->second ? CFRetain(it->second) : nullptr;
    refresh(d, false);
    CFTypeRef v = CFDictionaryGetValue(d.contents, key);
    return v ? CFRetain(v) : nullptr;
}

// Holds the domain's lock file (beside it) for its lifetime.
class FileLock {
public:
    explicit FileLock(const std::string& path) {
        mFd = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (mFd < 0) {
            mError = errno;
            return;
        }
        while (::flock(mFd, LOCK_EX) != 0) {
            if (errno != EINTR) {
                ::close(mFd);
                mFd = -1;
                return;
            }
        }
    }
    ~FileLock() {
        if (mFd >= 0) ::close(mFd); // drops the lock
    }
    bool held() const { return mFd >= 0; }
    // Why the lock file could not be opened (ENOENT: its folder is missing).
    int error() const { return mError; }

private:
    int mFd = -1;
    int mError = 0;
};

// Caller holds gLock, and the domain's file lock when there are changes
// to write (taken without gLock: see CFPreferencesSynchronize).
bool synchronize(Domain& d) {
    if (d.pending.empty()) {
        // Nothing of ours to write: only take in what others wrote (files
        // are replaced whole, so a read needs no lock).
        std::string failure;
        if (refresh(d, true, &failure) != FileState::Failed) return true;
        hx::log::format("CFPreferences: %s cannot be read (%s); nothing taken in\n", d.path.c_str(),
                        failure.c_str());
        return false;
    }
    std::string failure;
    const FileState state = refresh(d, true, &failure);
    // What could not be read now may be good: it stays, and so do the
    // changes, for the next try.
    if (state == FileState::Failed) {
        hx::log::format("CFPreferences: %s cannot be read (%s); nothing written, the changes "
                        "kept for the next try\n",
                        d.path.c_str(), failure.c_str());
        return false;
    }
    const bool bad = state == FileState::Bad;
    CFMutableDictionaryRef merged = CFDictionaryCreateMutableCopy(nullptr, 0, d.contents);
    for (auto& [k, v] : d.pending) {
        if (v)
            CFDictionarySetValue(merged, k, v);
        else
            CFDictionaryRemoveValue(merged, k);
    }
    // Changes that leave the domain as the file already holds it (a value
    // stored again as it was) need no new file: every reader sees them.
    if (!bad && CFEqual(merged, d.contents)) {
        clearPending(d);
        CFRelease(merged);
        return true;
    }
    std::string text;
    text.reserve(d.written.size() + 256); // the file as last written, and a change's growth
    bool ok = writePropertyList(merged, text, d.texts);
    // The unreadable file is kept for whoever wants to look at it.
    if (ok && bad) ok = setAside(d.path);
    // A synchronise promises that every reader, in this process or another,
    // sees the domain's values: the file is replaced whole by a rename, so
    // no reader ever sees a part of it. It does not promise that the values
    // outlast a power cut, so the file is not flushed to the disk here (a
    // store on every mixer change would otherwise wait for the disk each
    // time).
    struct stat written;
    if (ok) ok = writeFileAtomically(d.path, text.data(), text.size(), 0600, false, &written) == 0;
    if (ok) {
        CFRelease(d.contents);
        d.contents = CFDictionaryCreateCopy(nullptr, merged);
        d.stamp = stampOf(written);
        d.bad = false;
        d.written = std::move(text);
        clearPending(d);
    }
    CFRelease(merged);
    return ok;
}

} // namespace

namespace hx::cf {

void setPreferencesSetAsideHandler(std::function<void(const PreferencesSetAside&)> handler) {
    std::lock_guard<std::mutex> g(gHandlerLock);
    setAsideHandler() = std::move(handler);
}

void resetPreferences() {
    std::lock_guard<std::mutex> g(gLock);
    untold().clear();
    for (auto& [name, d] : domains()) {
        clearPending(d);
        CFRelease(d.contents);
    }
    domains().clear();
}

CFDictionaryRef readDictionaryFile(const std::string& hostPath, CFOptionFlags mutability,
                                   bool* present, std::string* why, bool* failed) {
    std::string bytes;
    *present = true;
    if (failed) *failed = false;
    int error = 0;
    switch (readFile(hostPath, bytes, kMaxPropertyListFile, &error)) {
    case ReadResult::Missing:
        *present = false;
        return nullptr;
    case ReadResult::TooLarge:
        *why = "larger than " + std::to_string(kMaxPropertyListFile) + " bytes";
        return nullptr;
    case ReadResult::NotAFile:
        *why = "not a regular file";
        return nullptr;
    case ReadResult::Failed:
        *why = std::strerror(error);
        if (failed) *failed = true;
        return nullptr;
    case ReadResult::Ok:
        break;
    }
    CFPropertyListRef p = readPropertyList(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                           bytes.size(), mutability, why);
    if (p && CFGetTypeID(p) != CFDictionaryGetTypeID()) {
        CFRelease(p);
        *why = "not a dictionary";
        return nullptr;
    }
    return static_cast<CFDictionaryRef>(p);
}

} // namespace hx::cf

extern "C" {

void CFPreferencesSetValue(CFStringRef key, CFPropertyListRef value, CFStringRef applicationID,
                           CFStringRef userName, CFStringRef hostName) {
    if (!chars(key)) return;
    // Values are kept as immutable copies: a caller changing its own
    // dictionary afterwards does not change what is stored.
    CFPropertyListRef copy = nullptr;
    if (value && !(copy = deepCopy(value, kCFPropertyListImmutable))) return;
    // A value no file can hold (text with U+0000, nesting past the limit
    // once inside the domain) would stay pending and fail every later save
    // of the domain: it is refused here.
    if (copy && !writableInDictionary(copy)) {
        hx::log::format("CFPreferences: the value for %s cannot be written to a file; not set\n",
                        utf8(key).c_str());
        CFRelease(copy);
        return;
    }
    std::lock_guard<std::mutex> g(gLock);
    Domain* d = domainFor(applicationID, userName, hostName);
    if (!d) {
        CFRelease(copy);
        return;
    }
    for (auto it = d->pending.begin(); it != d->pending.end(); ++it)
        if (CFEqual(it->first, key)) {
            CFRelease(it->first);
            CFRelease(it->second);
            d->pending.erase(it);
            break;
        }
    d->pending.emplace_back(CFStringCreateCopy(nullptr, key), copy);
}

CFPropertyListRef CFPreferencesCopyValue(CFStringRef key, CFStringRef applicationID,
                                         CFStringRef userName, CFStringRef hostName) {
    if (!chars(key)) return nullptr;
    TellAfter tell;
    std::lock_guard<std::mutex> g(gLock);
    Domain* d = domainFor(applicationID, userName, hostName);
    return d ? lookup(*d, key) : nullptr;
}

Boolean CFPreferencesSynchronize(CFStringRef applicationID, CFStringRef userName,
                                 CFStringRef hostName) {
    TellAfter tell;
    std::string path;
    {
        std::lock_guard<std::mutex> g(gLock);
        Domain* d = domainFor(applicationID, userName, hostName);
        if (!d) return false;
        if (d->pending.empty()) return synchronize(*d); // a read: nothing to wait for
        path = d->path;
    }
    // Another process may hold the domain's file lock as long as it likes:
    // it is waited for without this process's preferences lock, so every
    // other preferences call here goes on meanwhile. The folder is made
    // only when the lock file cannot be made for want of it, not looked at
    // on every save.
    std::optional<FileLock> lock(std::in_place, path);
    if (!lock->held() && lock->error() == ENOENT) {
        if (makeFolders(path.substr(0, path.find_last_of('/')), 0755) != 0) return false;
        lock.emplace(path);
    }
    if (!lock->held()) return false;
    std::lock_guard<std::mutex> g(gLock);
    Domain* d = domainFor(applicationID, userName, hostName);
    // The root moved meanwhile: the lock is another file's.
    if (!d || d->path != path) return false;
    return synchronize(*d);
}

CFArrayRef CFPreferencesCopyKeyList(CFStringRef applicationID, CFStringRef userName,
                                    CFStringRef hostName) {
    TellAfter tell;
    std::lock_guard<std::mutex> g(gLock);
    Domain* d = domainFor(applicationID, userName, hostName);
    if (!d) return nullptr;
    refresh(*d, false);
    CFMutableDictionaryRef view = CFDictionaryCreateMutableCopy(nullptr, 0, d->contents);
    for (auto& [k, v] : d->pending) {
        if (v)
            CFDictionarySetValue(view, k, v);
        else
            CFDictionaryRemoveValue(view, k);
    }
    const CFIndex n = CFDictionaryGetCount(view);
    std::vector<const void*> keys(std::size_t(n) + 1);
    CFDictionaryGetKeysAndValues(view, keys.data(), nullptr);
    CFArrayRef result =
        n ? CFArrayCreate(nullptr, keys.data(), n, &kCFTypeArrayCallBacks) : nullptr;
    CFRelease(view);
    return result;
}

void CFPreferencesSetAppValue(CFStringRef key, CFPropertyListRef value, CFStringRef applicationID) {
    CFPreferencesSetValue(key, value, applicationID, kCFPreferencesCurrentUser,
                          kCFPreferencesAnyHost);
}

CFPropertyListRef CFPreferencesCopyAppValue(CFStringRef key, CFStringRef applicationID) {
    return CFPreferencesCopyValue(key, applicationID, kCFPreferencesCurrentUser,
                                  kCFPreferencesAnyHost);
}

Boolean CFPreferencesAppSynchronize(CFStringRef applicationID) {
    return CFPreferencesSynchronize(applicationID, kCFPreferencesCurrentUser,
                                    kCFPreferencesAnyHost);
}

CFIndex CFPreferencesGetAppIntegerValue(CFStringRef key, CFStringRef applicationID,
                                        Boolean* keyExistsAndHasValidFormat) {
    CFPropertyListRef v = CFPreferencesCopyAppValue(key, applicationID);
    CFIndex result = 0;
    bool valid = false;
    if (CFGetTypeID(v) == CFNumberGetTypeID()) {
        long n;
        CFNumberGetValue(static_cast<CFNumberRef>(v), kCFNumberLongType, &n);
        result = n, valid = true;
    } else if (const std::u16string* t = chars(v)) {
        std::string s = utf8(static_cast<CFStringRef>(v));
        char* end = nullptr;
        errno = 0;
        long n = s.empty() ? 0 : std::strtol(s.c_str(), &end, 10);
        if (!s.empty() && end && *end == 0 && errno == 0 && t->size()) result = n, valid = true;
    }
    CFRelease(v);
    if (keyExistsAndHasValidFormat) *keyExistsAndHasValidFormat = valid;
    return result;
}

Boolean CFPreferencesGetAppBooleanValue(CFStringRef key, CFStringRef applicationID,
                                        Boolean* keyExistsAndHasValidFormat) {
    CFPropertyListRef v = CFPreferencesCopyAppValue(key, applicationID);
    bool result = false, valid = false;
    if (CFGetTypeID(v) == CFBooleanGetTypeID()) {
        result = CFBooleanGetValue(static_cast<CFBooleanRef>(v)), valid = true;
    } else if (CFGetTypeID(v) == CFNumberGetTypeID()) {
        double n;
        CFNumberGetValue(static_cast<CFNumberRef>(v), kCFNumberFloat64Type, &n);
        result = n != 0, valid = true;
    } else if (chars(v)) {
        auto is = [&](const char* t) {
            return CFStringCompare(static_cast<CFStringRef>(v), HXCFStringMakeConstantString(t),
                                   kCFCompareCaseInsensitive) == kCFCompareEqualTo;
        };
        if (is("true") || is("yes") || is("1"))
            result = valid = true;
        else if (is("false") || is("no") || is("0"))
            valid = true;
    }
    CFRelease(v);
    if (keyExistsAndHasValidFormat) *keyExistsAndHasValidFormat = valid;
    return result;
}
}
