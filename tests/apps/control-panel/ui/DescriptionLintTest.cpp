// The lint over every description the control panel loads, read from the
// installed bundle as the program reads it: the bundle passes; each
// mutation of a copy fails with its rule's name, file and object path; and
// the whole interface, loaded with the real controller, logs no missing
// class, object or operation; and each of its panes is written as a
// picture for a person to read.
#include "tests/apps/control-panel/ui/DescriptionLint.h"
#include "tests/apps/control-panel/ui/MixerFixture.h"

#include "apps/control-panel/resources/EffectPictures.h"
#include "apps/control-panel/resources/MixerPictures.h"
#include "apps/control-panel/resources/PanelBundle.h"
#include "apps/control-panel/resources/PanelPictures.h"
#include "apps/control-panel/ui/QnEffectsPane.h"
#include "apps/control-panel/ui/QnLevelDisplay.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <iostream>
#include <span>
#include <typeinfo>

namespace uitest {
namespace {

using lint::Descriptions;
using lint::Finding;

// Adds to MixerFixture's window, loader and controller three helpers. read() gives each test its
// own descriptions from the installed bundle. loadWithController() loads the whole interface with
// the application's controller, and unload() takes it down again so later tests get the fixture's
// controller back.
class DescriptionLint : public MixerFixture {
protected:
    // Each call reads every listed file again, so a test that changes what it read never affects
    // another test. The lint takes the same list as well as the map, so it can report a listed
    // file that is missing from the map.
    Descriptions read() { return lint::readFromMainBundle(lint::applicationDescriptions()); }

    // The controls loaded into the window with the real controller, as the
    // program loads them.
    Ref<NSObject*> loadWithController() {
        // The controller is made by its class name. If that class is not registered, the empty Ref
        // comes back at once and the caller's ASSERT_TRUE stops the test before anything is
        // loaded.
        Ref<NSObject*> c(allocInit("QnHX5100AppDelegate"));
        if (!c) return c;
        // The controller becomes the delegate of both the application and the loader before the
        // file is read, as in the program. Objects that the description wires to the delegate then
        // meet this controller, not the fixture's.
        NSApp->setDelegate(c.get());
        loader->setDelegate(c.get());
        // The top-level description goes into the window's content view. The panes and the pane
        // buttons it builds become that view's subviews, which unload() and PanePictures::show()
        // walk.
        loader->loadContentFileInView(CFSTR("HX5100Controls"), window->contentView());
        // The caller's Ref keeps the controller alive while the views loaded with it exist.
        // unload() has to run before that Ref goes out of scope, so the views never outlive the
        // object they report to.
        return c;
    }

    // The views go before the controller they report to.
    void unload() {
        // The subviews are copied into a vector first, because each removeFromSuperview changes
        // the view's own list while the loop walks it.
        for (NSView* v : std::vector<NSView*>(window->contentView()->subviews()))
            v->removeFromSuperview();
        // A fresh loader replaces the one that loaded the interface, so the objects it held by
        // name go with it and the next test starts with an empty loader.
        loader.reset(static_cast<QnInterfaceLoader*>(allocInit("QnInterfaceLoader")));
        // The run loop gets a turn (runFor) after the views and the old loader are gone, before
        // the delegate is handed back.
        runFor(1.0);
        // The fixture's own controller becomes the application's delegate again, so later tests do
        // not reach the controller this test loaded.
        NSApp->setDelegate(controller.get());
    }
};

// This test checks the list and the bundle against each other in both directions. The five core
// descriptions must be in both, and every installed description must be in the list. It also
// checks that every listed file was read.
TEST_F(DescriptionLint, EveryResourceTheViewsNameIsInTheBundleAndChecked) {
    // These are the description names the bundle installs, as the panel resources report them.
    // They are compared with the lint's own list of files to check.
    const std::vector<std::string>& installed = hx::panel::panelDescriptionNames();
    std::vector<std::string> checked;
    for (const lint::DescriptionFile& f : lint::applicationDescriptions())
        checked.push_back(f.name);
    // These five are the main controls, the channel list and the three strip layouts. Each must be
    // both checked and installed, so a test run without one of them cannot pass.
    for (const char* name : {"HX5100Controls", "HX5100ChannelsList", "HX5100QnSingleChannel",
                             "HX5100QnLinkedChannels", "HX5100QnMasterChannels"}) {
        EXPECT_NE(std::find(checked.begin(), checked.end(), name), checked.end()) << name;
        EXPECT_NE(std::find(installed.begin(), installed.end(), name), installed.end()) << name;
    }
    // Everything the bundle carries is checked.
    for (const std::string& name : installed)
        EXPECT_NE(std::find(checked.begin(), checked.end(), name), checked.end()) << name;
    // A listed file that the bundle lacks is simply absent from the map that read() returns. The
    // map's size would then fall below the list's size, for example 4 against 5.
    EXPECT_EQ(read().size(), lint::applicationDescriptions().size());
}

TEST_F(DescriptionLint, TheBundlesDescriptionsPass) {
    // With no mutation, the lint must return nothing. describe() prints every finding with its
    // file, path and rule, so a failure says what in the bundle broke.
    const std::vector<Finding> findings = lint::lint(read(), lint::applicationDescriptions());
    EXPECT_TRUE(findings.empty()) << lint::describe(findings);
}

// ---- Mutations of a copy

CFMutableDictionaryRef at(Descriptions& d, const std::string& file, const std::string& path) {
    // std::map::at throws if the file is not in the copy. entryAt follows the object path from the
    // file's root array by "Name", for example "/mixerPane/master".
    CFDictionaryRef e = lint::entryAt(static_cast<CFArrayRef>(d.at(file).get()), path);
    // EXPECT_NE records a failure but does not stop the test. A path that is not found gives null,
    // and the mutation's change then works on null.
    EXPECT_NE(e, nullptr) << file << " " << path;
    // The cast relies on the descriptions being a copy from lint::mutableCopy, whose dictionaries
    // can be changed. The dictionaries in a plain read() are not made for that.
    return const_cast<CFMutableDictionaryRef>(e);
}

CFMutableArrayRef contentOf(Descriptions& d, const std::string& file, const std::string& path) {
    // An empty path means the file's root array, as in the strip layouts, whose parts stand at the
    // top level. Any other path means the "Content" array of the entry at that path.
    CFArrayRef a = path.empty() ? static_cast<CFArrayRef>(d.at(file).get())
                                : lint::array(at(d, file, path), "Content");
    return const_cast<CFMutableArrayRef>(a);
}

CFMutableArrayRef valuesOf(Descriptions& d, const std::string& file, const std::string& path) {
    // Knob, fader and meter tables are the "Values" array inside the entry's "Range" dictionary.
    // The tables rule checks these arrays, and the mutations below change them in place.
    CFArrayRef a = lint::array(lint::dictionary(at(d, file, path), "Range"), "Values");
    return const_cast<CFMutableArrayRef>(a);
}

void set(CFMutableDictionaryRef e, const char* key, CFTypeRef value) {
    // CFDictionarySetValue replaces the value already under the key, or adds the key if it is
    // missing. The key string is made from the C string on each call.
    CFDictionarySetValue(e, stringWithCString(key).get(), value);
}

void setText(CFMutableDictionaryRef e, const char* key, const char* value) {
    set(e, key, stringWithUTF8(value).get());
}

void setNumber(CFMutableDictionaryRef e, const char* key, int value) {
    set(e, key, numberWithInt(value).get());
}

// Only the first entry with that "Name" is removed, and the loop stops at once, so the shift of
// the later indices after the removal never matters.
void removeNamed(CFMutableArrayRef a, const char* name) {
    for (CFIndex i = 0; i < CFArrayGetCount(a); ++i)
        if (lint::text(static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(a, i)), "Name") ==
            name) {
            CFArrayRemoveValueAtIndex(a, i);
            return;
        }
    // Reached only when no entry has that name. The test then fails on its own, so a mutation
    // whose target has been renamed in the bundle cannot pass unnoticed.
    ADD_FAILURE() << "no " << name;
}

constexpr const char* kControls = "HX5100Controls";

// A mutation is one row: a change to a copy of the descriptions, and the finding it must cause.
// what labels the row in the failure message; rule, file and path must all match one finding
// exactly.
struct Mutation {
    const char* what;
    const char* rule;
    const char* file;
    const char* path; // of the finding
    std::function<void(Descriptions&)> change;
};

// Each mutation, made on a copy of the bundle, gives a finding of its
// rule at its file and path.
void expectEachFindsItsRule(const Descriptions& bundle, std::span<const Mutation> rows) {
    // Each row starts from a fresh copy of the bundle, so the mutations never add up. A row only
    // proves its own rule against otherwise passing descriptions.
    for (const Mutation& m : rows) {
        Descriptions copy = lint::mutableCopy(bundle);
        m.change(copy);
        const std::vector<Finding> findings = lint::lint(copy, lint::applicationDescriptions());
        // Other findings that the same change causes are allowed. The row passes as soon as one
        // finding has its rule, file and path, with an empty path meaning the file itself.
        const bool found = std::any_of(findings.begin(), findings.end(), [&](const Finding& f) {
            return f.rule == m.rule && f.file == m.file && f.path == m.path;
        });
        // On failure the message lists every finding the copy produced. A finding at a nearby
        // path, or under another rule, then shows at once.
        EXPECT_TRUE(found) << m.what << ": expected " << m.file << ": " << m.path << ": " << m.rule
                           << "; found:\n"
                           << lint::describe(findings);
    }
}

// This test makes one change per row to a copy of the passing bundle. Each row expects one finding
// of its rule, at the file and object path given in the row.
TEST_F(DescriptionLint, EachMutationOfACopyFailsWithItsRule) {
    const Mutation rows[] = {
        {"unknown class", lint::kClass, kControls, "/effectsPane/sendEffects/reverb/PreDelayValue",
         [](Descriptions& d) {
             // No class of that name is registered, so the class rule reports the entry itself at
             // its full path.
             setText(at(d, kControls, "/effectsPane/sendEffects/reverb/PreDelayValue"), "Class",
                     "QnNoSuchField");
         }},
        {"pane without \"engine\"", lint::kEngine, kControls, "/effectsPane/dynamicEffects/exciter",
         [](Descriptions& d) {
             // The exciter pane loses its engine entry. The engine rule reports this at the pane,
             // because no engine object is left to name.
             removeNamed(contentOf(d, kControls, "/effectsPane/dynamicEffects/exciter"), "engine");
         }},
        {"engine listed after a knob", lint::kEngine, kControls,
         "/effectsPane/dynamicEffects/deesser/engine",
         [](Descriptions& d) {
             // The deesser's first entry is its engine. Moving that entry to the end puts knobs
             // before it, and the finding names the engine at its new place in the list.
             CFMutableArrayRef c = contentOf(d, kControls, "/effectsPane/dynamicEffects/deesser");
             // The engine is taken into a Ref before it is removed, so that it outlives its place
             // in the array and can be appended again.
             Ref<CFTypeRef> engine = Ref<CFTypeRef>::retained(CFArrayGetValueAtIndex(c, 0));
             CFArrayRemoveValueAtIndex(c, 0);
             CFArrayAppendValue(c, engine.get());
         }},
        {"duplicate local tag", lint::kTags, kControls, "/mixerPane",
         [](Descriptions& d) { setNumber(at(d, kControls, "/mixerPane/monMixSlider"), "Tag", 1); }},
        {"local tag beyond 31", lint::kTags, kControls, "/effectsPane/dynamicEffects/eq/eqDisplay",
         [](Descriptions& d) {
             // 32 is the first tag past the local range of 0-31. An out-of-range tag is reported
             // at the object, while a duplicate is reported at its container, as in the row above.
             setNumber(at(d, kControls, "/effectsPane/dynamicEffects/eq/eqDisplay"), "Tag", 32);
         }},
        {"misplaced tab button", lint::kTabs, kControls, "/effectsPane/sendEffects/delay",
         [](Descriptions& d) {
             // The tab button gets another tag. The tabs rule reports this at the pane the button
             // should choose, the delay pane, rather than at the button.
             setNumber(at(d, kControls, "/effectsPane/sendEffects/delayTab"), "Tag", 14);
         }},
        {"pane no selector button names", lint::kTabs, kControls,
         "/effectsPane/dynamicEffects/exciter",
         [](Descriptions& d) {
             // The mixer pane's group button for the exciter is renamed. The effects pane's
             // exciter then has no button of its own name to select it, and the finding is at that
             // pane.
             setText(at(d, kControls, "/mixerPane/dynamicEffects/exciter"), "Name", "enhancer");
         }},
        {"pane on another effect's number", lint::kEffectNumbers, kControls,
         "/effectsPane/sendEffects/delay/onOffSwitch",
         [](Descriptions& d) {
             // The switch and the button of the delay pane both get tag 4, so the two parts still
             // agree with each other. The number they report is what the rule checks.
             setNumber(at(d, kControls, "/effectsPane/sendEffects/delay/onOffSwitch"), "Tag", 4);
             setNumber(at(d, kControls, "/effectsPane/sendEffects/delay/onOffButton"), "Tag", 4);
         }},
        {"title before the buttons", lint::kSwitcher, kControls, "/mixerPane/LineOutputsRouting",
         [](Descriptions& d) {
             // The entry at index 5 is moved to the front of the switcher's list. The switcher
             // rule wants its buttons first, and the finding names the switcher.
             CFMutableArrayRef c = contentOf(d, kControls, "/mixerPane/LineOutputsRouting");
             Ref<CFTypeRef> title = Ref<CFTypeRef>::retained(CFArrayGetValueAtIndex(c, 5));
             CFArrayRemoveValueAtIndex(c, 5);
             CFArrayInsertValueAtIndex(c, 0, title.get());
         }},
        {"17 objects in a switcher", lint::kSwitcher, kControls, "/mixerPane/DigitalOutputsFormat",
         [](Descriptions& d) {
             // Each added image has a distinct tag from 10 to 23, inside 0-31. With 14 added and
             // 17 expected, the switcher holds 3 objects before, and ends one past the limit of
             // 16.
             CFMutableArrayRef c = contentOf(d, kControls, "/mixerPane/DigitalOutputsFormat");
             for (int i = 0; i < 14; ++i) {
                 Ref<CFMutableDictionaryRef> extra = mutableDictionary();
                 setText(extra.get(), "Class", "QnSimpleImage");
                 setNumber(extra.get(), "Type", 1);
                 setNumber(extra.get(), "Tag", 10 + i);
                 CFArrayAppendValue(c, extra.get());
             }
         }},
        {"knob its engine does not observe", lint::kObserved, kControls,
         "/effectsPane/dynamicEffects/deesser/WidthKnob",
         [](Descriptions& d) {
             // The depth knob takes the name WidthKnob. The deesser's engine does not listen under
             // that name, so the observed rule names the knob by its new name.
             setText(at(d, kControls, "/effectsPane/dynamicEffects/deesser/DepthKnob"), "Name",
                     "WidthKnob");
         }},
        {"fader table of 146", lint::kTables, "HX5100QnSingleChannel", "/fader",
         [](Descriptions& d) {
             // Dropping the last value leaves the single strip's fader table one short. The row's
             // label gives 146, so the full table holds 147.
             CFMutableArrayRef v = valuesOf(d, "HX5100QnSingleChannel", "/fader");
             CFArrayRemoveValueAtIndex(v, CFArrayGetCount(v) - 1);
         }},
        {"knob text with a typographic minus", lint::kTables, kControls,
         "/effectsPane/dynamicEffects/eq/LowGainKnob",
         [](Descriptions& d) {
             // The first value gets the UTF-8 bytes of the typographic minus that the row names,
             // in place of an ASCII hyphen-minus. The tables rule rejects the knob's text for it.
             CFArraySetValueAtIndex(
                 valuesOf(d, kControls, "/effectsPane/dynamicEffects/eq/LowGainKnob"), 0,
                 stringWithUTF8("\xE2\x88\x92"
                                "12 dB")
                     .get());
         }},
        {"ratio knob of 16 positions", lint::kTables, kControls,
         "/effectsPane/dynamicEffects/compressor/RatioKnob",
         [](Descriptions& d) {
             // Two values are appended and the range's Max is raised to 15, so Range and Values
             // agree on 16 positions (0-15). Only the number of positions is then wrong for a
             // ratio knob.
             const char* knob = "/effectsPane/dynamicEffects/compressor/RatioKnob";
             for (const char* t : {"20:1", "32:1"})
                 CFArrayAppendValue(valuesOf(d, kControls, knob), stringWithUTF8(t).get());
             setNumber(const_cast<CFMutableDictionaryRef>(
                           lint::dictionary(at(d, kControls, knob), "Range")),
                       "Max", 15);
         }},
        {"chorus depth in steps of one percent", lint::kTables, kControls,
         "/effectsPane/sendEffects/chorus/DepthKnob",
         [](Descriptions& d) {
             // Index 1 of the chorus depth table becomes "1 %". The table then steps by one
             // percent, which the tables rule rejects for this knob.
             CFArraySetValueAtIndex(
                 valuesOf(d, kControls, "/effectsPane/sendEffects/chorus/DepthKnob"), 1,
                 stringWithUTF8("1 %").get());
         }},
        {"meter table out of order", lint::kTables, "HX5100QnMasterChannels", "/rMasterLevelMeter",
         [](Descriptions& d) {
             // The meter table's entry at index 5 becomes 3. This breaks the order its values must
             // keep, and the finding is at the right master meter.
             CFArraySetValueAtIndex(valuesOf(d, "HX5100QnMasterChannels", "/rMasterLevelMeter"), 5,
                                    numberWithInt(3).get());
         }},
        {"picture without painter", lint::kPicture, kControls, "/mixerPane/dynamicsPosition",
         [](Descriptions& d) {
             // A name that no painter is registered under. The picture rule checks every picture
             // named against the registered painters.
             setText(at(d, kControls, "/mixerPane/dynamicsPosition"), "Picture", "no_such_picture");
         }},
        {"channel pair picture without painter", lint::kPicture, "HX5100ChannelsList",
         "/ChannelPairs/computer34",
         [](Descriptions& d) {
             // The channel list is a dictionary, not an array. The pair is found by name inside
             // its "ChannelPairs" array, which is also what the finding's path
             // "/ChannelPairs/computer34" follows.
             auto list = static_cast<CFDictionaryRef>(d.at("HX5100ChannelsList").get());
             auto e = lint::named(lint::array(list, "ChannelPairs"), "computer34");
             setText(const_cast<CFMutableDictionaryRef>(e), "PictureLink", "no_such_strip");
         }},
        {"tab button without pictures", lint::kPicture, kControls,
         "/effectsPane/sendEffects/chorusTab",
         [](Descriptions& d) {
             // A tab button needs both of its pictures. Removing only "OnPicture" is enough for a
             // picture finding at the button.
             CFDictionaryRemoveValue(at(d, kControls, "/effectsPane/sendEffects/chorusTab"),
                                     CFSTR("OnPicture"));
         }},
        {"pane without background", lint::kPicture, kControls, "/effectsPane/dynamicEffects/eq",
         [](Descriptions& d) {
             // Removing "Picture" leaves the EQ pane without a background. The picture rule
             // reports the pane itself.
             CFDictionaryRemoveValue(at(d, kControls, "/effectsPane/dynamicEffects/eq"),
                                     CFSTR("Picture"));
         }},
        {"pane button within a pane", lint::kTabs, kControls, "/paneButtons/mixerButton",
         [](Descriptions& d) {
             // The paneButtons container's y becomes 700, which puts its buttons where a pane
             // stands. The tabs rule reports the first button it meets there, mixerButton.
             setNumber(const_cast<CFMutableDictionaryRef>(
                           lint::dictionary(at(d, kControls, "/paneButtons"), "Size")),
                       "y", 700);
         }},
        {"pane button choosing no pane", lint::kTabs, kControls, "/paneButtons/effectsButton",
         [](Descriptions& d) {
             // The effects button gets tag 3, which chooses no pane. The tabs rule reports the
             // button.
             setNumber(at(d, kControls, "/paneButtons/effectsButton"), "Tag", 3);
         }},
        {"pane without explicit Size", lint::kTabs, kControls, "/settingsPane",
         [](Descriptions& d) {
             // Without "Size" the settings pane has no explicit frame. The tabs rule requires one
             // for each top-level pane.
             CFDictionaryRemoveValue(at(d, kControls, "/settingsPane"), CFSTR("Size"));
         }},
        {"Action its target lacks", lint::kAction, kControls,
         "/effectsPane/dynamicEffects/compressor/RatioKnob",
         [](Descriptions& d) {
             // The knob's target does not answer doKnobs:, so the action rule reports the knob.
             setText(at(d, kControls, "/effectsPane/dynamicEffects/compressor/RatioKnob"), "Action",
                     "doKnobs:");
         }},
        {"Action the controller lacks", lint::kAction, kControls, "/paneButtons/mixerButton",
         [](Descriptions& d) {
             // The controller has no gotoPanes:. The pane buttons' actions go to the controller,
             // so the finding is at the button.
             setText(at(d, kControls, "/paneButtons/mixerButton"), "Action", "gotoPanes:");
         }},
        {"Action a strip lacks", lint::kAction, "HX5100QnSingleChannel", "/muteButton",
         [](Descriptions& d) {
             // The strip class does not answer doMutes:. The action rule checks strip layouts
             // against the strip that loads them.
             setText(at(d, "HX5100QnSingleChannel", "/muteButton"), "Action", "doMutes:");
         }},
        {"pull-down whose choice the pane does not answer", lint::kAction, kControls,
         "/settingsPane/autoPowerSave/menu",
         [](Descriptions& d) {
             // Only the case of one letter changes. The finding's path uses the new name, because
             // the pane answers its pull-down's choice by the exact name it expects.
             setText(at(d, kControls, "/settingsPane/autoPowersave"), "Name", "autoPowerSave");
         }},
        {"missing description", lint::kResource, "HX5100QnMasterChannels", "",
         [](Descriptions& d) { d.erase("HX5100QnMasterChannels"); }},
        {"\"Content\" that is no array", lint::kResource, kControls,
         "/effectsPane/sendEffects/reverb/TypeDisplay",
         [](Descriptions& d) {
             set(at(d, kControls, "/effectsPane/sendEffects/reverb/TypeDisplay"), "Content",
                 mutableDictionary().get());
         }},
        {"key the class does not offer", lint::kOperation, kControls,
         "/settingsPane/infosDisplay/deviceCaption",
         [](Descriptions& d) {
             // A "MenuItems" array of one item is put on a caption. The operation rule finds a key
             // that the label's class does not offer.
             Ref<CFMutableArrayRef> items(CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks));
             CFArrayAppendValue(items.get(), CFSTR("One"));
             set(at(d, kControls, "/settingsPane/infosDisplay/deviceCaption"), "MenuItems",
                 items.get());
         }},
        {"looked-up name missing", lint::kLookup, kControls, "/mixerPane",
         [](Descriptions& d) {
             // The mixer pane looks up statusDisplay by name. After the rename the lookup fails,
             // and the finding is at the pane that looks it up.
             setText(at(d, kControls, "/mixerPane/statusDisplay"), "Name", "statusDisplays");
         }},
        {"looked-up child of another class", lint::kLookup, kControls,
         "/effectsPane/dynamicEffects/compressor/compressorDisplay/gainCompressorMeter",
         [](Descriptions& d) {
             // The meter keeps its name but becomes a QnLabel. The lookup rule checks the class of
             // what it finds as well as the name.
             setText(
                 at(d, kControls,
                    "/effectsPane/dynamicEffects/compressor/compressorDisplay/gainCompressorMeter"),
                 "Class", "QnLabel");
         }},
        {"read-out away from its knob", lint::kLookup, kControls,
         "/effectsPane/dynamicEffects/compressor/ThresholdKnob",
         [](Descriptions& d) {
             // Read-outs are found by tag; the heading row below uses a control's tag plus 10 for
             // its read-out. Retagging the read-out to 19 leaves the threshold knob without one,
             // and the finding lands on the knob.
             setNumber(at(d, kControls, "/effectsPane/dynamicEffects/compressor/ThresholdValue"),
                       "Tag", 19);
         }},
        {"single strip without its pan", lint::kLookup, "HX5100QnSingleChannel", "",
         [](Descriptions& d) { removeNamed(contentOf(d, "HX5100QnSingleChannel", ""), "pan"); }},
        {"linked strip part in the single strip", lint::kLookup, "HX5100QnSingleChannel",
         "/levelMeter2",
         [](Descriptions& d) {
             // levelMeter2 is a part of the linked strip. Inside the single strip's layout that
             // name is reported, and the single strip's own levelMeter is missing at the same
             // time.
             setText(at(d, "HX5100QnSingleChannel", "/levelMeter"), "Name", "levelMeter2");
         }},
        {"strip part missing", lint::kLookup, "HX5100QnLinkedChannels", "",
         [](Descriptions& d) { removeNamed(contentOf(d, "HX5100QnLinkedChannels", ""), "peak2"); }},
    };
    // The bundle is read once and must pass before any row runs. A finding can then only come from
    // that row's change.
    const Descriptions bundle = read();
    ASSERT_TRUE(lint::lint(bundle, lint::applicationDescriptions()).empty());
    expectEachFindsItsRule(bundle, rows);
    // The copies left the bundle's descriptions as they were.
    EXPECT_TRUE(lint::lint(bundle, lint::applicationDescriptions()).empty());
}

// ---- The names a person reads, and parts that do not overlap

CFMutableDictionaryRef pairEntry(Descriptions& d, const char* name) {
    // The pair is found by name in the channel list's "ChannelPairs" array and cast for changing.
    // This relies on the descriptions being a mutable copy.
    auto list = static_cast<CFDictionaryRef>(d.at("HX5100ChannelsList").get());
    return const_cast<CFMutableDictionaryRef>(lint::named(lint::array(list, "ChannelPairs"), name));
}

void moveTo(CFMutableDictionaryRef e, int x, int y) {
    // A frame's position lives in its "Size" dictionary as x and y, next to width and height. Only
    // the position changes here.
    auto size = const_cast<CFMutableDictionaryRef>(lint::dictionary(e, "Size"));
    setNumber(size, "x", x);
    setNumber(size, "y", y);
}

// Finds both names in one pass and moves `name` to the index that `after` had. When `name` comes
// first, for example [A, B, C] with A after B, from 0 and to 1, the removal gives [B, C] and the
// insert gives [B, A, C].
void moveAfter(CFMutableArrayRef a, const char* name, const char* after) {
    CFIndex from = -1, to = -1;
    for (CFIndex i = 0; i < CFArrayGetCount(a); ++i) {
        const std::string n =
            lint::text(static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(a, i)), "Name");
        if (n == name) from = i;
        if (n == after) to = i;
    }
    // Inside a void helper, ASSERT_TRUE returns from the helper only. The mutation then leaves the
    // array unchanged and its row fails for lack of a finding.
    ASSERT_TRUE(from >= 0 && to >= 0) << name << " " << after;
    // The entry is held in a Ref across its removal, so it is still valid when it is inserted
    // again.
    Ref<CFTypeRef> e = Ref<CFTypeRef>::retained(CFArrayGetValueAtIndex(a, from));
    CFArrayRemoveValueAtIndex(a, from);
    CFArrayInsertValueAtIndex(a, to, e.get());
}

// These rows cover what a person reads and where parts stand: the captions rule (pictures, names,
// words, read-out order, scales) and the overlap rule.
TEST_F(DescriptionLint, EachCaptionAndOverlapMutationFailsWithItsRule) {
    const Mutation rows[] = {
        {"pairs' backgrounds swapped", lint::kCaptions, "HX5100ChannelsList",
         "/ChannelPairs/analog12",
         [](Descriptions& d) {
             // The two pairs swap their left backgrounds, so each strip shows the other's name.
             // The finding is expected at analog12, the first pair changed.
             setText(pairEntry(d, "analog12"), "PictureLeft", "digital12_left");
             setText(pairEntry(d, "digital12"), "PictureLeft", "analog12_left");
         }},
        {"a linked background of another pair", lint::kCaptions, "HX5100ChannelsList",
         "/ChannelPairs/computer34",
         [](Descriptions& d) {
             // computer34's linked strip would show the computer 1-2 background. The captions rule
             // checks the name that the background carries.
             setText(pairEntry(d, "computer34"), "PictureLink", "computer12_link");
         }},
        {"master background without \"Master\"", lint::kCaptions, kControls, "/mixerPane/master",
         [](Descriptions& d) {
             // The master gets a strip background, so its picture does not say "Master".
             setText(at(d, kControls, "/mixerPane/master"), "Picture", "analog12_link");
         }},
        {"knob without caption", lint::kCaptions, kControls,
         "/effectsPane/dynamicEffects/compressor/ThresholdKnob",
         [](Descriptions& d) {
             // Removing the caption entry leaves the knob without a name, and the finding is at
             // the knob.
             removeNamed(contentOf(d, kControls, "/effectsPane/dynamicEffects/compressor"),
                         "ThresholdKnobCaption");
         }},
        {"dial's caption far from it", lint::kCaptions, kControls,
         "/effectsPane/sendEffects/delay/TypeDial",
         [](Descriptions& d) {
             // Moving the caption to (430, 230) takes it beyond kCaptionReach (8 points) of its
             // dial. The finding names the dial, not the caption.
             moveTo(at(d, kControls, "/effectsPane/sendEffects/delay/TypeDialCaption"), 430, 230);
         }},
        {"master knob without caption", lint::kCaptions, kControls, "/mixerPane/masterReturnKnob",
         [](Descriptions& d) {
             removeNamed(contentOf(d, kControls, "/mixerPane"), "masterReturnKnobCaption");
         }},
        {"caption in camel case", lint::kCaptions, kControls, "/settingsPane/mixerMode/label",
         [](Descriptions& d) {
             // "mixerMode" fails isWords because it is camel case. The finding is at the label
             // that holds the text.
             setText(at(d, kControls, "/settingsPane/mixerMode/label"), "String", "mixerMode");
         }},
        {"caption with an object name's underscore", lint::kCaptions, kControls,
         "/effectsPane/dynamicEffects/eq/MidFreqQKnobCaption",
         [](Descriptions& d) {
             // "mid_q" has an object name's underscore, which isWords rejects.
             setText(at(d, kControls, "/effectsPane/dynamicEffects/eq/MidFreqQKnobCaption"),
                     "String", "mid_q");
         }},
        {"caption naming an object", lint::kCaptions, kControls,
         "/effectsPane/sendEffects/chorus/RateKnobCaption",
         [](Descriptions& d) {
             // "engine" passes isWords but is an object's name. The captions rule also rejects
             // words that name an object in the description.
             setText(at(d, kControls, "/effectsPane/sendEffects/chorus/RateKnobCaption"), "String",
                     "engine");
         }},
        {"read-out listed after its knob", lint::kCaptions, kControls,
         "/effectsPane/dynamicEffects/compressor/RatioValue",
         [](Descriptions& d) {
             // Read-outs must be listed before their knobs. The move puts RatioValue directly
             // after RatioKnob, and the finding names the read-out.
             moveAfter(contentOf(d, kControls, "/effectsPane/dynamicEffects/compressor"),
                       "RatioValue", "RatioKnob");
         }},
        {"caption at a type indicator's tag", lint::kCaptions, kControls,
         "/effectsPane/sendEffects/reverb/ReverbTimeKnobCaption",
         [](Descriptions& d) {
             // The caption takes tag 3, which the row labels as a type indicator's tag. The
             // finding is at the caption.
             setNumber(at(d, kControls, "/effectsPane/sendEffects/reverb/ReverbTimeKnobCaption"),
                       "Tag", 3);
         }},
        {"heading at a knob's read-out tag", lint::kCaptions, kControls,
         "/effectsPane/dynamicEffects/exciter/PaneHeading",
         [](Descriptions& d) {
             // The on/off pair's tag (3) + 10: the read-out a control there
             // would have.
             setNumber(at(d, kControls, "/effectsPane/dynamicEffects/exciter/PaneHeading"), "Tag",
                       13);
         }},
        {"pre button showing the send selector's word", lint::kCaptions, "HX5100QnSingleChannel",
         "/sendSelector",
         [](Descriptions& d) {
             // The pre button would show send_pre_1, a picture of the send selector's word. The
             // captions rule reports the selector whose word is then shown twice.
             setText(at(d, "HX5100QnSingleChannel", "/preButton"), "OnPicture", "send_pre_1");
         }},
        {"linked post button showing the send selector's word", lint::kCaptions,
         "HX5100QnLinkedChannels", "/sendSelector",
         [](Descriptions& d) {
             // The same check for the linked strip, through the post button's off picture.
             setText(at(d, "HX5100QnLinkedChannels", "/postButton"), "OffPicture", "send_post_0");
         }},
        {"fader scale of another table", lint::kCaptions, "HX5100QnSingleChannel", "/fader",
         [](Descriptions& d) {
             // The values at 26 and 27 change places; the value from 26 is kept in a Ref so it
             // survives being overwritten. The fader's table then differs from the one its drawn
             // scale stands for.
             CFMutableArrayRef v = valuesOf(d, "HX5100QnSingleChannel", "/fader");
             Ref<CFTypeRef> zero = Ref<CFTypeRef>::retained(CFArrayGetValueAtIndex(v, 26));
             CFArraySetValueAtIndex(v, 26, CFArrayGetValueAtIndex(v, 27));
             CFArraySetValueAtIndex(v, 27, zero.get());
         }},
        {"meter moved off its scale", lint::kCaptions, "HX5100QnMasterChannels",
         "/lMasterLevelMeter",
         [](Descriptions& d) {
             // Moving the master's left meter to (50, 41) takes it off the drawn scale it is read
             // against.
             moveTo(at(d, "HX5100QnMasterChannels", "/lMasterLevelMeter"), 50, 41);
         }},
        {"graph on a knob", lint::kOverlap, kControls, "/effectsPane/dynamicEffects/eq/eqDisplay",
         [](Descriptions& d) {
             // At (420, 50) the EQ graph overlaps a knob of the same pane. The overlap rule
             // reports the graph.
             moveTo(at(d, kControls, "/effectsPane/dynamicEffects/eq/eqDisplay"), 420, 50);
         }},
        {"switch on the compressor's graph", lint::kOverlap, kControls,
         "/effectsPane/dynamicEffects/compressor/onOffSwitch",
         [](Descriptions& d) {
             // The compressor's switch moved onto its graph, which the overlap rule reports at the
             // switch.
             moveTo(at(d, kControls, "/effectsPane/dynamicEffects/compressor/onOffSwitch"), 700,
                    200);
         }},
        {"strip buttons on one another", lint::kOverlap, "HX5100QnLinkedChannels", "/muteButton",
         [](Descriptions& d) { moveTo(at(d, "HX5100QnLinkedChannels", "/muteButton"), 50, 214); }},
    };
    // The same pattern as the first list: the bundle must pass unchanged before any row runs.
    const Descriptions bundle = read();
    ASSERT_TRUE(lint::lint(bundle, lint::applicationDescriptions()).empty());
    expectEachFindsItsRule(bundle, rows);
}

// A button picture labelled "Compressor" but only 48 by 20 points: captionFits must reject it
// while the real group button passes. Swapping it onto the group button gives a captions finding.
TEST_F(DescriptionLint, AButtonWhoseCaptionTouchesItsEdgesIsFound) {
    // "Compressor" on the old 48-point group button: shrunk to fit.
    ASSERT_TRUE(hx::panel::registerLabelledButton("lint_tight_on", "Compressor",
                                                  hx::panel::ButtonLook::Lit, NSMakeSize(48, 20)));
    // The registered picture must be rejected by captionFits itself before the lint is asked to
    // find it.
    EXPECT_FALSE(hx::panel::captionFits("lint_tight_on"));
    EXPECT_TRUE(hx::panel::captionFits("fxgroup_compressor_on"));
    const Mutation rows[] = {{"group button too narrow for its caption", lint::kCaptions, kControls,
                              "/mixerPane/dynamicEffects/compressor", [](Descriptions& d) {
                                  setText(at(d, kControls, "/mixerPane/dynamicEffects/compressor"),
                                          "OnPicture", "lint_tight_on");
                              }}};
    // This row needs no clean-bundle check of its own, because TheBundlesDescriptionsPass covers
    // the unchanged bundle.
    expectEachFindsItsRule(read(), rows);
    // The test picture is removed again so the registry holds only the panel's pictures for later
    // tests. A failed ASSERT above returns before this line.
    hx::appkit::unregisterPicture("lint_tight_on");
}

// A copy of a registered picture with an area (points, y up) painted over
// in the strips' dark face: a painter that dropped what stood there.
void registerCoveredCopy(const std::string& name, const std::string& of, NSRect area) {
    // The copy has the original's size. Its painter paints the original at the size asked for,
    // then fills the area, so only that area differs from the original.
    ASSERT_TRUE(hx::appkit::registerPicture(
        name, NSImage::imageNamed(of)->size(), [of, area](cairo_t* cr, NSSize s) {
            cairo_surface_t* original =
                NSImage::imageNamed(of)->paintedSurface(int(s.width), int(s.height));
            cairo_set_source_surface(cr, original, 0, 0);
            cairo_paint(cr);
            cairo_set_source_rgb(cr, 0.12, 0.12, 0.15);
            // The area is given y up, but cairo draws y down. The rectangle's top is therefore the
            // picture's height less the area's y and height, for example y 327.5 and height 8 on a
            // picture 400 tall gives row 64.5.
            cairo_rectangle(cr, area.origin.x, s.height - area.origin.y - area.size.height,
                            area.size.width, area.size.height);
            cairo_fill(cr);
        }));
}

// What names a part no control names by itself: the panes' headings, the
// on/off pair as one switch, the strips' send caption and pan marks, the
// select bar's and the monitor mix's captions, the compressor's input
// meter.
TEST_F(DescriptionLint, EachUnnamedPartIsFound) {
    // The mixer pictures must be registered first, because the covered copies paint
    // "analog12_left" by name.
    hx::panel::registerMixerPictures();
    // The single strip's send knob stands at (19.5, 291) 30 wide, its pan
    // at (7.5, 230) 55 by 14.
    registerCoveredCopy("lint_no_send", "analog12_left", NSMakeRect(0, 327.5, 69, 8));
    // The pan runs from x 7.5 to 62.5, so its centre is 35. The area from 30 to 40, y 238-244,
    // covers the centre mark in the pan's upper part.
    registerCoveredCopy("lint_no_centre", "analog12_left", NSMakeRect(30, 238, 10, 6));
    // x 63-69 lies just past the pan's right end at 62.5, where its right mark stands.
    registerCoveredCopy("lint_no_right", "analog12_left", NSMakeRect(63, 232, 6, 10));
    // The one lambda below that captures by reference uses this path. Every row runs before this
    // test returns.
    const char* delay = "/effectsPane/sendEffects/delay";
    const Mutation rows[] = {
        {"effect pane without a heading", lint::kCaptions, kControls,
         "/effectsPane/dynamicEffects/deesser",
         [](Descriptions& d) {
             removeNamed(contentOf(d, kControls, "/effectsPane/dynamicEffects/deesser"),
                         "PaneHeading");
         }},
        {"effect pane headed with another effect", lint::kCaptions, kControls,
         "/effectsPane/sendEffects/chorus/PaneHeading",
         [](Descriptions& d) {
             setText(at(d, kControls, "/effectsPane/sendEffects/chorus/PaneHeading"), "String",
                     "Delay (send effect)");
         }},
        {"low cut pane's heading without the limiter", lint::kCaptions, kControls,
         "/effectsPane/dynamicEffects/lowcut/PaneHeading",
         [](Descriptions& d) {
             setText(at(d, kControls, "/effectsPane/dynamicEffects/lowcut/PaneHeading"), "String",
                     "Low cut (insert effect)");
         }},
        {"top-level pane without a heading", lint::kCaptions, kControls, "/settingsPane",
         [](Descriptions& d) {
             removeNamed(contentOf(d, kControls, "/settingsPane"), "PaneHeading");
         }},
        {"top-level pane headed with another pane", lint::kCaptions, kControls,
         "/mixerPane/PaneHeading",
         [](Descriptions& d) {
             setText(at(d, kControls, "/mixerPane/PaneHeading"), "String", "Effects");
         }},
        {"on/off lamp apart from its switch", lint::kCaptions, kControls,
         "/effectsPane/sendEffects/delay/onOffButton",
         [&](Descriptions& d) {
             // Moved to (700, 246), the lamp stands apart from its switch, so the two no longer
             // read as one switch. The finding names the lamp.
             moveTo(at(d, kControls, (std::string(delay) + "/onOffButton").c_str()), 700, 246);
         }},
        {"compressor's input meter unnamed", lint::kCaptions, kControls,
         "/effectsPane/dynamicEffects/compressor/compressorDisplay",
         [](Descriptions& d) {
             removeNamed(contentOf(d, kControls, "/effectsPane/dynamicEffects/compressor"),
                         "InputMeterCaption");
         }},
        {"select bar's marker without a caption", lint::kCaptions, kControls,
         "/mixerPane/dynamicsPosition",
         [](Descriptions& d) {
             removeNamed(contentOf(d, kControls, "/mixerPane"), "dynamicSelectBarCaption");
         }},
        {"monitor mix's end captions swapped", lint::kCaptions, kControls,
         "/mixerPane/monMixSlider",
         [](Descriptions& d) {
             // The two end captions of the monitor mix exchange x positions (504 and 206) on the
             // same row. Each end then names the other input.
             moveTo(at(d, kControls, "/mixerPane/monMixInputsCaption"), 504, 252);
             moveTo(at(d, kControls, "/mixerPane/monMixComputerCaption"), 206, 252);
         }},
        {"send knob without its caption", lint::kCaptions, "HX5100QnSingleChannel", "/sendKnob",
         [](Descriptions& d) { setText(pairEntry(d, "analog12"), "PictureLeft", "lint_no_send"); }},
        {"pan without its centre mark", lint::kCaptions, "HX5100QnSingleChannel", "/pan",
         [](Descriptions& d) {
             setText(pairEntry(d, "analog12"), "PictureLeft", "lint_no_centre");
         }},
        {"pan without its right mark", lint::kCaptions, "HX5100QnSingleChannel", "/pan",
         [](Descriptions& d) {
             setText(pairEntry(d, "analog12"), "PictureLeft", "lint_no_right");
         }},
        {"pan moved from its marks", lint::kCaptions, "HX5100QnLinkedChannels", "/pan",
         [](Descriptions& d) { moveTo(at(d, "HX5100QnLinkedChannels", "/pan"), 42, 190); }},
    };
    // Each row has to fail against a bundle that otherwise passes.
    const Descriptions bundle = read();
    ASSERT_TRUE(lint::lint(bundle, lint::applicationDescriptions()).empty());
    expectEachFindsItsRule(bundle, rows);
    // The three covered copies are unregistered after the rows run, because other tests paint the
    // mixer pictures by name.
    for (const char* p : {"lint_no_send", "lint_no_centre", "lint_no_right"})
        hx::appkit::unregisterPicture(p);
}

// What a person could not tell from the pictures: the type dial's own
// caption, the monitor mix's two marks, the limiter's lone switch, values
// without units, an unexplained ratio, a lamp drawn as a button, a blank
// button and which pane is open.
TEST_F(DescriptionLint, EachUnexplainedPartIsFound) {
    // A lit button picture with an empty caption, 30 by 14. It is swapped onto the solo button
    // below as a button without words.
    ASSERT_TRUE(hx::panel::registerLabelledButton("lint_blank_on", "", hx::panel::ButtonLook::Lit,
                                                  NSMakeSize(30, 14)));
    // Two of the rows below use this path, one of them through a lambda that captures by
    // reference.
    const char* reverb = "/effectsPane/sendEffects/reverb";
    const Mutation rows[] = {
        {"dial's caption centred over the type buttons", lint::kCaptions, kControls,
         "/effectsPane/sendEffects/delay/TypeDial",
         [](Descriptions& d) {
             // At (424, 196) the dial's caption is centred over the type buttons rather than the
             // dial. It is reported at the dial.
             moveTo(at(d, kControls, "/effectsPane/sendEffects/delay/TypeDialCaption"), 424, 196);
         }},
        {"type buttons without a caption", lint::kCaptions, kControls,
         "/effectsPane/sendEffects/reverb/TypeDisplay",
         [&](Descriptions& d) {
             removeNamed(contentOf(d, kControls, reverb), "TypeDisplayCaption");
         }},
        {"monitor-mix indicator without a caption", lint::kCaptions, kControls,
         "/mixerPane/monMixView",
         [](Descriptions& d) {
             removeNamed(contentOf(d, kControls, "/mixerPane"), "monMixViewCaption");
         }},
        {"monitor-mix slider's caption on the indicator's row", lint::kCaptions, kControls,
         "/mixerPane/monMixSlider",
         [](Descriptions& d) {
             // Placed at (610, 200), the slider's caption stands on the indicator's row and reads
             // as the indicator's.
             moveTo(at(d, kControls, "/mixerPane/monMixSliderCaption"), 610, 200);
         }},
        {"caption cut off by its frame", lint::kCaptions, kControls, "/mixerPane/monMixViewCaption",
         [](Descriptions& d) {
             auto size = const_cast<CFMutableDictionaryRef>(
                 lint::dictionary(at(d, kControls, "/mixerPane/monMixViewCaption"), "Size"));
             // A width of 150 clips the caption's text inside its frame. The finding is at the
             // caption.
             setNumber(size, "width", 150);
         }},
        {"limiter's switch without a caption", lint::kCaptions, kControls,
         "/effectsPane/dynamicEffects/lowcut/onOffButtonLimiter",
         [](Descriptions& d) {
             removeNamed(contentOf(d, kControls, "/effectsPane/dynamicEffects/lowcut"),
                         "onOffButtonLimiterCaption");
         }},
        {"frequency without a unit", lint::kUnits, kControls,
         "/effectsPane/dynamicEffects/exciter/FrequencyKnob",
         [](Descriptions& d) {
             CFMutableArrayRef v =
                 valuesOf(d, kControls, "/effectsPane/dynamicEffects/exciter/FrequencyKnob");
             // Index 10 of the exciter's frequency table becomes "10" with no unit. The units rule
             // requires a unit on every value of a knob.
             CFArraySetValueAtIndex(v, 10, CFSTR("10"));
         }},
        {"width as a bare factor", lint::kUnits, kControls,
         "/effectsPane/dynamicEffects/eq/MidFreqQKnob",
         [](Descriptions& d) {
             CFMutableArrayRef v =
                 valuesOf(d, kControls, "/effectsPane/dynamicEffects/eq/MidFreqQKnob");
             // "1.0" as a bare factor, with no unit that says what it measures.
             CFArraySetValueAtIndex(v, 2, CFSTR("1.0"));
         }},
        {"ratio under a caption that does not say so", lint::kUnits, kControls,
         "/effectsPane/dynamicEffects/noiseSuppressor/SuppressionKnob",
         [](Descriptions& d) {
             // The ratio knob's caption no longer says ratio. The units rule reports the knob,
             // whose values need the caption to explain them.
             setText(at(d, kControls,
                        "/effectsPane/dynamicEffects/noiseSuppressor/SuppressionKnobCaption"),
                     "String", "Suppression");
         }},
        {"FX lamp drawn as a button", lint::kCaptions, "HX5100QnMasterChannels",
         "/masterSoloButton",
         [](Descriptions& d) {
             // mute_on draws a pressable button, while the master's solo position is an FX lamp.
             // The captions rule reports a lamp drawn as a button.
             setText(at(d, "HX5100QnMasterChannels", "/masterSoloButton"), "OnPicture", "mute_on");
         }},
        {"button without words", lint::kCaptions, "HX5100QnSingleChannel", "/soloButton",
         [](Descriptions& d) {
             // The blank picture registered above leaves the solo button with no word on it.
             setText(at(d, "HX5100QnSingleChannel", "/soloButton"), "OnPicture", "lint_blank_on");
         }},
        {"send knob moved off its scale", lint::kCaptions, "HX5100QnSingleChannel", "/sendKnob",
         [](Descriptions& d) { moveTo(at(d, "HX5100QnSingleChannel", "/sendKnob"), 30, 291); }},
        {"linked send knob moved off its scale", lint::kCaptions, "HX5100QnLinkedChannels",
         "/sendKnob",
         [](Descriptions& d) { moveTo(at(d, "HX5100QnLinkedChannels", "/sendKnob"), 64, 291); }},
        {"master knob moved off its scale", lint::kCaptions, kControls,
         "/mixerPane/masterReturnKnob",
         [](Descriptions& d) {
             // At (420, 558) the master's return knob leaves the scale drawn for it in the
             // background.
             moveTo(at(d, kControls, "/mixerPane/masterReturnKnob"), 420, 558);
         }},
        {"fader moved from its scale's unit", lint::kCaptions, "HX5100QnSingleChannel", "/fader",
         [](Descriptions& d) { moveTo(at(d, "HX5100QnSingleChannel", "/fader"), 31, 31); }},
        {"master meters moved from their scale's unit", lint::kCaptions, "HX5100QnMasterChannels",
         "/rMasterLevelMeter",
         [](Descriptions& d) {
             moveTo(at(d, "HX5100QnMasterChannels", "/rMasterLevelMeter"), 80, 51);
         }},
        {"worded button at half a point", lint::kCaptions, "HX5100QnSingleChannel", "/muteButton",
         [](Descriptions& d) {
             // A half-point x places a worded button between pixels. The captions rule reports it,
             // presumably because the words would not fall on whole pixels.
             auto size = const_cast<CFMutableDictionaryRef>(
                 lint::dictionary(at(d, "HX5100QnSingleChannel", "/muteButton"), "Size"));
             set(size, "x", numberWithDouble(35.5).get());
         }},
        {"insert group's title drawn as a button", lint::kCaptions, kControls,
         "/mixerPane/dynamicEffects/groupTitle",
         [](Descriptions& d) {
             // The insert group's title would show a group button's lit picture, which draws it as
             // a button.
             setText(at(d, kControls, "/mixerPane/dynamicEffects/groupTitle"), "OnPicture",
                     "fxgroup_reverb_on");
         }},
        {"effect pane with another pane's background", lint::kOpenPane, kControls, reverb,
         [&](Descriptions& d) { setText(at(d, kControls, reverb), "Picture", "FXPANE_delay"); }},
        {"effect pane with the unmarked background", lint::kOpenPane, kControls,
         "/effectsPane/dynamicEffects/eq",
         [](Descriptions& d) {
             // FXPANE_back has no open-pane mark. The open pane rule wants each pane to mark
             // itself under its button.
             setText(at(d, kControls, "/effectsPane/dynamicEffects/eq"), "Picture", "FXPANE_back");
         }},
        {"settings pane with the effects pane's background", lint::kOpenPane, kControls,
         "/settingsPane",
         [](Descriptions& d) {
             // EFFECTS_back marks the effects button as open, not the settings pane's.
             setText(at(d, kControls, "/settingsPane"), "Picture", "EFFECTS_back");
         }},
        {"type dial telling a type the buttons do not name", lint::kCaptions, kControls,
         "/effectsPane/sendEffects/reverb/TypeDial",
         [](Descriptions& d) {
             CFMutableArrayRef v =
                 valuesOf(d, kControls, "/effectsPane/sendEffects/reverb/TypeDial");
             // Index 2 of the reverb dial's table becomes "2", a type the type buttons do not
             // name.
             CFArraySetValueAtIndex(v, 2, CFSTR("2"));
         }},
        {"type dial without its read-out", lint::kCaptions, kControls,
         "/effectsPane/sendEffects/delay/TypeDial",
         [](Descriptions& d) {
             removeNamed(contentOf(d, kControls, "/effectsPane/sendEffects/delay"),
                         "TypeDialValue");
         }},
    };
    // As above, the bundle must pass first, and the one registered picture is removed after the
    // rows run.
    const Descriptions bundle = read();
    ASSERT_TRUE(lint::lint(bundle, lint::applicationDescriptions()).empty());
    expectEachFindsItsRule(bundle, rows);
    hx::appkit::unregisterPicture("lint_blank_on");
}

// Each line that tells a person what the pictures alone do not: removed,
// worded without its words, or moved out of its container, it is found.
TEST_F(DescriptionLint, EachMissingTellingLineIsFound) {
    const Descriptions bundle = read();
    ASSERT_TRUE(lint::lint(bundle, lint::applicationDescriptions()).empty());
    // A non-empty list keeps this test from passing with no rows at all.
    ASSERT_FALSE(lint::toldLines().empty());
    std::vector<Mutation> rows;
    for (const lint::ToldLine& t : lint::toldLines()) {
        // Copies as std::string, because the lambdas are stored in rows and outlive this
        // iteration. The path joins container and label, for example "/mixerPane" and "x" give
        // "/mixerPane/x".
        const std::string container = t.container, label = t.label;
        const std::string path = container + "/" + label;
        // Each of the three rows expects the finding at the container, since that is where the
        // rule looks for the line.
        rows.push_back({"removed", lint::kCaptions, kControls, t.container, [=](Descriptions& d) {
                            removeNamed(contentOf(d, kControls, container.c_str()), label.c_str());
                        }});
        rows.push_back(
            {"without its words", lint::kCaptions, kControls, t.container, [=](Descriptions& d) {
                 // "A line of words" passes isWords but holds none of the line's words, so only
                 // the words check can fail.
                 setText(at(d, kControls, path.c_str()), "String", "A line of words");
             }});
        // At x 2000 the caption lies far outside any container, while it stays listed in its
        // container's "Content".
        rows.push_back({"out of its container", lint::kCaptions, kControls, t.container,
                        [=](Descriptions& d) { moveTo(at(d, kControls, path.c_str()), 2000, 0); }});
    }
    expectEachFindsItsRule(bundle, rows);
}

// The graphs' scales are drawn where a person reads them against the plot:
// the EQ's gain at each 5 dB line left of the plot (x 79-354, y 31-143) and
// its decades beneath it; the compressor's input level beneath its plot
// (48 dB over 160 points from (2, 30)), its output level inside the plot's
// left edge (its top mark under the plot's rim), and the name of each
// upright meter of the display beside it.
TEST(DescriptionLintPictures, TheGraphsDrawTheirScalesAndTheCompressorNamesItsMeters) {
    // The EQ gain marks sit at y 87 + 3.7 × dB: -15 dB gives 31.5 and +15 gives 142.5, inside the
    // plot's y range of 31-143. Each mark is looked for in a band 6 tall, in x 40-76 just left of
    // the plot at 79.
    hx::panel::registerEffectPictures();
    for (int db = -15; db <= 15; db += 5)
        EXPECT_TRUE(lint::inkAt("EQ_Graph", NSMakeRect(40, 87 + 3.7 * db - 3, 36, 6)))
            << "no gain mark " << db << " dB";
    // An index is scaled by 275/279 onto the plot's 275-point width from x 79, and searched 12
    // points wide around that x. Index 158, for example, gives about 229, searched in y 17-27
    // below the plot.
    for (int index : {65, 158, 251})
        EXPECT_TRUE(lint::inkAt("EQ_Graph", NSMakeRect(79 + index * (275.0 / 279) - 6, 17, 12, 10)))
            << "no frequency mark at index " << index;
    for (int db = 0; db <= 48; db += 12) {
        // The ends' marks stand inside the plot's width.
        const double x = 2 + 160.0 * db / 48 + (db == 0 ? 6 : db == 48 ? -4 : 0);
        EXPECT_TRUE(lint::inkAt("COMP_Graph", NSMakeRect(x - 4, 20, 8, 6)))
            << "no input mark at " << db - 48 << " dB";
        // No output mark is checked at the bottom (-48 dB). Upward marks stand at 30 + 160 × dB /
        // 48 less 6, for example 64 for 12, and the top one is 9 lower, at 181, under the plot's
        // rim.
        if (db > 0)
            EXPECT_TRUE(lint::inkAt(
                "COMP_Graph", NSMakeRect(6, 30 + 160.0 * db / 48 - (db == 48 ? 9 : 6), 10, 6)))
                << "no output mark at " << db - 48 << " dB";
    }
    // This reads the source tree's file, not the bundle, because this test has no fixture and
    // installs no bundle.
    Ref<CFPropertyListRef> controls = lint::readDescriptionFile("HX5100Controls");
    ASSERT_TRUE(controls);
    CFDictionaryRef display =
        lint::entryAt(static_cast<CFArrayRef>(controls.get()),
                      "/effectsPane/dynamicEffects/compressor/compressorDisplay");
    ASSERT_NE(display, nullptr);
    int upright = 0;
    for (CFDictionaryRef m : lint::entries(lint::array(display, "Content"))) {
        const NSRect f = lint::frameOf(m);
        // Meters are upright when taller than wide; a square one is skipped. The count at the end
        // expects exactly two of them.
        if (f.size.height <= f.size.width) continue;
        ++upright;
        // The output meter's name stands on its left (its scale's figures
        // on its right); the gain-reduction meter's on its right, past the
        // figures of its ends.
        const bool left = lint::text(m, "Name") == "outputCompressorMeter";
        // On the left, a 6-point band starting 9 points before the meter; on the right, an 8-point
        // band starting 20 points past its edge. Both are 20 tall and centred on the meter.
        const NSRect band = left ? NSMakeRect(NSMinX(f) - 9, NSMidY(f) - 10, 6, 20)
                                 : NSMakeRect(NSMaxX(f) + 20, NSMidY(f) - 10, 8, 20);
        EXPECT_TRUE(lint::inkAt("COMP_Graph", band))
            << "no name beside the meter " << lint::text(m, "Name");
    }
    EXPECT_EQ(upright, 2);
}

TEST(DescriptionLintPictures, EveryKnobPointsInOneColourAndAnOrangePointerIsTold) {
    hx::panel::registerPanelPictures();
    // Each knob picture pointing up is compared with one pointing elsewhere. The brightest
    // differing pixel above the centre is taken as the pointer's colour, and the other knobs must
    // match the first.
    const std::optional<std::uint32_t> white = lint::pointerColour("Dial-S2_1200", "Dial-S2_700");
    ASSERT_TRUE(white.has_value());
    EXPECT_EQ(lint::pointerColour("Dial-L2_1200", "Dial-L2_700"), white);
    EXPECT_EQ(lint::pointerColour("REVERB_DELAY_TYPE_Dial-3", "REVERB_DELAY_TYPE_Dial-1"), white);
    // A dark disc with an orange pointer up, and the same pointing down.
    auto knob = [](bool up) {
        // Cairo's y grows downward, so a line ending at y 6 points up (12 o'clock) and one ending
        // at height - 6 points down. Only the pointer differs between the two pictures.
        return [up](cairo_t* cr, NSSize s) {
            cairo_set_source_rgb(cr, 0.14, 0.26, 0.46);
            cairo_arc(cr, s.width / 2, s.height / 2, s.width / 2 - 2, 0, 2 * M_PI);
            cairo_fill(cr);
            cairo_set_source_rgb(cr, 1.0, 0.62, 0.1);
            cairo_set_line_width(cr, 4);
            cairo_move_to(cr, s.width / 2, s.height / 2);
            cairo_line_to(cr, s.width / 2, up ? 6 : s.height - 6);
            cairo_stroke(cr);
        };
    };
    // Both pictures are 52 by 52, so pointerColour compares them pixel for pixel at the same size.
    ASSERT_TRUE(hx::appkit::registerPicture("lint_orange_up", NSMakeSize(52, 52), knob(true)));
    ASSERT_TRUE(hx::appkit::registerPicture("lint_orange_down", NSMakeSize(52, 52), knob(false)));
    const std::optional<std::uint32_t> orange =
        lint::pointerColour("lint_orange_up", "lint_orange_down");
    ASSERT_TRUE(orange.has_value());
    // The painted orange has red 1.0 and blue 0.1, which is about 255 against 26. Red less blue
    // above 150 shows the orange was read, allowing for blending at the edges.
    EXPECT_GT(int(*orange >> 16) - int(*orange & 0xFF), 150) << std::hex << *orange;
    EXPECT_NE(orange, white);
    hx::appkit::unregisterPicture("lint_orange_up");
    hx::appkit::unregisterPicture("lint_orange_down");
}

TEST(DescriptionLintWords, CaptionsAreWordsNeverObjectNames) {
    const std::pair<const char*, bool> rows[] = {{"Sample clock source", true},
                                                 {"Link-line button", true},
                                                 {"Pre-delay", true},
                                                 {"Sample rate:", true},
                                                 {"AES/EBU", true},
                                                 {"sampleClockSource", false},
                                                 {"ThresholdKnob", false},
                                                 {"mid_q", false},
                                                 {"", false},
                                                 {"Tab\there", false},
                                                 {"\xE2\x88\x92"
                                                  "6 dB",
                                                  false}};
    // The empty string, a tab and the non-ASCII minus all fail isWords: the first has no words,
    // the others are not printable ASCII.
    for (const auto& [text, words] : rows)
        EXPECT_EQ(lint::isWords(text), words) << text;
}

TEST(DescriptionLintWords, ABandOfTheColourAloneHoldsNoText) {
    hx::panel::registerMixerPictures();
    // Every name band the mixer draws must hold ink, which is the case that makes the blank band
    // below meaningful.
    for (const hx::panel::BandName& b : hx::panel::bandNames())
        EXPECT_TRUE(lint::bandHoldsText(b.picture)) << b.picture;
    // The same background without its name: a band and no ink.
    ASSERT_TRUE(hx::appkit::registerPicture(
        "lint_blank_band", NSMakeSize(69, hx::panel::kStripHeight), [](cairo_t* cr, NSSize s) {
            cairo_set_source_rgb(cr, 0.24, 0.25, 0.3);
            cairo_paint(cr);
            cairo_set_source_rgb(cr, 0.16, 0.3, 0.55);
            cairo_rectangle(cr, 2, 2, s.width - 4, hx::panel::kNameBandHeight - 3);
            cairo_fill(cr);
        }));
    EXPECT_FALSE(lint::bandHoldsText("lint_blank_band"));
    hx::appkit::unregisterPicture("lint_blank_band");
}

// The lit insert bar's foot points at the strip's select button: a channel
// no strip of this mixer shows (the unit's analog 3-4) has a bar without a
// foot, which would otherwise stand under the master's knobs.
// Whether the picture, painted at its natural size, covers a pixel of the
// area (points, y up from its bottom).
bool paintedAt(const std::string& picture, NSRect area) {
    NSImage* image = NSImage::imageNamed(picture);
    // The picture is painted at its natural size. An unknown name gives no image, and paintedAt
    // then answers false.
    cairo_surface_t* s =
        image ? image->paintedSurface(int(image->size().width), int(image->size().height))
              : nullptr;
    if (!s) return false;
    cairo_surface_flush(s);
    const int h = cairo_image_surface_get_height(s), stride = cairo_image_surface_get_stride(s);
    const unsigned char* data = cairo_image_surface_get_data(s);
    // Rows are converted from y up to the surface's y down. For area (x, 0, 1, 3) on a picture 300
    // tall, rows 297-299 are read, the bottom three.
    for (int y = int(h - area.origin.y - area.size.height); y < int(h - area.origin.y); ++y)
        for (int x = int(area.origin.x); x < int(area.origin.x + area.size.width); ++x)
            if (y >= 0 && y < h && x >= 0 && x < cairo_image_surface_get_width(s) &&
                (reinterpret_cast<const std::uint32_t*>(data + y * stride)[x] >> 24) > 128)
                return true;
    return false;
}

TEST(DescriptionLintPictures, OnlyABarWhoseChannelHasAStripHasAFoot) {
    hx::panel::registerMixerPictures();
    const std::pair<const char*, bool> bars[] = {
        {"digital1", true},       {"digital2", true},        {"analog1", true},
        {"analog2", true},        {"analog3", false},        {"analog4", false},
        {"computer1", true},      {"computer2", true},       {"digital12Linked", true},
        {"analog12Linked", true}, {"analog34Linked", false}, {"computer12Linked", true},
        {"master", true}};
    // Each bar is checked in both looks: the line at the bottom centre is always drawn, but a foot
    // only in the "On" look of a channel that has a strip.
    for (const auto& [bar, foot] : bars)
        for (const char* look : {"Off", "On"}) {
            const std::string picture = std::string(bar) + look;
            NSImage* image = NSImage::imageNamed(picture);
            ASSERT_NE(image, nullptr) << picture;
            const double w = image->size().width;
            EXPECT_TRUE(paintedAt(picture, NSMakeRect(w / 2, 0, 1, 3))) << picture << ": its line";
            // Above the line, at either end.
            const bool drawn = paintedAt(picture, NSMakeRect(0, 5, 3, 7)) ||
                               paintedAt(picture, NSMakeRect(w - 3, 5, 3, 7));
            // Unlit, no bar has a foot: a single channel's would stand
            // beside the mark under a linked strip.
            EXPECT_EQ(drawn, foot && std::string(look) == "On") << picture;
        }
}

// The pixels two pictures of one size differ in, painted at that size.
int differingPixels(const std::string& a, const std::string& b) {
    NSImage* first = NSImage::imageNamed(a);
    NSImage* second = NSImage::imageNamed(b);
    // -1 signals a picture missing by name, which the caller's ASSERT_GE turns into a failure.
    if (!first || !second) return -1;
    // Both pictures are painted at the first one's size, so a pixel is compared with the pixel at
    // the same place.
    const int w = int(first->size().width), h = int(first->size().height);
    cairo_surface_t* s = first->paintedSurface(w, h);
    cairo_surface_t* t = second->paintedSurface(w, h);
    if (!s || !t) return -1;
    cairo_surface_flush(s);
    cairo_surface_flush(t);
    int differing = 0;
    // Pixels are compared as exact 32-bit values. Any difference in colour or alpha counts as one.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            differing +=
                reinterpret_cast<const std::uint32_t*>(cairo_image_surface_get_data(s) +
                                                       y * cairo_image_surface_get_stride(s))[x] !=
                reinterpret_cast<const std::uint32_t*>(cairo_image_surface_get_data(t) +
                                                       y * cairo_image_surface_get_stride(t))[x];
    return differing;
}

// A group title's lamp tells that an effect of its group is on: the effect
// groups' titles light it, and the output groups' titles, where nothing goes
// on or off, draw none, so their "on" look is their "off" look.
TEST(DescriptionLintPictures, OnlyAnEffectGroupsTitleHasALamp) {
    hx::panel::registerMixerPictures();
    const std::pair<const char*, bool> titles[] = {{"fxgroup_sendTitle", true},
                                                   {"fxgroup_dynamicsTitle", true},
                                                   {"route_lineTitle", false},
                                                   {"route_digitalTitle", false},
                                                   {"format_title", false}};
    for (const auto& [title, lamp] : titles) {
        const int lit = differingPixels(std::string(title) + "_on", std::string(title) + "_off");
        ASSERT_GE(lit, 0) << title;
        // More than 20 differing pixels counts as a lit lamp. Exactly zero means the on and off
        // looks are the same picture.
        if (lamp)
            EXPECT_GT(lit, 20) << title << ": its lamp lights";
        else
            EXPECT_EQ(lit, 0) << title << ": a lamp that never lights";
        // Its words are there either way.
        EXPECT_TRUE(paintedAt(std::string(title) + "_off", NSMakeRect(14, 4, 60, 12))) << title;
    }
}

// The scale around the send knobs lets a person read a value at rest, where
// the read-out is gone: a numbered mark at least every quarter of the
// travel, each on the side the pointer turns to for its value (the pointer
// turns 300 degrees, 0 at seven o'clock).
TEST(DescriptionLintPictures, TheSendKnobsScaleIsNumberedEveryQuarterWhereThePointerStands) {
    const std::vector<hx::panel::KnobMark>& marks = hx::panel::knobMarks();
    ASSERT_GE(marks.size(), 2u);
    EXPECT_EQ(marks.front().position, 0);
    EXPECT_EQ(marks.back().position, 100);
    // A 30-point knob at (100, 100): its radius is 15, which the distance check below uses.
    const NSRect knob = NSMakeRect(100, 100, 30, 30);
    for (std::size_t i = 0; i < marks.size(); ++i) {
        if (i > 0) {
            EXPECT_LE(marks[i].position - marks[i - 1].position, 25)
                << "between " << marks[i - 1].text << " and " << marks[i].text;
        }
        const NSPoint p = hx::panel::knobMarkPoint(knob, marks[i]);
        // atan2(dx, dy) with y up gives degrees clockwise from 12 o'clock. A point to the right is
        // 90, one to the left is -90.
        const double at = std::atan2(p.x - NSMidX(knob), p.y - NSMidY(knob)) * 180 / M_PI;
        // The pointer turns 3 degrees per position from -150: 0 is -150 (seven o'clock), 50 is 0
        // (up), 100 is 150 (five o'clock). A mark must stand within 45 degrees of that.
        const double pointer = -150 + 3 * marks[i].position;
        EXPECT_LT(std::fabs(at - pointer), 45) << marks[i].text << " stands at " << at;
        // More than the knob's 15-point radius from its centre puts the number outside the knob's
        // disc.
        EXPECT_GT(std::hypot(p.x - NSMidX(knob), p.y - NSMidY(knob)), 15) << "outside the knob";
    }
}

// The mixer's background says how the send block and the meters read: what
// AT steps through, that PRE/POST set the same, that a strip's meters show
// what comes in before its fader and the master's what the unit plays, and
// why a centred pan reads 3 dB lower; each line is drawn where it stands.
TEST(DescriptionLintPictures, TheMixersNotesSayWhatTheSendBlockAndTheMetersShow) {
    hx::panel::registerMixerPictures();
    const std::vector<std::string>& notes = hx::panel::mixerNotes();
    std::string all;
    // Lines are joined with spaces, so a phrase wrapped at a space between two lines is still
    // found.
    for (const std::string& line : notes)
        all += line + " ";
    for (const char* said :
         {"ON/OFF", "OFF, PRE", "POST", "before or after the", "left of a fader", "fader's dB",
          "right of the meters", "meters' dB", "PRE-FADER", "before its", "fader moves no meter",
          "OUTPUT", "OUTPUT: what the unit reports", "3 dB"})
        EXPECT_NE(all.find(said), std::string::npos) << said;
    NSImage* back = NSImage::imageNamed(std::string("MIXER_back"));
    ASSERT_NE(back, nullptr);
    const double h = back->size().height;
    for (std::size_t i = 0; i < notes.size(); ++i) {
        // Notes are placed from the top: line i at kNotesTop + i × kNoteLine down. The height
        // minus that gives inkAt its y up.
        const double y = h - (hx::panel::kNotesTop + hx::panel::kNoteLine * double(i));
        const bool inked = lint::inkAt(
            "MIXER_back", NSMakeRect(hx::panel::kNotesLeft, y - 3, hx::panel::kNotesWidth, 6));
        // An empty note line must leave no ink, so a spacing line is checked as well as a line of
        // words.
        EXPECT_EQ(inked, !notes[i].empty()) << "line " << i << " \"" << notes[i] << "\"";
    }
}

// The master's background says, under its FX lamp's words, where its
// meters take their level: the unit's report of outputs 1-2, no sum of the
// strips' meters; each line is drawn where it stands, inside the picture.
TEST(DescriptionLintPictures, TheMastersNotesSayWhereItsMetersTakeTheirLevel) {
    hx::panel::registerMixerPictures();
    const std::vector<std::string>& notes = hx::panel::masterNotes();
    std::string all;
    for (const std::string& line : notes)
        all += line + " ";
    for (const char* said : {"OUTPUT", "the unit", "reports", "outputs 1-2", "strips' meters"})
        EXPECT_NE(all.find(said), std::string::npos) << said;
    NSImage* back = NSImage::imageNamed(std::string("master_back"));
    ASSERT_NE(back, nullptr);
    const double w = back->size().width, h = back->size().height;
    for (std::size_t i = 0; i < notes.size(); ++i) {
        const double y = h - (hx::panel::kMasterNotesTop + hx::panel::kMasterNoteLine * double(i));
        // The band is inset 4 points at each side, so the line's ink must lie inside the picture,
        // as the test's heading says.
        EXPECT_TRUE(lint::inkAt("master_back", NSMakeRect(4, y - 3, w - 8, 6)))
            << "line " << i << " \"" << notes[i] << "\"";
    }
}

// Under the insert bar's caption the mixer says what each look of the
// insert mark tells, the grey one (a channel has it, but no insert effect
// runs, as at 176.4 and 192 kHz) included; each line is drawn where it
// stands.
TEST(DescriptionLintPictures, TheInsertLegendSaysWhatTheGreenAndTheGreyMarkTell) {
    hx::panel::registerMixerPictures();
    const std::vector<std::string>& legend = hx::panel::insertLegend();
    std::string all;
    for (const std::string& line : legend)
        all += line + " ";
    for (const char* said : {"green mark", "no mark", "grey mark", "insert effect runs", "192 kHz"})
        EXPECT_NE(all.find(said), std::string::npos) << said;
    NSImage* back = NSImage::imageNamed(std::string("MIXER_back"));
    ASSERT_NE(back, nullptr);
    const double h = back->size().height;
    for (std::size_t i = 0; i < legend.size(); ++i) {
        const double y = h - (hx::panel::kLegendTop + hx::panel::kLegendLine * double(i));
        // Only the first 60 points of each legend line are checked for ink, from kLegendLeft.
        EXPECT_TRUE(lint::inkAt("MIXER_back", NSMakeRect(hx::panel::kLegendLeft, y - 3, 60, 6)))
            << "line " << i << " \"" << legend[i] << "\"";
    }
}

// The linked analog strip names the input each XLR/TRS pair sets, over the
// pair: "INPUT 1" over the left pair, "INPUT 2" over the right, drawn in
// its background, clear of the pairs' buttons.
TEST(DescriptionLintPictures, TheLinkedAnalogStripNamesTheInputOfEachXlrTrsPair) {
    hx::panel::registerMixerPictures();
    const std::vector<hx::panel::InputMark>& marks = hx::panel::linkedInputMarks();
    ASSERT_EQ(marks.size(), 2u);
    EXPECT_STREQ(marks[0].text, "INPUT 1");
    EXPECT_STREQ(marks[1].text, "INPUT 2");
    // The pairs' buttons, as the linked strip's description places them.
    const NSRect pairs[] = {NSMakeRect(4, 336, 61, 14), NSMakeRect(73, 336, 61, 14)};
    for (std::size_t i = 0; i < marks.size(); ++i) {
        const NSRect pair = pairs[i];
        EXPECT_GE(marks[i].x, NSMinX(pair)) << marks[i].text;
        EXPECT_LE(marks[i].x, NSMaxX(pair)) << marks[i].text;
        // The mark's y less 4 must be above the pair's top at 350, so a mark at y 355 passes and
        // one at 354 does not.
        EXPECT_GT(marks[i].y - 4, NSMaxY(pair)) << marks[i].text;
        EXPECT_TRUE(lint::inkAt("analog12_link", NSMakeRect(marks[i].x - 6, marks[i].y - 3, 12, 6)))
            << marks[i].text;
        // The digital pair has no XLR/TRS buttons and draws no such words.
        EXPECT_FALSE(
            lint::inkAt("digital12_link", NSMakeRect(marks[i].x - 6, marks[i].y - 3, 12, 6)))
            << marks[i].text;
    }
}

// ---- The whole interface loaded as the program loads it

TEST_F(DescriptionLint, LoadingEverythingWithTheControllerLogsNoMissingClassObjectOrOperation) {
    // The whole interface is loaded with the real controller. Everything it logs while loading is
    // counted below.
    Ref<NSObject*> c = loadWithController();
    ASSERT_TRUE(c);
    // The strips appear when the panes first read their preferences; each
    // pane is shown, and each effect pane in its tab view.
    Ref<CFMutableDictionaryRef> store = mutableDictionary();
    for (CFStringRef name : {CFSTR("settingsPane"), CFSTR("mixerPane"), CFSTR("effectsPane")}) {
        auto* pane = objectAs<NSView>(loader->objectNamed(name));
        ASSERT_NE(pane, nullptr) << utf8String(name);
        performSelector(pane, "readPrefsFrom:", store.get());
        // A pane that the loader did not place is added to the window, so each is shown at least
        // once.
        if (!pane->superview()) window->contentView()->addSubview(pane);
        pass();
    }
    auto* effects = objectAs<QnHX5100EffectsPane>(loader->objectNamed(CFSTR("effectsPane")));
    // Each tab view is stepped through six local panes, so every effect pane is shown once.
    for (QnTabView* tab : {effects->sendTab(), effects->dynamicTab()})
        for (NSInteger local = 0; local < 6; ++local) {
            tab->setPane(local);
            pass();
        }
    // The three phrases stand for the log lines of a missing object, an object not created and an
    // operation not answered. logText() prints the whole log when one appears.
    EXPECT_EQ(logCount("does not exist"), 0) << logText();
    EXPECT_EQ(logCount("not created"), 0) << logText();
    EXPECT_EQ(logCount("does not respond to"), 0) << logText();
    // The strips were built from their layouts.
    auto* mixer = objectAs<QnPopulatedImageView>(loader->objectNamed(CFSTR("mixerPane")));
    auto* analog = objectAs<QnPopulatedImageView>(mixer->objectWithName("analog12"));
    ASSERT_NE(analog, nullptr);
    // A built strip has loaded at least three objects from its layout.
    EXPECT_GE(CFArrayGetCount(analog->interfaceLoader()->objectsList()), 3);
    unload();
}

// ---- The panel as a person meets it: each pane and every effect pane
// shown in a window of the panel's size and written as a PNG to the folder
// "pane-pictures" in the test's working folder (named on standard output),
// for a person to read. Each caption and heading of a shown pane lies
// within the window.

class PanePictures : public DescriptionLint {
protected:
    // The fixture's window is closed and replaced with one of the panel's size, 1000 by 750. The
    // driver is made again for the new window.
    PanePictures() {
        // The panel's window: the panes and the pane buttons beneath them.
        window->close();
        window.reset(new NSWindow());
        window->initWithContentRect(NSMakeRect(0, 0, 1000, 750));
        driver.emplace(window.get());
    }

    // Shows the pane alone in the window.
    void show(NSView* pane) {
        // Every other view but the pane buttons is removed, so each picture shows one pane with
        // the buttons. Before the test sets paneButtons it is null, and no view is kept for it.
        for (NSView* v : std::vector<NSView*>(window->contentView()->subviews()))
            if (v != pane && v != paneButtons) v->removeFromSuperview();
        if (!pane->superview()) window->contentView()->addSubview(pane);
        pass();
    }

    // Every label of the view's tree that shows: inside the window.
    void expectCaptionsInside(NSView* v, const std::string& picture) {
        // A hidden view and its whole subtree are skipped, since nothing of them shows in the
        // picture.
        if (v->isHiddenOrHasHiddenAncestor()) return;
        if (auto* label = dynamic_cast<QnLabel*>(v)) {
            const std::string text = utf8String(label->stringValue().get());
            // The label's bounds in window coordinates (toward nil) must lie inside the window's
            // 1000 by 750.
            const NSRect r = v->convertRectToView(v->bounds(), nullptr);
            EXPECT_TRUE(NSContainsRect(NSMakeRect(0, 0, 1000, 750), r))
                << picture << ": \"" << text << "\" lies outside the window";
            // A caption, not a display the views fill.
            if (typeid(*v) == typeid(QnLabel)) {
                EXPECT_FALSE(text.empty()) << picture;
            }
        }
        for (NSView* s : std::vector<NSView*>(v->subviews()))
            expectCaptionsInside(s, picture);
    }

    void write(const std::string& name) {
        const std::filesystem::path path = folder / (name + ".png");
        ASSERT_TRUE(window->writePNG(path.string())) << path;
        // A PNG of more than 1000 bytes. The captions in the window are checked after each picture
        // is written.
        EXPECT_GT(std::filesystem::file_size(path), 1000u) << path;
        expectCaptionsInside(window->contentView(), name);
    }

    // Made absolute when the fixture is built, so the folder does not depend on the working folder
    // changing later.
    std::filesystem::path folder = std::filesystem::absolute("pane-pictures");
    NSView* paneButtons = nullptr;
};

TEST_F(PanePictures, EveryPaneAndEffectPaneIsWrittenForAPersonToRead) {
    std::filesystem::create_directories(folder);
    Ref<NSObject*> c = loadWithController();
    ASSERT_TRUE(c);
    paneButtons = objectAs<NSView>(loader->objectNamed(CFSTR("paneButtons")));
    Ref<CFMutableDictionaryRef> store = mutableDictionary();
    NSView* panes[3] = {};
    const char* names[] = {"settingsPane", "mixerPane", "effectsPane"};
    for (int i = 0; i < 3; ++i) {
        panes[i] = objectAs<NSView>(loader->objectNamed(stringWithUTF8(names[i]).get()));
        ASSERT_NE(panes[i], nullptr) << names[i];
        // The panes read an empty store first, which builds the strips before any picture is
        // taken.
        performSelector(panes[i], "readPrefsFrom:", store.get());
    }
    show(panes[0]);
    write("settings");
    show(panes[1]);
    write("mixer");
    auto* mixer = objectAs<QnPopulatedImageView>(panes[1]);
    // Both pairs switched to their linked state, so the third mixer picture shows the linked
    // strips.
    for (const char* pair : {"analog12", "computer12"})
        performSelector(mixer->objectWithName(pair), "setLinkedState:", true);
    pass();
    write("mixer-linked");

    auto* effects = objectAs<QnHX5100EffectsPane>(panes[2]);
    show(effects);
    const char* send[] = {"reverb", "delay", "chorus"};
    const char* dynamic[] = {"compressor", "noiseSuppressor", "exciter", "eq", "deesser", "lowcut"};
    // There are three send panes and six insert panes. Send pane min(i, 2) goes with insert pane
    // i, so i = 4 writes "effects-chorus-deesser".
    for (int i = 0; i < 6; ++i) {
        effects->sendTab()->setPane(std::min(i, 2));
        effects->dynamicTab()->setPane(i);
        pass();
        write(std::string("effects-") + send[std::min(i, 2)] + "-" + dynamic[i]);
    }
    std::cout << "pane pictures: " << folder.string() << "\n";

    // The loaded views go before the controller that c holds, as in the other test that loads the
    // interface.
    unload();
}

} // namespace
} // namespace uitest
