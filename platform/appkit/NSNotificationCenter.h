// The notification centre: observers register a selector text for a name
// (or any) and an object (or any); a post calls each matching observer
// synchronously, in registration order, with the notification.
//
// Delivery works over a snapshot of the registrations taken at the post: an
// observer removed during delivery is not called again, one added waits for
// the next post. Observers (and object filters) are not retained; an
// NSObject that is destroyed is unregistered.
#pragma once

#include "platform/appkit/NSObject.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace hx::appkit {

class NSNotification : public NSObject {
    HX_OBJECT(NSNotification, NSObject)
public:
    NSNotification() = default;
    NSNotification(CFStringRef name, id object, CFDictionaryRef userInfo);
    ~NSNotification() override;

    CFStringRef name() const { return mName; }
    id object() const { return mObject; }
    CFDictionaryRef userInfo() const { return mUserInfo; }

private:
    CFStringRef mName = nullptr;
    id mObject = nullptr; // not retained, as the poster holds it
    CFDictionaryRef mUserInfo = nullptr;
};

class NSNotificationCenter {
public:
    static NSNotificationCenter& defaultCenter();

    // name nil: every name; object nil: every object.
    void addObserver(id observer, SEL selector, CFStringRef name, id object);
    void removeObserver(id observer);
    // Removes the observer's registrations for that name (nil: any) and
    // object (nil: any).
    void removeObserver(id observer, CFStringRef name, id object);
    void postNotificationName(CFStringRef name, id object, CFDictionaryRef userInfo = nullptr);
    void postNotification(NSNotification* notification);

    // Drops every registration of (or filtering on) a destroyed object.
    static void forgetObject(const void* object);
    // Registrations now held (tests).
    std::size_t observerCount() const;

private:
    struct Entry {
        std::uint64_t serial;
        id observer;
        std::string selector;
        std::string name; // empty with anyName
        bool anyName;
        id object; // null: any
    };
    bool registered(std::uint64_t serial) const;

    mutable std::mutex mLock;
    std::vector<Entry> mEntries;
    std::uint64_t mNextSerial = 1;
};

} // namespace hx::appkit
