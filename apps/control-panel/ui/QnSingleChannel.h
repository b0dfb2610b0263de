// A channel strip of the mixer: fader with its read-out, pan, send knob and
// send selector or pre/post buttons, solo, mute and select, the XLR/TRS
// input buttons, two meters with peak lamps. Every action of a child
// becomes a call of the application controller (the delegate); solo is
// carried out by the strips themselves when the controller announces a
// change. The channel pair makes the strips (two single ones or one linked
// one, the variants below) and gives them their numbers.
#pragma once

#include "apps/control-panel/ui/QnPopulatedImageView.h"

#include <array>
#include <cstdint>

class QnLevelSlider;
class QnLevelDisplay;
class QnSendDisplay;
class QnLevelMeter;
class QnPeak;
class QnPanSlider;
class QnSelectButton;
class QnToggleButton;
class QnSendSelector;
class QnSendKnob;

namespace hx::appkit {
class NSTimer;
}

// The strip's mixer state; stored under "Values" as 40 bytes, each field
// little-endian at its offset (the padding written 0), so its layout is a
// stored format.
struct QnStripValues {
    std::uint8_t _selectOn = 0;
    std::uint8_t _soloOn = 0;
    std::uint8_t _outSoloModeMuteOn = 0;
    std::uint8_t _inSoloModeMuteOn = 0;
    std::uint8_t _curMuteOn = 0;
    std::uint8_t _padding[3] = {0, 0, 0};
    std::int32_t _sendState = 0;
    std::int32_t _faderPos = 0;
    float _faderVal = 0;
    std::int32_t _sendValPos = 0;
    float _sendVal = 0;
    std::int32_t _panVal = 0;
    float _panLVal = 0;
    float _panRVal = 0;
};
static_assert(sizeof(QnStripValues) == 40, "the stored record is 40 bytes");

namespace panel {
// The stored form of the record: the fields little-endian at their
// offsets, the padding 0; and back (the padding ignored), whatever the
// host's own byte order.
std::array<std::uint8_t, 40> encodeStripValues(const QnStripValues& record);
QnStripValues decodeStripValues(const std::uint8_t* bytes);
// The number of entries of a fader's level-text table and the positions.
inline constexpr int kFaderEntries = 147;
inline constexpr int kFaderTop = 146;
// The first word of the fader's table entry for position p (entry 146 - p):
// an entry outside the table, or a table entry that is no text, reads
// "MUTE".
std::string faderWord(QnLevelSlider* fader, std::int32_t position);
// Calls f(object, name) for each entry of the view's child list, over a
// snapshot (a child's call may change the list).
template <class F> void eachChild(QnPopulatedImageView* view, F f) {
    QnInterfaceLoader* loader = view->interfaceLoader();
    if (!loader || !loader->objectsList()) return;
    hx::appkit::Ref<CFArrayRef> list(CFArrayCreateCopy(nullptr, loader->objectsList()));
    for (CFIndex i = 0, n = CFArrayGetCount(list.get()); i < n; ++i) {
        auto e = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(list.get(), i));
        f(CFDictionaryGetValue(e, CFSTR("Object")),
          static_cast<CFStringRef>(CFDictionaryGetValue(e, CFSTR("Name"))));
    }
}
// The value under key of a dictionary (nil for none or no dictionary).
CFTypeRef member(CFDictionaryRef d, const char* key);
// The leading number of a text (0 when it has none or it is not finite).
float numberOfText(CFStringRef text);
// A one-shot timer of 0.5 s calling handler on target, replacing (and
// invalidating) the one pending in field.
void restartTimer(hx::appkit::Ref<hx::appkit::NSTimer*>& field, id target, SEL handler,
                  id userInfo = nullptr);
// The child listed under name, when it is a T.
template <class T> T* child(QnPopulatedImageView* view, const char* name) {
    return hx::appkit::objectAs<T>(
        view->objectWithNameText(hx::appkit::stringWithCString(name).get()));
}
// The linear gain of a first word: 10^(w / 20) in single precision, 0 for
// "MUTE"; with limit, a gain above 1.99 becomes 2.0.
float faderGain(const std::string& word, bool limit);
} // namespace panel

class QnSingleChannel : public QnPopulatedImageView {
    HX_OBJECT(QnSingleChannel, QnPopulatedImageView)
public:
    static constexpr double kDisplayTime = 0.5;
    // Levels arrive in single precision: a level reading 0.99999 lights
    // the single strip's lamp.
    static constexpr double kSingleOverload = 0.99999;
    static constexpr float kLinkedOverload = 0.9999696f;

    QnSingleChannel() = default;
    ~QnSingleChannel() override;
    // It draws only its background: an opaque one hides what lies behind.
    bool isOpaque() const override { return pictureHidesWhatLiesBehind(); }

    bool initWithFrameAndTag(NSRect frame, NSInteger tag);
    virtual void initSpecificValues() {}

    // ---- Actions of the children
    void doFader(id sender);
    void doPan(id sender);
    void doMute(id sender);
    void doSolo(id sender);
    void doSelect(id sender);
    void doSend(id sender);
    void doSendSelector(id sender);
    void doPre(id sender);
    void doPost(id sender);
    void doXlrL(id sender);
    void doTrsL(id sender);
    void doXlrR(id sender);
    void doTrsR(id sender);

    // ---- Operations of the pair and the strip itself
    const QnStripValues& values();
    void setValues(const QnStripValues& record);
    void setValuesNoUpdate(const QnStripValues& record);
    float faderValue() const { return _values._faderVal; }
    void setSelectState(bool state);
    void setSoloState(bool state);
    void doSoloState(bool state);
    bool soloState() const { return _values._soloOn != 0; }
    void setMute(bool mute);
    void forceMute();
    void doMuteWithSync(QnToggleButton* button, bool sync);
    void doSendWithSync(QnSendKnob* knob, bool sync);
    void notifyMuteState();
    void resetPan();
    void showPanValue(std::int32_t value);
    void showFaderValue();
    void resetDisplay(id timer);
    void hideSendDisplay(id timer);
    void setEnableSelect(bool enable);
    bool enableSelect() const { return _selectEnabled; }
    void setLevel(float level);
    void setLevel2(float level);
    void setLevelLeftAndRight(float left, float right);
    void unsetPeak(id timer);
    void unsetPeak2(id timer);
    bool getXlr0State() const;
    bool getXlr1State() const;
    bool getTrs0State() const;
    bool getTrs1State() const;
    void setXlr0State(bool state);
    void setXlr1State(bool state);
    void setTrs0State(bool state);
    void setTrs1State(bool state);
    void setIsLong(bool isLong);
    bool isLong() const { return _isLong; }
    void setHasInSelectors(bool has);
    bool hasInSelectors() const { return _hasInSelectors; }
    void setChannelNum(std::int32_t channel);
    void setActive(bool active);
    bool active() const { return _active; }
    void updateStatusAndNumber() {}
    void setSelectImageOnAndOff(NSImage* on, NSImage* off);
    void setEnabled(bool enabled) override;
    bool isEnabled() const { return _active; }
    // The send block (knob, read-out, selector, pre/post) is drawn dimmed
    // while the rate lets no send effect run, and the pre/post pair always
    // on a strip without a send knob; the select (insert) button while no
    // insert effect runs.
    bool dimsSubview(const NSView* subview) const override;
    // PRE and POST show no state while the strip has no send, its send is
    // out of use or no send effect runs; INSERT none while no insert
    // effect runs.
    bool showsInactiveLook(const NSView* child) const override;
    // The background, and the send knob's number under it.
    void drawRect(NSRect dirtyRect) override;

    std::int32_t channelNumber() const { return _channelNumber; }
    void setChannelNumber(std::int32_t c) { _channelNumber = c; }
    std::int32_t channelNumberOffset() const { return _channelNumberOffset; }
    std::int32_t channelPairNumber() const { return _channelPairNumber; }
    void setChannelPairNumber(std::int32_t n) { _channelPairNumber = n; }
    bool willDie() const { return _willDie; }
    void setWillDie(bool d) { _willDie = d; }
    std::int32_t type() const { return _type; }
    void setType(std::int32_t t) { _type = t; }
    bool soloMode() const { return _soloMode; }
    void setSoloMode(bool m) { _soloMode = m; }
    bool forceMuted() const { return _forceMute; }
    std::int32_t sendState() const { return _sendState; }
    bool xlrTrsLstate() const { return _xlrTrsLstate; }
    bool xlrTrsRstate() const { return _xlrTrsRstate; }
    const QnStripValues& record() const { return _values; }

    // ---- Children (nil when the layout lacks them)
    QnLevelSlider* fader() const { return _fader; }
    QnPanSlider* panSlider() const { return _panSlider; }
    QnToggleButton* soloButton() const { return _solo; }
    QnToggleButton* muteButton() const { return _mute; }
    QnSelectButton* selectButton() const { return _select; }
    QnSendKnob* sendKnob() const { return _sendKnob; }
    void setSendKnob(QnSendKnob* k) { _sendKnob = k; }
    void setSendSelector(QnSendSelector* s) { _sendSelector = s; }
    QnSendSelector* sendSelector() const { return _sendSelector; }
    QnLevelDisplay* valueField() const { return _valueField; }
    QnSendDisplay* sendDisplay() const { return _sendDisplay; }
    QnLevelMeter* levelMeter() const { return _levelMeter; }
    QnLevelMeter* levelMeter2() const { return _levelMeter2; }
    QnPeak* peak() const { return _peak; }
    QnPeak* peak2() const { return _peak2; }
    QnToggleButton* xlrButton(int i) const { return _xlr[std::size_t(i)]; }
    QnToggleButton* trsButton(int i) const { return _trs[std::size_t(i)]; }
    QnToggleButton* preButton() const { return _pre; }
    QnToggleButton* postButton() const { return _post; }

    // ---- Notifications of the controller
    void selectStateChanged(id notification);
    void soloModeChanged(id notification);
    void resetSoloMode(id notification);
    void removeNotifications();

    void savePrefsTo(CFMutableDictionaryRef store) override;
    void readPrefsFrom(CFDictionaryRef store) override;
    void resetToDefault() override;
    void resetMixer(NSInteger mode) override;
    void resetEffects() override {}

    // The send channel: the channel number plus the offset.
    std::int32_t sendChannel() const { return _channelNumber + _channelNumberOffset; }
    // The right single strip of a pair.
    bool isRightInputStrip() const { return _channelNumberOffset <= 0 && (_channelNumber & 1); }

    // The variant's own pictures: none exist (the background is the pair's,
    // given by setImage:), so a made strip holds them empty.
    NSImage* backLong() const { return _backLong; }
    NSImage* backShort() const { return _backShort; }
    NSImage* backLongDeact() const { return _backLongDeact; }
    NSImage* backShortDeact() const { return _backShortDeact; }
    NSImage* const* labelImage() const { return _labelImage; }
    NSImage* const* labelImageDeact() const { return _labelImageDeact; }

protected:
    // Backgrounds and label picture tables, set by the variant.
    NSImage* _backLong = nullptr;
    NSImage* _backShort = nullptr;
    NSImage* _backLongDeact = nullptr;
    NSImage* _backShortDeact = nullptr;
    NSImage* const* _labelImage = nullptr;
    NSImage* const* _labelImageDeact = nullptr;
    CFStringRef _pathName = nullptr; // a constant text
    std::int32_t _channelNumberOffset = 0;

private:
    void findChildren();
    void restartDisplayTimer();
    void reportSendState();
    // The selector and the pre/post lamps both show _sendState.
    void showSendState();
    void reportChannelValues();
    void xlrTrs(int index, bool xlr);
    void lampOn(QnPeak* lamp, hx::appkit::Ref<hx::appkit::NSTimer*>& timer, SEL off);
    bool applyMute(std::uint8_t m);

    hx::appkit::Ref<hx::appkit::NSTimer*> _peakTimer;
    hx::appkit::Ref<hx::appkit::NSTimer*> _peakTimer2;
    std::int32_t _channelNumber = 0;
    std::int32_t _channelPairNumber = 0;
    bool _selectEnabled = true;
    bool _active = true;
    bool _willDie = false;
    bool _soloMode = false;
    bool _forceMute = false;
    std::int32_t _type = 0;
    bool _isLong = true;
    bool _hasInSelectors = true;
    bool _xlrTrsLstate = true;
    bool _xlrTrsRstate = true;
    std::int32_t _sendState = 2;
    QnSendSelector* _sendSelector = nullptr;
    QnSendKnob* _sendKnob = nullptr;
    QnSendDisplay* _sendDisplay = nullptr;
    QnLevelSlider* _fader = nullptr;
    QnLevelDisplay* _display = nullptr;
    QnLevelMeter* _levelMeter = nullptr;
    QnPeak* _peak = nullptr;
    QnLevelMeter* _levelMeter2 = nullptr;
    QnPeak* _peak2 = nullptr;
    QnPanSlider* _panSlider = nullptr;
    QnSelectButton* _select = nullptr;
    QnLevelDisplay* _valueField = nullptr;
    QnToggleButton* _solo = nullptr;
    QnToggleButton* _mute = nullptr;
    std::array<QnToggleButton*, 2> _trs{};
    std::array<QnToggleButton*, 2> _xlr{};
    QnToggleButton* _pre = nullptr;
    QnToggleButton* _post = nullptr;
    NSImageView* _title = nullptr;
    QnStripValues _values;
    hx::appkit::Ref<hx::appkit::NSTimer*> _panDisplayTimer;
    hx::appkit::Ref<hx::appkit::NSTimer*> _sendDisplayTimer;
};

// The two single strips of an unlinked pair (left and right).
class QnUnlinkedChannel : public QnSingleChannel {
    HX_OBJECT(QnUnlinkedChannel, QnSingleChannel)
public:
    static constexpr const char* kLayout = "HX5100QnSingleChannel";
    void initSpecificValues() override;
    void readPrefsFrom(CFDictionaryRef store) override;
};

// The stereo strip of a linked pair.
class QnLinkedChannels : public QnSingleChannel {
    HX_OBJECT(QnLinkedChannels, QnSingleChannel)
public:
    static constexpr const char* kLayout = "HX5100QnLinkedChannels";
    void initSpecificValues() override;
    void readPrefsFrom(CFDictionaryRef store) override;
};
