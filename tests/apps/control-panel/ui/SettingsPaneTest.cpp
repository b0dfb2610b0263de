// The settings pane built from a description by the interface loader: its
// pull-downs' choices reach the controller, the controller's updates move
// the menus, and choices the menu does not hold send nothing.

#include "tests/apps/control-panel/ui/UiFixture.h"

#include "apps/control-panel/ui/QnPulldownMenu.h"
#include "apps/control-panel/ui/QnSettingsPane.h"

#include <sstream>

namespace uitest {
namespace {

// Records each controller call as its selector and value in text, in arrival order, so a test can
// compare both which calls came and their order; the clock call takes a 32-bit value and the other
// three an unsigned 8-bit one.
struct SettingsController : NSObject {
    std::vector<std::string> calls;
    void clock(std::int32_t v) { calls.push_back("setClockSourceItem: " + std::to_string(v)); }
    void mode(std::uint8_t v) { calls.push_back("setMixerMode: " + std::to_string(v)); }
    void power(std::uint8_t v) { calls.push_back("setAutoPowerSave: " + std::to_string(v)); }
    void link(std::uint8_t v) { calls.push_back("setLinkLineButtonMode: " + std::to_string(v)); }
};

// Builds the description of one QnPulldownMenu: a label showing the name and a pop-up button named
// "menu" holding the given items, sending doMenu: to target 1. The menu sits 40 points per tag up
// the pane, so tag 1 lands at y 40 and tag 4 at y 160.
std::string pulldown(const char* name, int tag, std::initializer_list<const char*> items) {
    std::ostringstream s;
    s << "<dict><key>Class</key><string>QnPulldownMenu</string><key>Name</key><string>" << name
      << "</string><key>Tag</key><integer>" << tag
      << "</integer><key>Size</key><dict><key>x</key><real>10</real><key>y</key><real>" << 40 * tag
      << "</real><key>width</key><real>200</real><key>height</key><real>40</real>"
      << "</dict><key>Content</key><array>"
      << "<dict><key>Type</key><integer>1</integer><key>Class</key><string>QnLabel</string>"
      << "<key>Name</key><string>label</string><key>String</key><string>" << name
      << "</string><key>Size</key><dict><key>y</key><real>20</real><key>width</key><real>200</"
         "real><key>height</key><real>20</real></dict></dict>"
      << "<dict><key>Type</key><integer>1</integer><key>Class</key><string>NSPopUpButton</"
         "string><key>Name</key><string>menu</string><key>Tag</key><integer>1</integer>"
      << "<key>MenuItems</key><array>";
    // Each item becomes one string in MenuItems in the order given, so the first item is index 0.
    for (const char* i : items)
        s << "<string>" << i << "</string>";
    s << "</array><key>Target</key><integer>1</integer><key>Action</key><string>doMenu:</string>"
      << "<key>Size</key><dict><key>width</key><real>120</real><key>height</key><real>20</real>"
      << "</dict></dict></array></dict>";
    return s.str();
}

// The pane named "settings" (tag 2, 400 by 300) holding four pull-downs tagged 1 to 4, each with
// two items, so only indices 0 and 1 exist in every menu.
std::string settingsDescription() {
    return "<dict><key>Class</key><string>QnHX5100SettingsPane</string><key>Name</key>"
           "<string>settings</string><key>Tag</key><integer>2</integer><key>Size</key><dict>"
           "<key>width</key><real>400</real><key>height</key><real>300</real></dict>"
           "<key>Content</key><array>" +
           pulldown("sampleClockSource", 1, {"Internal", "Digital input"}) +
           pulldown("mixerMode", 2, {"Multitrack", "Stereo Mix"}) +
           pulldown("linkLineButton", 3, {"Separate", "Linked"}) +
           pulldown("autoPowersave", 4, {"Off", "On"}) + "</array></dict>";
}

// Loads the settings description with a recording controller as the loader's delegate, then puts
// the loaded pane into the test window.
class SettingsPaneTest : public UiFixture {
protected:
    // controllerClass is declared first, so the class and its four selector bindings are
    // registered before the body asks for an instance by that class name.
    SettingsPaneTest()
        : controllerClass(ClassDef<SettingsController>("SettingsTestController", "NSObject")
                              .method("setClockSourceItem:", &SettingsController::clock)
                              .method("setMixerMode:", &SettingsController::mode)
                              .method("setAutoPowerSave:", &SettingsController::power)
                              .method("setLinkLineButtonMode:", &SettingsController::link)) {
        recorder.reset(static_cast<SettingsController*>(allocInit("SettingsTestController")));
        // The delegate is set before the load, so the description is read with the recorder
        // already in place.
        loader->setDelegate(recorder.get());
        load(description(settingsDescription()));
        // Tests assert the pane is non-null before use; the guard below only keeps a failed lookup
        // from being dereferenced here.
        pane = objectAs<QnHX5100SettingsPane>(loader->objectNamed(CFSTR("settings")));
        if (pane) {
            EXPECT_EQ(pane->superview(), nullptr) << "loading leaves the pane detached";
            // Loading leaves the pane detached, so it is attached here to put it in the window.
            window->contentView()->addSubview(pane);
        }
        pass();
    }
    // Finds a pull-down by its name within the pane; the pane must already be non-null.
    QnPulldownMenu* menu(const char* name) {
        return objectAs<QnPulldownMenu>(pane->objectWithNameText(stringWithCString(name).get()));
    }

    ScopedClass controllerClass;
    Ref<SettingsController*> recorder;
    QnHX5100SettingsPane* pane = nullptr;
};

// Choosing item 1 in each menu gives one call per choice in the order chosen; for example
// linkLineButton maps to setLinkLineButtonMode: and autoPowersave to setAutoPowerSave:.
TEST_F(SettingsPaneTest, MenuChoicesReachTheController) {
    ASSERT_NE(pane, nullptr);
    EXPECT_EQ(pane->state(), QnHX5100SettingsPane::kNoMode);
    ASSERT_TRUE(driver->choose("settings/sampleClockSource/menu", 1)) << driver->failure();
    EXPECT_EQ(pane->sampleClockSourceValue(), 1);
    ASSERT_TRUE(driver->choose("settings/mixerMode/menu", 1)) << driver->failure();
    ASSERT_TRUE(driver->choose("settings/linkLineButton/menu", 1)) << driver->failure();
    ASSERT_TRUE(driver->choose("settings/autoPowersave/menu", 1)) << driver->failure();
    EXPECT_EQ(recorder->calls,
              (std::vector<std::string>{"setClockSourceItem: 1", "setMixerMode: 1",
                                        "setLinkLineButtonMode: 1", "setAutoPowerSave: 1"}));
}

// Each menu holds items 0 and 1 only, so 2, 255 and -1 are all out of range. Three values on two
// menus plus one on autoPowersave give the seven log lines, with no controller call and the clock
// value still 0.
TEST_F(SettingsPaneTest, ItemsTheMenuDoesNotHoldSendNothing) {
    ASSERT_NE(pane, nullptr);
    for (int item : {2, 255, -1}) {
        performSelector(pane, "mixerModeMenu:", numberWithInt(item).get());
        performSelector(pane, "sampleClockSourceMenu:", numberWithInt(item).get());
    }
    performSelector(pane, "autoPowersaveMenu:", numberWithInt(2).get());
    EXPECT_TRUE(recorder->calls.empty());
    EXPECT_EQ(pane->sampleClockSourceValue(), 0);
    EXPECT_EQ(logCount("is not in the menu; nothing sent"), 7);
}

// Rows are {source, item before, item after}: source 1 selects item 1, sources 0 and 2 select item
// 0, and 3 or -1 leave the menu as it was. Only sources 0 to 2 send the new item on.
TEST_F(SettingsPaneTest, UpdateClockSourceSelectsItemsForKnownSources) {
    ASSERT_NE(pane, nullptr);
    struct Row {
        int source, before, after;
    };
    for (Row r : {Row{1, 0, 1}, Row{2, 1, 0}, Row{0, 1, 0}, Row{3, 1, 1}, Row{-1, 0, 0}}) {
        menu("sampleClockSource")->setMenuItem(r.before);
        // Cleared after setMenuItem, so only calls caused by updateClockSource are counted.
        recorder->calls.clear();
        pane->updateClockSource(r.source);
        EXPECT_EQ(menu("sampleClockSource")->menuItem(), r.after) << r.source;
        if (r.source >= 0 && r.source <= 2)
            EXPECT_EQ(recorder->calls,
                      std::vector<std::string>{"setClockSourceItem: " + std::to_string(r.after)})
                << "the menu's action reaches the controller";
        else
            EXPECT_TRUE(recorder->calls.empty()) << r.source;
    }
}

// Starting both menus at 1: level 0 resets neither, level 1 resets the mixer mode only, and level
// 2 resets both to 0.
TEST_F(SettingsPaneTest, ResetMixerResetsTheMenusByLevel) {
    ASSERT_NE(pane, nullptr);
    struct Row {
        int level, mode, clock;
    };
    for (Row r : {Row{0, 1, 1}, Row{1, 0, 1}, Row{2, 0, 0}}) {
        menu("mixerMode")->setMenuItem(1);
        menu("sampleClockSource")->setMenuItem(1);
        pane->resetMixer(r.level);
        EXPECT_EQ(menu("mixerMode")->menuItem(), r.mode) << r.level;
        EXPECT_EQ(menu("sampleClockSource")->menuItem(), r.clock) << r.level;
    }
    menu("sampleClockSource")->setMenuItem(1);
    // resetToDefault returns the clock menu to item 0; updateMode and setMode are then checked on
    // the menu and on state().
    pane->resetToDefault();
    EXPECT_EQ(menu("sampleClockSource")->menuItem(), 0);
    pane->updateMode(1);
    EXPECT_EQ(menu("mixerMode")->menuItem(), 1);
    pane->setMode(3);
    EXPECT_EQ(pane->state(), 3u);
}

} // namespace
} // namespace uitest
