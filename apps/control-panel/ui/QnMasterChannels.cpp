/*
 * Runs the master strip of the mixer: a select button and its bar, solo and mute buttons, a fader
 * with its level read-out, and left and right meters with peak lights. The strip is filled from
 * its content file, finds its children by name, and listens for select and effect notifications.
 * Button and fader actions become delegate calls carrying the master channel or the fader's gain.
 * updateLevelsLeft:right: feeds the meters and lights the peaks for a time. The mixer pane holding
 * the strip decides which children look dimmed.
 */
#include "apps/control-panel/ui/QnMasterChannels.h"

#include "apps/control-panel/ui/QnLevelDisplay.h"
#include "apps/control-panel/ui/QnLevelMeter.h"
#include "apps/control-panel/ui/QnLevelSlider.h"
#include "apps/control-panel/ui/QnMixerPane.h"
#include "apps/control-panel/ui/QnSingleChannel.h"
#include "apps/control-panel/ui/QnToggleButton.h"
#include "apps/control-panel/ui/QnTristateButton.h"

#include "platform/appkit/NSNotificationCenter.h"
#include "platform/appkit/NSTimer.h"

#include <cmath>

using namespace hx::appkit;

HX_CLASS(QnMasterPair)
HX_METHOD(QnMasterPair, "initWithFrame:andTag:", initWithFrameAndTag)
HX_METHOD(QnMasterPair, "doSelect:", doSelect)
HX_METHOD(QnMasterPair, "doMute:", doMute)
HX_METHOD(QnMasterPair, "doFader:", doFader)
HX_METHOD(QnMasterPair, "showFaderValue", showFaderValue)
HX_METHOD(QnMasterPair, "updateLevelsLeft:right:", updateLevelsLeftRight)
HX_METHOD(QnMasterPair, "unsetPeakLeft:", unsetPeakLeft)
HX_METHOD(QnMasterPair, "unsetPeakRight:", unsetPeakRight)
HX_METHOD(QnMasterPair, "faderValueForChannel:", faderValueForChannel)
HX_METHOD(QnMasterPair, "selectStateChanged:", selectStateChanged)
HX_METHOD(QnMasterPair, "effectChanged:", effectChanged)
HX_METHOD(QnMasterPair, "masterSelect", masterSelect)
HX_METHOD(QnMasterPair, "masterMute", masterMute)
HX_METHOD(QnMasterPair, "masterSolo", masterSolo)
HX_METHOD(QnMasterPair, "masterFader", masterFader)
HX_METHOD(QnMasterPair, "masterVULeft", masterVULeft)
HX_METHOD(QnMasterPair, "masterPeakLeft", masterPeakLeft)
HX_METHOD(QnMasterPair, "masterVURight", masterVURight)
HX_METHOD(QnMasterPair, "masterPeakRight", masterPeakRight)
HX_METHOD(QnMasterPair, "dBMasterValue", dBMasterValue)

QnMasterPair::~QnMasterPair() {
    // The observers added in init are removed so the center no longer sends to this strip once it
    // is gone.
    NSNotificationCenter::defaultCenter().removeObserver(this);
}

bool QnMasterPair::initWithFrameAndTag(NSRect frame, NSInteger tag) {
    if (!QnPopulatedImageView::initWithFrameAndTag(frame, tag)) return false;
    // The children exist only after the content file is loaded; any lookup below may give null,
    // and later uses check each pointer.
    interfaceLoader()->loadContentFileInView(CFSTR("HX5100QnMasterChannels"), this);
    interfaceLoader()->setTag(tag);
    if ((_masterSelect = panel::child<QnSelectButton>(this, "masterSelectButton"))) {
        _masterSelect->setOn(true);
        _masterSelect->setState(0);
    }
    if ((_masterSelectBar = panel::child<NSImageView>(this, "masterSelectBar")))
        _masterSelectBar->setHidden(true);
    if ((_masterSolo = panel::child<QnToggleButton>(this, "masterSoloButton"))) {
        // Solo takes no clicks; its state follows the send effects notification only.
        _masterSolo->setAcceptsMouseEvents(false);
        _masterSolo->setState(0);
    }
    if ((_masterMute = panel::child<QnToggleButton>(this, "masterMuteButton")))
        _masterMute->setState(0);
    // At 0 dB until preferences say otherwise, as the strips' faders.
    if ((_masterFader = panel::child<QnLevelSlider>(this, "masterFader")))
        _masterFader->setDoubleValue(QnLevelSlider::kResetPosition);
    _dBMasterValue = panel::child<QnLevelDisplay>(this, "masterFaderValue");
    _masterVULeft = panel::child<QnLevelMeter>(this, "lMasterLevelMeter");
    _masterVURight = panel::child<QnLevelMeter>(this, "rMasterLevelMeter");
    _masterPeakLeft = panel::child<QnPeak>(this, "lMasterPeak");
    _masterPeakRight = panel::child<QnPeak>(this, "rMasterPeak");
    // The read-out is wired before showFaderValue so the first text appears at once.
    if (_masterFader) _masterFader->setValueField(_dBMasterValue);
    showFaderValue();
    NSNotificationCenter& nc = NSNotificationCenter::defaultCenter();
    // The observers go last, once the children they update have been found.
    nc.addObserver(this, "selectStateChanged:", CFSTR("LX420SelectStateChanged"), nullptr);
    nc.addObserver(this, "effectChanged:", CFSTR("EffectChanged"), nullptr);
    return true;
}

void QnMasterPair::doSelect(id) {
    NSLog("doMasterSelect, %d", int(_masterSelect && _masterSelect->isHidden()));
    // The button's own state after the click is what gets reported; _selectOn keeps it for
    // setEnabled.
    const std::int64_t s = _masterSelect ? _masterSelect->state() : 0;
    if (_masterSelect) _masterSelect->setState(s);
    _selectOn = s != 0;
    hx::appkit::performSelector(delegate(), "selectStateChanged:forChannel:linked:sender:", s != 0,
                                kMasterChannel, false, id(this));
}

void QnMasterPair::doMute(id) {
    NSLog("doMasterMute");
    // Mute has no delegate call of its own: it reaches the delegate through the fader's value,
    // which folds mute in.
    doFader(_masterFader);
}

float QnMasterPair::reportedValue() const {
    const std::int32_t p = _masterFader ? _masterFader->intValue() : 0;
    const std::string w = panel::faderWord(_masterFader, p);
    // The gain comes from the fader's level text. Mute forces zero, as does the MUTE text, and
    // gains above 1.99 become 2. Halving maps 0 to 2 onto 0 to 1, so gain 1.0 reports 0.5.
    float g = panel::faderGain(w, false);
    g *= _masterMute && _masterMute->state() != 0 ? 0.0f : 1.0f;
    if (double(g) > 1.99) g = 2.0f;
    if (w == "MUTE") g = 0;
    return g / 2;
}

void QnMasterPair::doFader(id) {
    float v = reportedValue();
    // Fixed point with 32768 standing for 1.0, capped at 32767: 0.5 gives 16384 and 1.0 gives
    // 32767.
    auto f = std::uint32_t(std::int64_t(v * 32768.0f));
    if (f == 32768) f = 32767;
    hx::appkit::performSelector(delegate(), "masterFaderValueChanged:fixed:", Value::pointer(&v),
                                f);
    showFaderValue();
}

void QnMasterPair::showFaderValue() {
    if (_dBMasterValue && _masterFader)
        _dBMasterValue->setStringValue(_masterFader->stringValue().get());
}

std::int32_t QnMasterPair::faderValueForChannel(std::int32_t) const {
    // The channel argument is not used. Example: position 73 gives 2^30 = 1073741824.
    const float p = _masterFader ? float(_masterFader->intValue()) : 0.0f;
    const float v = p / 146.0f * 2147483648.0f;
    // Position 146 gives 2^31 exactly: saturated to the largest int32.
    if (!(v < 2147483648.0f)) return 0x7FFFFFFF;
    if (!(v >= -2147483648.0f)) return std::int32_t(0x80000000);
    return std::int32_t(v);
}

void QnMasterPair::updateLevelsLeftRight(float l, float r) {
    if (_masterVURight) _masterVURight->setFloatValue(r);
    // A level at or above 1.0 lights the peak and restarts its timer, so repeated overloads keep
    // it lit until the timer runs out without one.
    if (r >= 1.0f) {
        if (_masterPeakRight) _masterPeakRight->overLoad(true);
        panel::restartTimer(_peakTimerRight, this, "unsetPeakRight:");
    }
    if (_masterVULeft) _masterVULeft->setFloatValue(l);
    if (l >= 1.0f) {
        if (_masterPeakLeft) _masterPeakLeft->overLoad(true);
        panel::restartTimer(_peakTimerLeft, this, "unsetPeakLeft:");
    }
}

void QnMasterPair::unsetPeakLeft(id) {
    // The timer is released before the light goes out, so the next overload starts a new one.
    _peakTimerLeft.reset();
    if (_masterPeakLeft) _masterPeakLeft->overLoad(false);
}

void QnMasterPair::unsetPeakRight(id) {
    _peakTimerRight.reset();
    if (_masterPeakRight) _masterPeakRight->overLoad(false);
}

void QnMasterPair::selectStateChanged(id notification) {
    auto* n = objectAs<NSNotification>(notification);
    CFDictionaryRef info = n ? n->userInfo() : nullptr;
    // A notification without details clears the select.
    if (!info) {
        if (_masterSelect) _masterSelect->setState(0);
        if (_masterSelectBar) _masterSelectBar->setHidden(true);
        return;
    }
    // The select lights only for an unlinked select on the master channel; a select on any other
    // channel turns the master's off.
    const bool mine = !hx::appkit::boolValue(panel::member(info, "linked")) &&
                      hx::appkit::intValue(panel::member(info, "channel")) == kMasterChannel;
    const bool on = mine && hx::appkit::boolValue(panel::member(info, "state"));
    if (_masterSelect) _masterSelect->setState(on ? 1 : 0);
    if (_masterSelectBar) _masterSelectBar->setHidden(!on);
}

void QnMasterPair::effectChanged(id notification) {
    auto* n = objectAs<NSNotification>(notification);
    CFDictionaryRef info = n ? n->userInfo() : nullptr;
    // Only the send effects group counts; its value sets the solo light.
    if (!info || utf8String(panel::member(info, "GroupName")) != "sendEffects") return;
    const std::int32_t value = hx::appkit::intValue(panel::member(info, "Value"));
    NSLog("Setting %@ to %d\n", stringWithCString(objectName().c_str()).get(), value);
    if (_masterSolo) _masterSolo->setState(value != 0 ? 1 : 0);
}

void QnMasterPair::savePrefsTo(CFMutableDictionaryRef store) {
    if (store) {
        // A missing bar is stored as hidden.
        const bool hidden = !_masterSelectBar || _masterSelectBar->isHidden();
        panel::storePrefs(store, tag(), "masterSelectBar",
                          hidden ? kCFBooleanTrue : kCFBooleanFalse);
    }
    QnPopulatedImageView::savePrefsTo(store);
}

void QnMasterPair::readPrefsFrom(CFDictionaryRef store) {
    // The base view's state is read first, then the bar, and then the read-out text is refreshed
    // from the fader.
    QnPopulatedImageView::readPrefsFrom(store);
    if (std::optional<double> v =
            panel::prefNumber(panel::prefsFor(store, tag()), "masterSelectBar"))
        if (_masterSelectBar) _masterSelectBar->setHidden(*v != 0);
    showFaderValue();
}

void QnMasterPair::resetToDefault() {
    // Each child is reset and then its handler runs, so the delegate hears every reset value.
    if (_masterMute) _masterMute->setState(0);
    doMute(_masterMute);
    if (_masterFader) _masterFader->setDoubleValue(QnLevelSlider::kResetPosition);
    doFader(_masterFader);
    if (_masterSelect) _masterSelect->setState(0);
    doSelect(_masterSelect);
}

void QnMasterPair::resetMixer(NSInteger) {
    resetToDefault();
}

bool QnMasterPair::dimsSubview(const NSView* v) const {
    const QnHX5100MixerPane* pane = QnHX5100MixerPane::holding(this);
    if (!v || !pane) return false;
    // Solo dims while send effects are off; select and its bar dim while insert effects are off.
    if (v == _masterSolo) return !pane->sendEffectsRun();
    if (v == _masterSelect || v == _masterSelectBar) return !pane->insertEffectsRun();
    return false;
}

bool QnMasterPair::showsInactiveLook(const NSView* v) const {
    const QnHX5100MixerPane* pane = QnHX5100MixerPane::holding(this);
    // Only the select button swaps to its inactive look, and only while insert effects are off.
    return v && pane && v == _masterSelect && !pane->insertEffectsRun();
}

void QnMasterPair::setEnabled(bool enabled) {
    // The bar shows only when the strip is enabled and the last doSelect left select on;
    // notifications do not change _selectOn.
    if (_masterSelectBar) _masterSelectBar->setHidden(!enabled || !_selectOn);
    QnPopulatedImageView::setEnabled(enabled);
}
