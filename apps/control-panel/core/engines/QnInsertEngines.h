// The insert (dynamics) effect engines: compressor, equalizer, noise gate,
// exciter, de-esser and low cut. Each follows its pane's knobs, keeps the
// effect's parameters as the codes the controller's encoders take, and
// while on hands them to the controller.
#pragma once

#include "apps/control-panel/core/engines/QnEffectEngine.h"

#include <array>

namespace hx::panel {

// The ratio knob's position -> the ratio code.
inline constexpr std::array<int32_t, 15> kCompRatioCodes = {0,  1,  4,  5,  7,  8,  10, 11,
                                                            11, 12, 13, 13, 14, 15, 16};

// The make-up gain of g dB as the DSP's factor: G = 10^(g/20) in single
// precision, (2^31 - 1) x G / 64 in double truncated, plus 1, saturated.
int32_t compressorGainCode(int32_t gainDb);

class QnCompressorEngine : public QnEffectEngine {
    HX_OBJECT(QnCompressorEngine, QnEffectEngine)
public:
    bool initWithTag(NSInteger tag) override;
    void start() override;
    void savePrefsTo(CFMutableDictionaryRef store) override;
    void readPrefsFrom(CFDictionaryRef store) override;
    void thresholdChanged(id notification);
    void ratioChanged(id notification);
    void attackChanged(id notification);
    void releaseChanged(id notification);
    void gainChanged(id notification);

    static constexpr int32_t kCreationThreshold = 12;
    static constexpr int32_t kCreationAttack = 20;
    static constexpr int32_t kCreationRelease = 420;
    static constexpr int32_t kCreationGain = 53180192; // +4 dB

    int32_t iThreshold = kCreationThreshold;
    int32_t iRatio = 5;
    int32_t iAttack = kCreationAttack;
    int32_t iRelease = kCreationRelease;
    int32_t iGain = kCreationGain;
    double attackMs = 0;
    double releaseMs = 0;

private:
    int32_t timeCode(double ms, bool* provisional) const;
    // Codes made before the rate was known, made again once it is (at a
    // send or a save) from the milliseconds the knob shows then.
    void remakeProvisionalTimes();
    double shownMs(const char* knob, double kept) const;
    void send();
    bool mAttackProvisional = false;
    bool mReleaseProvisional = false;
};

class QnEqualizerEngine : public QnEffectEngine {
    HX_OBJECT(QnEqualizerEngine, QnEffectEngine)
public:
    bool initWithTag(NSInteger tag) override;
    void start() override;
    void stop() override;
    void setOff() override;
    void savePrefsTo(CFMutableDictionaryRef store) override;
    void readPrefsFrom(CFDictionaryRef store) override;
    void lowGainChanged(id notification);
    void lowFreqChanged(id notification);
    void midGainChanged(id notification);
    void midFreqChanged(id notification);
    void midQChanged(id notification);
    void highGainChanged(id notification);
    void highFreqChanged(id notification);

private:
    void changed(id notification, int32_t* value, int32_t position);
};

class QnNoiseGateEngine : public QnEffectEngine {
    HX_OBJECT(QnNoiseGateEngine, QnEffectEngine)
public:
    bool initWithTag(NSInteger tag) override;
    void start() override;
    void savePrefsTo(CFMutableDictionaryRef store) override;
    void readPrefsFrom(CFDictionaryRef store) override;
    void thresholdChanged(id notification);
    void suppressionChanged(id notification);
    void attackChanged(id notification);
    void releaseChanged(id notification);

    static constexpr int32_t kCreationThreshold = 44;
    static constexpr int32_t kCreationSuppression = 5;
    static constexpr int32_t kCreationAttack = 50;
    static constexpr int32_t kCreationRelease = 100;

    int32_t iThreshold = kCreationThreshold;
    int32_t iSuppression = kCreationSuppression;
    int32_t iAttack = kCreationAttack;
    int32_t iRelease = kCreationRelease;

private:
    void changed(id notification, int32_t value, int32_t* field);
};

// The exciter and the de-esser: a frequency and a depth position each,
// sent through the controller operation of the engine.
class QnFrequencyDepthEngine : public QnEffectEngine {
public:
    bool initWithTag(NSInteger tag) override;
    void start() override;
    void savePrefsTo(CFMutableDictionaryRef store) override;
    void readPrefsFrom(CFDictionaryRef store) override;
    void frequencyChanged(id notification);
    void depthChanged(id notification);

    int32_t iFrequency = 0;
    int32_t iDepth = 0;

    // The controller's tables: frequency indices 0-20, depths 0-100.
    static constexpr int32_t kFrequencyIndexMax = 20;
    static constexpr int32_t kDepthMax = 100;

protected:
    QnFrequencyDepthEngine(int32_t frequency, int32_t depth, SEL operation)
        : iFrequency(frequency), iDepth(depth), mOperation(operation) {}

private:
    void send();
    SEL mOperation;
};

class QnExciterEngine : public QnFrequencyDepthEngine {
    HX_OBJECT(QnExciterEngine, QnEffectEngine)
public:
    QnExciterEngine() : QnFrequencyDepthEngine(10, 74, "setExciterForFrequency:depth:") {}
};

class QnDeEsserEngine : public QnFrequencyDepthEngine {
    HX_OBJECT(QnDeEsserEngine, QnEffectEngine)
public:
    QnDeEsserEngine() : QnFrequencyDepthEngine(2, 24, "setDeEsserForFrequency:depth:") {}
};

class QnLowcutEngine : public QnEffectEngine {
    HX_OBJECT(QnLowcutEngine, QnEffectEngine)
public:
    bool initWithTag(NSInteger tag) override;
    void start() override;
    void stop() override;
    void savePrefsTo(CFMutableDictionaryRef store) override;
    void readPrefsFrom(CFDictionaryRef store) override;
    void frequencyChanged(id notification);

    int32_t iFrequency = 0;

private:
    void send();
};

} // namespace hx::panel
