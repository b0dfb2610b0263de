// The control panel's client of the user-space device layer: an IO
// procedure on the unit's audio device measures the input peaks for the
// meters, and two audio-client driver requests carry the settings values
// and the mixer mode, each stored in the device's settings registry once
// sent. It keeps the device selected at construction or by the last
// selectDriver; devices coming and going change nothing here.
#pragma once

#include <atomic>
#include <cstdint>

#include "device/DeviceManagerClient.h"
#include "platform/coreaudio/CoreAudioTypes.h"

class OSXDeviceManager;
class ZrOSXDevice;
struct OSXDispatch;

namespace hx::panel {

class HALBridge : public DeviceManagerClient {
public:
    static constexpr int kChannels = 32;
    static constexpr unsigned kFrameSize = 1024;
    // A block is averaged into the levels once this much time has passed.
    static constexpr uint64_t kAveragingMs = 50;

    HALBridge();
    ~HALBridge() override;
    HALBridge(const HALBridge&) = delete;
    HALBridge& operator=(const HALBridge&) = delete;

    // ---- Device manager callbacks (every slot; only deviceAdded acts)
    void deviceRemoved(ZrOSXDevice* device) override;
    void deviceAdded(ZrOSXDevice* device) override;
    void onFramesizeChanged(ZrOSXDevice* device) override;
    void onLatencyChanged(ZrOSXDevice* device) override;
    void onFormatChanged(ZrOSXDevice* device) override;
    void onFrequencyChanged(ZrOSXDevice* device) override;
    void onVolumeChanged(ZrOSXDevice* device) override;
    void onMuteChanged(ZrOSXDevice* device) override;
    void onMonitorChanged(ZrOSXDevice* device) override;
    void onDataSourceChanged(ZrOSXDevice* device) override;
    void onDeviceStopped(ZrOSXDevice* device) override;
    void onOtherClientAttached(ZrOSXDevice* device, uint32_t param1, uint32_t param2) override;
    void onOtherClientDetached(ZrOSXDevice* device, uint32_t param1) override;
    void onQN_StateChange(ZrOSXDevice* device, const QN_StateChange* change) override;
    void deviceWillBeRemoved(ZrOSXDevice* device) override;

    void selectDriver(int index);
    void testOpen();
    void testClose();
    void open();
    void close() { testClose(); }
    void getInLevels(float* levels) const;
    uint16_t getLevel(int index);
    bool sendSettingsValues(uint16_t monMixPosition, uint16_t bitmap);
    bool setMixerMode(uint32_t mode);
    void savePref16Value(uint16_t value, const char* key);
    bool callDriver(uint32_t request);
    OSXDispatch* getDispatchStruct();
    int getMixerMode() const { return 0; }

    // The level IO procedure (the device layer's audio thread).
    static OSStatus IOProc(AudioObjectID device, const AudioTimeStamp* now,
                           const AudioBufferList* inputData, const AudioTimeStamp* inputTime,
                           AudioBufferList* outputData, const AudioTimeStamp* outputTime,
                           void* clientData);

    OSXDeviceManager* manager() const { return mManager; }
    ZrOSXDevice* selectedDevice() const { return mDevice; }

private:
    void measure(const AudioBufferList* inputData);

    // Shared with the IO thread: relaxed atomics (a stale meter value is
    // harmless, a data race is not).
    std::atomic<float> levels[kChannels];
    std::atomic<float> sums[kChannels];
    std::atomic<int> counts[kChannels];
    OSXDeviceManager* mManager = nullptr;
    ZrOSXDevice* mDevice = nullptr;
};

} // namespace hx::panel
