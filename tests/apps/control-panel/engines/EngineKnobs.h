// What the tests and the fuzz target drive: each engine class with the
// names of the knobs it observes, and the shared EQ state at its values at
// program start.
#pragma once

#include <vector>

#include "apps/control-panel/core/dsp/EqState.h"

namespace hx::panel::test {

struct EngineKnobs {
    const char* cls;
    std::vector<const char*> knobs;
};

inline const std::vector<EngineKnobs>& engineKnobs() {
    static const std::vector<EngineKnobs> all = {
        {"QnCompressorEngine",
         {"ThresholdKnob", "RatioKnob", "AttackKnob", "ReleaseKnob", "GainKnob"}},
        {"QnEqualizerEngine",
         {"LowGainKnob", "LowFreqKnob", "MidGainKnob", "MidFreqKnob", "MidFreqQKnob", "HiGainKnob",
          "HiFreqKnob"}},
        {"QnNoiseGateEngine", {"ThresholdKnob", "SuppressionKnob", "AttackKnob", "ReleaseKnob"}},
        {"QnExciterEngine", {"FrequencyKnob", "DepthKnob"}},
        {"QnDeEsserEngine", {"FrequencyKnob", "DepthKnob"}},
        {"QnLowcutEngine", {"FrequencyKnob"}},
        {"QnDelayEngine", {"PreDelayKnob", "FBDelayKnob", "FBLevelKnob", "TypeDial"}},
        {"QnChorusEngine", {"RateKnob", "FBDelayKnob", "FBLevelKnob", "DepthKnob"}},
        {"QnReverbEngine", {"PreDelayKnob", "ReverbTimeKnob", "TypeDial"}}};
    return all;
}

inline void resetEqState() {
    gEqOn = 1;
    gEqLGain = gEqMGain = gEqHGain = 12;
    gEqLFreq = 5;
    gEqMFreq = 19;
    gEqMQ = 2;
    gEqHFreq = 45;
}

} // namespace hx::panel::test
