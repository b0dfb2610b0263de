#include "platform/cf/CFInternal.h"
#include "platform/cf/HXCF.h"

#include "platform/base/HXPath.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>

using namespace hx::cf;

// Equality and hashing use mPath alone. Because a folder's path keeps its trailing slash, "/a" and
// "/a/" differ, but the root made as a file and the root made as a folder compare equal.
struct HXCFURL final : hx::cf::Object {
    static constexpr CFTypeID kTypeID = hx::cf::kTypeURL;
    HXCFURL() : Object(kTypeID) {}
    // mString belongs to the URL: it is made in makeFileURL and released only here.
    ~HXCFURL() override { CFRelease(mString); }
    bool equals(const Object& other) const override {
        return mPath == static_cast<const HXCFURL&>(other).mPath;
    }
    CFHashCode hash() const override { return std::hash<std::string>()(mPath); }
    void describe(std::string& out, int) const override { out += "file://" + mPath; }

    std::string mPath; // of the other system; a folder's ends in '/'
    bool mIsDirectory = false;
    CFStringRef mString = nullptr;
};

namespace {

// "a//b/./c" → "/a/b/c": the path as a file system call would take it.
std::string cleanPath(const std::string& p) {
    // A relative path is taken from the root. Only empty and "." components are dropped, so ".."
    // stays a component: "x/../y" becomes "/x/../y".
    std::string in = p.empty() || p[0] != '/' ? "/" + p : p;
    std::string out;
    std::size_t i = 0;
    while (i < in.size()) {
        std::size_t j = in.find('/', i);
        if (j == std::string::npos) j = in.size();
        std::string part = in.substr(i, j - i);
        if (!part.empty() && part != ".") out += "/" + part;
        i = j + 1;
    }
    // A path made only of slashes and dots, such as "//./", leaves out empty and becomes "/".
    return out.empty() ? "/" : out;
}

// Any errno not listed, for example ENOSPC, becomes kCFURLUnknownError.
SInt32 urlError(int e) {
    switch (e) {
    case ENOENT:
    case ENOTDIR:
        return kCFURLResourceNotFoundError;
    case EACCES:
    case EPERM:
    case EROFS:
        return kCFURLResourceAccessViolationError;
    default:
        return kCFURLUnknownError;
    }
}

const HXCFURL* url(CFURLRef u) {
    return as<HXCFURL>(u);
}

} // namespace

namespace hx::cf {

// The URL comes back with the single reference an Object starts with. Root gets no extra slash, so
// its path stays "/". If stringFromUtf8 answers null, the root string is used instead, so mString
// is set whenever that fallback succeeds.
CFURLRef makeFileURL(const std::string& otherPath, bool isDirectory) {
    auto* u = new HXCFURL;
    u->mPath = cleanPath(otherPath);
    u->mIsDirectory = isDirectory;
    if (isDirectory && u->mPath != "/") u->mPath += '/';
    u->mString = stringFromUtf8("file://" + u->mPath);
    if (!u->mString)
        u->mString = CFStringCreateWithCString(nullptr, "file:///", kCFStringEncodingASCII);
    return u;
}

// If either object cannot be made, whichever one was made is released and null is returned. On
// success the dictionary retains the number through the CFType callbacks, so the local reference
// is released.
CFMutableDictionaryRef posixModeAttributes(SInt32 mode) {
    CFMutableDictionaryRef d = CFDictionaryCreateMutable(nullptr, 1, &kCFTypeDictionaryKeyCallBacks,
                                                         &kCFTypeDictionaryValueCallBacks);
    CFNumberRef n = CFNumberCreate(nullptr, kCFNumberSInt32Type, &mode);
    if (!d || !n) {
        if (d) CFRelease(d);
        if (n) CFRelease(n);
        return nullptr;
    }
    CFDictionarySetValue(d, kCFURLFilePOSIXMode, n);
    CFRelease(n);
    return d;
}

// Drops a folder's trailing slash but keeps "/" for the root. A non-URL gives the empty string,
// which callers read as failure.
std::string urlPath(CFURLRef u) {
    const HXCFURL* x = url(u);
    if (!x) return {};
    std::string p = x->mPath;
    if (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}

} // namespace hx::cf

namespace hx::cf {
// "/a/b.txt" gives 4. "/a/.profile" (dot at the component start), "/a/b." (dot last) and "/a.b/c"
// (dot before the last slash, so dot <= start) all give npos.
std::size_t pathExtensionDot(const std::string& p) {
    std::size_t slash = p.find_last_of('/');
    std::size_t start = slash == std::string::npos ? 0 : slash + 1;
    std::size_t dot = p.find_last_of('.');
    if (dot == std::string::npos || dot <= start || dot + 1 >= p.size()) return std::string::npos;
    return dot;
}
} // namespace hx::cf

using hx::cf::pathExtensionDot;

extern "C" {

CFTypeID CFURLGetTypeID(void) {
    return kTypeURL;
}

CFURLRef CFURLCreateWithFileSystemPath(CFAllocatorRef, CFStringRef filePath,
                                       CFURLPathStyle pathStyle, Boolean isDirectory) {
    // An empty path, or any style other than POSIX, gives null.
    if (pathStyle != kCFURLPOSIXPathStyle || CFStringGetLength(filePath) == 0) return nullptr;
    return makeFileURL(utf8(filePath), isDirectory);
}

CFURLRef CFURLCreateFromFileSystemRepresentation(CFAllocatorRef, const UInt8* buffer,
                                                 CFIndex bufLen, Boolean isDirectory) {
    if (!buffer || bufLen <= 0) return nullptr;
    std::string p(reinterpret_cast<const char*>(buffer), std::size_t(bufLen));
    // Cuts at the first NUL, so bufLen may be the buffer's full capacity instead of the text
    // length.
    p.resize(std::strlen(p.c_str()));
    if (p.empty()) return nullptr;
    return makeFileURL(p, isDirectory);
}

CFURLRef CFURLCreateCopyAppendingPathComponent(CFAllocatorRef, CFURLRef u,
                                               CFStringRef pathComponent, Boolean isDirectory) {
    const HXCFURL* x = url(u);
    if (!x || !chars(pathComponent)) return nullptr;
    // The joined path is cleaned again, so the doubled slash after a folder collapses, and a
    // component that contains slashes adds several levels.
    return makeFileURL(x->mPath + "/" + utf8(pathComponent), isDirectory);
}

CFURLRef CFURLCreateCopyDeletingLastPathComponent(CFAllocatorRef, CFURLRef u) {
    std::string p = urlPath(u);
    if (p.empty()) return nullptr;
    std::size_t slash = p.find_last_of('/');
    // The parent is always a folder URL. For "/a", slash is 0 and the result is "/", and the
    // root's parent is the root itself.
    return makeFileURL(slash == 0 || slash == std::string::npos ? "/" : p.substr(0, slash), true);
}

CFStringRef CFURLCopyFileSystemPath(CFURLRef anURL, CFURLPathStyle pathStyle) {
    if (!url(anURL) || pathStyle != kCFURLPOSIXPathStyle) return nullptr;
    return stringFromUtf8(urlPath(anURL));
}

CFStringRef CFURLCopyLastPathComponent(CFURLRef u) {
    if (!url(u)) return nullptr;
    std::string p = urlPath(u);
    // The root answers "/"; any other path answers the text after its last slash.
    return stringFromUtf8(p == "/" ? p : p.substr(p.find_last_of('/') + 1));
}

CFStringRef CFURLCopyPathExtension(CFURLRef u) {
    if (!url(u)) return nullptr;
    std::string p = urlPath(u);
    std::size_t dot = pathExtensionDot(p);
    return dot == std::string::npos ? nullptr : stringFromUtf8(p.substr(dot + 1));
}

CFURLRef CFURLCreateCopyDeletingPathExtension(CFAllocatorRef, CFURLRef u) {
    const HXCFURL* x = url(u);
    if (!x) return nullptr;
    std::string p = urlPath(u);
    std::size_t dot = pathExtensionDot(p);
    // The result keeps the source's folder flag, with or without an extension.
    return makeFileURL(dot == std::string::npos ? p : p.substr(0, dot), x->mIsDirectory);
}

CFURLRef CFURLCreateCopyAppendingPathExtension(CFAllocatorRef, CFURLRef u, CFStringRef extension) {
    const HXCFURL* x = url(u);
    std::string ext = utf8(extension);
    if (!x || ext.empty() || ext.find('/') != std::string::npos) return nullptr;
    std::string p = urlPath(u);
    // The root has no last component to take an extension.
    if (p == "/") return nullptr;
    return makeFileURL(p + "." + ext, x->mIsDirectory);
}

CFStringRef CFURLGetString(CFURLRef anURL) {
    const HXCFURL* x = url(anURL);
    return x ? x->mString : nullptr;
}

Boolean CFURLHasDirectoryPath(CFURLRef anURL) {
    const HXCFURL* x = url(anURL);
    return x && x->mIsDirectory;
}

// resolveAgainstBase is ignored. The mapped path plus its NUL must fit in maxBufLen, or nothing is
// copied.
Boolean CFURLGetFileSystemRepresentation(CFURLRef u, Boolean, UInt8* buffer, CFIndex maxBufLen) {
    if (!url(u) || !buffer || maxBufLen <= 0) return false;
    const std::string host = hx::path::map(urlPath(u));
    if (host.size() + 1 > std::size_t(maxBufLen)) return false;
    std::memcpy(buffer, host.c_str(), host.size() + 1);
    return true;
}

Boolean CFURLWriteDataAndPropertiesToResource(CFURLRef u, CFDataRef dataToWrite,
                                              CFDictionaryRef propertiesToWrite,
                                              SInt32* errorCode) {
    const HXCFURL* x = url(u);
    auto fail = [&](SInt32 code) {
        if (errorCode) *errorCode = code;
        return Boolean(false);
    };
    if (!x) return fail(kCFURLImproperArgumentsError);
    // -1 means no mode was given, and it stays -1 when the property is missing.
    int mode = -1;
    if (CFTypeRef m = CFDictionaryGetValue(propertiesToWrite, kCFURLFilePOSIXMode)) {
        SInt32 v;
        if (!CFNumberGetValue(static_cast<CFNumberRef>(m), kCFNumberSInt32Type, &v))
            return fail(kCFURLImproperArgumentsError);
        // Only permission bits are kept, and the set-id bits are cleared: 04755 becomes 0755.
        mode = int(v & 07777 & ~(S_ISUID | S_ISGID)); // never set-id bits
    }
    const std::string host = hx::path::map(urlPath(u));
    // Nothing is written through a symbolic link or into something of
    // another type standing at the path: a shared folder may hold anything.
    auto standsAs = [](const std::string& path, bool folder) {
        struct stat st;
        // lstat does not follow a symbolic link, so a link is neither a folder nor a regular file
        // and is rejected. A missing path is acceptable; any other lstat error rejects.
        if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
        return folder ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
    };
    std::string bare = host; // a trailing slash would make lstat follow a link
    while (bare.size() > 1 && bare.back() == '/')
        bare.pop_back();
    const size_t slash = bare.find_last_of('/');
    // max with 1 makes the parent of "/x" be "/" rather than empty. A path with no slash gets no
    // parent check.
    const std::string parent =
        slash == std::string::npos ? std::string() : bare.substr(0, std::max<size_t>(slash, 1));
    // Only the target and its direct parent are checked; folders higher up are not.
    if (!standsAs(bare, x->mIsDirectory) || (!parent.empty() && !standsAs(parent, true)))
        return fail(kCFURLResourceAccessViolationError);
    if (x->mIsDirectory) {
        if (int e = makeFolders(host, mode >= 0 ? mode : 0777)) return fail(urlError(e));
        // mkdir applies the umask, so an explicit mode is set again with chmod to take effect
        // exactly.
        if (mode >= 0 && ::chmod(host.c_str(), mode_t(mode)) != 0) return fail(urlError(errno));
    } else {
        auto* d = as<HXCFData>(dataToWrite);
        const void* bytes =
            d && !d->mBytes.empty() ? static_cast<const void*>(d->mBytes.data()) : "";
        // A mode of -1 lets writeFileAtomically give the umask default.
        if (int e = writeFileAtomically(host, bytes, d ? d->mBytes.size() : 0, mode))
            return fail(urlError(e));
    }
    // Success sets the code to 0, so a caller can tell success from a stale earlier error.
    if (errorCode) *errorCode = 0;
    return true;
}

Boolean CFURLCreateDataAndPropertiesFromResource(CFAllocatorRef, CFURLRef u,
                                                 CFDataRef* resourceData,
                                                 CFDictionaryRef* properties, CFArrayRef,
                                                 SInt32* errorCode) {
    // properties are always answered null, even on success.
    if (properties) *properties = nullptr;
    const HXCFURL* x = url(u);
    if (!x || x->mIsDirectory) {
        if (errorCode) *errorCode = kCFURLImproperArgumentsError;
        return false;
    }
    std::string bytes;
    // Reads at most 64 MiB. TooLarge, NotAFile and Failed all become kCFURLUnknownError.
    switch (readFile(hx::path::map(urlPath(u)), bytes, 64u << 20)) {
    case ReadResult::Ok:
        break;
    case ReadResult::Missing:
        if (errorCode) *errorCode = kCFURLResourceNotFoundError;
        return false;
    default:
        if (errorCode) *errorCode = kCFURLUnknownError;
        return false;
    }
    // resourceData may be null, in which case the bytes are read and then dropped.
    if (resourceData)
        *resourceData = CFDataCreate(nullptr, reinterpret_cast<const UInt8*>(bytes.data()),
                                     CFIndex(bytes.size()));
    if (errorCode) *errorCode = 0;
    return true;
}
}
