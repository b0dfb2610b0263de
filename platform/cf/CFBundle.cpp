/*
 * Keeps a process-wide list of bundle objects, one per host folder, each with its Info dictionary
 * read once when the folder is first seen. A lookup by identifier matches only bundles under the
 * current root. When none matches, it scans one level of each folder in kSearchFolders and adds
 * every subfolder it finds. The main bundle is kept apart: it is immortal, is never in the list,
 * and has an Info dictionary built from the identifier given to setMainBundleIdentifier. gLock
 * guards the list, the main bundle and the identifier, and bundleAt and findByIdentifier run with
 * it held.
 */
#include "platform/cf/CFBundle.h"
#include "platform/cf/CFInternal.h"
#include "platform/cf/CFPropertyList.h"
#include "platform/cf/HXCF.h"

#include "platform/base/HXLog.h"
#include "platform/base/HXPath.h"
#include "platform/sys/HXShell.h"

#include <dirent.h>
#include <mutex>
#include <sys/stat.h>

using namespace hx::cf;

struct HXCFBundle final : hx::cf::Object {
    static constexpr CFTypeID kTypeID = hx::cf::kTypeBundle;
    HXCFBundle() : Object(kTypeID) {}
    // The object owns one reference to its Info dictionary, which is released with it.
    ~HXCFBundle() override { CFRelease(mInfo); }
    void describe(std::string& out, int) const override { out += "<CFBundle " + mPath + ">"; }

    std::string mPath;     // the bundle folder, a path of the other system
    std::string mHostPath; // where it is on this machine
    CFDictionaryRef mInfo = nullptr;
};

namespace {

constexpr const char* kSearchFolders[] = {
    "/Library/Audio/Plug-Ins/HAL", "/Library/Audio/Plug-Ins/Components",
    "/Library/Extensions",         "/System/Library/Extensions",
    "/Library/Frameworks",         "/Applications",
};

std::mutex gLock;
// Every bundle made lives as long as the process; the list holds one
// reference to each. Made on first use, never freed: callers may come from
// static initialisers and from threads still running at exit.
std::vector<HXCFBundle*>& bundles() {
    static auto* v = new std::vector<HXCFBundle*>;
    return *v;
}
HXCFBundle* gMain = nullptr;
std::string gMainIdentifier;
// Info dictionaries the main bundle had before: callers may still hold
// values of them.
std::vector<CFDictionaryRef>& oldMainInfo() {
    static auto* v = new std::vector<CFDictionaryRef>;
    return *v;
}

CFDictionaryRef emptyDictionary() {
    return CFDictionaryCreate(nullptr, nullptr, nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                              &kCFTypeDictionaryValueCallBacks);
}

bool isFolder(const std::string& hostPath) {
    struct stat st;
    return ::stat(hostPath.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Reads the bundle's Info file; an unreadable one gives an empty
// dictionary and one log line naming it.
CFDictionaryRef readInfo(const std::string& otherPath) {
    // Contents/Info.plist is tried first; the flat Info.plist is tried only when the first is
    // absent, not when it is present but unreadable.
    std::string host = hx::path::map(otherPath + "/Contents/Info.plist");
    bool present = false;
    std::string why;
    CFDictionaryRef info = readDictionaryFile(host, kCFPropertyListImmutable, &present, &why);
    if (!present) {
        host = hx::path::map(otherPath + "/Info.plist");
        info = readDictionaryFile(host, kCFPropertyListImmutable, &present, &why);
    }
    // An absent file stays silent; only a file that exists but cannot be read is logged, naming
    // the last path tried.
    if (!info && present)
        hx::log::format("CFBundle: %s is unreadable (%s); its Info dictionary is empty\n",
                        host.c_str(), why.c_str());
    return info ? info : emptyDictionary();
}

CFStringRef identifierOf(const HXCFBundle* b) {
    CFTypeRef id = CFDictionaryGetValue(b->mInfo, kCFBundleIdentifierKey);
    // A missing key or a non-string value gives null.
    return CFGetTypeID(id) == CFStringGetTypeID() ? static_cast<CFStringRef>(id) : nullptr;
}

// The bundle made for the folder, made now when it is new. Caller holds gLock.
HXCFBundle* bundleAt(const std::string& otherPath) {
    CFURLRef url = makeFileURL(otherPath, true); // the path cleaned as a URL's is
    const std::string p = urlPath(url);
    CFRelease(url);
    const std::string host = hx::path::map(p);
    // Bundles are keyed by host path, and map drops "." parts, so "/Applications/./A.app" and
    // "/Applications/A.app" give the same object.
    for (HXCFBundle* b : bundles())
        if (b->mHostPath == host) return b;
    // A path that is not a folder is not remembered, so it is checked again on the next call.
    if (!isFolder(host)) return nullptr;
    auto* b = new HXCFBundle;
    b->mPath = p;
    b->mHostPath = host;
    b->mInfo = readInfo(p);
    bundles().push_back(b);
    return b;
}

// Only bundles under the root in use count (a test may change roots).
HXCFBundle* findByIdentifier(CFStringRef id) {
    // The slash keeps root "/r" from matching a bundle under "/r2".
    const std::string under = hx::path::root() + "/";
    for (HXCFBundle* b : bundles())
        if (b->mHostPath.compare(0, under.size(), under) == 0 && CFEqual(identifierOf(b), id))
            return b;
    return nullptr;
}

} // namespace

namespace hx::cf {

std::string mainBundleIdentifier() {
    std::lock_guard<std::mutex> g(gLock);
    return gMainIdentifier;
}

void setMainBundleIdentifier(const std::string& identifier) {
    std::lock_guard<std::mutex> g(gLock);
    gMainIdentifier = identifier;
    if (!gMain) {
        gMain = new HXCFBundle;
        // Because it is immortal, a caller's CFRelease on the main bundle never frees it.
        gMain->makeImmortal();
        gMain->mPath.assign(1, '/'); // (a plain "/" trips a false -Wrestrict in g++ 12)
    }
    if (gMain->mInfo) oldMainInfo().push_back(gMain->mInfo);
    CFMutableDictionaryRef info = CFDictionaryCreateMutable(
        nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    // An empty identifier leaves the new Info dictionary empty, so the main bundle then has no
    // identifier.
    if (CFStringRef id = identifier.empty() ? nullptr : stringFromUtf8(identifier)) {
        CFDictionarySetValue(info, kCFBundleIdentifierKey, id);
        CFRelease(id);
    }
    gMain->mInfo = info;
}

CFBundleRef registerBundle(const std::string& otherPath) {
    std::lock_guard<std::mutex> g(gLock);
    HXCFBundle* b = bundleAt(otherPath);
    // A folder without an identifier still stays in the list, but it is not returned.
    return b && identifierOf(b) ? b : nullptr;
}

} // namespace hx::cf

extern "C" {

CFTypeID CFBundleGetTypeID(void) {
    return kTypeBundle;
}

CFBundleRef CFBundleGetMainBundle(void) {
    {
        std::lock_guard<std::mutex> g(gLock);
        if (gMain) return gMain;
    }
    // The lock is dropped before this call because setMainBundleIdentifier and
    // mainBundleIdentifier each take gLock, and std::mutex is not recursive.
    hx::cf::setMainBundleIdentifier(mainBundleIdentifier());
    return gMain;
}

CFBundleRef CFBundleGetBundleWithIdentifier(CFStringRef bundleID) {
    if (!chars(bundleID)) return nullptr;
    std::lock_guard<std::mutex> g(gLock);
    if (HXCFBundle* b = findByIdentifier(bundleID)) return b;
    // Not known yet: look through the installed bundles under the root.
    for (const char* folderName : kSearchFolders) {
        const std::string folder = folderName;
        DIR* dir = ::opendir(hx::path::map(folder).c_str());
        if (!dir) continue;
        // The names are collected and the folder is closed before bundleAt reads each Info file.
        std::vector<std::string> names;
        // Hidden entries, "." and ".." are skipped; every other entry goes to bundleAt, which
        // ignores anything that is not a folder.
        while (dirent* e = ::readdir(dir))
            if (e->d_name[0] != '.') names.emplace_back(e->d_name);
        ::closedir(dir);
        for (const std::string& name : names)
            bundleAt(folder + "/" + name);
    }
    // Searches again, now including the bundles the scan added; every folder scanned stays listed
    // even when none of them matches.
    return findByIdentifier(bundleID);
}

CFBundleRef CFBundleCreate(CFAllocatorRef, CFURLRef bundleURL) {
    std::string p = urlPath(bundleURL);
    if (p.empty()) return nullptr;
    std::lock_guard<std::mutex> g(gLock);
    HXCFBundle* b = bundleAt(p);
    // The caller gets its own reference on top of the one the list holds.
    return b ? static_cast<CFBundleRef>(const_cast<void*>(CFRetain(b))) : nullptr;
}

CFStringRef CFBundleGetIdentifier(CFBundleRef bundle) {
    auto* b = as<HXCFBundle>(bundle);
    if (!b) return nullptr;
    std::lock_guard<std::mutex> g(gLock);
    // Read under the lock because setMainBundleIdentifier may swap the main bundle's dictionary.
    return identifierOf(b);
}

CFDictionaryRef CFBundleGetInfoDictionary(CFBundleRef bundle) {
    auto* b = as<HXCFBundle>(bundle);
    if (!b) return nullptr;
    std::lock_guard<std::mutex> g(gLock);
    // Returned without a retain, which CFBundleGetValueForInfoDictionaryKey relies on.
    return b->mInfo;
}

CFTypeRef CFBundleGetValueForInfoDictionaryKey(CFBundleRef bundle, CFStringRef key) {
    return CFDictionaryGetValue(CFBundleGetInfoDictionary(bundle), key);
}

CFURLRef CFBundleCopyBundleURL(CFBundleRef bundle) {
    auto* b = as<HXCFBundle>(bundle);
    return b ? makeFileURL(b->mPath, true) : nullptr;
}

CFURLRef CFBundleCopyResourceURL(CFBundleRef bundle, CFStringRef resourceName,
                                 CFStringRef resourceType, CFStringRef subDirName) {
    auto* b = as<HXCFBundle>(bundle);
    if (!b || !as<HXCFString>(resourceName)) return nullptr;
    auto safe = [](const std::string& part) {
        // Name "Icon" and type "png" pass; "../x", "a/b", "." and ".." fail.
        return part.find('/') == std::string::npos && part != ".." && part != ".";
    };
    std::string name = utf8(resourceName);
    std::string type = utf8(resourceType);
    std::string sub = utf8(subDirName);
    if (name.empty() || !safe(name) || !safe(type) || (!sub.empty() && !safe(sub))) return nullptr;
    // For name "Icon", type "png" and no subfolder, the path is
    // "<mPath>/Contents/Resources/Icon.png"; an empty type gives just "Icon".
    std::string file = type.empty() ? name : name + "." + type;
    std::string folder = b->mPath + "/Contents/Resources";
    if (!sub.empty()) folder += "/" + sub;
    std::string path = folder + "/" + file;
    struct stat st {};
    // The file is checked on this machine through map, but the URL names the path on the other
    // system.
    if (::stat(hx::path::map(path).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
    return makeFileURL(path, false);
}
}

namespace {

// "open -b" without a registered program: the executable of the application
// installed under the root's "/Applications" with the identifier.
std::string installedApplication(const std::string& identifier) {
    CFStringRef id = stringFromUtf8(identifier);
    if (!id) return {};
    // This call takes gLock, so this function must not run with gLock held.
    CFBundleRef bundle = CFBundleGetBundleWithIdentifier(id);
    CFRelease(id);
    auto* b = as<HXCFBundle>(bundle);
    const std::string applications = hx::path::map("/Applications") + "/";
    // Only applications under the root's /Applications count, not bundles found in the other
    // search folders.
    if (!b || b->mHostPath.compare(0, applications.size(), applications) != 0) return {};
    CFTypeRef exe = CFBundleGetValueForInfoDictionaryKey(bundle, kCFBundleExecutableKey);
    if (!exe || CFGetTypeID(exe) != CFStringGetTypeID()) return {};
    const std::string name = utf8(static_cast<CFStringRef>(exe));
    // The executable name must be one plain file name, so the result stays inside the bundle's
    // Contents/MacOS.
    if (name.empty() || name.find('/') != std::string::npos || name == "..") return {};
    return b->mHostPath + "/Contents/MacOS/" + name;
}

// The comma expression registers the lookup during static initialisation; the bool only gives the
// registration a place to run.
const bool gInstalledApplicationLookup =
    (hx::sys::setInstalledApplicationLookup(installedApplication), true);

} // namespace
