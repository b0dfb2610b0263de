#include "apps/control-panel/ui/QnToggleButton.h"

#include "apps/control-panel/ui/QnPopulatedImageView.h"

#include <algorithm>

using namespace hx::appkit;

HX_CLASS(QnToggleButton)
HX_PANEL_OBJECT_NAME(QnToggleButton)
HX_METHOD(QnToggleButton, "state", state)
HX_METHOD(QnToggleButton, "setPicturesInactive:on:off:", setPicturesInactiveOnOff)
HX_METHOD(QnToggleButton, "setOn:", setOn)
HX_METHOD(QnToggleButton, "on", on)
HX_METHOD(QnToggleButton, "setAcceptsMouseEvents:", setAcceptsMouseEvents)
HX_METHOD(QnToggleButton, "savePrefsTo:", savePrefsTo)
HX_METHOD(QnToggleButton, "readPrefsFrom:", readPrefsFrom)
HX_CLASS(QnSelectButton)
HX_METHOD(QnSelectButton, "setNumber:", setNumber)
HX_METHOD(QnSelectButton, "setNumberAsObj:", setNumberAsObj)
HX_METHOD(QnSelectButton, "setSelectImageOn:andOff:", setSelectImageOnAndOff)
HX_CLASS(QnOnOffButton)
HX_METHOD(QnOnOffButton, "setActivated:", setActivated)

// ---- QnToggleButton

bool QnToggleButton::initWithFrame(NSRect frame) {
    if (!NSButton::initWithFrame(frame)) return false;
    _state = 0;
    _active = _on = _acceptsMouseEvents = true;
    _image = _offImage;
    setButtonType(NSButtonTypeToggle);
    setAlternateImage(nullptr);
    setBordered(false);
    NSButton::setImage(_image);
    return true;
}

void QnToggleButton::setState(NSInteger state) {
    _state = state;
    _image = state == 1 ? _onImage : _offImage;
    NSButton::setImage(_image);
}

void QnToggleButton::setImage(NSImage* image) {
    _image = image;
    NSButton::setImage(image);
}

void QnToggleButton::setPicturesInactiveOnOff(NSImage* inactive, NSImage* on, NSImage* off) {
    _deactImage = inactive;
    _onImage = on;
    _offImage = off;
    setImage(on);
}

void QnToggleButton::setEnabled(bool enabled) {
    _active = enabled;
    NSButton::setImage(_on && _active ? _image : _deactImage);
    NSButton::setEnabled(enabled);
}

void QnToggleButton::setOn(bool on) {
    if (_active) _on = on; // an inactive button keeps its earlier _on
}

NSImage* QnToggleButton::shownImage() const {
    auto* holder = dynamic_cast<const QnPopulatedImageView*>(superview());
    if (!holder || !holder->showsInactiveLook(this)) return image();
    // A button without an inactive picture (a select button) shows its off one.
    return _deactImage ? _deactImage : _offImage ? _offImage : image();
}

void QnToggleButton::drawRect(NSRect dirtyRect) {
    NSImage* shown = shownImage();
    if (shown == image() || !shown) return NSButton::drawRect(dirtyRect);
    // The inactive picture in the state's place, fitted and centred as the
    // cell fits the state's; the state's picture stays the button's.
    const NSRect frame = bounds();
    const NSSize s = shown->size();
    if (!(s.width > 0 && s.height > 0)) return;
    const CGFloat scale = std::min(frame.size.width / s.width, frame.size.height / s.height);
    const CGFloat w = s.width * scale, h = s.height * scale;
    shown->drawInRect(NSMakeRect((frame.size.width - w) / 2, (frame.size.height - h) / 2, w, h),
                      NSZeroRect, NSCompositeSourceOver, 1.0, true, nullptr);
}

void QnToggleButton::mouseUp(NSEvent* event) {
    if (!superview()) return;
    const NSPoint p = superview()->convertPointFromView(event->locationInWindow(), nullptr);
    if (!_on || !_active || !_acceptsMouseEvents || !NSPointInRect(p, frame())) return;
    // The click shows the new state's picture; _image stays as it was.
    if (_state == 1) {
        _state = 0;
        NSButton::setImage(_offImage);
    } else {
        _state = 1;
        NSButton::setImage(_onImage);
    }
    panel::sendToTarget(this);
}

void QnToggleButton::savePrefsTo(CFMutableDictionaryRef store) {
    Ref<CFNumberRef> v = numberWithInt(std::int32_t(_state));
    panel::storePrefs(store, tag(), panel::kPrefState, v.get());
}

void QnToggleButton::readPrefsFrom(CFDictionaryRef store) {
    // Read as a boolean: a stored 2 restores the on state.
    if (std::optional<double> v =
            panel::prefNumber(panel::prefsFor(store, tag()), panel::kPrefState))
        setState(*v != 0 ? 1 : 0);
}

// ---- QnSelectButton

void QnSelectButton::setNumber(std::int32_t number) {
    _number = number;
    // The per-number picture tables hold no pictures: all three empty.
    _onImage = _offImage = _deactImage = nullptr;
    setState(_state);
}

void QnSelectButton::setNumberAsObj(id number) {
    setNumber(hx::appkit::intValue(number));
}

void QnSelectButton::setSelectImageOnAndOff(NSImage* on, NSImage* off) {
    _onImage = on;
    _offImage = off;
    setState(_state);
}

void QnSelectButton::readPrefsFrom(CFDictionaryRef store) {
    if (!store) return; // no preferences of this version: the built state stays
    QnToggleButton::readPrefsFrom(store);
    // A restored select is carried out again.
    if (action() && target() && _state != 0) panel::sendToTarget(this);
}
