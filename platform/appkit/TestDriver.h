// The person-like test driver: finds views by object-name paths and acts on
// them with pointer and key events as a person would, each event followed
// by one run-loop pass (so the display pass draws what it changed).
//
// find resolves "mixerPane/analog12/_left/fader" from the window's frame
// view, each step by the view's objectWithName where it offers one, else
// the first descendant so named. Pointer verbs act at a point of the view
// (its own coordinates; default its centre) and fail, doing nothing, with
// a reason: "name not found: <step>", "view hidden: <path>", "point
// covered: <path> by <class>".
#pragma once

#include "platform/appkit/NSApplication.h"
#include "platform/appkit/NSControl.h"

#include <optional>
#include <string>

namespace hx::appkit {

class TestDriver {
public:
    explicit TestDriver(NSWindow* window);

    NSWindow* window() const { return mWindow; }
    // The view at the path, or null (failure() says why).
    NSView* find(const std::string& path);

    // A press and a release at the point.
    bool click(const std::string& path, std::optional<NSPoint> at = {},
               NSEventModifierFlags modifiers = 0);
    bool click(NSView* view, std::optional<NSPoint> at = {}, NSEventModifierFlags modifiers = 0);
    // A press, moves of (dx, dy) in n equal steps (window y up), a release.
    bool drag(const std::string& path, CGFloat dx, CGFloat dy, int moves = 1,
              std::optional<NSPoint> at = {}, NSEventModifierFlags modifiers = 0);
    bool drag(NSView* view, CGFloat dx, CGFloat dy, int moves = 1, std::optional<NSPoint> at = {},
              NSEventModifierFlags modifiers = 0);
    // A press alone, and the moves and release that may follow it.
    bool press(NSView* view, std::optional<NSPoint> at = {}, NSEventModifierFlags modifiers = 0);
    bool moveTo(NSPoint windowPoint, NSEventModifierFlags modifiers = 0);
    bool releaseAt(NSPoint windowPoint, NSEventModifierFlags modifiers = 0);
    bool scroll(const std::string& path, CGFloat dx, CGFloat dy, bool inverted = false,
                std::optional<NSPoint> at = {}, NSEventModifierFlags modifiers = 0);
    bool scroll(NSView* view, CGFloat dx, CGFloat dy, bool inverted = false,
                std::optional<NSPoint> at = {}, NSEventModifierFlags modifiers = 0);
    // Opens the pop-up button by a click, then clicks the item's row.
    bool choose(const std::string& path, NSInteger index);
    bool choose(NSView* popUp, NSInteger index);
    // "Menu/Item" of the main menu's bar: a click on the title, then on the
    // row.
    bool chooseMenu(const std::string& menuPath, NSEventModifierFlags modifiers = 0);
    // A key with its characters (Command as a modifier reaches the menu).
    bool key(const std::string& characters, NSEventModifierFlags modifiers = 0);

    // One run-loop pass; runFor runs the main loop for the seconds of the
    // platform clock. Both in the default mode, or during a modal session
    // (a test's hand at its panel) in the session's mode.
    void pass();
    void runFor(NSTimeInterval seconds);

    bool screenshot(const std::string& hostPath) const { return mWindow->writePNG(hostPath); }
    Pixel pixel(int x, int y) const { return mWindow->pixel(x, y); }
    const DisplayCounters& counters() const { return mWindow->counters(); }

    // Why the last step failed (empty after a success).
    const std::string& failure() const { return mFailure; }

    // The window point of a view's point (default its centre), checked: the
    // view shown and the point not covered. Nullopt with the reason.
    std::optional<NSPoint> reachablePoint(NSView* view, std::optional<NSPoint> at);

private:
    bool fail(std::string reason);
    void send(NSEvent* event);
    std::string pathOf(const NSView* view) const;

    NSWindow* mWindow;
    std::string mFailure;
    std::string mLastPath;
    NSEventModifierFlags mPressModifiers = 0;
};

// The first descendant (depth first, back to front) with the object name.
NSView* findDescendantNamed(NSView* root, const std::string& name);

} // namespace hx::appkit
