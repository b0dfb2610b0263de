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
// fields for the name and the folder, Save and Cancel) and its session runs
// until one of the buttons is chosen (a click, Return, Escape). A test's
// hand answers at the same panel. Otherwise the modal answers Cancel at
// once: logged in a headless program, a failure in a test (its hook).
//
// The save panel saves under the typed name in the typed folder (a path of
// the other system, made on Save when it is missing and the panel may
// create directories; otherwise Save does not act); the first allowed
// extension is added to a name that has none of them.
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
    // Person: no script, a person at the screen answers. Hand: the test's
    // own hand at the window, acting on the modal's panel.
    enum class Kind { Button, Path, Cancel, Person, Hand } kind = Kind::Cancel;
    std::string text;         // the button's title or the path
    NSTimeInterval after = 0; // time let run first (platform clock)
    std::function<void()> hand;
    static ModalAnswer button(std::string title, NSTimeInterval after = 0) {
        return ModalAnswer{Kind::Button, std::move(title), after, {}};
    }
    static ModalAnswer path(std::string path, NSTimeInterval after = 0) {
        return ModalAnswer{Kind::Path, std::move(path), after, {}};
    }
    static ModalAnswer cancel(NSTimeInterval after = 0) {
        return ModalAnswer{Kind::Cancel, std::string(), after, {}};
    }
    // The modal shows its panel over the main window as it does for a
    // person, and `hand` runs in its session (after `after` seconds) to
    // answer it there: through a test driver, keys and clicks. A session the
    // hand leaves open ends with Cancel, the line "Modal <kind> \"<text>\"
    // left open: Cancel" logged.
    static ModalAnswer byHand(std::function<void()> hand, NSTimeInterval after = 0) {
        return ModalAnswer{Kind::Hand, std::string(), after, std::move(hand)};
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
// frame view, centred: its texts, its fields and a row of buttons at its
// foot. Each text is one or more lines: "\n" breaks the line and a line
// wider than the panel wraps at a word (a word wider than a line at a
// character); the panel grows to hold every line, in height, then in
// width, up to the window (lines the window cannot hold end in "…"). The
// first text is the message, a size larger than the others.
//
// Buttons run right to left from the first, each as wide as its centred
// caption needs (at least kButtonWidth). The first is the default: Return
// chooses it, unless a field is empty or the modal does not accept the
// fields' texts (then neither Return nor a click on it acts, and it is
// drawn grey). Escape chooses the cancel button, when
// there is one. A field is a caption and a line of text: the first field
// has the keys at first, its text all selected (typing replaces it);
// Tab moves them to the next field (its text selected), a click puts them
// at the end of the field clicked; Backspace or Delete takes the
// selection or the last character. A click on a button that can act ends
// the modal session with its code; a click anywhere else does nothing.
class NSModalOverlay : public NSView {
    HX_OBJECT(NSModalOverlay, NSView)
public:
    static constexpr CGFloat kPanelWidth = 340;
    static constexpr CGFloat kMargin = 14;
    static constexpr CGFloat kGap = 8;
    static constexpr CGFloat kButtonWidth = 80;
    static constexpr CGFloat kButtonHeight = 24;
    static constexpr CGFloat kFieldHeight = 22;
    static constexpr CGFloat kMessageSize = 13;
    static constexpr CGFloat kTextSize = 12;

    struct Field {
        std::string caption, text;
    };
    struct Content {
        std::vector<std::string> texts;
        std::vector<Field> fields;
        std::vector<std::string> buttons;
        std::vector<NSModalResponse> codes; // codes[i] ends the session for buttons[i]
        NSInteger cancelButton = -1;        // the button Escape chooses; -1 none
        // Whether the fields' texts (none empty) let the default button act;
        // none: any.
        std::function<bool(const std::vector<std::string>&)> accepts;
    };

    NSModalOverlay() = default;
    // Opens over the window (null without one).
    static Ref<NSModalOverlay*> open(NSWindow* window, Content content);
    // The overlay open in the window, or null.
    static NSModalOverlay* openIn(const NSView* frameView);

    // The lines as laid out, and where each is drawn (the box of its text),
    // in the overlay's flipped coordinates, as the panel, buttons and
    // fields' boxes are.
    const std::vector<std::string>& lines() const { return mLines; }
    NSRect lineRect(NSInteger index) const;
    NSRect panelRect() const { return mPanel; }
    const std::vector<std::string>& buttonTitles() const { return mContent.buttons; }
    NSRect buttonRect(NSInteger index) const;
    // The window point at the centre of the button.
    NSPoint centreOfButton(NSInteger index) const;
    NSInteger fieldCount() const { return NSInteger(mContent.fields.size()); }
    NSRect fieldRect(NSInteger index) const;
    const std::string& fieldText(NSInteger index) const;
    NSInteger focusedField() const { return mFocus; }
    // Whether the default button can act: no field empty, and the texts
    // accepted.
    bool canChooseDefault() const;

    bool isFlipped() const override { return true; }
    void drawRect(NSRect dirtyRect) override;
    void mouseDown(NSEvent* event) override;
    void keyDown(NSEvent* event) override;

private:
    struct Line {
        std::string text;
        CGFloat size;
        NSRect box;
    };
    void layout();
    void choose(NSInteger button);
    void focus(NSInteger field, bool selectAll);
    Content mContent;
    std::vector<std::string> mLines;
    std::vector<Line> mLaidOut;
    std::vector<NSRect> mButtons, mFields;
    NSRect mPanel{};
    CGFloat mCaptionWidth = 0;
    NSInteger mFocus = -1;
    bool mSelected = false;
};

// Lays out text in lines no wider than width at the font size: "\n"
// breaks the line, a line too wide breaks after its last word that fits
// (a word too wide alone, after its last character that fits).
std::vector<std::string> wrapText(const std::string& text, CGFloat size, CGFloat width);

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
