// The pan slider: -15 (left) to +15 (right), no track, a handle that turns
// blue at the centre; the wheel moves it in whole steps, a Command-click
// centres it, and it keeps its value in the view preferences.
#pragma once

#include "apps/control-panel/ui/PanelSupport.h"

class QnPanSliderCell : public NSSliderCell {
    HX_OBJECT(QnPanSliderCell, NSSliderCell)
public:
    QnPanSliderCell();
    void drawBarInside(NSRect, bool) override {}
    void drawKnob(NSRect knobRect) override;
    static NSImage* knobImage();
    static NSImage* pos0KnobImage();
};

class QnPanSlider : public NSSlider {
    HX_OBJECT(QnPanSlider, NSSlider)
public:
    QnPanSlider() = default;
    bool initWithFrame(NSRect frame) override;
    void setEnabled(bool enabled) override;
    void setOn(bool on);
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
    void applyEnabled();
    bool _active = true;
    bool _on = true;
};

// The whole-number position of a value: halves away from zero.
double panRound(double value);
