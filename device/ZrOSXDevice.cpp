// Construction, opening, the first-open restore, closing and the interest
// callback of the device object.
#include "device/ZrOSXDevice.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <syslog.h>
#include <unistd.h>

#include "abi/DeviceFamilies.h"
#include "abi/QN_RequestCodes.h"
#include "device/ConfigurationToken.h"
#include "device/DeviceManagerClient.h"
#include "device/FWUpdaterDetection.h"
#include "device/OSXAsioRegistry.h"
#include "device/OSXAsioRegistrySettings.h"
#include "device/OSXDeviceManager.h"
#include "device/ProcessNames.h"
#include "device/QnIORegistryPrefs.h"
#include "platform/base/HXClock.h"
#include "platform/cf/CFBundle.h"
#include "platform/sys/HXProcess.h"

namespace {

// The kReq values go to callDriver as request codes. The kCtrl values are instead written into the
// record at kOSXDispatchRecordOffset and sent with a kReqDispatch request.
constexpr uint32_t kReqConfigure = 1;
constexpr uint32_t kReqDeviceInfo = 4;
constexpr uint32_t kReqHALVersion = 24;
constexpr uint32_t kReqUserConfig = 33;
constexpr uint32_t kReqDispatch = 35;
constexpr uint32_t kReqSetMixerMode = 38;
constexpr uint32_t kReqSetMixerValues = 40;
constexpr uint32_t kCtrlDeviceState = 67;
constexpr uint32_t kCtrlReverbBuffers = 58;
constexpr uint32_t kCtrlMixerBuffer = 61;
// A device-information reply of exactly this many bytes means more follows; a shorter reply ends
// the copy.
constexpr uint32_t kChunkBytes = 256;
// loadMixerValues falls back to the first when the registry holds no MonMixPos, and
// restoreAsHolder falls back to the second.
constexpr uint32_t kDefaultMonMixPos = 0x3FFF;
constexpr uint16_t kRestoreMonMixPos = 14199;
// The AnalogInState used when none is stored. The mixer bit is set for mixer mode 0 and cleared
// for any other mode.
constexpr uint16_t kDefaultAnalogInState = 12;
constexpr uint8_t kAnalogInMixerBit = 0x40;
// A process that does not restore polls up to 50 times at 0.5 s, so it waits at most 25 s for
// another process.
constexpr int kRestoreWaits = 50;
constexpr uint64_t kRestoreWaitNanos = 500000000;
constexpr uint64_t kChannelQueryPauseNanos = 200000000;
constexpr uint64_t kCloseDetachPauseNanos = 50000000;
constexpr uint32_t kDefaultWriteAheadBase = 880;
constexpr int kFirstReleaseBitAccurate = 13;
// A manager with this clientAppType gets a default frame size of 8192 frames instead of 256.
constexpr int kMediaPlayerType = 3;
constexpr uint32_t kStoredRateDefault = 44100;

// This is a case-sensitive substring test. classifyProcess upper-cases the name first, so its
// upper-case patterns match any ASCII spelling.
bool contains(const char* text, const char* part) {
    return std::strstr(text, part) != nullptr;
}

// Shared-area words are read and written once each: any process may write
// them.
uint32_t smWord(const DriverSM* sm, size_t offset) {
    return audiosm::load32(reinterpret_cast<const char*>(sm) + offset);
}

// A string of the shared area, never beyond its 256 bytes.
void smString(ZrString& out, const char* field) {
    // The buffer is one byte longer than the 256 copied and zero-filled, so the result is
    // terminated even when the field fills all 256 bytes.
    char buf[257] = {};
    std::memcpy(buf, field, 256);
    out = buf;
}

bool listedOtherVendor(uint16_t vendor, uint16_t product) {
    return DeviceFamilies::contains(DeviceFamilies::kCoreAudioSuffix, vendor, product);
}

} // namespace

// Bases are built in declaration order, so ZrDeviceInfoRecord has made its record before
// QnAudioPluginClassCommons receives a reference to it.
ZrOSXDevice::ZrOSXDevice(void* plugIn, DeviceManagerClient* client, io_service_t service,
                         OSXDeviceManager* manager)
    : DriverConnection(service), OSXUserThread(63),
      QnAudioPluginClassCommons(*this, *mDeviceInfoRecord), mPlugIn(plugIn), mClient(client),
      mManager(manager) {
    if (manager) setNotificationPort(manager->notificationPort());
    int32_t hog = -1;
    mHogID = getHogID(&hog) ? hog : -1;
    // With clientAppType 3 the default is 8192; with any other type, or with no manager, it is
    // 256.
    setDefaultFrameSize(manager && manager->clientAppType() == kMediaPlayerType ? 8192 : 256);
    // The frame-size property reads 0 until init's setFrameSize sets it.
    mFrameSize.set(0, true);
    const uint32_t frames = defaultFrameSize();
    // For 256 frames this is init(44100, 256, 256, 512).
    mFilter.init(44100, frames, frames, 2 * frames);
}

ZrOSXDevice::~ZrOSXDevice() {
    if (!mpRegistry)
        std::printf("~ZrOSXDevice mpRegistry null!!!\n");
    else if (hasRouting()) {
        const int entries[5][2] = {{1, 0}, {1, 1}, {1, 2}, {0, 0}, {0, 1}};
        for (const auto& e : entries) {
            uint32_t v = 0;
            // A pair the device does not report keeps its previously stored value. init reads the
            // same five pairs back.
            if (getRouting(e[0], e[1], &v)) mpRegistry->setRouting(e[0], e[1], v);
        }
        mpRegistry->store();
    }
    if (mpPrefs) {
        mpPrefs->update();
        mpPrefs->writePropertiesToStorage();
    }
    // closeDevice stops the thread and unmaps the rings before the interest, the settings store
    // and the registries go.
    closeDevice();
    if (mInterest) IOObjectRelease(mInterest);
    mInterest = 0;
    // The settings store holds the registry by reference, so it is reset before mpRegistry is
    // deleted.
    mSettingsStore.reset();
    delete mpRegistry;
    delete mpPrefs;
    // No cycle runs any more: the last published list goes as well.
    std::lock_guard<std::mutex> g(mProcLock);
    // Once moved to the retired lists under mProcLock, the last published list is freed by
    // reclaimIOProcListsLocked with the others.
    if (IOProcList* last = mPublished.exchange(nullptr)) mRetired.push_back(last);
    reclaimIOProcListsLocked();
}

void ZrOSXDevice::classifyProcess() {
    char name[17] = "NO_NAME";
    syslog(LOG_NOTICE, "CurPID=%d, curUID=%d process=%s\n", int(::getpid()), int(hx::sys::ownUid()),
           name);
    if (!GetProcessNameFromPID(::getpid(), name)) {
        syslog(LOG_NOTICE, "Could not get process name\n");
        std::strcpy(name, "NO_NAME");
    }
    for (char* p = name; *p; ++p)
        if (*p >= 'a' && *p <= 'z') *p = char(*p - 'a' + 'A');
    syslog(LOG_NOTICE, "CurrentprocessName is %s\n", name);
    // Later matches overwrite earlier ones, so a name containing several patterns gets the class
    // of the last one tested. A name matching none keeps 18.
    mProcessClass = 18;
    if (contains(name, "VINYLO DJ")) mProcessClass = 14;
    if (contains(name, "PLATTER")) mProcessClass = 13;
    if (contains(name, "TRACKSTUDIO EXPR")) mProcessClass = 15;
    if (contains(name, "MIXDECK")) mProcessClass = 16;
    if (contains(name, "LOGINWINDOW")) mProcessClass = 12;
    // Only an ordinary user's process, or one whose name contains the login-window pattern, may
    // restore an unconfigured device.
    mMayRestore = hx::sys::isOrdinaryUser(hx::sys::ownUid()) || contains(name, "LOGINWINDOW");
    mPrefsWritable = contains(name, "COREAUDIOD_FIXME");
}

// classifyProcess runs first because it decides whether preferences may be written and whether
// this process may restore. A failing step returns false and leaves what was built to the
// destructor.
bool ZrOSXDevice::init() {
    if (ioGetService() == 0 || !ioIsOpen()) return false;
    classifyProcess();
    mpPrefs = new QnIORegistryPrefs(mPrefsWritable, ioGetService(), qnIOKitRegistryAccess());
    CFStringRef root = CFStringCreateWithCString(nullptr, getIDRoot(), kCFStringEncodingUTF8);
    mpRegistry = new OSXAsioRegistry(root);
    CFRelease(root);
    mSettingsStore = std::make_unique<OSXAsioRegistrySettings>(*mpRegistry);
    // readNames reads the shared area through driverSM() without a null check, so openDevice must
    // succeed first.
    if (!openDevice()) {
        syslog(LOG_ERR, "Could not open device - exit\n");
        return false;
    }
    if (fwUpdaterActive()) return false;
    if (!readNames() || !readDeviceInfo()) return false;
    mRunningSomewhere = isRunningSomewhere();
    mRunningStream = false;
    {
        // The guard holds the record only for this scope: the version word is written and the
        // HAL-version request sent before another step takes it.
        RecordGuard g(*this);
        qnWriteU32(&g.record(), kOSXDispatchValueOffset, kDriverVersionWord);
        callDriver(kReqHALVersion);
    }
    loadMixerValues();
    // Only an unconfigured device is restored. restoreSettings returns true even when its wait
    // ends unconfigured, so the configured() check below is what fails init then.
    if (!configured() && !restoreSettings()) return false;
    if (isDevice(kKorvexVendorID, kKorvexLX420ProductID)) {
        // The LX-420's channel counts follow its mixer mode: the description
        // takes them as a later mode change does, so the format lists agree.
        hx::clock::sleepFor(kChannelQueryPauseNanos);
        RecordGuard g(*this);
        // payload[2] of the user-configuration reply is the mixer mode, the same byte
        // loadMixerValues reads.
        if (callDriver(kReqUserConfig)) setLX420ModeChannels(g.record().payload[2]);
    }
    if (!configured()) return false;
    // The Sorvik lists the audio thread packs by, from the map the kernel
    // holds once configured (a first configuration sets its defaults; its
    // notice came before this device listens).
    updateSorvikConfigAndMap();
    // Latencies start at 0 without a notice. Write-ahead starts from the base of 880 with no
    // offset, and loadPlistValues runs afterwards so its offsets are kept.
    mInLatency.set(0, false);
    mOutLatency.set(0, false);
    mWriteAhead = 0;
    mWriteAheadBase = kDefaultWriteAheadBase;
    mWriteAheadOffs = 0;
    loadPlistValues();
    if (!threadStart()) {
        syslog(LOG_ERR, "Can't start thread - exit\n");
        return false;
    }
    if (setFrameSize(defaultFrameSize(), true, true) != 0) return false;
    createIOBuffers();
    clearPhonoFlags();
    if (hasRouting()) {
        const int entries[5][2] = {{1, 0}, {1, 1}, {1, 2}, {0, 0}, {0, 1}};
        for (const auto& e : entries) {
            uint32_t v = 0;
            // Routing stored by an earlier session is applied to the device, the reverse of the
            // destructor.
            if (mpRegistry->getRouting(e[0], e[1], v)) {
                syslog(LOG_NOTICE, "init: mpRegistry->getRouting(%d,%d,%d)\n", e[0], e[1], int(v));
                setRouting(e[0], e[1], v);
            }
        }
    }
    return true;
}

bool ZrOSXDevice::openDevice() {
    // Repeat calls return at once. With no driver area mDeviceOpen stays false, so a later call
    // tries again.
    if (mDeviceOpen) return true;
    if (!driverSM()) return false;
    // This is set before the state query, so a failed query still leaves the device marked open
    // and the result rests on ioIsOpen.
    mDeviceOpen = true;
    RecordGuard g(*this);
    qnWriteU32(&g.record(), kOSXDispatchRecordOffset, kCtrlDeviceState);
    if (callDriver(kReqDispatch))
        std::memcpy(mDeviceState, g.record().payload + 4, sizeof mDeviceState);
    return isDeviceOpen();
}

bool ZrOSXDevice::configured() const {
    return driverSM() && smWord(driverSM(), offsetof(DriverSM, mConfigured));
}

bool ZrOSXDevice::readNames() {
    const DriverSM* sm = driverSM();
    smString(mManufacturer, sm->mVendorString);
    smString(mDeviceName, sm->mProductString);
    smString(mDeviceUID, sm->mDeviceUID);
    syslog(LOG_NOTICE, "UID= %s\n", static_cast<const char*>(mDeviceUID));
    // The word at byte 8 holds the vendor in its low half and the product in its high half:
    // 0x12340ABC gives vendor 0x0ABC and product 0x1234.
    const uint16_t vendor = audiosm::load32(reinterpret_cast<const char*>(sm) + 8) & 0xFFFF;
    const uint16_t product = audiosm::load32(reinterpret_cast<const char*>(sm) + 8) >> 16;
    const bool other = listedOtherVendor(vendor, product);
    if (other) smString(mDeviceName, sm->mModelName);
    // Process classes 13 to 16 keep the plain name. Other processes, from release 13 on, get the
    // suffix, in underscore form for listed products.
    if (GetMacOSRelease() >= kFirstReleaseBitAccurate &&
        !(mProcessClass >= 13 && mProcessClass <= 16))
        mDeviceName += other ? "_Bit_Accurate" : " (Bit Accurate)";
    return true;
}

bool ZrOSXDevice::readDeviceInfo() {
    uint32_t total = 0;
    // iReq gives each reply's byte count. 98,964 bytes take 386 full chunks and a last one of 148;
    // a size that is an exact multiple of 256 needs one more request returning 0.
    for (uint32_t chunk = 0;; ++chunk) {
        RecordGuard g(*this);
        qnWriteU32(&g.record(), kOSXDispatchValueOffset, chunk);
        if (!callDriver(kReqDeviceInfo)) {
            // A failed request closes the device. A reply that is too long, or that would run past
            // kDeviceInfoBytes, returns false and leaves the device open.
            closeDevice();
            return false;
        }
        const uint32_t count = g.record().iReq;
        if (count > kChunkBytes || total + count > kDeviceInfoBytes) return false;
        std::memcpy(reinterpret_cast<uint8_t*>(&deviceInfo()) + total, g.record().payload, count);
        total += count;
        if (count != kChunkBytes) break;
    }
    mDeviceInfoBytes = total;
    patchDescriptor();
    setupSpecificFeatures();
    mLowBufferFW = hasLowBufferFW();
    return true;
}

void ZrOSXDevice::loadMixerValues() {
    uint16_t pos = 0;
    mMonMixPos = mpRegistry->getUInt16Value(pos, "MonMixPos") ? pos : kDefaultMonMixPos;
    int32_t mode = 0;
    if (mpRegistry->getMixerMode(mode)) {
        setDeviceMixerMode(mode);
    } else {
        // Without a stored mode, 2 holds unless a configured device reports its own mode.
        setDeviceMixerMode(2);
        if (configured()) {
            RecordGuard g(*this);
            if (callDriver(kReqUserConfig)) setDeviceMixerMode(g.record().payload[2]);
        }
    }
}

bool ZrOSXDevice::sendControl(uint32_t code, const void* data, uint32_t size) {
    RecordGuard g(*this);
    // The payload is zeroed so bytes past size are 0. The data starts after the four-byte code, so
    // size must fit in the payload less four bytes.
    std::memset(g.record().payload, 0, sizeof g.record().payload);
    qnWriteU32(&g.record(), kOSXDispatchRecordOffset, code);
    std::memcpy(g.record().payload + 4, data, size);
    return callDriver(kReqDispatch);
}

bool ZrOSXDevice::enterFirmwareUpdateMode() {
    const uint32_t none = 0;
    return sendControl(EQN_EnterFirmwareUpdateMode, &none, 0);
}

// One process restores an unconfigured device: the holder of the
// configuration counter (taken and given back by compare-and-swap only: the
// kernel clears it when it prepares a configuration, so a plain decrement
// could leave -1 behind, which blocks every later restore).
bool ZrOSXDevice::restoreSettings() {
    if (mMayRestore && takeConfigurationToken(driverSM())) {
        restoreAsHolder();
        giveBackConfigurationToken(driverSM());
        return true;
    }
    // A process that neither may nor can take the token polls until the device is configured or
    // the waits run out, returning true either way.
    for (int i = 0; i < kRestoreWaits && !configured(); ++i)
        hx::clock::sleepFor(kRestoreWaitNanos);
    return true;
}

void ZrOSXDevice::restoreAsHolder() {
    QnAjExtData ext;
    std::memcpy(&ext, reinterpret_cast<const char*>(driverSM()) + offsetof(DriverSM, mAjExtData),
                sizeof ext);
    mpRegistry->loadAjExt(ext);
    // The preference domain is user-writable: wild choices fall back.
    ext.validate();
    // The shared extension data is overlaid with stored values and validated before any request
    // configures the device.
    std::memcpy(reinterpret_cast<char*>(driverSM()) + offsetof(DriverSM, mAjExtData), &ext,
                sizeof ext);
    uint16_t pos = 0;
    const uint16_t monMixPos =
        mpRegistry->getUInt16Value(pos, "MonMixPos") ? pos : kRestoreMonMixPos;
    int32_t mode = 2;
    if (!mpRegistry->getMixerMode(mode)) mode = 2;
    mMonMixPos = monMixPos;
    setDeviceMixerMode(mode);
    const bool hxRange = family().hx5100Range;
    if (hxRange) {
        RecordGuard g(*this);
        g.record().payload[0] = 1;
        g.record().payload[1] = uint8_t(mode);
        // Only the low byte fits here: 14199 (0x3777) sends 0x77. The full 16 bits follow in the
        // mixer-values request.
        g.record().payload[2] = uint8_t(monMixPos & 0xFF);
        callDriver(kReqSetMixerMode);
    }
    uint8_t reverb[1536];
    // The reverb (1536 bytes) and mixer (64 bytes) buffers are sent only when the registry holds
    // them.
    if (mpRegistry->getReverbBuffers(reverb))
        sendControl(kCtrlReverbBuffers, reverb, sizeof reverb);
    uint8_t mixer[64];
    if (mpRegistry->getMixerBuffer(mixer)) sendControl(kCtrlMixerBuffer, mixer, sizeof mixer);
    usbConfigureDevice();
    if (hxRange) {
        // The store's getter gives 0 for a missing key: a fresh device takes
        // the default state.
        uint16_t state = 0;
        if (!mpRegistry->getUInt16Value(state, "AnalogInState")) state = kDefaultAnalogInState;
        // The default 12 stays 12 for mode 2 and becomes 76 (12 | 0x40) for mode 0.
        state = mode ? uint16_t(state & ~kAnalogInMixerBit) : uint16_t(state | kAnalogInMixerBit);
        RecordGuard g(*this);
        qnWriteU16(&g.record(), kOSXDispatchValueOffset, state);
        qnWriteU16(&g.record(), kOSXDispatchValueOffset + 2, monMixPos);
        callDriver(kReqSetMixerValues);
    }
}

bool ZrOSXDevice::usbConfigureDevice() {
    uint32_t rate = 0;
    // A stored 48000 stays only if timingRate(48000) returns 48000; otherwise, or with nothing
    // stored, the rate is 44,100.
    if (!mpRegistry || !mpRegistry->getSampleRate(rate) || timingRate(rate) != rate)
        rate = kStoredRateDefault;
    QnChannelSettings requested{rate, 2, 16, 2, 16, 0};
    if (isSorvikFarlane1())
        requested = {48000, 2, 24, 2, 24, 0};
    else if (isSorvikFarlane2()) {
        requested = {48000, 4, 24, 4, 24, 0};
        const APIDeviceInfo& info = *mDeviceInfoRecord;
        // A product listed here replaces the default 4 and 4 with its own input and output counts.
        if (const DeviceFamilies::DeviceChannelPair* pair =
                DeviceFamilies::sorvikFarlane2ChannelPair(info.mVendor, info.mProduct)) {
            requested.InChannels = pair->ins;
            requested.OutChannels = pair->outs;
        }
    }
    QnChannelSettings chosen = requested;
    // The request goes out even when no configuration matched: the kernel's
    // interface choice settles the format, read back at 5420.
    if (!usbFindConfiguration(false, nullptr, nullptr, &chosen)) chosen = requested;
    std::memcpy(reinterpret_cast<char*>(driverSM()) + offsetof(DriverSM, mChannelSettings), &chosen,
                sizeof chosen);
    return callDriver(kReqConfigure);
}

void ZrOSXDevice::loadPlistValues() {
    // With no bundle, every read fails and nothing changes.
    CFBundleRef bundle = CFBundleGetBundleWithIdentifier(CFSTR("com.korvex.hx5100.hal"));
    auto read = [&](const char* key, int& out) {
        CFStringRef k = CFStringCreateWithCString(nullptr, key, kCFStringEncodingUTF8);
        CFTypeRef v = bundle ? CFBundleGetValueForInfoDictionaryKey(bundle, k) : nullptr;
        CFRelease(k);
        if (!v || CFGetTypeID(v) != CFNumberGetTypeID() ||
            !CFNumberGetValue(static_cast<CFNumberRef>(v), kCFNumberIntType, &out)) {
            std::printf("%s %s not found\n", "loadPlistValues", key);
            return false;
        }
        std::printf("%s %s:%d\n", "loadPlistValues", key, out);
        return true;
    };
    int value = 0;
    // Each write-ahead key applies only to its own family check, and negative values become 0.
    if (read("AddWriteAhead1", value) && isSorvikFarlane1())
        setOutWriteAheadOffs(uint64_t(std::max(value, 0)));
    if (read("AddWriteAhead", value) && isSorvikFarlane2())
        setOutWriteAheadOffs(uint64_t(std::max(value, 0)));
    // The priority is clamped to 0..63: 80 becomes 63 and -5 becomes 0.
    if (read("AudioThreadPriority", value)) SetPriority(unsigned(std::clamp(value, 0, 63)));
}

void ZrOSXDevice::closeDevice() {
    {
        IntSpinLock lock(&mAttachLock);
        // The audio thread's state is cleared under the attach lock before anything is detached,
        // stopped or unmapped.
        mThreadState = 0;
    }
    std::printf("ZrOSXDevice::closeDevice, callDetach\n");
    vendorAsyncClose();
    callDetach();
    hx::clock::sleepFor(kCloseDetachPauseNanos);
    threadStop();
    removeAllIOProcs();
    setHardwarePrepared(false);
    mBufIn.term();
    mBufOut.term();
    // The rings are unmapped only after the thread has stopped and the IO buffers are gone.
    unmapSharedMemory();
    mThreadState = 0;
    mStartedProcs = 0;
    mDeviceStarts = 0;
}

void ZrOSXDevice::willBeRemoved() {
    // The device is marked before the removal handling, so removed() already reports it.
    mRemoved = true;
    on_RemoveEvent();
}

void ZrOSXDevice::on_RemoveEvent() {
    incReferences();
    if (mInterest) IOObjectRelease(mInterest);
    // Zeroing mInterest keeps the destructor from releasing it a second time.
    mInterest = 0;
    threadStop();
    decReferences();
}

void ZrOSXDevice::serviceInterest(void* refcon, io_service_t, natural_t messageType,
                                  void* argument) {
    // refcon is the device the interest notification was registered with.
    static_cast<ZrOSXDevice*>(refcon)->onServiceInterestCallback(messageType, argument);
}

void ZrOSXDevice::onServiceInterestCallback(natural_t messageType, const void* argument) {
    if (messageType != kQnStateChangeMessage || !argument) return;
    QN_StateChange change;
    std::memcpy(&change, argument, sizeof change);
    // The record is copied out and used only when its size matches this build's QN_StateChange.
    if (change.mSize != sizeof(QN_StateChange)) return;
    constexpr uint32_t kFirmwareUpdateMode = 16;
    constexpr uint32_t kDeviceGone = 0xFFFFFFFFu;
    // Firmware update mode (16) or a vanished device only takes the device out of the manager's
    // list.
    if (change.mCode == kFirmwareUpdateMode || change.mCode == kDeviceGone) {
        if (mManager) mManager->removeDevice(this);
        return;
    }
    KernelDriverNotificationHandler(change);
    // The break is counted after the handler, so the count covers only breaks whose recovery
    // requests were made.
    if (change.mCode == STC_STREAM_BROKEN) mStreamBreaksHeard.fetch_add(1);
    if (mpPrefs) mpPrefs->update();
}

void* ZrOSXDevice::mapSharedMemory(uint32_t type, uint32_t size) {
    mach_vm_address_t address = 0;
    mach_vm_size_t mapped = 0;
    if (IOConnectMapMemory64(connection(), type, mach_task_self(), &address, &mapped,
                             kIOMapAnywhere) != KERN_SUCCESS)
        return nullptr;
    // A mapping of another size is undone, so a caller gets either exactly size bytes or null.
    if (mapped != size) {
        IOConnectUnmapMemory64(connection(), type, mach_task_self(), address);
        return nullptr;
    }
    return reinterpret_cast<void*>(address);
}

void ZrOSXDevice::unmapSharedMemory() {
    // Memory types 4 and 5 are the input and output rings. Nulling both makes hardwareReady false
    // and makes a repeat call a no-op.
    if (mInRing)
        IOConnectUnmapMemory64(connection(), 4, mach_task_self(),
                               reinterpret_cast<mach_vm_address_t>(mInRing));
    if (mOutRing)
        IOConnectUnmapMemory64(connection(), 5, mach_task_self(),
                               reinterpret_cast<mach_vm_address_t>(mOutRing));
    mInRing = nullptr;
    mOutRing = nullptr;
}
