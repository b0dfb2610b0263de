// The settings change: the one road by which new channel settings reach the
// kernel (request 6), with deferral while other clients stream.
#include "device/QnAudioPluginClassCommons.h"

#include <cstring>
#include <syslog.h>

#include "abi/DeviceFamilies.h"
#include "platform/base/HXLog.h"

namespace {

constexpr uint32_t kReqPrepareNewConfigRegular = 6;
constexpr uint32_t kResolutionTries[] = {28, 24, 20, 16};

bool differs(const QnChannelSettings& a, const QnChannelSettings& b) {
    return a.Frequency != b.Frequency || a.InChannels != b.InChannels ||
           a.InResolution != b.InResolution || a.OutChannels != b.OutChannels ||
           a.OutResolution != b.OutResolution;
}

} // namespace

// Zeroes all four entries, then fills them input, output with the third argument false and again
// with it true, so a getter that writes nothing leaves zeros. Callers take this snapshot before
// changing anything and hand it to hostReportFormatChange.
void QnAudioPluginClassCommons::captureFormats(AudioStreamBasicDescription f[4]) {
    std::memset(f, 0, 4 * sizeof *f);
    getStreamFormat(true, &f[0], false, 128);
    getStreamFormat(false, &f[1], false, 128);
    getStreamFormat(true, &f[2], true, 128);
    getStreamFormat(false, &f[3], true, 128);
}

// Adapts the other direction until a configuration carries the request:
// first its resolution, then, with the resolution restored, its channel
// count from 63 down, each count with the last resolution and then 28..16.
bool QnAudioPluginClassCommons::findWithAdaptedOtherDirection(bool isInput, QnChannelSettings* s) {
    QnChannelSettings trial = *s;
    if (usbFindConfiguration(isInput, nullptr, nullptr, &trial)) return *s = trial, true;
    uint32_t QnChannelSettings::*bits =
        isInput ? &QnChannelSettings::OutResolution : &QnChannelSettings::InResolution;
    uint32_t QnChannelSettings::*channels =
        isInput ? &QnChannelSettings::OutChannels : &QnChannelSettings::InChannels;
    // Every trial restarts from base, so only the other direction's count and width ever change.
    QnChannelSettings base = *s;
    for (uint32_t r : kResolutionTries) {
        trial = base;
        trial.*bits = r;
        if (usbFindConfiguration(isInput, nullptr, nullptr, &trial)) return *s = trial, true;
    }
    // lastBits starts at the given width and the inner loop leaves it at 16, so 63 channels are
    // tried at the original width and then 28 to 16, while 62 and below start from 16. Count 0 is
    // never tried.
    uint32_t lastBits = base.*bits;
    for (uint32_t ch = 63; ch >= 1; --ch) {
        trial = base;
        trial.*channels = ch;
        trial.*bits = lastBits;
        if (usbFindConfiguration(isInput, nullptr, nullptr, &trial)) return *s = trial, true;
        for (uint32_t r : kResolutionTries) {
            trial = base;
            trial.*channels = ch;
            trial.*bits = lastBits = r;
            if (usbFindConfiguration(isInput, nullptr, nullptr, &trial)) return *s = trial, true;
        }
    }
    return false;
}

// Snapshots the formats, adapts the other direction, then defers or sends; on success the host
// always gets the before-and-after format report, and 0 is returned even when nothing was sent.
IOReturn QnAudioPluginClassCommons::setSettings(const QnChannelSettings& requested, bool isInput,
                                                bool deferred, bool force) {
    std::lock_guard<DeviceMutex> lock(mDeviceMutex);
    AudioStreamBasicDescription before[4];
    captureFormats(before);
    QnChannelSettings s = requested;
    // No adaptation works: nothing is sent or stored.
    if (!findWithAdaptedOtherDirection(isInput, &s)) {
        mHost.hostFormatChanged();
        return kIOReturnBadArgument;
    }
    QnChannelSettings kernel{};
    readKernelSettings(&kernel);
    bool changed = differs(s, kernel);
    // Outside the control panel and audio setup, settings are only recorded as pending (direction
    // 1 input, 2 output), made current with buffers rebuilt, and not sent; only force still sends
    // them.
    if (deferred && !isControlPanelOrAudioSetup()) {
        mPending = s;
        mPendingDirection = isInput ? 1 : 2;
        mCurrent = s;
        updateChannelsToReport(&mReported, &mCurrent);
        createIOBuffers();
        changed = false;
    }
    if (changed || force) sendSettings(s);
    mHost.hostReportFormatChange(before[0], before[1], before[2], before[3]);
    return 0;
}

void QnAudioPluginClassCommons::sendSettings(const QnChannelSettings& s) {
    // The answer is not used: the kernel answers success even to settings
    // it cannot take, so what it holds is read back.
    mHost.hostRequest(kReqPrepareNewConfigRegular, &s, sizeof s);
    takeKernelSettings();
    syslog(LOG_WARNING, "SetSettings framesize %d\n", int(getFrameSize()));
    // Re-applies the current frame size to the new configuration.
    setFrameSize(getFrameSize(), false, true);
    mHost.hostUpdateLatencies();
}

// mCurrent becomes what the kernel holds, with the output-only and six-channel overrides; clearing
// mPendingDirection makes chooseCandidate start from mCurrent again.
void QnAudioPluginClassCommons::takeKernelSettings() {
    readKernelSettings(&mCurrent);
    if (isOutputOnly()) mCurrent.InChannels = 0;
    if (isSixChannelProduct()) mCurrent.OutChannels = 6;
    mPendingDirection = 0;
    mPending = mCurrent;
    updateChannelsToReport(&mReported, &mCurrent);
}

void QnAudioPluginClassCommons::dropPendingSettings() {
    std::lock_guard<DeviceMutex> lock(mDeviceMutex);
    // Nothing pending means nothing to undo; otherwise the kernel's settings replace the pending
    // ones, and buffers and host follow.
    if (mPendingDirection == 0) return;
    AudioStreamBasicDescription before[4];
    captureFormats(before);
    takeKernelSettings();
    createIOBuffers();
    mHost.hostReportFormatChange(before[0], before[1], before[2], before[3]);
}
