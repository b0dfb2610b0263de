// The main interface file ("MainMenu") in the description lint: the items
// a person needs are there, and each of the lint's main-interface rules
// (delegate class, window size, actions answered, unique keys) catches its
// fault in a broken copy.
#include "apps/control-panel/app/HXControlPanel.h"
#include "apps/control-panel/resources/PanelBundle.h"
#include "platform/appkit/NSApplication.h"
#include "platform/appkit/NSBundle.h"
#include "platform/appkit/NSString.h"
#include "platform/base/testing/TempRoot.h"
#include "platform/cf/HXCF.h"
#include "tests/apps/control-panel/ui/DescriptionLint.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace hx::panel::test {
namespace {

using namespace hx::appkit;

// Returns the string value stored under the key. It returns an empty string when the dictionary is
// null, the key is missing, or the value is not a string.
std::string textOf(CFDictionaryRef d, const char* key) {
    CFTypeRef v = d ? CFDictionaryGetValue(d, stringWithUTF8(key).get()) : nullptr;
    return v && CFGetTypeID(v) == CFStringGetTypeID() ? utf8String(v) : std::string();
}

// Returns the value under the key only when its type ID matches. The value is taken under the Get
// rule and not retained, so it is valid only as long as the dictionary holds it.
CFTypeRef valueOf(CFDictionaryRef d, const char* key, CFTypeID type) {
    CFTypeRef v = d ? CFDictionaryGetValue(d, stringWithUTF8(key).get()) : nullptr;
    return v && CFGetTypeID(v) == type ? v : nullptr;
}

// Flattens a menu tree into one line per leaf item: "Title/.../Title Action Key". An item with a
// Submenu array recurses and adds no line of its own. For example, "Panel" containing "Quit" with
// action terminate: and key q gives "Panel/Quit terminate: q". A null array gives an empty vector.
std::vector<std::string> menuPaths(CFArrayRef items, const std::string& path = "") {
    std::vector<std::string> out;
    for (CFIndex i = 0; items && i < CFArrayGetCount(items); ++i) {
        auto d = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(items, i));
        // At the top level the path is empty, so no leading slash is added.
        const std::string at = path + (path.empty() ? "" : "/") + textOf(d, "Title");
        if (auto sub = static_cast<CFArrayRef>(valueOf(d, "Submenu", CFArrayGetTypeID()))) {
            auto more = menuPaths(sub, at);
            out.insert(out.end(), more.begin(), more.end());
        } else {
            // The key is always appended after a space, so a leaf with no key ends in a trailing
            // space, as in "Panel/Export… doExport: ".
            out.push_back(at + " " + textOf(d, "Action") + " " + textOf(d, "Key"));
        }
    }
    return out;
}

class MainInterfaceLint : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(installPanelBundle(kPanelInstalledPath, kPanelBundleIdentifier));
        // Registering the installed bundle and making it the main bundle lets readFromMainBundle
        // find the descriptions inside it.
        CFBundleRef b = hx::cf::registerBundle(kPanelInstalledPath);
        ASSERT_NE(b, nullptr);
        setMainBundle(b);
        d = lint::readFromMainBundle(lint::applicationDescriptions());
        // A fatal failure in SetUp skips the test body, so ui is never read when "MainMenu" is
        // absent.
        ASSERT_TRUE(d.count("MainMenu"));
        // ui is borrowed from d and stays valid only while d holds the description.
        ui = static_cast<CFDictionaryRef>(d.at("MainMenu").get());
    }
    // The main bundle and NSApplication are global state, and resetting them lets the next test
    // start fresh.
    void TearDown() override {
        setMainBundle(nullptr);
        NSApplication::resetForTesting();
    }
    hx::test::TempRoot root;
    lint::Descriptions d;
    CFDictionaryRef ui = nullptr;
};

TEST_F(MainInterfaceLint, TheBundlesMainInterfacePasses) {
    const auto findings = lint::lint(d, lint::applicationDescriptions());
    EXPECT_TRUE(findings.empty()) << lint::describe(findings);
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
    // Each case holds a name for the failure message, a mutation applied to the copy, and a
    // substring the expected finding must contain.
    struct Case {
        const char* what;
        std::function<void(CFMutableDictionaryRef)> breakIt;
        const char* finding;
    };
    // Returns the first item in the submenu of the top-level menu at index menu. The casts require
    // the copy to hold mutable containers at every level.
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
         "no class QnNoSuchDelegate"},
        {"window too small for the pane buttons",
         [](CFMutableDictionaryRef d) {
             auto w = (CFMutableDictionaryRef)CFDictionaryGetValue(d, CFSTR("Window"));
             auto s = (CFMutableArrayRef)CFDictionaryGetValue(w, CFSTR("Size"));
             // Replaces the second size entry (750 in the expected 1000 x 750) with 720.
             CFArraySetValueAtIndex(s, 1, numberWithDouble(720).get());
         },
         "the size is not the controls' 1000 x 750"},
        {"an action the delegate lacks",
         [&](CFMutableDictionaryRef d) {
             CFDictionarySetValue(firstItem(d, 0), CFSTR("Action"), CFSTR("doExprot:"));
         },
         "action doExprot: unanswered by Delegate"},
        {"a key taken twice",
         [&](CFMutableDictionaryRef d) {
             // Gives the first item of the second menu the key q, which Panel/Quit already uses.
             CFDictionarySetValue(firstItem(d, 1), CFSTR("Key"), CFSTR("q"));
         },
         "key q taken twice"},
    };
    for (const Case& c : cases) {
        // Each case works on a fresh copy, so each fault is linted alone and d stays intact for
        // the next case.
        lint::Descriptions broken = lint::mutableCopy(d);
        c.breakIt((CFMutableDictionaryRef)broken.at("MainMenu").get());
        const auto findings = lint::lint(broken, lint::applicationDescriptions());
        EXPECT_TRUE(std::any_of(findings.begin(), findings.end(),
                                [&](const lint::Finding& f) {
                                    std::ostringstream line;
                                    // The finding is printed to text, and it matches only when its
                                    // rule is kMenu and the text contains the expected substring.
                                    line << f;
                                    return f.rule == lint::kMenu &&
                                           line.str().find(c.finding) != std::string::npos;
                                }))
            << c.what << ": " << lint::describe(findings);
    }
}

} // namespace
} // namespace hx::panel::test
