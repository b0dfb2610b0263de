// The control panel's one object for the device itself. It reaches the
// device by two roads at once and keeps them apart:
//  - USB: matching by vendor and product identifier; the held USB device
//    interface carries the vendor requests on the default control pipe;
//  - driver: the driver API's first attached device; its control client
//    carries the driver requests, all built in the one record mcDispatch.
// Both roads' connection events go to the controller. Everything runs on the
// main thread: notifications and driver events arrive on the main run loop,
// the mixer-buffer send is queued on the main dispatch queue.
//
// Split by concern: USBBridge.cpp (life cycle, the two roads, vendor
// requests), USBBridge_Driver.cpp (driver requests, mixer send, streaming
// suspension, wrappers, legacy routing functions), USBBridge_Flash.cpp (the
// flash settings image), USBBridge_Service.cpp (codec, firmware and serial
// port).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "abi/QN_DeviceDescriptor.h"
#include "abi/QN_Dispatch.h"
#include "api/QnAPITypes.h"
#include "apps/common/USBMatchingRoad.h"
#include "apps/control-panel/core/BridgeController.h"
#include "apps/control-panel/core/QnKernelMixerFractions.h"
#include "platform/iokit/IOKitLib.h"
#include "platform/iokit/IOUSBLib.h"

class USBDevice;
class OSXAsioRegistry;

namespace hx::panel {

// Identifiers for the USB matching, set by klu_open before startUp.
extern uint32_t vendorID;
extern uint32_t productID;
// The driver road's device (one reference held) and its descriptor.
extern USBDevice* _ioDevice;
extern QN_DeviceDescriptor _ioDescriptor;

// The settings image written to the device's flash memory.
inline constexpr size_t kFlashImageSize = 2048;
inline constexpr size_t kFlashBlockSize = 512;
inline constexpr uint16_t kFlashFirstBlock = 124;
using FlashImage = std::array<uint8_t, kFlashImageSize>;
// The image of these settings: DSP blocks, mixer buffer, the big-endian
// rate, monitor-mix value and bitmap, and the word making all 512 big-endian
// words sum to zero.
FlashImage buildFlashImage(const uint8_t* reverbs, const uint8_t* mixer, uint16_t monMix,
                           uint16_t bitmap, uint32_t sampleRate);

// A driver text of `size` bytes, which need not hold a terminator, copied
// into `size` bytes that end in one (the last byte gives way).
void copyDriverText(char* to, const char* from, size_t size);

class USBBridge : public hx::apps::USBMatchingRoad {
public:
    // ---- Life cycle
    static USBBridge* initWithControler(BridgeController* controller);
    ~USBBridge() override; // dealloc
    USBBridge(const USBBridge&) = delete;
    USBBridge& operator=(const USBBridge&) = delete;

    void setControler(BridgeController* controller) { this->controller = controller; }
    int startUp();
    void IOInit();
    IOReturn installUSBAddNotification();
    void IOTerm();

    // ---- USB vendor requests (status; kIOReturnNotAttached without a
    // device interface; an IN request that moved less than asked answers
    // kIOReturnUnderrun)
    IOReturn USBDeviceRequestWithbRequestBmRequestTypeWValueWIndexWLengthPData(
        uint8_t bRequest, uint8_t bmRequestType, uint16_t wValue, uint16_t wIndex, uint16_t wLength,
        void* pData);
    IOReturn sendTatakuSanKomandoBitmap(uint16_t value, uint16_t bitmap);
    IOReturn readTatakuSanKomandoBitmap(uint16_t* value, uint16_t* bitmap);
    IOReturn sendReverbBuffer(const uint8_t* block);
    IOReturn readReverbBuffer(uint8_t* block);
    int getInputSelect();
    IOReturn setInputSelect(int select);
    IOReturn readMixerBuffer(uint8_t* buffer);

    // ---- Driver requests
    bool getInLevels(int8_t* levels);
    uint32_t getPortConfig();
    bool setFootSwitchMode(int mode);
    bool setFootSwitchProtocol(int protocol);
    bool setMixerFractionForChannel(const QnKernelMixerFractions& fractions, int channel);
    bool setMixerFractionForChannelLeftNumeratorLeftDenominatorRightNumeratorRightDenominator(
        int channel, int leftNumerator, int leftDenominator, int rightNumerator,
        int rightDenominator);
    bool setRoutingMatrix(const uint8_t* matrix);
    bool getRoutingMatrix(uint8_t* matrix);
    bool sendReverbBuffers(const uint8_t* blocks);
    bool getOutLevels(int32_t* levels);
    bool setMixerValues(const void* unused);

    // ---- Mixer buffer send
    int sendMixerBuffer(const uint8_t* buffer);
    int sendMixerBufferForce(const uint8_t* buffer);
    int sendMixerBufferSync(const uint8_t* buffer);
    void onSendMixerBufferAsync(const void* unused);

    // ---- Streaming suspension
    int stopStreaming(bool unused);
    int resumeStreaming(bool resume);

    // ---- Wrappers over the driver device
    long GetSampleRate();
    long GetSampleWidth();
    int GetStatus();
    int isUSB2Device();
    const char* getProductString();
    long getCurrentClockSource();
    long setClockSource(int source);
    void SampleClockSource(int64_t source);
    void SampleClockSourceReadback();
    void DigitalOutputFormat(int64_t mode);
    void setDigitalOutFormat(int mode);
    long getDigitalOutFormat();
    int getFirmwareVersionFromDriver(char* text);
    int getDriverVersionFromDriver(char* text);
    uint16_t getPID();

    // ---- Flash settings image
    bool sendToFirmwareReverbsAndMixerAndMonMixAndBitmapAndSampleRate(const uint8_t* reverbs,
                                                                      const uint8_t* mixer,
                                                                      uint16_t monMix,
                                                                      uint16_t bitmap,
                                                                      uint32_t sampleRate);

    // ---- Codec, firmware and serial-port requests
    IOReturn setAccessChipRequestWithAddressValue(int chip, int address, int value);
    IOReturn getAccessChipRequestWithAddressValueBufferLength(int chip, int address, int value,
                                                              void* buffer, int* length);
    IOReturn setAKMValueAtAddress(uint8_t value, uint8_t address);
    uint8_t getAKM00Register();
    IOReturn getAKMReceiverStatus(uint8_t* buffer);
    IOReturn getAKMRxStatus(uint8_t* buffer);
    IOReturn getAKMTxStatus(uint8_t* buffer);
    IOReturn setWolfsonValueAtAddress(uint8_t value, uint8_t address);
    IOReturn setWolfsonLeftHPVolumeLatch(int volume, uint8_t latch);
    IOReturn setWolfsonRightHPVolumeLatch(int volume, uint8_t latch);
    IOReturn setWolfsonLeftLineVolumeLatch(int volume, uint8_t latch);
    IOReturn setWolfsonRightLineVolumeLatch(int volume, uint8_t latch);
    IOReturn setWolfsonLineMute(int mute);
    IOReturn setWolfsonLeftInputGain(int gain);
    IOReturn setWolfsonRightInputGain(int gain);
    IOReturn setWolfsonALCControl1LCTMAXGAINLCSEL(int lct, int maxGain, int lcsel);
    IOReturn setWolfsonALCControl2HLDLCEN(int hld, int lcen);
    IOReturn setWolfsonALCControl3ATKDCY(int atk, int dcy);
    IOReturn setWolfsonNoiseGateControlNGATNGTH(int ngat, int ngth);
    IOReturn setWolfsonLimiterControlMAXATTENTRANWIN(int maxAtten, int tranWin);
    int updateFirmwareSize(const uint8_t* data, uint32_t* size);
    int readFirmwareSize(uint8_t* buffer, uint32_t* size);
    int getFirmwareVersion();
    static void setBitOfByteTo(int bit, uint8_t* byte, int on);
    static void setSerialClockForByteTo(uint8_t* byte, uint8_t on);
    static void setSerialCSForByteTo(uint8_t* byte, uint8_t on);
    static void setSerialDataForByteTo(uint8_t* byte, uint8_t on);
    int serialRegisterWrite(uint8_t portByte);
    void sendSerialDataAtAddress(uint8_t data, uint8_t address);
    void getSerialDataAtAddress(uint8_t* data, uint8_t* address);

    // ---- What tests and the controller may look at
    BridgeController* controler() const { return controller; }
    bool isStreamingSuspended() const { return streamingSuspended; }
    bool isMixerBufferValid() const { return mbMixerBufferValid; }
    // DSP blocks (0x42 out) the device took since the bridge was made.
    uint64_t reverbBlocksSent() const { return mReverbBlocksSent; }
    // The six rates' DSP blocks handed to the kernel driver to keep (each
    // one a "cR" line of the trace) since the bridge was made; the driver
    // writes the block of the unit's rate as the audio starts, so these
    // are not among the blocks the device took.
    uint64_t reverbBlocksStored() const { return mReverbBlocksStored; }
    OSXAsioRegistry* registry() const { return mpRegistry; }

    // The driver road's plain callback (the USB road's are the matching
    // road's DeviceAdded and RemoveDeviceNotification).
    friend void IODriverCallback(void* context, USBDevice* device, QNAPI_CBEvent event);

protected:
    void usbDeviceMatched() override;
    void heldUSBDeviceTerminated() override;

private:
    explicit USBBridge(BridgeController* controller) : controller(controller) {}
    // Sends mcDispatch with this code; false without a device or on failure.
    bool dispatchRequest(uint32_t code, bool reply);
    bool isOpen() const;
    IOReturn akmRead(uint16_t wValue, uint16_t length, uint8_t* buffer, const char* failure);
    IOReturn wolfson(uint8_t value, uint8_t address, const char* failure);
    // One firmware block written and compared, or read.
    int firmwareBlock(const uint8_t* data, uint16_t block, uint16_t length, bool verify);

    BridgeController* controller;
    bool streamingSuspended = false;
    uint8_t buffer[4] = {};
    uint8_t mMixerBuffer[64] = {};
    bool mbMixerBufferValid = false;
    uint64_t mReverbBlocksSent = 0;
    uint64_t mReverbBlocksStored = 0;
    uint8_t mMixer420Async[64] = {};
    OSXAsioRegistry* mpRegistry = nullptr;
    QN_Dispatch mcDispatch{};
    // The driver's product name, bounded and terminated.
    char mProductName[65] = {};
    // Lives as long as the bridge: a mixer send queued on the main queue
    // runs only while the bridge it was queued by still exists.
    std::shared_ptr<int> mAlive = std::make_shared<int>(0);
};

void IODriverCallback(void* context, USBDevice* device, QNAPI_CBEvent event);

// Legacy routing functions (nothing calls them).
bool setRouting(bool input, int pair, int value);
int getRouting(bool input, int pair);
bool DoChannel1and2(int value);
bool DoChannel3and4(int value);
bool DoChannel5and6(int value);
bool DoLineOut(int value);
bool DoLine12Out(int value);
bool DoDigitalOut(int value);
bool DoLine34Out(int value);
int GetChannel1and2();
int GetChannel3and4();
int GetChannel5and6();
int GetLineOut();
int GetDigitalOut();
int GetDigitalOutFormat();
int GetSampleClockSource();

} // namespace hx::panel
