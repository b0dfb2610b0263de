// A tone played on playback channel 1 through the kernel's output mixer
// and back through an HX-5100 in loopback, while the fader of its strip
// moves: what every recorded frame must be, and the check of a recording.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "abi/QN_Fraction.h"

namespace hx::panel::test {

// The harness client's sine on channel 0 at played frame q (its first
// written frame is 0): 24-bit, left-aligned.
inline int32_t toneSample(int64_t q, double hz, double amplitude, uint32_t rate) {
    const double phase = 2.0 * M_PI * hz * double(q) / double(rate);
    const auto v = int32_t(std::lround(amplitude * 8388607.0 * std::sin(phase)));
    return int32_t(uint32_t(std::clamp(v, -8388608, 8388607)) << 8);
}

// What the kernel's output mixer makes of one sample through one fraction
// (halved toward zero, summed, doubled), as the loopback returns it.
inline int32_t throughFraction(int32_t sample, QN_Fraction f) {
    const int32_t x = sample >> 8;
    if (f.nDenominator == 0) return 0;
    const auto half = int32_t(uint32_t(x / f.nDenominator) * uint32_t(f.nNumerator)) / 2;
    return int32_t((uint32_t(half) * 2u) << 8);
}

struct ToneCheck {
    bool heard = false;    // the first frames are the tone through the first fraction
    size_t first = 0;      // the first recorded frame that is not silence
    size_t frames = 0;     // recorded frames
    size_t lost = 0;       // frames from `first` on that match no fraction in order
    size_t firstLost = 0;  // the first of them
    size_t lastStep = 0;   // the fraction in force at the end
    double peakBefore = 0; // input 1's peak over the last `window` frames of the first fraction
    double peakAfter = 0;  // ... and of the fraction in force at the end
};

// Every recorded frame (two channels, interleaved) from the first that is
// not silence on: input 1 is the tone through the fraction in force, the
// fractions taken in the order the kernel received them (a step may pass
// between two mixes unheard, none comes back out of order); input 2 is
// silent. Any other frame is lost.
// The first client cycle (`cycleFrames` from the first heard frame) is not
// counted; every frame after it is.
inline ToneCheck checkTone(const std::vector<int32_t>& rec, const std::vector<QN_Fraction>& sent,
                           double hz, double amplitude, uint32_t rate, size_t window,
                           size_t cycleFrames) {
    ToneCheck r;
    r.frames = rec.size() / 2;
    if (sent.empty()) return r;
    while (r.first < r.frames && rec[2 * r.first] == 0 && rec[2 * r.first + 1] == 0)
        ++r.first;
    const size_t start = r.first + cycleFrames;
    if (start + 512 > r.frames) return r;
    // The frame of the tone the first counted frame carries: within a few
    // frames of the first heard one.
    int64_t origin = -1;
    for (int64_t q = int64_t(cycleFrames); q < int64_t(cycleFrames) + 64 && origin < 0; ++q) {
        bool all = true;
        for (size_t j = 0; j < 512 && all; ++j)
            all = rec[2 * (start + j)] ==
                  throughFraction(toneSample(q + int64_t(j), hz, amplitude, rate), sent[0]);
        if (all) origin = int64_t(start) - q;
    }
    if (origin < 0) return r;
    r.heard = true;
    std::vector<size_t> stepOf(r.frames, 0);
    size_t step = 0;
    for (size_t i = start; i < r.frames; ++i) {
        const int32_t want = toneSample(int64_t(i) - origin, hz, amplitude, rate);
        size_t k = step;
        while (k < sent.size() && rec[2 * i] != throughFraction(want, sent[k]))
            ++k;
        if (k == sent.size() || rec[2 * i + 1] != 0) {
            if (!r.lost++) r.firstLost = i;
            stepOf[i] = step;
            continue;
        }
        step = stepOf[i] = k;
    }
    r.lastStep = step;
    // Input 1's peak over the last `window` frames a step was in force.
    auto peakOf = [&](size_t s) {
        double p = 0;
        size_t n = 0;
        for (size_t i = r.frames; i-- > start && n < window;)
            if (stepOf[i] == s) {
                p = std::max(p, std::abs(double(rec[2 * i])));
                ++n;
            }
        return n == window ? p : 0.0;
    };
    r.peakBefore = peakOf(0);
    r.peakAfter = peakOf(step);
    return r;
}

} // namespace hx::panel::test
