/*
 * Registers the tristate button, the send selector and the peak lamp with the object system's
 * method table and implements them. The tristate button shows one picture per state (0, 1, 2) from
 * whichever set, lit or unlit, _curImageSet points at, and a separate picture while inactive. A
 * release inside its frame advances the state and tells the target. The send selector fills both
 * sets from pictures loaded once and shared. The peak lamp shows its picture only while overLoad
 * is true.
 */
#include "apps/control-panel/ui/QnTristateButton.h"

#include "apps/control-panel/resources/PanelPictures.h"

using namespace hx::appkit;

HX_CLASS(QnTristateButton)
HX_PANEL_OBJECT_NAME(QnTristateButton)
HX_METHOD(QnTristateButton, "state", state)
HX_METHOD(QnTristateButton, "isEnabled", isEnabled)
HX_METHOD(QnTristateButton, "setOn:", setOn)
HX_METHOD(QnTristateButton, "on", on)
HX_METHOD(QnTristateButton, "savePrefsTo:", savePrefsTo)
HX_METHOD(QnTristateButton, "readPrefsFrom:", readPrefsFrom)
HX_CLASS(QnSendSelector)
HX_CLASS(QnPeak)
HX_METHOD(QnPeak, "overLoad:", overLoad)

namespace {

NSImage* named(const char* name) {
    hx::panel::registerPanelPictures();
    return NSImage::imageNamed(std::string(name));
}

struct SendPictures {
    std::array<NSImage*, 3> lit, unlit;
    NSImage* disabled;
};

const SendPictures& sendPictures() {
    // Index i of each set is state i's picture; state 0 is send_off_0 in both, so setOn changes
    // only states 1 and 2.
    static const SendPictures p{{named("send_off_0"), named("send_pre_1"), named("send_post_1")},
                                {named("send_off_0"), named("send_pre_0"), named("send_post_0")},
                                named("send_0")};
    return p;
}

} // namespace

// ---- QnTristateButton

bool QnTristateButton::initWithFrame(NSRect frame) {
    if (!NSButton::initWithFrame(frame)) return false;
    _state = 0;
    _on = true;
    // showCurrent dereferences this pointer, so it must point at one of this object's two arrays.
    _curImageSet = &_image;
    setButtonType(NSButtonTypeMomentaryChange);
    setAlternateImage(nullptr);
    setBordered(false);
    _active = true;
    return true;
}

void QnTristateButton::showCurrent() {
    // _state indexes the set directly, so setState and mouseUp keep it within 0-2; state 2 shows
    // (*_curImageSet)[2].
    NSButton::setImage((*_curImageSet)[std::size_t(_state)]);
}

void QnTristateButton::setState(NSInteger state) {
    if (state < 0 || state > 2) return;
    _state = state;
    if (_active) showCurrent(); // an inactive button keeps its inactive picture
}

void QnTristateButton::mouseUp(NSEvent* event) {
    if (!superview()) return;
    // The event's location is in window coordinates; converting it into the superview's
    // coordinates makes it comparable with frame(). A release outside the frame leaves the state
    // unchanged.
    const NSPoint p = superview()->convertPointFromView(event->locationInWindow(), nullptr);
    if (!_active || !NSPointInRect(p, frame())) return;
    // Wraps post back to off: (2 + 1) % 3 = 0. The picture changes before the target is told.
    _state = (_state + 1) % 3;
    showCurrent();
    panel::sendToTarget(this);
}

void QnTristateButton::setEnabled(bool enabled) {
    // The platform's enabled flag is not changed.
    _active = enabled;
    if (_active)
        showCurrent();
    else
        NSButton::setImage(_imageDisabled);
}

void QnTristateButton::setOn(bool on) {
    _on = on;
    // showCurrent runs even while inactive, so the state's picture replaces the inactive one here.
    _curImageSet = on ? &_image : &_imageOff;
    showCurrent();
}

void QnTristateButton::setPictures(const std::array<NSImage*, 3>& lit,
                                   const std::array<NSImage*, 3>& unlit, NSImage* disabled) {
    // The sets are copied in; the shown picture changes only at the next showCurrent.
    _image = lit;
    _imageOff = unlit;
    _imageDisabled = disabled;
}

void QnTristateButton::savePrefsTo(CFMutableDictionaryRef store) {
    Ref<CFNumberRef> v = numberWithInt(std::int32_t(_state));
    panel::storePrefs(store, tag(), panel::kPrefState, v.get());
}

void QnTristateButton::readPrefsFrom(CFDictionaryRef store) {
    std::optional<double> v = panel::prefNumber(panel::prefsFor(store, tag()), panel::kPrefState);
    // A missing entry leaves the state as it is; 1.7 passes the check and becomes state 1.
    if (v && *v >= 0 && *v < 3) setState(NSInteger(*v)); // setState: ignores other states
}

// ---- QnSendSelector

bool QnSendSelector::initWithFrame(NSRect frame) {
    if (!QnTristateButton::initWithFrame(frame)) return false;
    const SendPictures& p = sendPictures();
    setPictures(p.lit, p.unlit, p.disabled);
    // setPictures does not redraw, so the first state's picture is shown here.
    showCurrent();
    return true;
}

// ---- QnPeak

NSImage* QnPeak::peakImage() {
    // Loaded once and shared by every peak lamp.
    static NSImage* const image = named("Peak");
    return image;
}

bool QnPeak::initWithFrame(NSRect frame) {
    if (!NSImageView::initWithFrame(frame)) return false;
    setImage(peakImage());
    // Calls the base class directly because this class's own setHidden ignores every call.
    NSImageView::setHidden(true);
    return true;
}

void QnPeak::overLoad(bool over) {
    if (over) {
        // Set again because hiding also clears the picture.
        setImage(peakImage());
        NSImageView::setHidden(false);
    } else {
        NSImageView::setHidden(true);
        setImage(nullptr);
    }
}
