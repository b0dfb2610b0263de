#include "platform/appkit/NSMenu.h"

#include "platform/appkit/NSApplication.h"
#include "platform/appkit/NSFont.h"
#include "platform/appkit/NSString.h"

#include <algorithm>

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
    insertItem(item, numberOfItems());
}

void NSMenu::insertItem(NSMenuItem* item, NSInteger index) {
    if (!item || index < 0 || index > numberOfItems()) return;
    CFRetain(item);
    mItems.insert(mItems.begin() + index, item);
}

void NSMenu::removeItemAtIndex(NSInteger index) {
    if (index < 0 || index >= numberOfItems()) return;
    NSMenuItem* item = mItems[std::size_t(index)];
    mItems.erase(mItems.begin() + index);
    CFRelease(item);
}

void NSMenu::removeAllItems() {
    std::vector<NSMenuItem*> items;
    items.swap(mItems);
    for (NSMenuItem* item : items)
        CFRelease(item);
}

NSMenuItem* NSMenu::itemAtIndex(NSInteger index) const {
    if (index < 0 || index >= numberOfItems()) return nullptr;
    return mItems[std::size_t(index)];
}

NSInteger NSMenu::indexOfItemWithTitle(const std::string& title) const {
    for (std::size_t i = 0; i < mItems.size(); ++i)
        if (mItems[i]->title() == title) return NSInteger(i);
    return -1;
}

bool NSMenu::performKeyEquivalent(NSEvent* event) {
    if (!event) return false;
    for (NSMenuItem* item : std::vector<NSMenuItem*>(mItems)) {
        if (NSMenu* sub = item->submenu()) {
            if (sub->performKeyEquivalent(event)) return true;
            continue;
        }
        if (!item->keyEquivalent().empty() && item->keyEquivalent() == event->charactersUTF8() &&
            item->isEnabled()) {
            performItem(item);
            return true;
        }
    }
    return false;
}

bool NSMenu::performItem(NSMenuItem* item) {
    if (!item || !item->action()) return false;
    Ref<NSMenuItem*> hold = Ref<NSMenuItem*>::retained(item);
    return NSApp->sendAction(item->action(), item->target(), item);
}

// ---- NSMenuOverlay

NSMenuOverlay* NSMenuOverlay::open(NSView* anchor, NSPoint at, std::vector<std::string> titles,
                                   std::vector<bool> enabled,
                                   std::function<void(NSInteger)> chosen) {
    NSWindow* w = anchor ? anchor->window() : nullptr;
    if (!w) return nullptr;
    NSView* top = w->frameView();
    if (NSMenuOverlay* earlier = openIn(top)) earlier->finish(-1);
    Ref<NSMenuOverlay*> o(new NSMenuOverlay());
    o->initWithFrame(top->bounds());
    o->mTitles = std::move(titles);
    o->mEnabled = std::move(enabled);
    o->mEnabled.resize(o->mTitles.size(), true);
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

NSRect NSMenuOverlay::rowRect(NSInteger index) const {
    // Flipped, over the whole frame view: y counts from the window's top.
    const CGFloat h = bounds().size.height;
    CGFloat x = std::min(mAt.x, bounds().size.width - kRowWidth);
    CGFloat y = h - mAt.y;
    const CGFloat total = kRowHeight * CGFloat(mTitles.size());
    if (y + total > h) y = std::max<CGFloat>(0, h - total);
    return NSMakeRect(std::max<CGFloat>(0, x), y + kRowHeight * CGFloat(index), kRowWidth,
                      kRowHeight);
}

NSPoint NSMenuOverlay::centreOfRow(NSInteger index) const {
    const NSRect r = rowRect(index);
    return convertPointToView(NSMakePoint(NSMidX(r), NSMidY(r)), nullptr);
}

void NSMenuOverlay::drawRect(NSRect) {
    Ref<CFDictionaryRef> on = textAttributes(NSFont::systemFontOfSize(12), NSColor::blackColor());
    Ref<CFDictionaryRef> off = textAttributes(NSFont::systemFontOfSize(12),
                                              NSColor::colorWithDeviceRed(0.6, 0.6, 0.6, 1).get());
    for (NSInteger i = 0; i < rowCount(); ++i) {
        const NSRect r = rowRect(i);
        NSColor::whiteColor()->set();
        NSRectFill(r);
        Ref<CFStringRef> t = stringWithUTF8(mTitles[std::size_t(i)]);
        drawStringAtPoint(t, NSMakePoint(r.origin.x + 6, r.origin.y + 2),
                          mEnabled[std::size_t(i)] ? on : off);
    }
}

void NSMenuOverlay::mouseDown(NSEvent* event) {
    const NSPoint p = convertPointFromView(event->locationInWindow(), nullptr);
    for (NSInteger i = 0; i < rowCount(); ++i)
        if (NSPointInRect(p, rowRect(i))) {
            finish(mEnabled[std::size_t(i)] ? i : -1);
            return;
        }
    finish(-1);
}

void NSMenuOverlay::finish(NSInteger index) {
    Ref<NSMenuOverlay*> hold = Ref<NSMenuOverlay*>::retained(this);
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
    return NSMakeRect(kTitleWidth * CGFloat(i), 0, kTitleWidth, kHeight);
}

NSMenu* NSMenuBarView::menuTitled(const std::string& title) const {
    if (!mMenu) return nullptr;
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
    const NSInteger i = NSInteger(p.x / kTitleWidth);
    NSMenuItem* top = mMenu->itemAtIndex(i);
    if (!top) return;
    NSMenu* sub = top->submenu();
    if (!sub) {
        NSMenu::performItem(top);
        return;
    }
    std::vector<std::string> titles;
    std::vector<bool> enabled;
    for (NSMenuItem* item : sub->itemArray()) {
        titles.push_back(item->title());
        enabled.push_back(item->isEnabled());
    }
    const NSPoint at = convertPointToView(NSMakePoint(kTitleWidth * CGFloat(i), kHeight), nullptr);
    Ref<NSMenu*> hold = Ref<NSMenu*>::retained(sub);
    NSMenuOverlay::open(this, at, titles, enabled, [hold](NSInteger index) {
        if (index >= 0) NSMenu::performItem(hold->itemAtIndex(index));
    });
}

} // namespace hx::appkit

namespace hx::appkit {

// What an item's action reads of its sender.
HX_METHOD(NSMenuItem, "tag", tag)
HX_METHOD(NSMenuItem, "isEnabled", isEnabled)

} // namespace hx::appkit
