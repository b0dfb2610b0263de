// The send effect engines: delay, chorus and reverb. Each follows its
// pane's knobs and type dial and while on hands all its settings to the
// controller's encoder; switching one off switches the send effect off.
// The reverb keeps a pre-delay and a time per reverb type.
#pragma once

#include "apps/control-panel/core/engines/QnEffectEngine.h"

namespace hx::panel {

class QnDelayEngine : public QnEffectEngine {
    HX_OBJECT(QnDelayEngine, QnEffectEngine)
public:
    bool initWithTag(NSInteger tag) override;
    void start() override;
    void stop() override;
    void preDelayChanged(id notification);
    void fbDelayChanged(id notification);
    void fbLevelChanged(id notification);
    void typeChanged(id notification);

    int32_t _iType = 0;
    int32_t _iPreDelay = 0;
    int32_t _iFBDelay = 0;
    int32_t _iFBLevel = 0;

private:
    void changed(id notification, int32_t value, int32_t* field);
};

class QnChorusEngine : public QnEffectEngine {
    HX_OBJECT(QnChorusEngine, QnEffectEngine)
public:
    bool initWithTag(NSInteger tag) override;
    void start() override;
    void stop() override;
    void rateChanged(id notification);
    void fbDelayChanged(id notification);
    void fbLevelChanged(id notification);
    void depthChanged(id notification);

    int32_t _iRate = 0;
    int32_t _iDepth = 0;
    int32_t _iFBDelay = 0;
    int32_t _iFBLevel = 0;

private:
    void changed(id notification, int32_t value, int32_t* field);
};

class QnReverbEngine : public QnEffectEngine {
    HX_OBJECT(QnReverbEngine, QnEffectEngine)
public:
    ~QnReverbEngine() override;
    bool initWithTag(NSInteger tag) override;
    void start() override;
    void stop() override;
    void savePrefsTo(CFMutableDictionaryRef store) override;
    void readPrefsFrom(CFDictionaryRef store) override;
    void preDelayChanged(id notification);
    void reverbTimeChanged(id notification);
    void typeChanged(id notification);
    void setType(int32_t type);
    void resetEffects();
    void setPreDelayAndReverbTimeForType(int32_t preDelay, int32_t reverbTime, int32_t type);
    void getPreDelayAndReverbTimeForType(int32_t* preDelay, int32_t* reverbTime, int32_t type);

    int32_t _iType = 4;
    int32_t _iPreDelay = 0;
    int32_t _iReverbTime = 0;
    CFMutableArrayRef _reverbParams = nullptr; // five mutable dictionaries, owned

    static constexpr int32_t kTypes = 5;

private:
    void send();
    // True when the array holds five dictionaries, each with numeric
    // "PreDelay" and "ReverbTime".
    static bool validParams(CFTypeRef params);
    void setDefaults();
};

// The reverb's (pre-delay ms, time code) by type, and the type it starts with.
struct ReverbDefault {
    int32_t preDelay;
    int32_t reverbTime;
};
inline constexpr ReverbDefault kReverbDefaults[QnReverbEngine::kTypes] = {
    {0, 14}, {12, 10}, {21, 25}, {25, 13}, {42, 26}};
inline constexpr int32_t kReverbStartType = 4;

// The reverb time text's seconds as the stored code: tenths - 1, the
// product in single precision, truncated and saturated.
int32_t reverbTimeCode(float seconds);
// A feedback level in percent as 0-32767: f x 32767 / 100 in single
// precision, truncated and saturated.
int32_t feedbackLevelCode(float percent);

} // namespace hx::panel
