// The monitor mix: one position from 0 to 32,767 between monitoring the
// inputs and the computer's playback. QnMonMixView is the mixer's passive
// indicator of the position the unit reports; QnMonMixSlider is the
// trackless slider a person drags, Command-clicks to centre or wheels.
#pragma once

#include "apps/control-panel/ui/PanelSupport.h"

class QnMonMixView : public NSControl {
    HX_OBJECT(QnMonMixView, NSControl)
public:
    // The position at which the indicator touches the right end.
    static constexpr double kDivisor = 32639.0;

    QnMonMixView() = default;
    // The platform control's own value is not set.
    void setIntValue(std::int32_t v);
    std::int32_t value() const { return _value; }
    NSSize indexSize() const { return _indexSize; }
    void setIndexSize(NSSize s) { _indexSize = s; }
    // Where the indicator is drawn (the view's coordinates).
    NSRect indexRect() const;
    static NSImage* indexImage();
    void drawRect(NSRect dirtyRect) override;

private:
    std::int32_t _value = 0;
    NSSize _indexSize{};
};

class QnMonMixSliderCell : public NSSliderCell {
    HX_OBJECT(QnMonMixSliderCell, NSSliderCell)
public:
    QnMonMixSliderCell();
    void drawBarInside(NSRect, bool) override {}
    void drawKnob(NSRect knobRect) override;
    // Where the knob picture goes for the knob rectangle.
    static NSRect knobPictureRect(NSRect knobRect, NSSize picture);
    static NSImage* knobImage();
    // The cell class of the slider.
    static hx::appkit::Class cellClass();
};

class QnMonMixSlider : public NSSlider {
    HX_OBJECT(QnMonMixSlider, NSSlider)
public:
    static constexpr std::int32_t kCentre = 0x3FFF;

    QnMonMixSlider() = default;
    bool initWithFrame(NSRect frame) override;
    void setEnabled(bool enabled) override;
    // Draws its own inactive look: not dimmed again while off (a view that
    // holds it and is dimmed still dims it).
    bool isDimmed() const override { return false; }
    void setOn(bool on);
    bool on() const { return _on; }
    bool active() const { return _active; }
    void mouseDown(NSEvent* event) override;
    void scrollWheel(NSEvent* event) override;
    virtual void savePrefsTo(CFMutableDictionaryRef store);
    virtual void readPrefsFrom(CFDictionaryRef store);
    bool becomeFirstResponder() override;
    bool resignFirstResponder() override;
    void setNeedsDisplayInRect(NSRect rect) override;
    void drawRect(NSRect dirtyRect) override;

private:
    void applyEnabled();
    bool _active = true;
    bool _on = true;
};
