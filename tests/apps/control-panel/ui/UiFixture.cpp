/*
 * Supports the control panel's view tests with a headless 440 x 400 window, a controller class
 * registered at run time whose act: records each sender, value and text, helpers that parse
 * property-list arrays, and pixel comparisons. The constructor registers the class before
 * allocating the controller by that name and makes it the application's delegate; the destructor
 * clears the delegate before closing the window. Pixel checks redraw the window, paint a
 * same-sized reference of background plus a drawing, and count differing pixels in a rectangle.
 */
#include "UiFixture.h"

#include <fstream>
#include <sstream>

namespace uitest {

void Controller::act(id sender) {
    // A sender that is not a view keeps "?"; a view without an object name is recorded by class
    // name; value and text stay 0 and empty unless the sender is a control.
    Call c{"?", 0, ""};
    if (auto* v = objectAs<NSView>(sender))
        c.sender = v->objectName().empty() ? v->className() : v->objectName();
    if (auto* control = objectAs<NSControl>(sender)) {
        c.value = control->doubleValue();
        c.text = utf8String(control->stringValue().get());
    }
    calls.push_back(c);
}

std::vector<double> Controller::values() const {
    std::vector<double> v;
    for (const Call& c : calls)
        v.push_back(c.value);
    return v;
}

Ref<CFArrayRef> parseArray(const std::string& xml) {
    Ref<CFDataRef> data(
        CFDataCreate(nullptr, reinterpret_cast<const UInt8*>(xml.data()), CFIndex(xml.size())));
    CFPropertyListRef p = CFPropertyListCreateWithData(nullptr, data.get(),
                                                       kCFPropertyListImmutable, nullptr, nullptr);
    EXPECT_NE(p, nullptr) << xml;
    // A root that parses but is not an array is released and returned empty without failing the
    // test; a parse failure fails it and also returns empty.
    if (p && CFGetTypeID(p) != CFArrayGetTypeID()) {
        CFRelease(p);
        p = nullptr;
    }
    return Ref<CFArrayRef>(static_cast<CFArrayRef>(p));
}

Ref<CFArrayRef> description(const std::string& entriesXml) {
    return parseArray("<?xml version=\"1.0\"?><plist version=\"1.0\"><array>" + entriesXml +
                      "</array></plist>");
}

Ref<CFArrayRef> kitDescription() {
    // A missing file gives empty text, which fails the parse's expectation.
    std::ifstream in(HX_KIT_DESCRIPTION);
    std::stringstream text;
    text << in.rdbuf();
    return parseArray(text.str());
}

Ref<CFMutableDictionaryRef> mutableDictionary() {
    return Ref<CFMutableDictionaryRef>(CFDictionaryCreateMutable(
        nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
}

UiFixture::UiFixture()
    : controllerClass(
          ClassDef<Controller>("UiTestController", "NSObject").method("act:", &Controller::act)) {
    // The initializer above registered the class, so it can be allocated by name here.
    controller.reset(static_cast<Controller*>(allocInit("UiTestController")));
    NSApp->setDelegate(controller.get());
    window.reset(new NSWindow());
    window->initWithContentRect(NSMakeRect(0, 0, 440, 400));
    driver.emplace(window.get());
    loader.reset(static_cast<QnInterfaceLoader*>(allocInit("QnInterfaceLoader")));
}

UiFixture::~UiFixture() {
    NSApp->setDelegate(nullptr);
    window->close();
}

void UiFixture::load(CFArrayRef content) {
    loader->loadContentInView(content, window->contentView());
    pass();
}

int UiFixture::logCount(const std::string& text) {
    const std::string all = log.text();
    int n = 0;
    // Each search resumes one character past the last hit, so overlapping matches count: "aa" in
    // "aaa" counts 2.
    for (std::size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1))
        ++n;
    return n;
}

long UiFixture::differingPixels(NSRect r, const std::function<void()>& draw) {
    window->displayIfNeeded();
    const int w = int(window->size().width), h = int(window->size().height);
    ImageCanvas ref(w, h, false);
    {
        CurrentContextScope scope(&ref.context());
        Ref<NSColor*> bg = window->backgroundColor();
        bg->set();
        NSRectFill(NSMakeRect(0, 0, w, h));
        draw();
    }
    cairo_surface_flush(ref.surface());
    long differing = 0;
    // Only the window's pixels are compared (a view may reach far past it).
    const NSRect px = NSIntegralRect(NSIntersectionRect(r, NSMakeRect(0, 0, w, h)));
    for (int y = int(px.origin.y); y < int(NSMaxY(px)); ++y)
        for (int x = int(px.origin.x); x < int(NSMaxX(px)); ++x) {
            // Window y is unflipped while pixel rows count from the top: with h = 400, y = 0 is
            // row 399.
            const int row = h - 1 - y;
            if (x < 0 || x >= w || row < 0 || row >= h) continue;
            if (!(window->pixel(x, row) == ref.pixel(x, row))) ++differing;
        }
    return differing;
}

long UiFixture::differsFromPicture(NSView* view, const std::string& picture, double opacity) {
    const NSRect r = windowRectOf(view);
    NSImage* image = NSImage::imageNamed(picture);
    EXPECT_NE(image, nullptr) << picture;
    return differingPixels(r, [&] {
        // Without the picture the reference is background alone, so every pixel the view drew
        // counts.
        if (image) image->drawInRect(r, NSZeroRect, NSCompositeSourceOver, opacity, true, nullptr);
    });
}

} // namespace uitest
