/*
 * Reads and writes the application's preferences through CFPreferences and defers writing to the
 * main run loop. Getters copy the stored value and check its type. Setters store an immutable deep
 * copy, then signal one lazily created run-loop source whose perform calls synchronize, so several
 * changes in one pass produce one write.
 */
#include "platform/appkit/NSUserDefaults.h"

#include "platform/cf/CFPreferences.h"
#include "platform/cf/CFPropertyList.h"
#include "platform/cf/CFRunLoop.h"

namespace hx::appkit {

namespace {

// Perform callback of the writer source; its info argument is unused.
void writeNow(void*) {
    NSUserDefaults::standardUserDefaults().synchronize();
}

template <class T> Ref<T> typed(Ref<CFPropertyListRef> v, CFTypeID type) {
    // On a type mismatch v keeps the value and releases it when it goes out of scope; on a match
    // its reference moves into the result.
    if (!v || CFGetTypeID(v) != type) return Ref<T>();
    return Ref<T>(static_cast<T>(v.release()));
}

} // namespace

NSUserDefaults& NSUserDefaults::standardUserDefaults() {
    static NSUserDefaults* defaults = new NSUserDefaults; // outlives static objects
    return *defaults;
}

Ref<CFPropertyListRef> NSUserDefaults::objectForKey(CFStringRef key) const {
    if (!key) return Ref<CFPropertyListRef>();
    return Ref<CFPropertyListRef>(CFPreferencesCopyAppValue(key, kCFPreferencesCurrentApplication));
}

Ref<CFDictionaryRef> NSUserDefaults::dictionaryForKey(CFStringRef key) const {
    return typed<CFDictionaryRef>(objectForKey(key), CFDictionaryGetTypeID());
}

Ref<CFStringRef> NSUserDefaults::stringForKey(CFStringRef key) const {
    return typed<CFStringRef>(objectForKey(key), CFStringGetTypeID());
}

Ref<CFArrayRef> NSUserDefaults::arrayForKey(CFStringRef key) const {
    return typed<CFArrayRef>(objectForKey(key), CFArrayGetTypeID());
}

void NSUserDefaults::setObject(CFPropertyListRef value, CFStringRef key) {
    if (!key) return;
    // A null value is treated as removal of the key.
    if (!value) {
        removeObjectForKey(key);
        return;
    }
    Ref<CFPropertyListRef> copy(
        CFPropertyListCreateDeepCopy(nullptr, value, kCFPropertyListImmutable));
    // Deep copy fails for anything that is not a property list; then nothing is stored and no
    // write is scheduled.
    if (!copy) return;
    CFPreferencesSetAppValue(key, copy, kCFPreferencesCurrentApplication);
    changed();
}

void NSUserDefaults::removeObjectForKey(CFStringRef key) {
    if (!key) return;
    CFPreferencesSetAppValue(key, nullptr, kCFPreferencesCurrentApplication);
    changed();
}

bool NSUserDefaults::synchronize() {
    return CFPreferencesAppSynchronize(kCFPreferencesCurrentApplication);
}

void NSUserDefaults::changed() {
    CFRunLoopRef main = CFRunLoopGetMain();
    // Without a main run loop no write is scheduled, and the change waits for an explicit
    // synchronize.
    if (!main) return;
    if (!mWriter) {
        CFRunLoopSourceContext context{};
        context.perform = &writeNow;
        // Created once and kept for the process; it is signalled rather than fired, so repeated
        // signals before the main loop runs lead to a single perform.
        mWriter = CFRunLoopSourceCreate(nullptr, 0, &context);
        CFRunLoopAddSource(main, mWriter, kCFRunLoopCommonModes);
    }
    CFRunLoopSourceSignal(mWriter);
}

} // namespace hx::appkit
