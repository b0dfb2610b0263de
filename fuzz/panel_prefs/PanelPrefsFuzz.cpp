// The control panel's preferences on arbitrary bytes: a property list read
// from them becomes the preference domain, an unconnected controller reads
// it; every field must be in range, and what it saves must read back equal.
// The same dictionary is then read as the view store by the whole
// interface the bundle describes (mixer, settings and effects panes with
// their engines): the tab views and type indicators stay in range, and
// what the settings and effects panes save reads back to the same save.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "apps/control-panel/core/QnHX5100AppDelegate.h"
#include "apps/control-panel/resources/PanelBundle.h"
#include "apps/control-panel/ui/QnEffectsPane.h"
#include "apps/control-panel/ui/QnInterfaceLoader.h"
#include "platform/appkit/NSView.h"
#include "platform/appkit/NSUserDefaults.h"
#include "platform/base/testing/TempRoot.h"
#include "platform/cf/CFPreferences.h"
#include "platform/cf/CoreFoundation.h"
#include "platform/cf/HXCF.h"

using hx::panel::QnHX5100AppDelegate;

namespace {

// Traps so that the fuzzer records a failed check as a crash.
void check(bool ok) {
    if (!ok) __builtin_trap();
}

// Empties the current application's preference domain key by key, so that values written by an
// earlier input cannot reach this one's controllers; the key list may be null when the domain is
// empty.
void clearDomain() {
    CFArrayRef keys = CFPreferencesCopyKeyList(kCFPreferencesCurrentApplication,
                                               kCFPreferencesCurrentUser, kCFPreferencesAnyHost);
    for (CFIndex i = 0; keys && i < CFArrayGetCount(keys); ++i)
        hx::appkit::NSUserDefaults::standardUserDefaults().removeObjectForKey(
            static_cast<CFStringRef>(CFArrayGetValueAtIndex(keys, i)));
    if (keys) CFRelease(keys);
}

// Rejects NaN and infinities first, since they fail neither bound comparison on their own.
bool unit(float v) {
    return std::isfinite(v) && v >= 0 && v <= 1;
}

// The master send and return keep the knobs' position, 0 to the top one.
bool knobPosition(float v) {
    return std::isfinite(v) && v >= 0 && v <= float(hx::panel::kMasterKnobTop);
}

// The controller's fields after a read: pane id 0 to 2, mixer mode 0 or 1, monitor mix at most
// 0x7FFF, fractions and numerators 0 to 255, denominators at least 1, and every level parameter
// finite.
void checkRanges(const QnHX5100AppDelegate& c) {
    check(c._currentPaneId >= 0 && c._currentPaneId <= 2);
    check(c._mixerMode == 0 || c._mixerMode == 1);
    check(c._monMixValue <= 0x7FFF);
    check(unit(c._masterFaderValue) && knobPosition(c._masterSendValue) &&
          knobPosition(c._masterReturnValue));
    for (const auto& f : c._outChannelFractions) {
        check(std::isfinite(f._leftFraction) && f._leftFraction >= 0 && f._leftFraction <= 255);
        check(std::isfinite(f._rightFraction) && f._rightFraction >= 0 && f._rightFraction <= 255);
        check(f._lDenominator >= 1 && f._rDenominator >= 1);
        check(f._lNumerator >= 0 && f._lNumerator <= 255);
        check(f._rNumerator >= 0 && f._rNumerator <= 255);
    }
    for (const auto& l : c._channelLevelParams)
        check(std::isfinite(l._fader) && std::isfinite(l._pan) && std::isfinite(l._mute));
}

// Compares two controllers field by field, and compares level parameters and fractions through
// their encoded byte forms. The float equality is meaningful because checkRanges has already
// required these values to be finite.
void checkEqual(const QnHX5100AppDelegate& a, const QnHX5100AppDelegate& b) {
    check(a._currentPaneId == b._currentPaneId && a._mixerMode == b._mixerMode);
    check(a._monMixValue == b._monMixValue && a._analogInStateBitmap == b._analogInStateBitmap);
    check(std::memcmp(a._reverbBuffers, b._reverbBuffers, sizeof a._reverbBuffers) == 0);
    check(std::memcmp(a._mixBuffer, b._mixBuffer, sizeof a._mixBuffer) == 0);
    check(std::memcmp(a._soloStates, b._soloStates, sizeof a._soloStates) == 0);
    check(a._soloMode == b._soloMode);
    uint8_t la[hx::panel::kLevelParamsBytes], lb[hx::panel::kLevelParamsBytes];
    a.encodeLevelParams(la);
    b.encodeLevelParams(lb);
    check(std::memcmp(la, lb, sizeof la) == 0);
    uint8_t fa[hx::panel::kFractionsBytes], fb[hx::panel::kFractionsBytes];
    a.encodeFractions(fa);
    b.encodeFractions(fb);
    check(std::memcmp(fa, fb, sizeof fa) == 0);
    check(a._masterFaderValue == b._masterFaderValue && a._masterSendValue == b._masterSendValue &&
          a._masterReturnValue == b._masterReturnValue);
}

// Makes a controller by class name with no device connected; the caller owns it and releases it.
QnHX5100AppDelegate* controller() {
    return hx::appkit::objectAs<QnHX5100AppDelegate>(hx::appkit::allocInit("QnHX5100AppDelegate"));
}

// The bundle's whole interface, loaded once with an unconnected controller
// as its delegate.
struct Interface {
    QnHX5100AppDelegate* delegate = nullptr;
    hx::appkit::Ref<QnInterfaceLoader*> loader;
    hx::appkit::Ref<hx::appkit::NSView*> root;
};

// Built on the first call and kept for the whole run, so every input reads into the same panes and
// leaves its values there. The delegate is never released. Any failure to read or parse the
// bundle's description traps.
Interface& interface() {
    static Interface i = [] {
        Interface made;
        made.delegate = controller();
        made.loader.reset(
            hx::appkit::objectAs<QnInterfaceLoader>(hx::appkit::allocInit("QnInterfaceLoader")));
        made.loader->setDelegate(made.delegate);
        made.root.reset(hx::appkit::objectAs<hx::appkit::NSView>(hx::appkit::allocInit("NSView")));
        const std::string path = hx::panel::panelDescriptionFolder() + "/HX5100Controls.plist";
        FILE* f = std::fopen(path.c_str(), "rb");
        check(f != nullptr);
        std::string bytes;
        char buf[4096];
        // Reads the file in 4096-byte chunks until fread returns 0, at end of file or on an error.
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;)
            bytes.append(buf, n);
        std::fclose(f);
        CFDataRef d = CFDataCreate(nullptr, reinterpret_cast<const UInt8*>(bytes.data()),
                                   CFIndex(bytes.size()));
        auto content = static_cast<CFArrayRef>(
            CFPropertyListCreateWithData(nullptr, d, kCFPropertyListImmutable, nullptr, nullptr));
        CFRelease(d);
        check(content != nullptr);
        // The description is released after the load, just as the input description is in the
        // loader fuzzer.
        made.loader->loadContentInView(content, made.root.get());
        CFRelease(content);
        return made;
    }();
    return i;
}

// Each top-level view of the interface, in list order.
template <class F> void eachPane(F f) {
    CFArrayRef list = interface().loader->objectsList();
    for (CFIndex i = 0; list && i < CFArrayGetCount(list); ++i) {
        auto e = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(list, i));
        f(CFDictionaryGetValue(e, CFSTR("Object")));
    }
}

void readInterface(CFDictionaryRef store) {
    eachPane([&](id pane) { hx::appkit::performSelector(pane, "readPrefsFrom:", store); });
}

// What the panes save: the mixer with its strips, the settings and the effects.
CFMutableDictionaryRef saveInterface() {
    CFMutableDictionaryRef store = CFDictionaryCreateMutable(
        nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    for (CFStringRef name : {CFSTR("mixerPane"), CFSTR("settingsPane"), CFSTR("effectsPane")})
        hx::appkit::performSelector(interface().loader->objectNamed(name), "savePrefsTo:", store);
    return store;
}

// A tab's current pane must lie in 0 to 31 and must name an existing local tag. Local tags 0 to 9
// are probed for panes that have a type display, and each display must read 0 to 4.
void checkInterfaceRanges() {
    auto* effects = hx::appkit::objectAs<QnHX5100EffectsPane>(
        interface().loader->objectNamed(CFSTR("effectsPane")));
    check(effects && effects->sendTab() && effects->dynamicTab());
    for (QnTabView* tab : {effects->sendTab(), effects->dynamicTab()}) {
        check(tab->curPane() >= 0 && tab->curPane() <= 31);
        check(tab->objectWithLocalTag(NSInteger(tab->curPane())) != nullptr);
        for (NSInteger p = 0; p < 10; ++p)
            if (auto* pane = hx::appkit::objectAs<QnPaneView>(tab->objectWithLocalTag(p)))
                if (auto* types = hx::appkit::objectAs<QnTypeDisplay>(
                        pane->objectWithNameText(CFSTR("TypeDisplay"))))
                    check(types->value() >= 0 && types->value() <= 4);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Kept for the whole run, so all inputs share one temporary root.
    static hx::test::TempRoot root;
    // Sets the main bundle's identifier once, which fixes the preference domain that every later
    // read and write uses.
    static const bool ready = [] {
        hx::cf::setMainBundleIdentifier("com.korvex.hx5100.control");
        return true;
    }();
    (void)ready;
    clearDomain();
    CFDataRef input = CFDataCreate(nullptr, data, CFIndex(size));
    CFPropertyListRef list =
        CFPropertyListCreateWithData(nullptr, input, kCFPropertyListImmutable, nullptr, nullptr);
    CFRelease(input);
    if (list && CFGetTypeID(list) == CFDictionaryGetTypeID()) {
        auto dict = static_cast<CFDictionaryRef>(list);
        const CFIndex n = CFDictionaryGetCount(dict);
        // Sized one past the count, so the allocation is never zero-length when the dictionary is
        // empty.
        const void** keys = new const void*[size_t(n) + 1];
        const void** values = new const void*[size_t(n) + 1];
        CFDictionaryGetKeysAndValues(dict, keys, values);
        // Entries with non-string keys are skipped, because defaults are stored under string keys.
        for (CFIndex i = 0; i < n; ++i)
            if (CFGetTypeID(keys[i]) == CFStringGetTypeID())
                hx::appkit::NSUserDefaults::standardUserDefaults().setObject(
                    values[i], static_cast<CFStringRef>(keys[i]));
        delete[] keys;
        delete[] values;
    }
    if (list && CFGetTypeID(list) == CFDictionaryGetTypeID()) {
        readInterface(static_cast<CFDictionaryRef>(list));
        checkInterfaceRanges();
        // The first save need not match the input. Reading it back and saving again must give an
        // equal dictionary: one pass through the panes must reach a fixed point.
        CFMutableDictionaryRef first = saveInterface();
        readInterface(first);
        checkInterfaceRanges();
        CFMutableDictionaryRef second = saveInterface();
        check(CFEqual(first, second));
        CFRelease(second);
        CFRelease(first);
    }
    if (list) CFRelease(list);

    // A reads the domain that this input just filled and checks its ranges. Its savePrefs then
    // replaces the input's values with its own.
    QnHX5100AppDelegate* a = controller();
    a->readPrefs();
    checkRanges(*a);
    a->savePrefs();
    QnHX5100AppDelegate* b = controller();
    // B reads only what A saved, so it must find preferences, stay in range, and match A field for
    // field.
    b->readPrefs();
    check(b->_hasPrefs);
    checkRanges(*b);
    checkEqual(*a, *b);
    b->release();
    a->release();
    return 0;
}
