// The three-state picture button (off, pre, post) with a lit and an unlit
// picture set and an inactive picture, and the send selector, whose
// pictures are the same for every instance.
#pragma once

#include "apps/control-panel/ui/PanelSupport.h"

#include <array>

class QnTristateButton : public NSButton {
    HX_OBJECT(QnTristateButton, NSButton)
public:
    QnTristateButton() = default;
    bool initWithFrame(NSRect frame) override;

    // A state outside 0-2 is ignored.
    void setState(NSInteger state) override;
    std::int64_t state() const { return _state; }
    void mouseDown(NSEvent*) override {}
    void mouseUp(NSEvent* event) override;
    void setEnabled(bool enabled) override;
    bool isEnabled() const { return _active; }
    void setOn(bool on);
    bool on() const { return _on; }
    void setPictures(const std::array<NSImage*, 3>& lit, const std::array<NSImage*, 3>& unlit,
                     NSImage* disabled);

    virtual void savePrefsTo(CFMutableDictionaryRef store);
    virtual void readPrefsFrom(CFDictionaryRef store);

protected:
    void showCurrent();

    std::int64_t _state = 0;
    bool _on = true;
    std::array<NSImage*, 3> _image{};
    std::array<NSImage*, 3> _imageOff{};
    NSImage* _imageDisabled = nullptr;
    std::array<NSImage*, 3>* _curImageSet = &_image;
    bool _active = true;
};

class QnSendSelector : public QnTristateButton {
    HX_OBJECT(QnSendSelector, QnTristateButton)
public:
    QnSendSelector() = default;
    bool initWithFrame(NSRect frame) override;
};

// The peak lamp: hidden until overLoad: YES; owners that hide their
// children cannot hide or show it.
class QnPeak : public NSImageView {
    HX_OBJECT(QnPeak, NSImageView)
public:
    QnPeak() = default;
    bool initWithFrame(NSRect frame) override;
    void setHidden(bool) override {}
    void overLoad(bool over);
    static NSImage* peakImage();
};
