// User defaults: the main bundle's preference domain (platform/cf
// preferences), a property list under the root.
//
// A typed getter answers nil for a value of another type. A set stores an
// immutable deep copy, so the caller may go on changing its dictionary. The
// domain is written one pass of the main run loop after a change (a source
// in the common modes), at synchronize, and at termination (the
// application calls synchronize). A damaged file reads as empty (logged by
// the preferences) and the next write replaces it whole.
#pragma once

#include "platform/appkit/NSObject.h"

namespace hx::appkit {

class NSUserDefaults {
public:
    static NSUserDefaults& standardUserDefaults();

    Ref<CFPropertyListRef> objectForKey(CFStringRef key) const;
    Ref<CFDictionaryRef> dictionaryForKey(CFStringRef key) const;
    Ref<CFStringRef> stringForKey(CFStringRef key) const;
    Ref<CFArrayRef> arrayForKey(CFStringRef key) const;
    // A value that is no property list is refused (nothing stored).
    void setObject(CFPropertyListRef value, CFStringRef key);
    void removeObjectForKey(CFStringRef key);
    bool synchronize();

private:
    NSUserDefaults() = default;
    void changed();
    CFRunLoopSourceRef mWriter = nullptr;
};

} // namespace hx::appkit
