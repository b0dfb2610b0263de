// The mixer's layouts in the panel's bundle, beyond the rules of the
// description lint (DescriptionLintTest): the mixer pane's own parts, the
// actions of the strips' children, the channel list, the texts of the
// level and knob tables, and the layout rules (frames the size of their
// pictures, faders one point a position, the select bar's bars under their
// select buttons).
#include "apps/control-panel/resources/MixerPictures.h"
#include "apps/control-panel/ui/QnDynSelectBar.h"
#include "platform/appkit/NSImage.h"
#include "platform/appkit/NSString.h"
#include "tests/apps/control-panel/ui/DescriptionLint.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>

namespace {

using namespace hx::appkit;
using lint::entries;
using lint::frameOf;
using lint::named;
// Short local names for the lint's member, text, number and dictionary readers used throughout the
// tests.
const auto get = lint::member;
const auto str = lint::text;
const auto num = lint::number;
const auto dict = lint::dictionary;

// Each description is read once; the cache owns what it read.
CFPropertyListRef load(const std::string& name) {
    // A function-local static map, so every test and every call shares one parsed copy of each
    // description for the whole run; operator[] inserts an empty Ref on the first lookup, which
    // the next line fills. A failed read leaves the slot empty, so a later call reads the file
    // again and reports again.
    static std::map<std::string, Ref<CFPropertyListRef>> cache;
    auto& p = cache[name];
    if (!p) p = lint::readDescriptionFile(name);
    // EXPECT rather than ASSERT because the function returns a value; a missing description is
    // reported with its name, and the null pointer still goes back to the caller.
    EXPECT_NE(p.get(), nullptr) << name;
    return p.get();
}

// The cast takes the description's root to be an array of entries, as HX5100Controls and the strip
// layouts are.
CFArrayRef array(const std::string& name) {
    return static_cast<CFArrayRef>(load(name));
}

// The mixer pane's children: the "Content" array of the entry named mixerPane in HX5100Controls.
CFArrayRef paneContent() {
    return static_cast<CFArrayRef>(get(named(array("HX5100Controls"), "mixerPane"), "Content"));
}

// A group's children, found by the group's name among the pane's content; for example,
// "dynamicEffects" yields the array that holds the limiter entry.
CFArrayRef groupContent(const char* name) {
    return static_cast<CFArrayRef>(get(named(paneContent(), name), "Content"));
}

// Registers the mixer's pictures before every lookup, so a test finds them whichever test runs
// first.
NSImage* picture(const std::string& name) {
    hx::panel::registerMixerPictures();
    return NSImage::imageNamed(name);
}

// Each description and the container class its "Target" 1 names.
const std::vector<std::pair<CFArrayRef, std::vector<std::string>>>& containers() {
    // Built once, on the first call; the arrays it holds point into descriptions owned by load's
    // cache. Each pair joins a content array to the class name that its Target 1 is expected to
    // be, and the tests below walk every entry of every array.
    static const std::vector<std::pair<CFArrayRef, std::vector<std::string>>> c = {
        {array("HX5100QnSingleChannel"), {"QnUnlinkedChannel"}},
        {array("HX5100QnLinkedChannels"), {"QnLinkedChannels"}},
        {array("HX5100QnMasterChannels"), {"QnMasterPair"}},
        {paneContent(), {"QnHX5100MixerPane"}},
        {groupContent("sendEffects"), {"QnReverbGroup"}},
        {groupContent("dynamicEffects"), {"QnDynamicEffectorGroup"}},
        {groupContent("LineOutputsRouting"), {"QnLineOutputsRoutingGroup"}},
        {groupContent("DigitalOutputsRouting"), {"QnDigitalOutputsRoutingGroup"}},
        {groupContent("DigitalOutputsFormat"), {"QnDigitalOutputsFormatGroup"}}};
    return c;
}

// The names the views look up are the lint's; here the pane's own parts.
TEST(MixerDescriptions, TheMixerPanesOwnParts) {
    // The pane entry itself must name the pane class and the MIXER_back background; its frame is
    // compared with that picture in FramesAreTheSizeOfTheirPictures.
    CFDictionaryRef pane = named(array("HX5100Controls"), "mixerPane");
    ASSERT_NE(pane, nullptr);
    EXPECT_EQ(str(pane, "Class"), "QnHX5100MixerPane");
    EXPECT_EQ(str(pane, "Picture"), "MIXER_back");
    EXPECT_EQ(str(named(paneContent(), "masterSendKnob"), "Class"), "QnMasterKnob");
    EXPECT_EQ(str(named(paneContent(), "masterSendKnob"), "Action"), "masterSend:");
    EXPECT_EQ(str(named(paneContent(), "masterReturnKnob"), "Action"), "masterReturn:");
    // The monitor-mix slider is found by its class, not its name; if several entries match, the
    // last one is checked.
    CFDictionaryRef slider = nullptr;
    for (CFDictionaryRef e : entries(paneContent()))
        if (str(e, "Class") == "QnMonMixSlider") slider = e;
    ASSERT_NE(slider, nullptr);
    EXPECT_EQ(str(slider, "Action"), "doMonMixSlider:");
    EXPECT_EQ(frameOf(slider).size.width, 200);
    // Only the presence of IndexSize is checked here; its width and height are compared with the
    // mon-mix_point picture in FramesAreTheSizeOfTheirPictures.
    EXPECT_NE(dict(named(paneContent(), "monMixView"), "IndexSize"), nullptr);
    // The limiter's button acts through the group's own check.
    EXPECT_EQ(str(named(groupContent("dynamicEffects"), "limiter"), "Action"), "validateButton:");
}

// Each row gives a layout file, a child's entry name, and the selector its Action must hold; every
// listed child must also have Target 1. Only the linked layout has the second input buttons, and
// they call the R selectors.
TEST(MixerDescriptions, EachChildCarriesItsOwnAction) {
    const struct {
        const char* layout;
        const char* child;
        const char* action;
    } rows[] = {{"HX5100QnSingleChannel", "fader", "doFader:"},
                {"HX5100QnSingleChannel", "pan", "doPan:"},
                {"HX5100QnSingleChannel", "muteButton", "doMute:"},
                {"HX5100QnSingleChannel", "soloButton", "doSolo:"},
                {"HX5100QnSingleChannel", "selectButton", "doSelect:"},
                {"HX5100QnSingleChannel", "sendKnob", "doSend:"},
                {"HX5100QnSingleChannel", "sendSelector", "doSendSelector:"},
                {"HX5100QnSingleChannel", "preButton", "doPre:"},
                {"HX5100QnSingleChannel", "postButton", "doPost:"},
                {"HX5100QnSingleChannel", "xlrButton", "doXlrL:"},
                {"HX5100QnSingleChannel", "trsButton", "doTrsL:"},
                {"HX5100QnLinkedChannels", "fader", "doFader:"},
                {"HX5100QnLinkedChannels", "pan", "doPan:"},
                {"HX5100QnLinkedChannels", "muteButton", "doMute:"},
                {"HX5100QnLinkedChannels", "soloButton", "doSolo:"},
                {"HX5100QnLinkedChannels", "selectButton", "doSelect:"},
                {"HX5100QnLinkedChannels", "sendKnob", "doSend:"},
                {"HX5100QnLinkedChannels", "sendSelector", "doSendSelector:"},
                {"HX5100QnLinkedChannels", "preButton", "doPre:"},
                {"HX5100QnLinkedChannels", "postButton", "doPost:"},
                {"HX5100QnLinkedChannels", "xlrButton", "doXlrL:"},
                {"HX5100QnLinkedChannels", "trsButton", "doTrsL:"},
                {"HX5100QnLinkedChannels", "xlrButton2", "doXlrR:"},
                {"HX5100QnLinkedChannels", "trsButton2", "doTrsR:"},
                {"HX5100QnMasterChannels", "masterSelectButton", "doSelect:"},
                {"HX5100QnMasterChannels", "masterMuteButton", "doMute:"},
                {"HX5100QnMasterChannels", "masterFader", "doFader:"}};
    // The ASSERT inside the loop ends the test at the first missing child, so the rows after it go
    // unchecked.
    for (const auto& r : rows) {
        CFDictionaryRef e = named(array(r.layout), r.child);
        ASSERT_NE(e, nullptr) << r.layout << " " << r.child;
        EXPECT_EQ(str(e, "Action"), r.action) << r.layout << " " << r.child;
        EXPECT_EQ(num(e, "Target"), 1.0) << r.layout << " " << r.child;
    }
    // The master's solo lamp is a display only.
    EXPECT_EQ(str(named(array("HX5100QnMasterChannels"), "masterSoloButton"), "Action"), "");
}

// The pairs must come in the order analog12, digital12, computer12, computer34. Only computer34 is
// short, and only the first pair (i == 0) carries the buttons block.
TEST(MixerDescriptions, TheChannelListHasTheFourPairsInChannelOrder) {
    auto list = static_cast<CFDictionaryRef>(load("HX5100ChannelsList"));
    auto pairs = entries(static_cast<CFArrayRef>(get(list, "ChannelPairs")));
    ASSERT_EQ(pairs.size(), 4u);
    const char* names[] = {"analog12", "digital12", "computer12", "computer34"};
    const bool isLong[] = {true, true, true, false};
    std::set<long> pairTags;
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(str(pairs[i], "Name"), names[i]);
        EXPECT_EQ(boolValue(get(pairs[i], "IsLong")), isLong[i]) << names[i];
        EXPECT_EQ(boolValue(get(pairs[i], "HasButtonsBlock")), i == 0) << names[i];
        // Tags go into a set so that the size check after the loop catches duplicates: four
        // distinct tags give a size of 4.
        pairTags.insert(long(num(pairs[i], "Tag")));
        // Each of the nine picture keys must name a registered picture.
        for (const char* k :
             {"PictureLeft", "PictureRight", "PictureLink", "PictureLeftSelectOn",
              "PictureLeftSelectOff", "PictureRightSelectOn", "PictureRightSelectOff",
              "PictureLinkSelectOn", "PictureLinkSelectOff"})
            EXPECT_NE(picture(str(pairs[i], k)), nullptr) << names[i] << " " << k;
        // The left picture is 69 points wide and as tall as the pair's frame, while the link
        // picture covers the whole frame.
        EXPECT_EQ(picture(str(pairs[i], "PictureLeft"))->size(),
                  NSMakeSize(69, frameOf(pairs[i]).size.height));
        EXPECT_EQ(picture(str(pairs[i], "PictureLink"))->size(), frameOf(pairs[i]).size);
    }
    EXPECT_EQ(pairTags.size(), 4u);
    // Pair tags lie apart from the pane content's local tags.
    for (CFDictionaryRef e : entries(paneContent()))
        EXPECT_EQ(pairTags.count(long(num(e, "Tag"))), 0u) << str(e, "Name");
    // Both layouts must give a size for every channel slot they describe: one slot when linked,
    // and left and right slots when unlinked.
    CFDictionaryRef linked = dict(list, "Linked"), unlinked = dict(list, "Unlinked");
    EXPECT_NE(dict(dict(linked, "Channel"), "Size"), nullptr);
    EXPECT_NE(dict(dict(unlinked, "LeftChannel"), "Size"), nullptr);
    EXPECT_NE(dict(dict(unlinked, "RightChannel"), "Size"), nullptr);
    // In both layouts, the link button's picture must exist and match the button's frame.
    for (CFDictionaryRef layout : {linked, unlinked}) {
        CFDictionaryRef b = dict(layout, "LinkButton");
        ASSERT_NE(picture(str(b, "Picture")), nullptr);
        EXPECT_EQ(picture(str(b, "Picture"))->size(), frameOf(b).size);
    }
}

// The lint checks the tables' lengths and order; here their texts.
TEST(MixerDescriptions, TheTablesTexts) {
    // Walks every entry of every container; only level sliders and the two knob classes are
    // checked, and all other classes pass through.
    for (const auto& [content, target] : containers())
        for (CFDictionaryRef e : entries(content)) {
            const std::string cls = str(e, "Class");
            auto values = static_cast<CFArrayRef>(get(dict(e, "Range"), "Values"));
            if (cls == "QnLevelSlider") {
                ASSERT_NE(values, nullptr);
                // The fader table has 147 positions.
                ASSERT_EQ(CFArrayGetCount(values), 147);
                auto at = [&](int i) { return utf8String(CFArrayGetValueAtIndex(values, i)); };
                // Index 26 reads 0.0 dB, and the twelve positions after it step down by half a dB:
                // i = 27 gives "-0.5 dB", and i = 38 gives "-6.0 dB".
                EXPECT_EQ(at(26), "0.0 dB");
                for (int i = 27; i <= 38; ++i) {
                    char expect[16];
                    std::snprintf(expect, sizeof expect, "-%.1f dB", 0.5 * (i - 26));
                    EXPECT_EQ(at(i), expect);
                }
                // strtod reads only the leading number of the top entry, so any text starting with
                // a value of 6 or less passes.
                EXPECT_LE(std::strtod(at(0).c_str(), nullptr), 6.0);
                // Entries 0 to 145 must end in " dB" from their first blank onward; the last
                // entry, 146, is left out of this check.
                for (int i = 0; i < 146; ++i) {
                    const std::string t = at(i);
                    EXPECT_EQ(t.substr(t.find(' ')), " dB") << "a blank after the number";
                }
                // With 147 positions, a 167-point frame leaves 20 points beyond one point per
                // position.
                EXPECT_EQ(frameOf(e).size.height, 167) << "a point a position";
            } else if (cls == "QnSendKnob" || cls == "QnMasterKnob") {
                ASSERT_NE(values, nullptr);
                // 101 knob texts, from 0.00 through 0.50 at index 50 to 1.00 at index 100.
                ASSERT_EQ(CFArrayGetCount(values), 101);
                EXPECT_EQ(utf8String(CFArrayGetValueAtIndex(values, 0)), "0.00");
                EXPECT_EQ(utf8String(CFArrayGetValueAtIndex(values, 50)), "0.50");
                EXPECT_EQ(utf8String(CFArrayGetValueAtIndex(values, 100)), "1.00");
                // The master knob starts at the middle position, 50, and the send knobs start at
                // 0.
                EXPECT_EQ(num(dict(e, "Range"), "Default"), cls == "QnMasterKnob" ? 50 : 0);
            }
        }
}

// For every entry, each of the four picture keys that is set must name a registered picture whose
// size equals the entry's frame; an empty name skips that key.
TEST(MixerDescriptions, FramesAreTheSizeOfTheirPictures) {
    for (const auto& [content, target] : containers())
        for (CFDictionaryRef e : entries(content))
            for (const char* key : {"Picture", "OnPicture", "OffPicture", "InactivePicture"}) {
                const std::string p = str(e, key);
                if (p.empty()) continue;
                NSImage* image = picture(p);
                ASSERT_NE(image, nullptr) << p;
                EXPECT_EQ(image->size(), frameOf(e).size) << str(e, "Name") << " " << p;
            }
    CFDictionaryRef pane = named(array("HX5100Controls"), "mixerPane");
    EXPECT_EQ(picture("MIXER_back")->size(), frameOf(pane).size);
    // The monitor-mix index picture must match the IndexSize width and height given for
    // monMixView.
    EXPECT_EQ(picture("mon-mix_point")->size(),
              NSMakeSize(num(dict(named(paneContent(), "monMixView"), "IndexSize"), "width"),
                         num(dict(named(paneContent(), "monMixView"), "IndexSize"), "height")));
    // Both the off and on pictures of each of the kBars bars must have that bar's width from
    // bars() and the select bar entry's frame height.
    for (int i = 0; i < QnDynSelectBar::kBars; ++i)
        for (bool on : {false, true}) {
            NSImage* b = picture(QnDynSelectBar::pictureName(i, on));
            ASSERT_NE(b, nullptr) << i;
            EXPECT_EQ(b->size().width, QnDynSelectBar::bars()[std::size_t(i)].width) << i;
            EXPECT_EQ(b->size().height,
                      frameOf(named(paneContent(), "dynamicSelectBar")).size.height);
        }
}

// The select bar's outer ends under the select buttons, in the pane's x.
TEST(MixerDescriptions, EachBarEndsUnderItsStripsSelectButton) {
    // The select bar's frame, in the pane's coordinates; it must be at least 893 points wide.
    const NSRect bar = frameOf(named(paneContent(), "dynamicSelectBar"));
    EXPECT_GE(bar.size.width, 893);
    auto list = static_cast<CFDictionaryRef>(load("HX5100ChannelsList"));
    auto pairs = static_cast<CFArrayRef>(get(list, "ChannelPairs"));
    // A pair's x origin in the pane, looked up by the pair's name in the channel list.
    auto pairX = [&](const char* name) { return frameOf(named(pairs, name)).origin.x; };
    const NSRect single = frameOf(named(array("HX5100QnSingleChannel"), "selectButton"));
    const NSRect linkedSel = frameOf(named(array("HX5100QnLinkedChannels"), "selectButton"));
    // The right strip's x offset inside an unlinked pair, added for the odd-numbered bars of each
    // pair.
    const double rightX = frameOf(dict(dict(list, "Unlinked"), "RightChannel")).origin.x;
    const double masterX = frameOf(named(paneContent(), "master")).origin.x;
    const NSRect masterSel = frameOf(named(array("HX5100QnMasterChannels"), "masterSelectButton"));
    struct Row {
        int bar;
        bool footLeft;
        double from, width;
    };
    // Each row gives a bar index, whether the bar's left end (true) or right end (false) is
    // checked, and the x span in the pane of the select button it must fall under. That span is
    // the pair's x, plus the right strip's offset where there is one, plus the button's x inside
    // its strip. Only the listed bars are checked.
    const Row rows[] = {
        {0, true, pairX("digital12") + single.origin.x, single.size.width},
        {1, true, pairX("digital12") + rightX + single.origin.x, single.size.width},
        {2, true, pairX("analog12") + single.origin.x, single.size.width},
        {3, true, pairX("analog12") + rightX + single.origin.x, single.size.width},
        {6, false, pairX("computer12") + single.origin.x, single.size.width},
        {7, false, pairX("computer12") + rightX + single.origin.x, single.size.width},
        {8, true, pairX("digital12") + linkedSel.origin.x, linkedSel.size.width},
        {9, true, pairX("analog12") + linkedSel.origin.x, linkedSel.size.width},
        {11, false, pairX("computer12") + linkedSel.origin.x, linkedSel.size.width},
        {12, false, masterX + masterSel.origin.x, masterSel.size.width}};
    for (const Row& r : rows) {
        const auto& b = QnDynSelectBar::bars()[std::size_t(r.bar)];
        // For example, with the bar's origin at 50, b.x = 10, b.width = 30 and footLeft false, end
        // = 50 + 10 + 30 = 90, which must lie between from and from + width.
        const double end = bar.origin.x + b.x + (r.footLeft ? 0 : b.width);
        EXPECT_GE(end, r.from) << "bar " << r.bar;
        EXPECT_LE(end, r.from + r.width) << "bar " << r.bar;
    }
}

} // namespace
