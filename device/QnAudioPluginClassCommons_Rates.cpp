// The capability record, the rate list and the bandwidth-weighted choice of
// settings for a new rate.
#include "abi/DeviceFamilies.h"
#include "device/QnAudioPluginClassCommons.h"

#include <cstring>
#include <memory>

namespace {

// Indexes 0..6 used by the capability tables, calcBW and kRateFactor; 64000 has none, so rateIndex
// gives -1 and it is never listed or accepted.
constexpr uint32_t kIndexedRates[7] = {32000, 44100, 48000, 88200, 96000, 176400, 192000};
constexpr uint32_t kListedRates[] = {32000, 44100, 48000, 64000, 88200, 96000, 176400, 192000};
constexpr uint32_t kResolutions[4] = {16, 20, 24, 32};
// One factor per entry of kIndexedRates, in the same order.
constexpr int kRateFactor[7] = {32, 45, 48, 89, 96, 177, 192};

int rateIndex(uint32_t rate) {
    for (int i = 0; i < 7; ++i)
        if (kIndexedRates[i] == rate) return i;
    return -1;
}

} // namespace

int QnAudioPluginClassCommons::calcBW(int r, int res, int ch) {
    // Out-of-range indices cost 800, as much as the whole non-USB2 budget; e.g. calcBW(2, 2, 1) =
    // 2 × 3 × 48 = 288.
    if (r < 0 || r > 6 || res < 0 || res > 3 || ch < 0 || ch > 31) return 800;
    static constexpr int kBytes[4] = {2, 3, 3, 4};
    return (ch + 1) * kBytes[res] * kRateFactor[r];
}

void QnAudioPluginClassCommons::getCaps(XsDeviceCapabilitiesEx* caps) {
    std::memset(caps, 0, sizeof *caps);
    // At most four configurations are filled.
    unsigned configs = mInfo.mNumConfigurations < 4 ? mInfo.mNumConfigurations : 4;
    for (unsigned c = 0; c < configs; ++c) {
        XsDeviceConfigCaps& cc = caps->mConfig[c];
        // A cell is set when a setting that carries the direction carries
        // its channels and bits at its rate, discrete or not: each such
        // setting sets its own cells (the table starts cleared).
        for (bool output : {true, false})
            for (const APIStreamingInfo* format : FormatIndex(mInfo, c, output)) {
                const unsigned ch = format->mChannels;
                // Counts outside 1..32 are skipped because the tables hold 32 channel slots,
                // indexed ch - 1.
                if (ch < 1 || ch > 32) continue;
                for (int b = 0; b < 4; ++b) {
                    const uint32_t bits = kResolutions[b];
                    if (format->mBitResolution != bits) continue;
                    for (int r = 0; r < 7; ++r)
                        if (format->can(uint8_t(ch), uint8_t(bits), kIndexedRates[r], true) ||
                            format->can(uint8_t(ch), uint8_t(bits), kIndexedRates[r], false))
                            (output ? cc.mOut : cc.mIn)[r][b][ch - 1] = 1;
                }
            }
        // mCount counts configurations filled, including ones with no cell set; with no
        // configurations it stays 0.
        caps->mCount = c + 1;
    }
}

// True when any cell at rate index r is set, in any configuration and in either direction.
static bool capsHaveRate(const XsDeviceCapabilitiesEx& caps, int r) {
    for (uint32_t c = 0; c < caps.mCount && c < 4; ++c)
        for (int b = 0; b < 4; ++b)
            for (int ch = 0; ch < 32; ++ch)
                if (caps.mConfig[c].mOut[r][b][ch] || caps.mConfig[c].mIn[r][b][ch]) return true;
    return false;
}

bool QnAudioPluginClassCommons::canSampleRate(uint32_t rate) {
    // Only the current frequency is accepted in this mode.
    if (allowCurrentSROnly()) return rate == mCurrent.Frequency;
    if (isRateLocked() && rate != kernelRate()) return false;
    int r = rateIndex(rate);
    if (r < 0) return false;
    // The capability table is rebuilt on each call.
    auto caps = std::make_unique<XsDeviceCapabilitiesEx>();
    getCaps(caps.get());
    return capsHaveRate(*caps, r);
}

uint32_t QnAudioPluginClassCommons::getSampleRates(AudioValueRange* ranges, uint32_t count) {
    std::lock_guard<DeviceMutex> lock(mDeviceMutex);
    // A buffer with count 0 gets nothing; a null buffer only counts the rates.
    if (ranges && count == 0) return 0;
    if (allowCurrentSROnly()) {
        if (ranges) ranges[0].mMinimum = ranges[0].mMaximum = mCurrent.Frequency;
        return 1;
    }
    // One capability fill answers every rate.
    auto caps = std::make_unique<XsDeviceCapabilitiesEx>();
    getCaps(caps.get());
    const bool locked = isRateLocked();
    const uint32_t lockedRate = kernelRate();
    uint32_t n = 0;
    for (uint32_t rate : kListedRates) {
        int r = rateIndex(rate);
        if (r < 0 || (locked && rate != lockedRate) || !capsHaveRate(*caps, r)) continue;
        if (ranges) ranges[n].mMinimum = ranges[n].mMaximum = rate;
        // When writing, the walk stops at count entries; when counting, it goes through the whole
        // list.
        if (++n == count && ranges) break;
    }
    return n;
}

// A supported cell scores (b + 1) × (ch + 1), e.g. 24-bit stereo gives 3 × 2 = 6; an unsupported
// one scores 1; a supported cell whose channel count equals the kernel's gets a bonus of 100.
void QnAudioPluginClassCommons::scoreRate(XsDeviceCapabilitiesEx& caps, int r,
                                          const QnChannelSettings& kernel) {
    for (uint32_t c = 0; c < caps.mCount; ++c) {
        XsDeviceConfigCaps& cc = caps.mConfig[c];
        for (int b = 0; b < 4; ++b)
            for (int ch = 0; ch < 32; ++ch) {
                cc.mOutScore[r][b][ch] = cc.mOut[r][b][ch] ? (b + 1) * (ch + 1) : 1;
                cc.mInScore[r][b][ch] = cc.mIn[r][b][ch] ? (b + 1) * (ch + 1) : 1;
                cc.mOutBonus[r][b][ch] =
                    cc.mOut[r][b][ch] && uint32_t(ch + 1) == kernel.OutChannels ? 100 : 0;
                cc.mInBonus[r][b][ch] =
                    cc.mIn[r][b][ch] && uint32_t(ch + 1) == kernel.InChannels ? 100 : 0;
            }
    }
}

// best: configuration, in channel index, in resolution index, out channel
// index, out resolution index. Returns the best score.
int64_t QnAudioPluginClassCommons::searchBest(XsDeviceCapabilitiesEx& caps, int r, int budget,
                                              int* best) {
    // The search runs from the most channels and bits down, and only a strictly higher score
    // replaces the best, so on ties the first hit wins; e.g. stereo 24-bit both ways gives 6 × 6 ×
    // 4 = 144, plus 10000 when both counts match the kernel.
    int64_t bestScore = 0;
    for (uint32_t c = 0; c < caps.mCount; ++c) {
        const XsDeviceConfigCaps& cc = caps.mConfig[c];
        for (int ic = 31; ic >= 0; --ic)
            for (int ib = 3; ib >= 0; --ib) {
                const bool inOk = cc.mIn[r][ib][ic];
                const int inBW = inOk ? calcBW(r, ib, ic) : 0;
                if (inBW > budget) continue;
                for (int oc = 31; oc >= 0; --oc)
                    for (int ob = 3; ob >= 0; --ob) {
                        const bool outOk = cc.mOut[r][ob][oc];
                        int64_t score = int64_t(cc.mInScore[r][ib][ic]) * cc.mOutScore[r][ob][oc];
                        if (ib == ob && inOk && outOk) score *= 4;
                        int64_t bonus = int64_t(cc.mInBonus[r][ib][ic]) * cc.mOutBonus[r][ob][oc];
                        if (bonus > 0) score += bonus;
                        // The two directions' bandwidths must fit the budget together; an
                        // unsupported direction costs nothing.
                        if (score <= bestScore || inBW + (outOk ? calcBW(r, ob, oc) : 0) > budget)
                            continue;
                        bestScore = score;
                        int chosen[5] = {int(c), ic, ib, oc, ob};
                        std::memcpy(best, chosen, sizeof chosen);
                    }
            }
    }
    return bestScore;
}

bool QnAudioPluginClassCommons::setSampleRate(bool isInput, uint32_t rate, bool* changed,
                                              QnChannelSettings* s) {
    std::lock_guard<DeviceMutex> lock(mDeviceMutex);
    if (changed) *changed = false;
    QnChannelSettings kernel{};
    readKernelSettings(&kernel);
    // At 88.2 or 96 kHz this family takes a fixed 24-bit choice: mono both ways when the kernel
    // input is mono, otherwise stereo on the requested side only.
    const bool forced =
        DeviceFamilies::contains(DeviceFamilies::kMonoAtHighRate, vendor(), product()) &&
        (rate == 88200 || rate == 96000);
    QnChannelSettings forcedChoice{rate, 0, 24, 0, 24, 0};
    if (forced) {
        if (kernel.InChannels == 1)
            forcedChoice.InChannels = forcedChoice.OutChannels = 1;
        else
            (isInput ? forcedChoice.InChannels : forcedChoice.OutChannels) = 2;
    }
    if (!canSampleRate(rate)) return false;
    int r = rateIndex(rate);
    if (r < 0) return false;
    auto caps = std::make_unique<XsDeviceCapabilitiesEx>();
    getCaps(caps.get());
    scoreRate(*caps, r, kernel);
    int best[5] = {0, 0, 0, 0, 0};
    // The budget is 24552 on USB2 and 800 otherwise.
    int64_t score = searchBest(*caps, r, isUSB2Device() ? 24552 : 800, best);
    if (forced) {
        const XsDeviceConfigCaps& c0 = caps->mConfig[0];
        auto ok = [&](const uint8_t(*grid)[4][32], uint32_t ch) {
            // Column 2 is the 24-bit entry of kResolutions; a side with no channels always passes.
            return ch == 0 || grid[r][2][ch - 1];
        };
        if (caps->mCount > 0 && ok(c0.mIn, forcedChoice.InChannels) &&
            ok(c0.mOut, forcedChoice.OutChannels)) {
            *s = forcedChoice;
            if (changed) *changed = std::memcmp(s, &kernel, sizeof kernel) != 0;
            return true;
        }
    }
    // A best score of 0 (nothing fit the budget) or 1 refuses the rate.
    if (score < 2) return false;
    const XsDeviceConfigCaps& cc = caps->mConfig[best[0]];
    const bool inOk = cc.mIn[r][best[2]][best[1]], outOk = cc.mOut[r][best[4]][best[3]];
    s->Frequency = rate;
    s->Configuration = uint32_t(best[0]);
    s->InChannels = inOk ? uint32_t(best[1] + 1) : 0;
    s->OutChannels = outOk ? uint32_t(best[3] + 1) : 0;
    // An unsupported direction takes the other direction's resolution, so both resolution fields
    // stay valid.
    s->InResolution = kResolutions[inOk ? best[2] : best[4]];
    s->OutResolution = kResolutions[outOk ? best[4] : best[2]];
    // The whole record is compared bytewise with the kernel's settings.
    if (changed) *changed = std::memcmp(s, &kernel, sizeof kernel) != 0;
    return true;
}

uint32_t QnAudioPluginClassCommons::getFrequency() const {
    std::lock_guard<DeviceMutex> lock(mDeviceMutex);
    return mCurrent.Frequency;
}

bool QnAudioPluginClassCommons::setFrequency(bool isInput, uint32_t rate) {
    std::lock_guard<DeviceMutex> lock(mDeviceMutex);
    // The rate in force asked for again while a change waits for the others
    // to stop (a client writing back the kernel's rate): the change is
    // given up, so the next start sends nothing.
    if (mPendingDirection != 0 && rate == kernelRate() && rate != mPending.Frequency) {
        dropPendingSettings();
        return true;
    }
    // Asking for the current rate changes nothing.
    if (rate == mCurrent.Frequency) return true;
    QnChannelSettings proposal{};
    bool changed = false;
    if (!setSampleRate(isInput, rate, &changed, &proposal)) return false;
    // The change is applied with the flag telling whether any client is attached.
    return setSettings(proposal, isInput, isRunningSomewhere(), false) == 0;
}

IOReturn QnAudioPluginClassCommons::applyPendingSettings(bool inputAttached, bool outputAttached) {
    std::lock_guard<DeviceMutex> lock(mDeviceMutex);
    if (mPendingDirection == 0) return 0;
    const uint32_t rate = mPending.Frequency;
    // Only non-USB2 devices at 88.2 or 96 kHz are adjusted; 1 marks input-only and 2 marks
    // output-only.
    if ((rate == 88200 || rate == 96000) && !isUSB2Device()) {
        // One direction streams alone when no procedure uses the other and
        // the direction that stays asks for stereo.
        if (!inputAttached && mPending.OutChannels == 2) {
            mPending.InChannels = 0;
            mPendingDirection = 2;
        } else if (!outputAttached && mPending.InChannels == 2) {
            mPending.OutChannels = 0;
            mPendingDirection = 1;
        } else if (inputAttached != outputAttached &&
                   mPending.InChannels + mPending.OutChannels == 2 &&
                   (inputAttached ? mPending.InChannels : mPending.OutChannels) == 0) {
            // The waiting settings stream the side no procedure uses (the
            // rate was set on the other side): the side the procedures use
            // streams stereo instead, or a recording would get no input.
            mPending.InChannels = inputAttached ? 2 : 0;
            mPending.OutChannels = inputAttached ? 0 : 2;
            mPendingDirection = inputAttached ? 1 : 2;
        }
    }
    QnChannelSettings pending = mPending;
    // Copied so setSettings does not read the member it may rewrite; true means input-only.
    return setSettings(pending, mPendingDirection == 1, false, false);
}
