// Bundles, resources and files of the other system's paths (under the
// root, platform/base HXPath.h).
//
// A missing or malformed resource file, or one holding the other root type
// (an array read as a dictionary), reads as nil. Writes go through a
// temporary file and a rename, so a failed write answers NO and keeps the
// old file.
#pragma once

#include "platform/appkit/NSObject.h"

#include <string>

namespace hx::appkit {

class NSBundle : public NSObject {
    HX_OBJECT(NSBundle, NSObject)
public:
    NSBundle() = default;

    // The program's bundle: the one set with setMainBundle, else CF's main
    // bundle. Bundles live as long as the process.
    static NSBundle* mainBundle();
    static NSBundle* bundleWithIdentifier(CFStringRef identifier);
    static NSBundle* bundleForCFBundle(CFBundleRef bundle);

    CFBundleRef cfBundle() const { return mBundle; }
    CFStringRef bundleIdentifier() const;
    Ref<CFStringRef> bundlePath() const;
    id objectForInfoDictionaryKey(CFStringRef key) const;
    // "<name>.<type>" in the bundle's Contents/Resources: its path (of the
    // other system), or nil when there is none.
    Ref<CFStringRef> pathForResource(CFStringRef name, CFStringRef type) const;
    Ref<CFURLRef> URLForResource(CFStringRef name, CFStringRef type) const;

private:
    CFBundleRef mBundle = nullptr;
};

// Makes a registered bundle the program's main bundle; its identifier
// becomes the main bundle identifier (the user defaults' domain).
void setMainBundle(CFBundleRef bundle);

// ---- Files (paths of the other system)

Ref<CFDictionaryRef> dictionaryWithContentsOfFile(CFStringRef path);
Ref<CFArrayRef> arrayWithContentsOfFile(CFStringRef path);
Ref<CFDictionaryRef> dictionaryWithContentsOfURL(CFURLRef url);
Ref<CFArrayRef> arrayWithContentsOfURL(CFURLRef url);
// A property list written as XML; NO (the old file kept) when it cannot be.
bool writePropertyListToFile(CFPropertyListRef plist, CFStringRef path);
bool writePropertyListToURL(CFPropertyListRef plist, CFURLRef url);
// A text written as UTF-8; NO (the old file kept) when it cannot be.
bool writeStringToFile(CFStringRef text, CFStringRef path);
bool writeStringToURL(CFStringRef text, CFURLRef url);
bool fileExistsAtPath(CFStringRef path);

// The emulated user's home folder, "/Users/user".
Ref<CFStringRef> NSHomeDirectory();

// Path texts: "a/b.txt" → "txt", "a/b", "a/b.txt" + "plist" → "a/b.txt.plist".
Ref<CFStringRef> pathExtension(CFStringRef path);
Ref<CFStringRef> stringByDeletingPathExtension(CFStringRef path);
Ref<CFStringRef> stringByAppendingPathExtension(CFStringRef path, CFStringRef extension);
Ref<CFStringRef> stringByAppendingPathComponent(CFStringRef path, CFStringRef component);

} // namespace hx::appkit
