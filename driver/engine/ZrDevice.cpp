/*
 * Runs one USB audio device for its kernel service. onServiceStart creates the shared areas,
 * writes the device's identity and strings into the DriverSM block, loads the descriptor model and
 * firmware data, applies any plist settings and starts the real-time streaming thread; each step
 * relies on mpDriverSM set by the first and stops the start on failure. Feature queries combine
 * the product lists with the optional features record. Control changes are copied from the
 * user-writable DriverSM block into private copies before they are applied, and clients are told
 * through the service. terminate and the teardown helpers undo the start in an order where nothing
 * streams into memory that is about to be freed.
 */
#include "driver/engine/ZrDevice.h"
#include "driver/engine/ZrDeviceRequests.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "abi/USBByteBuffer.h"
#include "driver/engine/ZrKernelDeviceKorvexHX5100.h"
#include "driver/engine/ZrProductTable.h"
#include "driver/engine/config/ZrFrequencyRequests.h"
#include "driver/engine/desc/ZrDescriptorProducts.h"
#include "driver/engine/kcore/KernelMemory.h"
#include "driver/engine/stream/DriverData.h"
#include "platform/base/HXLog.h"

namespace {

// Used by getAjExtData when there is no shared area, so callers always get a valid reference.
QnAjExtData gDefaultAjExtData{};

// Settings used until the device says otherwise: loadDescriptorModel resets mSettings to these
// before scanDeviceDescriptor or applyInitialSettings may change them.
void setDefaultChannelSettings(QnChannelSettings& s) {
    s.Frequency = 44100;
    s.InChannels = 2;
    s.InResolution = 24;
    s.OutChannels = 2;
    s.OutResolution = 24;
    s.Configuration = 0;
}

} // namespace

// Byte 0 of a USB string descriptor is its length and byte 1 its type, and UTF-16 units follow;
// only the low byte of each unit is kept. For example, desc[0] = 10 with 256 received gives 4
// units, copied from desc[2], 4, 6 and 8. No terminator is written, so out must already be zeroed.
void copyUsbStringToCString(const uint8_t* desc, uint32_t received, char* out, int size) {
    // A length below 4 holds no whole character, so out is left as it was.
    if (!desc || !out || size <= 1 || received < 2 || desc[0] < 4) return;
    // The length byte comes from the device: never trust it beyond what
    // actually arrived.
    uint32_t length = desc[0] < received ? desc[0] : received;
    // length is at least 4 here, so nothing underflows, and an odd last byte is dropped.
    uint32_t units = (length - 2) / 2;
    // Stopping at size - 1 leaves the last byte of out as its zero terminator.
    int written = 0;
    for (uint32_t i = 0; i < units && written < size - 1; ++i)
        out[written++] = char(desc[2 + 2 * i]);
}

// mpBufferMemory is allocated with 4096-byte alignment.
ZrDevice::ZrDevice(ZrKernelDeviceKorvexHX5100& service) : mService(service) {
    // Construction: device-information buffer zeroed, initial settings and
    // bookkeeping cleared, no hog owner, updater state unknown.
    mpDeviceInfo = static_cast<uint8_t*>(memAllocZero(kDeviceInfoSize));
    mAJ.init(this);
    // The input meter raises the control port's level record; the read
    // completion keeps the per-channel peaks level requests take.
    mIsocStreaming.setLevelTargets(mAJ.levelInBytes(), mInputLevels);
    mpBufferMemory = IOBufferMemoryDescriptor::withOptions(0, kBufferMemoryBytes, 4096);
}

// Settings are saved before terminate, because terminate clears mpDriverSM and storeSettings does
// nothing without it.
ZrDevice::~ZrDevice() {
    if (mpDriverSM) storeSettings();
    mTrunk2Interfaces.closeAll();
    terminate();
    OSSafeReleaseNULL(mpBufferMemory);
}

// A device without a features record counts as Merrow compatible. With a record, its flag decides;
// most queries below follow this rule.
bool ZrDevice::isMerrowCompatible() const {
    return !hasFeatures() || hasFeature(eSpecFeature_MerrowCompatible);
}

// mIsUSB2 comes from the reported speed (2 or higher), so a full-speed device is never a bulk
// device, even when listed.
bool ZrDevice::isQuarnelBulkDevice() const {
    return mIsUSB2 &&
           (isListed(ZrProductList::QuarnelBulk) || hasFeature(eSpecFeature_QuarnelBulk));
}

// The product list counts only when there is no features record; the flag counts either way.
bool ZrDevice::isQuarnelBulkInIsocOutDevice() const {
    return mIsUSB2 && ((!hasFeatures() && isListed(ZrProductList::QuarnelBulkInIsocOut)) ||
                       hasFeature(eSpecFeature_QuarnelBulkInIsocOut));
}

// The configuration must also have chosen interfaces that really have the bulk pipes.
bool ZrDevice::isPureBulkDevice() const {
    const ZrInterfaceDescriptor* in = mConfigurations.mpInInterface;
    const ZrInterfaceDescriptor* out = mConfigurations.mpOutInterface;
    return isQuarnelBulkDevice() && in && in->getBulkInPipe() && out && out->getBulkOutPipe();
}

bool ZrDevice::isMerrowCompatibleWithRawMidi() const {
    return hasFeature(eSpecFeature_RawMidi);
}

// Listed products get regular MIDI even when their features record lacks the flag.
bool ZrDevice::isMerrowCompatibleWithRegularMidi() const {
    return isListed(ZrProductList::RegularMidi) || !hasFeatures() ||
           hasFeature(eSpecFeature_RegularMidi);
}

bool ZrDevice::isMRW192Compatible() const {
    return !hasFeatures() || hasFeature(eSpecFeature_MRW192Compatible);
}

bool ZrDevice::isMRW30Compatible() const {
    return isListed(ZrProductList::MRW30);
}

bool ZrDevice::canHandleRequestsWhileStreaming() const {
    return !hasFeatures() || hasFeature(eSpecFeature_RequestsWhileStreaming);
}

// The maker list always wins. After it, a features record decides through its flag, and only
// without one does the LX list apply.
bool ZrDevice::ajHasNoDigital() const {
    if (isListed(ZrProductList::MakerNoDigital)) return true;
    return hasFeatures() ? hasFeature(eSpecFeature_NoDigital)
                         : isListed(ZrProductList::LXNoDigital);
}

bool ZrDevice::setFreqOnOutPipe() const {
    return !hasFeatures() || hasFeature(eSpecFeature_SetFreqOnOutPipe);
}

bool ZrDevice::can192() const {
    return !hasFeatures() || hasFeature(eSpecFeature_Can192);
}

bool ZrDevice::preventUSB1Mode() const {
    return !hasFeatures() || hasFeature(eSpecFeature_PreventUSB1Mode);
}

// Copies the six settings as consecutive u32 words starting at Frequency, so it depends on that
// field order in mChannelSettings. Each word is stored on its own, so a reader can see a mix of
// old and new words.
void ZrDevice::publishSettings() {
    if (!mpDriverSM) return;
    const uint32_t v[6] = {mSettings.Frequency,   mSettings.InChannels,    mSettings.InResolution,
                           mSettings.OutChannels, mSettings.OutResolution, mSettings.Configuration};
    uint32_t* to = &mpDriverSM->mChannelSettings.Frequency;
    for (int i = 0; i < 6; ++i)
        __atomic_store_n(to + i, v[i], __ATOMIC_RELEASE);
}

// Without a shared area the private settings are returned. Otherwise each of the six words is read
// on its own, in the same order publishSettings writes them.
QnChannelSettings ZrDevice::readRequestedSettings() const {
    if (!mpDriverSM) return mSettings;
    const uint32_t* from = &mpDriverSM->mChannelSettings.Frequency;
    uint32_t v[6];
    for (int i = 0; i < 6; ++i)
        v[i] = __atomic_load_n(from + i, __ATOMIC_ACQUIRE);
    return {v[0], v[1], v[2], v[3], v[4], v[5]};
}

// The shared word mirrors the flag as 1 or 0 for user space.
void ZrDevice::setConfigured(bool configured) {
    mConfigured.store(configured, std::memory_order_release);
    if (mpDriverSM)
        audiosm::store32(AUDIOSM_AT(mpDriverSM, DriverSM, mConfigured), configured ? 1 : 0,
                         __ATOMIC_RELEASE);
}

QnAjExtData& ZrDevice::getAjExtData() {
    return mpDriverSM ? mpDriverSM->mAjExtData : gDefaultAjExtData;
}

// Returns 0 when the property is missing or is not a number. The copied property is released
// either way.
uint32_t ZrDevice::getLocationID(IOUSBHostDevice* usbDevice) {
    if (!usbDevice) return 0;
    OSObject* o = usbDevice->copyProperty("locationID");
    OSNumber* n = OSDynamicCast(OSNumber, o);
    uint32_t id = n ? n->unsigned32BitValue() : 0;
    if (o) o->release();
    if (n) IOLog("locationID is %08X\n", id);
    // The host stack here publishes "locationID" on every port and offers no
    // bus address to fall back on: without the property the start fails.
    return id;
}

// The order is required: each step uses what the one before it set up, starting with the DriverSM
// area.
bool ZrDevice::onServiceStart(IOUSBHostDevice* usbDevice) {
    if (!usbDevice) return false;
    const uint8_t* desc = reinterpret_cast<const uint8_t*>(usbDevice->getDeviceDescriptor());
    if (createSharedAreas(desc) != kIOReturnSuccess) return false;
    if (publishDeviceIdentity(usbDevice, desc) != kIOReturnSuccess) return false;
    if (loadDescriptorModel() != kIOReturnSuccess) return false;
    applyInitialSettings();
    return startRealTime() == kIOReturnSuccess;
}

// DriverSM must exist before the descriptor model gets it and before DriverData is created on it.
// A DriverData left from an earlier call is kept. A null descriptor fails only after the vendor
// port has been initialised.
IOReturn ZrDevice::createSharedAreas(const uint8_t* desc) {
    if (!mDriverSMArea.init(sizeof(DriverSM))) return kIOReturnNoMemory;
    mpDriverSM = static_cast<DriverSM*>(mDriverSMArea.getMemory());
    if (!mpDriverSM) return kIOReturnNoMemory;
    // The descriptor corrections that read the shared settings need the area.
    mConfigurations.setSharedArea(mpDriverSM);
    if (!mAudioSMArea.init(kAudioSMTotalBytes)) return kIOReturnNoMemory;
    if (!mVendorAsyncPort.onInit() || !desc) return kIOReturnError;
    if (!mpDriverData) mpDriverData = DriverData::create(mpDriverSM);
    if (!mpDriverData) return kIOReturnNoMemory;
    return kIOReturnSuccess;
}

IOReturn ZrDevice::publishDeviceIdentity(IOUSBHostDevice* usbDevice, const uint8_t* desc) {
    DriverSM& sm = *mpDriverSM;
    // Only the 18 bytes of the standard USB device descriptor are parsed.
    USBByteBuffer raw(desc, 18);
    QN_DeviceDescriptor d;
    d.scan(raw);
    std::memset(&sm.mSorvikChannelMap, 0, sizeof sm.mSorvikChannelMap);
    sm.mVendor = d.m_uVendor;
    sm.mProduct = d.m_uProduct;

    sm.mMaxPacketSize0 = d.m_uMaxPacketSize;
    uint8_t speed = usbDevice->getSpeed();
    IOLog("ZrDevice::onServiceStart getSpeed returned %d\n", speed);
    sm.mSpeed = speed;
    sm.mManufacturerIndex = d.m_uManufacturerStringIndex;
    sm.mProductIndex = d.m_uProductStringIndex;
    sm.mSerialIndex = d.m_uSerialNumberStringIndex;
    sm.mNumConfigurations = d.m_uNumConfigurations;
    sm.mRelease = d.m_uBcdDevice;

    sm.mLocationID = getLocationID(usbDevice);
    // A zero locationID stops the start, since the device UID and the client identity use it.
    if (sm.mLocationID == 0) return kIOReturnNoDevice;

    mIsUSB2 = speed >= 2;
    mIsUSB3 = speed >= 3;
    sm.mHighSpeed = mIsUSB2 ? 1 : 0;

    sm.mAjExtData.setDefaults();
    sm.mVersion = kDriverVersionWord;

    std::memset(sm.mVendorString, 0, sizeof sm.mVendorString);
    std::memset(sm.mProductString, 0, sizeof sm.mProductString);
    struct {
        uint8_t index;
        char* target;
        const char* log;
    } strings[] = {{d.m_uManufacturerStringIndex, sm.mVendorString, "vendor: %s\n"},
                   {d.m_uProductStringIndex, sm.mProductString, "product: %s\n"},
                   {d.m_uSerialNumberStringIndex, sm.mSerialString, "serial: %s\n"}};
    for (auto& s : strings) {
        // Index 0 means the device offers no such string. The log line below still prints the
        // target as it is.
        if (s.index == 0) continue;
        // The stack keeps each string in a zeroed 256-byte block, so reading
        // up to its length byte never passes what it holds.
        if (const StandardUSB::StringDescriptor* sd =
                usbDevice->getStringDescriptor(s.index, 0x0409))
            copyUsbStringToCString(reinterpret_cast<const uint8_t*>(sd), 256, s.target, 256);
        IOLog(s.log, s.target);
    }

    // The product override may replace both strings. A custom name set by setCustomName then wins
    // over both.
    driverOverwriteProductVendorStrings(sm.mVendorString, sm.mProductString, sm.mVendor,
                                        sm.mProduct);
    if (mCustomName[0]) {
        std::memset(sm.mProductString, 0, sizeof sm.mProductString);
        std::strncpy(sm.mProductString, mCustomName, sizeof sm.mProductString - 1);
    }
    return kIOReturnSuccess;
}

// Reads a fresh device descriptor from the device into the shared block, resets the configured
// flag and the settings to defaults, then scans it. The defaults come first so that
// scanDeviceDescriptor can narrow them for stereo-only products.
IOReturn ZrDevice::loadDescriptorModel() {
    DriverSM& sm = *mpDriverSM;
    mAJ.initializeSM();

    if (!readDeviceDescriptorWithRetries()) return kIOReturnNotResponding;

    setConfigured(false);
    sm.mNewConfigPending = 0;
    setDefaultChannelSettings(mSettings);
    publishSettings();
    sm.mAjExtData.setDefaults();

    USBByteBuffer scanBuf(sm.mDescriptor, 18);
    scanDeviceDescriptor(scanBuf);
    mConfigurations.setIdentity(mDescriptor.m_uVendor, mDescriptor.m_uProduct,
                                mDescriptor.m_uBcdDevice, &mFeatures,
                                mDescriptor.m_uNumConfigurations);
    mConfigurations.setIsUSB2Device(mIsUSB2);
    shareTransportKind();
    // The bad frame number is set only below USB 2 speed, and only when the descriptor scan marked
    // it.
    if (!mIsUSB2 && mDescriptorMarksBadFrame) setBadFrameNumber();
    scanFirmwareVersion();

    // A raw MIDI device needs a loaded features record with the flag and a Merrow-compatible
    // device. It is created only once, and the settings are reset to defaults and published again
    // after it is initialised.
    if (mHasSpecificFeatures && mFeatures.hasFlag(eSpecFeature_RawMidi) && isMerrowCompatible()) {
        if (!mpUSBMidiDevice) mpUSBMidiDevice = new USBMidiDevice(&mService);
        if (!mpUSBMidiDevice->init(mIsUSB2, &sm)) return kIOReturnError;
        setDefaultChannelSettings(mSettings);
        publishSettings();
    }
    return kIOReturnSuccess;
}

// A nonzero full-speed input resolution shows that initialSettings copied a plist record. The
// high-speed or full-speed pair is picked by bus speed, and its lower rate becomes the frequency;
// for example, a high-speed input of 2 channels at 24 bits and 48000 Hz gives those values.
void ZrDevice::applyInitialSettings() {
    if (mInitialSettings.mFullSpeedIn.mBitResolution != 0) {
        const APIStreamingInfo& in =
            mIsUSB2 ? mInitialSettings.mHighSpeedIn : mInitialSettings.mFullSpeedIn;
        const APIStreamingInfo& out =
            mIsUSB2 ? mInitialSettings.mHighSpeedOut : mInitialSettings.mFullSpeedOut;
        QnChannelSettings& cs = mSettings;
        cs.Frequency = in.mLowerRate;
        cs.InResolution = in.mBitResolution;
        cs.OutResolution = out.mBitResolution;
        cs.InChannels = in.mChannels;
        cs.OutChannels = out.mChannels;
        cs.Configuration = 0;
        IOLog("Frequency %u\n", cs.Frequency);
        IOLog("InResolution %u\n", cs.InResolution);
        IOLog("OutResolution %u\n", cs.OutResolution);
        IOLog("InChannels %u\n", cs.InChannels);
        IOLog("OutChannels %u\n", cs.OutChannels);
        publishSettings();
    }
}

// The model name is truncated to fit and forced to end in zero. The UID joins vendor, product and
// location in hex; for example, 0x1234, 0x0042 and 0x14100000 give VID_1234_PID_0042_BUS_14100000.
IOReturn ZrDevice::startRealTime() {
    DriverSM& sm = *mpDriverSM;
    std::memcpy(sm.mModelName, sm.mProductString, sizeof sm.mModelName);
    sm.mModelName[sizeof sm.mModelName - 1] = 0;
    std::snprintf(sm.mDeviceUID, sizeof sm.mDeviceUID, "VID_%04X_PID_%04X_BUS_%08X", sm.mVendor,
                  sm.mProduct, sm.mLocationID);

    createConfigControls();

    mInputRing.bind(static_cast<AudioSM*>(mAudioSMArea.getMemory()), AudioSMGeometry{});
    mIsocStreaming.attach(mpDriverData, &mInputRing, &mFramePattern);
    // mRTThreadRunning becomes true only after creation succeeds, so stopRealtimeThread terms only
    // a thread that exists.
    if (!mRTThread.create(&mIsocStreaming)) return kIOReturnNoResources;
    mRTThreadRunning = true;
    return kIOReturnSuccess;
}

// Up to five tries, with 50 ms between them and none before the first, so at most 200 ms of sleep.
// A request result of 0 means success.
bool ZrDevice::readDeviceDescriptorWithRetries() {
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (attempt > 0) IOSleep(50);
        uint32_t length = 18;
        if (mService.deviceRequestStd(kDirIn, kLevelStandard, kRecipientDevice, kUsbGetDescriptor,
                                      kUsbDeviceDescriptorValue, 0, mpDriverSM->mDescriptor, length,
                                      5) == 0)
            return true;
    }
    return false;
}

// The stereo-only narrowing runs on the first scan only (mDescriptorScanned); a later scan keeps
// whatever the settings are then.
bool ZrDevice::scanDeviceDescriptor(USBByteBuffer& buffer) {
    mDescriptor.scan(buffer);
    mTraits =
        ZrReadDeviceTraits(mDescriptor.m_uVendor, mDescriptor.m_uProduct, mDescriptor.m_uBcdDevice);
    // This device only runs at 2 + 2 channels of 16 bits up to 48 kHz: the
    // settings it starts with say so (a device without a shared area has
    // none to change).
    if (mpDriverSM && !mDescriptorScanned && isListed(ZrProductList::Stereo16Only)) {
        QnChannelSettings& cs = mSettings;
        cs.InChannels = 2;
        cs.OutChannels = 2;
        cs.InResolution = 16;
        cs.OutResolution = 16;
        // For example, 96000 Hz becomes 44100 Hz, while 48000 Hz stays.
        if (cs.Frequency > 48000) cs.Frequency = 44100;
        cs.Configuration = 0;
        publishSettings();
    }
    mDescriptorScanned = true;
    readSorvikIdentity();
    initDeviceSpecificData();
    mAJ.onDeviceDescriptorScanned();
    return true;
}

// Starting values; scanFirmwareVersion may replace the channel counts with the ones the firmware
// reports.
void ZrDevice::initDeviceSpecificData() {
    mDeviceData.mClockSourceAvailable[0] = 1;
    mDeviceData.mClockSourceAvailable[1] = 1;
    mDeviceData.mClockSourceAvailable[2] = 0;
    mDeviceData.mEnabled = 1;
    mDeviceData.mUSB3 = mIsUSB3;
    mDeviceData.mInputChannels = 2;
    mDeviceData.mOutputChannels = 2;
    mDeviceData.mStartupWaitMs = 0;
}

// The low 7 bits of bytes 3 and 4 count channel pairs; outputs are capped at 16 and inputs at 32.
// For example, reply[3] = 0x84 gives 8 outputs, and reply[4] = 0x7F gives 254, capped to 32
// inputs.
void ZrFirmwareChannelCounts(const uint8_t reply[5], uint32_t& inputs, uint32_t& outputs) {
    outputs = std::min(uint32_t(reply[3] & 0x7F) * 2, 16u);
    inputs = std::min(uint32_t(reply[4] & 0x7F) * 2, 32u);
}

// Version word: b[0] in bits 0-7, the ones digit of b[2] in bits 8-15, its tens in bits 16-23, and
// b[1] in bits 24-31. For example, {3, 1, 25} gives 0x01020503. When the request fails the version
// stays 0.
void ZrDevice::scanFirmwareVersion() {
    mFirmwareVersion = 0;
    if (!isMerrowCompatible() && !isListed(ZrProductList::FirmwareVersionAlways)) return;
    uint8_t b[8] = {};
    uint32_t length = sizeof b;
    if (mService.deviceRequestStd(kDirIn, kLevelVendor, kRecipientDevice, kReqFirmwareVersion, 0, 0,
                                  b, length, 5) == 0)
        mFirmwareVersion = uint32_t(b[0]) | uint32_t(b[2] % 10) << 8 | uint32_t(b[2] / 10) << 16 |
                           uint32_t(b[1]) << 24;

    if (hasFeature(eSpecFeature_FirmwareChannelCounts) ||
        isListed(ZrProductList::FirmwareChannelCounts)) {
        uint8_t reply[5] = {};
        uint32_t n = sizeof reply;
        // A short answer keeps the counts: bytes 3 and 4 must have come.
        if (mService.deviceRequestStd(kDirIn, kLevelVendor, kRecipientDevice, kReqFirmwareVersion,
                                      0, 0, reply, n, 5) == 0 &&
            n == sizeof reply) {
            uint32_t ins = 0, outs = 0;
            ZrFirmwareChannelCounts(reply, ins, outs);
            mDeviceData.mInputChannels = ins;
            mDeviceData.mOutputChannels = outs;
            // The descriptor model and the features record take the counts
            // the device reported.
            DeviceSpecificData& shared = mConfigurations.getDeviceSpecificData();
            shared.mInputChannels = ins;
            shared.mOutputChannels = outs;
            // Narrowing to uint8_t keeps the value, since both counts are capped at 32.
            mFeatures.mFullSpeedIn.mChannels = mFeatures.mHighSpeedIn.mChannels = uint8_t(ins);
            mFeatures.mFullSpeedOut.mChannels = mFeatures.mHighSpeedOut.mChannels = uint8_t(outs);
        }
    }

    // The listed products carry the version text whether or not their
    // features record asks for it.
    if (hasFeature(eSpecFeature_FirmwareVersionString) ||
        isListed(ZrProductList::FirmwareVersionText)) {
        // Zeroing first means a failed request, whose result is ignored, leaves empty text. At
        // most 15 bytes are read, and byte 15 is forced to 0.
        std::memset(mFirmwareBuffer, 0, sizeof mFirmwareBuffer);
        uint32_t n = 15;
        mService.deviceRequestStd(kDirIn, kLevelVendor, kRecipientDevice, kReqFirmwareVersion, 0, 0,
                                  mFirmwareBuffer, n, 5);
        mFirmwareBuffer[15] = 0;
    }
}

void ZrDevice::doDelay(uint32_t ms) {
    IOSleep(ms);
}

// Only listed products take microcontroller commands; each request carries a single data byte.
bool ZrDevice::sendSetPicCommand(uint8_t cmd) {
    if (!isListed(ZrProductList::PicCommands)) return false;
    uint32_t length = 1;
    return mService.deviceRequestStd(kDirOut, kLevelVendor, kRecipientDevice, kReqPicSet, kPicValue,
                                     kPicSetIndex, &cmd, length, 5) == 0;
}

bool ZrDevice::sendGetPicCommand(uint8_t cmd) {
    if (!isListed(ZrProductList::PicCommands)) return false;
    uint32_t length = 1;
    return mService.deviceRequestStd(kDirIn, kLevelVendor, kRecipientDevice, kReqPicGet, kPicValue,
                                     0, &cmd, length, 5) == 0;
}

// Each round sends the command, waits 20 ms, and only after a successful send reads it back and
// waits 10 ms. The loop ends at the first successful read, after at most five rounds (150 ms of
// sleep).
bool ZrDevice::sendPicCommand(uint8_t cmd) {
    if (!isListed(ZrProductList::PicCommands)) return false;
    // The microcontroller needs time to take the command before it answers.
    bool got = false;
    for (int round = 0; round < 5 && !got; ++round) {
        const bool set = sendSetPicCommand(cmd);
        IOSleep(20);
        if (set) {
            got = sendGetPicCommand(cmd);
            IOSleep(10);
        }
    }
    return got;
}

// The same record fills both the initial settings and the features; mHasSpecificFeatures marks
// that a record was given.
void ZrDevice::initialSettings(const APISpecificFeatures* features) {
    if (!features) return;
    std::memcpy(&mInitialSettings, features, sizeof mInitialSettings);
    std::memcpy(&mFeatures, features, sizeof mFeatures);
    IOLog("%s using plist\n", "void ZrDevice::initialSettings(APISpecificFeatures *)");
    mHasSpecificFeatures = true;
}

void ZrDevice::setCustomName(const char* text) {
    std::memset(mCustomName, 0, sizeof mCustomName);
    if (text) std::strncpy(mCustomName, text, 64); // byte 64 stays 0: always terminated
}

// Sent with client identifier 0, meaning no client caused the change.
void ZrDevice::stcNotify(uint32_t code, uint32_t param1) {
    mService.messageToClients(code, 0, int(param1), 0);
}

void ZrDevice::stcNotifyStreaming(uint32_t code, uint32_t param1) {
    // One stream-broken word, the transport's: set here when clear, claimed
    // by recovery's stage 1.
    if (code == STC_STREAM_BROKEN || code == STC_SystemWakeUp) mIsocStreaming.markStreamBroken();
    stcNotify(code, param1);
}

void ZrDevice::stcNotifyFromClient(uint32_t code, uint64_t client, uint32_t param1) {
    mService.messageToClients(code, client, int(param1), 0);
}

namespace {

// A u32 field of a user-writable block, read once.
uint32_t readShared(const uint32_t& field) {
    // A relaxed single load, so a value that is checked and then used is the one value that was
    // read.
    return __atomic_load_n(&field, __ATOMIC_RELAXED);
}

} // namespace

// The client's writes are copied out before the shared block is overwritten with the device's
// current controls; in the other order the new request would be lost. Returns false without a
// shared area.
bool ZrDevice::takeClientControls() {
    if (!mpDriverSM) return false;
    std::memcpy(&mPrivateControls, &mpDriverSM->mControls, sizeof mPrivateControls);
    // The shared block shows again what the device has until the apply
    // writes the new state.
    std::memcpy(&mpDriverSM->mControls, &mCurrentControls, sizeof mpDriverSM->mControls);
    setSelectors(mPrivateControls);
    return true;
}

void ZrDevice::UpdateMuteStatus(uint64_t client) {
    // A mute change is announced only when the controls were taken; data-source and volume changes
    // below are always announced, and a volume skip applies nothing.
    if (takeClientControls()) stcNotifyFromClient(STC_MuteChanged, client);
}

void ZrDevice::UpdateDataSourceSelector(uint64_t client) {
    takeClientControls();
    stcNotifyFromClient(STC_ChangeDataSource, client);
}

void ZrDevice::UpdateVolumeStatus(bool skip, uint64_t client) {
    if (!skip) takeClientControls();
    stcNotifyFromClient(STC_VolumeChanged, client);
}

void ZrDevice::UpdateMonitorStatus(int value, uint64_t client) {
    if (!mpDriverSM) return;
    // Decide on the copy that is applied, not on bytes a client can still
    // change.
    XsDeviceControls written;
    std::memcpy(&written, &mpDriverSM->mControls, sizeof written);
    // Nothing is applied or announced when the device has no monitor or the value is unchanged.
    if (!written.mHasMonitor || written.mMonitorValue == uint32_t(value)) return;
    mPrivateControls = written;
    mPrivateControls.mMonitorValue = uint32_t(value);
    setSelectors(mPrivateControls);
    stcNotifyFromClient(STC_MonitorChanged, client);
}

void ZrDevice::UpdateTolvaneRouting(int value, uint64_t client) {
    (void)client; // routing changes are not announced
    if (!mpDriverSM || !isListed(ZrProductList::Tolvane)) return;
    XsDeviceControls written;
    std::memcpy(&written, &mpDriverSM->mControls, sizeof written);
    // An unchanged routing value applies nothing.
    if (written.mRoutingValue == uint32_t(value)) return;
    mPrivateControls = written;
    mPrivateControls.mRoutingValue = uint32_t(value);
    setSelectors(mPrivateControls);
}

bool ZrDevice::getCanMonitor() const {
    return mpDriverSM && readShared(mpDriverSM->mControls.mHasMonitor) != 0;
}

uint32_t ZrDevice::getMonitorValue() const {
    if (!mpDriverSM || !readShared(mpDriverSM->mControls.mHasMonitor)) return 0;
    return readShared(mpDriverSM->mControls.mMonitorValue);
}

uint32_t ZrDevice::getTolvaneRoutingValue() const {
    if (!mpDriverSM || !isListed(ZrProductList::Tolvane)) return 0;
    return readShared(mpDriverSM->mControls.mRoutingValue);
}

// Fills controls only after storeSettings has run; otherwise controls is left as the caller passed
// it.
void ZrDevice::deviceSettingsLoadControls(XsDeviceControls& controls, uint16_t, uint16_t) const {
    if (mSettingsSaved) std::memcpy(&controls, &mSavedControls, sizeof controls);
}

// Only the first nonzero version is kept: the exchange succeeds only while the stored value is 0.
// Storing 0 changes nothing.
void ZrDevice::setHALVersion(uint32_t v) {
    uint32_t expected = 0;
    __atomic_compare_exchange_n(&mHALVersion, &expected, v, false, __ATOMIC_SEQ_CST,
                                __ATOMIC_SEQ_CST);
}

void ZrDevice::storeSettings() {
    if (!mpDriverSM) return;
    mSettingsSaved = true;
    // The saved copy is what deviceSettingsLoadControls hands out later.
    std::memcpy(&mSavedControls, &mpDriverSM->mControls, sizeof mSavedControls);
}

void ZrDevice::initFirmwareUpdateMode() {
    // Entering twice does nothing; the state is set before clients are told and streaming stops.
    if (getFwUpdaterState() == kFwUpdaterActive) return;
    IOLog("enter firmware update mode");
    setFwUpdaterState(kFwUpdaterActive);
    stcNotify(STC_FirmwareUpdateMode, 0);
    stopStreaming(true);
}

bool ZrDevice::scanConfigurationDescriptors(USBByteBuffer& buffer) {
    return mConfigurations.scanConfigurationDescriptors(buffer);
}

bool ZrDevice::buildInternalAPIDeviceInfo() {
    APIDeviceInfo* info = getAPIDeviceInfoPtr();
    if (!info) return false;
    // The model needs the count before it builds the device information.
    mConfigurations.setConfigurationCount(uint8_t(mConfigurationCount));
    mConfigurations.getAPIDeviceInfo(*info);
    return true;
}

// The interface is closed only when an opener opened it, and the retain taken by add is released.
// Both fields are cleared, so a second close does nothing.
void ZrDevice::Trunk2Interfaces::Entry::close() {
    if (mpIF) {
        if (mpOpener) mpIF->close(mpOpener);
        mpIF->release();
    }
    mpIF = nullptr;
    mpOpener = nullptr;
}

bool ZrDevice::Trunk2Interfaces::add(IOUSBHostInterface* intf, IOService* opener) {
    static const char* const kSig =
        "bool ZrDevice::Trunk2Interfaces::add(IOUSBHostInterface *, IOService *)";
    if (!intf) {
        IOLog("Unexpected: %s pIF is NULL\n", kSig);
        return false;
    }
    const StandardUSB::InterfaceDescriptor* desc = intf->getInterfaceDescriptor();
    if (!desc) {
        IOLog("Unexpected: %s pDesc is NULL\n", kSig);
        return false;
    }
    // The slot is the interface number, so one interface number can hold only one entry until that
    // entry is closed.
    int n = desc->bInterfaceNumber;
    if (n >= kCount) {
        IOLog("Unexpected: %s pDesc->bInterfaceNumber:%d out of range\n", kSig, n);
        return false;
    }
    if (!mEntry[n].isFree()) {
        IOLog("Unexpected: %s mEntry[ifNum:%d].isFree() returned false\n", kSig, n);
        return false;
    }
    // The retain is kept until Entry::close. The result of open is not checked.
    intf->retain();
    mEntry[n].mpIF = intf;
    mEntry[n].mpOpener = opener;
    if (opener) intf->open(opener, 0);
    IOLog("Success: %s mEntry[ifNum:%d]\n", kSig, n);
    return true;
}

bool ZrDevice::Trunk2Interfaces::setIfAlt(int nInterface, int alternate) {
    static const char* const kSig = "bool ZrDevice::Trunk2Interfaces::setIfAlt(int, int)";
    if (nInterface < 0 || nInterface >= kCount) {
        IOLog("Unexpected: %s nInterface:%d out of range\n", kSig, nInterface);
        return false;
    }
    IOUSBHostInterface* intf = mEntry[nInterface].mpIF;
    if (!intf) {
        IOLog("Unexpected: %s mpIF is NULL\n", kSig);
        return false;
    }
    // Only a successful alternate-setting selection returns true.
    return intf->selectAlternateSetting(uint8_t(alternate)) == kIOReturnSuccess;
}

void ZrDevice::Trunk2Interfaces::close(int nInterface) {
    if (nInterface >= 0 && nInterface < kCount) mEntry[nInterface].close();
}

void ZrDevice::Trunk2Interfaces::closeAll() {
    for (Entry& e : mEntry)
        e.close();
}

void ZrDevice::stopRealtimeThread() {
    if (mRTThreadRunning) mRTThread.term();
    mRTThreadRunning = false;
}

void ZrDevice::detachAllClients() {
    if (mpDriverData) mpDriverData->detachAllClients();
}

void ZrDevice::terminateIsocRqBs() {
    // The transport stops before its request blocks are freed.
    mIsocStreaming.stopTransport(true);
    mIsocStreaming.inputRing().term();
    mIsocStreaming.outputRing().term();
    mIsocStreaming.keepAliveRing().term();
}

void ZrDevice::releaseForTeardown() {
    // The vendor port's owner is aborted before it is closed; bulk streaming is stopped before it
    // is released, and its request blocks are freed after that.
    mVendorAsyncPort.abortOwner(true);
    mVendorAsyncPort.closeOwner(true);
    terminateIsocRqBs();
    mBulkStreaming.stop(true);
    mBulkStreaming.release();
    terminateBulkRqBs(mBulkRqBsIn);
    terminateBulkRqBs(mBulkRqBsOut);
    terminateInterruptRqBs(mInterruptRqBsIn);
    terminateInterruptRqBs(mInterruptRqBsOut);
}

void ZrDevice::releaseIsocPipes() {
    mIsocStreaming.stopTransport(true);
    mIsocStreaming.inPipe().bind(nullptr);
    mIsocStreaming.outPipe().bind(nullptr);
    mIsocStreaming.keepAlivePipe().bind(nullptr);
    // The feedback pipe goes with them: a later stop must not abort it.
    mIsocStreaming.configureFeedback(nullptr);
}

// Merrow-compatible devices that are neither MRW192 nor MRW30 get SetInterface with alternate 0
// and then 1 on interface 1. Farlane2 devices get SetConfiguration 0, and all others get nothing.
// The results are ignored.
void ZrDevice::powerDownRequests() {
    uint32_t length = 0;
    if (isMerrowCompatible() && !isMRW192Compatible() && !isMRW30Compatible()) {
        IOLog("ZrDevice::handleStreamBroken stage mbWasPowerDownMode && isMerrowCompatible()\n");
        IOSleep(50);
        for (uint16_t alternate : {0, 1})
            mService.deviceRequestStd(kDirOut, kLevelStandard, kRecipientDevice, kUsbSetInterface,
                                      alternate, 1, nullptr, length, 0);
    } else if (mConfigurations.getIds().traits().isFarlane2()) {
        IOLog("ZrDevice::handleStreamBroken stage mbWasPowerDownMode && isSorvikFarlane2()\n");
        IOSleep(50);
        mService.deviceRequestStd(kDirOut, kLevelStandard, kRecipientDevice, kUsbSetConfiguration,
                                  0, 0, nullptr, length, 0);
    }
}

bool ZrDevice::handleStreamBroken(int stage) {
    return ::handleStreamBroken(stage, mIsocStreaming, mbWasPowerDownMode, mStreamHost);
}

bool ZrDevice::StreamHost::lockInputRing() {
    // Succeeds only when locking the area yields its memory.
    return mDevice.mAudioSMArea.lock() != nullptr;
}

void ZrDevice::StreamHost::unlockInputRing() {
    mDevice.mAudioSMArea.unlock();
}

void ZrDevice::StreamHost::unconfigureDevice(const char* reason) {
    mDevice.mService.unconfigure_Device(reason);
}

uint8_t ZrDevice::StreamHost::digitalLock() {
    // 0 without a shared area; otherwise the user-visible digital lock byte, read once.
    return mDevice.mpDriverSM
               ? __atomic_load_n(&mDevice.mpDriverSM->mAjExtData.mDigitalLock, __ATOMIC_RELAXED)
               : 0;
}

bool ZrDevice::StreamHost::prepareNewConfig() {
    // Prepares the device again for the settings it already runs.
    const QnChannelSettings current = mDevice.getCurrentSettings();
    return mDevice.onPrepareNewConfig(current, 0, true);
}

void ZrDevice::StreamHost::reinitClientsForStreaming() {
    if (mDevice.mpDriverData)
        mDevice.mpDriverData->reinitClientsForStreaming(mDevice.getCurrentSettings(),
                                                        mDevice.clientRingExtraBytes());
}

void ZrDevice::terminate() {
    // Nothing streams into areas that go below, nor through pipes that close.
    releaseIsocPipes();
    stopRealtimeThread();
    mAJ.term();
    if (mpUSBMidiDevice) {
        mpUSBMidiDevice->stop();
        mpUSBMidiDevice->term();
        mpUSBMidiDevice->release();
        mpUSBMidiDevice = nullptr;
    }
    mBindings.closeAll();
    // The choices hold the client mixer: they go first.
    mpConfigControls.reset();
    // DriverData is told that the shared memory is gone before its reference is dropped.
    if (mpDriverData) {
        mpDriverData->sharedMemoryDestroyed();
        mpDriverData->release();
        mpDriverData = nullptr;
    }
    // The pointers to DriverSM are cleared before its area is freed, so nothing reaches freed
    // memory through them.
    mConfigurations.setSharedArea(nullptr);
    mpDriverSM = nullptr;
    mDriverSMArea.term(true);
    mInputRing.unbind();
    mAudioSMArea.term(true);
    mVendorAsyncPort.onTerm();
    // mpDeviceInfo is freed only once, so a second terminate (the destructor's) skips this block,
    // and the other steps find their pointers already cleared.
    if (mpDeviceInfo) {
        memFree(mpDeviceInfo, kDeviceInfoSize);
        mpDeviceInfo = nullptr;
        terminateIsocRqBs();
    }
}

// Identifier 0 means an unknown client, and nothing is done. Each owner word is cleared only if it
// still names this client; for example, with inputs owned by 7 and outputs by 9, closing 7 clears
// only the inputs and publishes the owners.
void ZrDevice::onClientClosed(const IOUserClient* client, int64_t hogId) {
    const uint64_t clientId = client ? mService.clientIdentifier(client) : 0;
    if (!clientId) return;
    // A closing client loses what it owned; the shared words follow.
    bool changed = false;
    for (uint64_t* owner : {&mInputsOwner, &mOutputsOwner, &mPrivateDataOwner}) {
        uint64_t expected = clientId;
        changed |= __atomic_compare_exchange_n(owner, &expected, uint64_t(0), false,
                                               __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    }
    if (changed) publishOwners();
    if (!mpDriverSM) return;
    // Only the audio client can own the vendor port.
    if (const auto* owner = dynamic_cast<const VendorAsyncClient*>(client))
        vendorPortClose(const_cast<VendorAsyncClient*>(owner), true);
    // The hog owner is the identifier the client registered with the driver.
    // Only if it still is that id: code 44 may have named another meanwhile.
    int32_t expected = int32_t(hogId);
    // -1 means the client never registered. Casting back confirms that hogId fits in 32 bits, and
    // the exchange clears the hog owner only while it still holds that identifier.
    if (hogId != -1 && int64_t(expected) == hogId &&
        mHogOwner.compare_exchange_strong(expected, -1))
        stcNotify(STC_HogOwnerChanged, 0);
}
