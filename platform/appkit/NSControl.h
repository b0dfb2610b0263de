// Controls and their cells: the image view, buttons, text fields, sliders
// and pop-up buttons.
//
// A control draws and tracks through a replaceable cell (its controlView is
// the control). The cell holds the target (not retained) and the action's
// selector text; sendAction goes through NSApp's sendAction:to:from:.
// Values: a slider's is its number, a button's its state, a field's its
// text (read the lenient way, written as "%g"). Controls are flipped, the
// image view is not.
#pragma once

#include "platform/appkit/NSFont.h"
#include "platform/appkit/NSImage.h"
#include "platform/appkit/NSView.h"

#include <string>
#include <vector>

namespace hx::appkit {

class NSControl;
class NSMenu;
class NSMenuItem;

typedef NSUInteger NSControlSize;
enum : NSControlSize { NSControlSizeRegular = 0, NSControlSizeSmall = 1, NSControlSizeMini = 2 };

typedef NSInteger NSControlStateValue;
enum : NSControlStateValue { NSControlStateValueOff = 0, NSControlStateValueOn = 1 };

typedef NSUInteger NSCellHitResult;
enum : NSCellHitResult {
    NSCellHitNone = 0,
    NSCellHitContentArea = 1,
    NSCellHitEditableTextArea = 2,
    NSCellHitTrackableArea = 4,
};

typedef NSUInteger NSTextAlignment;
enum : NSTextAlignment {
    NSTextAlignmentLeft = 0,
    NSTextAlignmentRight = 1,
    NSTextAlignmentCenter = 2
};

class NSCell : public NSObject {
    HX_OBJECT(NSCell, NSObject)
public:
    NSCell() = default;
    ~NSCell() override;

    NSView* controlView() const { return mControlView; }
    void setControlView(NSView* view) { mControlView = view; }
    id target() const { return mTarget; }
    void setTarget(id target) { mTarget = target; }
    const std::string& actionText() const { return mAction; }
    SEL action() const { return mAction.empty() ? nullptr : mAction.c_str(); }
    void setAction(SEL action) { mAction = action ? action : ""; }
    NSInteger tag() const { return mTag; }
    void setTag(NSInteger tag) { mTag = tag; }

    // The value: the cell's text unless a subclass keeps a number.
    virtual double doubleValue() const;
    virtual void setDoubleValue(double value);
    virtual std::string stringValueUTF8() const;
    virtual void setStringValueUTF8(const std::string& text);
    float floatValue() const { return float(doubleValue()); }
    std::int32_t intValue() const;
    void setFloatValue(float v) { setDoubleValue(v); }
    void setIntValue(std::int32_t v) { setDoubleValue(v); }
    Ref<CFStringRef> stringValue() const;
    void setStringValue(CFStringRef text);

    bool isEnabled() const { return mEnabled; }
    void setEnabled(bool enabled);
    bool isContinuous() const { return mContinuous; }
    void setContinuous(bool continuous) { mContinuous = continuous; }
    NSImage* image() const { return mImage; }
    void setImage(NSImage* image);
    // Virtual: a cell may keep one size whatever it is told.
    virtual NSControlSize controlSize() const { return mControlSize; }
    virtual void setControlSize(NSControlSize size) { mControlSize = size; }
    bool showsFirstResponder() const { return mShowsFirstResponder; }
    void setShowsFirstResponder(bool shows) { mShowsFirstResponder = shows; }

    virtual void drawWithFrame(NSRect frame, NSView* view);
    virtual NSCellHitResult hitTestForEvent(NSEvent* event, NSRect frame, NSView* view);

    // The settings a replacing cell takes over (target, action, tag,
    // enabled, continuous, image, size).
    virtual void takeSettingsFrom(const NSCell* other);

protected:
    void changed(); // marks the control view

private:
    NSView* mControlView = nullptr; // not held
    id mTarget = nullptr;           // not held
    std::string mAction;
    std::string mText;
    NSInteger mTag = 0;
    bool mEnabled = true;
    bool mContinuous = false;
    NSImage* mImage = nullptr; // pictures live as long as the process
    NSControlSize mControlSize = NSControlSizeRegular;
    bool mShowsFirstResponder = false;
};

class NSControl : public NSView {
    HX_OBJECT(NSControl, NSView)
public:
    NSControl() = default;
    ~NSControl() override;
    bool initWithFrame(NSRect frame) override;
    bool isFlipped() const override { return true; }

    NSCell* cell() const { return mCell; }
    // Replaces the cell; the new one takes the old one's settings.
    virtual void setCell(NSCell* cell);
    // The cell a new control of the class gets.
    virtual Ref<NSCell*> makeCell() const;

    id target() const { return mCell->target(); }
    void setTarget(id target) { mCell->setTarget(target); }
    SEL action() const { return mCell->action(); }
    void setAction(SEL action) { mCell->setAction(action); }
    NSInteger tag() const override { return mCell->tag(); }
    void setTag(NSInteger tag) override { mCell->setTag(tag); }

    double doubleValue() const { return mCell->doubleValue(); }
    float floatValue() const { return mCell->floatValue(); }
    std::int32_t intValue() const { return mCell->intValue(); }
    Ref<CFStringRef> stringValue() const { return mCell->stringValue(); }
    virtual void setDoubleValue(double v);
    void setFloatValue(float v) { setDoubleValue(v); }
    void setIntValue(std::int32_t v) { setDoubleValue(v); }
    virtual void setStringValue(CFStringRef text);
    void setStringValueUTF8(const std::string& text);

    bool isEnabled() const { return mCell->isEnabled(); }
    virtual void setEnabled(bool enabled) { mCell->setEnabled(enabled); }
    // A control that is off is drawn dimmed.
    bool isDimmed() const override { return !isEnabled(); }
    bool isContinuous() const { return mCell->isContinuous(); }
    void setContinuous(bool c) { mCell->setContinuous(c); }
    NSImage* image() const { return mCell->image(); }
    virtual void setImage(NSImage* image) { mCell->setImage(image); }
    NSControlSize controlSize() const { return mCell->controlSize(); }
    void setControlSize(NSControlSize s) { mCell->setControlSize(s); }

    // Through NSApp's sendAction:to:from:; false when nobody took it.
    bool sendAction(SEL action, id to);

    void drawRect(NSRect dirtyRect) override;

private:
    NSCell* mCell = nullptr; // held
};

// ---- Image view

class NSImageView : public NSControl {
    HX_OBJECT(NSImageView, NSControl)
public:
    NSImageView() = default;
    bool isFlipped() const override { return false; }
    // The picture fills the bounds, alike enabled or not (the display pass
    // dims a disabled one).
    void drawRect(NSRect dirtyRect) override;
    // Whether this class's drawing (the picture over whole-point bounds)
    // leaves nothing behind it showing: a subclass drawing just that may
    // answer isOpaque with it, so the display pass starts with it.
    bool pictureHidesWhatLiesBehind() const;
};

// ---- Buttons

typedef NSUInteger NSButtonType;
enum : NSButtonType {
    NSButtonTypeMomentaryLight = 0,
    NSButtonTypeToggle = 2,
    NSButtonTypeMomentaryChange = 5,
};

class NSButtonCell : public NSCell {
    HX_OBJECT(NSButtonCell, NSCell)
public:
    NSButtonCell() = default;
    double doubleValue() const override { return double(mState); }
    void setDoubleValue(double v) override { setState(NSInteger(v)); }
    std::string stringValueUTF8() const override;
    void setStringValueUTF8(const std::string& text) override;
    NSInteger state() const { return mState; }
    void setState(NSInteger state);
    NSButtonType buttonType() const { return mType; }
    void setButtonType(NSButtonType t) { mType = t; }
    bool isBordered() const { return mBordered; }
    void setBordered(bool b);
    bool isTransparent() const { return mTransparent; }
    void setTransparent(bool t);
    NSImage* alternateImage() const { return mAlternate; }
    void setAlternateImage(NSImage* image);
    const std::string& title() const { return mTitle; }
    void setTitle(const std::string& title);
    // Nothing when transparent; else the border, then the picture (the
    // alternate one when on) scaled proportionally, centred.
    void drawWithFrame(NSRect frame, NSView* view) override;
    void takeSettingsFrom(const NSCell* other) override;

private:
    NSInteger mState = 0;
    NSButtonType mType = NSButtonTypeMomentaryLight;
    bool mBordered = true;
    bool mTransparent = false;
    NSImage* mAlternate = nullptr;
    std::string mTitle;
};

class NSButton : public NSControl {
    HX_OBJECT(NSButton, NSControl)
public:
    NSButton() = default;
    Ref<NSCell*> makeCell() const override;
    NSButtonCell* buttonCell() const;
    NSInteger state() const;
    virtual void setState(NSInteger state);
    void setButtonType(NSButtonType t);
    bool isBordered() const;
    void setBordered(bool b);
    bool isTransparent() const;
    void setTransparent(bool t);
    void setAlternateImage(NSImage* image);
    NSImage* alternateImage() const;
    void setTitle(const std::string& title);
    // A release inside an enabled button sends the action (no state change).
    void mouseDown(NSEvent* event) override;
    void mouseUp(NSEvent* event) override;

private:
    bool mPressed = false;
};

// ---- Text fields

class NSTextFieldCell : public NSCell {
    HX_OBJECT(NSTextFieldCell, NSCell)
public:
    NSTextFieldCell();
    void drawWithFrame(NSRect frame, NSView* view) override;
    void takeSettingsFrom(const NSCell* other) override;

    bool editable = false;
    bool selectable = false;
    bool bordered = false;
    bool drawsBackground = false;
    Ref<NSColor*> backgroundColor;
    Ref<NSColor*> textColor;
    NSFont* font = nullptr;
    NSTextAlignment alignment = NSTextAlignmentLeft;
};

class NSTextField : public NSControl {
    HX_OBJECT(NSTextField, NSControl)
public:
    NSTextField() = default;
    Ref<NSCell*> makeCell() const override;
    NSTextFieldCell* fieldCell() const;
    void setStringValueFromCString(const char* text);

    bool isEditable() const;
    void setEditable(bool e);
    bool isSelectable() const;
    void setSelectable(bool s);
    bool isBordered() const;
    void setBordered(bool b);
    bool drawsBackground() const;
    void setDrawsBackground(bool d);
    void setBackgroundColor(NSColor* c);
    void setTextColor(NSColor* c);
    NSColor* textColor() const;
    NSColor* backgroundColor() const;
    void setFont(NSFont* font);
    NSFont* font() const;
    NSTextAlignment alignment() const;
    void setAlignment(NSTextAlignment a);

    // Editing never begins (there is no field editor): a click on an
    // enabled editable field only asks this.
    virtual bool textShouldBeginEditing(id text);
    void mouseDown(NSEvent* event) override;
    bool acceptsFirstResponder() override;
};

// ---- Sliders

typedef NSUInteger NSSliderType;
enum : NSSliderType { NSSliderTypeLinear = 0, NSSliderTypeCircular = 1 };

class NSSliderCell : public NSCell {
    HX_OBJECT(NSSliderCell, NSCell)
public:
    // The knob's thickness along the track, in points.
    static constexpr CGFloat kKnobThickness = 21;

    NSSliderCell() = default;
    double doubleValue() const override { return mValue; }
    void setDoubleValue(double v) override;
    std::string stringValueUTF8() const override;
    void setStringValueUTF8(const std::string& text) override;

    double minValue() const { return mMin; }
    double maxValue() const { return mMax; }
    void setMinValue(double v);
    void setMaxValue(double v);
    NSSliderType sliderType() const { return mType; }
    void setSliderType(NSSliderType t) { mType = t; }
    // Taller than wide (the control's bounds, else the track). Virtual,
    // like the tick marks: a cell may answer for itself.
    virtual bool isVertical() const;
    virtual NSInteger numberOfTickMarks() const { return mTicks; }
    virtual void setNumberOfTickMarks(NSInteger n) { mTicks = n < 0 ? 0 : n; }
    bool allowsTickMarkValuesOnly() const { return mTicksOnly; }
    void setAllowsTickMarkValuesOnly(bool b) { mTicksOnly = b; }
    double altIncrementValue() const { return mAltIncrement; }
    void setAltIncrementValue(double v) { mAltIncrement = v; }
    CGFloat knobThickness() const { return kKnobThickness; }

    NSRect trackRect() const { return mTrackRect; }
    void setTrackRect(NSRect r) { mTrackRect = r; }
    NSRect drawingRectForBounds(NSRect bounds) const { return bounds; }
    // The knob in the track: {0, (H - K)(1 - f), W, K} vertical (flipped),
    // {(W - K) f, 0, K, H} horizontal; f the value's fraction.
    virtual NSRect knobRectFlipped(bool flipped) const;
    // The value a pointer at point (the control's coordinates) stands for.
    double valueAtPoint(NSPoint point) const;

    void drawWithFrame(NSRect frame, NSView* view) override;
    // Trackable (4) inside the frame.
    NSCellHitResult hitTestForEvent(NSEvent* event, NSRect frame, NSView* view) override;
    virtual void drawBarInside(NSRect rect, bool flipped);
    virtual void drawKnob(NSRect knobRect);

    // Tracking hooks. The default start and continue set a linear slider's
    // value from the pointer and send the action (continuous: each time;
    // else it is sent once at the release).
    virtual bool startTrackingAt(NSPoint point, NSView* view);
    virtual bool continueTracking(NSPoint last, NSPoint point, NSView* view);
    virtual void stopTracking(NSPoint last, NSPoint point, NSView* view, bool mouseIsUp);

    void takeSettingsFrom(const NSCell* other) override;

    bool _usesCustomTrackImage = false;
    // Set by the default hooks of a non-continuous slider: the release
    // sends the action.
    bool actionPendingAtRelease = false;

private:
    void trackTo(NSPoint point, NSView* view);

    double mValue = 0, mMin = 0, mMax = 1;
    NSSliderType mType = NSSliderTypeLinear;
    NSInteger mTicks = 0;
    bool mTicksOnly = false;
    double mAltIncrement = 0;
    NSRect mTrackRect{};
};

class NSSlider : public NSControl {
    HX_OBJECT(NSSlider, NSControl)
public:
    NSSlider() = default;
    Ref<NSCell*> makeCell() const override;
    NSSliderCell* sliderCell() const;
    void setCell(NSCell* cell) override;
    double minValue() const;
    double maxValue() const;
    void setMinValue(double v);
    void setMaxValue(double v);
    bool isVertical() const;
    NSSliderType sliderType() const;
    void setSliderType(NSSliderType t);
    void setNumberOfTickMarks(NSInteger n);
    void setAllowsTickMarkValuesOnly(bool b);
    void setAltIncrementValue(double v);
    // The slider cell's (0, NO, 0 under another cell).
    NSInteger numberOfTickMarks() const;
    bool allowsTickMarkValuesOnly() const;
    double altIncrementValue() const;

    // Asks the cell's hit test; tracks on its trackable bit only.
    void mouseDown(NSEvent* event) override;
    void mouseDragged(NSEvent* event) override;
    void mouseUp(NSEvent* event) override;

private:
    bool mTracking = false;
    NSPoint mLast;
};

// ---- Pop-up buttons

class NSPopUpButton : public NSControl {
    HX_OBJECT(NSPopUpButton, NSControl)
public:
    NSPopUpButton();
    ~NSPopUpButton() override;
    NSMenu* menu() const { return mMenu; }
    void addItemWithTitle(const std::string& title);
    // Each text of the array as an item at the end; false (nothing added)
    // when the array holds anything but texts.
    bool addItemsWithTitles(CFArrayRef titles);
    void insertItemWithTitle(const std::string& title, NSInteger index);
    // The titles as objects, for callers by selector.
    void addItemWithTitleObject(CFStringRef title);
    void insertItemWithTitleObject(CFStringRef title, NSInteger index);
    void removeItemAtIndex(NSInteger index);
    void removeAllItems();
    NSInteger numberOfItems() const;
    NSMenuItem* itemAtIndex(NSInteger index) const;
    void selectItemAtIndex(NSInteger index);
    NSInteger indexOfSelectedItem() const { return mSelected; }
    std::string titleOfSelectedItem() const;
    bool autoenablesItems() const;
    void setAutoenablesItems(bool b);
    // Whether a person can choose the item: auto-enabling on, any item;
    // off, each item's own flag.
    bool canChooseItem(NSInteger index) const;
    // Selects the item and sends the action when it can be chosen.
    bool chooseItem(NSInteger index);

    double doubleValue() const { return double(mSelected); }
    void drawRect(NSRect dirtyRect) override;
    // A click opens the overlay of the items.
    void mouseDown(NSEvent* event) override;

private:
    NSMenu* mMenu = nullptr; // held
    NSInteger mSelected = -1;
};

} // namespace hx::appkit
