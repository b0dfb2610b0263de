// The control panel's application controller: it owns the device model
// (mixer buffer, output-mixer fractions, settings bitmap, routing, solo and
// effect state), builds the panes through the interface loader, follows the
// USB bridge's connection events, pushes the model when the device becomes
// usable, and answers the views' operations by their selector texts. The
// views are reached only by selector text: a missing pane is skipped, one
// that lacks an operation is logged by the framework and the step goes on.
//
// Split by concern:
//   QnHX5100AppDelegate.cpp          start-up, connection, audio lookup, shutdown
//   QnHX5100AppDelegate_Levels.cpp   level polling
//   QnHX5100AppDelegate_Settings.cpp device settings, panes, dialogs, saving
//   QnHX5100AppDelegate_Prefs.cpp    application preferences
//   QnHX5100AppDelegate_Strips.cpp   strip callbacks, sends, solo, effect choice
//   QnHX5100AppDelegate_Mixer.cpp    mixer buffer and output-mixer fractions
//   QnHX5100AppDelegate_Effects.cpp  the DSP blocks: effect slots, rate rules, sends
//   QnHX5100AppDelegate_Encoders.cpp the effect encoders' operations
//   QnHX5100AppDelegate_Export.cpp   the DSP block's export files
// Main thread only.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "abi/QN_Dispatch.h"
#include "apps/control-panel/core/BridgeController.h"
#include "apps/control-panel/core/QnKernelMixerFractions.h"
#include "apps/control-panel/core/dsp/Biquad.h"
#include "platform/appkit/NSObject.h"
#include "platform/coreaudio/CoreAudioTypes.h"

namespace hx::appkit {
class NSView;
class NSWindow;
} // namespace hx::appkit

namespace hx::panel {

using hx::appkit::Ref;

// One mixer strip's state (the strips are channels 0-7; pair n is 2n, 2n+1).
struct QnChannelState {
    float _fader = 0;
    float _panLeft = 0;
    float _panRight = 0;
    int32_t _panVal = 0;
    BOOL _mute = NO;
    int32_t _sendState = 0; // 0 off, 1 pre-fader, 2 post-fader
    float _sendValue = 0;
    BOOL _linked = NO;
};

// What the preferences keep of a strip's controls.
struct QnChannelLevelParams {
    float _fader = 0;
    float _pan = 0;
    float _mute = 0;
    int8_t _linked = 0;
};

// Saved byte sizes and record layouts: little-endian fields, zero padding.
inline constexpr size_t kChannelStateRecord = 32;
inline constexpr size_t kLevelParamsRecord = 16;
inline constexpr size_t kFractionsRecord = 32;
inline constexpr size_t kChannelStateBytes = 132;
inline constexpr size_t kLevelParamsBytes = 68;
inline constexpr size_t kFractionsBytes = 128;

// The master send and return knobs' top position: what the views report
// for them, what the controller keeps and what the preferences keep, lies
// in [0, kMasterKnobTop].
inline constexpr double kMasterKnobTop = 100;

// The master knobs' texts are their gains, from 0.00 at position 0 to 1.00
// at the top, one hundredth a position: the gain of a kept position (within
// [0, 1], NaN as 0), and the position of a gain the mixer pane reports (the
// nearest whole one, so that the text's rounding leaves no trace).
inline float masterKnobGain(float position) {
    const double g = double(position) / kMasterKnobTop;
    if (!(g > 0)) return 0;
    return g > 1 ? 1.0f : float(g);
}
inline float masterKnobPosition(float gain) {
    const double p = std::round(double(gain) * kMasterKnobTop);
    if (!(p > 0)) return 0;
    return float(p > kMasterKnobTop ? kMasterKnobTop : p);
}

inline constexpr int32_t kStateDisabled = int32_t(0xDEADBEEF);
inline constexpr uint32_t kUnknownRate = 0xFFFFFFFF;

// The continued-fraction approximation of a gain (input clamped to [0, 255],
// NaN as 0): numerators at most 255, denominators at most 8,388,608, never 0.
void floatToFractional(double value, int32_t* numerator, int32_t* denominator);

class QnHX5100AppDelegate : public hx::appkit::NSObject, public BridgeController {
    HX_OBJECT(QnHX5100AppDelegate, hx::appkit::NSObject)
public:
    QnHX5100AppDelegate();
    ~QnHX5100AppDelegate() override;

    // ---- Start-up, connection and shutdown
    void applicationDidFinishLaunching(id notification);
    void applicationWillTerminate(id notification);
    bool applicationShouldTerminateAfterLastWindowClosed(id application);
    void usbConnect() override;
    void usbDisconnect() override;
    void driverConnect() override;
    void driverDisconnect() override;
    void configChanged(QN_DeviceConfiguration config) override;
    void configChangedWith(const QN_DeviceConfiguration* config);
    void updateMode() override;
    void interfaceAdded();
    void interfaceRemoved();
    void addNotifications();
    void removeNotifications();
    // The audio-device listeners in place now (0 to 5).
    int32_t listenersAdded() const { return mListenersAdded; }
    void setEnabled(bool enabled);
    bool isEnabled() const { return _enabled; }
    void setHidden(bool hidden);
    uint32_t productID() const { return _pid; }
    void setProductID(uint32_t pid) { _pid = pid; }

    // ---- Audio-device lookup
    AudioDeviceID getOutputDevice();
    AudioDeviceID getInputDevice();
    uint32_t getNumOutputChannels(AudioDeviceID device);
    uint32_t getNumInputChannels(AudioDeviceID device);
    float getSampleRate();
    int32_t sampleRate();

    // ---- Level polling
    void refreshLevels();

    // ---- Device settings and panes
    void setClockSourceItem(int32_t item);
    void setDigitalOutModeItem(int32_t item);
    void setDigitalOutMode(id popUp);
    void setFootSwitchMode(int32_t mode);
    void setFootSwitchProtocol(int32_t protocol);
    void setRouting(int32_t type, int32_t pair);
    int32_t setMixerMode(uint32_t mode);
    uint8_t mixerMode() const { return uint8_t(_mixerMode); }
    void setAutoPowerSave(bool on);
    void setLinkLineButtonMode(uint32_t mode);
    void doXlrTrsL(int32_t value);
    void doXlrTrsR(int32_t value);
    void doMonMixSlider(int32_t position);
    uint16_t monMixValue() const { return _monMixValue; }
    void setMonMixValue(uint16_t value) { _monMixValue = value; }
    void doEffectReset(id sender);
    void doMixerReset(id sender);
    void doADCPreset(id sender);
    void doADCDACPreset(id sender);
    void doSaveConfig(id sender);
    void reset(id sender);
    void effectSlider(id sender);
    void initializeSettings();
    void updateStatus();
    void updateGPIOConfigFields();
    void updateMonMixValue();
    void updateMonMix();
    void updateDigitalInStatus();
    void gotoPane(id sender);
    void gotoPaneWithId(int32_t paneId);

    // ---- Preferences
    void savePrefs();
    void readPrefs();
    void savePrefsTo(id defaults);
    void readPrefsFrom(id defaults);

    // ---- Strips, sends, solo and effect choice
    void mixerValueChanged(CFDictionaryRef values, int32_t channel, bool linked, CFStringRef type,
                           bool sync);
    void setChannelValues(const QnChannelState* record, const int32_t* channel);
    void setSendState(int32_t state, int32_t sendChannel);
    void doSendValue(float value, int32_t sendChannel, bool sync);
    void setSendValue(float gain, int32_t channel, bool pre, bool sync);
    void adjustSendValue(double gain, int32_t channel, bool pre);
    void selectStateChanged(bool state, int32_t channel, bool linked, id sender);
    void soloStateChanged(bool state, int32_t channel, bool linked);
    void resetSoloMode();
    void masterFaderValueChanged(const float* value, uint32_t fixed);
    void masterEffectKnobValueChanged(const float* value, uint32_t fixed, CFStringRef type);
    void effectChanged(CFMutableDictionaryRef effect);

    // ---- Mixer buffer and output-mixer fractions
    void adjustFirmWareMixerForChannelPair(int32_t pair, bool sync);
    void adjustKernelMixerValuesForChannelPair(int32_t pair);
    void adjustOutputMixerForChannelPair(int32_t pair);
    void initializeKernelMixer();
    void initializeFirmwareMixer();

    // ---- DSP block operations (QnHX5100AppDelegate_Effects.cpp, _Encoders.cpp,
    //      _Export.cpp)
    int32_t setEffect();
    void setCurrentEffectChannel(int32_t index);
    int32_t currentEffectChannel() const { return _currentEffectChannel; }
    int32_t currentEffect() const { return _currentEffect; }
    void switchEffectOff();
    void switchEffectOffWIthSave();
    void switchReverbOff();
    void switchReverbOffWithSave();
    void restoreReverb();
    void initializeReverb();
    void doExport(id sender);
    void setCompressorForThreshold(int32_t threshold, int32_t ratio, int32_t attack,
                                   int32_t release, int32_t gain);
    void setNoiseGateForThreshold(int32_t threshold, int32_t attack, int32_t release,
                                  int32_t suppression);
    void setExciterForFrequency(int32_t frequency, int32_t depth);
    void setDeEsserForFrequency(int32_t frequency, int32_t depth);
    void setEqualizer();
    void setLowcutForFrequency(int32_t frequency, int32_t effectEnum);
    void setDelayForType(int32_t type, int32_t preDelay, int32_t fbDelay, int32_t fbLevel);
    void setChorusForRate(int32_t rate, int32_t depth, int32_t fbDelay, int32_t fbLevel);
    void setReverbForType(int32_t type, int32_t preDelay, int32_t reverbTime);

    // The saved records' bytes (preferences).
    void encodeLevelParams(uint8_t* out) const;  // kLevelParamsBytes
    void decodeLevelParams(const uint8_t* in);   // kLevelParamsBytes
    void encodeChannelState(uint8_t* out) const; // kChannelStateBytes
    void encodeFractions(uint8_t* out) const;    // kFractionsBytes
    void decodeFractions(const uint8_t* in);     // kFractionsBytes

    // ---- Fields, in the model's order (tests read and set them)
    hx::appkit::NSWindow* _window = nullptr;
    hx::appkit::NSView* _mainView = nullptr;
    void* _klu_object = nullptr;
    Ref<id> _mixerPane, _settingsPane, _effectsPane;
    id _currentPane = nullptr;
    id _panes[3] = {};
    int32_t _currentPaneId = 0;
    Ref<id> _interfaceLoader;
    Ref<id> _digital12CP, _analog12CP, _computer12CP, _computer34CP;
    Ref<id> _masterChannel, _reverbGroup, _dynamicsGroup, _monMixView;
    BOOL _startupComplete = NO;
    BOOL _deviceConnected = NO;
    BOOL _usbConnected = NO;
    BOOL _driverConnected = NO;
    BOOL _enabled = NO;
    BOOL _wasUnPlugged = NO;
    uint32_t _pid = 0;
    uint32_t _hx5100Registers = 0;
    int32_t _gpioConfig = 0;
    int32_t _outLevels[32] = {};
    uint8_t _routingMatrix[32] = {};
    uint8_t _reverbBuffer[256] = {};
    uint8_t _reverbBuffers[6 * 256] = {};
    uint8_t _mixBuffer[64] = {};
    int32_t _currentEffect = 0;
    int32_t _lastEffect = 0;
    int32_t _currentReverb = 0;
    int32_t _lastReverb = 0;
    BOOL _effectOrReverbChanged = NO;
    // The DSP sends held while a connection at 176.4 kHz or above reads
    // the preferences, the unit's block and runs the rate rule, and
    // whether one was held since.
    BOOL _dspSendsHeld = NO;
    BOOL _dspSendPending = NO;
    int32_t _currentEffectChannel = -1;
    int32_t _mixerMode = 0;
    BOOL _soloMode = NO;
    int8_t _soloStates[18] = {};
    int32_t _state = kStateDisabled;
    QnChannelState _channelState[8];
    QnKernelMixerFractions _outChannelFractions[4];
    QnChannelLevelParams _channelLevelParams[8];
    float _masterFaderValue = 0;
    // The master send and return knobs' positions (0 to kMasterKnobTop).
    float _masterSendValue = 0;
    float _masterReturnValue = 0;
    uint16_t _routingState[3] = {};
    int32_t mLastSent_effect_type = -1;
    int32_t mLastSent_reverb_type = -1;
    uint16_t _analogInStateBitmap = 12;
    uint16_t _monMixValue = 0x3FFF;
    BOOL _hasPrefs = NO;
    // The filters the exciter, de-esser and EQ encoders compute into.
    Biquad _bqHpf, _bqMid, _bqLowHigh;

private:
    // The devices the listeners were added to.
    AudioDeviceID mListenedOutput = 0;
    AudioDeviceID mListenedInput = 0;
    int32_t mListenersAdded = 0;

    // The "General" dictionary of the preferences (nil: nothing), with
    // its "Effect" blocks or without them.
    void readGeneral(id defaults, bool blocks);
    // The stored six blocks ("Effect") alone; block 0 also into the live
    // block.
    void readStoredBlocks(id defaults);

    // The effect selectors by the device rate (connection and change).
    void applyRateRule(uint32_t rate, bool onChange);
    // Its two halves: the selectors (de)activated, and the effects the
    // rate forbids switched off.
    void activateForRate(uint32_t rate);
    void switchOffForRate(uint32_t rate, bool onChange);
    // The confirmation dialog; true for "OK" with the device still there.
    bool confirm(const char* message, const char* informative);
    void afterMixerReset(int32_t kind);
    // The settings values sent; on failure the value is kept in the
    // settings registry under key.
    void sendSettingsValues(uint16_t monMix, const char* failureKey);
    void writeWord(size_t offset, uint16_t value);
    void sendMixer(bool force);
    void clearLevels(int from, int to);

    // ---- DSP blocks (QnHX5100AppDelegate_Effects.cpp)
    // Word i of the live block, and of all six blocks.
    void setLiveWord(int word, int32_t value);
    void setBlocksWord(int word, int32_t value);
    // The six blocks to the kernel driver (request 58), the live block to
    // the device (0x42).
    bool sendBlocks();
    int sendLive();
    // While a connection at 176.4 kHz or above reads the preferences and
    // the unit's block, and switches off the effects the rate forbids, the
    // DSP sends are held: nothing reaches the unit before its own block
    // was read. Then the live block and the six blocks, as the rate rule
    // left them, are sent once, and the hold ends.
    void holdDspSends();
    void pushHeldDspSends();
    // The insert type as the blocks carry it: 0 without an insert channel.
    int32_t slotInsertType() const;
    // setEffect's rate rule for the device rate r (a known one).
    void applyEffectRateRule(uint32_t r);
    // The encoders' common steps: the slot's bookkeeping before, and after
    // writing, the six blocks sent and setEffect.
    void enterInsert(int32_t type);
    void enterSend(int32_t type);
    // After an insert encoder wrote word 40 and the rest: the six blocks
    // sent, setEffect.
    void afterInsert(const char* name);
    // Word 40 is shared by the insert effects and the delay's and chorus's
    // feedback delay: the last writer wins. A line is logged each time it
    // passes between the two sides.
    void noteWord40(bool insertSide, const char* writer);

    const char* mWord40Writer = nullptr; // the last writer's name, or none
    bool mWord40Insert = false;          // ... an insert effect's
    // Where the next export starts: the last one's directory and name.
    std::string mExportDirectory, mExportName;
};

} // namespace hx::panel
