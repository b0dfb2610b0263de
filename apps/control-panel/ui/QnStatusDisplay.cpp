/*
 * Turns the device's numeric state into display text and shows it in two views. The status display
 * keeps four strings that the controller's calls refresh, and draws them from lines(). Before rate
 * and GPIO updates it asks the delegate for the product identifier. The digital input line and the
 * GPIO-based mode text appear only while that identifier belongs to the panel family. The
 * information display writes the same texts, plus clock source, versions, connection and product
 * name, into its named child labels, and empties its mutable labels when disabled.
 */
#include "apps/control-panel/ui/QnStatusDisplay.h"

#include "abi/DeviceFamilies.h"
#include "apps/control-panel/ui/ListedChildren.h"
#include "apps/control-panel/ui/QnSingleChannel.h"

#include "platform/appkit/NSFont.h"
#include "platform/appkit/NSGraphics.h"

#include <cstdio>

using namespace hx::appkit;

HX_CLASS(QnMutableLabel)

HX_CLASS(QnStatusDisplay)
HX_METHOD(QnStatusDisplay, "initWithFrame:andTag:", initWithFrameAndTag)
HX_METHOD(QnStatusDisplay, "reset", reset)
HX_METHOD(QnStatusDisplay, "updateSampleRate:sampleWidth:digitalInputStatus:", updateSampleRate)
HX_METHOD(QnStatusDisplay, "setMixerMode:", setMixerMode)
HX_METHOD(QnStatusDisplay, "updateGpioConfig:", updateGpioConfig)
HX_METHOD(QnStatusDisplay, "updateDigitalInputStatus", updateDigitalInputStatus)

HX_CLASS(QnInfosDisplay)
HX_METHOD(QnInfosDisplay, "updateFields:sampleWidth:digitalInputStatus:currentClock:", updateFields)
HX_METHOD(QnInfosDisplay, "setFirmwareVersion:", setFirmwareVersion)
HX_METHOD(QnInfosDisplay, "setDriverVersion:", setDriverVersion)
HX_METHOD(QnInfosDisplay, "setUSBConnection:", setUSBConnection)
HX_METHOD(QnInfosDisplay, "setProductString:", setProductString)
HX_METHOD(QnInfosDisplay, "updateData", updateData)

namespace {

// The panel's product family: the identifier the USB bridge matches and the
// controller's initial one, both the same model's.
constexpr DeviceFamilyMember kPanelFamily[] = {{kKorvexVendorID, kKorvexHX5100ProductID}};

} // namespace

namespace panel {

// Only the nine listed rates have text; any other, e.g. 22050, gives an empty string, so the drawn
// line shows just its label.
std::string sampleRateText(std::int32_t rate) {
    switch (rate) {
    case 32000:
        return "32kHz";
    case 44100:
        return "44.1kHz";
    case 48000:
        return "48kHz";
    case 64000:
        return "64kHz";
    case 72000:
        return "72kHz";
    case 88200:
        return "88.2kHz";
    case 96000:
        return "96kHz";
    case 176400:
        return "176.4kHz";
    case 192000:
        return "192kHz";
    default:
        return "";
    }
}

// -1 marks an unknown width and gives empty text; any other value is printed as it is, e.g. 24
// gives "24bit".
std::string sampleWidthText(std::int32_t width) {
    if (width == -1) return "";
    char text[24];
    std::snprintf(text, sizeof text, "%dbit", width);
    return text;
}

// Codes 2, 3 and -1 have their own text; every other code, 0 and 1 included, reads "No valid
// signal".
std::string digitalInputStatusText(std::int32_t status) {
    switch (status) {
    case 2:
        return "Valid signal";
    case 3:
        return "Muted signal";
    case -1:
        return "Unavailable";
    default:
        return "No valid signal";
    }
}

} // namespace panel

bool QnStatusDisplay::initWithFrameAndTag(NSRect frame, NSInteger tag) {
    if (!QnPopulatedImageView::initWithFrameAndTag(frame, tag)) return false;
    reset();
    return true;
}

void QnStatusDisplay::reset() {
    _mixerMode.clear();
    _digitalInStatus.clear();
    _sampleRate.clear();
    _sampleWidth.clear();
    setNeedsDisplay(true);
}

// A failed read leaves 0 rather than the previous identifier.
void QnStatusDisplay::takeProductID() {
    bool ok = true;
    const std::int64_t pid =
        detail::readInt64(hx::appkit::performSelector(delegate(), "productID"), &ok);
    _productPID = ok ? std::uint32_t(pid) : 0;
}

// The bound is tested before the narrowing to 16 bits; without it 0x10001 would truncate to 0x0001
// and could match.
bool QnStatusDisplay::inFamily() const {
    return _productPID <= 0xFFFF &&
           DeviceFamilies::contains(kPanelFamily, kKorvexVendorID, std::uint16_t(_productPID));
}

void QnStatusDisplay::updateSampleRate(std::int32_t rate, std::int32_t width, std::int32_t status) {
    takeProductID();
    _sampleRate = panel::sampleRateText(rate);
    _sampleWidth = panel::sampleWidthText(width);
    // Outside the family the status string keeps its old value; lines() then leaves it out, so it
    // is not drawn.
    if (inFamily()) _digitalInStatus = panel::digitalInputStatusText(status);
    setNeedsDisplay(true);
}

void QnStatusDisplay::setMixerMode(std::int32_t mode) {
    // setMixerMode and updateGpioConfig write the same string, so whichever runs last is shown.
    _mixerMode = mode == 0 ? "Multitrack" : mode == 1 ? "Stereo Mix" : "";
    setNeedsDisplay(true);
}

void QnStatusDisplay::updateGpioConfig(std::int32_t flags) {
    // Flag value 4 chooses Coaxial, e.g. flags 5 reads "Coaxial" and flags 3 "Optical"; outside
    // the family the text is emptied, even if setMixerMode set it.
    takeProductID();
    // The family's one member is the controller's initial identifier.
    if (inFamily())
        _mixerMode = flags & 4 ? "Coaxial" : "Optical";
    else
        _mixerMode.clear();
    setNeedsDisplay(true);
}

// Rows stand 20 points apart, from 95 down to 35; outside the family row 75 is skipped, which
// leaves a gap instead of moving the later rows up.
std::vector<QnStatusDisplay::Line> QnStatusDisplay::lines() const {
    std::vector<Line> out{{95, "Sample Rate: " + _sampleRate}};
    if (inFamily()) out.push_back({75, "Digital Input Status: " + _digitalInStatus});
    out.push_back({55, "Sample Width: " + _sampleWidth});
    out.push_back({35, "Mixer Mode: " + _mixerMode});
    return out;
}

void QnStatusDisplay::drawRect(NSRect) {
    NSColor::blackColor()->set();
    Ref<CFDictionaryRef> attributes =
        textAttributes(NSFont::fontWithName(CFSTR("Geneva"), 10.0), NSColor::whiteColor().get());
    for (const Line& l : lines())
        drawStringAtPoint(stringWithUTF8(l.text).get(), NSMakePoint(5, l.y), attributes.get());
}

// A child that is missing or is no text field is skipped silently.
void QnInfosDisplay::setField(const char* name, const std::string& text) {
    if (auto* label = panel::child<NSTextField>(this, name))
        label->setStringValue(stringWithUTF8(text).get());
}

// A null text empties the label instead of being passed on.
void QnInfosDisplay::setField(const char* name, CFStringRef text) {
    if (auto* label = panel::child<NSTextField>(this, name))
        label->setStringValue(text ? text : CFSTR(""));
}

void QnInfosDisplay::updateFields(std::int32_t rate, std::int32_t width, std::int32_t status,
                                  std::int32_t currentClock) {
    setField("sampleRate", panel::sampleRateText(rate));
    setField("sampleWidth", panel::sampleWidthText(width));
    // An internal clock (1) forces status -1, which reads "Unavailable". With clock 0 the source
    // follows the status: 2 gives "digital input", any other "internal". A clock outside 0 to 2
    // reads "unknown".
    if (currentClock == 1) status = -1;
    setField("digitalInputStatus", panel::digitalInputStatusText(status));
    const char* source = currentClock == 1   ? "internal"
                         : currentClock == 2 ? "digital input"
                         : currentClock == 0 ? (status == 2 ? "digital input" : "internal")
                                             : "unknown";
    setField("sampleClockSource", std::string(source));
}

void QnInfosDisplay::setFirmwareVersion(CFStringRef text) {
    setField("firmwareVersion", text);
}

void QnInfosDisplay::setDriverVersion(CFStringRef text) {
    setField("driverVersion", text);
}

// Only 1 and 0 have text; any other value empties the field.
void QnInfosDisplay::setUSBConnection(std::int32_t usb2) {
    setField("connectionType", std::string(usb2 == 1   ? "USB 2.0"
                                           : usb2 == 0 ? "USB 1.1 (unsupported) "
                                                       : ""));
}

void QnInfosDisplay::setProductString(CFStringRef text) {
    setField("device", text);
}

// Only disabling acts. It empties labels whose class is exactly QnMutableLabel, not its
// subclasses. Enabling restores nothing: the fields stay empty until the controller sets them
// again.
void QnInfosDisplay::setEnabled(bool enabled) {
    QnPopulatedImageView::setEnabled(enabled);
    if (enabled) return;
    panel::eachListedChild(this, [](id child, CFStringRef) {
        auto* label = objectAs<QnMutableLabel>(child);
        if (label && hx::appkit::isMemberOfClass(child, classNamed(QnMutableLabel::kClassName)))
            label->setStringValue(CFSTR(""));
    });
}
