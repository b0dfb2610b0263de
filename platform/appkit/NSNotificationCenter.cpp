/*
 * Keeps a locked list of observer entries, each with an observer, a selector, a name or any name,
 * and an optional sender filter. Posting calls each matching observer's selector with the
 * notification. Matching entries are copied under the lock and called without it. Before each
 * call, the entry's serial is checked again, so an observer removed by an earlier call in the same
 * post is skipped. Names are compared as UTF-8 strings.
 */
#include "platform/appkit/NSNotificationCenter.h"

#include "platform/appkit/NSString.h"

#include <algorithm>

namespace hx::appkit {

HX_CLASS(NSNotification)

NSNotification::NSNotification(CFStringRef name, id object, CFDictionaryRef userInfo)
    : mName(name ? static_cast<CFStringRef>(CFRetain(name)) : nullptr), mObject(object),
      mUserInfo(userInfo ? static_cast<CFDictionaryRef>(CFRetain(userInfo)) : nullptr) {}

NSNotification::~NSNotification() {
    if (mName) CFRelease(mName);
    if (mUserInfo) CFRelease(mUserInfo);
}
HX_METHOD(NSNotification, "name", name)
HX_METHOD(NSNotification, "object", object)
HX_METHOD(NSNotification, "userInfo", userInfo)

NSNotificationCenter& NSNotificationCenter::defaultCenter() {
    static NSNotificationCenter* center = new NSNotificationCenter; // outlives static objects
    return *center;
}

void NSNotificationCenter::addObserver(id observer, SEL selector, CFStringRef name, id object) {
    // A null observer or selector registers nothing.
    if (!observer || !selector) return;
    std::lock_guard<std::mutex> g(mLock);
    mEntries.push_back(
        Entry{mNextSerial++, observer, selector, utf8String(name), name == nullptr, object});
}

void NSNotificationCenter::removeObserver(id observer) {
    std::lock_guard<std::mutex> g(mLock);
    std::erase_if(mEntries, [&](const Entry& e) { return e.observer == observer; });
}

void NSNotificationCenter::removeObserver(id observer, CFStringRef name, id object) {
    std::string n = utf8String(name);
    std::lock_guard<std::mutex> g(mLock);
    std::erase_if(mEntries, [&](const Entry& e) {
        // A null name or object matches any entry. An entry registered for any name is removed
        // only when the name given is null.
        return e.observer == observer && (!name || (!e.anyName && e.name == n)) &&
               (!object || e.object == object);
    });
}

bool NSNotificationCenter::registered(std::uint64_t serial) const {
    std::lock_guard<std::mutex> g(mLock);
    return std::any_of(mEntries.begin(), mEntries.end(),
                       [&](const Entry& e) { return e.serial == serial; });
}

void NSNotificationCenter::postNotificationName(CFStringRef name, id object,
                                                CFDictionaryRef userInfo) {
    auto* n = new NSNotification(name, object, userInfo);
    // The notification made here is released after posting, dropping the reference that creating
    // it took.
    postNotification(n);
    n->release();
}

void NSNotificationCenter::postNotification(NSNotification* notification) {
    if (!notification) return;
    std::string name = utf8String(notification->name());
    std::vector<Entry> snapshot;
    {
        std::lock_guard<std::mutex> g(mLock);
        for (const Entry& e : mEntries)
            if ((e.anyName || e.name == name) && (!e.object || e.object == notification->object()))
                snapshot.push_back(e);
    }
    notification->retain(); // an observer may drop the poster's last reference
    for (const Entry& e : snapshot)
        if (registered(e.serial))
            performSelector(e.observer, e.selector.c_str(), static_cast<NSObject*>(notification));
    notification->release();
}

void NSNotificationCenter::forgetObject(const void* object) {
    NSNotificationCenter& c = defaultCenter();
    std::lock_guard<std::mutex> g(c.mLock);
    // Removes entries where the pointer is either the observer or the sender filter.
    std::erase_if(c.mEntries,
                  [&](const Entry& e) { return e.observer == object || e.object == object; });
}

std::size_t NSNotificationCenter::observerCount() const {
    std::lock_guard<std::mutex> g(mLock);
    return mEntries.size();
}

} // namespace hx::appkit
