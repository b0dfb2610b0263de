/*
 * Sets up the panel's text and image views. The level and send readouts are small yellow-on-black
 * text that cannot be edited, and send readouts start hidden. The value field refuses to start
 * editing and keeps its text in the preferences under its tag. Labels use the shared caption
 * colour. The simple image draws its inactive picture only when its holding populated image view
 * asks for it.
 */
#include "apps/control-panel/ui/QnLevelDisplay.h"

#include "apps/control-panel/ui/QnPopulatedImageView.h"

#include <syslog.h>

using namespace hx::appkit;

HX_CLASS(QnLevelDisplay)
HX_METHOD(QnLevelDisplay, "level", level)
HX_METHOD(QnLevelDisplay, "setLevel:", setLevel)
HX_CLASS(QnSendDisplay)
HX_METHOD(QnSendDisplay, "setVisible:", setVisible)
HX_CLASS(QnEditableField)
HX_METHOD(QnEditableField, "setEditable:", setEditableFlag)
HX_METHOD(QnEditableField, "editable", editable)
HX_METHOD(QnEditableField, "value", value)
HX_METHOD(QnEditableField, "setValue:", setValue)
HX_METHOD(QnEditableField, "savePrefsTo:", savePrefsTo)
HX_METHOD(QnEditableField, "readPrefsFrom:", readPrefsFrom)
HX_CLASS(QnEffectControl)
HX_CLASS(QnLabel)
HX_CLASS(QnSimpleImage)
HX_METHOD(QnSimpleImage, "setState:", setState)
HX_METHOD(QnSimpleImage, "enabled", enabled)
HX_METHOD(QnSimpleImage, "isEnabled", enabled)

namespace panel {
Ref<NSColor*> captionColour() {
    // The caption colour is given as 8-bit components scaled to 0-1, fully opaque.
    return NSColor::colorWithCalibratedRed(159.0 / 255, 170.0 / 255, 226.0 / 255, 1.0);
}
} // namespace panel

// ---- QnLevelDisplay

bool QnLevelDisplay::initWithFrame(NSRect frame) {
    if (!NSTextField::initWithFrame(frame)) return false;
    setFont(NSFont::fontWithName(CFSTR("Arial"), 9.0));
    setAlignment(NSTextAlignmentCenter);
    setTextColor(NSColor::yellowColor());
    setBackgroundColor(NSColor::blackColor());
    setDrawsBackground(true);
    setBordered(false);
    setEditable(false);
    setSelectable(false);
    return true;
}

bool QnSendDisplay::initWithFrame(NSRect frame) {
    if (!QnLevelDisplay::initWithFrame(frame)) return false;
    // A send readout stays hidden until setVisible shows it.
    NSTextField::setHidden(true);
    return true;
}

void QnSendDisplay::setVisible(bool visible) {
    NSTextField::setHidden(!visible);
}

// ---- QnEditableField

bool QnEditableField::initWithFrame(NSRect frame) {
    if (!NSTextField::initWithFrame(frame)) return false;
    setEditable(false);
    setEnabled(false);
    setSelectable(false);
    setFont(NSFont::fontWithName(CFSTR("Arial"), kReadoutTextSize));
    setAlignment(NSTextAlignmentCenter);
    setBordered(false);
    setTextColor(NSColor::whiteColor());
    setBackgroundColor(NSColor::clearColor());
    setDrawsBackground(false);
    return true;
}

// Keeps _editable in step with the text field's own editable state.
void QnEditableField::setEditableFlag(bool editable) {
    setEditable(editable);
    _editable = editable;
}

// Always refuses to start editing and logs a warning, so editing never begins even after
// setEditable with true.
bool QnEditableField::textShouldBeginEditing(id) {
    syslog(LOG_WARNING, "textShouldBeginEditing");
    return false;
}

void QnEditableField::savePrefsTo(CFMutableDictionaryRef store) {
    // The field's text is stored under its tag, and readPrefsFrom restores it only when a string
    // is found there.
    Ref<CFStringRef> text = stringValue();
    panel::storePrefs(store, tag(), panel::kPrefValue, text.get());
}

void QnEditableField::readPrefsFrom(CFDictionaryRef store) {
    if (CFStringRef text = panel::prefString(panel::prefsFor(store, tag()), panel::kPrefValue))
        setStringValue(text);
}

// ---- QnSimpleImage

void QnSimpleImage::drawRect(NSRect dirtyRect) {
    auto* holder = dynamic_cast<const QnPopulatedImageView*>(superview());
    // The inactive picture is drawn over the whole bounds only when there is one, the superview is
    // a QnPopulatedImageView and that view reports the inactive look for this image. Every other
    // case draws normally.
    if (!inactiveImage || !holder || !holder->showsInactiveLook(this))
        return NSImageView::drawRect(dirtyRect);
    inactiveImage->drawInRect(bounds(), NSZeroRect, NSCompositeSourceOver, 1.0, true, nullptr);
}

// ---- QnLabel

bool QnLabel::initWithFrame(NSRect frame) {
    // Caption label: left-aligned 14-point Arial in the caption colour, with no border or
    // background.
    if (!NSTextField::initWithFrame(frame)) return false;
    setEditable(false);
    setEnabled(true);
    setBordered(false);
    setAlignment(NSTextAlignmentLeft);
    setFont(NSFont::fontWithName(CFSTR("Arial"), 14.0));
    setTextColor(panel::captionColour());
    setBackgroundColor(NSColor::clearColor());
    setDrawsBackground(false);
    return true;
}
