// The mixer pane: four channel pairs it builds from the channel list
// "HX5100ChannelsList", the master pair, the master send and return knobs
// with their read-outs, the monitor-mix indicator, the insert-effect select
// bar and marker, and (reached by name) the status display and the
// selector and switcher groups. While enabled it polls the levels twenty
// times a second; it applies the mixer mode and the mixer resets to its
// parts. The controller places it (it is built detached).
#pragma once

#include "apps/control-panel/ui/QnPopulatedImageView.h"

class QnChannelPair;
class QnMasterPair;
class QnMonMixView;
class QnKnob;
class QnLevelDisplay;
class QnDynSelectBar;

namespace hx::appkit {
class NSTimer;
}

class QnHX5100MixerPane : public QnPopulatedImageView {
    HX_OBJECT(QnHX5100MixerPane, QnPopulatedImageView)
public:
    static constexpr std::int32_t kNoMode = std::int32_t(0xDEADBEEF);
    static constexpr double kLevelInterval = 0.05;
    static constexpr std::int16_t kResetMonMix = 0x3FBF;

    QnHX5100MixerPane() = default;
    ~QnHX5100MixerPane() override;
    // It draws only its background: an opaque one hides what lies behind.
    bool isOpaque() const override { return pictureHidesWhatLiesBehind(); }
    bool init();
    bool initWithFrame(NSRect frame) override;
    bool initWithFrameAndTag(NSRect frame, NSInteger tag);
    bool initWithFrameAndContent(NSRect frame, CFArrayRef content);
    static bool initiallyAttached() { return false; }

    void addContentAtDepth(CFArrayRef content, std::int32_t depth) override;
    void createChannels();
    void setEnabled(bool enabled) override;
    void refreshLevels(id timer);
    void setMode(std::int32_t mode);
    std::int32_t mode() const { return _mode; }
    void masterSend(id knob);
    void masterReturn(id knob);
    void hideSendDisplay(id timer);
    void hideReturnDisplay(id timer);
    void setMonMixValue(std::int16_t position);
    void doMonMixSlider(id slider);
    void setDynamicPositionAtTo(double x, bool shown);
    void setDynamicSelectBarTo(std::int32_t bar, bool on);
    void resetToDefault() override;
    void resetMixer(NSInteger kind) override;
    void resetEffects() override { QnPopulatedImageView::resetEffects(); }
    void savePrefsTo(CFMutableDictionaryRef store) override {
        QnPopulatedImageView::savePrefsTo(store);
    }
    void readPrefsFrom(CFDictionaryRef store) override;
    void setProductID(std::uint32_t productID);
    std::uint32_t productID() const { return _productID; }
    void gotoSettings(id sender);
    // Whether the device's rate lets the send effects (reverb, delay,
    // chorus) and the insert effects run: what the two effect groups'
    // activation says (YES without the group).
    bool sendEffectsRun() const;
    bool insertEffectsRun() const;
    // The pane that holds the view, or nil.
    static const QnHX5100MixerPane* holding(const NSView* view);
    // The master's effect send and return and the insert-effect select bar
    // and marker are drawn dimmed while the rate lets their effects not run.
    bool dimsSubview(const NSView* subview) const override;
    // The insert-effect marker shows its grey picture while no insert
    // effect runs.
    bool showsInactiveLook(const NSView* child) const override;
    // The background, each master knob's number under it, and while no
    // effect runs the line saying so beside the effect buttons, undimmed.
    void drawRect(NSRect dirtyRect) override;

    QnChannelPair* digital12CP() const { return _digital12CP; }
    QnChannelPair* analog12CP() const { return _analog12CP; }
    QnChannelPair* computer12CP() const { return _computer12CP; }
    QnChannelPair* computer34CP() const { return _computer34CP; }
    QnMasterPair* masterChannel() const { return _masterChannel; }
    QnMonMixView* monMixView() const { return _monMixView; }
    id statusDisplay() const { return _statusDisplay; }
    id reverbGroup() const { return _reverbGroup; }
    id dynamicsGroup() const { return _dynamicsGroup; }
    id lineOutputsRoutingGroup() const { return _lineOutputsRoutingGroup; }
    id digitalOutputsRoutingGroup() const { return _digitalOutputsRoutingGroup; }
    id digitalOutputsFormatGroup() const { return _digitalOutputsFormatGroup; }
    QnDynSelectBar* dynamicSelectBar() const { return _dynamicSelectBar; }
    NSView* dynamicsPosition() const { return _dynamicsPosition; }
    QnKnob* masterSendKnob() const { return _masterSendKnob; }
    QnKnob* masterReturnKnob() const { return _masterReturnKnob; }
    QnLevelDisplay* masterSendDisplay() const { return _masterSendDisplay; }
    QnLevelDisplay* masterReturnDisplay() const { return _masterReturnDisplay; }
    bool levelTimerRunning() const { return bool(_levelTimer); }
    bool soloMode() const { return _soloMode; }
    void setSoloMode(bool m) { _soloMode = m; }
    float masterFaderValue() const { return _masterFaderValue; }
    void setMasterFaderValue(float v) { _masterFaderValue = v; }
    float masterSendValue() const { return _masterSendValue; }
    void setMasterSendValue(float v) { _masterSendValue = v; }
    float masterReturnValue() const { return _masterReturnValue; }
    void setMasterReturnValue(float v) { _masterReturnValue = v; }

private:
    void setUp();
    void masterKnob(QnKnob* knob, bool send);
    void knobDefault(QnKnob* knob, bool send);
    // Return then send knob back to default, each re-sent.
    void resetMasterKnobs();

    NSView* _dynamicsPosition = nullptr;
    NSImage* _back = nullptr;
    QnChannelPair* _digital12CP = nullptr;
    QnChannelPair* _analog12CP = nullptr;
    QnChannelPair* _computer12CP = nullptr;
    QnChannelPair* _computer34CP = nullptr;
    QnMasterPair* _masterChannel = nullptr;
    QnMonMixView* _monMixView = nullptr;
    QnKnob* _masterSendKnob = nullptr;
    QnKnob* _masterReturnKnob = nullptr;
    QnLevelDisplay* _masterSendDisplay = nullptr;
    QnLevelDisplay* _masterReturnDisplay = nullptr;
    id _statusDisplay = nullptr;
    QnDynSelectBar* _dynamicSelectBar = nullptr;
    id _lineOutputsRoutingGroup = nullptr;
    id _digitalOutputsRoutingGroup = nullptr;
    id _digitalOutputsFormatGroup = nullptr;
    id _reverbGroup = nullptr;
    id _dynamicsGroup = nullptr;
    std::int32_t _mode = kNoMode;
    hx::appkit::Ref<hx::appkit::NSTimer*> _levelTimer;
    float _masterFaderValue = 0;
    float _masterSendValue = 0;
    float _masterReturnValue = 0;
    hx::appkit::Ref<hx::appkit::NSTimer*> _sendDisplayTimer;
    hx::appkit::Ref<hx::appkit::NSTimer*> _returnDisplayTimer;
    std::uint32_t _productID = 0;
    bool _soloMode = false;
};

// The number a send knob stands at, drawn by the view holding the knob at
// rest in the place its read-out takes after a move (`place`, in that
// view's coordinates); faint while the knob is out of use. A `note` is
// written there in its place. Nothing while the read-out shows.
void drawKnobNumber(const QnKnob* knob, const NSView* readout, NSRect place, bool faint,
                    const char* note = nullptr);
