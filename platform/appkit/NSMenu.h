// Menus: items with a title, key equivalent, action, target, tag and
// submenu, and the overlay a click opens (a pop-up button's items, a menu
// of the bar).
#pragma once

#include "platform/appkit/NSView.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace hx::appkit {

class NSMenu;

class NSMenuItem : public NSObject {
    HX_OBJECT(NSMenuItem, NSObject)
public:
    NSMenuItem() = default;
    ~NSMenuItem() override;
    static Ref<NSMenuItem*> itemWithTitle(const std::string& title, SEL action,
                                          const std::string& keyEquivalent);

    const std::string& title() const { return mTitle; }
    void setTitle(const std::string& t) { mTitle = t; }
    const std::string& keyEquivalent() const { return mKey; }
    void setKeyEquivalent(const std::string& k) { mKey = k; }
    SEL action() const { return mAction.empty() ? nullptr : mAction.c_str(); }
    void setAction(SEL a) { mAction = a ? a : ""; }
    id target() const { return mTarget; }
    void setTarget(id t) { mTarget = t; } // not held
    NSInteger tag() const { return mTag; }
    void setTag(NSInteger t) { mTag = t; }
    bool isEnabled() const { return mEnabled; }
    void setEnabled(bool e) { mEnabled = e; }
    NSMenu* submenu() const { return mSubmenu; }
    void setSubmenu(NSMenu* menu);

private:
    std::string mTitle, mKey, mAction;
    id mTarget = nullptr;
    NSInteger mTag = 0;
    bool mEnabled = true;
    NSMenu* mSubmenu = nullptr; // held
};

class NSMenu : public NSObject {
    HX_OBJECT(NSMenu, NSObject)
public:
    NSMenu() = default;
    ~NSMenu() override;
    const std::string& title() const { return mTitle; }
    void setTitle(const std::string& t) { mTitle = t; }
    void addItem(NSMenuItem* item);
    void insertItem(NSMenuItem* item, NSInteger index);
    void removeItemAtIndex(NSInteger index);
    void removeAllItems();
    NSInteger numberOfItems() const { return NSInteger(mItems.size()); }
    NSMenuItem* itemAtIndex(NSInteger index) const;
    NSInteger indexOfItemWithTitle(const std::string& title) const;
    const std::vector<NSMenuItem*>& itemArray() const { return mItems; }
    bool autoenablesItems() const { return mAutoenables; }
    void setAutoenablesItems(bool b) { mAutoenables = b; }

    // The item (here or in a submenu) whose key equivalent is the
    // characters; it sends its action. False when none has it.
    bool performKeyEquivalent(NSEvent* event);
    // Sends the item's action through NSApp (nil target: the chain).
    static bool performItem(NSMenuItem* item);

private:
    std::string mTitle;
    std::vector<NSMenuItem*> mItems; // held
    bool mAutoenables = true;
};

// The list a click opens, above everything in the window's frame view,
// framed by a border: one row of kRowHeight points per item from the top of
// `at` down, each with its title and, at its right, its key equivalent
// ("Ctrl+Q": Control stands for Command); a mark before the chosen item.
// The list is as wide as its widest row needs, at least kRowWidth and the
// width asked for. A click on an enabled row chooses it; anywhere else, or
// Escape, closes the overlay, choosing nothing. The overlay removes itself,
// then calls back (index or -1).
class NSMenuOverlay : public NSView {
    HX_OBJECT(NSMenuOverlay, NSView)
public:
    static constexpr CGFloat kRowHeight = 18;
    static constexpr CGFloat kRowWidth = 160;
    static constexpr CGFloat kMarkWidth = 18;
    struct Rows {
        std::vector<std::string> titles;
        std::vector<std::string> keys; // key equivalents as an item holds them
        std::vector<bool> enabled;     // which rows can be chosen
        NSInteger marked = -1;         // the chosen item's row
        CGFloat minWidth = 0;
    };
    NSMenuOverlay() = default;
    // Opens over the window of anchor, rows starting below the window point
    // `at`.
    static NSMenuOverlay* open(NSView* anchor, NSPoint at, Rows rows,
                               std::function<void(NSInteger)> chosen);
    // The text a key equivalent shows ("Ctrl+2"; empty for none).
    static std::string keyText(const std::string& keyEquivalent);
    // The window point at the centre of the row.
    NSPoint centreOfRow(NSInteger index) const;
    NSInteger rowCount() const { return NSInteger(mRows.titles.size()); }
    const Rows& rows() const { return mRows; }
    // In the overlay's flipped coordinates: a row, the whole list (its
    // border the outermost pixels), and where the row's key is drawn.
    NSRect rowRect(NSInteger index) const;
    NSRect listRect() const;
    NSRect keyRect(NSInteger index) const;
    bool isFlipped() const override { return true; }
    void drawRect(NSRect dirtyRect) override;
    void mouseDown(NSEvent* event) override;
    void keyDown(NSEvent* event) override;
    // The overlay open in the window, or null.
    static NSMenuOverlay* openIn(const NSView* frameView);

private:
    void finish(NSInteger index);
    Rows mRows;
    std::function<void(NSInteger)> mChosen;
    NSPoint mAt;
    CGFloat mWidth = kRowWidth;
};

} // namespace hx::appkit

namespace hx::appkit {

// The bar of the main menu above a window's content: one title per
// top-level item, a click opens its submenu's overlay, a chosen item sends
// its action.
class NSMenuBarView : public NSView {
    HX_OBJECT(NSMenuBarView, NSView)
public:
    static constexpr CGFloat kHeight = 20;
    static constexpr CGFloat kTitleWidth = 70;
    NSMenuBarView() = default;
    ~NSMenuBarView() override;
    void setMenu(NSMenu* menu);
    NSMenu* menu() const { return mMenu; }
    bool isFlipped() const override { return true; }
    std::optional<NSRect> rectOfMenu(const std::string& title) const;
    NSMenu* menuTitled(const std::string& title) const;
    void drawRect(NSRect dirtyRect) override;
    void mouseDown(NSEvent* event) override;
    static NSMenuBarView* barIn(const NSView* frameView);

private:
    NSMenu* mMenu = nullptr; // held
};

} // namespace hx::appkit
