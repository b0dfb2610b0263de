// The float client's ramp loop of the whole-stack fixtures: what an input
// cycle brought is kept and handed, with the next output cycle, to the
// ramp recorder and player, so what went out and what came back are checked
// on one timeline.
#pragma once

#include "sim/harness/device/DeviceRoad.h"
#include "platform/coreaudio/AudioServerPlugIn.h"

namespace servertest {

class RampLoop {
public:
    // The IO thread's input: `in` stays valid until the output that follows.
    void heard(const float* in, UInt32 ch, UInt32 frames) {
        mLastInput = in;
        mLastInputSamples = ch * frames;
    }
    // The IO thread's output: records the last input (if any) and plays the
    // ramp's next frames into `out`.
    void play(AudioObjectID id, hx::devroad::RampProc& ramp, float* out, UInt32 ch, UInt32 frames) {
        AudioBufferList inList{}, outList{};
        inList.mNumberBuffers = outList.mNumberBuffers = 1;
        inList.mBuffers[0] = {ch, mLastInputSamples * 4, const_cast<float*>(mLastInput)};
        outList.mBuffers[0] = {ch, ch * frames * 4, out};
        hx::devroad::RampProc::proc(id, nullptr, mLastInput ? &inList : nullptr, nullptr, &outList,
                                    nullptr, &ramp);
        mLastInput = nullptr;
    }

private:
    const float* mLastInput = nullptr;
    UInt32 mLastInputSamples = 0;
};

} // namespace servertest
