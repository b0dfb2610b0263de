// The simulated bus with an HX-5100 plugged in: frame clock, matching,
// control requests with time-outs, faults, completions on bus threads,
// abort, reset and unplug; transfers queued on an interrupt pipe.
#include "platform/base/HXClock.h"
#include "platform/usb/USBBus.h"
#include "platform/usb/devices/HX5100Model.h"
#include "tests/platform/usb/ModelRig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

namespace {

using namespace StandardUSB;
using hx::usb::Bus;
using hx::usb::BusOptions;
using hx::usb::Fault;
using hx::usb::RequestMatch;
using hx::usb::devices::HX5100Model;
using hx::usb::devices::kHX5100ProductID;
using hx::usb::devices::kHX5100VendorID;

// Builds a fresh model with the given speed and product ID and a fixed vendor ID and identity
// strings. The defaults give the product ID the test personality matches; passing another product
// ID leaves the device with no matching driver.
std::shared_ptr<HX5100Model> model(uint8_t speed = kUSBHostConnectionSpeedHigh,
                                   uint16_t product = kHX5100ProductID) {
    return std::make_shared<HX5100Model>(
        speed, hx::usb::devices::HX5100Identity{kHX5100VendorID, product, 0x0100, "Korvex",
                                                "HX-5100", "SN1"});
}

// Standard GET_DESCRIPTOR request for the device descriptor: bmRequestType 0x80 is device-to-host,
// wValue 0x0100 puts descriptor type 1 in the high byte with index 0, and wLength 18 is a device
// descriptor's full size. Tests copy it and change wLength or reuse it as sent.
const DeviceRequest kGetDeviceDescriptor{0x80, kDeviceRequestGetDescriptor, 0x0100, 0, 18};

// A driver for the tests' personality: records where its life cycle ran.
std::atomic<int> gStarts{0}, gTerminates{0};
// Set by terminate when it runs on the thread SetUp recorded, so a test can check that termination
// came from another thread.
std::atomic<bool> gTerminateOnTestThread{false};
std::thread::id gTestThread;

// Driver class named by the personality added in the plugging test, used only to count life-cycle
// calls through the global atomics.
class BusTestDriver : public IOService {
    OSDeclareDefaultStructors(BusTestDriver) public : bool start(IOService* provider) override {
        // Counts a start only when the base start succeeds and the provider really is a device, so
        // a match against any other provider is never counted.
        if (!IOService::start(provider) || !OSDynamicCast(IOUSBHostDevice, provider)) return false;
        ++gStarts;
        return true;
    }
    bool terminate(IOOptionBits options) override {
        // Only calls made while the driver is still active are counted, so a repeated terminate on
        // an already inactive driver leaves gTerminates unchanged.
        if (!isInactive()) {
            ++gTerminates;
            if (std::this_thread::get_id() == gTestThread) gTerminateOnTestThread = true;
        }
        return IOService::terminate(options);
    }
};
OSDefineMetaClassAndStructors(BusTestDriver, IOService)

    class BusFixture : public ::testing::Test {
protected:
    // The thread id is recorded anew for each test because gtest may run them on different
    // threads.
    void SetUp() override { gTestThread = std::this_thread::get_id(); }
    // Waits for pending kernel matching and termination to finish before removing the personality,
    // so no later test's plug starts this driver.
    void TearDown() override {
        hx::kern::waitQuiet();
        hx::kern::removePersonalities("BusTestDriver");
    }
};

TEST_F(BusFixture, FrameNumberStartsWhereAskedNeverAtZeroAndCrosses32Bits) {
    // Starting at 0 or 1 must both report at least 1, since frame 0 is never reported. A start
    // near 2^32 is kept as given.
    const struct {
        uint64_t first, expectedStart;
    } cases[] = {{0, 1}, {1, 1}, {0xFFFFFFF0ull, 0xFFFFFFF0ull}};
    for (const auto& c : cases) {
        // Each bus lives for one pass of the loop, so every case starts from its own first frame.
        Bus bus(BusOptions{c.first, 2, 2});
        const uint64_t f0 = bus.frameNumber();
        EXPECT_GE(f0, c.expectedStart);
        EXPECT_NE(f0, 0u);
        IOSleep(3);
        EXPECT_GT(bus.frameNumber(), f0); // frames keep counting
    }
    // Starting at 0xFFFFFFFE, 5 ms is enough to pass 0xFFFFFFFF. A counter that wrapped at 32 bits
    // would read small again and fail the check.
    Bus bus(BusOptions{0xFFFFFFFEull, 2, 2});
    IOSleep(5);
    EXPECT_GT(bus.frameNumber(), 0xFFFFFFFFull); // 64-bit count past 2^32
}

TEST_F(BusFixture, PluggingPublishesTheDeviceWithLocationAndLoadsAMatchingDriver) {
    OSDictionary* p = OSDictionary::withCapacity(4);
    const OSObject* values[] = {
        OSString::withCString("BusTestDriver"), OSString::withCString("IOUSBHostDevice"),
        OSNumber::withNumber(kHX5100VendorID, 16), OSNumber::withNumber(kHX5100ProductID, 16)};
    const char* keys[] = {"IOClass", "IOProviderClass", "idVendor", "idProduct"};
    // The dictionary keeps its own reference to each value, so the created references are dropped
    // right after insertion.
    for (int i = 0; i < 4; ++i) {
        p->setObject(keys[i], values[i]);
        values[i]->release();
    }
    hx::kern::addPersonality(p);
    p->release();
    // The counters are globals that survive between tests, so they are zeroed before any device is
    // plugged.
    gStarts = 0;
    gTerminates = 0;
    gTerminateOnTestThread = false;
    {
        // Scoped so the bus is destroyed only after both device references below have been
        // released.
        Bus bus;
        const uint8_t a = bus.plug(model());
        const uint8_t b =
            bus.plug(model(kUSBHostConnectionSpeedFull, 0x5101)); // no driver for this product
        ASSERT_NE(a, 0);
        ASSERT_NE(b, 0);
        // Matching and driver start happen asynchronously, so the count is read only after the
        // kernel is quiet. Exactly one start is expected because only device a has the matched
        // product ID.
        hx::kern::waitQuiet();
        EXPECT_EQ(gStarts.load(), 1);
        IOUSBHostDevice* da = bus.copyDevice(a);
        IOUSBHostDevice* db = bus.copyDevice(b);
        ASSERT_TRUE(da && db);
        auto location = [](IOUSBHostDevice* d) {
            OSNumber* n = OSDynamicCast(OSNumber, d->getProperty("locationID"));
            return n ? n->unsigned32BitValue() : 0u;
        };
        EXPECT_NE(location(da), 0u);
        EXPECT_NE(location(da), location(db));
        EXPECT_EQ(da->getSpeed(), kUSBHostConnectionSpeedHigh);
        EXPECT_EQ(db->getSpeed(), kUSBHostConnectionSpeedFull);
        EXPECT_EQ(da->getDeviceDescriptor()->idProduct, kHX5100ProductID);
        EXPECT_EQ(da->getConfigurationDescriptor(0)->wTotalLength, 159);
        // The model offers one configuration, so index 1 yields nothing.
        EXPECT_EQ(da->getConfigurationDescriptor(1), nullptr);
        const StringDescriptor* s = da->getStringDescriptor(3);
        ASSERT_NE(s, nullptr);
        // A string descriptor is a 2-byte header plus 2 bytes per UTF-16 unit: "SN1" gives 2 + 6 =
        // 8.
        EXPECT_EQ(s->bLength, 2 + 2 * 3); // "SN1" in UTF-16
        EXPECT_EQ(s->bString[0], 'S');
        EXPECT_EQ(da->getStringDescriptor(9), nullptr);
        // The returned services hold references, released in the loop below once they are counted.
        std::vector<IOService*> published = hx::kern::copyServicesOfClass("IOUSBHostDevice");
        EXPECT_EQ(std::count(published.begin(), published.end(), da), 1);
        EXPECT_EQ(std::count(published.begin(), published.end(), db), 1);
        for (IOService* svc : published)
            svc->release();

        bus.unplug(a);
        // Unplugging takes effect at once for the unplugged device, whose frame number drops to 0,
        // while the other device keeps counting.
        EXPECT_EQ(da->getFrameNumber(), 0u);
        EXPECT_NE(db->getFrameNumber(), 0u);
        hx::kern::waitQuiet();
        EXPECT_EQ(gTerminates.load(), 1);
        EXPECT_FALSE(gTerminateOnTestThread.load()); // delivered on the kernel thread
        EXPECT_TRUE(da->isInactive());
        uint8_t buf[18];
        uint32_t n = 0;
        DeviceRequest r = kGetDeviceDescriptor;
        // A request on a device that has gone away fails with no device, even though the object is
        // still referenced.
        EXPECT_EQ(da->deviceRequest(nullptr, r, buf, n), kIOReturnNoDevice);
        da->release();
        db->release();
    }
}

TEST_F(BusFixture, ControlRequestsNeverWritePastWLengthAndTimeOut) {
    Bus bus;
    auto m = model();
    const uint8_t port = bus.plug(m);
    IOUSBHostDevice* d = bus.copyDevice(port);
    uint8_t buf[32];
    // The 0xEE fill shows whether anything was written beyond the 8 bytes asked for.
    std::memset(buf, 0xEE, sizeof buf);
    DeviceRequest r = kGetDeviceDescriptor;
    r.wLength = 8;
    uint32_t n = 0;
    ASSERT_EQ(d->deviceRequest(nullptr, r, buf, n), kIOReturnSuccess);
    EXPECT_EQ(n, 8u);
    // Byte 0 of the device descriptor is its bLength, 18, even though only 8 bytes were returned.
    EXPECT_EQ(buf[0], 18);
    EXPECT_EQ(buf[8], 0xEE);

    // An IN request without a buffer is refused before it is sent.
    r.wLength = 4;
    EXPECT_EQ(d->deviceRequest(nullptr, r, (void*)nullptr, n), kIOReturnBadArgument);

    // The device answers late: a short time-out ends the request first.
    RequestMatch late;
    // A match with only the request code set applies to any request with bRequest 0x56.
    late.request = 0x56;
    bus.addFault(port, late, Fault::delay(200));
    DeviceRequest fw{0xC0, 0x56, 0, 0, 8};
    // The 5 passed as the time-out is far shorter than the 200 of delay, so the call ends with a
    // time-out and reports no bytes.
    EXPECT_EQ(d->deviceRequest(nullptr, fw, buf, n, 5), kIOReturnTimeout);
    EXPECT_EQ(n, 0u);
    // A time-out of 0 means the call waits for the answer, so all 8 bytes arrive.
    EXPECT_EQ(d->deviceRequest(nullptr, fw, buf, n, 0), kIOReturnSuccess); // no time-out: waits
    EXPECT_EQ(n, 8u);
    d->release();
}

TEST_F(BusFixture, FaultKnobsStallOrFailTheNextDeviceDescriptorReads) {
    Bus bus;
    // Faults are registered before the plug, so they are in place for the first reads. The
    // returned ids are used below to read hit counts.
    const int stalls = bus.failDeviceDescriptorReads(1, 2, Fault::stall());
    const int errors = bus.failDeviceDescriptorReads(1, 1, Fault::fail(kIOReturnDeviceError));
    RequestMatch mixer;
    mixer.request = 0x4D;
    // This fault has no count, so it hits every matching request until the faults are cleared.
    const int always = bus.addFault(1, mixer, Fault::fail(kIOReturnNotResponding));
    auto m = model();
    ASSERT_EQ(bus.plug(m, 1), 1);
    IOUSBHostDevice* d = bus.copyDevice(1);
    uint8_t buf[64] = {};
    uint32_t n = 0;
    // The two stalls are used up first, then the one error, and only the fourth read succeeds.
    const IOReturn expected[] = {kUSBHostReturnPipeStalled, kUSBHostReturnPipeStalled,
                                 kIOReturnDeviceError, kIOReturnSuccess};
    for (IOReturn e : expected) {
        DeviceRequest r = kGetDeviceDescriptor;
        EXPECT_EQ(d->deviceRequest(nullptr, r, buf, n), e);
    }
    // Vendor OUT request (0x40) with code 0x4D, the one the unlimited fault matches.
    DeviceRequest w{0x40, 0x4D, 0, 0, 64};
    EXPECT_EQ(d->deviceRequest(nullptr, w, buf, n), kIOReturnNotResponding);
    EXPECT_EQ(d->deviceRequest(nullptr, w, buf, n), kIOReturnNotResponding);
    EXPECT_EQ(bus.faultHits(1, stalls), 2u);
    EXPECT_EQ(bus.faultHits(1, errors), 1u);
    EXPECT_EQ(bus.faultHits(1, always), 2u);
    // Faulted requests never reached the device.
    ASSERT_EQ(m->trace().size(), 1u);
    EXPECT_EQ(m->trace()[0].setup.wValue, 0x0100);
    // Clearing the port's faults lets the same vendor request through.
    bus.clearFaults(1);
    EXPECT_EQ(d->deviceRequest(nullptr, w, buf, n), kIOReturnSuccess);
    d->release();
}

// Completions run on bus threads, at least two of them at once, never in
// the submitting call; a completion may submit again.
struct Chain {
    // Submitter and completion share this state, guarded by lock. The completion signals cv after
    // each status so the test can wait for the fifth.
    IOUSBHostDevice* device = nullptr;
    IOBufferMemoryDescriptor* buffer = nullptr;
    IOUSBHostCompletion completion{};
    std::mutex lock;
    std::condition_variable cv;
    std::set<std::thread::id> threads;
    std::vector<IOReturn> statuses;
    // Number of requests still to complete. Each successful completion decrements it and resubmits
    // while it stays above zero.
    int remaining = 0;
    // True only while a submission is in progress. A completion that sees it set ran inside that
    // submission and marks ranInline.
    bool inSubmit = false;
    bool ranInline = false;
};

// With remaining at 5, completions 1 to 4 decrement it to 4, 3, 2 and 1 and each resubmits. The
// fifth brings it to 0 and stops, so exactly five statuses are recorded. A failed status stops the
// chain at once.
void chainDone(void* owner, void*, IOReturn status, uint32_t) {
    auto* c = static_cast<Chain*>(owner);
    std::unique_lock<std::mutex> l(c->lock);
    if (c->inSubmit) c->ranInline = true;
    c->threads.insert(std::this_thread::get_id());
    c->statuses.push_back(status);
    if (status == kIOReturnSuccess && --c->remaining > 0) {
        DeviceRequest r = kGetDeviceDescriptor;
        c->inSubmit = true;
        // Resubmits the same buffer and the same completion record from inside the completion
        // itself.
        EXPECT_EQ(c->device->deviceRequest(nullptr, r, c->buffer, &c->completion),
                  kIOReturnSuccess);
        c->inSubmit = false;
    }
    c->cv.notify_all();
}

TEST_F(BusFixture, CompletionsRunOnBusThreadsAndMayResubmit) {
    Bus bus;
    bus.plug(model(), 1);
    IOUSBHostDevice* d = bus.copyDevice(1);
    Chain c;
    c.device = d;
    c.buffer = IOBufferMemoryDescriptor::withCapacity(18, kIODirectionIn);
    c.completion = {&c, chainDone, nullptr};
    c.remaining = 5;
    {
        std::unique_lock<std::mutex> l(c.lock);
        c.inSubmit = true;
        DeviceRequest r = kGetDeviceDescriptor;
        ASSERT_EQ(d->deviceRequest(nullptr, r, c.buffer, &c.completion), kIOReturnSuccess);
        c.inSubmit = false;
        // The wait releases lock, so completions on bus threads can record statuses while the test
        // waits for all five.
        c.cv.wait(l, [&] { return c.statuses.size() == 5; });
    }
    EXPECT_FALSE(c.ranInline);
    // No completion ran on the thread that made the first submission.
    EXPECT_EQ(c.threads.count(std::this_thread::get_id()), 0u);
    EXPECT_EQ(static_cast<uint8_t*>(c.buffer->getBytesNoCopy())[0], 18);
    c.buffer->release();
    d->release();
}

struct Rendezvous {
    std::mutex lock;
    std::condition_variable cv;
    int arrived = 0;
};

// Each completion counts itself in, then blocks until two have arrived. If the bus ran completions
// one at a time, the first would block forever and the second would never start.
void meet(void* owner, void*, IOReturn, uint32_t) {
    auto* r = static_cast<Rendezvous*>(owner);
    std::unique_lock<std::mutex> l(r->lock);
    ++r->arrived;
    r->cv.notify_all();
    // Both completions must be running at once to get past here.
    r->cv.wait(l, [&] { return r->arrived >= 2; });
}

TEST_F(BusFixture, TwoCompletionsCanRunAtOnce) {
    // The meeting place outlives the bus: a completion still leaving meet() when
    // the test's own wait ends is joined by the bus's destruction.
    Rendezvous rv;
    Bus bus;
    bus.plug(model(), 1);
    IOUSBHostDevice* d = bus.copyDevice(1);
    IOBufferMemoryDescriptor* a = IOBufferMemoryDescriptor::withCapacity(18, kIODirectionIn);
    IOBufferMemoryDescriptor* b = IOBufferMemoryDescriptor::withCapacity(18, kIODirectionIn);
    IOUSBHostCompletion done{&rv, meet, nullptr};
    DeviceRequest r1 = kGetDeviceDescriptor, r2 = kGetDeviceDescriptor;
    ASSERT_EQ(d->deviceRequest(nullptr, r1, a, &done), kIOReturnSuccess);
    ASSERT_EQ(d->deviceRequest(nullptr, r2, b, &done), kIOReturnSuccess);
    {
        std::unique_lock<std::mutex> l(rv.lock);
        // Returns only once both completions are inside meet() together.
        rv.cv.wait(l, [&] { return rv.arrived >= 2; });
    }
    // A synchronous abort returns only after pending completions have finished, so the buffers can
    // be released afterwards.
    d->abortDeviceRequests(kAbortSynchronous);
    a->release();
    b->release();
    d->release();
}

struct AbortLog {
    std::mutex lock;
    std::vector<IOReturn> statuses;
};

// Appends each completion status under the log's lock, since completions run on bus threads.
void logStatus(void* owner, void*, IOReturn status, uint32_t) {
    auto* log = static_cast<AbortLog*>(owner);
    std::lock_guard<std::mutex> g(log->lock);
    log->statuses.push_back(status);
}

TEST_F(BusFixture, SynchronousAbortEndsPendingRequestsBeforeReturning) {
    Bus bus;
    RequestMatch any;
    // A match with no fields set applies to every request. Registered before the plug, it keeps
    // all three requests below waiting.
    bus.addFault(1, any, Fault::delay(60000)); // the device never answers in time
    bus.plug(model(), 1);
    IOUSBHostDevice* d = bus.copyDevice(1);
    IOBufferMemoryDescriptor* buf = IOBufferMemoryDescriptor::withCapacity(18, kIODirectionIn);
    AbortLog log;
    IOUSBHostCompletion done{&log, logStatus, nullptr};
    for (int i = 0; i < 3; ++i) {
        DeviceRequest r = kGetDeviceDescriptor;
        // A time-out of 0 keeps these requests pending until they are aborted.
        ASSERT_EQ(d->deviceRequest(nullptr, r, buf, &done, 0), kIOReturnSuccess);
    }
    // With kAbortSynchronous, all three completions have already run with the given status when
    // the call returns, so the log is read without waiting.
    d->abortDeviceRequests(kAbortSynchronous, kIOReturnAborted);
    {
        std::lock_guard<std::mutex> g(log.lock);
        EXPECT_EQ(log.statuses, (std::vector<IOReturn>(3, kIOReturnAborted)));
    }
    buf->release();
    d->release();
}

TEST_F(BusFixture, UnplugEndsAWaitingRequestWithNoDevice) {
    Bus bus;
    RequestMatch any;
    bus.addFault(1, any, Fault::delay(60000));
    bus.plug(model(), 1);
    IOUSBHostDevice* d = bus.copyDevice(1);
    std::atomic<IOReturn> result{kIOReturnSuccess};
    std::atomic<bool> sent{false};
    // The synchronous request blocks this thread, so it runs apart from the thread that unplugs.
    std::thread waiter([&] {
        uint8_t buf[18];
        uint32_t n = 0;
        DeviceRequest r = kGetDeviceDescriptor;
        sent = true;
        result = d->deviceRequest(nullptr, r, buf, n, 0);
    });
    while (!sent)
        IOSleep(1);
    IOSleep(5); // let it reach the bus; an unplug before that is refused the same way
    bus.unplug(1);
    waiter.join();
    EXPECT_EQ(result.load(), kIOReturnNoDevice);
    // The device reports frame 0 once it has been unplugged.
    EXPECT_EQ(d->getFrameNumber(), 0u);
    d->release();
}

TEST_F(BusFixture, ResetKeepsTheDeviceDropsInterfacesAndConfigurationRecreatesThem) {
    Bus bus;
    auto m = model();
    bus.plug(m, 1);
    IOUSBHostDevice* d = bus.copyDevice(1);
    auto interfaces = [&] {
        std::vector<IOUSBHostInterface*> out;
        OSIterator* it = d->getClientIterator();
        while (OSObject* o = it->getNextObject())
            if (auto* i = OSDynamicCast(IOUSBHostInterface, o)) out.push_back(i);
        it->release();
        return out;
    };
    // The model has only configuration 1, so asking for 2 stalls.
    EXPECT_EQ(d->setConfiguration(2), kUSBHostReturnPipeStalled);
    ASSERT_EQ(d->setConfiguration(1, false), kIOReturnSuccess);
    std::vector<IOUSBHostInterface*> first = interfaces();
    ASSERT_EQ(first.size(), 4u);
    IOUSBHostInterface* playback = first[1];
    // An extra reference keeps the interface object readable after the reset terminates it.
    playback->retain();
    EXPECT_EQ(playback->getInterfaceDescriptor()->bInterfaceNumber, 1);

    // Open with the alternate selected in the same call; its pipe exists.
    IOService* opener = new IOService;
    // The option makes open select the alternate setting passed as the argument, here 2, in the
    // same call.
    ASSERT_TRUE(
        playback->open(opener, kUSBHostOpenOptionSelectAlternateInterface, (void*)(uintptr_t)2));
    EXPECT_EQ(m->alternateSetting(1), 2);
    IOUSBHostPipe* out = playback->copyPipe(0x01);
    ASSERT_NE(out, nullptr);
    // Endpoint 0x01 in alternate setting 2 has a max packet size of 156. Endpoint 0x82 belongs to
    // another interface.
    EXPECT_EQ(getEndpointMaxPacketSize(out->getEndpointDescriptor()), 156);
    EXPECT_EQ(playback->copyPipe(0x82), nullptr);
    // The trace is cleared so that only the request sent by clearStall is counted.
    m->clearTrace();
    EXPECT_EQ(out->clearStall(true), kIOReturnSuccess);
    ASSERT_EQ(m->trace().size(), 1u);
    EXPECT_EQ(m->trace()[0].setup.bRequest, kDeviceRequestClearFeature);
    // clearStall(true) sends one CLEAR_FEATURE to the device, with wIndex holding the endpoint
    // address.
    EXPECT_EQ(m->trace()[0].setup.wIndex, 0x01);
    EXPECT_EQ(playback->selectAlternateSetting(0), kIOReturnSuccess);
    // Switching to alternate setting 0 marks the old pipe stale and removes endpoint 0x01. The
    // held pipe object stays valid to release.
    EXPECT_TRUE(out->isStale());
    EXPECT_EQ(playback->copyPipe(0x01), nullptr);
    // A setting the interface lacks is refused with a stall.
    EXPECT_EQ(playback->selectAlternateSetting(7), kUSBHostReturnPipeStalled);
    playback->close(opener);

    // After reset the model is unconfigured (value 0). Once the kernel is quiet, the old
    // interfaces are gone and refuse requests as not attached, but the device object stays active.
    EXPECT_EQ(d->reset(), kIOReturnSuccess);
    EXPECT_EQ(m->configurationValue(), 0);
    hx::kern::waitQuiet();
    EXPECT_TRUE(interfaces().empty());
    EXPECT_TRUE(playback->isInactive());
    EXPECT_EQ(playback->selectAlternateSetting(1), kIOReturnNotAttached);
    EXPECT_FALSE(d->isInactive());
    // Configuring again builds a fresh set of four interfaces.
    ASSERT_EQ(d->setConfiguration(1, false), kIOReturnSuccess);
    EXPECT_EQ(interfaces().size(), 4u);
    out->release();
    playback->release();
    opener->release();
    d->release();
}

} // namespace

namespace {

// Re-enumeration, asked by the driver or by the device after a replug
// command: the request is answered, then the device object goes as on an
// unplug and a new one comes up on the same port for the same model, whose
// state stays.
TEST_F(BusFixture, ReEnumerationBringsTheDeviceBackOnItsPortWithItsState) {
    Bus bus;
    auto m = model();
    const uint8_t port = bus.plug(m);
    hx::kern::waitQuiet();
    // The first pass asks for re-enumeration through the driver call, the second through vendor
    // request 0x52 sent to the device.
    for (bool byDevice : {false, true}) {
        SCOPED_TRACE(byDevice);
        IOUSBHostDevice* before = bus.copyDevice(port);
        ASSERT_NE(before, nullptr);
        // Vendor OUT request with no data that changes codec state in the model. Its effect is
        // checked after the device comes back.
        DeviceRequest codec{0x40, 0x41, (2 << 9) | 0x1F, 0x102, 0};
        uint32_t n = 0;
        ASSERT_EQ(before->deviceRequest(nullptr, codec, (void*)nullptr, n), kIOReturnSuccess);
        if (byDevice) {
            DeviceRequest replug{0x40, 0x52, 0, 0, 0};
            EXPECT_EQ(before->deviceRequest(nullptr, replug, (void*)nullptr, n), kIOReturnSuccess);
        } else {
            EXPECT_EQ(before->reEnumerateDevice(0), kIOReturnSuccess);
        }
        // Re-enumeration finishes asynchronously, so the port is looked at only once the kernel is
        // quiet.
        hx::kern::waitQuiet();
        EXPECT_TRUE(before->isUnplugged());
        IOUSBHostDevice* after = bus.copyDevice(port);
        ASSERT_NE(after, nullptr);
        // A new device object takes the same port, while the old one stays marked unplugged.
        EXPECT_NE(after, before);
        EXPECT_FALSE(after->isUnplugged());
        // The model is the same object throughout, so the codec register still reads 0x1F as the
        // earlier write left it.
        EXPECT_EQ(m->codecRegister(0, 2), 0x1F);
        after->release();
        before->release();
    }
}

// Transfers queued behind an interrupt transfer the device NAKs can move
// only at the pipe's next interval: the bus looks at the pipe once an
// interval (the status endpoint's 1 ms), not at every microframe, and the
// transfers still complete one at a time in the order they were queued.
TEST(BusInterruptQueue, TransfersQueuedBehindAWaitingOneAreLookedAtOnceAnInterval) {
    // Time moves only through runFor, in nanoseconds, so the wake counts below do not depend on
    // the host's timing.
    hx::clock::VirtualClock clock;
    Bus bus{BusOptions{0x2000, 2, 2}};
    auto m = model();
    hxtest::ConfiguredBusDevice d = hxtest::plugConfigured(bus, m);
    ASSERT_TRUE(d);
    IOUSBHostPipe* pipe = nullptr;
    // Takes the first interface that has endpoint 0x83.
    for (IOUSBHostInterface* i : d.interfaces)
        if (!pipe) pipe = i->copyPipe(0x83);
    ASSERT_NE(pipe, nullptr);
    usbtest::Chain chain;
    chain.pipe = pipe;
    chain.length = 512;
    // A stopped chain does not resubmit, so each of the 8 queued transfers of 512 bytes completes
    // once.
    chain.stopped = true; // each transfer once
    std::vector<uint8_t*> order;
    chain.onDone = [&](uint8_t* bytes, uint32_t, IOReturn status) {
        EXPECT_EQ(status, kIOReturnSuccess);
        order.push_back(bytes);
    };
    chain.start(8);
    // Nothing to send: every transfer waits. The clock's steps count the
    // times anyone (here: the bus alone) had to be woken.
    std::atomic<uint64_t> steps{0};
    // The observer counts each clock step while set and is cleared before any event words are
    // queued.
    hx::clock::setStepObserver(
        [](void* ctx, uint64_t) { ++*static_cast<std::atomic<uint64_t>*>(ctx); }, &steps);
    // 100,000,000 ns is 100 ms. At one look per 1 ms interval that gives about 100 steps, and up
    // to 110 is allowed.
    clock.runFor(100000000);
    hx::clock::setStepObserver(nullptr, nullptr);
    EXPECT_GE(steps.load(), 100u);
    EXPECT_LE(steps.load(), 110u) << "looked at more often than once an interval";
    // Words to send: the transfers complete, in the order they were queued.
    for (int k = 0; k < 8; ++k)
        m->queueEventWords({0x0B903C40u + uint32_t(k)});
    clock.runFor(50000000);
    {
        std::lock_guard<std::mutex> g(chain.m);
        ASSERT_FALSE(order.empty());
        // Completions need not all have arrived. Each one that did must match the buffer queued at
        // the same position.
        for (size_t k = 0; k < order.size(); ++k) {
            auto* expected = static_cast<uint8_t*>(chain.buffers[k]->kernelAddress());
            EXPECT_EQ(order[k], expected) << k;
        }
    }
    // Ends any transfers still queued before the pipe and device are released.
    pipe->abort(kAbortSynchronous, kIOReturnAborted);
    pipe->release();
    d.device->release();
}

// Records when (on the virtual clock) a bulk or interrupt transfer ended,
// and how.
struct Ended {
    std::mutex m;
    std::vector<std::pair<uint64_t, IOReturn>> at;
    // Stamps each completion with the virtual clock's current nanoseconds and its status.
    static void action(void* owner, void*, IOReturn status, uint32_t) {
        auto* e = static_cast<Ended*>(owner);
        std::lock_guard<std::mutex> g(e->m);
        e->at.emplace_back(hx::clock::nowNanos(), status);
    }
    // Returns a copy taken under the lock, so callers compare it without racing the bus threads.
    std::vector<std::pair<uint64_t, IOReturn>> seen() {
        std::lock_guard<std::mutex> g(m);
        return at;
    }
};

// While the bus serves other work each microframe, the transfers of idle
// bulk and interrupt pipes are still kept to their own moments: an
// interrupt transfer the device NAKs ends at its time-out to the
// nanosecond (off the frame grid); a bulk OUT packet queued mid-frame moves
// at the next frame, after the interrupt transfer queued before it was
// NAKed in that frame, and comes back (the device echoes) on that one at
// its next interval.
TEST(BusIdlePipes, WaitingTransfersEndAtTheirTimeOutsAndNewOnesMoveAtTheirFrames) {
    // One frame is 1 ms, in nanoseconds.
    constexpr uint64_t kFrame = 1000000;
    for (uint32_t timeoutMs : {1u, 3u}) {
        SCOPED_TRACE(timeoutMs);
        hx::clock::VirtualClock clock;
        // Built with its own bus and clock on every pass, so both time-outs start from the same
        // state.
        Bus bus{BusOptions{0x2000, 1, 2}};
        auto m = model();
        m->setMidiLoop(true); // the status pipe sends only what MIDI OUT took
        hxtest::ConfiguredBusDevice d = hxtest::plugConfigured(bus, m);
        ASSERT_TRUE(d);
        ASSERT_GE(d.interfaces.size(), 4u);
        // Streaming input keeps the bus busy each microframe.
        ASSERT_EQ(d.interfaces[2]->selectAlternateSetting(1), kIOReturnSuccess);
        IOUSBHostPipe* in = d.interfaces[2]->copyPipe(0x82);
        IOUSBHostPipe* status = d.interfaces[3]->copyPipe(0x83);
        IOUSBHostPipe* midiOut = d.interfaces[3]->copyPipe(0x03);
        ASSERT_TRUE(in && status && midiOut);
        IOBufferMemoryDescriptor* buffer =
            IOBufferMemoryDescriptor::withCapacity(65536, kIODirectionInOut);
        // 160 entries of 156 bytes keep the isochronous input pipe busy for the whole test.
        std::vector<IOUSBHostIsochronousFrame> frames(8 * 20);
        for (auto& f : frames)
            f.requestCount = 156;
        struct NoOp {
            static void action(void*, void*, IOReturn, IOUSBHostIsochronousFrame*) {}
        };
        IOUSBHostIsochronousCompletion isochDone{nullptr, &NoOp::action, nullptr};
        AbsoluteTime frameTime = 0;
        // getFrameNumber also gives the start time of that frame, used as start, the origin of the
        // frame grid. The stream begins at the following frame.
        const uint64_t frame = in->getFrameNumber(&frameTime);
        const uint64_t start = hx::clock::ticksToNanos(frameTime);
        ASSERT_EQ(in->io(buffer, frames.data(), uint32_t(frames.size()), frame + 1, &isochDone),
                  kIOReturnSuccess);
        // Moves to 0.3 ms into the frame that starts 2 ms after start, so later submissions fall
        // off the frame grid.
        clock.runFor(start + 2 * kFrame + 300000 - clock.now()); // mid-frame, streaming

        Ended waiting, moving, sent;
        IOUSBHostCompletion waitingDone{&waiting, &Ended::action, nullptr};
        IOUSBHostCompletion movingDone{&moving, &Ended::action, nullptr};
        IOUSBHostCompletion sentDone{&sent, &Ended::action, nullptr};
        IOBufferMemoryDescriptor* statusBuffer =
            IOBufferMemoryDescriptor::withCapacity(128, kIODirectionInOut);
        IOBufferMemoryDescriptor* midiBuffer =
            IOBufferMemoryDescriptor::withCapacity(8, kIODirectionInOut);
        const uint64_t submitted = clock.now();
        ASSERT_EQ(status->io(statusBuffer, 64, &waitingDone, timeoutMs), kIOReturnSuccess);
        // Example with a 1 ms time-out: submitted is start + 2.3 ms, so the transfer must end at
        // exactly start + 3.3 ms with a time-out, not at a frame boundary. Running 2 + 1 frames
        // leaves time for any later completion to show up.
        clock.runFor(2 * kFrame + timeoutMs * kFrame);
        EXPECT_EQ(waiting.seen(), (std::vector<std::pair<uint64_t, IOReturn>>{
                                      {submitted + timeoutMs * kFrame, kIOReturnTimeout}}));

        const uint8_t note[8] = {0x09, 0x90, 0x3C, 0x40, 0x08, 0x80, 0x3C, 0x00};
        std::memcpy(midiBuffer->getBytesNoCopy(), note, sizeof note);
        // Moves a further 0.3 ms. With a 1 ms time-out the clock is at start + 5.3 ms, so queued
        // is start + 5.6 ms.
        const uint64_t queued = clock.now() + 300000;
        clock.runFor(queued - clock.now());
        // The status transfer is queued before the MIDI OUT packet, with no time-out.
        ASSERT_EQ(status->io(statusBuffer, 64, &movingDone, 0), kIOReturnSuccess);
        ASSERT_EQ(midiOut->io(midiBuffer, 8, &sentDone, 0), kIOReturnSuccess);
        clock.runFor(3 * kFrame);
        // Rounds queued up to the next frame boundary after start: (5.6 ms / 1 ms) = 5, plus 1,
        // gives start + 6 ms. The MIDI packet goes at start + 6 ms, and the status pipe returns it
        // one interval later, at start + 7 ms.
        const uint64_t nextFrame = start + ((queued - start) / kFrame + 1) * kFrame;
        const auto moved = moving.seen();
        ASSERT_EQ(moved.size(), 1u);
        EXPECT_EQ(moved[0].second, kIOReturnSuccess);
        EXPECT_EQ(moved[0].first, nextFrame + kFrame);
        // The bytes the status pipe returned are the ones sent to MIDI OUT.
        EXPECT_EQ(std::memcmp(statusBuffer->getBytesNoCopy(), note, sizeof note), 0);
        EXPECT_EQ(sent.seen(),
                  (std::vector<std::pair<uint64_t, IOReturn>>{{nextFrame, kIOReturnSuccess}}));

        // Stops the streaming transfer synchronously before its pipe, buffer and device are
        // released.
        in->abort(kAbortSynchronous, kIOReturnAborted);
        for (IOUSBHostPipe* p : {in, status, midiOut})
            p->release();
        for (IOBufferMemoryDescriptor* b : {buffer, statusBuffer, midiBuffer})
            b->release();
        d.device->release();
    }
}

} // namespace
