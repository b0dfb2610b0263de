// The knob family: slider controls drawn as one frame picture out of a set,
// chosen by the value, that follow vertical drags (one point one unit) and
// the scroll wheel, report every change to their target, can show their
// value as a text of a table, reset to a default and keep their value in
// the view preferences.
//
// A range whose maximum is not above its minimum (an empty or one-entry
// table) shows frame 0 and ignores the wheel, as does a knob without width.
#pragma once

#include "apps/control-panel/ui/PanelSupport.h"

#include <array>

// The pictures of one variant, loaded once and shared by its cells.
struct QnKnobPictures {
    std::array<NSImage*, 21> frames{};
    NSImage* disabled = nullptr;
    std::int32_t count = 21;
};

class QnKnobCell : public NSSliderCell {
    HX_OBJECT(QnKnobCell, NSSliderCell)
public:
    QnKnobCell();

    // The frame number the value shows (0 to the last frame).
    virtual std::int32_t frameForValue() const;
    void drawWithFrame(NSRect frame, NSView* view) override;
    bool startTrackingAt(NSPoint point, NSView* view) override;
    bool continueTracking(NSPoint last, NSPoint point, NSView* view) override;
    void moveToPoint(NSPoint point);
    bool isVertical() const override { return true; }
    hx::appkit::NSControlSize controlSize() const override {
        return hx::appkit::NSControlSizeRegular;
    }
    std::string stringValueUTF8() const override;
    static bool prefersTrackingUntilMouseUp() { return true; }

    NSImage* frameImage(std::int32_t i) const;
    NSImage* disabledImage() const { return _knobImageDis; }
    std::int32_t numFrames() const { return _numFrames; }

protected:
    void takePictures(const QnKnobPictures& p);

    std::array<NSImage*, 21> _knobImage{};
    NSImage* _knobImageDis = nullptr;
    std::int32_t _numFrames = 21;
    double _lastYPos = 0;
};

class QnKnob : public NSSlider {
    HX_OBJECT(QnKnob, NSSlider)
public:
    QnKnob() = default;
    bool initWithFrame(NSRect frame) override;
    void initializeWithCell(NSCell* cell);
    // The cell class of the variant.
    virtual Ref<QnKnobCell*> makeKnobCell() const;

    void setValues(CFArrayRef values);
    CFArrayRef values() const { return _values.get(); }
    // The table's entry for the value (the empty text outside the table),
    // else the value in decimal.
    std::string stringValueText() const;
    Ref<CFStringRef> stringValue() const;
    void setDefaultValue(std::int64_t value);
    void setCurValue(std::int64_t value);
    std::int64_t curValue() const { return _curValue; }
    std::int64_t defaultValue() const { return _defaultValue; }
    void resetToDefault();
    virtual void resetEffects();

    void setEnabled(bool enabled) override;
    // Draws its own inactive look: not dimmed again while off (a view that
    // holds it and is dimmed still dims it).
    bool isDimmed() const override { return false; }
    bool isEnabled() const { return _active; }
    bool active() const { return _active; }
    void setActive(bool active) { _active = active; }
    void setOn(bool on) { _on = on; }
    bool on() const { return _on; }

    virtual void savePrefsTo(CFMutableDictionaryRef store);
    virtual void readPrefsFrom(CFDictionaryRef store);

    void mouseDown(NSEvent* event) override;
    void scrollWheel(NSEvent* event) override;
    void drawRect(NSRect dirtyRect) override;
    void setNeedsDisplayInRect(NSRect rect) override;
    bool becomeFirstResponder() override;
    bool resignFirstResponder() override;

private:
    bool _active = true;
    bool _on = true;
    Ref<CFArrayRef> _values;
    std::int64_t _curValue = 0;
    std::int64_t _defaultValue = 0;
};

// ---- The variants

class QnSendKnobCell : public QnKnobCell {
    HX_OBJECT(QnSendKnobCell, QnKnobCell)
public:
    QnSendKnobCell();
    static const QnKnobPictures& pictures();
};
class QnSendKnob : public QnKnob {
    HX_OBJECT(QnSendKnob, QnKnob)
public:
    bool initWithFrame(NSRect frame) override;
    Ref<QnKnobCell*> makeKnobCell() const override;
};
class QnMasterKnob : public QnSendKnob {
    HX_OBJECT(QnMasterKnob, QnSendKnob)
public:
    void resetEffects() override {}
};

class QnSendGreyKnobCell : public QnKnobCell {
    HX_OBJECT(QnSendGreyKnobCell, QnKnobCell)
public:
    QnSendGreyKnobCell();
    static const QnKnobPictures& pictures();
};
class QnSendGreyKnob : public QnKnob {
    HX_OBJECT(QnSendGreyKnob, QnKnob)
public:
    Ref<QnKnobCell*> makeKnobCell() const override;
    void resetEffects() override {}
};

class QnSmallEffectKnobCell : public QnKnobCell {
    HX_OBJECT(QnSmallEffectKnobCell, QnKnobCell)
public:
    QnSmallEffectKnobCell();
    static const QnKnobPictures& pictures();
};
class QnSmallEffectKnob : public QnKnob {
    HX_OBJECT(QnSmallEffectKnob, QnKnob)
public:
    Ref<QnKnobCell*> makeKnobCell() const override;
};

class QnBigEffectKnobCell : public QnKnobCell {
    HX_OBJECT(QnBigEffectKnobCell, QnKnobCell)
public:
    QnBigEffectKnobCell();
    static const QnKnobPictures& pictures();
    void drawWithFrame(NSRect frame, NSView* view) override {
        QnKnobCell::drawWithFrame(frame, view);
    }
};
class QnBigEffectKnob : public QnKnob {
    HX_OBJECT(QnBigEffectKnob, QnKnob)
public:
    Ref<QnKnobCell*> makeKnobCell() const override;
};

// Five positions, frames in reverse order: value 0 shows the fifth picture.
class QnTypeDialCell : public QnKnobCell {
    HX_OBJECT(QnTypeDialCell, QnKnobCell)
public:
    QnTypeDialCell();
    static const QnKnobPictures& pictures();
    std::int32_t frameForValue() const override;
};
class QnTypeDial : public QnKnob {
    HX_OBJECT(QnTypeDial, QnKnob)
public:
    bool initWithFrame(NSRect frame) override;
    Ref<QnKnobCell*> makeKnobCell() const override;
    void readPrefsFrom(CFDictionaryRef store) override { QnKnob::readPrefsFrom(store); }
};
