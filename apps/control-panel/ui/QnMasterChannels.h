// The master section of the mixer: select button and bar, mute, the lamp
// that shows a send effect is on, the master fader with its read-out, and
// two meters with peak lamps. It reports the master gain (mute folded in)
// and the master select to the controller and shows the master levels.
#pragma once

#include "apps/control-panel/ui/QnPopulatedImageView.h"

class QnLevelSlider;
class QnLevelDisplay;
class QnLevelMeter;
class QnPeak;
class QnSelectButton;
class QnToggleButton;

namespace hx::appkit {
class NSTimer;
}

class QnMasterPair : public QnPopulatedImageView {
    HX_OBJECT(QnMasterPair, QnPopulatedImageView)
public:
    static constexpr std::int32_t kMasterChannel = 9;

    QnMasterPair() = default;
    ~QnMasterPair() override;
    bool initWithFrameAndTag(NSRect frame, NSInteger tag);

    void doSelect(id sender);
    void doMute(id sender);
    void doFader(id sender);
    // What doFader reports: the fader's gain with mute folded in, halved
    // (0 to 1).
    float reportedValue() const;
    void showFaderValue();
    void updateLevelsLeftRight(float left, float right);
    void unsetPeakLeft(id timer);
    void unsetPeakRight(id timer);
    std::int32_t faderValueForChannel(std::int32_t channel) const;
    void selectStateChanged(id notification);
    void effectChanged(id notification);
    void savePrefsTo(CFMutableDictionaryRef store) override;
    void readPrefsFrom(CFDictionaryRef store) override;
    void resetToDefault() override;
    void resetMixer(NSInteger mode) override;
    void setEnabled(bool enabled) override;
    // The send-effect lamp is drawn dimmed while the rate lets no send
    // effect run, the select (insert) button and bar while no insert runs.
    bool dimsSubview(const NSView* subview) const override;
    // INSERT shows no state while no insert effect runs.
    bool showsInactiveLook(const NSView* child) const override;

    NSImageView* masterSelectBar() const { return _masterSelectBar; }
    QnSelectButton* masterSelect() const { return _masterSelect; }
    QnToggleButton* masterMute() const { return _masterMute; }
    QnToggleButton* masterSolo() const { return _masterSolo; }
    QnLevelSlider* masterFader() const { return _masterFader; }
    QnLevelMeter* masterVULeft() const { return _masterVULeft; }
    QnPeak* masterPeakLeft() const { return _masterPeakLeft; }
    QnLevelMeter* masterVURight() const { return _masterVURight; }
    QnPeak* masterPeakRight() const { return _masterPeakRight; }
    QnLevelDisplay* dBMasterValue() const { return _dBMasterValue; }
    bool selectOn() const { return _selectOn; }

private:
    NSImageView* _masterSelectBar = nullptr;
    QnSelectButton* _masterSelect = nullptr;
    QnToggleButton* _masterMute = nullptr;
    QnToggleButton* _masterSolo = nullptr;
    QnLevelSlider* _masterFader = nullptr;
    QnLevelMeter* _masterVULeft = nullptr;
    QnPeak* _masterPeakLeft = nullptr;
    QnLevelMeter* _masterVURight = nullptr;
    QnPeak* _masterPeakRight = nullptr;
    QnLevelDisplay* _dBMasterValue = nullptr;
    hx::appkit::Ref<hx::appkit::NSTimer*> _peakTimerLeft;
    hx::appkit::Ref<hx::appkit::NSTimer*> _peakTimerRight;
    bool _selectOn = false;
};
