// The fader: a slider whose position indexes a table of level texts (entry
// 0 at the top), drawn with the panel's track, fill and handle pictures;
// it follows the pointer (the cell's default tracking), the wheel, and a
// Command-click back to its reset position, and keeps its position in the
// view preferences.
#pragma once

#include "apps/control-panel/ui/PanelSupport.h"

class QnLevelSliderCell : public NSSliderCell {
    HX_OBJECT(QnLevelSliderCell, NSSliderCell)
public:
    QnLevelSliderCell();
    hx::appkit::NSControlSize controlSize() const override {
        return hx::appkit::NSControlSizeRegular;
    }
    void setControlSize(hx::appkit::NSControlSize) override {}
    NSInteger numberOfTickMarks() const override { return 0; }
    void setNumberOfTickMarks(NSInteger) override {}
    hx::appkit::NSCellHitResult hitTestForEvent(NSEvent*, NSRect, NSView*) override {
        return hx::appkit::NSCellHitTrackableArea;
    }
    std::string stringValueUTF8() const override;
    void drawBarInside(NSRect rect, bool flipped) override;
    void drawKnob(NSRect knobRect) override;
    void setValueField(NSTextField* field) { _valueField = field; }
    NSTextField* valueField() const { return _valueField; }

    // The class-wide pictures.
    static NSImage* trackLeftImage();
    static NSImage* trackFillImage();
    static NSImage* trackRightImage();
    static NSImage* trackFillVImage();
    static NSImage* barLowImage();
    static NSImage* knobActImage();
    static NSImage* knobGrayImage();

private:
    bool controlEnabled() const;
    NSTextField* _valueField = nullptr; // not held
};

class QnLevelSlider : public NSSlider {
    HX_OBJECT(QnLevelSlider, NSSlider)
public:
    // Where a Command-click and a missing preference put the fader.
    static constexpr double kResetPosition = 120.0;

    QnLevelSlider() = default;
    bool initWithFrame(NSRect frame) override;

    void setValues(CFArrayRef values);
    CFArrayRef values() const { return _values.get(); }
    std::string stringValueText() const;
    Ref<CFStringRef> stringValue() const;
    void setCurValue(std::int64_t value);
    std::int64_t curValue() const { return _curValue; }
    void setEnabled(bool enabled) override;
    // Draws its own inactive look: not dimmed again while off (a view that
    // holds it and is dimmed still dims it).
    bool isDimmed() const override { return false; }
    void setOn(bool on);
    bool on() const { return _on; }
    bool active() const { return _active; }
    void setValueField(NSTextField* field);
    NSRect sliderCellRect() const { return mSliderCellRect; }

    virtual void savePrefsTo(CFMutableDictionaryRef store);
    virtual void readPrefsFrom(CFDictionaryRef store);

    void mouseDown(NSEvent* event) override;
    void scrollWheel(NSEvent* event) override;
    void drawRect(NSRect dirtyRect) override;
    void setNeedsDisplayInRect(NSRect rect) override;
    bool becomeFirstResponder() override;
    bool resignFirstResponder() override;

private:
    void applyEnabled();

    NSRect mSliderCellRect{};
    NSTextField* _valueField = nullptr; // not held
    bool _active = true;
    bool _on = true;
    Ref<CFArrayRef> _values;
    std::int64_t _curValue = 0;
    std::int64_t _defaultValue = 0;
};
