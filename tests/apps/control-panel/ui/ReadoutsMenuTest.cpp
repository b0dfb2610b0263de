// Read-outs, the label, the editable field and the pull-down menu.
#include "UiFixture.h"

#include "apps/control-panel/ui/QnLevelDisplay.h"
#include "apps/control-panel/ui/QnPulldownMenu.h"

#include "platform/appkit/NSFont.h"
#include "platform/appkit/NSMenu.h"
#include "platform/appkit/NSNotificationCenter.h"

using namespace uitest;

namespace {

// A parent view that offers the pull-down's operation.
struct MenuParent : QnPopulatedImageView {
    // Records the item index from each call of mixerModeMenu:, in the order of the calls.
    std::vector<int> items;
    void mixerModeMenu(id item) { items.push_back(hx::appkit::intValue(item)); }
};

struct Listener : NSObject {
    std::vector<int> items;
    // Records the "Item" entry of each notification's userInfo.
    void heard(NSNotification* n) {
        items.push_back(hx::appkit::intValue(CFDictionaryGetValue(n->userInfo(), CFSTR("Item"))));
    }
};

// Builds a description in which a parent of the given class, named "parent", holds a
// QnPulldownMenu "mixerMode" (tag 2). That menu contains a label "Mixer mode" and a pop-up "menu"
// (tag 1) with four items, Stereo, Mono, Split and Wide, whose action is the given selector. The
// tests' paths, such as "parent/mixerMode/menu", follow these names.
std::string pulldown(const char* parentClass, const char* action) {
    return std::string("<dict><key>Class</key><string>") + parentClass +
           "</string><key>Name</key><string>parent</string><key>Content</key><array>"
           "<dict><key>Class</key><string>QnPulldownMenu</string><key>Name</key><string>mixerMode</"
           "string>"
           "<key>Tag</key><integer>2</integer>"
           "<key>Size</key><dict><key>x</key><real>10</real><key>y</key><real>300</real>"
           "<key>width</key><real>200</real><key>height</key><real>44</real></dict>"
           "<key>Content</key><array>"
           "<dict><key>Type</key><integer>1</integer><key>Class</key><string>NSTextField</string>"
           "<key>Name</key><string>label</string><key>String</key><string>Mixer mode</string>"
           "<key>Size</key><dict><key>y</key><real>24</real><key>width</key><real>200</real>"
           "<key>height</key><real>20</real></dict></dict>"
           "<dict><key>Type</key><integer>1</integer><key>Class</key><string>NSPopUpButton</string>"
           "<key>Name</key><string>menu</string><key>Tag</key><integer>1</integer>"
           "<key>MenuItems</key><array><string>Stereo</string><string>Mono</string>"
           "<string>Split</string><string>Wide</string></array>"
           "<key>Target</key><integer>1</integer><key>Action</key><string>" +
           action +
           "</string><key>Size</key><dict><key>width</key><real>120</real><key>height</"
           "key><real>20</real>"
           "</dict></dict></array></dict></array></dict>";
}

struct MenuTest : UiFixture {
    // The fixture holds the ScopedClass for its whole life, so MenuTestParent exists while build
    // loads the description and stays registered through the test.
    MenuTest()
        : parentClass(ClassDef<MenuParent>("MenuTestParent", "QnPopulatedImageView")
                          .method("mixerModeMenu:", &MenuParent::mixerModeMenu)) {}
    void build(const char* parentClass, const char* action) {
        load(description(pulldown(parentClass, action)));
        menu = find<QnPulldownMenu>("parent/mixerMode");
        // The dynamic_cast leaves parent null when the parent class is not MenuTestParent, as in
        // the test with a plain QnPopulatedImageView.
        parent = dynamic_cast<MenuParent*>(find<NSView>("parent"));
    }
    ScopedClass parentClass;
    QnPulldownMenu* menu = nullptr;
    MenuParent* parent = nullptr;
};

TEST_F(MenuTest, ChoosingAnItemCallsTheParentsOperationOnce) {
    build("MenuTestParent", "doMenu:");
    ASSERT_TRUE(menu && parent);
    ASSERT_TRUE(driver->choose("parent/mixerMode/menu", 2)) << driver->failure();
    EXPECT_EQ(parent->items, std::vector<int>{2});
    EXPECT_EQ(menu->menuItem(), 2);
    // Setting the item in code reaches the parent too, just as a choice in the pop-up does.
    menu->setMenuItem(1);
    EXPECT_EQ(parent->items, (std::vector<int>{2, 1}));
    // Index 9 lies outside the four items (0 to 3).
    menu->setMenuItem(9);
    EXPECT_EQ(parent->items.size(), 2u) << "an index outside the items does nothing";
}

TEST_F(MenuTest, TheNotificationFormPostsLogsAndCallsNothing) {
    build("MenuTestParent", "doMenuWithNotification:");
    ASSERT_TRUE(menu && parent);
    ScopedClass listenerClass(
        ClassDef<Listener>("MenuTestListener", "NSObject").method("heard:", &Listener::heard));
    Ref<Listener*> listener(static_cast<Listener*>(allocInit("MenuTestListener")));
    NSNotificationCenter::defaultCenter().addObserver(listener.get(),
                                                      "heard:", CFSTR("mixerModeMenu"), nullptr);
    // The pop-up is put at item 2 directly, so that choosing item 0 moves it away from where it
    // stands.
    menu->menu()->selectItemAtIndex(2);
    ASSERT_TRUE(driver->choose("parent/mixerMode/menu", 0));
    EXPECT_EQ(listener->items, std::vector<int>{0});
    // In this form the parent's mixerModeMenu: is not called; the notification and one log line
    // are the only effects.
    EXPECT_TRUE(parent->items.empty());
    EXPECT_EQ(logCount("mixerModeMenu"), 1);
    NSNotificationCenter::defaultCenter().removeObserver(listener.get());
}

TEST_F(MenuTest, ADisabledItemCannotBeChosen) {
    build("MenuTestParent", "doMenu:");
    ASSERT_TRUE(menu && parent);
    // The menu must not enable its items by itself, or the disabled state of item 3 could be
    // recomputed.
    menu->setMenuItemStateEnabled(3, false);
    EXPECT_FALSE(menu->menu()->autoenablesItems());
    EXPECT_EQ(menu->menu()->numberOfItems(), 4) << "still shown";
    // The result is not asserted, because choosing a disabled item may fail. Only what follows
    // matters: the parent hears nothing and menuItem stays 0.
    driver->choose("parent/mixerMode/menu", 3);
    EXPECT_TRUE(parent->items.empty());
    EXPECT_EQ(menu->menuItem(), 0);
    ASSERT_TRUE(driver->choose("parent/mixerMode/menu", 1));
    EXPECT_EQ(parent->items, std::vector<int>{1});
}

TEST_F(MenuTest, ItemsAreRemovedAndInsertedThroughThePullDown) {
    build("MenuTestParent", "doMenu:");
    ASSERT_TRUE(menu && parent);
    // Removing index 1 ("Mono") leaves Stereo, Split and Wide, so "Split" moves to index 1; the
    // insertion then puts "Mono" back.
    menu->removeItemAtIndex(1);
    EXPECT_EQ(menu->menu()->numberOfItems(), 3);
    EXPECT_EQ(menu->menu()->itemAtIndex(1)->title(), "Split");
    menu->insertItemWithTitleAtIndex(CFSTR("Mono"), 1);
    EXPECT_EQ(menu->menu()->itemAtIndex(1)->title(), "Mono");
    menu->removeAllItems();
    EXPECT_EQ(menu->menu()->numberOfItems(), 0);
    EXPECT_TRUE(parent->items.empty()) << "editing the items chooses nothing";
}

TEST_F(MenuTest, AParentLackingTheOperationGetsOneLine) {
    build("QnPopulatedImageView", "doMenu:");
    ASSERT_NE(menu, nullptr);
    // Clearing the log means the count sees only the line written by this choice, none from
    // loading.
    log.clear();
    ASSERT_TRUE(driver->choose("parent/mixerMode/menu", 1));
    EXPECT_EQ(logCount("QnPopulatedImageView does not respond to mixerModeMenu:"), 1);
}

TEST_F(MenuTest, TheCaptionIsStyledAndTheChoiceKeptInThePreferences) {
    build("MenuTestParent", "doMenu:");
    ASSERT_TRUE(menu && parent);
    NSTextField* label = menu->label();
    ASSERT_NE(label, nullptr);
    EXPECT_FALSE(label->isEditable());
    EXPECT_FALSE(label->isSelectable());
    EXPECT_FALSE(label->drawsBackground());
    EXPECT_NEAR(label->textColor()->redComponent(), 0.6235294117647059, 1e-12);
    EXPECT_NEAR(label->textColor()->blueComponent(), 0.8862745098039215, 1e-12);
    menu->setMenuItem(3);
    // The parent's record is cleared after setMenuItem(3), so only the call caused by restoring
    // the preferences is counted.
    parent->items.clear();
    Ref<CFMutableDictionaryRef> store = mutableDictionary();
    parent->savePrefsTo(store.get());
    // selectItemAtIndex changes the pop-up without calling the parent, so the restore has to bring
    // the item back from 0 to 3 by itself.
    menu->menu()->selectItemAtIndex(0);
    parent->readPrefsFrom(store.get());
    EXPECT_EQ(menu->menuItem(), 3);
    EXPECT_EQ(parent->items, std::vector<int>{3}) << "the parent hears of the restored choice";
    Ref<CFNumberRef> outside = numberWithInt(12);
    Ref<CFStringRef> word = stringWithUTF8("2");
    // Two stored values are ignored: 12 is outside the four items, and the string "2" is not a
    // number. Each leaves menuItem at 3 and calls the parent nothing, so the parent's record stays
    // at one entry.
    for (CFTypeRef bad :
         {static_cast<CFTypeRef>(outside.get()), static_cast<CFTypeRef>(word.get())}) {
        Ref<CFMutableDictionaryRef> s = mutableDictionary();
        panel::storePrefs(s.get(), menu->tag(), "MenuItem", bad);
        menu->readPrefsFrom(s.get());
        EXPECT_EQ(menu->menuItem(), 3);
    }
    EXPECT_EQ(parent->items.size(), 1u);
}

// ---- Read-outs

struct ReadoutTest : UiFixture {
    // Each read-out test loads the kit anew.
    ReadoutTest() { loadKit(); }
};

TEST_F(ReadoutTest, TheLabelIsFourteenPointCaptionText) {
    auto* label = find<QnLabel>("kit/label");
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->font()->pointSize(), 14);
    EXPECT_EQ(utf8String(label->font()->fontName()), "Arial");
    // The font named "Arial" resolves to a DejaVuSans file on this platform, so text is measured
    // with that face.
    EXPECT_NE(fontFileForFamily("Arial").find("DejaVuSans"), std::string::npos);
    EXPECT_NEAR(label->textColor()->greenComponent(), 170.0 / 255, 1e-12);
    EXPECT_FALSE(label->isEditable());
    EXPECT_TRUE(label->isEnabled());
    EXPECT_EQ(label->alignment(), NSTextAlignmentLeft);
    EXPECT_EQ(utf8String(label->stringValue().get()), "Monitor");
}

TEST_F(ReadoutTest, TheLevelReadOutIsYellowOnBlackCentredAndUnselectable) {
    auto* d = find<QnLevelDisplay>("kit/levelDisplay");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->font()->pointSize(), 9);
    EXPECT_EQ(d->alignment(), NSTextAlignmentCenter);
    EXPECT_FALSE(d->isSelectable());
    EXPECT_FALSE(d->isEditable());
    EXPECT_FALSE(d->acceptsFirstResponder());
    // The level is read back exactly as it was set.
    d->setLevel(0.25f);
    EXPECT_EQ(d->level(), 0.25f);
    pass();
    // Yellow glyph pixels on black, balanced about the middle.
    const NSRect r = windowRectOf(d);
    int yellow = 0, black = 0, leftmost = 1000, rightmost = -1;
    // The window is 400 rows high and its rows run top-down, while view coordinates grow upward. A
    // view spanning y 100 to 120 is therefore scanned at rows 280 to 299.
    for (int y = int(400 - NSMaxY(r)); y < int(400 - r.origin.y); ++y)
        for (int x = int(r.origin.x); x < int(NSMaxX(r)); ++x) {
            const Pixel p = window->pixel(x, y);
            if (p.r == 0 && p.g == 0 && p.b == 0) ++black;
            if (p.r > 80 && p.r == p.g && p.b == 0) { // yellow, faded at the edges
                ++yellow;
                leftmost = std::min(leftmost, x);
                rightmost = std::max(rightmost, x);
            }
        }
    EXPECT_GT(yellow, 10);
    EXPECT_GT(black, 300);
    const double middle = r.origin.x + r.size.width / 2;
    // The ink is centred within the side bearings of the glyphs.
    EXPECT_NEAR((leftmost + rightmost + 1) / 2.0, middle, 3.0);
}

TEST_F(ReadoutTest, AnEditableFieldNeverBeginsEditingAndKeepsItsText) {
    auto* f = find<QnEditableField>("kit/editable");
    ASSERT_NE(f, nullptr);
    // The kit's field starts out disabled; the test has to enable it and make it editable first.
    EXPECT_FALSE(f->isEnabled());
    f->setEditableFlag(true);
    f->setEnabled(true);
    EXPECT_TRUE(f->editable());
    log.clear();
    ASSERT_TRUE(driver->click(f));
    ASSERT_TRUE(driver->click(f));
    // Each of the two clicks asks whether editing may begin and logs that once, yet the text stays
    // "Mix 1".
    EXPECT_EQ(logCount("textShouldBeginEditing"), 2);
    EXPECT_EQ(utf8String(f->stringValue().get()), "Mix 1");
    Ref<CFMutableDictionaryRef> store = mutableDictionary();
    // Non-ASCII text and a slash have to come back unchanged through the preferences.
    f->setStringValueUTF8("Käse / 12 dB");
    f->savePrefsTo(store.get());
    f->setStringValueUTF8("");
    f->readPrefsFrom(store.get());
    EXPECT_EQ(utf8String(f->stringValue().get()), "Käse / 12 dB");
    f->setValue(3.5f);
    EXPECT_EQ(f->value(), 3.5f);
}

// An effect knob's read-out is read at a glance: its text is no smaller
// than 11 points, and the widest values the effect knobs show still fit
// the 72-point fields the panes give them.
TEST_F(ReadoutTest, AnEditableFieldWritesItsValueLargeEnoughToRead) {
    auto* f = find<QnEditableField>("kit/editable");
    ASSERT_NE(f, nullptr);
    ASSERT_NE(f->font(), nullptr);
    EXPECT_GE(f->font()->pointSize(), 11.0);
    // Widths are measured with the field's own font, so the 72-point limit holds for the face
    // actually used for drawing.
    Ref<CFDictionaryRef> attributes = textAttributes(f->font(), NSColor::whiteColor().get());
    for (const char* value : {"-12.0 dB", "20000 Hz", "1000 ms", "20.0:1", "100 %"})
        EXPECT_LE(sizeWithAttributes(stringWithUTF8(value).get(), attributes.get()).width, 72.0)
            << value;
}

TEST_F(ReadoutTest, TheEffectControlDrawsNothing) {
    auto* c = find<QnEffectControl>("kit/effectControl");
    ASSERT_NE(c, nullptr);
    pass();
    // An empty paint step must leave every pixel of the control's window area the same, which
    // shows that the control draws nothing of its own.
    EXPECT_EQ(differingPixels(windowRectOf(c), [] {}), 0);
}

} // namespace
