// The lint of the main interface file ("MainMenu"): the window's delegate
// class exists, its size holds "HX5100Controls" exactly, every menu item's
// action is answered by its target, key equivalents are unique, and the
// items a person needs are there. Each rule is shown to catch a broken copy.
#include "apps/control-panel/app/HXControlPanel.h"
#include "apps/control-panel/resources/PanelBundle.h"
#include "platform/appkit/NSApplication.h"
#include "platform/appkit/NSBundle.h"
#include "platform/appkit/NSString.h"
#include "platform/base/testing/TempRoot.h"
#include "platform/cf/HXCF.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace hx::panel::test {
namespace {

using namespace hx::appkit;

std::string textOf(CFDictionaryRef d, const char* key) {
    CFTypeRef v = d ? CFDictionaryGetValue(d, stringWithUTF8(key).get()) : nullptr;
    return v && CFGetTypeID(v) == CFStringGetTypeID() ? utf8String(v) : std::string();
}

CFTypeRef valueOf(CFDictionaryRef d, const char* key, CFTypeID type) {
    CFTypeRef v = d ? CFDictionaryGetValue(d, stringWithUTF8(key).get()) : nullptr;
    return v && CFGetTypeID(v) == type ? v : nullptr;
}

// The smallest size that holds every top-level object of a description.
NSSize extentOf(CFArrayRef description) {
    NSSize s{0, 0};
    for (CFIndex i = 0; description && i < CFArrayGetCount(description); ++i) {
        auto e = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(description, i));
        auto size = static_cast<CFDictionaryRef>(valueOf(e, "Size", CFDictionaryGetTypeID()));
        if (!size) continue;
        auto n = [&](const char* k) {
            CFTypeRef v = valueOf(size, k, CFNumberGetTypeID());
            return v ? doubleValue(v) : 0.0;
        };
        s.width = std::max(s.width, n("x") + n("width"));
        s.height = std::max(s.height, n("y") + n("height"));
    }
    return s;
}

// Every finding, one line each.
std::vector<std::string> lintMainInterface(CFDictionaryRef ui, CFArrayRef controls) {
    std::vector<std::string> findings;
    auto win = static_cast<CFDictionaryRef>(valueOf(ui, "Window", CFDictionaryGetTypeID()));
    const std::string delegateClass = textOf(win, "Delegate");
    Ref<NSObject*> delegate;
    if (!delegateClass.empty()) delegate.reset(allocInit(delegateClass));
    if (!delegate) findings.push_back("Window/Delegate: no class " + delegateClass);
    auto size = static_cast<CFArrayRef>(valueOf(win, "Size", CFArrayGetTypeID()));
    const NSSize want = extentOf(controls);
    if (!size || CFArrayGetCount(size) != 2 ||
        doubleValue(CFArrayGetValueAtIndex(size, 0)) != want.width ||
        doubleValue(CFArrayGetValueAtIndex(size, 1)) != want.height)
        findings.push_back("Window/Size: not the controls' " + std::to_string(int(want.width)) +
                           " x " + std::to_string(int(want.height)));
    std::set<std::string> keys;
    std::function<void(CFArrayRef, const std::string&)> walk = [&](CFArrayRef items,
                                                                   const std::string& path) {
        for (CFIndex i = 0; items && i < CFArrayGetCount(items); ++i) {
            auto d = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(items, i));
            const std::string at = path + "/" + textOf(d, "Title");
            if (auto sub = static_cast<CFArrayRef>(valueOf(d, "Submenu", CFArrayGetTypeID()))) {
                walk(sub, at);
                continue;
            }
            const std::string action = textOf(d, "Action");
            const std::string target = textOf(d, "Target");
            id receiver = target == "Delegate"      ? static_cast<id>(delegate.get())
                          : target == "Application" ? static_cast<id>(NSApp)
                                                    : nullptr;
            if (action.empty() || !receiver || !respondsToSelector(receiver, action.c_str()))
                findings.push_back(at + ": action " + action + " unanswered by " + target);
            const std::string key = textOf(d, "Key");
            if (!key.empty() && !keys.insert(key).second)
                findings.push_back(at + ": key " + key + " taken twice");
        }
    };
    walk(static_cast<CFArrayRef>(valueOf(ui, "Menu", CFArrayGetTypeID())), "");
    return findings;
}

std::vector<std::string> menuPaths(CFArrayRef items, const std::string& path = "") {
    std::vector<std::string> out;
    for (CFIndex i = 0; items && i < CFArrayGetCount(items); ++i) {
        auto d = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(items, i));
        const std::string at = path + (path.empty() ? "" : "/") + textOf(d, "Title");
        if (auto sub = static_cast<CFArrayRef>(valueOf(d, "Submenu", CFArrayGetTypeID()))) {
            auto more = menuPaths(sub, at);
            out.insert(out.end(), more.begin(), more.end());
        } else {
            out.push_back(at + " " + textOf(d, "Action") + " " + textOf(d, "Key"));
        }
    }
    return out;
}

class MainInterfaceLint : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(installPanelBundle(kPanelInstalledPath, kPanelBundleIdentifier));
        CFBundleRef b = hx::cf::registerBundle(kPanelInstalledPath);
        ASSERT_NE(b, nullptr);
        setMainBundle(b);
        NSBundle* bundle = NSBundle::mainBundle();
        id nib = bundle->objectForInfoDictionaryKey(CFSTR("NSMainNibFile"));
        ASSERT_TRUE(nib && CFGetTypeID(nib) == CFStringGetTypeID());
        ui = dictionaryWithContentsOfFile(
            bundle->pathForResource(static_cast<CFStringRef>(nib), CFSTR("plist")));
        controls = arrayWithContentsOfFile(
            bundle->pathForResource(CFSTR("HX5100Controls"), CFSTR("plist")));
        ASSERT_TRUE(ui);
        ASSERT_TRUE(controls);
    }
    void TearDown() override {
        setMainBundle(nullptr);
        NSApplication::resetForTesting();
    }
    Ref<CFMutableDictionaryRef> copy() {
        return Ref<CFMutableDictionaryRef>((CFMutableDictionaryRef)(CFPropertyListCreateDeepCopy(
            nullptr, ui, kCFPropertyListMutableContainersAndLeaves)));
    }
    hx::test::TempRoot root;
    Ref<CFDictionaryRef> ui;
    Ref<CFArrayRef> controls;
};

TEST_F(MainInterfaceLint, TheBundlesMainInterfacePasses) {
    const auto findings = lintMainInterface(ui, controls);
    EXPECT_TRUE(findings.empty()) << ::testing::PrintToString(findings);
    const std::vector<std::string> items =
        menuPaths(static_cast<CFArrayRef>(valueOf(ui, "Menu", CFArrayGetTypeID())));
    for (const char* want :
         {"Panel/Export… doExport: ", "Panel/Save to Unit… doSaveConfig: ",
          "Panel/Quit terminate: q", "View/Settings gotoPane: 1", "View/Mixer gotoPane: 2",
          "View/Effects gotoPane: 3",
          "Device/Reset Effects… doEffectReset: ", "Device/Reset Mixer… doMixerReset: ",
          "Device/ADC Preset… doADCPreset: ", "Device/ADC/DAC Preset… doADCDACPreset: "})
        EXPECT_NE(std::find(items.begin(), items.end(), want), items.end()) << want;
}

// Each rule catches its fault in a broken copy.
TEST_F(MainInterfaceLint, EachRuleCatchesABrokenCopy) {
    struct Case {
        const char* what;
        std::function<void(CFMutableDictionaryRef)> breakIt;
        const char* finding;
    };
    auto firstItem = [](CFMutableDictionaryRef d, int menu) {
        auto bar = (CFMutableArrayRef)CFDictionaryGetValue(d, CFSTR("Menu"));
        auto m = (CFMutableDictionaryRef)CFArrayGetValueAtIndex(bar, menu);
        auto sub = (CFMutableArrayRef)CFDictionaryGetValue(m, CFSTR("Submenu"));
        return (CFMutableDictionaryRef)CFArrayGetValueAtIndex(sub, 0);
    };
    const std::vector<Case> cases = {
        {"unknown delegate class",
         [](CFMutableDictionaryRef d) {
             auto w = (CFMutableDictionaryRef)CFDictionaryGetValue(d, CFSTR("Window"));
             CFDictionarySetValue(w, CFSTR("Delegate"), CFSTR("QnNoSuchDelegate"));
         },
         "Window/Delegate"},
        {"window too small for the pane buttons",
         [](CFMutableDictionaryRef d) {
             auto w = (CFMutableDictionaryRef)CFDictionaryGetValue(d, CFSTR("Window"));
             auto s = (CFMutableArrayRef)CFDictionaryGetValue(w, CFSTR("Size"));
             CFArraySetValueAtIndex(s, 1, numberWithDouble(720).get());
         },
         "Window/Size"},
        {"an action the delegate lacks",
         [&](CFMutableDictionaryRef d) {
             CFDictionarySetValue(firstItem(d, 0), CFSTR("Action"), CFSTR("doExprot:"));
         },
         "/Panel/Export…: action doExprot:"},
        {"a key taken twice",
         [&](CFMutableDictionaryRef d) {
             CFDictionarySetValue(firstItem(d, 1), CFSTR("Key"), CFSTR("q"));
         },
         "key q taken twice"},
    };
    for (const Case& c : cases) {
        Ref<CFMutableDictionaryRef> broken = copy();
        c.breakIt(broken.get());
        const auto findings = lintMainInterface(broken.get(), controls);
        EXPECT_TRUE(std::any_of(
            findings.begin(), findings.end(),
            [&](const std::string& f) { return f.find(c.finding) != std::string::npos; }))
            << c.what << ": " << ::testing::PrintToString(findings);
    }
}

} // namespace
} // namespace hx::panel::test
