// Modal alerts and the save panel, and the ModalResponder that answers them.
//
// runModal runs the main run loop in the modal panel mode (a common mode)
// until an answer comes: timers and sources of the common modes go on (the
// display among them), those of the default mode alone wait for the end.
// terminate: or a window closed during the session ends it with Cancel.
//
// The ModalResponder sees each modal's texts, buttons, directory, name and
// file types. A scripted answer (a button title, a path, or cancel; after
// letting time run, if asked) comes in the session's loop. Unscripted, with
// a window shown on an X server, a person answers: the modal shows as a
// panel over that window (an alert's texts and buttons; a save panel's
// directory and name, Save and Cancel) and its session runs until a click
// on one of the buttons. Otherwise the modal answers Cancel at once: logged
// in a headless program, a failure in a test (its hook).
#pragma once

#include "platform/appkit/NSApplication.h"
#include "platform/appkit/NSString.h"

#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace hx::appkit {

struct ModalRequest {
    enum class Kind { Alert, SavePanel } kind = Kind::Alert;
    NSInteger style = 0;
    std::string messageText, informativeText;
    std::vector<std::string> buttons;
    std::string directory, name;
    std::vector<std::string> types;
};

struct ModalAnswer {
    // Person: no script, a person at the screen answers.
    enum class Kind { Button, Path, Cancel, Person } kind = Kind::Cancel;
    std::string text;         // the button's title or the path
    NSTimeInterval after = 0; // time let run first (platform clock)
    static ModalAnswer button(std::string title, NSTimeInterval after = 0) {
        return ModalAnswer{Kind::Button, std::move(title), after};
    }
    static ModalAnswer path(std::string path, NSTimeInterval after = 0) {
        return ModalAnswer{Kind::Path, std::move(path), after};
    }
    static ModalAnswer cancel(NSTimeInterval after = 0) {
        return ModalAnswer{Kind::Cancel, std::string(), after};
    }
};

class ModalResponder {
public:
    // Answers for the coming modals, in order.
    static void script(ModalAnswer answer);
    // Every modal seen since the last reset, in order.
    static const std::vector<ModalRequest>& seen();
    // Called for a modal without a scripted answer (tests fail there); by
    // default the line "Modal <kind> \"<text>\" unscripted: Cancel" is
    // logged.
    static void setUnscriptedHook(std::function<void(const ModalRequest&)> hook);
    static void reset();

    // The next answer for the request (recorded), or none.
    static bool next(const ModalRequest& request, ModalAnswer* answer);
};

// The panel of a modal a person answers, above everything in the window's
// frame view: the modal's lines of text and a row of buttons at its foot,
// the first button rightmost. A click on a button ends the modal session
// with that button's code; a click anywhere else does nothing.
class NSModalOverlay : public NSView {
    HX_OBJECT(NSModalOverlay, NSView)
public:
    static constexpr CGFloat kPanelWidth = 300;
    static constexpr CGFloat kLineHeight = 18;
    static constexpr CGFloat kButtonWidth = 80;
    static constexpr CGFloat kButtonHeight = 24;
    NSModalOverlay() = default;
    // Opens over the window; codes[i] is the session's code for buttons[i].
    static Ref<NSModalOverlay*> open(NSWindow* window, std::vector<std::string> lines,
                                     std::vector<std::string> buttons,
                                     std::vector<NSModalResponse> codes);
    // The overlay open in the window, or null.
    static NSModalOverlay* openIn(const NSView* frameView);
    const std::vector<std::string>& lines() const { return mLines; }
    const std::vector<std::string>& buttonTitles() const { return mButtons; }
    // The window point at the centre of the button.
    NSPoint centreOfButton(NSInteger index) const;
    bool isFlipped() const override { return true; }
    void drawRect(NSRect dirtyRect) override;
    void mouseDown(NSEvent* event) override;

private:
    NSRect panelRect() const;
    NSRect buttonRect(NSInteger index) const;
    std::vector<std::string> mLines, mButtons;
    std::vector<NSModalResponse> mCodes;
};

typedef NSUInteger NSAlertStyle;
enum : NSAlertStyle {
    NSAlertStyleWarning = 0,
    NSAlertStyleInformational = 1,
    NSAlertStyleCritical = 2
};

class NSAlert : public NSObject {
    HX_OBJECT(NSAlert, NSObject)
public:
    NSAlert() = default;
    NSAlertStyle alertStyle() const { return mStyle; }
    void setAlertStyle(NSAlertStyle s) { mStyle = s; }
    void setMessageText(const std::string& t) { mMessage = t; }
    void setInformativeText(const std::string& t) { mInformative = t; }
    const std::string& messageText() const { return mMessage; }
    const std::string& informativeText() const { return mInformative; }
    void addButtonWithTitle(const std::string& title) { mButtons.push_back(title); }
    const std::vector<std::string>& buttons() const { return mButtons; }
    // 1000 + the chosen button's index. Cancel (unscripted, terminate:, a
    // closed window): the button titled "Cancel", else the last one.
    NSModalResponse runModal();
    // The texts as objects, for callers by selector.
    void setMessageTextObject(CFStringRef t) { mMessage = utf8String(t); }
    void setInformativeTextObject(CFStringRef t) { mInformative = utf8String(t); }
    void addButtonWithTitleObject(CFStringRef t) { mButtons.push_back(utf8String(t)); }

private:
    NSModalResponse cancelCode() const;
    NSAlertStyle mStyle = NSAlertStyleWarning;
    std::string mMessage, mInformative;
    std::vector<std::string> mButtons;
};

class NSSavePanel : public NSObject {
    HX_OBJECT(NSSavePanel, NSObject)
public:
    NSSavePanel() = default;
    static Ref<NSSavePanel*> savePanel();
    bool canCreateDirectories() const { return mCanCreate; }
    void setCanCreateDirectories(bool b) { mCanCreate = b; }
    const std::vector<std::string>& allowedFileTypes() const { return mTypes; }
    void setAllowedFileTypes(std::vector<std::string> types) { mTypes = std::move(types); }
    // Paths of the other system.
    const std::string& directory() const { return mDirectory; }
    void setDirectoryURL(CFURLRef url);
    void setDirectory(const std::string& path) { mDirectory = path; }
    const std::string& nameFieldStringValue() const { return mName; }
    void setNameFieldStringValue(const std::string& name) { mName = name; }
    void setNameFieldStringValueObject(CFStringRef name) { mName = utf8String(name); }
    // 1 (saved: URL holds the file) or 0 (cancelled).
    NSModalResponse runModal();
    // The chosen file, with the first allowed extension when it has none
    // of them; nil before a save.
    Ref<CFURLRef> URL() const;
    const std::string& path() const { return mPath; }

private:
    bool mCanCreate = false;
    std::vector<std::string> mTypes;
    std::string mDirectory, mName, mPath;
};

} // namespace hx::appkit
