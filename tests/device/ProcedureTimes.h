// The checks of an IO procedure's time stamps over a run with one change of
// frame size (from `small` to `large` frames): the input sample time moves
// on by the frames of each cycle from 0, the output is the input plus both
// offsets, host times rise, and at the change both move as the device's
// preparation says (the input back by the input offset's growth x, the
// output on by the output offset's growth and x).
#pragma once

#include "sim/harness/device/DeviceRoad.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <vector>

namespace devicetest {

struct Offsets {
    int64_t in, out;
};

// The current time's host time is the filtered cycle time plus the frames
// the input ring held, so on the real clock a late cycle may put it after
// the next one's: there only its sample time (the kernel's frame position)
// must not go back.
enum class NowHost { Rises, MayJitter };

inline void expectProcedureTimes(const std::vector<hx::devroad::RampProc::Times>& t, uint32_t small,
                                 uint32_t large, Offsets before, Offsets after,
                                 NowHost now = NowHost::Rises) {
    ASSERT_FALSE(t.empty());
    EXPECT_GT(after.in, before.in) << "the input offset carries the frame size";
    EXPECT_GT(after.out, before.out) << "the output offset carries the frame size";
    EXPECT_EQ(t[0].inSample, 0.0);
    EXPECT_EQ(t[0].outSample, double(before.in + before.out));
    EXPECT_EQ(t[0].nowSample, double(before.in));
    size_t changes = 0;
    for (size_t i = 1; i < t.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(t[i].frames == small || t[i].frames == large) << t[i].frames;
        EXPECT_GT(t[i].inHost, t[i - 1].inHost);
        EXPECT_GT(t[i].outHost, t[i - 1].outHost);
        if (now == NowHost::Rises) {
            EXPECT_GT(t[i].nowHost, t[i - 1].nowHost);
        } else {
            EXPECT_GE(t[i].nowSample, t[i - 1].nowSample);
        }
        const double n = double(t[i].frames);
        if (t[i].frames == t[i - 1].frames) {
            EXPECT_EQ(t[i].inSample - t[i - 1].inSample, n);
            EXPECT_EQ(t[i].outSample - t[i - 1].outSample, n);
        } else {
            ++changes;
            const int64_t x = after.in - before.in;
            EXPECT_EQ(t[i].inSample - t[i - 1].inSample, n - double(x));
            EXPECT_EQ(t[i].outSample - t[i - 1].outSample, n + double(after.out - before.out + x));
        }
    }
    EXPECT_EQ(changes, 1u);
}

} // namespace devicetest
