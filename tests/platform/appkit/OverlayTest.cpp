// What a person meets of the panels and lists over a window, through the
// test driver: an alert's lines (a line break, wrapping, a panel that grows
// up to the window) and buttons, Return and Escape; the save panel's typed
// name and folder; menus with their keys and border, a pop-up's arrow and
// list; Escape closing a list; and the glyphs drawn as missing.
#include "platform/appkit/NSAlert.h"
#include "platform/appkit/NSFont.h"
#include "platform/appkit/NSString.h"
#include "platform/appkit/TestDriver.h"

#include "platform/base/HXLog.h"
#include "platform/base/HXPath.h"
#include "platform/base/testing/TempRoot.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

using namespace hx::appkit;

namespace {

// Counts the actions it receives.
struct Receiver : NSObject {
    // Menu items and the pop-up button send act: here, so a count of 0 proves Escape chose
    // nothing.
    int actions = 0;
    void act(id) { ++actions; }
};

// Edges count as inside: a rectangle equal to the outer one passes.
bool inside(NSRect inner, NSRect outer) {
    return NSMinX(inner) >= NSMinX(outer) && NSMinY(inner) >= NSMinY(outer) &&
           NSMaxX(inner) <= NSMaxX(outer) && NSMaxY(inner) <= NSMaxY(outer);
}

// Shrinks by dx on left and right and by dy on top and bottom: {0,0 100x40} inset by 3, 3 gives
// {3,3 94x34}.
NSRect inset(NSRect r, CGFloat dx, CGFloat dy) {
    return NSMakeRect(r.origin.x + dx, r.origin.y + dy, r.size.width - 2 * dx,
                      r.size.height - 2 * dy);
}

std::string show(NSRect r) {
    std::ostringstream s;
    s << "{" << r.origin.x << "," << r.origin.y << " " << r.size.width << "x" << r.size.height
      << "}";
    return s.str();
}

struct Overlays : ::testing::Test {
    // Members are built in declaration order, so receiverClass is registered before the body's
    // allocInit("OverlayTestReceiver") looks it up. The hook fails the test for any modal that
    // opens without a scripted answer.
    Overlays()
        : receiverClass(ClassDef<Receiver>("OverlayTestReceiver", "NSObject")
                            .method("act:", &Receiver::act)) {
        ModalResponder::reset();
        ModalResponder::setUnscriptedHook([](const ModalRequest& r) {
            ADD_FAILURE() << "unscripted modal " << r.messageText << r.name;
        });
        receiver.reset(static_cast<Receiver*>(allocInit("OverlayTestReceiver")));
        open(500, 400);
        // Only the glyphs drawn by this test are counted.
        resetMissingGlyphs();
    }
    ~Overlays() override {
        window->close();
        ModalResponder::reset();
        NSApplication::resetForTesting();
    }
    void open(CGFloat width, CGFloat height) {
        // Closes the previous window, so each test has only one window and one driver.
        if (window) window->close();
        window.reset(new NSWindow());
        window->initWithContentRect(NSMakeRect(0, 0, width, height));
        // driver is re-emplaced for each new window; pass() runs the first cycle before any check.
        driver.emplace(window.get());
        driver->pass();
    }
    // The modal panel open in the window, drawn.
    NSModalOverlay* panel() {
        // pass() first, so the panel is opened and drawn before its geometry or pixels are read.
        driver->pass();
        return NSModalOverlay::openIn(window->frameView());
    }
    // The span of dark pixels (text) in the rectangle of device pixels:
    // {first column, last column}, {-1, -1} when none.
    std::pair<int, int> darkColumns(NSRect r) const {
        // Columns are scanned left to right. Each column stops at its first dark pixel (all
        // channels below 110), so first is the leftmost column with any dark pixel and last the
        // rightmost.
        int first = -1, last = -1;
        for (int x = int(NSMinX(r)); x < int(NSMaxX(r)); ++x)
            for (int y = int(NSMinY(r)); y < int(NSMaxY(r)); ++y) {
                const Pixel p = window->pixel(x, y);
                if (p.r < 110 && p.g < 110 && p.b < 110) {
                    if (first < 0) first = x;
                    last = x;
                    break;
                }
            }
        return {first, last};
    }
    // Checks the alert's panel: lines and buttons inside it, the buttons
    // below the lines and right to left from the first, their captions
    // centred, nothing drawn as missing.
    void expectLaidOut(NSModalOverlay* o) {
        const NSRect p = o->panelRect();
        EXPECT_TRUE(inside(p, window->frame())) << show(p);
        // Starts at the panel's top and ends at the lowest line's bottom. Here Y grows downward,
        // so a button starting at or past it is below the text.
        CGFloat linesEnd = NSMinY(p);
        for (NSInteger i = 0; i < NSInteger(o->lines().size()); ++i) {
            const NSRect l = o->lineRect(i);
            // Lines are inset by kMargin horizontally only.
            EXPECT_TRUE(inside(l, inset(p, NSModalOverlay::kMargin, 0)))
                << "line " << i << " \"" << o->lines()[std::size_t(i)] << "\" " << show(l) << " in "
                << show(p);
            linesEnd = std::max(linesEnd, NSMaxY(l));
        }
        for (NSInteger i = 0; i < NSInteger(o->buttonTitles().size()); ++i) {
            const NSRect b = o->buttonRect(i);
            EXPECT_TRUE(inside(b, p)) << "button " << i << " " << show(b) << " in " << show(p);
            EXPECT_GE(NSMinY(b), linesEnd) << "button " << i << " below the lines";
            if (i > 0) {
                // Each button ends left of the one before it, so the first button is rightmost.
                EXPECT_LE(NSMaxX(b), NSMinX(o->buttonRect(i - 1))) << "right to left";
            }
            // The caption's dark pixels as far from either edge (a pixel
            // of rounding).
            const auto [first, last] = darkColumns(inset(b, 3, 3));
            ASSERT_GE(first, 0) << "caption of button " << i << " drawn";
            // Both margins are measured inside the button: a button spanning x 100 to 180 with
            // dark columns 120 to 159 gives 20 and 20.
            const double left = first - NSMinX(b), right = NSMaxX(b) - 1 - last;
            EXPECT_NEAR(left, right, 2.0) << "caption of button " << i << " centred";
        }
        const MissingGlyphs missing = missingGlyphs();
        EXPECT_EQ(missing.count, 0) << ::testing::PrintToString(missing.texts);
    }

    // Declared first, so it is built before and destroyed after the window, driver and panels.
    hx::test::TempRoot root;
    ScopedClass receiverClass;
    Ref<Receiver*> receiver;
    Ref<NSWindow*> window;
    // Optional so open() can re-emplace it for a new window.
    std::optional<TestDriver> driver;
};

// Buttons are added in order, so the first title maps to NSAlertFirstButtonReturn and the second
// to NSAlertSecondButtonReturn.
Ref<NSAlert*> alert(const std::string& message, const std::string& informative,
                    std::vector<std::string> buttons) {
    Ref<NSAlert*> a(new NSAlert());
    a->setMessageText(message);
    a->setInformativeText(informative);
    for (const std::string& b : buttons)
        a->addButtonWithTitle(b);
    return a;
}

// ---- Missing glyphs

TEST(MissingGlyphCount, ALineBreakDrawnIsMissingPlainWordsAreNot) {
    ImageCanvas canvas(300, 40, false);
    // Makes the canvas the current context, so the draws below are counted.
    CurrentContextScope scope(&canvas.context());
    resetMissingGlyphs();
    Ref<CFDictionaryRef> attrs = textAttributes(NSFont::systemFontOfSize(12), nullptr);
    drawStringAtPoint(CFSTR("Save mixer settings? 0 dB, -6 dB, Analog 1-2"), NSMakePoint(2, 2),
                      attrs);
    // Only drawn text counts: measuring a text with a line break adds nothing.
    sizeWithAttributes(CFSTR("measured\nonly"), attrs);
    EXPECT_EQ(missingGlyphs().count, 0) << "drawn words, and a text only measured";
    // A drawn line break counts once, and the whole text is kept.
    drawStringAtPoint(CFSTR("levels will be\nsaved"), NSMakePoint(2, 2), attrs);
    const MissingGlyphs m = missingGlyphs();
    EXPECT_EQ(m.count, 1);
    EXPECT_EQ(m.texts, std::vector<std::string>{"levels will be\nsaved"});
    resetMissingGlyphs();
    EXPECT_EQ(missingGlyphs().count, 0);
}

// ---- Alerts

TEST_F(Overlays, ALineBreakDrawsTwoLinesAndReturnChoosesTheFirstButton) {
    Ref<NSAlert*> a = alert("Save mixer settings?",
                            "Current Mixer Configuration and levels will be\nsaved into the unit.",
                            {"OK", "Cancel"});
    // The byHand answer runs while runModal is open and closes the panel with the keys it sends.
    ModalResponder::script(ModalAnswer::byHand([&] {
        NSModalOverlay* o = panel();
        ASSERT_NE(o, nullptr);
        // The message comes first, then the informative text split at its newline into two lines.
        EXPECT_EQ(o->lines(),
                  (std::vector<std::string>{"Save mixer settings?",
                                            "Current Mixer Configuration and levels will be",
                                            "saved into the unit."}));
        // Two lines one above the other, not one line with a box in it.
        EXPECT_GE(NSMinY(o->lineRect(2)), NSMaxY(o->lineRect(1)));
        expectLaidOut(o);
        // Return chooses the first button, OK.
        driver->key("\r");
    }));
    EXPECT_EQ(a->runModal(), NSAlertFirstButtonReturn);
    EXPECT_EQ(NSModalOverlay::openIn(window->frameView()), nullptr) << "the panel goes";
}

TEST_F(Overlays, EscapeChoosesCancelAndOnlyCancel) {
    ModalResponder::script(ModalAnswer::byHand([&] {
        NSModalOverlay* o = panel();
        ASSERT_NE(o, nullptr);
        // A click beside the buttons does nothing.
        driver->click(o, NSMakePoint(NSMinX(o->panelRect()) + 3, NSMaxY(o->panelRect()) - 5));
        EXPECT_NE(NSModalOverlay::openIn(window->frameView()), nullptr);
        // Escape chooses Cancel, the second button.
        driver->key("\x1b");
    }));
    EXPECT_EQ(alert("Reset Effects?", "All effect settings will be reset to their default values.",
                    {"OK", "Cancel"})
                  ->runModal(),
              NSAlertSecondButtonReturn);
    // Without a Cancel button Escape chooses nothing; Return the first.
    ModalResponder::script(ModalAnswer::byHand([&] {
        ASSERT_NE(panel(), nullptr);
        // With only OK, Escape leaves the panel open, and Return then closes it.
        driver->key("\x1b");
        EXPECT_NE(NSModalOverlay::openIn(window->frameView()), nullptr) << "still open";
        driver->key("\r");
    }));
    EXPECT_EQ(alert("The settings could not be saved into the unit.",
                    "Check the connection and save again.", {"OK"})
                  ->runModal(),
              NSAlertFirstButtonReturn);
}

TEST_F(Overlays, AHandThatLeavesThePanelOpenGetsCancelAndALine) {
    hx::log::Capture log;
    // This hand sends nothing, so the panel is still open after it. runModal answers Cancel and
    // logs the alert's message.
    ModalResponder::script(ModalAnswer::byHand([] {}));
    EXPECT_EQ(alert("Keep?", "", {"Keep", "Cancel"})->runModal(), NSAlertSecondButtonReturn);
    EXPECT_NE(log.text().find("Modal alert \"Keep?\" left open: Cancel"), std::string::npos)
        << log.text();
}

struct LongText {
    const char* name;
    CGFloat width, height;
    int sentences;
    bool wider; // the panel wider than kPanelWidth
    bool cut;   // the last line cut ("…")
};

class LongTexts : public Overlays, public ::testing::WithParamInterface<LongText> {};

TEST_P(LongTexts, WrapAtWordsInAPanelThatGrowsUpToTheWindow) {
    const LongText& c = GetParam();
    // Each case reopens the window at its own size, which limits how far the panel may grow.
    open(c.width, c.height);
    std::string text;
    // Sentences are numbered from 1 and joined by single blanks.
    for (int i = 0; i < c.sentences; ++i)
        text += std::string(i ? " " : "") + "Sentence " + std::to_string(i + 1) +
                " says that all mixer settings will be reset to their default values.";
    Ref<NSAlert*> a = alert("Configure HX-5100 for ADC/DAC Operation?", text, {"OK", "Cancel"});
    ModalResponder::script(ModalAnswer::byHand([&] {
        NSModalOverlay* o = panel();
        ASSERT_NE(o, nullptr);
        expectLaidOut(o);
        const NSRect p = o->panelRect();
        // Only the low window makes the panel wider than kPanelWidth.
        EXPECT_EQ(p.size.width > NSModalOverlay::kPanelWidth, c.wider) << show(p);
        const std::vector<std::string>& lines = o->lines();
        ASSERT_GT(lines.size(), 2u);
        // "…" is three bytes in UTF-8, so the line's last three bytes are compared.
        EXPECT_EQ(lines.back().size() >= 3 && lines.back().substr(lines.back().size() - 3) == "…",
                  c.cut)
            << lines.back();
        if (!c.cut) {
            // Every word kept, in order, each line broken at a blank.
            std::string joined;
            for (std::size_t i = 1; i < lines.size(); ++i)
                joined += (i > 1 ? " " : "") + lines[i];
            EXPECT_EQ(joined, text);
        }
        driver->key("\x1b");
    }));
    EXPECT_EQ(a->runModal(), NSAlertSecondButtonReturn);
}

// The case name becomes the test's name suffix.
INSTANTIATE_TEST_SUITE_P(Alerts, LongTexts,
                         ::testing::Values(LongText{"Taller", 500, 400, 4, false, false},
                                           LongText{"WiderInALowWindow", 700, 150, 4, true, false},
                                           LongText{"CutInATinyWindow", 260, 130, 6, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(WrapText, AWordWiderThanALineBreaksAtACharacter) {
    const std::string path = "/Users/user/Library/Application Support/exportBlubber.txt";
    const std::vector<std::string> lines = wrapText(path, 12, 80);
    ASSERT_GT(lines.size(), 2u);
    std::string joined;
    for (const std::string& l : lines) {
        // Each line fits within 80 at the 12-point system font, including the one cut inside the
        // long word.
        EXPECT_LE(NSFont::systemFontOfSize(12)->sizeOfString(l).width, 80) << l;
        EXPECT_FALSE(l.empty());
        joined += l;
    }
    // The blank between the two words is where one line broke.
    EXPECT_EQ(joined, "/Users/user/Library/ApplicationSupport/exportBlubber.txt");
    // A doubled newline keeps an empty line between "a" and "b".
    EXPECT_EQ(wrapText("a\n\nb", 12, 80), (std::vector<std::string>{"a", "", "b"}));
}

// ---- The save panel

struct SavePanels : Overlays {
    SavePanels() {
        // Exports exists, but "/Users/user/New" does not until a panel that may create folders
        // makes it.
        std::filesystem::create_directories(hx::path::map("/Users/user/Exports"));
        panel_ = NSSavePanel::savePanel();
        panel_->setAllowedFileTypes({"txt"});
        panel_->setDirectory("/Users/user");
        panel_->setNameFieldStringValue("exportBlubber.txt");
    }
    Ref<NSSavePanel*> panel_;
};

TEST_F(SavePanels, ATypedNameAndFolderSaveWithTheExtensionReturnSaves) {
    ModalResponder::script(ModalAnswer::byHand([&] {
        NSModalOverlay* o = panel();
        ASSERT_NE(o, nullptr);
        ASSERT_EQ(o->fieldCount(), 2);
        EXPECT_EQ(o->fieldText(0), "exportBlubber.txt");
        EXPECT_EQ(o->fieldText(1), "/Users/user");
        EXPECT_EQ(o->focusedField(), 0);
        expectLaidOut(o);
        // The name all selected: typing replaces it.
        driver->key("mix");
        driver->key("é");
        // One Delete removes the two-byte "é" whole, leaving "mix".
        driver->key("\x7f");
        EXPECT_EQ(o->fieldText(0), "mix") << "Delete takes the whole last character";
        driver->key("\t");
        EXPECT_EQ(o->focusedField(), 1);
        // The folder is typed with a trailing slash; the panel's directory() reports it without
        // one.
        driver->key("/Users/user/Exports/");
        EXPECT_EQ(o->fieldText(1), "/Users/user/Exports/");
        EXPECT_EQ(missingGlyphs().count, 0);
        driver->key("\r");
    }));
    EXPECT_EQ(panel_->runModal(), NSModalResponseOK);
    // The allowed type "txt" is appended to the typed name "mix".
    EXPECT_EQ(panel_->path(), "/Users/user/Exports/mix.txt");
    EXPECT_EQ(panel_->directory(), "/Users/user/Exports");
    EXPECT_EQ(panel_->nameFieldStringValue(), "mix.txt");
}

TEST_F(SavePanels, AnEmptyNameKeepsSaveFromActingEscapeCancels) {
    ModalResponder::script(ModalAnswer::byHand([&] {
        NSModalOverlay* o = panel();
        ASSERT_NE(o, nullptr);
        // Backspace over the selected name empties it.
        driver->key("\x08");
        EXPECT_EQ(o->fieldText(0), "");
        // With no name, neither Return nor a click on the Save button closes the panel.
        EXPECT_FALSE(o->canChooseDefault());
        driver->key("\r");
        driver->click(o, NSMakePoint(NSMidX(o->buttonRect(0)), NSMidY(o->buttonRect(0))));
        EXPECT_NE(NSModalOverlay::openIn(window->frameView()), nullptr) << "Save did not act";
        driver->key("\x1b");
    }));
    EXPECT_EQ(panel_->runModal(), NSModalResponseCancel);
    EXPECT_EQ(panel_->path(), "");
}

TEST_F(SavePanels, AMissingFolderIsMadeOnlyWhenThePanelMayCreateOne) {
    // First without folder creation: Return leaves the panel open and Escape cancels. Then with
    // creation: Return saves and makes the folder.
    for (bool mayCreate : {false, true}) {
        panel_->setCanCreateDirectories(mayCreate);
        ModalResponder::script(ModalAnswer::byHand([&] {
            NSModalOverlay* o = panel();
            ASSERT_NE(o, nullptr);
            // A click at the folder's end: typing adds to it.
            driver->click(o, NSMakePoint(NSMaxX(o->fieldRect(1)) - 4, NSMidY(o->fieldRect(1))));
            EXPECT_EQ(o->focusedField(), 1);
            driver->key("/New");
            EXPECT_EQ(o->fieldText(1), "/Users/user/New");
            driver->key("\r");
            if (!mayCreate) {
                EXPECT_NE(NSModalOverlay::openIn(window->frameView()), nullptr);
                driver->key("\x1b");
            }
        }));
        EXPECT_EQ(panel_->runModal(), mayCreate ? NSModalResponseOK : NSModalResponseCancel)
            << mayCreate;
        EXPECT_EQ(std::filesystem::is_directory(hx::path::map("/Users/user/New")), mayCreate);
    }
    // The path comes from the second, accepted run; the name is unchanged.
    EXPECT_EQ(panel_->path(), "/Users/user/New/exportBlubber.txt");
}

// ---- Menus and pop-up lists

struct Lists : Overlays {
    Lists() {
        // A View menu with three items keyed "1", "2" and "3", each sending act: to receiver.
        Ref<NSMenu*> view(new NSMenu());
        view->setTitle("View");
        for (auto [title, key] : {std::pair{"Settings", "1"}, {"Mixer", "2"}, {"Effects", "3"}}) {
            Ref<NSMenuItem*> item = NSMenuItem::itemWithTitle(title, "act:", key);
            item->setTarget(receiver.get());
            view->addItem(item);
        }
        // No action of its own; it only carries the View submenu.
        Ref<NSMenuItem*> top = NSMenuItem::itemWithTitle("View", nullptr, "");
        top->setSubmenu(view);
        Ref<NSMenu*> bar(new NSMenu());
        bar->addItem(top);
        NSApp->setMainMenu(bar);
        // The same bar serves as the application's main menu and the window's menu bar.
        window->setMenuBar(bar);
        driver->pass();
    }
    NSMenuOverlay* list() { return NSMenuOverlay::openIn(window->frameView()); }
};

TEST(KeyText, ControlStandsForCommand) {
    const std::pair<const char*, const char*> cases[] = {
        {"2", "Ctrl+2"}, {"q", "Ctrl+Q"}, {"Q", "Shift+Ctrl+Q"}, {"", ""}};
    for (auto [key, shown] : cases)
        EXPECT_EQ(NSMenuOverlay::keyText(key), shown) << key;
}

TEST_F(Lists, AMenuShowsItsKeysInsideItsBorderAndEscapeClosesItChoosingNothing) {
    NSMenuBarView* bar = NSMenuBarView::barIn(window->frameView());
    ASSERT_NE(bar, nullptr);
    const NSRect title = *bar->rectOfMenu("View");
    // A click on the "View" title opens its list.
    ASSERT_TRUE(driver->click(bar, NSMakePoint(NSMidX(title), NSMidY(title))));
    NSMenuOverlay* o = list();
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->rows().keys, (std::vector<std::string>{"1", "2", "3"}));
    const NSRect key = o->keyRect(1);
    EXPECT_TRUE(inside(key, o->rowRect(1))) << show(key);
    // The key column starts right of the mark column and the widest title's room, here the width
    // of "Mixer".
    EXPECT_GE(NSMinX(key), NSMinX(o->rowRect(1)) + NSMenuOverlay::kMarkWidth +
                               NSFont::systemFontOfSize(12)->sizeOfString("Mixer").width)
        << "right of the title";
    EXPECT_GE(darkColumns(key).first, 0) << "\"Ctrl+2\" drawn";
    // The border: the list's outermost pixels, all around.
    const NSRect l = o->listRect();
    // The left edge pixel is taken as the border colour; the other three edges must match it.
    const Pixel border = window->pixel(int(NSMinX(l)), int(NSMidY(l)));
    EXPECT_LT(border.r, 200);
    EXPECT_EQ(window->pixel(int(NSMaxX(l)) - 1, int(NSMidY(l))), border);
    EXPECT_EQ(window->pixel(int(NSMidX(l)), int(NSMaxY(l)) - 1), border);
    EXPECT_EQ(window->pixel(int(NSMidX(l)), int(NSMinY(l))), border);
    EXPECT_EQ(missingGlyphs().count, 0) << ::testing::PrintToString(missingGlyphs().texts);
    // Escape closes the list without choosing.
    driver->key("\x1b");
    EXPECT_EQ(list(), nullptr) << "closed";
    EXPECT_EQ(receiver->actions, 0) << "nothing chosen";
    // Chosen by a click, the row's item acts.
    ASSERT_TRUE(driver->chooseMenu("View/Mixer"));
    EXPECT_EQ(receiver->actions, 1);
}

TEST_F(Lists, APopUpDrawsItsArrowItsListIsAtLeastAsWideAndMarksTheChosenItem) {
    Ref<NSPopUpButton*> b(new NSPopUpButton());
    b->initWithFrame(NSMakeRect(20, 200, 260, 22));
    b->setObjectName("mode");
    b->setTarget(receiver.get());
    b->setAction("act:");
    b->addItemWithTitle("Multi Track");
    b->addItemWithTitle("Stereo Mix");
    b->selectItemAtIndex(1);
    window->contentView()->addSubview(b);
    driver->pass();
    // The arrow: dark pixels in the button's right end, where no title is.
    const NSRect inWindow = b->convertRectToView(b->bounds(), nullptr);
    // Turns the button's window rectangle into a pixel row counted from the window's top.
    const int top = int(window->size().height - NSMaxY(inWindow));
    // A 14-by-22 strip ending 2 pixels before the button's right edge.
    EXPECT_GE(darkColumns(NSMakeRect(NSMaxX(inWindow) - 16, top, 14, 22)).first, 0);
    ASSERT_TRUE(driver->click("mode"));
    NSMenuOverlay* o = list();
    ASSERT_NE(o, nullptr);
    // The list is at least as wide as the 260-wide button.
    EXPECT_GE(o->listRect().size.width, 260);
    EXPECT_EQ(o->rows().marked, 1);
    // The mark before the chosen item alone.
    auto mark = [&](NSInteger row) {
        const NSRect r = o->rowRect(row);
        return darkColumns(
                   NSMakeRect(NSMinX(r), NSMinY(r), NSMenuOverlay::kMarkWidth - 2, r.size.height))
            .first;
    };
    EXPECT_GE(mark(1), 0);
    EXPECT_LT(mark(0), 0);
    EXPECT_EQ(missingGlyphs().count, 0);
    // Escape keeps item 1 selected and sends no action.
    driver->key("\x1b");
    EXPECT_EQ(list(), nullptr);
    EXPECT_EQ(receiver->actions, 0);
    EXPECT_EQ(b->indexOfSelectedItem(), 1);
    // Choosing row 0 sends act: once and moves the selection to 0.
    ASSERT_TRUE(driver->choose("mode", 0));
    EXPECT_EQ(receiver->actions, 1);
    EXPECT_EQ(b->indexOfSelectedItem(), 0);
}

} // namespace
