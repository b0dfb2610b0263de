// The interface loader on arbitrary descriptions and preferences: the input
// is a description (property-list text), a NUL byte, a user-defaults
// dictionary, and optionally a NUL byte and the mixer's channel list (the
// bundle's "HX5100ChannelsList", which the mixer pane reads; without it the
// bundle's own). The panel's bundle, with its strip and master layouts, is
// installed under a root of the target's own. It is loaded into a headless window with every
// registered panel class, and the description released right after the load, as the program
// releases what it read from a file (what the objects keep of it must be held by someone);
// then displayed, given the preferences, saved, reset, disabled and enabled again, and
// displayed. Oracle: no sanitizer finding, and when the load logged nothing, every
// well-formed named entry of the top level is listed (built or logged).
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "apps/control-panel/resources/PanelBundle.h"
#include "apps/control-panel/ui/QnPopulatedImageView.h"

#include "platform/appkit/NSApplication.h"
#include "platform/appkit/NSBundle.h"
#include "platform/base/HXLog.h"
#include "platform/base/HXPath.h"
#include "platform/cf/HXCF.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

using namespace hx::appkit;

namespace {

CFPropertyListRef parse(const std::uint8_t* data, std::size_t size) {
    if (!size) return nullptr;
    CFDataRef bytes = CFDataCreate(nullptr, data, CFIndex(size));
    CFPropertyListRef p =
        CFPropertyListCreateWithData(nullptr, bytes, kCFPropertyListImmutable, nullptr, nullptr);
    CFRelease(bytes);
    return p;
}

NSWindow* theWindow() {
    static NSWindow* w = [] {
        auto* win = new NSWindow();
        win->initWithContentRect(NSMakeRect(0, 0, 440, 400));
        return win;
    }();
    return w;
}

CFTypeRef valueOf(CFDictionaryRef d, const char* key) {
    CFStringRef k = CFStringCreateWithCString(nullptr, key, kCFStringEncodingUTF8);
    CFTypeRef v = CFDictionaryGetValue(d, k);
    CFRelease(k);
    return v;
}

// An entry the loader must build and list: a dictionary whose "Type" is
// absent or a whole 0-2 (a real one truncated), whose "Class" names a
// class, with a text "Name" and a "Tag" absent or a whole number 0-31.
bool mustBeListed(CFTypeRef entry) {
    if (!entry || CFGetTypeID(entry) != CFDictionaryGetTypeID()) return false;
    auto d = static_cast<CFDictionaryRef>(entry);
    auto whole = [&](const char* key, long lo, long hi) {
        CFTypeRef v = valueOf(d, key);
        if (!v) return true;
        if (CFGetTypeID(v) != CFNumberGetTypeID()) return false;
        // Read as the loader reads it: a real number truncated.
        double x = 0;
        CFNumberGetValue(static_cast<CFNumberRef>(v), kCFNumberDoubleType, &x);
        if (!(x > -1e18 && x < 1e18)) return false;
        SInt64 i = 0;
        if (CFNumberIsFloatType(static_cast<CFNumberRef>(v)))
            i = SInt64(x);
        else
            CFNumberGetValue(static_cast<CFNumberRef>(v), kCFNumberSInt64Type, &i);
        return i >= lo && i <= hi;
    };
    CFTypeRef cls = valueOf(d, "Class"), name = valueOf(d, "Name");
    auto wholeTag = [&] {
        CFTypeRef v = valueOf(d, "Tag");
        if (!v) return true;
        if (CFGetTypeID(v) != CFNumberGetTypeID()) return false;
        double x = 0;
        CFNumberGetValue(static_cast<CFNumberRef>(v), kCFNumberDoubleType, &x);
        return x >= 0 && x <= 31 && x == double(int(x));
    };
    return whole("Type", 0, 2) && wholeTag() && cls && CFGetTypeID(cls) == CFStringGetTypeID() &&
           NSClassFromString(static_cast<CFStringRef>(cls)) && name &&
           CFGetTypeID(name) == CFStringGetTypeID();
}

constexpr const char* kApp = "/Applications/HX5100 Control Panel.app";

// The panel's bundle under a root of its own, made once; answers the
// channel list's file (of this machine).
const std::string& channelListFile() {
    static const std::string file = [] {
        char dir[] = "/tmp/hx-fuzz-loader-XXXXXX";
        if (!mkdtemp(dir)) __builtin_trap();
        hx::path::setRoot(dir);
        if (!hx::panel::installPanelBundle(kApp, "com.korvex.hx5100.control.fuzz"))
            __builtin_trap();
        setMainBundle(hx::cf::registerBundle(kApp));
        return hx::path::map(std::string(kApp) + "/Contents/Resources/HX5100ChannelsList.plist");
    }();
    return file;
}

// The input's channel list, or the bundle's own.
void useChannelList(const std::uint8_t* data, std::size_t size, bool given) {
    std::ofstream out(channelListFile(), std::ios::binary | std::ios::trunc);
    if (given) {
        out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
    } else {
        std::ifstream in(hx::panel::panelDescriptionFolder() + "/HX5100ChannelsList.plist",
                         std::ios::binary);
        out << in.rdbuf();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const void* nul = std::memchr(data, 0, size);
    const std::size_t descriptionSize =
        nul ? std::size_t(static_cast<const std::uint8_t*>(nul) - data) : size;
    CFPropertyListRef description = parse(data, descriptionSize);
    const std::uint8_t* rest = nul ? data + descriptionSize + 1 : nullptr;
    const std::size_t restSize = nul ? size - descriptionSize - 1 : 0;
    const void* nul2 = rest ? std::memchr(rest, 0, restSize) : nullptr;
    const std::size_t defaultsSize =
        nul2 ? std::size_t(static_cast<const std::uint8_t*>(nul2) - rest) : restSize;
    CFPropertyListRef defaults = rest ? parse(rest, defaultsSize) : nullptr;
    if (nul2)
        useChannelList(rest + defaultsSize + 1, restSize - defaultsSize - 1, true);
    else
        useChannelList(nullptr, 0, false);
    CFArrayRef content = description && CFGetTypeID(description) == CFArrayGetTypeID()
                             ? static_cast<CFArrayRef>(description)
                             : nullptr;
    CFDictionaryRef store = defaults && CFGetTypeID(defaults) == CFDictionaryGetTypeID()
                                ? static_cast<CFDictionaryRef>(defaults)
                                : nullptr;

    NSWindow* window = theWindow();
    // The top level as the controller loads it: tag 1 into the window.
    auto* root = new QnPopulatedImageView();
    root->initWithFrameAndTag(NSMakeRect(0, 0, 440, 400), 1);
    window->contentView()->addSubview(root);
    {
        hx::log::Capture log;
        root->addContentAtDepth(content, 0);
        if (content && log.text().empty()) {
            CFIndex expected = 0;
            for (CFIndex i = 0, n = CFArrayGetCount(content); i < n; ++i)
                expected += mustBeListed(CFArrayGetValueAtIndex(content, i));
            if (CFArrayGetCount(root->interfaceLoader()->objectsList()) != expected)
                __builtin_trap();
        }
    }
    if (description) CFRelease(description);
    description = nullptr;
    content = nullptr;
    window->displayIfNeeded();
    root->readPrefsFrom(store);
    CFMutableDictionaryRef saved = CFDictionaryCreateMutable(
        nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    root->savePrefsTo(saved);
    root->readPrefsFrom(saved);
    root->resetToDefault();
    root->resetEffects();
    root->resetMixer(0);
    root->setEnabled(false);
    root->setEnabled(true);
    window->displayIfNeeded();
    root->setEnabled(false); // a mixer pane's level poll ends
    root->removeFromSuperview();
    root->release();
    CFRelease(saved);
    if (defaults) CFRelease(defaults);
    return 0;
}
