#include "platform/appkit/NSAlert.h"

#include "platform/appkit/NSString.h"
#include "platform/appkit/NSTimer.h"

#include <algorithm>

namespace hx::appkit {

HX_CLASS(NSAlert)
HX_CLASS(NSSavePanel)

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
    const NSModalResponse code = runAnswered(a.after, [&chosen, a] {
        if (a.kind != ModalAnswer::Kind::Path || a.text.empty()) return NSModalResponseCancel;
        chosen = a.text;
        return NSModalResponseOK;
    });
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

} // namespace hx::appkit
