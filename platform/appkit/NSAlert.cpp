#include "platform/appkit/NSAlert.h"

#include "platform/appkit/NSFont.h"
#include "platform/appkit/NSString.h"
#include "platform/appkit/NSTimer.h"
#include "platform/appkit/X11Window.h"

#include <algorithm>
#include <cmath>

namespace hx::appkit {

HX_CLASS(NSAlert)
HX_CLASS(NSSavePanel)
HX_CLASS(NSModalOverlay)
HX_METHOD(NSAlert, "alertStyle", alertStyle)
HX_METHOD(NSAlert, "setAlertStyle:", setAlertStyle)
HX_METHOD(NSAlert, "setMessageText:", setMessageTextObject)
HX_METHOD(NSAlert, "setInformativeText:", setInformativeTextObject)
HX_METHOD(NSAlert, "addButtonWithTitle:", addButtonWithTitleObject)
HX_METHOD(NSAlert, "runModal", runModal)
HX_METHOD(NSSavePanel, "canCreateDirectories", canCreateDirectories)
HX_METHOD(NSSavePanel, "setCanCreateDirectories:", setCanCreateDirectories)
HX_METHOD(NSSavePanel, "setDirectoryURL:", setDirectoryURL)
HX_METHOD(NSSavePanel, "setNameFieldStringValue:", setNameFieldStringValueObject)
HX_METHOD(NSSavePanel, "runModal", runModal)

namespace {

struct ResponderState {
    std::deque<ModalAnswer> script;
    std::vector<ModalRequest> seen;
    std::function<void(const ModalRequest&)> unscripted;
};

ResponderState& state() {
    static ResponderState s;
    return s;
}

// Runs a modal session whose answer arrives after `after` seconds, in the
// modal mode; apply turns the answer into the session's code.
NSModalResponse runAnswered(NSTimeInterval after, std::function<NSModalResponse()> apply) {
    struct Pending {
        std::function<NSModalResponse()> apply;
    } pending{std::move(apply)};
    CFRunLoopTimerContext context{};
    context.info = &pending;
    CFRunLoopTimerRef timer = CFRunLoopTimerCreate(
        nullptr, CFAbsoluteTimeGetCurrent() + std::max(0.0, after), 0, 0, 0,
        [](CFRunLoopTimerRef, void* info) {
            NSApp->stopModalWithCode(static_cast<Pending*>(info)->apply());
        },
        &context);
    const NSModalResponse code = NSApp->runModalSession([timer] {
        if (CFRunLoopRef main = CFRunLoopGetMain())
            CFRunLoopAddTimer(main, timer, NSModalPanelRunLoopMode);
    });
    CFRunLoopTimerInvalidate(timer);
    CFRelease(timer);
    return code;
}

// Runs a modal session a person answers through the panel over window;
// Cancel when the session ends otherwise (terminate:, a closed window).
NSModalResponse runForPerson(NSWindow* window, std::vector<std::string> lines,
                             std::vector<std::string> buttons, std::vector<NSModalResponse> codes) {
    Ref<NSModalOverlay*> panel;
    const NSModalResponse code = NSApp->runModalSession([&] {
        panel =
            NSModalOverlay::open(window, std::move(lines), std::move(buttons), std::move(codes));
    });
    if (panel) panel->removeFromSuperview();
    return code;
}

const char* kindName(ModalRequest::Kind k) {
    return k == ModalRequest::Kind::Alert ? "alert" : "save panel";
}

} // namespace

// ---- ModalResponder

void ModalResponder::script(ModalAnswer answer) {
    state().script.push_back(std::move(answer));
}

const std::vector<ModalRequest>& ModalResponder::seen() {
    return state().seen;
}

void ModalResponder::setUnscriptedHook(std::function<void(const ModalRequest&)> hook) {
    state().unscripted = std::move(hook);
}

void ModalResponder::reset() {
    state() = ResponderState{};
}

bool ModalResponder::next(const ModalRequest& request, ModalAnswer* answer) {
    ResponderState& s = state();
    s.seen.push_back(request);
    if (s.script.empty()) {
        if (windowOnScreen()) {
            *answer = ModalAnswer{ModalAnswer::Kind::Person, std::string(), 0};
            return true;
        }
        if (s.unscripted)
            s.unscripted(request);
        else
            NSLog("Modal %s \"%s\" unscripted: Cancel", kindName(request.kind),
                  request.kind == ModalRequest::Kind::Alert ? request.messageText.c_str()
                                                            : request.name.c_str());
        return false;
    }
    *answer = s.script.front();
    s.script.pop_front();
    return true;
}

// ---- NSAlert

NSModalResponse NSAlert::cancelCode() const {
    for (std::size_t i = 0; i < mButtons.size(); ++i)
        if (mButtons[i] == "Cancel") return NSAlertFirstButtonReturn + NSModalResponse(i);
    if (mButtons.empty()) return NSAlertFirstButtonReturn;
    return NSAlertFirstButtonReturn + NSModalResponse(mButtons.size() - 1);
}

NSModalResponse NSAlert::runModal() {
    Ref<NSAlert*> hold = Ref<NSAlert*>::retained(this);
    ModalRequest r;
    r.kind = ModalRequest::Kind::Alert;
    r.style = NSInteger(mStyle);
    r.messageText = mMessage;
    r.informativeText = mInformative;
    r.buttons = mButtons.empty() ? std::vector<std::string>{"OK"} : mButtons;
    ModalAnswer a;
    if (!ModalResponder::next(r, &a) || NSApp->isTerminated()) return cancelCode();
    const NSModalResponse cancel = cancelCode();
    if (a.kind == ModalAnswer::Kind::Person) {
        std::vector<std::string> lines{mMessage};
        if (!mInformative.empty()) lines.push_back(mInformative);
        std::vector<NSModalResponse> codes;
        for (std::size_t i = 0; i < r.buttons.size(); ++i)
            codes.push_back(NSAlertFirstButtonReturn + NSModalResponse(i));
        const NSModalResponse code =
            runForPerson(windowOnScreen(), std::move(lines), r.buttons, std::move(codes));
        return code == NSModalResponseCancel ? cancel : code;
    }
    // Until the answer comes (and if nothing answers: terminate: or a
    // closed window), the session's code is Cancel.
    const NSModalResponse code = runAnswered(a.after, [this, a, r, cancel] {
        if (a.kind != ModalAnswer::Kind::Button) return cancel;
        auto it = std::find(r.buttons.begin(), r.buttons.end(), a.text);
        if (it == r.buttons.end()) {
            NSLog("Alert \"%s\" has no button \"%s\": Cancel", mMessage.c_str(), a.text.c_str());
            return cancel;
        }
        return NSAlertFirstButtonReturn + NSModalResponse(it - r.buttons.begin());
    });
    return code == NSModalResponseCancel ? cancel : code;
}

// ---- NSSavePanel

Ref<NSSavePanel*> NSSavePanel::savePanel() {
    return Ref<NSSavePanel*>(new NSSavePanel());
}

void NSSavePanel::setDirectoryURL(CFURLRef url) {
    if (!url) return;
    Ref<CFStringRef> p(CFURLCopyFileSystemPath(url, kCFURLPOSIXPathStyle));
    mDirectory = utf8String(p.get());
}

NSModalResponse NSSavePanel::runModal() {
    Ref<NSSavePanel*> hold = Ref<NSSavePanel*>::retained(this);
    ModalRequest r;
    r.kind = ModalRequest::Kind::SavePanel;
    r.directory = mDirectory;
    r.name = mName;
    r.types = mTypes;
    ModalAnswer a;
    if (!ModalResponder::next(r, &a) || NSApp->isTerminated()) return NSModalResponseCancel;
    std::string chosen;
    NSModalResponse code = NSModalResponseCancel;
    if (a.kind == ModalAnswer::Kind::Person) {
        // The person saves under the directory and name shown, or cancels.
        code = runForPerson(windowOnScreen(), {"Save in: " + mDirectory, "Name: " + mName},
                            {"Save", "Cancel"}, {NSModalResponseOK, NSModalResponseCancel});
        chosen = mDirectory.empty() ? mName : mDirectory + "/" + mName;
    } else {
        code = runAnswered(a.after, [&chosen, a] {
            if (a.kind != ModalAnswer::Kind::Path || a.text.empty()) return NSModalResponseCancel;
            chosen = a.text;
            return NSModalResponseOK;
        });
    }
    if (code != NSModalResponseOK) return NSModalResponseCancel;
    // The directory and name the person chose; the first allowed extension
    // added when the name has none of them.
    const auto slash = chosen.rfind('/');
    if (slash != std::string::npos) {
        mDirectory = slash == 0 ? "/" : chosen.substr(0, slash);
        mName = chosen.substr(slash + 1);
    } else {
        mName = chosen;
    }
    if (!mTypes.empty()) {
        const auto dot = mName.rfind('.');
        const std::string ext = dot == std::string::npos ? "" : mName.substr(dot + 1);
        if (std::find(mTypes.begin(), mTypes.end(), ext) == mTypes.end())
            mName += "." + mTypes.front();
    }
    mPath = (mDirectory == "/" ? "" : mDirectory) + "/" + mName;
    return NSModalResponseOK;
}

Ref<CFURLRef> NSSavePanel::URL() const {
    if (mPath.empty()) return Ref<CFURLRef>();
    Ref<CFStringRef> p = stringWithUTF8(mPath);
    return Ref<CFURLRef>(CFURLCreateWithFileSystemPath(nullptr, p, kCFURLPOSIXPathStyle, false));
}

// ---- NSModalOverlay

namespace {

// A one-point black outline inside r.
void outline(NSRect r) {
    NSColor::blackColor()->set();
    NSRectFill(NSMakeRect(r.origin.x, r.origin.y, r.size.width, 1));
    NSRectFill(NSMakeRect(r.origin.x, NSMaxY(r) - 1, r.size.width, 1));
    NSRectFill(NSMakeRect(r.origin.x, r.origin.y, 1, r.size.height));
    NSRectFill(NSMakeRect(NSMaxX(r) - 1, r.origin.y, 1, r.size.height));
}

} // namespace

Ref<NSModalOverlay*> NSModalOverlay::open(NSWindow* window, std::vector<std::string> lines,
                                          std::vector<std::string> buttons,
                                          std::vector<NSModalResponse> codes) {
    if (!window) return Ref<NSModalOverlay*>();
    NSView* top = window->frameView();
    Ref<NSModalOverlay*> o(new NSModalOverlay());
    o->initWithFrame(top->bounds());
    o->mLines = std::move(lines);
    o->mButtons = std::move(buttons);
    o->mCodes = std::move(codes);
    o->mCodes.resize(o->mButtons.size(), NSModalResponseCancel);
    o->setObjectName("_modalOverlay");
    top->addSubview(o);
    return o;
}

NSModalOverlay* NSModalOverlay::openIn(const NSView* frameView) {
    if (!frameView) return nullptr;
    for (NSView* v : frameView->subviews())
        if (auto* o = dynamic_cast<NSModalOverlay*>(v)) return o;
    return nullptr;
}

NSRect NSModalOverlay::panelRect() const {
    // Flipped, over the whole frame view: centred, as wide as it can be up
    // to kPanelWidth, the lines above the buttons' row.
    const NSRect b = bounds();
    const CGFloat w = std::min(kPanelWidth, b.size.width);
    const CGFloat h = std::min(b.size.height,
                               12 + kLineHeight * CGFloat(mLines.size()) + 12 + kButtonHeight + 12);
    return NSMakeRect(std::floor((b.size.width - w) / 2), std::floor((b.size.height - h) / 2), w,
                      h);
}

NSRect NSModalOverlay::buttonRect(NSInteger index) const {
    const NSRect p = panelRect();
    const CGFloat x = NSMaxX(p) - 12 - (kButtonWidth + 8) * CGFloat(index) - kButtonWidth;
    return NSMakeRect(x, NSMaxY(p) - 12 - kButtonHeight, kButtonWidth, kButtonHeight);
}

NSPoint NSModalOverlay::centreOfButton(NSInteger index) const {
    const NSRect r = buttonRect(index);
    return convertPointToView(NSMakePoint(NSMidX(r), NSMidY(r)), nullptr);
}

void NSModalOverlay::drawRect(NSRect) {
    NSColor::blackColor()->colorWithAlphaComponent(0.4)->set();
    NSRectFill(bounds());
    const NSRect p = panelRect();
    NSColor::colorWithDeviceRed(238 / 255.0, 238 / 255.0, 238 / 255.0, 1)->set();
    NSRectFill(p);
    outline(p);
    Ref<CFDictionaryRef> text = textAttributes(NSFont::systemFontOfSize(12), NSColor::blackColor());
    for (std::size_t i = 0; i < mLines.size(); ++i) {
        Ref<CFStringRef> t = stringWithUTF8(mLines[i]);
        drawStringAtPoint(
            t, NSMakePoint(p.origin.x + 12, p.origin.y + 12 + kLineHeight * CGFloat(i)), text);
    }
    for (NSInteger i = 0; i < NSInteger(mButtons.size()); ++i) {
        const NSRect r = buttonRect(i);
        NSColor::whiteColor()->set();
        NSRectFill(r);
        outline(r);
        Ref<CFStringRef> t = stringWithUTF8(mButtons[std::size_t(i)]);
        drawStringAtPoint(t, NSMakePoint(r.origin.x + 8, r.origin.y + 5), text);
    }
}

void NSModalOverlay::mouseDown(NSEvent* event) {
    const NSPoint p = convertPointFromView(event->locationInWindow(), nullptr);
    for (NSInteger i = 0; i < NSInteger(mButtons.size()); ++i)
        if (NSPointInRect(p, buttonRect(i))) {
            NSApp->stopModalWithCode(mCodes[std::size_t(i)]);
            return;
        }
}

} // namespace hx::appkit
