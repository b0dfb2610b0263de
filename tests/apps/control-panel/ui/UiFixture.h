// The fixture of the control panel's view tests: a headless window, a
// recording controller as the application's delegate (every "act:" it
// receives), the log, and pixel checks against a picture drawn alone into
// the same rectangle.
#pragma once

#include "apps/control-panel/ui/QnPopulatedImageView.h"

#include "platform/appkit/NSApplication.h"
#include "platform/appkit/TestDriver.h"
#include "platform/base/HXLog.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace uitest {

using namespace hx::appkit;

// The application controller's stand-in: records each action.
struct Controller : NSObject {
    struct Call {
        std::string sender; // the sender's object name (or class)
        double value;
        std::string text;
    };
    std::vector<Call> calls;
    void act(id sender);
    std::vector<double> values() const;
};

// A description from property-list text (an array at the root).
Ref<CFArrayRef> parseArray(const std::string& xml);
// An array wrapped around the entries' XML.
Ref<CFArrayRef> description(const std::string& entriesXml);
// The kit description of the tests (one of each widget in "kit").
Ref<CFArrayRef> kitDescription();
Ref<CFMutableDictionaryRef> mutableDictionary();

class UiFixture : public ::testing::Test {
protected:
    UiFixture();
    ~UiFixture() override;

    // Loads the description into the window's content view.
    void load(CFArrayRef content);
    void loadKit() { load(kitDescription()); }
    template <class T> T* find(const std::string& path) {
        NSView* v = driver->find(path);
        EXPECT_NE(v, nullptr) << driver->failure();
        T* t = dynamic_cast<T*>(v);
        EXPECT_NE(t, nullptr) << path << " is a " << (v ? v->className() : "nothing");
        return t;
    }
    // A fresh view of class T in the content view (its own coordinates).
    template <class T> T* add(NSRect frame, const std::string& name, bool withAction = true) {
        Ref<T*> v(static_cast<T*>(allocInit(T::kClassName)));
        v->initWithFrame(frame);
        v->setObjectName(name);
        window->contentView()->addSubview(v);
        if constexpr (std::is_base_of_v<NSControl, T>) {
            if (withAction) {
                v->setTarget(controller.get());
                v->setAction("act:");
            }
        }
        return v.get();
    }
    std::string logText() { return log.text(); }
    // Lines of the log holding the text.
    int logCount(const std::string& text);
    void pass() { driver->pass(); }

    // Pixels of the window rectangle that differ from the reference: the
    // window background with draw() run in window coordinates (unflipped).
    long differingPixels(NSRect windowRect, const std::function<void()>& draw);
    // Differing pixels of the view against the named picture drawn alone
    // into the view's rectangle at the opacity.
    long differsFromPicture(NSView* view, const std::string& picture, double opacity = 1.0);
    NSRect windowRectOf(NSView* view) const {
        return view->convertRectToView(view->bounds(), nullptr);
    }
    // The view's rectangle in device pixels (row 0 at the top).
    PixelRect pixelsOf(NSView* view) const {
        const NSRect r = windowRectOf(view);
        return PixelRect{int(r.origin.x), int(window->size().height - NSMaxY(r)), int(r.size.width),
                         int(r.size.height)};
    }
    // The region the display pass redraws after the view marks a 2 x 2
    // point corner of itself for redrawing.
    PixelRect redrawnAfterACornerIsMarked(NSView* view) {
        pass();
        window->resetCounters();
        view->setNeedsDisplayInRect(NSMakeRect(1, 1, 2, 2));
        pass();
        return window->counters().lastRegion;
    }

    hx::log::Capture log;
    hx::appkit::ScopedClass controllerClass;
    Ref<Controller*> controller;
    Ref<NSWindow*> window;
    std::optional<TestDriver> driver;
    Ref<QnInterfaceLoader*> loader;
};

} // namespace uitest
