/*
 * A mixer channel strip. Each control handler reads its control, writes the matching field of the
 * QnStripValues record _values and reports the change to the delegate through performSelector,
 * usually with a one-key dictionary tagged "fader", "pan" or "mute". Strips coordinate select and
 * solo through three notifications, observed from initWithFrameAndTag until removeNotifications or
 * destruction; soloModeChanged: switches each strip's mute between an in-solo and an out-of-solo
 * memory. Preferences keep the record as a 40-byte little-endian blob plus flags under the view's
 * tag key, and reading sanitises the blob with soundRecord, adopts it without per-control reports
 * and then re-reads the controls. One-shot 0.5 s timers put the fader value back in the readout,
 * hide the send number and put out the peak lamps.
 */
#include "apps/control-panel/ui/QnSingleChannel.h"

#include "apps/control-panel/core/QnHX5100AppDelegate.h"
#include "apps/control-panel/resources/MixerPictures.h"
#include "apps/control-panel/ui/QnKnob.h"
#include "apps/control-panel/ui/QnLevelDisplay.h"
#include "apps/control-panel/ui/QnLevelMeter.h"
#include "apps/control-panel/ui/QnLevelSlider.h"
#include "apps/control-panel/ui/QnMixerPane.h"
#include "apps/control-panel/ui/QnPanSlider.h"
#include "apps/control-panel/ui/QnToggleButton.h"
#include "apps/control-panel/ui/QnTristateButton.h"

#include "platform/appkit/NSNotificationCenter.h"
#include "platform/appkit/NSTimer.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>

using namespace hx::appkit;

// Binds each selector string to its member; the strings this file hands to timers and observers
// (resetDisplay:, hideSendDisplay:, unsetPeak:, unsetPeak2: and the three notification handlers)
// all appear here.
HX_CLASS(QnSingleChannel)
HX_METHOD(QnSingleChannel, "initWithFrame:andTag:", initWithFrameAndTag)
HX_METHOD(QnSingleChannel, "initSpecificValues", initSpecificValues)
HX_METHOD(QnSingleChannel, "doFader:", doFader)
HX_METHOD(QnSingleChannel, "doPan:", doPan)
HX_METHOD(QnSingleChannel, "doMute:", doMute)
HX_METHOD(QnSingleChannel, "doSolo:", doSolo)
HX_METHOD(QnSingleChannel, "doSelect:", doSelect)
HX_METHOD(QnSingleChannel, "doSend:", doSend)
HX_METHOD(QnSingleChannel, "doSendSelector:", doSendSelector)
HX_METHOD(QnSingleChannel, "doPre:", doPre)
HX_METHOD(QnSingleChannel, "doPost:", doPost)
HX_METHOD(QnSingleChannel, "doXlrL:", doXlrL)
HX_METHOD(QnSingleChannel, "doTrsL:", doTrsL)
HX_METHOD(QnSingleChannel, "doXlrR:", doXlrR)
HX_METHOD(QnSingleChannel, "doTrsR:", doTrsR)
HX_METHOD(QnSingleChannel, "faderValue", faderValue)
HX_METHOD(QnSingleChannel, "setSelectState:", setSelectState)
HX_METHOD(QnSingleChannel, "setSoloState:", setSoloState)
HX_METHOD(QnSingleChannel, "doSoloState:", doSoloState)
HX_METHOD(QnSingleChannel, "soloState", soloState)
HX_METHOD(QnSingleChannel, "setMute:", setMute)
HX_METHOD(QnSingleChannel, "forceMute", forceMute)
HX_METHOD(QnSingleChannel, "notifyMuteState", notifyMuteState)
HX_METHOD(QnSingleChannel, "resetPan", resetPan)
HX_METHOD(QnSingleChannel, "showPanValue:", showPanValue)
HX_METHOD(QnSingleChannel, "showFaderValue", showFaderValue)
HX_METHOD(QnSingleChannel, "resetDisplay:", resetDisplay)
HX_METHOD(QnSingleChannel, "hideSendDisplay:", hideSendDisplay)
HX_METHOD(QnSingleChannel, "setEnableSelect:", setEnableSelect)
HX_METHOD(QnSingleChannel, "enableSelect", enableSelect)
HX_METHOD(QnSingleChannel, "setLevel:", setLevel)
HX_METHOD(QnSingleChannel, "setLevel2:", setLevel2)
HX_METHOD(QnSingleChannel, "setLevelLeft:andRight:", setLevelLeftAndRight)
HX_METHOD(QnSingleChannel, "unsetPeak:", unsetPeak)
HX_METHOD(QnSingleChannel, "unsetPeak2:", unsetPeak2)
HX_METHOD(QnSingleChannel, "getXlr0State", getXlr0State)
HX_METHOD(QnSingleChannel, "getXlr1State", getXlr1State)
HX_METHOD(QnSingleChannel, "getTrs0State", getTrs0State)
HX_METHOD(QnSingleChannel, "getTrs1State", getTrs1State)
HX_METHOD(QnSingleChannel, "setXlr0State:", setXlr0State)
HX_METHOD(QnSingleChannel, "setXlr1State:", setXlr1State)
HX_METHOD(QnSingleChannel, "setTrs0State:", setTrs0State)
HX_METHOD(QnSingleChannel, "setTrs1State:", setTrs1State)
HX_METHOD(QnSingleChannel, "setIsLong:", setIsLong)
HX_METHOD(QnSingleChannel, "isLong", isLong)
HX_METHOD(QnSingleChannel, "setHasInSelectors:", setHasInSelectors)
HX_METHOD(QnSingleChannel, "setChannelNum:", setChannelNum)
HX_METHOD(QnSingleChannel, "setActive:", setActive)
HX_METHOD(QnSingleChannel, "active", active)
HX_METHOD(QnSingleChannel, "updateStatusAndNumber", updateStatusAndNumber)
HX_METHOD(QnSingleChannel, "setSelectImageOn:andOff:", setSelectImageOnAndOff)
HX_METHOD(QnSingleChannel, "isEnabled", isEnabled)
HX_METHOD(QnSingleChannel, "channelNumber", channelNumber)
HX_METHOD(QnSingleChannel, "setChannelNumber:", setChannelNumber)
HX_METHOD(QnSingleChannel, "channelPairNumber", channelPairNumber)
HX_METHOD(QnSingleChannel, "setChannelPairNumber:", setChannelPairNumber)
HX_METHOD(QnSingleChannel, "willDie", willDie)
HX_METHOD(QnSingleChannel, "setWillDie:", setWillDie)
HX_METHOD(QnSingleChannel, "sendKnob", sendKnob)
HX_METHOD(QnSingleChannel, "sendSelector", sendSelector)
HX_METHOD(QnSingleChannel, "setSendKnob:", setSendKnob)
HX_METHOD(QnSingleChannel, "setSendSelector:", setSendSelector)
HX_METHOD(QnSingleChannel, "type", type)
HX_METHOD(QnSingleChannel, "setType:", setType)
HX_METHOD(QnSingleChannel, "soloMode", soloMode)
HX_METHOD(QnSingleChannel, "setSoloMode:", setSoloMode)
HX_METHOD(QnSingleChannel, "selectStateChanged:", selectStateChanged)
HX_METHOD(QnSingleChannel, "soloModeChanged:", soloModeChanged)
HX_METHOD(QnSingleChannel, "resetSoloMode:", resetSoloMode)
HX_METHOD(QnSingleChannel, "removeNotifications", removeNotifications)
HX_CLASS(QnUnlinkedChannel)
HX_CLASS(QnLinkedChannels)

namespace {

// Names of the three notifications, observed with a nil object so posts from any sender arrive;
// the handlers read "linked", "channel" and "state" from the userInfo, and the solo-mode handler
// also reads "soloMode".
constexpr const char* kSelectChanged = "LX420SelectStateChanged";
constexpr const char* kSoloChanged = "LX420SoloModeChanged";
constexpr const char* kResetSolo = "LX420ResetSoloMode";

// readPrefsFrom accepts a stored "Values" blob only when its length equals this size; any other
// present value is logged and treated as absent.
constexpr std::size_t kRecordSize = sizeof(QnStripValues);

// Writes v least significant byte first whatever the host order: 0x01020304 becomes 04 03 02 01.
void putLE32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = std::uint8_t(v >> (8 * i));
}

// Inverse of putLE32: the bytes 04 03 02 01 read back as 0x01020304.
std::uint32_t getLE32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}

// A mutable dictionary whose callbacks retain keys and values; the Ref owns it, so a payload built
// for the delegate is released when its handler returns.
Ref<CFMutableDictionaryRef> newDictionary() {
    return Ref<CFMutableDictionaryRef>(CFDictionaryCreateMutable(
        nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
}

// The key string is a temporary released after the call; the dictionary keeps its own retained
// reference to it.
void setValue(CFMutableDictionaryRef d, const char* key, CFTypeRef v) {
    CFDictionarySetValue(d, stringWithCString(key).get(), v);
}

// Stores a CF boolean; storedInteger reads it back as 0 or 1, just as it reads a number.
void setBool(CFMutableDictionaryRef d, const char* key, bool v) {
    setValue(d, key, v ? kCFBooleanTrue : kCFBooleanFalse);
}

// A stored flag or number: a number or boolean, else absent.
std::optional<std::int64_t> storedInteger(CFDictionaryRef d, const char* key) {
    // Bounded to the 32-bit signed range, so a stored 3e9 reads as absent rather than wrapping;
    // fractions truncate toward zero, so 1.7 reads 1 and -0.5 reads 0.
    std::optional<double> v = panel::prefNumber(d, key);
    if (!v || std::fabs(*v) > 2147483647.0) return std::nullopt;
    return std::int64_t(*v);
}

// The leading number of a text (0 when it has none).
float leadingNumber(const std::string& text) {
    const char* s = text.c_str();
    char* end = nullptr;
    // strtof parses the longest leading number: "-6 dB" gives -6, "abc" leaves end at s and gives
    // 0, and "inf" is refused by isfinite and gives 0.
    const float v = std::strtof(s, &end);
    return end == s || !std::isfinite(v) ? 0.0f : v;
}

// Detaches the view from its superview; a null view is skipped.
void remove(NSView* v) {
    if (v) v->removeFromSuperview();
}

// A stored record, made sound: each flag of bytes 0-4 reads 0 or 1 (any
// byte but 0 is 1, as the mute report counts it, so a stored mute memory
// of 2 lights MUTE where it mutes), a state outside 0-2 reads 0, the fader
// position lies within the table, the pan within +-15, numbers that are
// not finite read 0 and a gain above full reads full.
QnStripValues soundRecord(QnStripValues r) {
    auto finite = [](float& f) {
        if (!std::isfinite(f)) f = 0;
    };
    for (std::uint8_t* flag :
         {&r._selectOn, &r._soloOn, &r._outSoloModeMuteOn, &r._inSoloModeMuteOn, &r._curMuteOn})
        *flag = *flag != 0 ? 1 : 0;
    if (r._sendState < 0 || r._sendState > 2) r._sendState = 0;
    r._faderPos = std::clamp(r._faderPos, 0, panel::kFaderTop);
    r._panVal = std::clamp(r._panVal, -15, 15);
    finite(r._faderVal);
    finite(r._sendVal);
    finite(r._panLVal);
    finite(r._panRVal);
    // Only the fader gain has an upper bound; _sendVal and the pan gains are only made finite, and
    // _sendValPos passes through unchanged.
    if (r._faderVal > 1.0f) r._faderVal = 1.0f;
    return r;
}

} // namespace

// ---- The stored record

std::array<std::uint8_t, 40> panel::encodeStripValues(const QnStripValues& r) {
    // Layout: bytes 0-4 hold the five flags, bytes 5-7 stay zero because the array is
    // value-initialised, and eight 32-bit little-endian fields follow at offsets 8 to 36. Floats
    // go in as their bit patterns through bit_cast, so they round-trip exactly. Signed fields go
    // in as two's complement, so a pan of -3 is stored as FD FF FF FF.
    std::array<std::uint8_t, 40> b{};
    b[0] = r._selectOn;
    b[1] = r._soloOn;
    b[2] = r._outSoloModeMuteOn;
    b[3] = r._inSoloModeMuteOn;
    b[4] = r._curMuteOn;
    putLE32(&b[8], std::uint32_t(r._sendState));
    putLE32(&b[12], std::uint32_t(r._faderPos));
    putLE32(&b[16], std::bit_cast<std::uint32_t>(r._faderVal));
    putLE32(&b[20], std::uint32_t(r._sendValPos));
    putLE32(&b[24], std::bit_cast<std::uint32_t>(r._sendVal));
    putLE32(&b[28], std::uint32_t(r._panVal));
    putLE32(&b[32], std::bit_cast<std::uint32_t>(r._panLVal));
    putLE32(&b[36], std::bit_cast<std::uint32_t>(r._panRVal));
    return b;
}

// Reads 40 bytes from b, so the caller must check the length first (readPrefsFrom compares it with
// kRecordSize). Bytes 5-7 are ignored, and no range is checked here; soundRecord does that
// afterwards.
QnStripValues panel::decodeStripValues(const std::uint8_t* b) {
    QnStripValues r;
    r._selectOn = b[0];
    r._soloOn = b[1];
    r._outSoloModeMuteOn = b[2];
    r._inSoloModeMuteOn = b[3];
    r._curMuteOn = b[4];
    r._sendState = std::int32_t(getLE32(&b[8]));
    r._faderPos = std::int32_t(getLE32(&b[12]));
    r._faderVal = std::bit_cast<float>(getLE32(&b[16]));
    r._sendValPos = std::int32_t(getLE32(&b[20]));
    r._sendVal = std::bit_cast<float>(getLE32(&b[24]));
    r._panVal = std::int32_t(getLE32(&b[28]));
    r._panLVal = std::bit_cast<float>(getLE32(&b[32]));
    r._panRVal = std::bit_cast<float>(getLE32(&b[36]));
    return r;
}

// ---- Shared readings

CFTypeRef panel::member(CFDictionaryRef d, const char* key) {
    // Returns the value under key without retaining it, or null for a null dictionary or an absent
    // key.
    return d ? CFDictionaryGetValue(d, stringWithCString(key).get()) : nullptr;
}

// The text's leading number: a knob text "-12.5 dB" gives -12.5, and a text with no leading number
// gives 0.
float panel::numberOfText(CFStringRef text) {
    return leadingNumber(utf8String(text));
}

// Invalidating the previous timer keeps at most one pending per field, so each call moves the
// firing to 0.5 s after the latest event: a fader moved every 0.2 s keeps its timer from firing
// until 0.5 s after it stops. The timer is one-shot, and the field holds a retained reference to
// it.
void panel::restartTimer(Ref<NSTimer*>& field, id target, SEL handler, id userInfo) {
    if (field) field->invalidate();
    field = Ref<NSTimer*>::retained(
        NSTimer::scheduledTimerWithTimeInterval(0.5, target, handler, userInfo, false));
}

// ---- Fader arithmetic

std::string panel::faderWord(QnLevelSlider* fader, std::int32_t position) {
    CFArrayRef table = fader ? fader->values() : nullptr;
    // The table runs from the top: position kFaderTop reads entry 0, and each step down reads one
    // entry further. A missing fader or table, an index outside the table or an entry that is not
    // a string all read as "MUTE".
    const std::int64_t index = std::int64_t(kFaderTop) - position;
    if (!table || index < 0 || index >= CFArrayGetCount(table)) return "MUTE";
    CFTypeRef t = CFArrayGetValueAtIndex(table, CFIndex(index));
    if (!t || CFGetTypeID(t) != CFStringGetTypeID()) return "MUTE";
    const std::string text = utf8String(t);
    // Only the text before the first space is kept, so "-6 dB" gives "-6"; an entry with no space
    // is returned whole.
    return text.substr(0, text.find(' '));
}

// Converts decibels to linear amplitude, 10^(dB/20): "0" gives 1.0, "-6" about 0.501 and "+6"
// about 1.995, which limit snaps to 2.0. "MUTE" gives 0, and a word with no number reads as 0 dB
// and gives 1.0.
float panel::faderGain(const std::string& word, bool limit) {
    if (word == "MUTE") return 0.0f;
    float g = std::pow(10.0f, leadingNumber(word) / 20.0f);
    if (limit && double(g) > 1.99) g = 2.0f;
    return g;
}

// ---- Creation

QnSingleChannel::~QnSingleChannel() {
    NSLog("Dealloc");
    // Removing the observer keeps notifications from reaching the destroyed strip.
    NSNotificationCenter::defaultCenter().removeObserver(this);
}

bool QnSingleChannel::initWithFrameAndTag(NSRect frame, NSInteger tag) {
    if (!QnPopulatedImageView::initWithFrameAndTag(frame, tag)) return false;
    // initSpecificValues comes first because the subclass sets _pathName there, and the content
    // load below uses it. The in-solo mute memory starts at 1, so a strip that is not soloing is
    // muted once solo mode begins.
    initSpecificValues();
    _values._inSoloModeMuteOn = 1;
    interfaceLoader()->setTag(tag);
    interfaceLoader()->loadContentFileInView(_pathName, this);
    interfaceLoader()->setTag(tag);
    // Both input sides start on XLR, matching the XLR buttons that findChildren lights; select
    // starts enabled.
    _xlrTrsLstate = _xlrTrsRstate = _selectEnabled = true;
    // Children exist only after the content load, so the lookups must follow it.
    findChildren();
    _sendState = 2;
    _willDie = false;
    // The fader must know its readout before showFaderValue writes the first value.
    if (_fader) _fader->setValueField(_display);
    showFaderValue();
    // Seeds the record from the controls as findChildren left them.
    values();
    NSNotificationCenter& nc = NSNotificationCenter::defaultCenter();
    // Registered last, once the children exist, because the handlers touch the buttons.
    nc.addObserver(this, "selectStateChanged:", stringWithCString(kSelectChanged).get(), nullptr);
    nc.addObserver(this, "soloModeChanged:", stringWithCString(kSoloChanged).get(), nullptr);
    nc.addObserver(this, "resetSoloMode:", stringWithCString(kResetSolo).get(), nullptr);
    return true;
}

void QnSingleChannel::findChildren() {
    // The fader starts at 0 dB, where the controller's model starts: a
    // first start (no preferences) reads no position.
    if ((_fader = panel::child<QnLevelSlider>(this, "fader")))
        _fader->setDoubleValue(QnLevelSlider::kResetPosition);
    // The fader readout and the pan readout are one field: the pan shows there for 0.5 s, then
    // resetDisplay: puts the fader text back.
    _display = _valueField = panel::child<QnLevelDisplay>(this, "faderValue");
    // The send selector starts at 2 (post), matching _sendState = 2 in initWithFrameAndTag and the
    // post button lit below.
    if ((_sendSelector = panel::child<QnSendSelector>(this, "sendSelector")))
        _sendSelector->setState(2);
    if ((_sendKnob = panel::child<QnSendKnob>(this, "sendKnob"))) _sendKnob->resetToDefault();
    _sendDisplay = panel::child<QnSendDisplay>(this, "sendValue");
    if (_sendDisplay) _sendDisplay->setVisible(false);
    // Any child can be absent from a layout; each lookup may leave null, and each later use tests
    // for it.
    _levelMeter = panel::child<QnLevelMeter>(this, "levelMeter");
    _peak = panel::child<QnPeak>(this, "peak");
    _levelMeter2 = panel::child<QnLevelMeter>(this, "levelMeter2");
    _peak2 = panel::child<QnPeak>(this, "peak2");
    _panSlider = panel::child<QnPanSlider>(this, "pan");
    _select = panel::child<QnSelectButton>(this, "selectButton");
    _title = panel::child<NSImageView>(this, "title");
    if ((_solo = panel::child<QnToggleButton>(this, "soloButton"))) _solo->setState(0);
    if ((_mute = panel::child<QnToggleButton>(this, "muteButton"))) _mute->setState(0);
    const char* trs[] = {"trsButton", "trsButton2"};
    const char* xlr[] = {"xlrButton", "xlrButton2"};
    // Each side starts with XLR lit and TRS dark.
    for (std::size_t i = 0; i < 2; ++i) {
        if ((_trs[i] = panel::child<QnToggleButton>(this, trs[i]))) _trs[i]->setState(0);
        if ((_xlr[i] = panel::child<QnToggleButton>(this, xlr[i]))) _xlr[i]->setState(1);
    }
    if ((_pre = panel::child<QnToggleButton>(this, "preButton"))) _pre->setState(0);
    if ((_post = panel::child<QnToggleButton>(this, "postButton"))) _post->setState(1);
}

void QnUnlinkedChannel::initSpecificValues() {
    // No pictures of its own: the pair gives the background.
    _backLong = _backShort = _backLongDeact = _backShortDeact = nullptr;
    _labelImage = _labelImageDeact = nullptr;
    _pathName = CFSTR("HX5100QnSingleChannel");
    // Offset 0: savePrefsTo stores IsLinked as offset > 0, so this strip saves IsLinked false.
    _channelNumberOffset = 0;
}

void QnLinkedChannels::initSpecificValues() {
    // No pictures of its own: the pair gives the background.
    _backLong = _backShort = _backLongDeact = _backShortDeact = nullptr;
    _labelImage = _labelImageDeact = nullptr;
    _pathName = CFSTR("HX5100QnLinkedChannels");
    // Offset 8 makes savePrefsTo store IsLinked true and IsRight false.
    _channelNumberOffset = 8;
}

void QnUnlinkedChannel::readPrefsFrom(CFDictionaryRef store) {
    // After the base has read the preferences, doPan recomputes the pan gains from the slider's
    // position and reports them, since setValuesNoUpdate only adopted the stored gains. With no
    // stored entry the slider was just set to 0, so this reports centre.
    QnSingleChannel::readPrefsFrom(store);
    doPan(panSlider());
}

void QnLinkedChannels::readPrefsFrom(CFDictionaryRef store) {
    QnSingleChannel::readPrefsFrom(store);
    doPan(panSlider());
}

// ---- Fader, pan, mute

void QnSingleChannel::doFader(id) {
    // The slider's float position truncates to a table index; a missing fader reads 0.
    const std::int32_t p = _fader ? std::int32_t(_fader->floatValue()) : 0;
    const float g = panel::faderGain(panel::faderWord(_fader, p), true);
    // The limited gain is halved, so 0 dB reports 0.5 and +6 dB reports 1.0 (2.0 / 2): the
    // reported value spans 0-1 with unity at 0.5.
    _values._faderVal = g / 2;
    _values._faderPos = p;
    Ref<CFMutableDictionaryRef> d = newDictionary();
    setValue(d, "value", numberWithDouble(double(g / 2)).get());
    // The linked argument is true when _type is 0. Fader moves always report with sync true,
    // including those made by setValues and the resets.
    hx::appkit::performSelector(delegate(),
                                "mixerValueChanged:forChannel:linked:type:sync:", id(d.get()),
                                _channelNumber, _type == 0, CFSTR("fader"), true);
    restartDisplayTimer();
    showFaderValue();
}

void QnSingleChannel::doPan(id) {
    const double v = _panSlider ? double(_panSlider->floatValue()) : 0.0;
    // Rounds half to even under the default rounding mode: 2.5 gives 2 and 3.5 gives 4.
    const auto p = std::int32_t(std::nearbyint(v)); // ties to even
    _values._panVal = p;
    // Constant-power law over a quarter turn: -15 gives angle 0 (L 1, R 0), 0 gives pi/4 (both
    // about 0.707) and 15 gives pi/2 (L about 0, R 1); L squared plus R squared stays 1.
    const auto a = float(((p + 15) / 30.0) * (M_PI / 2));
    _values._panLVal = std::cos(a);
    _values._panRVal = std::sin(a);
    Ref<CFMutableDictionaryRef> d = newDictionary();
    setValue(d, "lvalue", numberWithDouble(double(_values._panLVal)).get());
    setValue(d, "rvalue", numberWithDouble(double(_values._panRVal)).get());
    // value is the integer position, sent beside the two gains.
    setValue(d, "value", numberWithDouble(double(float(p))).get());
    hx::appkit::performSelector(delegate(),
                                "mixerValueChanged:forChannel:linked:type:sync:", id(d.get()),
                                _channelNumber, _type == 0, CFSTR("pan"), true);
    showPanValue(p);
}

void QnSingleChannel::showPanValue(std::int32_t p) {
    // 0 shows "C", 7 shows "R7" and -7 shows "L7".
    Ref<CFStringRef> text = p == 0  ? stringWithCString("C")
                            : p > 0 ? stringWithFormat("R%d", p)
                                    : stringWithFormat("L%d", -p);
    if (_valueField) _valueField->setStringValue(text.get());
    // The fader text comes back 0.5 s after the last pan change.
    restartDisplayTimer();
}

void QnSingleChannel::restartDisplayTimer() {
    // Fader and pan share this timer, so either one restarts the same 0.5 s wait.
    panel::restartTimer(_panDisplayTimer, this, "resetDisplay:");
}

void QnSingleChannel::showFaderValue() {
    if (_valueField && _fader) _valueField->setStringValue(_fader->stringValue().get());
}

void QnSingleChannel::resetDisplay(id) {
    showFaderValue();
    // Drops the fired one-shot timer, so the next restart has nothing to invalidate.
    _panDisplayTimer.reset();
}

void QnSingleChannel::doMute(id sender) {
    // Button presses report with sync true.
    doMuteWithSync(objectAs<QnToggleButton>(sender), true);
}

void QnSingleChannel::doMuteWithSync(QnToggleButton* b, bool sync) {
    // A null button counts as unmuted. The same value goes into the memory for the current mode
    // (in-solo or out-of-solo), so soloModeChanged: and resetSoloMode: later restore what was last
    // chosen in each mode.
    const auto m = std::uint8_t(b && b->state() != 0 ? 1 : 0);
    _values._curMuteOn = m;
    (_soloMode ? _values._inSoloModeMuteOn : _values._outSoloModeMuteOn) = m;
    if (_mute) _mute->setState(m);
    Ref<CFMutableDictionaryRef> d = newDictionary();
    setBool(d, "value", m != 0);
    hx::appkit::performSelector(delegate(),
                                "mixerValueChanged:forChannel:linked:type:sync:", id(d.get()),
                                _channelNumber, _type == 0, CFSTR("mute"), sync);
}

void QnSingleChannel::setMute(bool mute) {
    // Without a mute button nothing changes, not even the record.
    if (!_mute) return;
    _mute->setState(mute ? 1 : 0);
    // Goes through doMute so the record, the mode memory and the delegate follow.
    doMute(_mute);
}

void QnSingleChannel::forceMute() {
    // soloModeChanged: consumes this flag when this strip solos on: it clears the flag instead of
    // unmuting, so the forced mute survives that one solo.
    _forceMute = true;
    setMute(true);
}

void QnSingleChannel::notifyMuteState() {
    // Reports the current mute without touching any button, with sync false.
    Ref<CFMutableDictionaryRef> d = newDictionary();
    setBool(d, "value", _values._curMuteOn != 0);
    hx::appkit::performSelector(delegate(),
                                "mixerValueChanged:forChannel:linked:type:sync:", id(d.get()),
                                _channelNumber, _type == 0, CFSTR("mute"), false);
}

void QnSingleChannel::resetPan() {
    // The slider goes to 0, and doPan recomputes the gains (both about 0.707) and shows "C".
    _values._panVal = 0;
    if (_panSlider) _panSlider->setIntValue(0);
    doPan(_panSlider);
}

// ---- Solo and select

void QnSingleChannel::doSolo(id sender) {
    auto* b = objectAs<QnToggleButton>(sender);
    // A null sender counts as solo off.
    doSoloState(b && b->state() != 0);
}

void QnSingleChannel::setSoloState(bool state) {
    if (_solo) _solo->setState(state ? 1 : 0);
    doSoloState(state);
}

void QnSingleChannel::doSoloState(bool state) {
    // Only records and reports; the mute changes that soloing causes are made in soloModeChanged:,
    // not here.
    _values._soloOn = state ? 1 : 0;
    hx::appkit::performSelector(delegate(), "soloStateChanged:forChannel:linked:", state,
                                _channelNumber, _type == 0);
}

void QnSingleChannel::doSelect(id) {
    // A missing select button reports false.
    setSelectState(_select && _select->state() != 0);
}

void QnSingleChannel::setSelectState(bool state) {
    // The button itself is left alone; the select buttons are set in selectStateChanged:. The
    // strip passes itself along as sender.
    _values._selectOn = state ? 1 : 0;
    hx::appkit::performSelector(delegate(), "selectStateChanged:forChannel:linked:sender:", state,
                                _channelNumber, _type == 0, id(this));
}

void QnSingleChannel::selectStateChanged(id notification) {
    auto* n = objectAs<NSNotification>(notification);
    CFDictionaryRef info = n ? n->userInfo() : nullptr;
    // A notification without userInfo darkens the select button of each strip that receives it.
    if (!info) {
        if (_select) _select->setState(0);
        return;
    }
    // Only the strip whose linked flag and channel both match lights, and only if state is true;
    // every other strip goes dark, so select is exclusive among strips with distinct channel and
    // link. Example: unlinked channel 3 selected lights unlinked strip 3 and darkens a linked
    // strip numbered 3.
    const bool mine = hx::appkit::boolValue(panel::member(info, "linked")) == (_type == 0) &&
                      hx::appkit::intValue(panel::member(info, "channel")) == _channelNumber;
    if (_select)
        _select->setState(mine && hx::appkit::boolValue(panel::member(info, "state")) ? 1 : 0);
}

void QnSingleChannel::soloModeChanged(id notification) {
    // An inactive strip ignores solo changes entirely, its mute included.
    if (!_active) return;
    auto* n = objectAs<NSNotification>(notification);
    CFDictionaryRef info = n ? n->userInfo() : nullptr;
    if (!info) {
        NSLog("Bad %@ no params!", n ? n->name() : CFSTR("notification"));
        return;
    }
    _soloMode = hx::appkit::boolValue(panel::member(info, "soloMode"));
    const std::int32_t c = hx::appkit::intValue(panel::member(info, "channel"));
    const bool l = hx::appkit::boolValue(panel::member(info, "linked"));
    const bool st = hx::appkit::boolValue(panel::member(info, "state"));
    // Leaving solo mode resets the in-solo memory to muted, ready for the next solo.
    if (!_soloMode) _values._inSoloModeMuteOn = 1;
    NSLog("soloModeChanged received by channel %d, offset %d, pair %d linked %d orgChannel %d "
          "orgLink %d orgState %d",
          _channelNumber, _channelNumberOffset, _channelPairNumber, _type, c, int(l), int(st));
    // origin means this strip sent the solo change; st says whether that strip soloed on.
    const bool origin = l == (_type == 0) && c == _channelNumber;
    // This strip soloed on: it is unmuted and its in-solo memory cleared, so it stays audible. If
    // a forced mute is pending, only the flag is cleared.
    if (origin && st) {
        if (_forceMute) {
            _forceMute = false;
        } else {
            _values._curMuteOn = 0;
            _values._inSoloModeMuteOn = 0;
            if (_mute) _mute->setState(0);
        }
    } else if (origin) {
        if (_soloMode) {
            _values._inSoloModeMuteOn = 1;
            _values._curMuteOn = 1;
        } else {
            _values._curMuteOn = _values._outSoloModeMuteOn;
        }
        if (_mute) _mute->setState(_values._curMuteOn);
    } else if (st) {
        if (_values._soloOn == 0) {
            _values._curMuteOn = _soloMode ? _values._inSoloModeMuteOn : 1;
            if (_mute) _mute->setState(_values._curMuteOn);
        }
    } else if (!_soloMode) {
        _values._curMuteOn = _values._outSoloModeMuteOn;
        if (_mute) _mute->setState(_values._curMuteOn);
    }
    // A strip marked to die skips the report; any other reports with sync false.
    if (!_willDie) notifyMuteState();
}

void QnSingleChannel::resetSoloMode(id) {
    // Ends solo mode wholesale: solo off, the current mute back to the out-of-solo memory,
    // reported with sync false. The in-solo memory is kept.
    _soloMode = false;
    _values._soloOn = 0;
    _values._curMuteOn = _values._outSoloModeMuteOn;
    if (_mute) _mute->setState(_values._curMuteOn);
    if (_solo) _solo->setState(0);
    notifyMuteState();
}

void QnSingleChannel::removeNotifications() {
    // The same removal as the destructor's, so notifications can stop before the strip goes.
    NSNotificationCenter::defaultCenter().removeObserver(this);
}

// ---- Send

void QnSingleChannel::doSend(id sender) {
    // Knob turns report with sync true; setValues and readPrefsFrom call doSendWithSync with
    // false.
    doSendWithSync(objectAs<QnSendKnob>(sender), true);
}

void QnSingleChannel::doSendWithSync(QnSendKnob* k, bool sync) {
    if (!k) return;
    // Position and number are read separately: the position is an integer, and the number is the
    // leading value of the knob's text, e.g. "-10 dB" gives -10.
    _values._sendValPos = k->intValue();
    _values._sendVal = panel::numberOfText(k->stringValue().get());
    hx::appkit::performSelector(delegate(), "doSendValue:forChannel:withSync:", _values._sendVal,
                                sendChannel(), sync);
    if (_sendDisplay) {
        // The send display shows the position, not the decibel text.
        _sendDisplay->setStringValue(stringWithFormat("%d", _values._sendValPos).get());
        setNeedsDisplayInRect(_sendDisplay->frame());
    }
    // Shown only while select is enabled, and hidden 0.5 s after the last turn.
    if (_selectEnabled) {
        if (_sendDisplay) _sendDisplay->setVisible(true);
        panel::restartTimer(_sendDisplayTimer, this, "hideSendDisplay:");
    }
}

void QnSingleChannel::hideSendDisplay(id) {
    // Timer handler: drops the fired timer, as resetDisplay: does, then hides the number.
    _sendDisplayTimer.reset();
    if (_sendDisplay) _sendDisplay->setVisible(false);
}

void QnSingleChannel::reportSendState() {
    // Copies the state into the record, so a later save stores the state as reported.
    _values._sendState = _sendState;
    hx::appkit::performSelector(delegate(), "setSendState:forChannel:", _sendState, sendChannel());
}

// The selector and the pre/post buttons are two views of one send state:
// whichever is pressed sets _sendState, which is stored ("SendState") and
// reported, and both then show it.
void QnSingleChannel::showSendState() {
    // State 0 lights neither button, 1 lights pre and 2 lights post.
    if (_sendSelector) _sendSelector->setState(_sendState);
    if (_pre) _pre->setState(_sendState == 1 ? 1 : 0);
    if (_post) _post->setState(_sendState == 2 ? 1 : 0);
}

void QnSingleChannel::doSendSelector(id sender) {
    auto* s = objectAs<QnTristateButton>(sender);
    // A null sender reads 0; the selector's state is taken as given.
    _sendState = s ? std::int32_t(s->state()) : 0;
    reportSendState();
    showSendState();
}

void QnSingleChannel::doPre(id sender) {
    auto* b = objectAs<QnToggleButton>(sender);
    // Turning pre on while post is lit moves the state to 1; turning pre off leaves 0, neither.
    if (b && b->state() != 0) {
        if (_sendState == 2 && _post) _post->setState(0);
        _sendState = 1;
    } else {
        _sendState = 0;
    }
    reportSendState();
    showSendState();
}

void QnSingleChannel::doPost(id sender) {
    auto* b = objectAs<QnToggleButton>(sender);
    // Mirror of doPre: post on gives 2, and post off gives 0.
    if (b && b->state() != 0) {
        if (_sendState == 1 && _pre) _pre->setState(0);
        _sendState = 2;
    } else {
        _sendState = 0;
    }
    reportSendState();
    showSendState();
}

// ---- Input type

void QnSingleChannel::xlrTrs(int i, bool xlr) {
    // i 0 is the left pair and 1 the right; a side's state true means XLR. The pressed button
    // always ends lit; only a change darkens its partner, reports and updates the flag.
    QnToggleButton* lit = xlr ? _xlr[std::size_t(i)] : _trs[std::size_t(i)];
    QnToggleButton* other = xlr ? _trs[std::size_t(i)] : _xlr[std::size_t(i)];
    if (lit) lit->setState(1);
    bool& state = i == 0 ? _xlrTrsLstate : _xlrTrsRstate;
    if (state == xlr) return; // the lit button again: nothing to report
    if (other) other->setState(0);
    // A single strip on the right side uses its first pair but reports doXlrTrsR:. The argument is
    // 1 for XLR and 0 for TRS.
    const bool right = i == 1 || isRightInputStrip();
    hx::appkit::performSelector(delegate(),
                                right ? "doXlrTrsR:" : "doXlrTrsL:", std::int32_t(xlr ? 1 : 0));
    state = xlr;
}

void QnSingleChannel::doXlrL(id) {
    xlrTrs(0, true);
}
void QnSingleChannel::doTrsL(id) {
    xlrTrs(0, false);
}
void QnSingleChannel::doXlrR(id) {
    xlrTrs(1, true);
}
void QnSingleChannel::doTrsR(id) {
    xlrTrs(1, false);
}

bool QnSingleChannel::getXlr0State() const {
    // The getters read the buttons, not the _xlrTrs flags; a missing button reads false.
    return _xlr[0] && _xlr[0]->state() != 0;
}
bool QnSingleChannel::getXlr1State() const {
    return _xlr[1] && _xlr[1]->state() != 0;
}
bool QnSingleChannel::getTrs0State() const {
    return _trs[0] && _trs[0]->state() != 0;
}
bool QnSingleChannel::getTrs1State() const {
    return _trs[1] && _trs[1]->state() != 0;
}

void QnSingleChannel::setXlr0State(bool s) {
    // The setters change one button and the side flag, but neither the partner button nor the
    // delegate. A TRS setter stores the inverse because the flag means XLR, so setTrs0State(true)
    // leaves _xlrTrsLstate false.
    if (_xlr[0]) _xlr[0]->setState(s ? 1 : 0);
    _xlrTrsLstate = s;
}
void QnSingleChannel::setXlr1State(bool s) {
    if (_xlr[1]) _xlr[1]->setState(s ? 1 : 0);
    _xlrTrsRstate = s;
}
void QnSingleChannel::setTrs0State(bool s) {
    if (_trs[0]) _trs[0]->setState(s ? 1 : 0);
    _xlrTrsLstate = !s;
}
void QnSingleChannel::setTrs1State(bool s) {
    if (_trs[1]) _trs[1]->setState(s ? 1 : 0);
    _xlrTrsRstate = !s;
}

// ---- Variant set-up

void QnSingleChannel::setIsLong(bool isLong) {
    _isLong = isLong;
    // A short strip removes the send knob and selector from view and nulls them, so each later
    // send path sees no knob; the pre/post buttons stay. Removal is one-way: a later
    // setIsLong(true) only sets the flag.
    if (isLong) return;
    remove(_sendKnob);
    remove(_sendSelector);
    _sendKnob = nullptr;
    _sendSelector = nullptr;
}

void QnSingleChannel::setHasInSelectors(bool has) {
    _hasInSelectors = has;
    // Without input selectors all four XLR/TRS buttons go the same way, and savePrefsTo stops
    // writing the input flags.
    if (has) return;
    for (std::size_t i = 0; i < 2; ++i) {
        remove(_trs[i]);
        remove(_xlr[i]);
        _trs[i] = _xlr[i] = nullptr;
    }
}

void QnSingleChannel::setChannelNum(std::int32_t channel) {
    _channelNumber = channel;
    updateStatusAndNumber();
}

void QnSingleChannel::setActive(bool active) {
    _active = active;
    updateStatusAndNumber();
}

void QnSingleChannel::setSelectImageOnAndOff(NSImage* on, NSImage* off) {
    if (_select) _select->setSelectImageOnAndOff(on, off);
}

void QnSingleChannel::setEnabled(bool enabled) {
    // Sets _active as setActive does, but sends setEnabled: to every child through performSelector
    // instead of updating the status and number.
    _active = enabled;
    panel::eachChild(this, [&](id child, CFStringRef) {
        hx::appkit::performSelector(child, "setEnabled:", enabled);
    });
}

bool QnSingleChannel::dimsSubview(const NSView* v) const {
    if (!v) return false;
    const QnHX5100MixerPane* pane = QnHX5100MixerPane::holding(this);
    // Without a holding pane, send effects count as running.
    const bool sendRuns = !pane || pane->sendEffectsRun();
    // Pre and post go faint on a short strip or when send effects are off.
    if (v == _pre || v == _post) return !_isLong || !sendRuns;
    // Out of use in this mode (computer 1-2 in Multitrack), the send knob
    // cannot be turned: it goes faint, its note beside it saying when it
    // works (the selector shows its own inactive look).
    if (v == _sendKnob) return !sendRuns || !_selectEnabled;
    if (v == _sendSelector || v == _sendDisplay) return !sendRuns;
    // Select goes faint only inside a pane whose insert effects are off.
    if (v == _select) return pane && !pane->insertEffectsRun();
    return false;
}

void QnSingleChannel::drawRect(NSRect dirtyRect) {
    QnPopulatedImageView::drawRect(dirtyRect);
    // Draws over the base's drawing, and only when both the knob and its display exist.
    if (!_sendKnob || !_sendDisplay) return;
    const QnHX5100MixerPane* pane = QnHX5100MixerPane::holding(this);
    // Out of use in this mode, the send says when it works (the knob's
    // pointer still shows its value).
    const bool outOfMode = !_selectEnabled;
    // The inactive flag is false whenever the note is passed: a strip out of mode shows the note,
    // and a strip in mode shows faint when the knob is inactive or a holding pane's send effects
    // are off.
    drawKnobNumber(_sendKnob, _sendDisplay, _sendDisplay->frame(),
                   !outOfMode && (!_sendKnob->active() || (pane && !pane->sendEffectsRun())),
                   outOfMode ? hx::panel::kSendWorksInStereoMix : nullptr);
}

bool QnSingleChannel::showsInactiveLook(const NSView* v) const {
    if (!v) return false;
    const QnHX5100MixerPane* pane = QnHX5100MixerPane::holding(this);
    // Pre and post look inactive on a short strip, with select disabled, on an inactive strip or
    // when the pane's send effects are off; without a pane only the first three count.
    if (v == _pre || v == _post)
        return !_isLong || !_selectEnabled || !_active || (pane && !pane->sendEffectsRun());
    // The same rule as dimsSubview for select.
    if (v == _select) return pane && !pane->insertEffectsRun();
    return false;
}

void QnSingleChannel::setEnableSelect(bool e) {
    _selectEnabled = e;
    // Send controls are usable only when select is enabled and the strip is active; while select
    // is enabled, the select button's on look follows _active.
    const bool on = e && _active;
    if (_select) _select->setOn(e ? _active : false);
    if (_sendSelector) _sendSelector->setEnabled(on);
    if (_sendKnob) _sendKnob->setEnabled(on);
    if (_pre) _pre->setEnabled(on);
    if (_post) _post->setEnabled(on);
    // Disabling with select lit: doSelect still sees the lit button and reports it, and the button
    // is then darkened.
    if (!e && _select && _select->state() != 0) {
        doSelect(_select);
        _select->setState(0);
    }
}

// ---- Meters and lamps

void QnSingleChannel::lampOn(QnPeak* lamp, Ref<NSTimer*>& timer, SEL off) {
    // Lights the lamp and restarts its 0.5 s off timer, so a sustained overload keeps the lamp lit
    // until 0.5 s after the last reading at or above the threshold.
    if (lamp) lamp->overLoad(true);
    panel::restartTimer(timer, this, off);
}

void QnSingleChannel::setLevel(float x) {
    if (_levelMeter) _levelMeter->setFloatValue(x);
    // Single strips compare with kSingleOverload; linked pairs compare with kLinkedOverload.
    if (x >= float(kSingleOverload)) lampOn(_peak, _peakTimer, "unsetPeak:");
}

void QnSingleChannel::setLevel2(float x) {
    if (_levelMeter2) _levelMeter2->setFloatValue(x);
    if (x >= float(kSingleOverload)) lampOn(_peak2, _peakTimer2, "unsetPeak2:");
}

void QnSingleChannel::setLevelLeftAndRight(float l, float r) {
    if (_levelMeter) _levelMeter->setFloatValue(l);
    if (_levelMeter2) _levelMeter2->setFloatValue(r);
    if (l >= kLinkedOverload) lampOn(_peak, _peakTimer, "unsetPeak:");
    if (r >= kLinkedOverload) lampOn(_peak2, _peakTimer2, "unsetPeak2:");
}

void QnSingleChannel::unsetPeak(id) {
    // Timer handler: drops the fired timer, then puts the lamp out.
    _peakTimer.reset();
    if (_peak) _peak->overLoad(false);
}

void QnSingleChannel::unsetPeak2(id) {
    _peakTimer2.reset();
    if (_peak2) _peak2->overLoad(false);
}

// ---- The record

const QnStripValues& QnSingleChannel::values() {
    // Refreshes the record from the controls: the flags from the buttons, the send state, the
    // fader position and gain, the send position and number, and the pan position. The pan gains
    // and both mute memories are left as they are.
    _values._selectOn = _select && _select->state() != 0 ? 1 : 0;
    _values._soloOn = _solo && _solo->state() != 0 ? 1 : 0;
    _values._curMuteOn = _mute && _mute->state() != 0 ? 1 : 0;
    _values._sendState = _sendState;
    const std::int32_t p = _fader ? std::int32_t(_fader->floatValue()) : 0;
    _values._faderPos = p;
    // The unlimited gain is used here: +6 dB gives about 0.998, where doFader's limited value
    // reports 1.0.
    _values._faderVal = panel::faderGain(panel::faderWord(_fader, p), false) / 2;
    _values._sendValPos = _sendKnob ? _sendKnob->intValue() : 0;
    _values._sendVal = _sendKnob ? panel::numberOfText(_sendKnob->stringValue().get()) : 0.0f;
    _values._panVal = _panSlider ? _panSlider->intValue() : 0;
    return _values;
}

void QnSingleChannel::reportChannelValues() {
    // The state and the channel are locals passed by pointer, so they are valid only during the
    // delegate call.
    hx::panel::QnChannelState s;
    s._fader = _values._faderVal;
    s._panLeft = _values._panLVal;
    s._panRight = _values._panRVal;
    s._panVal = _values._panVal;
    s._mute = _values._curMuteOn != 0;
    s._sendState = _values._sendState;
    s._sendValue = _values._sendVal;
    // The same linked rule as the handlers.
    s._linked = _type == 0;
    const std::int32_t channel = _channelNumber;
    hx::appkit::performSelector(delegate(), "setChannelValues:forChannel:", Value::pointer(&s),
                                Value::pointer(&channel));
}

void QnSingleChannel::setValues(const QnStripValues& record) {
    // A copy, because the handlers below rewrite _values, and record may be _values itself.
    const QnStripValues r = record;
    _values = r;
    // Each control is set and then its handler run, so the record and the delegate follow one
    // control at a time; mute and send report with sync false, fader and pan with true.
    if (_select) _select->setState(r._selectOn ? 1 : 0);
    doSelect(_select);
    if (_solo) _solo->setState(r._soloOn ? 1 : 0);
    if (_mute) _mute->setState(r._curMuteOn ? 1 : 0);
    doMuteWithSync(_mute, false);
    if (_fader) _fader->setDoubleValue(r._faderPos);
    doFader(_fader);
    if (_sendKnob) _sendKnob->setDoubleValue(r._sendValPos);
    doSendWithSync(_sendKnob, false);
    if (_panSlider) _panSlider->setDoubleValue(r._panVal);
    doPan(_panSlider);
    // The record's send state, shown on the selector and the pre/post
    // buttons alike and reported, whichever of them the layout holds.
    if (_selectEnabled) {
        // Only 1 or 2 are kept; anything else becomes 0.
        _sendState = r._sendState == 1 || r._sendState == 2 ? r._sendState : 0;
        reportSendState();
    } else {
        // With select disabled the send state is not taken from the record: the send controls are
        // disabled and the current state is shown.
        setEnableSelect(false);
    }
    showSendState();
    // The record's mute memories replace what doMuteWithSync wrote, and the current mute is taken
    // from the memory for this mode.
    _values._inSoloModeMuteOn = r._inSoloModeMuteOn;
    _values._outSoloModeMuteOn = r._outSoloModeMuteOn;
    _values._curMuteOn = _soloMode ? _values._inSoloModeMuteOn : _values._outSoloModeMuteOn;
    // One summary report closes the sequence.
    reportChannelValues();
}

void QnSingleChannel::setValuesNoUpdate(const QnStripValues& record) {
    // Adopts the record without touching controls or sending per-control reports, then sends one
    // summary; only the current mute is recomputed, from this mode's memory.
    _values = record;
    _values._curMuteOn = _soloMode ? _values._inSoloModeMuteOn : _values._outSoloModeMuteOn;
    reportChannelValues();
}

// ---- Preferences

void QnSingleChannel::savePrefsTo(CFMutableDictionaryRef store) {
    // A null store saves nothing, not even the base class's preferences.
    if (!store) return;
    Ref<CFMutableDictionaryRef> d = newDictionary();
    // _values is written as it stands; values() is not called here.
    const std::array<std::uint8_t, 40> bytes = panel::encodeStripValues(_values);
    Ref<CFDataRef> data(CFDataCreate(nullptr, bytes.data(), CFIndex(bytes.size())));
    setValue(d, "Values", data.get());
    setBool(d, "SoloMode", _soloMode);
    setBool(d, "ForceMute", _forceMute);
    setBool(d, "SelectEnabled", _selectEnabled);
    setValue(d, "SendState", numberWithInt(_sendState).get());
    setBool(d, "HasInSelectors", _hasInSelectors);
    // The input flags are written only for strips with input selectors.
    if (_hasInSelectors) {
        setBool(d, "XlrTrsLstate", _xlrTrsLstate);
        setBool(d, "XlrTrsRstate", _xlrTrsRstate);
    }
    setBool(d, "IsLinked", _channelNumberOffset > 0);
    // An unlinked strip with an odd channel number saves IsRight true: channel 3 gives true and
    // channel 2 false; linked strips always save false.
    setBool(d, "IsRight", _channelNumberOffset <= 0 && (_channelNumber & 1));
    Ref<CFStringRef> key = panel::tagKey(tag());
    CFDictionarySetValue(store, key.get(), d.get());
    NSLog("Saving prefs for tag %@", key.get());
    // The base class saves after this strip's entry is in the store.
    QnPopulatedImageView::savePrefsTo(store);
}

void QnSingleChannel::readPrefsFrom(CFDictionaryRef store) {
    // The base reads first, then this strip's entry under its tag key.
    QnPopulatedImageView::readPrefsFrom(store);
    Ref<CFStringRef> key = panel::tagKey(tag());
    NSLog("Reading prefs for tag %@", key.get());
    CFDictionaryRef d = panel::prefsFor(store, tag());
    if (d) {
        CFTypeRef data = panel::member(d, "Values");
        if (data && CFGetTypeID(data) == CFDataGetTypeID() &&
            CFDataGetLength(static_cast<CFDataRef>(data)) == CFIndex(kRecordSize)) {
            // The record is sanitised, then adopted without per-control reports.
            setValuesNoUpdate(soundRecord(
                panel::decodeStripValues(CFDataGetBytePtr(static_cast<CFDataRef>(data)))));
        } else if (data) {
            NSLog("Values of tag %@ are not a 40-byte record; read as absent", key.get());
        }
        // An absent or non-numeric key leaves the field as it was; any nonzero number reads true,
        // e.g. 2.
        auto flag = [&](const char* k, bool& field) {
            if (std::optional<std::int64_t> v = storedInteger(d, k)) field = *v != 0;
        };
        flag("SoloMode", _soloMode);
        flag("ForceMute", _forceMute);
        flag("SelectEnabled", _selectEnabled);
        flag("HasInSelectors", _hasInSelectors);
        bool linked = false, right = false;
        flag("IsLinked", linked);
        flag("IsRight", right);
        if (_hasInSelectors) {
            flag("XlrTrsLstate", _xlrTrsLstate);
            flag("XlrTrsRstate", _xlrTrsRstate);
            // A linked pair reports both sides. An unlinked strip keeps its single pair in the
            // left flag, so a right strip reports that flag as doXlrTrsR: and a left strip as
            // doXlrTrsL:.
            if (linked) {
                hx::appkit::performSelector(delegate(), "doXlrTrsR:", std::int32_t(_xlrTrsRstate));
                hx::appkit::performSelector(delegate(), "doXlrTrsL:", std::int32_t(_xlrTrsLstate));
            } else if (right) {
                hx::appkit::performSelector(delegate(), "doXlrTrsR:", std::int32_t(_xlrTrsLstate));
            } else {
                hx::appkit::performSelector(delegate(), "doXlrTrsL:", std::int32_t(_xlrTrsLstate));
            }
        }
        if (std::optional<std::int64_t> v = storedInteger(d, "SendState")) {
            // A value outside 0-2 reads 0; it is reported at once.
            _sendState = *v >= 0 && *v <= 2 ? std::int32_t(*v) : 0;
            hx::appkit::performSelector(delegate(), "setSendState:forChannel:", _sendState,
                                        sendChannel());
        }
    } else {
        // No entry: the pan is centred on the slider, and the subclasses' readPrefsFrom then
        // report it through doPan.
        _values._panVal = 0;
        if (_panSlider) _panSlider->setIntValue(0);
        // The fader keeps its position and reports it, so the controller's
        // model (which starts silent) follows what the strip shows.
        if (_fader) doFader(_fader);
    }
    showFaderValue();
    // Long strips report the send state and the send value (sync false) whether or not an entry
    // was found.
    if (_isLong) {
        hx::appkit::performSelector(delegate(), "setSendState:forChannel:", _sendState,
                                    sendChannel());
        doSendWithSync(_sendKnob, false);
    }
    // The selector and the pre/post buttons restored themselves; a file
    // where they disagree follows "SendState".
    showSendState();
    // values() re-reads the controls last, so where the restored controls and the stored record
    // disagree, the record follows the controls; the pan gains and mute memories keep what was
    // read.
    values();
}

// ---- Resets

void QnSingleChannel::resetToDefault() {
    // Order: pan centred, solo off, unmuted, fader at the reset position, knob at its default,
    // send state post (2) through the selector when there is one, then select off; each step
    // reports through its handler.
    resetPan();
    setSoloState(false);
    if (_mute) _mute->setState(0);
    // In solo mode this writes the in-solo memory; outside it, the out-of-solo one.
    doMute(_mute);
    if (_fader) _fader->setDoubleValue(QnLevelSlider::kResetPosition);
    doFader(_fader);
    if (_sendKnob) {
        _sendKnob->resetToDefault();
        doSend(_sendKnob);
    }
    if (_sendSelector) {
        _sendSelector->setState(2);
        doSendSelector(_sendSelector);
    } else {
        // Without a selector the same post state is set, reported and shown directly.
        _sendState = 2;
        reportSendState();
        showSendState();
    }
    if (_select) _select->setState(0);
    doSelect(_select);
}

void QnSingleChannel::resetMixer(NSInteger mode) {
    resetPan();
    setSoloState(false);
    // Solo mode is cleared after setSoloState, so doMute below writes the out-of-solo memory.
    _soloMode = false;
    // Memories reset: unmuted outside solo, muted in solo.
    _values._outSoloModeMuteOn = 0;
    _values._inSoloModeMuteOn = 1;
    _values._curMuteOn = 0;
    if (_mute) _mute->setState(0);
    doMute(_mute);
    // Mode 1 keeps the reset position only on channels 2 and 3, and every other channel drops to
    // position 0: in mode 1, channel 0 goes to 0 and channel 2 to the reset position. Any other
    // mode puts every channel at the reset position.
    const bool full = mode != 1 || _channelNumber == 2 || _channelNumber == 3;
    if (_fader) _fader->setDoubleValue(full ? QnLevelSlider::kResetPosition : 0.0);
    doFader(_fader);
    // Only long strips reset select and send: select off, post, knob at 0. The send state is
    // reported only while select is enabled, but shown either way.
    if (_isLong) {
        if (_select) _select->setState(0);
        doSelect(_select);
        _sendState = 2;
        _values._sendState = 2;
        if (_sendKnob) {
            _sendKnob->setDoubleValue(0);
            doSend(_sendKnob);
        }
        if (_selectEnabled) reportSendState();
        showSendState();
    }
}
