/*
 * Implements the modal alert and the save panel. Each runModal builds a ModalRequest and asks
 * ModalResponder for an answer from one process-wide ResponderState. A person or a test's hand
 * answers at an NSModalOverlay panel shown over a window. Any other answer is delivered by a
 * one-shot run-loop timer inside the modal session. NSModalOverlay::open lays out the panel once.
 * Its mouse and key handlers then edit the field texts, and choose ends the session with a
 * button's code; runAtPanel reads the fields through its done callback before removing the panel.
 */
#include "platform/appkit/NSAlert.h"

#include "platform/appkit/NSFont.h"
#include "platform/appkit/NSString.h"
#include "platform/appkit/NSTimer.h"
#include "platform/appkit/X11Window.h"

#include "platform/base/HXPath.h"

#include <algorithm>
#include <cmath>
#include <filesystem>

namespace hx::appkit {

// Registers the classes and binds each selector string to its member; the text setters bound here
// are the ...Object variants, which take CFStringRef.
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

// Shared by every ModalResponder call: next consumes script from the front, appends every request
// to seen, and calls unscripted when it has no answer to give.
struct ResponderState {
    std::deque<ModalAnswer> script;
    std::vector<ModalRequest> seen;
    std::function<void(const ModalRequest&)> unscripted;
};

// A function-local static, made on first use; reset replaces it whole rather than clearing its
// members one by one.
ResponderState& state() {
    static ResponderState s;
    return s;
}

// Runs a modal session whose answer arrives after `after` seconds, in the
// modal mode; apply turns the answer into the session's code.
NSModalResponse runAnswered(NSTimeInterval after, std::function<NSModalResponse()> apply) {
    // Lives on this function's stack; the timer's context points at it, which holds only because
    // the timer is invalidated before the function returns.
    struct Pending {
        std::function<NSModalResponse()> apply;
    } pending{std::move(apply)};
    CFRunLoopTimerContext context{};
    context.info = &pending;
    // A one-shot timer (interval 0) due at now + after; a negative after is clamped to 0, so it
    // fires at the first pass of the session's loop.
    CFRunLoopTimerRef timer = CFRunLoopTimerCreate(
        nullptr, CFAbsoluteTimeGetCurrent() + std::max(0.0, after), 0, 0, 0,
        [](CFRunLoopTimerRef, void* info) {
            // Whatever code apply computes ends the session; until this fires, the session's code
            // stays whatever ends it otherwise.
            NSApp->stopModalWithCode(static_cast<Pending*>(info)->apply());
        },
        &context);
    // The timer is added in the block runModalSession runs, in the modal panel mode, so it can
    // fire while the modal session loops.
    const NSModalResponse code = NSApp->runModalSession([timer] {
        if (CFRunLoopRef main = CFRunLoopGetMain())
            CFRunLoopAddTimer(main, timer, NSModalPanelRunLoopMode);
    });
    // Invalidated even if it already fired: a session ended by terminate: or a closed window must
    // not let the timer later call into the destroyed Pending.
    CFRunLoopTimerInvalidate(timer);
    CFRelease(timer);
    return code;
}

// Runs a modal session answered at the panel over window: by a person, or
// by the test's hand (run in the session after `after` seconds); Cancel
// when the session ends otherwise (terminate:, a closed window, a hand that
// left it open). done sees the panel before it goes.
NSModalResponse runAtPanel(NSWindow* window, NSModalOverlay::Content content,
                           const ModalAnswer& answer, const std::string& what,
                           const std::function<void(NSModalOverlay*)>& done = {}) {
    // Declared outside the session block so the overlay outlives the session, and done can still
    // read its fields.
    Ref<NSModalOverlay*> panel;
    struct Hand {
        std::function<void()> steps;
        std::string what;
    } hand{answer.kind == ModalAnswer::Kind::Hand ? answer.hand : nullptr, what};
    CFRunLoopTimerRef timer = nullptr;
    if (hand.steps) {
        CFRunLoopTimerContext context{};
        context.info = &hand;
        timer = CFRunLoopTimerCreate(
            nullptr, CFAbsoluteTimeGetCurrent() + std::max(0.0, answer.after), 0, 0, 0,
            [](CFRunLoopTimerRef t, void* info) {
                // Done before the hand acts: its own run-loop passes must
                // not fire it again.
                CFRunLoopTimerInvalidate(t);
                auto* h = static_cast<Hand*>(info);
                h->steps();
                // The hand's steps may have chosen a button already; only a session still open and
                // unanswered after them is ended here with Cancel.
                if (NSApp->isInModal() && !NSApp->isModalAnswered()) {
                    NSLog("Modal %s left open: Cancel", h->what.c_str());
                    NSApp->stopModalWithCode(NSModalResponseCancel);
                }
            },
            &context);
    }
    // The overlay is opened inside the session block, so a missing window ends the session at once
    // with Cancel and the hand's timer is never scheduled.
    const NSModalResponse code = NSApp->runModalSession([&] {
        panel = NSModalOverlay::open(window, std::move(content));
        if (!panel) {
            NSLog("Modal %s has no window to show in: Cancel", what.c_str());
            NSApp->stopModalWithCode(NSModalResponseCancel);
        } else if (timer) {
            if (CFRunLoopRef main = CFRunLoopGetMain())
                CFRunLoopAddTimer(main, timer, NSModalPanelRunLoopMode);
        }
    });
    // Same teardown as runAnswered: the Hand pointed to by the context dies when this function
    // returns.
    if (timer) {
        CFRunLoopTimerInvalidate(timer);
        CFRelease(timer);
    }
    // done runs before removeFromSuperview, while the fields still hold what was typed.
    if (panel) {
        if (done) done(panel.get());
        panel->removeFromSuperview();
    }
    return code;
}

// The window a modal answered at its panel shows in.
NSWindow* panelWindow(const ModalAnswer& a) {
    // A hand acts at the main window; a person answers at windowOnScreen, the same check next used
    // to choose Person.
    return a.kind == ModalAnswer::Kind::Hand ? NSApp->mainWindow() : windowOnScreen();
}

bool atPanel(const ModalAnswer& a) {
    return a.kind == ModalAnswer::Kind::Person || a.kind == ModalAnswer::Kind::Hand;
}

// The path without slashes at its end ("/" stays).
std::string withoutTrailingSlash(std::string path) {
    // Strips repeated slashes too: "/tmp//" becomes "/tmp" and "///" becomes "/".
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

const char* kindName(ModalRequest::Kind k) {
    // Used only for the log line of an unscripted modal.
    return k == ModalRequest::Kind::Alert ? "alert" : "save panel";
}

} // namespace

// ---- ModalResponder

void ModalResponder::script(ModalAnswer answer) {
    // Answers are consumed in the order they are scripted, one per modal.
    state().script.push_back(std::move(answer));
}

const std::vector<ModalRequest>& ModalResponder::seen() {
    return state().seen;
}

// The hook is consulted only when the script is empty and no window is on screen.
void ModalResponder::setUnscriptedHook(std::function<void(const ModalRequest&)> hook) {
    state().unscripted = std::move(hook);
}

// Clears the script, the record of seen requests and the hook together.
void ModalResponder::reset() {
    state() = ResponderState{};
}

// The request is recorded first, so seen lists every modal, whether it was answered or not.
bool ModalResponder::next(const ModalRequest& request, ModalAnswer* answer) {
    ResponderState& s = state();
    s.seen.push_back(request);
    if (s.script.empty()) {
        // With no script, a window on screen means a person answers at a panel; that case never
        // reaches the hook or the log.
        if (windowOnScreen()) {
            *answer = ModalAnswer{ModalAnswer::Kind::Person, std::string(), 0, {}};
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
    // The first button titled "Cancel" wins. For example, {"Save","Don't Save","Cancel"} gives
    // 1002, and {"OK","Retry"} falls through to the last button, 1001.
    for (std::size_t i = 0; i < mButtons.size(); ++i)
        if (mButtons[i] == "Cancel") return NSAlertFirstButtonReturn + NSModalResponse(i);
    // No buttons: runModal shows a single "OK", whose code is NSAlertFirstButtonReturn.
    if (mButtons.empty()) return NSAlertFirstButtonReturn;
    return NSAlertFirstButtonReturn + NSModalResponse(mButtons.size() - 1);
}

NSModalResponse NSAlert::runModal() {
    // Keeps the alert alive for the whole session, whatever the session's callbacks do to other
    // references.
    Ref<NSAlert*> hold = Ref<NSAlert*>::retained(this);
    ModalRequest r;
    r.kind = ModalRequest::Kind::Alert;
    r.style = NSInteger(mStyle);
    r.messageText = mMessage;
    r.informativeText = mInformative;
    // An alert with no buttons is presented, and recorded in seen, with one "OK" button.
    r.buttons = mButtons.empty() ? std::vector<std::string>{"OK"} : mButtons;
    ModalAnswer a;
    // Unanswered, or the application already terminated: no session is run at all.
    if (!ModalResponder::next(r, &a) || NSApp->isTerminated()) return cancelCode();
    const NSModalResponse cancel = cancelCode();
    if (atPanel(a)) {
        NSModalOverlay::Content content;
        content.texts.push_back(mMessage);
        if (!mInformative.empty()) content.texts.push_back(mInformative);
        content.buttons = r.buttons;
        for (std::size_t i = 0; i < r.buttons.size(); ++i) {
            content.codes.push_back(NSAlertFirstButtonReturn + NSModalResponse(i));
            // Escape chooses a button titled "Cancel"; if several carry that title, the last one
            // is kept, while cancelCode picks the first.
            if (r.buttons[i] == "Cancel") content.cancelButton = NSInteger(i);
        }
        const NSModalResponse code =
            runAtPanel(panelWindow(a), std::move(content), a, "alert \"" + mMessage + "\"");
        // Every panel button returns 1000 + its index; NSModalResponseCancel only means the
        // session ended without a button, and is mapped to the alert's own cancel code.
        return code == NSModalResponseCancel ? cancel : code;
    }
    // Until the answer comes (and if nothing answers: terminate: or a
    // closed window), the session's code is Cancel.
    const NSModalResponse code = runAnswered(a.after, [this, a, r, cancel] {
        // Cancel and Path answers, or a Button answer whose title is missing, all end with the
        // alert's cancel code.
        if (a.kind != ModalAnswer::Kind::Button) return cancel;
        auto it = std::find(r.buttons.begin(), r.buttons.end(), a.text);
        if (it == r.buttons.end()) {
            NSLog("Alert \"%s\" has no button \"%s\": Cancel", mMessage.c_str(), a.text.c_str());
            return cancel;
        }
        // The index of the title becomes the code: with buttons {"OK","Cancel"}, the answer
        // "Cancel" gives 1001.
        return NSAlertFirstButtonReturn + NSModalResponse(it - r.buttons.begin());
    });
    return code == NSModalResponseCancel ? cancel : code;
}

// ---- NSSavePanel

Ref<NSSavePanel*> NSSavePanel::savePanel() {
    return Ref<NSSavePanel*>(new NSSavePanel());
}

void NSSavePanel::setDirectoryURL(CFURLRef url) {
    // A null URL leaves the directory unchanged.
    if (!url) return;
    // The URL's POSIX path, converted to UTF-8 for mDirectory.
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
    // Unlike the alert, the save panel's cancel is always NSModalResponseCancel.
    if (!ModalResponder::next(r, &a) || NSApp->isTerminated()) return NSModalResponseCancel;
    std::string chosen;
    NSModalResponse code = NSModalResponseCancel;
    if (atPanel(a)) {
        // The person types the name and the folder; Save acts on both
        // filled in.
        NSModalOverlay::Content content;
        content.texts.push_back("Save");
        // Both fields start from the current name and directory; accepts and done read them by
        // these positions: 0 is the name, 1 is the folder.
        content.fields = {{"Save As:", mName}, {"Where:", mDirectory}};
        content.buttons = {"Save", "Cancel"};
        // Save is the default button and Cancel the Escape button.
        content.codes = {NSModalResponseOK, NSModalResponseCancel};
        content.cancelButton = 1;
        // The folder is a path of the other system: one there, or one this
        // panel may create.
        const bool mayCreate = mCanCreate;
        // Rejects a relative folder or a name containing '/'. The folder, mapped by hx::path::map,
        // must already be a directory unless the panel may create it.
        content.accepts = [mayCreate](const std::vector<std::string>& texts) {
            const std::string folder = withoutTrailingSlash(texts[1]);
            if (folder.empty() || folder.front() != '/' || texts[0].find('/') != std::string::npos)
                return false;
            std::error_code ec;
            return mayCreate || std::filesystem::is_directory(hx::path::map(folder), ec);
        };
        std::string name, folder;
        code = runAtPanel(panelWindow(a), std::move(content), a, "save panel \"" + mName + "\"",
                          [&](NSModalOverlay* o) {
                              name = o->fieldText(0);
                              folder = withoutTrailingSlash(o->fieldText(1));
                          });
        std::error_code ec;
        // Only a folder that is not yet a directory is created; create_directories also returns
        // false for one that already exists, which the is_directory check ahead of it avoids.
        if (code == NSModalResponseOK &&
            !std::filesystem::is_directory(hx::path::map(folder), ec) &&
            !std::filesystem::create_directories(hx::path::map(folder), ec)) {
            NSLog("Save panel: the folder %s cannot be made: Cancel", folder.c_str());
            code = NSModalResponseCancel;
        }
        // Joins without doubling the root slash: "/" and "doc" give "/doc", "/Users/a" and "doc"
        // give "/Users/a/doc".
        chosen = folder == "/" ? "/" + name : folder + "/" + name;
    } else {
        // Only a Path answer with a non-empty text saves; anything else cancels.
        code = runAnswered(a.after, [&chosen, a] {
            if (a.kind != ModalAnswer::Kind::Path || a.text.empty()) return NSModalResponseCancel;
            chosen = a.text;
            return NSModalResponseOK;
        });
    }
    // A cancelled panel leaves mDirectory, mName and mPath untouched.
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
        // The extension is what follows the last dot. With types {"txt","md"}, "notes" becomes
        // "notes.txt", "a.md" stays, and "a.tar.gz" (extension "gz") becomes "a.tar.gz.txt".
        const auto dot = mName.rfind('.');
        const std::string ext = dot == std::string::npos ? "" : mName.substr(dot + 1);
        if (std::find(mTypes.begin(), mTypes.end(), ext) == mTypes.end())
            mName += "." + mTypes.front();
    }
    // A root directory yields "/name", not "//name".
    mPath = (mDirectory == "/" ? "" : mDirectory) + "/" + mName;
    return NSModalResponseOK;
}

Ref<CFURLRef> NSSavePanel::URL() const {
    // Before a successful save mPath is empty and the URL is a null Ref.
    if (mPath.empty()) return Ref<CFURLRef>();
    Ref<CFStringRef> p = stringWithUTF8(mPath);
    // The final false marks the URL as a file, not a directory.
    return Ref<CFURLRef>(CFURLCreateWithFileSystemPath(nullptr, p, kCFURLPOSIXPathStyle, false));
}

// ---- NSModalOverlay

namespace {

// A one-point outline inside r in the colour.
void outline(NSRect r, NSColor* colour) {
    // Four one-point strips along the edges, all inside r, so the outline never draws outside the
    // rectangle.
    colour->set();
    NSRectFill(NSMakeRect(r.origin.x, r.origin.y, r.size.width, 1));
    NSRectFill(NSMakeRect(r.origin.x, NSMaxY(r) - 1, r.size.width, 1));
    NSRectFill(NSMakeRect(r.origin.x, r.origin.y, 1, r.size.height));
    NSRectFill(NSMakeRect(NSMaxX(r) - 1, r.origin.y, 1, r.size.height));
}

NSSize textSize(const std::string& text, CGFloat size) {
    return NSFont::systemFontOfSize(size)->sizeOfString(text);
}

// The advance of a text being laid out, measured without keeping its
// shaping (the many trial lines of a wrap would push out the texts a
// panel keeps drawing).
CGFloat trialWidth(const std::string& text, CGFloat size) {
    // Goes to cairo directly for the advance. With no scaled font, or for empty text, the width is
    // 0, so any candidate fits.
    cairo_scaled_font_t* f = NSFont::systemFontOfSize(size)->scaledFont();
    if (!f || text.empty()) return 0;
    cairo_text_extents_t e;
    cairo_scaled_font_text_extents(f, text.c_str(), &e);
    return e.x_advance;
}

// The length of the UTF-8 character that ends at `end`.
std::size_t lastCharacterLength(const std::string& s, std::size_t end) {
    // Steps back over continuation bytes (10xxxxxx). For "é" (two bytes) ending at 2 it returns 2,
    // and it never steps back past the start.
    std::size_t n = 1;
    while (n < end && (static_cast<unsigned char>(s[end - n]) & 0xC0) == 0x80)
        ++n;
    return n;
}

// The length of the UTF-8 character that starts at `at`.
std::size_t characterLength(const std::string& s, std::size_t at) {
    // The forward twin: counts the lead byte and the continuation bytes after it, stopping at the
    // string's end.
    std::size_t n = 1;
    while (at + n < s.size() && (static_cast<unsigned char>(s[at + n]) & 0xC0) == 0x80)
        ++n;
    return n;
}

// Appends one line of text (no "\n" in it), wrapped to the width.
void wrapLine(const std::string& line, CGFloat size, CGFloat width, std::vector<std::string>& out) {
    std::vector<std::string> words;
    // Runs of spaces give no empty words. A line of only spaces gives no words, so just one empty
    // line is appended.
    for (std::size_t start = 0; start <= line.size();) {
        // find gives npos for the last word; min turns that into the line's end.
        const std::size_t blank = std::min(line.find(' ', start), line.size());
        if (blank > start) words.push_back(line.substr(start, blank - start));
        start = blank + 1;
    }
    std::string current;
    for (std::string& word : words) {
        const std::string candidate = current.empty() ? word : current + " " + word;
        if (trialWidth(candidate, size) <= width) {
            current = candidate;
            continue;
        }
        // The line built so far is flushed before the word that overflows it starts a new one.
        if (!current.empty()) out.push_back(current);
        // A word wider than a line alone: broken after its last character
        // that fits (at least one a line).
        while (trialWidth(word, size) > width) {
            // A piece holds at least one character, so a character wider than the line still makes
            // progress.
            std::size_t fit = characterLength(word, 0);
            while (fit < word.size() &&
                   trialWidth(word.substr(0, fit + characterLength(word, fit)), size) <= width)
                fit += characterLength(word, fit);
            // Stops when the whole remainder fits character by character, leaving it for current.
            if (fit >= word.size()) break;
            out.push_back(word.substr(0, fit));
            word.erase(0, fit);
        }
        // The rest of a broken word, or a whole word, starts the next line.
        current = word;
    }
    // Always appended, even empty, so an empty input line keeps its row.
    out.push_back(current);
}

} // namespace

// Each "\n"-separated part is wrapped on its own: "a\n\nb" gives three lines, the middle one
// empty, and a trailing "\n" adds an empty last line.
std::vector<std::string> wrapText(const std::string& text, CGFloat size, CGFloat width) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t nl = text.find('\n', start);
        wrapLine(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start), size,
                 width, out);
        if (nl == std::string::npos) return out;
        start = nl + 1;
    }
}

Ref<NSModalOverlay*> NSModalOverlay::open(NSWindow* window, Content content) {
    // No window: a null Ref, which runAtPanel turns into an immediate Cancel.
    if (!window) return Ref<NSModalOverlay*>();
    NSView* top = window->frameView();
    Ref<NSModalOverlay*> o(new NSModalOverlay());
    o->initWithFrame(top->bounds());
    o->mContent = std::move(content);
    // Pads missing codes with NSModalResponseCancel, so choose can index codes for any button.
    o->mContent.codes.resize(o->mContent.buttons.size(), NSModalResponseCancel);
    // An out-of-range cancel index becomes -1, which choose ignores, so Escape does nothing.
    if (o->mContent.cancelButton >= NSInteger(o->mContent.buttons.size()))
        o->mContent.cancelButton = -1;
    o->setObjectName("_modalOverlay");
    // Layout runs once, before the overlay is added, against the frame view's bounds at opening.
    o->layout();
    // The first field takes the keys with its text selected, so typing replaces it.
    if (o->fieldCount() > 0) o->focus(0, true);
    top->addSubview(o);
    return o;
}

NSModalOverlay* NSModalOverlay::openIn(const NSView* frameView) {
    if (!frameView) return nullptr;
    // The first overlay among the frame view's direct subviews.
    for (NSView* v : frameView->subviews())
        if (auto* o = dynamic_cast<NSModalOverlay*>(v)) return o;
    return nullptr;
}

void NSModalOverlay::layout() {
    // Flipped, over the whole frame view. The panel is kPanelWidth wide, or
    // wider when the buttons or the lines need it, up to the window.
    const NSRect b = bounds();
    const std::vector<std::string>& buttons = mContent.buttons;
    std::vector<CGFloat> buttonWidths;
    CGFloat row = 0;
    for (const std::string& t : buttons) {
        // Each button is at least 80 wide, or its title's width rounded up plus 24. row sums the
        // widths with one gap between neighbours.
        buttonWidths.push_back(
            std::max(kButtonWidth, std::ceil(textSize(t, kTextSize).width) + 24));
        row += buttonWidths.back() + (row > 0 ? kGap : 0);
    }
    mCaptionWidth = 0;
    for (const Field& f : mContent.fields)
        mCaptionWidth = std::max(mCaptionWidth, std::ceil(textSize(f.caption, kTextSize).width));
    // Both heights are ascender + descender + 2 at their font size: one for the message, one for
    // the other texts.
    const CGFloat lineHeight = [](CGFloat size) {
        NSFont* f = NSFont::systemFontOfSize(size);
        return f->ascender() + f->descender() + 2;
    }(kTextSize);
    const CGFloat messageHeight = [](CGFloat size) {
        NSFont* f = NSFont::systemFontOfSize(size);
        return f->ascender() + f->descender() + 2;
    }(kMessageSize);
    // The height of everything but the lines.
    const CGFloat fixed = kMargin + CGFloat(mContent.fields.size()) * (kFieldHeight + kGap) + kGap +
                          kButtonHeight + kMargin;
    // Lays out every text at a trial width and returns the total height; the boxes' y values stay
    // relative to the panel's top margin until positioned below.
    auto lay = [&](CGFloat width) {
        mLaidOut.clear();
        CGFloat y = 0;
        for (std::size_t t = 0; t < mContent.texts.size(); ++t) {
            const CGFloat size = t == 0 ? kMessageSize : kTextSize;
            const CGFloat h = t == 0 ? messageHeight : lineHeight;
            // Half a gap separates consecutive texts; the first text, the message, uses the larger
            // size.
            if (t > 0) y += kGap / 2;
            for (std::string& l : wrapText(mContent.texts[t], size, width - 2 * kMargin)) {
                mLaidOut.push_back(Line{std::move(l), size, NSMakeRect(0, y, 0, h)});
                y += h;
            }
        }
        return y;
    };
    // At least 1, so the width never collapses to zero or less.
    const CGFloat widest = std::max<CGFloat>(1, b.size.width);
    // Two 80-wide buttons give a row of 168; 168 + 28 = 196 is below 340, so the panel starts at
    // 340, capped at the window's width.
    CGFloat width = std::min(widest, std::max(kPanelWidth, row + 2 * kMargin));
    CGFloat text = lay(width);
    // Too tall for the window: wider, step by step, up to the window.
    while (fixed + text > b.size.height && width < widest) {
        width = std::min(widest, width + 40);
        text = lay(width);
    }
    // Still too tall: the lines that fit, the last ending in "…".
    if (fixed + text > b.size.height) {
        // Drops trailing lines that overflow, keeping at least one.
        while (mLaidOut.size() > 1 && fixed + NSMaxY(mLaidOut.back().box) > b.size.height)
            mLaidOut.pop_back();
        Line& last = mLaidOut.back();
        // Removes whole UTF-8 characters until the line plus "…" fits inside the margins.
        while (!last.text.empty() &&
               textSize(last.text + "…", last.size).width > width - 2 * kMargin)
            last.text.erase(last.text.size() - lastCharacterLength(last.text, last.text.size()));
        last.text += "…";
        text = NSMaxY(last.box);
    }
    // Capped at the window's height; both coordinates are floored to whole points when centring.
    const CGFloat height = std::min(b.size.height, fixed + text);
    mPanel = NSMakeRect(std::floor((b.size.width - width) / 2),
                        std::floor((b.size.height - height) / 2), width, height);
    mLines.clear();
    for (Line& l : mLaidOut) {
        // Moves each box from panel-relative to overlay coordinates and measures its real width
        // with the font's text size.
        l.box.origin.x = mPanel.origin.x + kMargin;
        l.box.origin.y += mPanel.origin.y + kMargin;
        l.box.size.width = textSize(l.text, l.size).width;
        mLines.push_back(l.text);
    }
    mFields.clear();
    // The fields start one gap below the last line.
    CGFloat y = mPanel.origin.y + kMargin + text + kGap;
    for (std::size_t i = 0; i < mContent.fields.size(); ++i, y += kFieldHeight + kGap) {
        // Every field box starts after the widest caption, so the boxes line up.
        const CGFloat x = mPanel.origin.x + kMargin + mCaptionWidth + kGap;
        mFields.push_back(NSMakeRect(x, y, NSMaxX(mPanel) - kMargin - x, kFieldHeight));
    }
    mButtons.clear();
    // The first button sits at the right edge, and each next one is placed to its left.
    CGFloat right = NSMaxX(mPanel) - kMargin;
    for (CGFloat w : buttonWidths) {
        mButtons.push_back(
            NSMakeRect(right - w, NSMaxY(mPanel) - kMargin - kButtonHeight, w, kButtonHeight));
        right -= w + kGap;
    }
}

NSRect NSModalOverlay::lineRect(NSInteger index) const {
    // Out-of-range indices give an empty rect, as buttonRect and fieldRect below do.
    if (index < 0 || index >= NSInteger(mLaidOut.size())) return NSRect{};
    return mLaidOut[std::size_t(index)].box;
}

NSRect NSModalOverlay::buttonRect(NSInteger index) const {
    if (index < 0 || index >= NSInteger(mButtons.size())) return NSRect{};
    return mButtons[std::size_t(index)];
}

NSRect NSModalOverlay::fieldRect(NSInteger index) const {
    if (index < 0 || index >= NSInteger(mFields.size())) return NSRect{};
    return mFields[std::size_t(index)];
}

const std::string& NSModalOverlay::fieldText(NSInteger index) const {
    // Returns a reference, so bad indices need a static empty string rather than a temporary.
    static const std::string none;
    if (index < 0 || index >= fieldCount()) return none;
    return mContent.fields[std::size_t(index)].text;
}

NSPoint NSModalOverlay::centreOfButton(NSInteger index) const {
    const NSRect r = buttonRect(index);
    // Centre in the overlay's flipped coordinates, converted to window coordinates.
    return convertPointToView(NSMakePoint(NSMidX(r), NSMidY(r)), nullptr);
}

bool NSModalOverlay::canChooseDefault() const {
    std::vector<std::string> texts;
    for (const Field& f : mContent.fields) {
        // Any empty field blocks the default; an alert has no fields, so only accepts can block
        // it.
        if (f.text.empty()) return false;
        texts.push_back(f.text);
    }
    return !mContent.accepts || mContent.accepts(texts);
}

void NSModalOverlay::drawRect(NSRect) {
    // Dims the whole window under a 40% black veil, then draws the panel over it.
    NSColor::blackColor()->colorWithAlphaComponent(0.4)->set();
    NSRectFill(bounds());
    const NSRect p = mPanel;
    NSColor::colorWithDeviceRed(238 / 255.0, 238 / 255.0, 238 / 255.0, 1)->set();
    NSRectFill(p);
    outline(p, NSColor::blackColor());
    for (const Line& l : mLaidOut) {
        Ref<CFStringRef> t = stringWithUTF8(l.text);
        drawStringAtPoint(t, l.box.origin,
                          textAttributes(NSFont::systemFontOfSize(l.size), NSColor::blackColor()));
    }
    Ref<NSColor*> grey = NSColor::colorWithDeviceRed(0.55, 0.55, 0.55, 1);
    Ref<CFDictionaryRef> text =
        textAttributes(NSFont::systemFontOfSize(kTextSize), NSColor::blackColor());
    Ref<CFDictionaryRef> greyText = textAttributes(NSFont::systemFontOfSize(kTextSize), grey);
    NSFont* font = NSFont::systemFontOfSize(kTextSize);
    const CGFloat textHeight = font->ascender() + font->descender();
    for (NSInteger i = 0; i < fieldCount(); ++i) {
        const Field& f = mContent.fields[std::size_t(i)];
        const NSRect r = mFields[std::size_t(i)];
        // Caption and text are centred vertically in the field box.
        const CGFloat ty = r.origin.y + std::floor((r.size.height - textHeight) / 2);
        Ref<CFStringRef> caption = stringWithUTF8(f.caption);
        // The caption is right-aligned to one gap before the box.
        drawStringAtPoint(caption,
                          NSMakePoint(r.origin.x - kGap - textSize(f.caption, kTextSize).width, ty),
                          text);
        NSColor::whiteColor()->set();
        NSRectFill(r);
        const bool focused = i == mFocus;
        outline(r, focused ? NSColor::colorWithDeviceRed(0.2, 0.4, 0.8, 1).get()
                           : NSColor::blackColor().get());
        // The text's end in view: a text longer than the box shows its tail.
        const CGFloat inner = r.size.width - 8;
        const CGFloat w = textSize(f.text, kTextSize).width;
        // Scrolls a long text left by its overflow. With inner 200 and w 250, x moves 52 left of
        // r.origin.x + 4.
        const CGFloat x = r.origin.x + 4 - std::max<CGFloat>(0, w + 2 - inner);
        NSGraphicsContext* context = NSGraphicsContext::currentContext();
        context->saveGraphicsState();
        // Clipped to the box inset by 2 and 1 points, so a scrolled text is cut at the box's
        // edges.
        cairo_rectangle(context->cairo(), r.origin.x + 2, r.origin.y + 1, r.size.width - 4,
                        r.size.height - 2);
        cairo_clip(context->cairo());
        // The selection highlight and the caret exclude each other: a selected focused field shows
        // a highlight, an unselected one a caret after the text.
        if (focused && mSelected && !f.text.empty()) {
            NSColor::colorWithDeviceRed(0.7, 0.8, 1.0, 1)->set();
            NSRectFill(NSMakeRect(x, ty, w, textHeight));
        }
        Ref<CFStringRef> t = stringWithUTF8(f.text);
        drawStringAtPoint(t, NSMakePoint(x, ty), text);
        if (focused && !mSelected) {
            NSColor::blackColor()->set();
            NSRectFill(NSMakeRect(std::floor(x + w) + 1, ty, 1, textHeight));
        }
        context->restoreGraphicsState();
    }
    const bool defaultActs = canChooseDefault();
    for (NSInteger i = 0; i < NSInteger(mButtons.size()); ++i) {
        const NSRect r = mButtons[std::size_t(i)];
        // Only the default button can be disabled; it also gets a second outline inside the first.
        const bool acts = i != 0 || defaultActs;
        NSColor::whiteColor()->set();
        NSRectFill(r);
        outline(r, acts ? NSColor::blackColor().get() : grey.get());
        // The default button's second outline.
        if (i == 0)
            outline(NSMakeRect(r.origin.x + 1, r.origin.y + 1, r.size.width - 2, r.size.height - 2),
                    acts ? NSColor::blackColor().get() : grey.get());
        const std::string& title = mContent.buttons[std::size_t(i)];
        const NSSize ts = textSize(title, kTextSize);
        Ref<CFStringRef> t = stringWithUTF8(title);
        drawStringAtPoint(t,
                          NSMakePoint(r.origin.x + std::floor((r.size.width - ts.width) / 2),
                                      r.origin.y + std::floor((r.size.height - ts.height) / 2)),
                          acts ? text : greyText);
    }
}

void NSModalOverlay::choose(NSInteger button) {
    // Ignores -1, so Escape without a cancel button does nothing.
    if (button < 0 || button >= NSInteger(mButtons.size())) return;
    // The default button is blocked by the same test that draws it grey.
    if (button == 0 && !canChooseDefault()) return;
    NSApp->stopModalWithCode(mContent.codes[std::size_t(button)]);
}

void NSModalOverlay::focus(NSInteger field, bool selectAll) {
    // A bad index leaves the focus and the selection unchanged.
    if (field < 0 || field >= fieldCount()) return;
    mFocus = field;
    mSelected = selectAll;
    setNeedsDisplay(true);
}

void NSModalOverlay::mouseDown(NSEvent* event) {
    // Buttons are tested before fields; a click in a field puts the caret at its end, deselecting
    // its text.
    const NSPoint p = convertPointFromView(event->locationInWindow(), nullptr);
    for (NSInteger i = 0; i < NSInteger(mButtons.size()); ++i)
        if (NSPointInRect(p, mButtons[std::size_t(i)])) return choose(i);
    for (NSInteger i = 0; i < fieldCount(); ++i)
        if (NSPointInRect(p, mFields[std::size_t(i)])) return focus(i, false);
}

void NSModalOverlay::keyDown(NSEvent* event) {
    const std::string& keys = event->charactersUTF8();
    // Escape chooses the cancel button, or nothing when it is -1.
    if (keys == "\x1b") return choose(mContent.cancelButton);
    // These key strings choose the default button, subject to canChooseDefault.
    if (keys == "\r" || keys == "\n" || keys == "\x03") return choose(0);
    // Cycles through the fields, selecting the next text; with no fields focus(-1) does nothing.
    if (keys == "\t") return focus(fieldCount() > 0 ? (mFocus + 1) % fieldCount() : -1, true);
    // With no focused field, an alert's keys type nothing.
    if (mFocus < 0) return;
    std::string& text = mContent.fields[std::size_t(mFocus)].text;
    if (keys == "\x08" || keys == "\x7f") {
        // A selection is deleted whole; otherwise the last UTF-8 character goes.
        if (mSelected)
            text.clear();
        else if (!text.empty())
            text.erase(text.size() - lastCharacterLength(text, text.size()));
    } else {
        // Typed characters; control characters type nothing.
        if (keys.empty() || std::any_of(keys.begin(), keys.end(), [](char c) {
                return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
            }))
            return;
        if (mSelected) text.clear();
        text += keys;
    }
    // Any edit ends the selection, so further typing appends.
    mSelected = false;
    setNeedsDisplay(true);
}

} // namespace hx::appkit
