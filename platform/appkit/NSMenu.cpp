/*
 * Implements menu items and menus that hold their items and submenus by retain count, the overlay
 * list a click opens, and the menu bar view. A click on a bar title copies its submenu's items
 * into an overlay's Rows and opens it over the window's frame view. When a row is chosen, the
 * callback sends that item's action through NSApp. Key equivalents are matched by searching the
 * menu tree depth first, in item order. The overlay lays out its rows from its anchor point and
 * closes itself on any click or on Escape, calling back with the row index or -1.
 */
#include "platform/appkit/NSMenu.h"

#include "platform/appkit/NSApplication.h"
#include "platform/appkit/NSFont.h"
#include "platform/appkit/NSString.h"

#include <algorithm>
#include <cctype>
#include <cmath>

namespace hx::appkit {

HX_CLASS(NSMenuItem)
HX_CLASS(NSMenu)
HX_CLASS(NSMenuOverlay)

// ---- NSMenuItem

NSMenuItem::~NSMenuItem() {
    if (mSubmenu) CFRelease(mSubmenu);
}

Ref<NSMenuItem*> NSMenuItem::itemWithTitle(const std::string& title, SEL action,
                                           const std::string& keyEquivalent) {
    Ref<NSMenuItem*> item(new NSMenuItem());
    item->mTitle = title;
    item->setAction(action);
    item->mKey = keyEquivalent;
    return item;
}

// Retains before releasing, so setting the menu that is already held never lets its count reach
// zero in between.
void NSMenuItem::setSubmenu(NSMenu* menu) {
    if (menu) CFRetain(menu);
    if (mSubmenu) CFRelease(mSubmenu);
    mSubmenu = menu;
}

// ---- NSMenu

NSMenu::~NSMenu() {
    removeAllItems();
}

void NSMenu::addItem(NSMenuItem* item) {
    // The end index is valid for insertItem, so appending is an insert at numberOfItems().
    insertItem(item, numberOfItems());
}

void NSMenu::insertItem(NSMenuItem* item, NSInteger index) {
    // A null item or an index outside 0…count is ignored. With 3 items, indices 0 to 3 are
    // accepted.
    if (!item || index < 0 || index > numberOfItems()) return;
    CFRetain(item);
    mItems.insert(mItems.begin() + index, item);
}

void NSMenu::removeItemAtIndex(NSInteger index) {
    if (index < 0 || index >= numberOfItems()) return;
    NSMenuItem* item = mItems[std::size_t(index)];
    // Erases the pointer before releasing it, so mItems never holds an item that the release may
    // have freed.
    mItems.erase(mItems.begin() + index);
    CFRelease(item);
}

void NSMenu::removeAllItems() {
    std::vector<NSMenuItem*> items;
    // The swap leaves mItems empty before any release runs, so the menu already reads as empty
    // while its items go.
    items.swap(mItems);
    for (NSMenuItem* item : items)
        CFRelease(item);
}

NSMenuItem* NSMenu::itemAtIndex(NSInteger index) const {
    // A -1 from indexOfItemWithTitle lands here and gives null, which menuTitled relies on.
    if (index < 0 || index >= numberOfItems()) return nullptr;
    return mItems[std::size_t(index)];
}

NSInteger NSMenu::indexOfItemWithTitle(const std::string& title) const {
    // Exact byte comparison; with duplicate titles, the first one wins.
    for (std::size_t i = 0; i < mItems.size(); ++i)
        if (mItems[i]->title() == title) return NSInteger(i);
    return -1;
}

bool NSMenu::performKeyEquivalent(NSEvent* event) {
    if (!event) return false;
    // Iterates a copy of the list, so an action that adds or removes items does not disturb this
    // loop's sequence.
    for (NSMenuItem* item : std::vector<NSMenuItem*>(mItems)) {
        // An item with a submenu is never matched itself; only its submenu is searched.
        if (NSMenu* sub = item->submenu()) {
            if (sub->performKeyEquivalent(event)) return true;
            continue;
        }
        // An empty key equivalent never matches. The comparison is case-sensitive on the whole
        // characters string, so "Q" and "q" are different keys.
        if (!item->keyEquivalent().empty() && item->keyEquivalent() == event->charactersUTF8() &&
            item->isEnabled()) {
            // A matching enabled item consumes the event even when performItem reports that
            // nothing was sent.
            performItem(item);
            return true;
        }
    }
    return false;
}

bool NSMenu::performItem(NSMenuItem* item) {
    if (!item || !item->action()) return false;
    // Keeps the item alive during the send, so the action may remove it from its menu.
    Ref<NSMenuItem*> hold = Ref<NSMenuItem*>::retained(item);
    return NSApp->sendAction(item->action(), item->target(), item);
}

// ---- NSMenuOverlay

namespace {

constexpr CGFloat kMenuTextSize = 12;
constexpr CGFloat kKeyGap = 24;

CGFloat widthOf(const std::string& text) {
    // Rounded up to whole points, so the columns computed from it never cut off text.
    return std::ceil(NSFont::systemFontOfSize(kMenuTextSize)->sizeOfString(text).width);
}

} // namespace

// For example, "q" gives "Ctrl+Q", "Q" gives "Shift+Ctrl+Q", "2" gives "Ctrl+2", and a longer key
// such as "F5" is kept as is, giving "Ctrl+F5".
std::string NSMenuOverlay::keyText(const std::string& key) {
    if (key.empty()) return std::string();
    std::string shown = key;
    std::string prefix = "Ctrl+";
    // An upper-case letter is typed with Shift.
    if (key.size() == 1 && std::isupper(static_cast<unsigned char>(key[0]))) prefix = "Shift+Ctrl+";
    if (key.size() == 1) shown[0] = char(std::toupper(static_cast<unsigned char>(key[0])));
    return prefix + shown;
}

NSMenuOverlay* NSMenuOverlay::open(NSView* anchor, NSPoint at, Rows rows,
                                   std::function<void(NSInteger)> chosen) {
    NSWindow* w = anchor ? anchor->window() : nullptr;
    // Without a window nothing opens, and the callback is never called.
    if (!w) return nullptr;
    NSView* top = w->frameView();
    // Only one overlay per window: an earlier one is closed first, and its callback gets -1.
    if (NSMenuOverlay* earlier = openIn(top)) earlier->finish(-1);
    Ref<NSMenuOverlay*> o(new NSMenuOverlay());
    o->initWithFrame(top->bounds());
    // Pads the parallel lists to the number of titles: missing rows are enabled and have no key.
    // Longer lists are cut.
    rows.enabled.resize(rows.titles.size(), true);
    rows.keys.resize(rows.titles.size());
    CGFloat titles = 0, keys = 0;
    for (std::size_t i = 0; i < rows.titles.size(); ++i) {
        titles = std::max(titles, widthOf(rows.titles[i]));
        keys = std::max(keys, widthOf(keyText(rows.keys[i])));
    }
    // For example, titles 100 and keys 40 give 18+100+24+40+10 = 192. That beats kRowWidth (160),
    // and the result is then capped at the frame view's width.
    o->mWidth = std::min(top->bounds().size.width,
                         std::max({kRowWidth, rows.minWidth,
                                   kMarkWidth + titles + (keys > 0 ? kKeyGap + keys : 0) + 10}));
    o->mRows = std::move(rows);
    o->mChosen = std::move(chosen);
    o->mAt = at;
    o->setObjectName("_menuOverlay");
    top->addSubview(o);
    return o.get();
}

NSMenuOverlay* NSMenuOverlay::openIn(const NSView* frameView) {
    if (!frameView) return nullptr;
    for (NSView* v : frameView->subviews())
        if (auto* o = dynamic_cast<NSMenuOverlay*>(v)) return o;
    return nullptr;
}

NSRect NSMenuOverlay::listRect() const {
    // Flipped, over the whole frame view: y counts from the window's top.
    const CGFloat h = bounds().size.height;
    // Shifted left so the list's right edge stays inside the bounds, but never left of 0.
    const CGFloat x = std::min(mAt.x, bounds().size.width - mWidth);
    // `at` is a point in the frame view's unflipped space. With h = 400 and at.y = 300, the list's
    // top is at y = 100.
    CGFloat y = h - mAt.y;
    // The extra 2 leaves room for the one-point border at the top and bottom.
    const CGFloat total = kRowHeight * CGFloat(rowCount()) + 2;
    // A list that would run past the bottom is moved up to end there. For example, h = 400, y =
    // 350 and 5 rows (total 92) give y = 308.
    if (y + total > h) y = std::max<CGFloat>(0, h - total);
    return NSMakeRect(std::max<CGFloat>(0, x), y, mWidth, total);
}

NSRect NSMenuOverlay::rowRect(NSInteger index) const {
    const NSRect list = listRect();
    // Rows sit one point inside the border; row i starts at list.y + 1 + 18i.
    return NSMakeRect(list.origin.x + 1, list.origin.y + 1 + kRowHeight * CGFloat(index),
                      list.size.width - 2, kRowHeight);
}

NSRect NSMenuOverlay::keyRect(NSInteger index) const {
    if (index < 0 || index >= rowCount()) return NSRect{};
    const std::string key = keyText(mRows.keys[std::size_t(index)]);
    if (key.empty()) return NSRect{};
    const NSRect r = rowRect(index);
    const NSSize ts = NSFont::systemFontOfSize(kMenuTextSize)->sizeOfString(key);
    // Right-aligned 8 points in from the row's right edge, 2 points down, like the title.
    return NSMakeRect(NSMaxX(r) - 8 - std::ceil(ts.width), r.origin.y + 2, std::ceil(ts.width),
                      ts.height);
}

NSPoint NSMenuOverlay::centreOfRow(NSInteger index) const {
    const NSRect r = rowRect(index);
    return convertPointToView(NSMakePoint(NSMidX(r), NSMidY(r)), nullptr);
}

void NSMenuOverlay::drawRect(NSRect) {
    NSFont* font = NSFont::systemFontOfSize(kMenuTextSize);
    Ref<CFDictionaryRef> on = textAttributes(font, NSColor::blackColor());
    Ref<CFDictionaryRef> off =
        textAttributes(font, NSColor::colorWithDeviceRed(0.6, 0.6, 0.6, 1).get());
    const NSRect list = listRect();
    // Only the list is painted; the rest of the overlay is left unpainted and covers the window to
    // catch clicks.
    NSColor::whiteColor()->set();
    NSRectFill(list);
    for (NSInteger i = 0; i < rowCount(); ++i) {
        const NSRect r = rowRect(i);
        const std::size_t k = std::size_t(i);
        // marked = -1 draws no tick.
        if (i == mRows.marked) {
            // A tick before the chosen item.
            Ref<NSBezierPath*> tick = NSBezierPath::bezierPath();
            tick->moveToPoint(NSMakePoint(r.origin.x + 5, r.origin.y + 9));
            tick->lineToPoint(NSMakePoint(r.origin.x + 8, r.origin.y + 13));
            tick->lineToPoint(NSMakePoint(r.origin.x + 13, r.origin.y + 4));
            tick->setLineWidth(2);
            NSColor::blackColor()->set();
            tick->stroke();
        }
        Ref<CFStringRef> t = stringWithUTF8(mRows.titles[k]);
        drawStringAtPoint(t, NSMakePoint(r.origin.x + kMarkWidth, r.origin.y + 2),
                          mRows.enabled[k] ? on : off);
        const std::string key = keyText(mRows.keys[k]);
        if (!key.empty()) {
            Ref<CFStringRef> kt = stringWithUTF8(key);
            drawStringAtPoint(kt, keyRect(i).origin, mRows.enabled[k] ? on : off);
        }
    }
    // The border.
    NSColor::colorWithDeviceRed(0.45, 0.45, 0.45, 1)->set();
    NSRectFill(NSMakeRect(list.origin.x, list.origin.y, list.size.width, 1));
    NSRectFill(NSMakeRect(list.origin.x, NSMaxY(list) - 1, list.size.width, 1));
    NSRectFill(NSMakeRect(list.origin.x, list.origin.y, 1, list.size.height));
    NSRectFill(NSMakeRect(NSMaxX(list) - 1, list.origin.y, 1, list.size.height));
}

void NSMenuOverlay::mouseDown(NSEvent* event) {
    // Converts the window point into the overlay's flipped space, the one rowRect uses.
    const NSPoint p = convertPointFromView(event->locationInWindow(), nullptr);
    for (NSInteger i = 0; i < rowCount(); ++i)
        if (NSPointInRect(p, rowRect(i))) {
            // A click on a disabled row closes the overlay too, choosing nothing.
            finish(mRows.enabled[std::size_t(i)] ? i : -1);
            return;
        }
    // A click on the border or outside the list also closes with -1.
    finish(-1);
}

void NSMenuOverlay::keyDown(NSEvent* event) {
    // Only Escape is handled; other keys are ignored.
    if (event->charactersUTF8() == "\x1b") finish(-1);
}

void NSMenuOverlay::finish(NSInteger index) {
    // Removing the overlay from its superview may drop its last other reference, so it is held
    // until this method returns.
    Ref<NSMenuOverlay*> hold = Ref<NSMenuOverlay*>::retained(this);
    // Taking the callback out first means a second finish calls nothing. The callback runs after
    // removal, so it may open another overlay.
    std::function<void(NSInteger)> chosen = std::move(mChosen);
    mChosen = nullptr;
    removeFromSuperview();
    if (chosen) chosen(index);
}

} // namespace hx::appkit

namespace hx::appkit {

HX_CLASS(NSMenuBarView)

NSMenuBarView::~NSMenuBarView() {
    if (mMenu) CFRelease(mMenu);
}

void NSMenuBarView::setMenu(NSMenu* menu) {
    // Same retain-before-release order as setSubmenu, then a redraw with the new titles.
    if (menu) CFRetain(menu);
    if (mMenu) CFRelease(mMenu);
    mMenu = menu;
    setNeedsDisplay(true);
}

NSMenuBarView* NSMenuBarView::barIn(const NSView* frameView) {
    if (!frameView) return nullptr;
    for (NSView* v : frameView->subviews())
        if (auto* b = dynamic_cast<NSMenuBarView*>(v)) return b;
    return nullptr;
}

std::optional<NSRect> NSMenuBarView::rectOfMenu(const std::string& title) const {
    if (!mMenu) return std::nullopt;
    const NSInteger i = mMenu->indexOfItemWithTitle(title);
    if (i < 0) return std::nullopt;
    // Titles occupy fixed 70-point slots whatever their length. For example, item 2 spans x 140 to
    // 210.
    return NSMakeRect(kTitleWidth * CGFloat(i), 0, kTitleWidth, kHeight);
}

NSMenu* NSMenuBarView::menuTitled(const std::string& title) const {
    if (!mMenu) return nullptr;
    // An unknown title gives -1, itemAtIndex gives null, and so the result is null.
    NSMenuItem* item = mMenu->itemAtIndex(mMenu->indexOfItemWithTitle(title));
    return item ? item->submenu() : nullptr;
}

void NSMenuBarView::drawRect(NSRect) {
    NSColor::colorWithDeviceRed(0.97, 0.97, 0.97, 1)->set();
    NSRectFill(bounds());
    if (!mMenu) return;
    Ref<CFDictionaryRef> attrs =
        textAttributes(NSFont::systemFontOfSize(12), NSColor::blackColor());
    for (NSInteger i = 0; i < mMenu->numberOfItems(); ++i) {
        Ref<CFStringRef> t = stringWithUTF8(mMenu->itemAtIndex(i)->title());
        drawStringAtPoint(t, NSMakePoint(kTitleWidth * CGFloat(i) + 8, 3), attrs);
    }
}

void NSMenuBarView::mouseDown(NSEvent* event) {
    if (!mMenu) return;
    const NSPoint p = convertPointFromView(event->locationInWindow(), nullptr);
    // Slot from x: x = 150 gives 2. A point past the last slot finds no item and does nothing.
    const NSInteger i = NSInteger(p.x / kTitleWidth);
    NSMenuItem* top = mMenu->itemAtIndex(i);
    if (!top) return;
    NSMenu* sub = top->submenu();
    if (!sub) {
        // A top-level item without a submenu sends its own action at once.
        NSMenu::performItem(top);
        return;
    }
    NSMenuOverlay::Rows rows;
    for (NSMenuItem* item : sub->itemArray()) {
        rows.titles.push_back(item->title());
        rows.keys.push_back(item->keyEquivalent());
        rows.enabled.push_back(item->isEnabled());
    }
    // Anchors the overlay at the slot's bottom-left corner, converted to window coordinates.
    const NSPoint at = convertPointToView(NSMakePoint(kTitleWidth * CGFloat(i), kHeight), nullptr);
    // The callback keeps the submenu alive, even if the bar's menu is replaced while the overlay
    // is open.
    Ref<NSMenu*> hold = Ref<NSMenu*>::retained(sub);
    NSMenuOverlay::open(this, at, std::move(rows), [hold](NSInteger index) {
        // The row index maps to the submenu item at that index when the row is chosen; -1 sends
        // nothing.
        if (index >= 0) NSMenu::performItem(hold->itemAtIndex(index));
    });
}

} // namespace hx::appkit

namespace hx::appkit {

// What an item's action reads of its sender.
HX_METHOD(NSMenuItem, "tag", tag)
HX_METHOD(NSMenuItem, "isEnabled", isEnabled)

} // namespace hx::appkit
