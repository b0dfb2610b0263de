/*
 * Raises stored per-channel peak levels from one interleaved frame of 4-byte samples, one function
 * per channel count, each returning the count it read. The 8-bit meters share one template and
 * only ever raise a level; clearing is left to the reader. A chooser picks the input meter for the
 * hardware maker's interfaces, and raiseChannelPeaks folds a whole block of 32-bit samples into
 * shared peaks.
 */
#include "driver/engine/transport/LevelMeters.h"

#include <climits>
#include <cstring>

#include "abi/AudioSM.h"

namespace {

// The top byte of each 32-bit word is read as a signed 8-bit sample: 0xC0000000 gives −64,
// magnitude 64. memcpy reads the word whatever the frame's alignment.
template <int N> int levelProcessor(char* levels, char* frame) {
    for (int k = 0; k < N; ++k) {
        int32_t sample;
        std::memcpy(&sample, frame + 4 * k, 4);
        const int8_t top = int8_t(uint32_t(sample) >> 24);
        // -128 has no 8-bit magnitude: it leaves the level alone.
        const int8_t magnitude = top < 0 ? int8_t(-int(top)) : top;
        // Each entry is read and cleared by level requests on another
        // thread: one atomic load and store per entry, no lock.
        if (magnitude > int8_t(__atomic_load_n(&levels[k], __ATOMIC_RELAXED)))
            __atomic_store_n(&levels[k], char(magnitude), __ATOMIC_RELAXED);
    }
    return N;
}

} // namespace

int LevelProcessor2CH(char* levels, char* frame) {
    return levelProcessor<2>(levels, frame);
}
int LevelProcessor4CH(char* levels, char* frame) {
    return levelProcessor<4>(levels, frame);
}
int LevelProcessor6CH(char* levels, char* frame) {
    return levelProcessor<6>(levels, frame);
}
int LevelProcessor8CH(char* levels, char* frame) {
    return levelProcessor<8>(levels, frame);
}
int LevelProcessor10CH(char* levels, char* frame) {
    return levelProcessor<10>(levels, frame);
}
int LevelProcessor16CH(char* levels, char* frame) {
    return levelProcessor<16>(levels, frame);
}
int LevelProcessor18CH(char* levels, char* frame) {
    return levelProcessor<18>(levels, frame);
}

// Reads the first byte of each 4-byte word as signed and widens it before negating, so −128 gives
// 128 here, unlike the 8-bit meters.
int Level32Processor2CH(int* levels, char* frame) {
    for (int k = 0; k < 2; ++k) {
        const int32_t low = int8_t(frame[4 * k]);
        const int32_t magnitude = low < 0 ? -low : low;
        if (magnitude > __atomic_load_n(&levels[k], __ATOMIC_RELAXED))
            __atomic_store_n(&levels[k], magnitude, __ATOMIC_RELAXED);
    }
    return 2;
}
int Level32Processor4CH(int*, char*) {
    return 4;
}
int Level32Processor6CH(int*, char*) {
    return 6;
}
int Level32Processor8CH(int*, char*) {
    return 8;
}
int Level32Processor10CH(int*, char*) {
    return 10;
}

// Output is always left null. Past the high-speed test, ByCount accepts 4 or 6 inputs, FourInputs
// only 4, SixInputs only 6; any other pairing, such as ByCount with 2 inputs, leaves input null.
void chooseKorvexMeters(ZrKorvexMeters kind, bool highSpeed, uint32_t inChannels,
                        LevelProcessorFnc& input, LevelProcessorFnc& output) {
    input = nullptr;
    output = nullptr;
    if (!highSpeed) return;
    const bool four = kind == ZrKorvexMeters::FourInputs || kind == ZrKorvexMeters::ByCount;
    const bool six = kind == ZrKorvexMeters::SixInputs || kind == ZrKorvexMeters::ByCount;
    if (four && inChannels == 4)
        input = LevelProcessor4CH;
    else if (six && inChannels == 6)
        input = LevelProcessor6CH;
}

// Empty input returns before peaks is touched. Each kept channel's best starts at INT32_MIN, below
// any sample, before audioInt32RaiseChannelMaxima raises it; the results then go into the shared
// peaks through raisePeak, which only raises.
void raiseChannelPeaks(int32_t* peaks, const int32_t* samples, uint32_t frames, uint32_t channels) {
    if (!frames || !channels) return;
    const uint32_t kept = channels < 32 ? channels : 32;
    int32_t best[32];
    for (uint32_t c = 0; c < kept; ++c)
        best[c] = INT32_MIN;
    audioInt32RaiseChannelMaxima(samples, frames, channels, best);
    for (uint32_t c = 0; c < kept; ++c)
        raisePeak(peaks[c], best[c]);
}
