/*
 * Wraps CF bundles in NSBundle objects, one per bundle, kept for the life of the process. It also
 * supplies helpers that read and write property lists and strings and that edit path strings.
 * setMainBundle can override the main bundle and passes its identifier to the CF layer; otherwise
 * mainBundle falls back to CFBundleGetMainBundle. One mutex guards both the override and the map
 * of wrappers. Reads go through readPlist, which answers null for a missing file, unparsable data
 * or a root of the wrong type.
 */
#include "platform/appkit/NSBundle.h"

#include "platform/appkit/NSString.h"

#include "platform/base/HXPath.h"
#include "platform/cf/CFPropertyList.h"
#include "platform/cf/HXCF.h"

#include <map>
#include <mutex>
#include <sys/stat.h>

namespace hx::appkit {

HX_CLASS(NSBundle)
HX_METHOD(NSBundle, "bundleIdentifier", bundleIdentifier)
HX_METHOD(NSBundle, "objectForInfoDictionaryKey:", objectForInfoDictionaryKey)

namespace {

std::mutex gLock;
CFBundleRef gMainBundle = nullptr;

Ref<CFURLRef> urlForPath(CFStringRef path, bool isDirectory = false) {
    // A null or non-string path gives a null URL, which every reader and writer below turns into
    // failure.
    if (!path || CFGetTypeID(path) != CFStringGetTypeID()) return Ref<CFURLRef>();
    return Ref<CFURLRef>(
        CFURLCreateWithFileSystemPath(nullptr, path, kCFURLPOSIXPathStyle, isDirectory));
}

Ref<CFStringRef> pathOf(CFURLRef url) {
    return url ? Ref<CFStringRef>(CFURLCopyFileSystemPath(url, kCFURLPOSIXPathStyle))
               : Ref<CFStringRef>();
}

Ref<CFPropertyListRef> readPlist(CFURLRef url, CFTypeID wanted) {
    if (!url) return Ref<CFPropertyListRef>();
    CFDataRef data = nullptr;
    SInt32 error = 0;
    if (!CFURLCreateDataAndPropertiesFromResource(nullptr, url, &data, nullptr, nullptr, &error) ||
        !data)
        return Ref<CFPropertyListRef>();
    // The Ref takes ownership of the created data, so it is released on every return.
    Ref<CFDataRef> owned(data);
    Ref<CFPropertyListRef> plist(
        CFPropertyListCreateWithData(nullptr, data, kCFPropertyListImmutable, nullptr, nullptr));
    // The list is parsed immutable and kept only if its root has the wanted type.
    if (!plist || CFGetTypeID(plist) != wanted) return Ref<CFPropertyListRef>();
    return plist;
}

bool writeData(CFDataRef data, CFURLRef url) {
    // False for a null data or URL, or when the write fails.
    if (!data || !url) return false;
    SInt32 error = 0;
    return CFURLWriteDataAndPropertiesToResource(url, data, nullptr, &error);
}

} // namespace

NSBundle* NSBundle::bundleForCFBundle(CFBundleRef bundle) {
    if (!bundle) return nullptr;
    static auto* known = new std::map<CFBundleRef, NSBundle*>; // bundles live for the process
    // The lookup or creation happens under the lock, so each CFBundleRef maps to one NSBundle;
    // neither the map nor its entries are freed.
    std::lock_guard<std::mutex> g(gLock);
    NSBundle*& b = (*known)[bundle];
    if (!b) {
        b = new NSBundle();
        b->mBundle = bundle;
    }
    return b;
}

NSBundle* NSBundle::mainBundle() {
    CFBundleRef main;
    {
        // The override is read under the lock, and the lock is let go before bundleForCFBundle
        // takes it again, since std::mutex cannot be locked twice by one thread.
        std::lock_guard<std::mutex> g(gLock);
        main = gMainBundle;
    }
    return bundleForCFBundle(main ? main : CFBundleGetMainBundle());
}

NSBundle* NSBundle::bundleWithIdentifier(CFStringRef identifier) {
    return bundleForCFBundle(CFBundleGetBundleWithIdentifier(identifier));
}

void setMainBundle(CFBundleRef bundle) {
    {
        std::lock_guard<std::mutex> g(gLock);
        gMainBundle = bundle;
    }
    // A null bundle clears the override and sets the CF layer's identifier to an empty string.
    hx::cf::setMainBundleIdentifier(bundle ? utf8String(CFBundleGetIdentifier(bundle)) : "");
}

CFStringRef NSBundle::bundleIdentifier() const {
    return CFBundleGetIdentifier(mBundle);
}

Ref<CFStringRef> NSBundle::bundlePath() const {
    Ref<CFURLRef> url(CFBundleCopyBundleURL(mBundle));
    return pathOf(url);
}

id NSBundle::objectForInfoDictionaryKey(CFStringRef key) const {
    return CFBundleGetValueForInfoDictionaryKey(mBundle, key);
}

Ref<CFURLRef> NSBundle::URLForResource(CFStringRef name, CFStringRef type) const {
    return Ref<CFURLRef>(CFBundleCopyResourceURL(mBundle, name, type, nullptr));
}

Ref<CFStringRef> NSBundle::pathForResource(CFStringRef name, CFStringRef type) const {
    Ref<CFURLRef> url = URLForResource(name, type);
    return pathOf(url);
}

Ref<CFDictionaryRef> dictionaryWithContentsOfURL(CFURLRef url) {
    // release hands ownership from the generic Ref to the typed one without an extra retain.
    return Ref<CFDictionaryRef>(
        static_cast<CFDictionaryRef>(readPlist(url, CFDictionaryGetTypeID()).release()));
}

Ref<CFArrayRef> arrayWithContentsOfURL(CFURLRef url) {
    return Ref<CFArrayRef>(static_cast<CFArrayRef>(readPlist(url, CFArrayGetTypeID()).release()));
}

Ref<CFDictionaryRef> dictionaryWithContentsOfFile(CFStringRef path) {
    return dictionaryWithContentsOfURL(urlForPath(path));
}

Ref<CFArrayRef> arrayWithContentsOfFile(CFStringRef path) {
    return arrayWithContentsOfURL(urlForPath(path));
}

bool writePropertyListToURL(CFPropertyListRef plist, CFURLRef url) {
    if (!plist) return false;
    // Serialized as XML.
    Ref<CFDataRef> data(
        CFPropertyListCreateData(nullptr, plist, kCFPropertyListXMLFormat_v1_0, 0, nullptr));
    return writeData(data, url);
}

bool writePropertyListToFile(CFPropertyListRef plist, CFStringRef path) {
    return writePropertyListToURL(plist, urlForPath(path));
}

bool writeStringToURL(CFStringRef text, CFURLRef url) {
    if (!text || CFGetTypeID(text) != CFStringGetTypeID()) return false;
    std::string bytes = utf8String(text);
    Ref<CFDataRef> data(
        CFDataCreate(nullptr, reinterpret_cast<const UInt8*>(bytes.data()), CFIndex(bytes.size())));
    return writeData(data, url);
}

bool writeStringToFile(CFStringRef text, CFStringRef path) {
    return writeStringToURL(text, urlForPath(path));
}

bool fileExistsAtPath(CFStringRef path) {
    std::string p = utf8String(path);
    // An empty path answers false; any other path is mapped through hx::path::map before stat.
    if (p.empty()) return false;
    struct stat st {};
    return ::stat(hx::path::map(p).c_str(), &st) == 0;
}

Ref<CFStringRef> NSHomeDirectory() {
    // The Preferences folder is Library/Preferences in the home folder.
    std::string prefs = hx::path::userPreferencesFolder();
    const std::string tail = "/Library/Preferences";
    // The suffix is removed only when something precedes it. For example
    // /home/u/Library/Preferences gives /home/u, while a folder not ending in it comes back
    // unchanged.
    if (prefs.size() > tail.size() &&
        prefs.compare(prefs.size() - tail.size(), tail.size(), tail) == 0)
        prefs.resize(prefs.size() - tail.size());
    return stringWithUTF8(prefs);
}

Ref<CFStringRef> pathExtension(CFStringRef path) {
    std::string p = utf8String(path);
    std::size_t dot = hx::cf::pathExtensionDot(p);
    // No extension gives an empty string, and the dot itself is not included.
    return stringWithUTF8(dot == std::string::npos ? std::string() : p.substr(dot + 1));
}

Ref<CFStringRef> stringByDeletingPathExtension(CFStringRef path) {
    std::string p = utf8String(path);
    std::size_t dot = hx::cf::pathExtensionDot(p);
    return stringWithUTF8(dot == std::string::npos ? p : p.substr(0, dot));
}

Ref<CFStringRef> stringByAppendingPathExtension(CFStringRef path, CFStringRef extension) {
    std::string p = utf8String(path);
    std::string e = utf8String(extension);
    // An empty path, an empty extension or an extension containing a slash answers a null string.
    if (p.empty() || e.empty() || e.find('/') != std::string::npos) return Ref<CFStringRef>();
    return stringWithUTF8(p + "." + e);
}

Ref<CFStringRef> stringByAppendingPathComponent(CFStringRef path, CFStringRef component) {
    std::string p = utf8String(path);
    std::string c = utf8String(component);
    // A separator is added only when the path is non-empty, lacks a trailing slash and the
    // component is non-empty. For example a and b give a/b, a/ and b give a/b, and an empty path
    // with b gives b.
    if (!p.empty() && p.back() != '/' && !c.empty()) p += '/';
    return stringWithUTF8(p + c);
}

} // namespace hx::appkit
