/*
 * Runs the kernel service for one USB audio device: init reads tunables from the property
 * dictionary into a newly made ZrDevice, and start opens the USB host device, loads its
 * configuration descriptors, builds the device info and registers the service. User clients are
 * made by type through the kernel class registry. They are tracked both in a fixed slot list that
 * holds a reference to each and in two identifier maps, all changed under mIdLock. The first
 * terminate waits out any request holding the dispatch lock, tells the clients to end, stops the
 * device and closes the USB device. free then gives back what is left, and when gLiveServices
 * drops to zero it shuts down the kernel core library that init started.
 */
#include "driver/engine/ZrKernelDeviceKorvexHX5100.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <utility>

#include "abi/USBByteBuffer.h"
#include "driver/engine/desc/ZrPipeDescriptor.h"
#include "driver/engine/kcore/KernelCore.h"
#include "driver/engine/kcore/KernelMemory.h"
#include "driver/transcoders/x86/DMAConverterTable.h"
#include "platform/base/HXLog.h"

namespace {

// Services alive in this driver load; the core library goes with the last.
int gLiveServices = 0;

const char* clientClassForType(uint32_t type);

// The client classes register themselves by name with the kernel's class
// registry; a class that is not loaded gives no client.
IOUserClient* createUserClient(uint32_t type) {
    const char* name = clientClassForType(type);
    // allocClassWithName hands back an object carrying a reference; when the cast below fails,
    // that reference is dropped here so the object is not leaked.
    OSObject* o = name ? OSMetaClass::allocClassWithName(name) : nullptr;
    IOUserClient* c = OSDynamicCast(IOUserClient, o);
    if (!c && o) o->release();
    return c;
}

// Types 2 and 5 share one class, and any type not listed gives null, so createUserClient returns
// no client. For example, type 4 gives null here and null from createUserClient.
const char* clientClassForType(uint32_t type) {
    switch (type) {
    case 0:
        return "AudioUserClientKorvexHX5100";
    case 1:
        return "MidiUserClientKorvexHX5100";
    case 2:
    case 5:
        return "CtrlUserClientKorvexHX5100";
    case 3:
        return "ASClientKorvexHX5100";
    default:
        return nullptr;
    }
}

} // namespace

// Called from free only when the last counted service goes, pairing the QnKernel::init calls made
// in init.
void ZrDriverUnload() {
    QnKernel::term();
}

OSDefineMetaClass(ZrKernelDeviceKorvexHX5100, IOService)

    ZrKernelDeviceKorvexHX5100::ZrKernelDeviceKorvexHX5100() = default;

// free also deletes m_pDevice and nulls it, so whichever of the two runs second finds nullptr and
// deletes nothing.
ZrKernelDeviceKorvexHX5100::~ZrKernelDeviceKorvexHX5100() {
    delete m_pDevice;
    m_pDevice = nullptr;
}

bool ZrKernelDeviceKorvexHX5100::init(OSDictionary* dict) {
    IOLog("%s\n", "virtual bool ZrKernelDeviceKorvexHX5100::init(OSDictionary *)");
    // Runs on every init; only the counter below is kept to one increment per object.
    QnKernel::init("UsbDriver");
    // mCountedAsLive makes each object count once in gLiveServices even if init runs more than
    // once; free reverses it exactly once.
    if (!mCountedAsLive) {
        mCountedAsLive = true;
        __atomic_add_fetch(&gLiveServices, 1, __ATOMIC_SEQ_CST);
    }
    DMAConverterInit(0);
    mConfigureStatus = IOReturn(0xE0000001);
    // The device is made only once per object; nothrow turns an allocation failure into a false
    // return instead of an exception.
    if (!m_pDevice) m_pDevice = new (std::nothrow) ZrDevice(*this);
    if (!m_pDevice) return false;
    // Must follow the allocation, because every setting it finds is written into m_pDevice.
    initSpecificFeatures(dict);
    m_pUSBDevice = nullptr;
    mInterestNotifier = nullptr;
    m_bTerminateRequested = false;
    mPMInterestRegistered = false;
    mUserClientCount = 0;
    // Slots are cleared before any client can be added, since userClientListNewClient takes the
    // first null slot.
    for (auto& slot : mUserClientList)
        slot = nullptr;
    return IOService::init(dict);
}

// A null object still logs a line, with whatever text the empty serializer yields.
void ZrKernelDeviceKorvexHX5100::OSShow(OSObject* object) {
    OSSerialize* s = OSSerialize::withCapacity(5);
    if (!s) return;
    if (object) object->serialize(s);
    IOLog("Dumping %p:  %s\n", static_cast<void*>(object), s->text());
    s->release();
}

void ZrKernelDeviceKorvexHX5100::initSpecificFeatures(OSDictionary* dict) {
    OSDictionary* s = dict ? OSDynamicCast(OSDictionary, dict->getObject("QnSpecific")) : nullptr;
    if (!s || !m_pDevice) return;
    OSShow(s);
    if (OSNumber* n = OSDynamicCast(OSNumber, s->getObject("kMsWait"))) {
        uint32_t v = n->unsigned32BitValue();
        // Values above 1000 are clamped: a value of 2500 stores 1000, while the log still prints
        // 2500.
        m_pDevice->mMsWait = v > 1000 ? 1000 : v;
        IOLog("Found kMsWait value=%d\n", int(v));
    }
    if (OSNumber* n = OSDynamicCast(OSNumber, s->getObject("kInACR"))) {
        // Only the low 16 bits are kept, so 0x12345 stores 0x2345.
        m_pDevice->mInACR = n->unsigned32BitValue() & 0xFFFF;
        IOLog("Found kInACR value=%d\n", int(n->unsigned32BitValue()));
    }
    if (OSData* d = OSDynamicCast(OSData, s->getObject("kClockSourceSettings"))) {
        IOLog("Found kClockSourceSettings length=%d (%d)\n", int(d->getLength()), 20);
        // Shorter data than the three settings bytes is ignored.
        if (d->getLength() >= 3)
            std::memcpy(m_pDevice->mClockSourceSettings, d->getBytesNoCopy(), 3);
    }
    if (OSData* d = OSDynamicCast(OSData, s->getObject("kConfigurationData"))) {
        IOLog("Found kConfiguration length=%d (%d)\n", int(d->getLength()),
              int(sizeof(APISpecificFeatures)));
        // Shorter data than the record would be read past its end: ignored.
        if (d->getLength() >= sizeof(APISpecificFeatures)) {
            // The bytes are copied into a local record so that initialSettings reads a properly
            // aligned object rather than the dictionary's raw data.
            APISpecificFeatures f;
            std::memcpy(&f, d->getBytesNoCopy(), sizeof f);
            m_pDevice->initialSettings(&f);
        }
    }
    // The string is passed without a copy and stays valid only while the dictionary holds it.
    if (OSString* name = OSDynamicCast(OSString, s->getObject("kCustomName")))
        m_pDevice->setCustomName(name->getCStringNoCopy());
}

// A positive probe score is raised by 100 so this driver outranks matches with lower scores; for
// example, 5000 becomes 5100. A zero or missing score is left as it is.
IOService* ZrKernelDeviceKorvexHX5100::probe(IOService* provider, SInt32* score) {
    IOService* r = IOService::probe(provider, score);
    if (score && *score >= 1) *score += 100;
    return r;
}

// Undoes what start may have done so far and always returns false, so each failure in start can
// return its result directly. Because m_pDevice is nulled, free and the destructor later delete
// nothing.
bool ZrKernelDeviceKorvexHX5100::startFailed(const char* reason) {
    IOLog("start ZrKernelDeviceKorvexHX5100 v3.4.13 failed. reason:%s\n", reason);
    // A failed start is never stopped: the root domain's hold on this
    // service would keep it alive for ever.
    if (mPMInterestRegistered) {
        mPMInterestRegistered = false;
        getPMRootDomain()->deRegisterInterestedDriver(this);
    }
    closeUsbDevice();
    delete m_pDevice;
    m_pDevice = nullptr;
    return false;
}

bool ZrKernelDeviceKorvexHX5100::start(IOService* provider) {
    // mServiceLock is held for the whole start, so newUserClient and terminate's teardown cannot
    // interleave with it.
    CriticalSection cs(mServiceLock, "KERNELDEVICECLASS::start");
    if (!IOService::start(provider)) return startFailed("suerp::start failed");
    IOUSBHostDevice* usb = OSDynamicCast(IOUSBHostDevice, provider);
    if (!usb) return startFailed("no usb device");
    // The reference taken here is the one closeUsbDevice gives back; the retain count is recorded
    // so that a mismatch can be logged there.
    usb->retain();
    m_pUSBDevice = usb;
    mUSBDeviceRetainCount = usb->getRetainCount();
    if (IOPMrootDomain* root = getPMRootDomain()) {
        root->registerInterestedDriver(this);
        mPMInterestRegistered = true;
    }
    // Checked after the power-management registration so that startFailed also removes that
    // registration.
    if (!m_pDevice) return startFailed("m_pDevice is NULL");

    char uid[128];
    // The identifier comes from this object's address, so it differs for each service object alive
    // at the same time.
    std::snprintf(uid, sizeof uid, "QnDev_%p", static_cast<void*>(this));
    bool set = setProperty("deviceUID", uid);
    IOLog("%s %s %s\n", "deviceUID", uid, set ? "Success" : "Failed");

    // The device must be open before onServiceStart and before any descriptor or request work
    // below.
    if (!m_pUSBDevice->open(this, 1)) return startFailed("open failed");
    if (!m_pDevice->onServiceStart(m_pUSBDevice))
        return startFailed("m_pDevice->onServiceStart() failed");
    if (!usbLoadConfigurations()) return startFailed("usbLoadConfigurations failed");
    if (!m_pDevice->buildInternalAPIDeviceInfo())
        return startFailed("buildInternalAPIDeviceInfo is NULL");
    // A terminate that arrives during start makes it fail here, before the service is registered.
    if (isTerminateRequested()) return startFailed("m_bTerminateRequested is true");
    APIDeviceInfo* info = m_pDevice->getAPIDeviceInfoPtr();
    if (!info) return startFailed("APIDeviceInfo* pDevInfo is NULL");
    // Runs before the configuration count check, but powerOnPic makes its own check of the count.
    powerOnPic(*info);
    if (info->mNumConfigurations < 1) return startFailed("m_uNumConfigurations < 1");
    registerService(0);
    IOLog("start ZrKernelDeviceKorvexHX5100 v3.4.13 Jun  2 2020 success Darwin kernel %d.%d.%d\n",
          version_major, version_minor, version_revision);
    return true;
}

// Reports success only if the first configuration descriptor exists and every scanned descriptor
// is accepted by scanConfigurationDescriptors.
bool ZrKernelDeviceKorvexHX5100::usbLoadConfigurations() {
    DriverSM* sm = m_pDevice->getDriverSM();
    if (!sm) return false;
    // The Merrow 192 family reports one usable configuration.
    if (m_pDevice->isMRW192Compatible()) sm->mNumConfigurations = 1;
    uint32_t count = sm->mNumConfigurations;
    m_pDevice->setConfigurationCount(count);
    // User space can write the shared area at any time: the scan works on a
    // private copy, and the shared buffer only publishes the bytes.
    constexpr uint32_t kCopySize = sizeof sm->mDescriptor;
    uint8_t* copy = static_cast<uint8_t*>(memAlloc(kCopySize));
    if (!copy) return false;
    bool result = true;
    // The index counts from 1, while descriptors are fetched from 0.
    for (uint32_t index = 1; index <= count; ++index) {
        const StandardUSB::ConfigurationDescriptor* cd =
            m_pUSBDevice->getConfigurationDescriptor(uint8_t(index - 1));
        const uint8_t* config = reinterpret_cast<const uint8_t*>(cd);
        if (!config) {
            // A missing first descriptor fails the load; a later one trims the count to the
            // descriptors already read. For example, with a count of 3 and descriptor 2 missing,
            // index is 3 and the count becomes 2.
            if (index == 1) {
                result = false;
                break;
            }
            IOLog("GetConfigurationDescriptor %d failed with status%08X\n", int(index),
                  0xE00002BCu);
            // The count is trimmed only if no earlier scan has failed.
            if (result) {
                sm->mNumConfigurations = uint8_t(index - 1);
                m_pDevice->setConfigurationCount(index - 1);
                IOLog("...XMOS bug: continue with %d configurations\n", int(index - 1));
            }
            break;
        }
        uint32_t total = cd->wTotalLength;
        // A descriptor longer than the shared area is skipped entirely, neither copied nor
        // scanned.
        if (total > sizeof sm->mDescriptor) continue;
        IOLog("Copy ConfigDescriptor of size %d\n", int(total));
        std::memcpy(copy, config, total);
        // Each descriptor overwrites the last, so the shared area ends up holding the last one
        // that fit.
        std::memcpy(sm->mDescriptor, copy, total);
        USBByteBuffer buf(copy, total);
        if (!m_pDevice->scanConfigurationDescriptors(buf)) result = false;
    }
    // Freed with the same size it was allocated with.
    memFree(copy, kCopySize);
    return result;
}

void ZrKernelDeviceKorvexHX5100::stop(IOService* provider) {
    IOLog("enter %s\n", "stop");
    // The flag keeps deregistration to one time across stop and startFailed.
    if (mPMInterestRegistered) {
        mPMInterestRegistered = false;
        getPMRootDomain()->deRegisterInterestedDriver(this);
    }
    IOService::stop(provider);
}

bool ZrKernelDeviceKorvexHX5100::terminate(uint32_t options) {
    bool first = false;
    {
        // Only the first caller sees mTerminated false and does the teardown; every call still
        // reaches IOService::terminate.
        std::lock_guard<std::mutex> g(mIdLock);
        first = !mTerminated;
        mTerminated = true;
    }
    if (first) {
        if (m_pUSBDevice) IOLog("m_pUSBDevice refcount(1) is %d\n", m_pUSBDevice->getRetainCount());
        // Set before taking the lock, so deviceRequestStd retries and newUserClient notice it at
        // once.
        __atomic_store_n(&m_bTerminateRequested, true, __ATOMIC_SEQ_CST);
        IOLog("ENTER terminate ZrKernelDeviceKorvexHX5100 v3.4.13 options:%08X\n", options);
        {
            CriticalSection cs(mServiceLock, "QnKernelDevice::terminate");
            mDispatchLock.prepareToRelease();
            // A request already inside the dispatch lock finishes before the
            // device goes away.
            while (!mDispatchLock.trylock())
                IOSleep(1);
            // The lock is released again immediately; taking it only proves that no request still
            // holds it.
            mDispatchLock.unlock();

            // Clients are told first, then the device is stopped, and the USB device is closed
            // last, after unconfigureDevice, which may still need it.
            messageToClients(STC_ServiceTerminates, 0, 0, 0);
            if (m_pDevice) m_pDevice->getAJ().tellClientClosing();
            userClientListNotifyTerminate();
            if (m_pDevice) {
                m_pDevice->stopRealtimeThread();
                m_pDevice->stopStreaming(true);
                m_pDevice->releaseForTeardown();
                m_pDevice->detachAllClients();
            }
            unconfigureDevice(false, "terminate");
            if (mInterestNotifier) {
                mInterestNotifier->remove();
                mInterestNotifier = nullptr;
            }
            closeUsbDevice();
            IOLog("..client is now %d", getUserClientCount());
            IOLog("EXIT terminate ZrKernelDeviceKorvexHX5100 v3.4.13\n");
        }
    }
    bool r = IOService::terminate(options);
    IOLog("super::terminate(%08X) returned %d\n", options, r ? 1 : 0);
    return r;
}

void ZrKernelDeviceKorvexHX5100::free() {
    if (mInterestNotifier) {
        mInterestNotifier->remove();
        mInterestNotifier = nullptr;
    }
    closeUsbDevice();
    // The device is deleted before the live count is lowered, so it is gone before the core
    // library can be shut down.
    delete m_pDevice;
    m_pDevice = nullptr;
    if (mCountedAsLive) {
        mCountedAsLive = false;
        if (__atomic_sub_fetch(&gLiveServices, 1, __ATOMIC_SEQ_CST) == 0) ZrDriverUnload();
    }
    // Clients still listed (a service freed without its terminate) give
    // back the list's reference.
    for (IOUserClient*& slot : mUserClientList) {
        IOUserClient* c = nullptr;
        std::swap(c, slot);
        if (c) c->release();
    }
    IOLog("KERNELDEVICECLASS::free(); (IOLog)\n");
    IOService::free();
}

void ZrKernelDeviceKorvexHX5100::closeUsbDevice() {
    // The atomic exchange means that among terminate, startFailed and free, only the caller that
    // finds a non-null pointer closes and releases the device.
    IOUSBHostDevice* dev = __atomic_exchange_n(
        &m_pUSBDevice, static_cast<IOUSBHostDevice*>(nullptr), __ATOMIC_SEQ_CST);
    if (!dev) return;
    if (dev->isOpen(this)) dev->close(this);
    // A mismatch against the count recorded in start is only logged; the release happens either
    // way.
    if (dev->getRetainCount() != mUSBDeviceRetainCount)
        IOLog("%s currentRetainCount(%d) != mUSBDeviceRetainCount(%d)\n", "closeUsbDevice",
              dev->getRetainCount(), mUSBDeviceRetainCount);
    dev->release();
}

bool ZrKernelDeviceKorvexHX5100::resetDevice(const char* reason) {
    if (!m_pUSBDevice) return false;
    IOLog("before m_pUSBDevice->ResetDevice(%s)\n", reason ? reason : "");
    IOReturn r = m_pUSBDevice->reset();
    IOLog("m_pUSBDevice->reset() returned %08X\n", unsigned(r));
    // True only for a zero status.
    return r == 0;
}

IOReturn ZrKernelDeviceKorvexHX5100::GetConfiguration(ZrKernelDeviceKorvexHX5100* service,
                                                      IOUSBHostDevice* usbDevice, uint8_t* value) {
    // With no output byte, no request is sent and success is returned.
    if (!value) return kIOReturnSuccess;
    *value = 0;
    if (!service || !usbDevice) return kIOReturnError;
    // A device-to-host standard request for one byte with request code 8; the byte is zeroed
    // first, so it stays 0 if the request fails.
    StandardUSB::DeviceRequest r{0x80, 8, 0, 0, 1};
    uint32_t transferred = 0;
    return usbDevice->deviceRequest(service, r, value, transferred, 5000);
}

void ZrKernelDeviceKorvexHX5100::powerOnPic(const APIDeviceInfo& info) {
    // Applies only to products on the PicCommands list that have at least one configuration, and
    // it selects the first configuration before sending.
    if (!m_pDevice->isListed(ZrProductList::PicCommands) || info.mNumConfigurations < 1) return;
    if (m_pUSBDevice->setConfiguration(info.mConfigurations[0].bConfigurationValue, false) !=
        kIOReturnSuccess)
        return;
    // The set command is followed by a 20 ms pause, then a get command that is sent with
    // kPicPowerOff.
    m_pDevice->sendSetPicCommand(kPicPowerOn);
    IOSleep(20);
    IOLog("Sent Power On command\n");
    m_pDevice->sendGetPicCommand(kPicPowerOff);
    IOLog("Sent Power Off command\n");
}

uint32_t ZrKernelDeviceKorvexHX5100::GetAllocatedBandWidth() const {
    if (!m_pDevice) return 0;
    // Adds the bandwidth of the isochronous output pipe, the isochronous input pipe and the MIDI
    // device, each only if present; with no device at all the total is 0.
    uint32_t total = 0;
    if (m_pDevice->pipes()[ZrPipeSlot::OutIsoc])
        total += m_pDevice->pipes()[ZrPipeSlot::OutIsoc]->getBandwidth();
    if (m_pDevice->pipes()[ZrPipeSlot::InIsoc])
        total += m_pDevice->pipes()[ZrPipeSlot::InIsoc]->getBandwidth();
    if (USBMidiDevice* midi = m_pDevice->getUSBMidiDevice()) total += midi->getAllocatedBandWidth();
    return total;
}

IOReturn ZrKernelDeviceKorvexHX5100::setBandwidthForPipe(ZrPipeDescriptor* pipe, uint32_t) {
    IOLog("%s pPipeDesc:%p\n",
          "IOReturn ZrKernelDeviceKorvexHX5100::setBandwidthForPipe(ZrPipeDescriptor *, UInt32)",
          static_cast<void*>(pipe));
    return kIOReturnSuccess;
}

uint64_t ZrKernelDeviceKorvexHX5100::getCurrentFrame() {
    // With no USB device this returns the all-ones 32-bit value, which the check below would also
    // treat as a bad frame.
    if (!m_pUSBDevice) return 0xFFFFFFFFu;
    uint64_t frame = m_pUSBDevice->getFrameNumber();
    // A bad frame number is flagged on the device but still returned to the caller.
    if ((frame == 0 || frame >= 0xFFFFFFFFu) && m_pDevice) m_pDevice->setBadFrameNumber();
    return frame;
}

IOReturn ZrKernelDeviceKorvexHX5100::deviceRequestStd(EDirection dir, EDRQ_Level level,
                                                      EDRQ_Recipient recipient, uint8_t bRequest,
                                                      uint16_t wValue, uint16_t wIndex, void* data,
                                                      uint32_t& length, int retryCount) {
    // The setup packet's length field holds only 16 bits, so longer buffers are refused before
    // anything is sent.
    if (length > 0xFFFF) return kIOReturnBadArgument;
    // Retries are clamped to 1 through 5, and the loop sends up to retryCount + 1 times; a
    // retryCount of 3 allows up to 4 sends.
    if (retryCount < 1) retryCount = 1;
    if (retryCount > 5) retryCount = 5;
    IOUSBHostDevice* dev = __atomic_load_n(&m_pUSBDevice, __ATOMIC_SEQ_CST);
    if (!dev) return kIOReturnError;
    // The extra reference keeps the device alive through the request even if closeUsbDevice
    // releases it on another thread.
    dev->retain();
    IOReturn result = kIOReturnError;
    // If terminate is already requested, nothing is sent and kIOReturnError is returned.
    for (int sends = 0; sends <= retryCount && !isTerminateRequested(); ++sends) {
        StandardUSB::DeviceRequest setup{
            uint8_t(unsigned(dir) | unsigned(level) | unsigned(recipient)), bRequest, wValue,
            wIndex, uint16_t(length)};
        // Input buffers are zeroed before each try, so a failed try leaves no stale bytes.
        if (dir == kDirIn && data) std::memset(data, 0, length);
        uint32_t transferred = 0;
        result = dev->deviceRequest(this, setup, data, transferred, 5000);
        if (result == 0) {
            // On success the length becomes the bytes actually transferred, never more than the
            // length asked for.
            length = transferred <= length ? transferred : length;
            break;
        }
        IOLog("DeviceRequest returns %08X\n", unsigned(result));
        // A device error ends the retries; any other failure tries again.
        if (result == kIOReturnDeviceError) break;
    }
    dev->release();
    return result;
}

IOReturn ZrKernelDeviceKorvexHX5100::messageToClients(uint32_t code, uint64_t client, int param1,
                                                      int param2) {
    // Note the argument order: code, param1, client, param2.
    QN_StateChange r = makeStateChange(code, uint32_t(param1), client, uint32_t(param2));
    return messageClients(kQnStateChangeMessage, &r, sizeof r);
}

namespace {

// Publishes a dictionary of 32-bit numbers under key; every object made for
// it is released again (the registry keeps its own references).
void setNumbersProperty(IOService& service, const char* key, const char* const* keys,
                        const uint32_t* values, int n) {
    // keys and values must each hold n entries.
    OSDictionary* dict = OSDictionary::withCapacity(unsigned(n));
    if (!dict) return;
    for (int i = 0; i < n; ++i) {
        const OSSymbol* k = OSSymbol::withCString(keys[i]);
        OSNumber* v = OSNumber::withNumber(values[i], 32);
        if (k && v) dict->setObject(k, v);
        if (k) k->release();
        if (v) v->release();
    }
    service.setProperty(key, dict);
    dict->release();
}

} // namespace

void ZrKernelDeviceKorvexHX5100::setChannelSettingsProperty() {
    if (!m_pDevice) return;
    // The keys line up by index with the values below, so the count of 6 must match in all three
    // places.
    static const char* const keys[6] = {"Frequency",   "InChannels",    "InResolution",
                                        "OutChannels", "OutResolution", "Configuration"};
    const QnChannelSettings& s = m_pDevice->getCurrentSettings();
    uint32_t v[6] = {s.Frequency,   s.InChannels,    s.InResolution,
                     s.OutChannels, s.OutResolution, s.Configuration};
    setNumbersProperty(*this, "ChannelSettings", keys, v, 6);
}

void ZrKernelDeviceKorvexHX5100::setAjExtDataProperty() {
    if (!m_pDevice) return;
    // The same index pairing holds here, with 11 keys, 11 values and a count of 11.
    static const char* const keys[11] = {
        "DigitalLockFrequency", "ClockSource", "USB1Mode",   "DigitalOutMode",
        "DigitalOutSelector",   "RoutingIn0",  "RoutingIn1", "RoutingIn2",
        "RoutingOut0",          "RoutingOut1", "DigitalLock"};
    const QnAjExtData& a = m_pDevice->getAjExtData();
    uint32_t v[11] = {a.mDigitalLockFrequency, a.mClockSource,   a.mUSB1Mode,     a.mDigitalOutMode,
                      a.mDigitalOutSelector,   a.mRoutingIn[0],  a.mRoutingIn[1], a.mRoutingIn[2],
                      a.mRoutingOut[0],        a.mRoutingOut[1], a.mDigitalLock};
    setNumbersProperty(*this, "AjExtData", keys, v, 11);
}

// The root domain tells interested drivers of a sleep before it happens and
// of the wake after it; the flags say which (no power-on flag: going down).
IOReturn ZrKernelDeviceKorvexHX5100::newUserClient(task_t owningTask, void* securityID, UInt32 type,
                                                   IOUserClient** handler) {
    // Forwards to the five-argument form with no properties dictionary.
    return newUserClient(owningTask, securityID, type, nullptr, handler);
}

IOReturn ZrKernelDeviceKorvexHX5100::newUserClient(task_t owningTask, void* securityID, UInt32 type,
                                                   OSDictionary*, IOUserClient** handler) {
    // The handler is cleared first, so every error path leaves it null.
    if (handler) *handler = nullptr;
    if (isTerminateRequested()) {
        IOLog("ZrKernelDeviceKorvexHX5100::%s abort - service is terminated\n", "newUserClient");
        return kIOReturnNoDevice;
    }
    if (type == 0 || type == 1 || type == 3) {
        if (m_pDevice && m_pDevice->getFwUpdaterState() == kFwUpdaterActive) {
            IOLog("USBDriver: abort user client(type:%d) - FirmwareUpdater is active\n", int(type));
            return kIOReturnBadArgument;
        }
        // Audio, MIDI and type 3 pause before the lock is taken, for 100 ms, or 1000 ms for type
        // 3.
        IOSleep(type == 3 ? 1000 : 100);
    }
    CriticalSection cs(mServiceLock, "KERNELDEVICECLASS::newUserClient 5-param\n");
    // An unplug during the pause has already told the client list to end:
    // a client made now would never hear it.
    if (isTerminateRequested()) {
        IOLog("ZrKernelDeviceKorvexHX5100::%s abort - service is terminated\n", "newUserClient");
        return kIOReturnNoDevice;
    }
    if (!m_pDevice) {
        IOLog("ZrKernelDeviceKorvexHX5100::%s abort - m_pcDevice is NULL\n", "newUserClient");
        return kIOReturnNoDevice;
    }
    if (!handler) {
        IOLog("USBDriver: returning  kIOReturnBadArgument\n");
        return kIOReturnBadArgument;
    }
    uint32_t state = m_pDevice->getFwUpdaterState();
    IOUserClient* client = nullptr;
    switch (type) {
    case 0:
    case 1:
    case 3:
        // These types need the updater state to be exactly NotActive; an unknown state is refused
        // too.
        if (state != kFwUpdaterNotActive) {
            if (type == 0)
                IOLog("USBDriver: abort Audio - FirmwareUpdater is active or state unknown :%d\n",
                      int(state));
            else if (type == 1)
                IOLog("USBDriver: abort Midi - FirmwareUpdater is active or state unknown :%d\n",
                      int(state));
            break;
        }
        client = createUserClient(type);
        break;
    // Control clients are made whatever the firmware updater state is.
    case 2:
        client = createUserClient(type);
        break;
    case 4:
        IOLog("received OSX_USER_CLIENT_NO_FW_UPDATER_MSG\n");
        // Type 4 only signals that there is no updater; it moves an unknown state to NotActive and
        // never makes a client.
        if (state == kFwUpdaterUnknown) {
            IOLog("change status from unknown to NotActive\n");
            m_pDevice->setFwUpdaterState(kFwUpdaterNotActive);
        }
        return kIOReturnBadArgument;
    case 5:
        IOLog("created OSX_USER_CLIENT_FIRWMWARE_UPDATER\n");
        client = createUserClient(type);
        // Firmware update mode is entered before the client check below.
        m_pDevice->initFirmwareUpdateMode();
        break;
    default:
        IOLog("USBDriver: newUserClient Invalid type %d \n", int(type));
        break;
    }
    if (!client) {
        IOLog("USBDriver: *Handler is NULL returning  kIOReturnBadArgument\n");
        return kIOReturnBadArgument;
    }
    if (!client->initWithTask(owningTask, securityID, type)) {
        IOLog("USBDriver: Could not init handler %p \n", static_cast<void*>(client));
        // The creation reference is dropped, which frees the client.
        client->release();
        IOLog("USBDriver: *Handler is NULL returning  kIOReturnBadArgument\n");
        return kIOReturnBadArgument;
    }
    *handler = client;
    // The client is registered before its start, so its identifier already exists while it starts.
    userClientListNewClient(client);
    client->start(this);
    return 0;
}

uint64_t ZrKernelDeviceKorvexHX5100::clientIdentifier(const IOUserClient* client) const {
    std::lock_guard<std::mutex> g(mIdLock);
    auto it = mIdsByClient.find(client);
    // Unknown clients get 0; since identifiers start at 1, 0 never names a client.
    return it == mIdsByClient.end() ? 0 : it->second;
}

IOUserClient* ZrKernelDeviceKorvexHX5100::clientFromIdentifier(uint64_t id) const {
    // The client comes retained for the caller (its user may close it
    // meanwhile), taken under the lock its close takes to drop the
    // identifier: a client still listed here has not given back its last
    // reference.
    std::lock_guard<std::mutex> g(mIdLock);
    auto it = mClientsById.find(id);
    if (it == mClientsById.end()) return nullptr;
    it->second->retain();
    return it->second;
}

// The client list holds a reference to each client in it, taken on insert
// and given back on removal; its slots change only under mIdLock, together
// with the identifier tables. Whoever takes a client out of a slot takes the
// list's reference with it, so a client being closed on another thread
// cannot be freed under a caller that is still using it.
void ZrKernelDeviceKorvexHX5100::userClientListNewClient(IOUserClient* client) {
    IOLog("%s(%p) %p\n", "userClientListNewClient", static_cast<void*>(this),
          static_cast<void*>(client));
    // Identifiers are opaque: one counter for the whole kernel, so they
    // differ between devices, never repeat while it runs and tell nothing of
    // where anything lives.
    static std::atomic<uint64_t> sNextClientId{0};
    // The first identifier given out is 1.
    const uint64_t id = sNextClientId.fetch_add(1, std::memory_order_relaxed) + 1;
    int slot = -1;
    int32_t n = 0;
    {
        std::lock_guard<std::mutex> g(mIdLock);
        mClientsById[id] = client;
        mIdsByClient[client] = id;
        // The count and the maps grow even when all slots are taken; such a client gets no list
        // reference and is never reached by userClientListNotifyTerminate.
        n = __atomic_add_fetch(&mUserClientCount, 1, __ATOMIC_SEQ_CST);
        for (int i = 0; i < kUserClientSlots; ++i) {
            if (!mUserClientList[i]) {
                client->retain();
                mUserClientList[i] = client;
                slot = i;
                break;
            }
        }
    }
    IOLog("%d clients attached\n", int(n));
    if (slot >= 0)
        IOLog("%s found slot at %d\n", "userClientListNewClient", slot);
    else
        IOLog("%s no free slot\n", "userClientListNewClient");
}

void ZrKernelDeviceKorvexHX5100::userClientListClientClosed(IOUserClient* client) {
    IOLog("%s(%p) %p\n", "userClientListClientClosed", static_cast<void*>(this),
          static_cast<void*>(client));
    int slot = -1;
    int32_t n = 0;
    {
        std::lock_guard<std::mutex> g(mIdLock);
        auto it = mIdsByClient.find(client);
        if (it != mIdsByClient.end()) {
            mClientsById.erase(it->second);
            mIdsByClient.erase(it);
        }
        // The count drops even for a client found in neither the maps nor the list.
        n = __atomic_sub_fetch(&mUserClientCount, 1, __ATOMIC_SEQ_CST);
        for (int i = 0; i < kUserClientSlots; ++i) {
            if (mUserClientList[i] == client) {
                mUserClientList[i] = nullptr;
                slot = i;
                break;
            }
        }
    }
    IOLog("%d clients attached\n", int(n));
    if (slot < 0) {
        IOLog("%s client %p not in list\n", "userClientListClientClosed",
              static_cast<void*>(client));
        return;
    }
    IOLog("%s found client in slot %d\n", "userClientListClientClosed", slot);
    // The release happens after mIdLock is dropped, so any free it triggers runs outside the lock.
    client->release(); // the list's reference
}

void ZrKernelDeviceKorvexHX5100::userClientListNotifyTerminate() {
    IOLog("%s(%p)\n", "userClientListNotifyTerminate", static_cast<void*>(this));
    for (int i = 0; i < kUserClientSlots; ++i) {
        IOUserClient* c = nullptr;
        {
            std::lock_guard<std::mutex> g(mIdLock);
            // Each slot is emptied under the lock one at a time, while terminateClient runs
            // outside it.
            std::swap(c, mUserClientList[i]);
        }
        if (!c) continue;
        // The list's reference came out of the slot with the client: it
        // lives through its termination even if its user closes it now.
        IOLog("%s notify terminate service %p in slot %d\n", "userClientListNotifyTerminate",
              static_cast<void*>(c), i);
        terminateClient(c, 0);
        c->release();
    }
}
