/*
 * Resolves object-name paths to views and drives them with synthetic NSEvents sent through NSApp,
 * each followed by one run-loop pass in the application's current mode, so timers, sources and the
 * display pass run before the next step. Pointer verbs first check, by hit-testing from the frame
 * view, that the chosen point of the view really reaches it. The NSView overloads do the work and
 * the path overloads resolve through find first. A failing step stores its reason through fail(),
 * which always returns false. find clears that reason on entry and reachablePoint clears it on
 * success.
 */
#include "platform/appkit/TestDriver.h"

#include "platform/appkit/NSTimer.h"

#include <sstream>

namespace hx::appkit {

// Depth first in subviews order: a match deep under the first subview wins over a later sibling of
// the same name. The root itself is never matched, and a null root gives null.
NSView* findDescendantNamed(NSView* root, const std::string& name) {
    if (!root) return nullptr;
    for (NSView* v : root->subviews()) {
        if (v->objectName() == name) return v;
        if (NSView* found = findDescendantNamed(v, name)) return found;
    }
    return nullptr;
}

TestDriver::TestDriver(NSWindow* window) : mWindow(window) {}

bool TestDriver::fail(std::string reason) {
    mFailure = std::move(reason);
    return false;
}

NSView* TestDriver::find(const std::string& path) {
    mFailure.clear();
    mLastPath = path;
    NSView* at = mWindow->frameView();
    std::stringstream steps(path);
    std::string step;
    while (std::getline(steps, step, '/')) {
        // Leading, doubled or trailing slashes add no step, so "/a//b/" resolves like "a/b" and an
        // empty path gives the frame view itself.
        if (step.empty()) continue;
        // A view's own objectWithName answers first; only when it gives null is the first
        // descendant of that name taken.
        NSView* next = at->objectWithName(step);
        if (!next) next = findDescendantNamed(at, step);
        if (!next) {
            fail("name not found: " + step + " (in " + path + ")");
            return nullptr;
        }
        at = next;
    }
    return at;
}

std::string TestDriver::pathOf(const NSView* view) const {
    std::string p;
    // Walks up to, but not including, the frame view. A view outside the window walks all the way
    // to its root.
    for (const NSView* v = view; v && v != mWindow->frameView(); v = v->superview()) {
        // Unnamed views (the content view) take no step of the path.
        if (v->objectName().empty() && v != view) continue;
        // An unnamed view itself still shows, by its class name: an unnamed NSButton inside "pane"
        // inside the unnamed content view gives "pane/NSButton".
        const std::string name = v->objectName().empty() ? v->className() : v->objectName();
        p = p.empty() ? name : name + "/" + p;
    }
    return p;
}

std::optional<NSPoint> TestDriver::reachablePoint(NSView* view, std::optional<NSPoint> at) {
    if (!view || view->window() != mWindow) {
        fail("view not in the window");
        return std::nullopt;
    }
    if (view->isHiddenOrHasHiddenAncestor()) {
        fail("view hidden: " + pathOf(view));
        return std::nullopt;
    }
    const NSRect b = view->bounds();
    // With bounds (0, 0, 40, 20) and no point given, the local point is (20, 10).
    const NSPoint local = at ? *at : NSMakePoint(NSMidX(b), NSMidY(b));
    const NSPoint w = view->convertPointToView(local, nullptr);
    NSView* hit = mWindow->frameView()->hitTest(w);
    // The hit may be the view or any view inside it; a sibling or overlay on top of the point
    // makes the step fail.
    if (!hit || !hit->isDescendantOf(view)) {
        fail("point covered: " + pathOf(view) + " by " +
             (hit ? (hit->objectName().empty() ? hit->className() : hit->objectName())
                  : std::string("nothing")));
        return std::nullopt;
    }
    mFailure.clear();
    return w;
}

void TestDriver::send(NSEvent* event) {
    // The pass after each event lets whatever the event set off run, and draw, before the next
    // event is sent.
    NSApp->sendEvent(event);
    pass();
}

namespace {

// The mode the application runs in: a modal session's own during one.
CFRunLoopMode currentMode() {
    return NSApp->isInModal() ? NSModalPanelRunLoopMode : kCFRunLoopDefaultMode;
}

} // namespace

void TestDriver::pass() {
    // A timeout of zero gives one pass over the mode's ready sources, timers and observers.
    CFRunLoopRunInMode(currentMode(), 0, false);
}

void TestDriver::runFor(NSTimeInterval seconds) {
    CFRunLoopRunInMode(currentMode(), seconds, false);
}

bool TestDriver::press(NSView* view, std::optional<NSPoint> at, NSEventModifierFlags modifiers) {
    std::optional<NSPoint> w = reachablePoint(view, at);
    if (!w) return false;
    mPressModifiers = modifiers;
    send(NSEvent::mouseEvent(NSEventTypeLeftMouseDown, *w, modifiers, mWindow));
    return true;
}

bool TestDriver::moveTo(NSPoint windowPoint, NSEventModifierFlags modifiers) {
    // Not checked for reachability, and always true; the point is in window coordinates.
    send(NSEvent::mouseEvent(NSEventTypeLeftMouseDragged, windowPoint, modifiers, mWindow));
    return true;
}

bool TestDriver::releaseAt(NSPoint windowPoint, NSEventModifierFlags modifiers) {
    send(NSEvent::mouseEvent(NSEventTypeLeftMouseUp, windowPoint, modifiers, mWindow));
    return true;
}

bool TestDriver::click(const std::string& path, std::optional<NSPoint> at,
                       NSEventModifierFlags modifiers) {
    NSView* v = find(path);
    return v && click(v, at, modifiers);
}

bool TestDriver::click(NSView* view, std::optional<NSPoint> at, NSEventModifierFlags modifiers) {
    std::optional<NSPoint> w = reachablePoint(view, at);
    if (!w) return false;
    // Press and release at the same window point, each with its own pass.
    send(NSEvent::mouseEvent(NSEventTypeLeftMouseDown, *w, modifiers, mWindow));
    send(NSEvent::mouseEvent(NSEventTypeLeftMouseUp, *w, modifiers, mWindow));
    return true;
}

bool TestDriver::drag(const std::string& path, CGFloat dx, CGFloat dy, int moves,
                      std::optional<NSPoint> at, NSEventModifierFlags modifiers) {
    NSView* v = find(path);
    return v && drag(v, dx, dy, moves, at, modifiers);
}

bool TestDriver::drag(NSView* view, CGFloat dx, CGFloat dy, int moves, std::optional<NSPoint> at,
                      NSEventModifierFlags modifiers) {
    std::optional<NSPoint> w = reachablePoint(view, at);
    if (!w) return false;
    // Zero or negative counts act as one move.
    if (moves < 1) moves = 1;
    send(NSEvent::mouseEvent(NSEventTypeLeftMouseDown, *w, modifiers, mWindow));
    NSPoint p = *w;
    for (int i = 1; i <= moves; ++i) {
        // Each step is computed from the start, not added up, so the last one lands exactly on the
        // target: dx 30 in 3 moves gives x + 10, + 20, + 30.
        p = NSMakePoint(w->x + dx * i / moves, w->y + dy * i / moves);
        send(NSEvent::mouseEvent(NSEventTypeLeftMouseDragged, p, modifiers, mWindow));
    }
    // The release comes at the last drag point.
    send(NSEvent::mouseEvent(NSEventTypeLeftMouseUp, p, modifiers, mWindow));
    return true;
}

bool TestDriver::scroll(const std::string& path, CGFloat dx, CGFloat dy, bool inverted,
                        std::optional<NSPoint> at, NSEventModifierFlags modifiers) {
    NSView* v = find(path);
    return v && scroll(v, dx, dy, inverted, at, modifiers);
}

bool TestDriver::scroll(NSView* view, CGFloat dx, CGFloat dy, bool inverted,
                        std::optional<NSPoint> at, NSEventModifierFlags modifiers) {
    std::optional<NSPoint> w = reachablePoint(view, at);
    if (!w) return false;
    send(NSEvent::scrollEvent(*w, dx, dy, inverted, modifiers, mWindow));
    return true;
}

bool TestDriver::choose(const std::string& path, NSInteger index) {
    NSView* v = find(path);
    return v && choose(v, index);
}

bool TestDriver::choose(NSView* popUp, NSInteger index) {
    if (!click(popUp)) return false;
    // The item list must be open after the click's passes, or the step fails with the pop-up's
    // path.
    NSMenuOverlay* o = NSMenuOverlay::openIn(mWindow->frameView());
    if (!o) return fail("no item list opened: " + pathOf(popUp));
    if (index < 0 || index >= o->rowCount()) {
        // Before reporting a bad index, a press at (-1, -1), outside the window, is sent to the
        // open list.
        send(NSEvent::mouseEvent(NSEventTypeLeftMouseDown, NSMakePoint(-1, -1), 0, mWindow));
        return fail("no item " + std::to_string(index));
    }
    const NSPoint row = o->centreOfRow(index);
    // The row is pressed and released with no modifiers, whatever the pop-up's click used.
    send(NSEvent::mouseEvent(NSEventTypeLeftMouseDown, row, 0, mWindow));
    send(NSEvent::mouseEvent(NSEventTypeLeftMouseUp, row, 0, mWindow));
    return true;
}

bool TestDriver::chooseMenu(const std::string& menuPath, NSEventModifierFlags modifiers) {
    const auto slash = menuPath.find('/');
    // Split at the first slash only, so "File/Save/As" names item "Save/As" of menu "File".
    if (slash == std::string::npos) return fail("not a \"Menu/Item\" path: " + menuPath);
    const std::string menuTitle = menuPath.substr(0, slash), itemTitle = menuPath.substr(slash + 1);
    NSMenuBarView* bar = NSMenuBarView::barIn(mWindow->frameView());
    if (!bar) return fail("no menu bar");
    const std::optional<NSRect> title = bar->rectOfMenu(menuTitle);
    if (!title) return fail("name not found: " + menuTitle);
    // The click is at the centre of the title's rectangle in the bar's own coordinates.
    if (!click(bar, NSMakePoint(NSMidX(*title), NSMidY(*title)), modifiers)) return false;
    NSMenuOverlay* o = NSMenuOverlay::openIn(mWindow->frameView());
    NSMenu* menu = bar->menuTitled(menuTitle);
    // The item index from the menu model is used as the list's row, so the rows must follow the
    // menu's item order.
    const NSInteger index = menu ? menu->indexOfItemWithTitle(itemTitle) : -1;
    if (!o || index < 0) {
        if (o) send(NSEvent::mouseEvent(NSEventTypeLeftMouseDown, NSMakePoint(-1, -1), 0, mWindow));
        return fail("name not found: " + itemTitle);
    }
    const NSPoint row = o->centreOfRow(index);
    send(NSEvent::mouseEvent(NSEventTypeLeftMouseDown, row, modifiers, mWindow));
    send(NSEvent::mouseEvent(NSEventTypeLeftMouseUp, row, modifiers, mWindow));
    return true;
}

bool TestDriver::key(const std::string& characters, NSEventModifierFlags modifiers) {
    // Always true: nothing says whether anything took the key.
    send(NSEvent::keyEvent(characters, modifiers, mWindow));
    return true;
}

} // namespace hx::appkit
