/*
 * Measures the input levels of the selected audio device on its IO thread, and passes settings and
 * mixer-mode requests to the driver. The constructor creates an OSXDeviceManager with this bridge
 * as its listener and selects device 0. testOpen installs IOProc and starts the device; testClose
 * stops it and removes the proc. IOProc passes each input buffer to measure, which adds
 * per-channel peaks into sums and counts and, every kAveragingMs, turns them into averages in
 * levels. getLevel and getInLevels read those averages from another thread, all through relaxed
 * atomics. Each driver request fills the payload of the device's dispatch record under a
 * RecordGuard, then calls callDriver.
 */
#include "apps/control-panel/core/HALBridge.h"

#include <syslog.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "apps/common/DeviceSelection.h"
#include "device/OSXAsioRegistry.h"
#include "device/OSXDeviceManager.h"
#include "device/ZrOSXDevice.h"
#include "platform/base/HXClock.h"
#include "platform/base/HXLog.h"

namespace hx::panel {

namespace {

// Audio-client requests of the bridge.
constexpr uint32_t kReqMixerMode = 38;
constexpr uint32_t kReqSettingsValues = 40;

// The time of the last averaging, in milliseconds (process-wide, shared with
// the IO thread).
std::atomic<uint64_t> gLastAveragingMs{0};

// Nanoseconds to milliseconds by integer division.
uint64_t nowMs() {
    return hx::clock::nowNanos() / 1000000;
}

} // namespace

HALBridge::HALBridge() {
    mManager = new OSXDeviceManager(nullptr, this, false);
    if (mManager->getCountDevices() == 0) syslog(LOG_ALERT, "No device connected yet\n");
    selectDriver(0);
    // The averaging clock starts at construction, so the first averages are stored kAveragingMs
    // after the device starts delivering buffers.
    gLastAveragingMs.store(nowMs(), std::memory_order_relaxed);
    for (int i = 0; i < kChannels; ++i) {
        levels[i].store(0, std::memory_order_relaxed);
        sums[i].store(0, std::memory_order_relaxed);
        counts[i].store(0, std::memory_order_relaxed);
    }
}

HALBridge::~HALBridge() {
    hx::apps::releaseDevice(mDevice);
    delete mManager;
}

// Only the sums are cleared; the counts are kept.
void HALBridge::deviceAdded(ZrOSXDevice*) {
    for (auto& s : sums)
        s.store(0, std::memory_order_relaxed);
}

// The bridge keeps the device it selected: the other notices change nothing.
void HALBridge::deviceRemoved(ZrOSXDevice*) {}
void HALBridge::onFramesizeChanged(ZrOSXDevice*) {}
void HALBridge::onLatencyChanged(ZrOSXDevice*) {}
void HALBridge::onFormatChanged(ZrOSXDevice*) {}
void HALBridge::onFrequencyChanged(ZrOSXDevice*) {}
void HALBridge::onVolumeChanged(ZrOSXDevice*) {}
void HALBridge::onMuteChanged(ZrOSXDevice*) {}
void HALBridge::onMonitorChanged(ZrOSXDevice*) {}
void HALBridge::onDataSourceChanged(ZrOSXDevice*) {}
void HALBridge::onDeviceStopped(ZrOSXDevice*) {}
void HALBridge::onOtherClientAttached(ZrOSXDevice*, uint32_t, uint32_t) {}
void HALBridge::onOtherClientDetached(ZrOSXDevice*, uint32_t) {}
void HALBridge::onQN_StateChange(ZrOSXDevice*, const QN_StateChange*) {}
void HALBridge::deviceWillBeRemoved(ZrOSXDevice*) {}

void HALBridge::selectDriver(int index) {
    // The shared selection helper stores the chosen device in mDevice.
    hx::apps::selectManagerDevice(mManager, index, mDevice);
}

void HALBridge::testOpen() {
    if (!mDevice) return;
    mDevice->addIOProc(&HALBridge::IOProc, this);
    // The frame size is set after the proc is added. Both on this failure and on a failed start
    // below, the proc is removed again, so it is never left installed on a device that is not
    // running.
    if (mDevice->setFrameSize(kFrameSize, false, false) != 0) {
        syslog(LOG_ALERT, "Could not adjust buffer size\n");
        mDevice->removeIOProc(&HALBridge::IOProc);
        return;
    }
    if (!mDevice->onDeviceStartProcOrID(reinterpret_cast<void*>(&HALBridge::IOProc)))
        mDevice->removeIOProc(&HALBridge::IOProc);
}

void HALBridge::testClose() {
    if (!mDevice) return;
    mDevice->onDeviceStopProcOrID(reinterpret_cast<void*>(&HALBridge::IOProc));
    mDevice->removeIOProc(&HALBridge::IOProc);
}

void HALBridge::open() {
    // Selects device 0 again before opening.
    selectDriver(0);
    testOpen();
}

void HALBridge::getInLevels(float* out) const {
    for (int i = 0; i < kChannels; ++i)
        out[i] = levels[i].load(std::memory_order_relaxed);
}

uint16_t HALBridge::getLevel(int index) {
    uint16_t level = 0;
    if (mDevice && index >= 0 && index < kChannels) {
        // A level from 0 to 1 is scaled to 0 to 100 and clamped: 0.456 gives 45. With no device or
        // an out-of-range index, the result is 0.
        const float scaled = levels[index].load(std::memory_order_relaxed) * 100.0f;
        level = uint16_t(std::clamp(int(scaled), 0, 100));
    }
    // Reading clears the first eight levels, so each average is reported once until the next
    // averaging stores a new one.
    for (int i = 0; i < 8; ++i)
        levels[i].store(0, std::memory_order_relaxed);
    return level;
}

bool HALBridge::sendSettingsValues(uint16_t monMixPosition, uint16_t bitmap) {
    if (!mDevice) return false;
    {
        DriverConnection::RecordGuard g(*mDevice);
        uint8_t* p = g.record().payload;
        // The bitmap goes at offset 0 and the position at offset 2, both in host byte order. The
        // guard's scope ends before the registry is written.
        std::memcpy(p, &bitmap, 2);
        std::memcpy(p + 2, &monMixPosition, 2);
        if (!mDevice->callDriver(kReqSettingsValues)) return false;
    }
    if (OSXAsioRegistry* registry = mDevice->settingsRegistry())
        registry->setUInt16Value(monMixPosition, "MonMixPos");
    return true;
}

bool HALBridge::setMixerMode(uint32_t mode) {
    if (!mDevice) return false;
    // Mode 0 sends 2; any other mode sends 0. The registry stores the same value.
    const uint8_t value = mode == 0 ? 2 : 0;
    {
        DriverConnection::RecordGuard g(*mDevice);
        uint8_t* p = g.record().payload;
        const uint16_t all = 0xFFFF;
        p[0] = 1;
        p[1] = value;
        std::memcpy(p + 2, &all, 2);
        if (!mDevice->callDriver(kReqMixerMode)) return false;
    }
    if (OSXAsioRegistry* registry = mDevice->settingsRegistry()) registry->setMixerMode(value);
    return true;
}

void HALBridge::savePref16Value(uint16_t value, const char* key) {
    if (!mDevice) return;
    if (OSXAsioRegistry* registry = mDevice->settingsRegistry())
        registry->setUInt16Value(value, key);
}

bool HALBridge::callDriver(uint32_t request) {
    return mDevice ? mDevice->callDriver(request) : false;
}

OSXDispatch* HALBridge::getDispatchStruct() {
    if (!mDevice) return nullptr;
    DriverConnection::RecordGuard g(*mDevice);
    return &g.record();
}

void HALBridge::measure(const AudioBufferList* inputData) {
    if (inputData && inputData->mNumberBuffers > 0 && inputData->mBuffers[0].mData) {
        const AudioBuffer& b = inputData->mBuffers[0];
        const uint32_t n = b.mNumberChannels;
        // No channels, no frames; beyond the tables' 32 channels nothing is
        // measured (the stride stays the stream's).
        if (n > 0) {
            const auto* samples = static_cast<const float*>(b.mData);
            // Samples are 4-byte floats interleaved across n channels: 4096 bytes with 2 channels
            // give 512 frames per channel.
            const uint32_t frames = (b.mDataByteSize / 4) / n;
            const uint32_t measured = std::min<uint32_t>(n, kChannels);
            for (uint32_t c = 0; c < measured; ++c) {
                float peak = 0;
                for (uint32_t f = 0; f < frames; ++f)
                    peak = std::max(peak, std::fabs(samples[f * n + c]));
                sums[c].store(sums[c].load(std::memory_order_relaxed) + peak,
                              std::memory_order_relaxed);
                counts[c].store(counts[c].load(std::memory_order_relaxed) + 1,
                                std::memory_order_relaxed);
            }
        }
        const uint64_t now = nowMs();
        // Runs even when the buffer has no channels. In that case nothing is averaged, but the
        // clock is still reset.
        if (now - gLastAveragingMs.load(std::memory_order_relaxed) > kAveragingMs) {
            gLastAveragingMs.store(now, std::memory_order_relaxed);
            const uint32_t measured = std::min<uint32_t>(n, kChannels);
            for (uint32_t c = 0; c < measured; ++c) {
                const int count = counts[c].load(std::memory_order_relaxed);
                // A channel that received no buffers since the last averaging keeps its previous
                // level.
                if (count != 0)
                    levels[c].store(sums[c].load(std::memory_order_relaxed) / float(count),
                                    std::memory_order_relaxed);
                sums[c].store(0, std::memory_order_relaxed);
                counts[c].store(0, std::memory_order_relaxed);
            }
        }
    }
}

OSStatus HALBridge::IOProc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* inputData,
                           const AudioTimeStamp*, AudioBufferList* outputData,
                           const AudioTimeStamp*, void* clientData) {
    // clientData is the bridge pointer that testOpen passed to addIOProc.
    static_cast<HALBridge*>(clientData)->measure(inputData);
    // The bridge plays silence.
    if (outputData && outputData->mNumberBuffers > 0 && outputData->mBuffers[0].mDataByteSize &&
        outputData->mBuffers[0].mData)
        std::memset(outputData->mBuffers[0].mData, 0, outputData->mBuffers[0].mDataByteSize);
    return 0;
}

} // namespace hx::panel
