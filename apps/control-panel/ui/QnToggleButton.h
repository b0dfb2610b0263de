// Picture buttons: the two-state toggle button (and its numbered select
// variant and the effect panes' on/off button), which show one picture per
// state and a separate one while inactive, and act on the release.
#pragma once

#include "apps/control-panel/ui/PanelSupport.h"

class QnToggleButton : public NSButton {
    HX_OBJECT(QnToggleButton, NSButton)
public:
    QnToggleButton() = default;
    bool initWithFrame(NSRect frame) override;

    void setState(NSInteger state) override;
    std::int64_t state() const { return _state; }
    void mouseDown(NSEvent*) override {}
    void mouseUp(NSEvent* event) override;
    void setImage(NSImage* image) override;
    void setPicturesInactiveOnOff(NSImage* inactive, NSImage* on, NSImage* off);
    void setEnabled(bool enabled) override;
    // Draws its own inactive look: not dimmed again while off (a view that
    // holds it and is dimmed still dims it).
    bool isDimmed() const override { return false; }
    void setOn(bool on);
    bool on() const { return _on; }
    bool active() const { return _active; }
    void setAcceptsMouseEvents(bool accepts) { _acceptsMouseEvents = accepts; }
    bool acceptsMouseEvents() const { return _acceptsMouseEvents; }
    // The picture shown now: the inactive one (else the off one) while the
    // view holding the button puts it out of use, else the state's.
    NSImage* shownImage() const;
    void drawRect(NSRect dirtyRect) override;
    // Shows the inactive picture in place of the state's (the state and
    // what a click does stay); false shows the state's picture again.
    void showInactiveLook(bool inactive) {
        NSButton::setImage(inactive ? _deactImage : (_state == 1 ? _onImage : _offImage));
    }

    virtual void savePrefsTo(CFMutableDictionaryRef store);
    virtual void readPrefsFrom(CFDictionaryRef store);

protected:
    std::int64_t _state = 0;
    NSImage* _image = nullptr;
    NSImage* _deactImage = nullptr;
    NSImage* _offImage = nullptr;
    NSImage* _onImage = nullptr;
    bool _active = true;
    bool _on = true;
    bool _acceptsMouseEvents = true;
};

class QnSelectButton : public QnToggleButton {
    HX_OBJECT(QnSelectButton, QnToggleButton)
public:
    QnSelectButton() = default;
    void setNumber(std::int32_t number);
    void setNumberAsObj(id number);
    std::int32_t number() const { return _number; }
    void setSelectImageOnAndOff(NSImage* on, NSImage* off);
    void readPrefsFrom(CFDictionaryRef store) override;

private:
    std::int32_t _number = 0;
};

class QnOnOffButton : public QnToggleButton {
    HX_OBJECT(QnOnOffButton, QnToggleButton)
public:
    QnOnOffButton() = default;
    // The active flag alone: clicks and setOn: follow it, the picture does
    // not change.
    void setActivated(bool activated) { _active = activated; }
};
