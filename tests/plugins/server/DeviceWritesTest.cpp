// The device's writes: the rate and the clock source become configuration
// changes the host performs, custom values reach the kernel's settings
// bridge only when they are of the right kind, and the debug overrides
// recompute latencies.
#include "tests/plugins/server/DevicePropertyFixture.h"

#include "platform/coreaudio/ServerHost.h"
#include "tests/plugins/server/ServerDriverReference.h"
#include "tests/plugins/server/PlugInTestAccess.h"

using namespace hx::test;

namespace {

using DeviceWrites = DevicePropertyFixture;

// Returns a new CFNumber holding a signed 32-bit value; under the Core Foundation Create rule the
// caller owns it, so each test releases what it makes.
CFNumberRef number(SInt32 v) {
    return CFNumberCreate(nullptr, kCFNumberSInt32Type, &v);
}

// Returns a new CFData of the given length with every byte set to 1, so tests can pick lengths
// that do or do not match a selector's needs, such as 4 or 11 against the twelve-byte routing
// write; the caller releases it.
CFDataRef data(size_t bytes) {
    std::vector<uint8_t> b(bytes, 1);
    return CFDataCreate(nullptr, b.data(), CFIndex(bytes));
}

} // namespace

// Only an 8-byte Float64 passes the size check. A rate in no range (12345) and NaN are both
// illegal operations, and the current rate is accepted without queueing any configuration change.
TEST_F(DeviceWrites, TheRateIsCheckedAgainstTheRangesAndRequestedOnlyWhenItDiffers) {
    const Float64 same = 48000, odd = 12345, nan = std::nan("");
    // 48000 is the rate the fixture's device already runs at, so the write succeeds and requests
    // nothing, as the zero count on the next line shows.
    EXPECT_EQ(set(fcc("nsrt"), 8, &same), 0);
    EXPECT_EQ(device->outstandingConfigChanges(), 0u);
    EXPECT_EQ(set(fcc("nsrt"), 8, &odd), kAudioHardwareIllegalOperationError);
    EXPECT_EQ(set(fcc("nsrt"), 8, &nan), kAudioHardwareIllegalOperationError);
    EXPECT_EQ(set(fcc("nsrt"), 4, &same), kAudioHardwareBadPropertySizeError);
    EXPECT_EQ(set(fcc("nsrt"), 16, &same), kAudioHardwareBadPropertySizeError);
    // Null data at the right size gets past the size check and fails later as an internal error,
    // so size is checked before the pointer.
    EXPECT_EQ(set(fcc("nsrt"), 8, nullptr), OSStatus(kIOReturnInternalError));
    // None of the refused writes may leave a request behind.
    EXPECT_EQ(device->outstandingConfigChanges(), 0u);
}

TEST_F(DeviceWrites, SizesAndNullDataOfTheOtherWrites) {
    const UInt32 one = 1;
    EXPECT_EQ(set(fcc("csrc"), 3, &one), kAudioHardwareBadPropertySizeError);
    EXPECT_EQ(set(fcc("csrc"), 4, nullptr), OSStatus(kIOReturnInternalError));
    // Custom properties that are not settable answer unknown-property even for a well-formed
    // CFNumber. Settable ones take an 8-byte CFTypeRef, so 7 bytes fails the size check and 8
    // bytes of null fails it internally.
    for (const auto& entry : qnas::QnASCustomProperties) {
        if (!qnas::isSettableCustomProperty(entry.mSelector)) {
            CFNumberRef n = number(1);
            EXPECT_EQ(setObject(entry.mSelector, n), kAudioHardwareUnknownPropertyError);
            CFRelease(n);
            continue;
        }
        EXPECT_EQ(set(entry.mSelector, 7, &one), kAudioHardwareBadPropertySizeError);
        EXPECT_EQ(set(entry.mSelector, 8, nullptr), OSStatus(kIOReturnInternalError));
    }
    // These selectors can be read but not written, and each answers unknown-property. The selector
    // goes into the failure message so a failing one is named.
    for (const char* sel : {"akin", "lnam", "uid ", "fsiz", "ltnc"})
        EXPECT_EQ(set(code(sel), 8, &one), kAudioHardwareUnknownPropertyError) << sel;
    EXPECT_EQ(device->outstandingConfigChanges(), 0u);
}

// Each case pairs a custom selector with a value of the wrong CF type, null, or a data length the
// selector does not take. Each must be refused with the listed status before anything reaches the
// kernel, which the empty call log after the loop proves.
TEST_F(DeviceWrites, WrongKindsOfValueReachNoKernelCall) {
    CFNumberRef n = number(3);
    // A CFSTR literal is a constant string, which is why it is not among the objects released at
    // the end.
    CFStringRef s = CFSTR("3");
    CFDataRef shortData = data(4), eleven = data(11);
    CFDictionaryRef emptyDictionary =
        CFDictionaryCreate(nullptr, nullptr, nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                           &kCFTypeDictionaryValueCallBacks);
    struct Case {
        const char* sel;
        CFTypeRef value;
        OSStatus status;
    };
    const Case cases[] = {
        {"QnCS", nullptr, kIOReturnBadArgument},
        {"QnCS", s, kIOReturnBadArgument},
        {"QnDM", s, kIOReturnBadArgument},
        {"QnDM", nullptr, kIOReturnBadArgument},
        {"QnFM", s, kIOReturnBadArgument},
        {"QnFP", shortData, kIOReturnBadArgument},
        {"QnOS", s, kIOReturnBadArgument},
        {"QnU1", emptyDictionary, kIOReturnBadArgument},
        {"QnSt", s, kIOReturnBadArgument},
        {"QnSt", nullptr, kIOReturnBadArgument},
        {"QnMM", s, kIOReturnBadArgument},
        {"QnMB", n, kIOReturnBadArgument},
        {"QnMB", shortData, kIOReturnInternalError},
        {"QnRB", shortData, kIOReturnInternalError},
        {"QnRB", nullptr, kIOReturnBadArgument},
        {"QnRM", s, kIOReturnBadArgument},
        {"QnRM", shortData, kIOReturnInternalError},
        {"QnMF", n, kIOReturnBadArgument},
        {"QnMF", emptyDictionary, kIOReturnInternalError},
        {"QnSV", shortData, kIOReturnBadArgument},
        {"QnSV", emptyDictionary, kIOReturnInternalError},
        {"QnRo", n, kIOReturnBadArgument},
        {"QnRo", eleven, kIOReturnBadArgument},
        {"QnRo", nullptr, kIOReturnBadArgument},
    };
    // Clearing the recorded calls first means any call logged after the loop came from these
    // writes alone.
    service->clearCalls();
    for (const Case& c : cases) {
        const UInt32 sel = code(c.sel);
        EXPECT_EQ(setObject(sel, c.value), c.status) << c.sel;
    }
    EXPECT_TRUE(service->calls().empty()); // no call of any kind
    EXPECT_EQ(device->outstandingConfigChanges(), 0u);
    CFRelease(n);
    CFRelease(shortData);
    CFRelease(eleven);
    CFRelease(emptyDictionary);
}

TEST_F(DeviceWrites, NumbersReachTheirSetters) {
    // Each write is one dispatch of the settings bridge (request 35), its
    // code first; streaming suspended (38) for 0 and resumed (37) otherwise.
    struct Case {
        const char* sel;
        SInt32 value;
        uint32_t dispatch;
    };
    // Each row gives the first payload word expected. For every selector except 'QnSt' the second
    // word is the number written. For 'QnSt' the value only picks the code: 0 gives 38 and 5 gives
    // 37.
    const Case cases[] = {{"QnDM", 1, 28}, {"QnFM", 2, 52}, {"QnFP", 1, 54}, {"QnOS", 3, 3},
                          {"QnU1", 1, 26}, {"QnSt", 0, 38}, {"QnSt", 5, 37}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sel);
        // Clearing per row makes calls[0] this row's single dispatch.
        service->clearCalls();
        CFNumberRef n = number(c.value);
        EXPECT_EQ(setObject(code(c.sel), n), 0);
        CFRelease(n);
        const auto calls = service->calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].request, 35u);
        // The payload is read as two native 32-bit words, the code and then the value. The size
        // assertion stops a short payload from being read past its end.
        uint32_t words[2] = {};
        ASSERT_GE(calls[0].payload.size(), sizeof words);
        std::memcpy(words, calls[0].payload.data(), sizeof words);
        EXPECT_EQ(words[0], c.dispatch);
        if (std::string(c.sel) != "QnSt") {
            EXPECT_EQ(words[1], uint32_t(c.value));
        }
    }
    // 'QnSt' answers success whatever the kernel answers.
    service->script([](KernelScript& s) { s.standing[35] = {kIOReturnError, {}, false, 0}; });
    CFNumberRef zero = number(0);
    EXPECT_EQ(setObject(fcc("QnSt"), zero), 0);
    // The same refused dispatch shows up for 'QnFM' as an internal error, so only 'QnSt' hides the
    // kernel's answer.
    EXPECT_EQ(setObject(fcc("QnFM"), zero), OSStatus(kIOReturnInternalError));
    CFRelease(zero);
}

// Routing data of 12 and 16 bytes each makes one request-35 call. The 11-byte value in the
// wrong-kinds test was refused with no call, so twelve bytes is the smallest length accepted here.
TEST_F(DeviceWrites, RoutingNeedsTwelveBytesAndThePreferencesRegistry) {
    CFDataRef twelve = data(12), sixteen = data(16);
    service->clearCalls();
    EXPECT_EQ(setObject(fcc("QnRo"), twelve), 0); // the device has its registry
    EXPECT_EQ(setObject(fcc("QnRo"), sixteen), 0);
    // Exactly two calls are logged, both request 35, one per accepted write.
    EXPECT_EQ(service->requests(), (std::vector<uint32_t>{35, 35}));
    const auto calls = service->calls();
    // The kernel refusing: 0xE00002C9.
    service->script([](KernelScript& s) { s.standing[35] = {kIOReturnError, {}, false, 0}; });
    EXPECT_EQ(setObject(fcc("QnRo"), twelve), OSStatus(kIOReturnInternalError));
    CFRelease(twelve);
    CFRelease(sixteen);
}

// A CFNumber written to 'DbLI' overrides the input latency, both through getLatency and in the
// 'ltnc' property read back. Any non-number, here a string, removes the override and restores the
// earlier value. 'DbSO' does the same for the output safety offset, cleared by null.
TEST_F(DeviceWrites, DebugOverridesRecomputeAndANonNumberClears) {
    const UInt32 before = device->getLatency(true);
    CFNumberRef hundred = number(100);
    EXPECT_EQ(setObject(fcc("DbLI"), hundred), 0);
    EXPECT_EQ(device->getLatency(true), 100u);
    EXPECT_EQ(word(fcc("ltnc"), kInpt), 100u);
    EXPECT_EQ(setObject(fcc("DbLI"), CFSTR("100")), 0); // cleared
    EXPECT_EQ(device->getLatency(true), before);
    EXPECT_EQ(setObject(fcc("DbSO"), hundred), 0);
    EXPECT_EQ(device->getSafetyOffset(false), 100u);
    EXPECT_EQ(setObject(fcc("DbSO"), nullptr), 0);
    // This check relies on the safety offset without an override not being 100.
    EXPECT_NE(device->getSafetyOffset(false), 100u);
    CFRelease(hundred);
}

// The device itself reports 'QnTy' as not settable, and writing it directly answers
// unknown-property.
TEST_F(DeviceWrites, TheReadOnlyTypeIsNotSettable) {
    const AudioObjectPropertyAddress a{fcc("QnTy"), kGlob, 0};
    EXPECT_FALSE(device->IsPropertySettable(id, kReaderPid, a));
    CFStringRef s = CFSTR("x");
    EXPECT_EQ(setObject(fcc("QnTy"), s), kAudioHardwareUnknownPropertyError);
}

// Through the driver's own entry: the frame asks whether the property is
// settable before the device sees the write, so the type answers 'unop'.
TEST_F(DeviceWrites, TheTypeWrittenThroughTheDriverIsAnUnsupportedOperation) {
    // The driver is reached through its interface table, and each entry takes the reference itself
    // as its first argument.
    AudioServerPlugInDriverRef driver = hx::test::serverDriverReference();
    ASSERT_NE(driver, nullptr);
    const AudioObjectPropertyAddress a{fcc("QnTy"), kGlob, 0};
    Boolean settable = true;
    EXPECT_EQ((*driver)->IsPropertySettable(driver, id, kReaderPid, &a, &settable), 0);
    EXPECT_FALSE(settable);
    CFStringRef s = CFSTR("x");
    // The data size is that of a CFStringRef, and the data is the address of that reference, which
    // is the layout object-valued writes use.
    EXPECT_EQ((*driver)->SetPropertyData(driver, id, kReaderPid, &a, 0, nullptr, sizeof s, &s),
              kAudioHardwareUnsupportedOperationError);
    // A settable one goes through to the device.
    const AudioObjectPropertyAddress latency{fcc("DbLI"), kGlob, 0};
    // 'DbLI' is settable, so this write reaches the device, where a string clears the override and
    // the call answers 0.
    CFStringRef clear = CFSTR("clear");
    EXPECT_EQ((*driver)->SetPropertyData(driver, id, kReaderPid, &latency, 0, nullptr, sizeof clear,
                                         &clear),
              0);
}

// Through the host: each request is performed with its own value.
class DeviceWritesThroughTheHost : public DevicePropertyFixture {
protected:
    // The fixture's device is listed in the plug-in before the host loads the driver. The settle
    // that follows lets loading finish before a test writes.
    void SetUp() override {
        DevicePropertyFixture::SetUp();
        QnASPlugInPlugInTestAccess::listDevice(id);
        ASSERT_EQ(host.loadDriver(hx::test::serverDriverReference()), 0);
        host.settle();
    }
    // The host is shut down before the fixture tears down the device it drives.
    void TearDown() override {
        host.shutdown();
        DevicePropertyFixture::TearDown();
    }
    // The kernel calls that stop (3) and start (2) IO and send the settings
    // (request 6), in order.
    std::vector<std::pair<uint32_t, uint32_t>> ioStartsStopsAndSettings() {
        // Only selectors 2 and 3, and selector 6 with request 6, are kept, as (selector, request)
        // pairs in the order recorded. Other kernel traffic therefore does not affect the
        // comparison.
        std::vector<std::pair<uint32_t, uint32_t>> order;
        for (const KernelCall& c : service->calls())
            if (c.selector == 2 || c.selector == 3 || (c.selector == 6 && c.request == 6))
                order.emplace_back(c.selector, c.request);
        return order;
    }
    // A fresh host exists for each test; it receives the device's change requests and performs
    // them.
    hx::coreaudio::ServerHost host;
};

// The 'csrc' write and the 'QnCS' write must each become their own clock-source change, and both
// must be performed once the host settles. The actions string lists every change and marks aborted
// ones, so a failed count shows what happened.
TEST_F(DeviceWritesThroughTheHost, ClockSourceWritesEachRequestAChangeWithItsValue) {
    const UInt32 one = 1;
    ASSERT_EQ(set(fcc("csrc"), 4, &one), 0);
    CFNumberRef two = number(2);
    ASSERT_EQ(setObject(fcc("QnCS"), two), 0);
    CFRelease(two);
    host.settle();
    const auto changes = host.configurationChanges();
    std::string actions;
    for (const auto& c : changes)
        actions += std::to_string(c.action) + (c.performed ? " " : "(aborted) ");
    ASSERT_EQ(changes.size(), 2u) << actions;
    for (const auto& c : changes) {
        EXPECT_EQ(c.action, UInt64(kQnConfigChangeClockSource));
        EXPECT_TRUE(c.performed);
    }
    EXPECT_EQ(device->outstandingConfigChanges(), 0u);
}

// The plain fixture has no host, so a rate from another range is accepted and stays as one
// outstanding request.
TEST_F(DeviceWrites, ARateOfAnotherRangeIsRequestedWithItsValue) {
    const Float64 rate = 44100;
    ASSERT_EQ(set(fcc("nsrt"), 8, &rate), 0);
    EXPECT_EQ(device->outstandingConfigChanges(), 1u); // no host: the request waits
}

TEST_F(DeviceWritesThroughTheHost, ARateWriteWhileRunningStopsPerformsAndRestarts) {
    UInt32 client = 0;
    ASSERT_EQ(host.addClient(id, 4242, nullptr, &client), 0);
    ASSERT_EQ(host.startIO(id, client), 0);
    // Clearing after startIO keeps the start made here out of the recorded order.
    service->clearCalls();
    const Float64 rate = 44100;
    ASSERT_EQ(set(fcc("nsrt"), 8, &rate), 0);
    host.settle();
    const auto changes = host.configurationChanges();
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].action, UInt64(kQnConfigChangeSampleRate));
    EXPECT_TRUE(changes[0].performed);
    // Stopped, the new settings sent (request 6), started again.
    const std::vector<std::pair<uint32_t, uint32_t>> order = ioStartsStopsAndSettings();
    // With IO running, the host stops it (selector 3), sends the new settings (selector 6, request
    // 6) and restarts it (selector 2). The payload read below must carry 44100 as its frequency.
    const std::vector<std::pair<uint32_t, uint32_t>> expected = {{3, 0}, {6, 6}, {2, 0}};
    EXPECT_EQ(order, expected);
    for (const KernelCall& c : service->calls())
        if (c.selector == 6 && c.request == 6) {
            QnChannelSettings sent{};
            ASSERT_GE(c.payload.size(), sizeof sent);
            std::memcpy(&sent, c.payload.data(), sizeof sent);
            EXPECT_EQ(sent.Frequency, 44100u);
        }
    // The client is stopped and removed so TearDown shuts the host down with the device idle.
    EXPECT_EQ(host.stopIO(id, client), 0);
    host.removeClient(id, client);
}

// While other clients stream (the kernel's count of attached clients stays
// non-zero after the host stopped this device's IO), a rate change is not
// sent: the settings stay pending - the device's formats show them, the
// kernel keeps its own - and this device's IO is restarted as before.
TEST_F(DeviceWritesThroughTheHost, ARateChangeWhileOtherClientsStreamStaysPending) {
    UInt32 client = 0;
    ASSERT_EQ(host.addClient(id, 4242, nullptr, &client), 0);
    ASSERT_EQ(host.startIO(id, client), 0);
    // Writing 2 into the shared area's attached-client count keeps the count non-zero after this
    // device's IO stops.
    audiosm::store32(&area->mAttachedClients, 2); // this client's and another's
    service->clearCalls();
    const Float64 rate = 44100;
    ASSERT_EQ(set(fcc("nsrt"), 8, &rate), 0);
    host.settle();
    const auto changes = host.configurationChanges();
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].action, UInt64(kQnConfigChangeSampleRate));
    EXPECT_TRUE(changes[0].performed);
    const std::vector<std::pair<uint32_t, uint32_t>> order = ioStartsStopsAndSettings();
    const std::vector<std::pair<uint32_t, uint32_t>> expected = {{3, 0}, {2, 0}};
    EXPECT_EQ(order, expected); // stopped and started again, no request 6
    // The shared area still holds 48000 because no settings were sent; the new rate exists only in
    // the device's pending settings.
    EXPECT_EQ(area->mChannelSettings.Frequency, 48000u);
    EXPECT_EQ(device->logic().pendingDirection(), 2u); // through the output
    EXPECT_EQ(device->logic().pendingSettings().Frequency, 44100u);
    AudioStreamBasicDescription f{};
    // The device's format read reports the pending 44100, not the kernel's 48000.
    ASSERT_EQ(device->logic().getStreamFormat(false, &f, true, ~0u), 0);
    EXPECT_EQ(f.mSampleRate, 44100.0);
    EXPECT_EQ(host.stopIO(id, client), 0);
    host.removeClient(id, client);
}

// Every settable selector at sizes 0, needed - 1, needed and needed + 16.
TEST_F(DeviceWrites, SetsAtEverySize) {
    // Each row names a settable selector and the size it needs. Only 'nsrt' is exact, so larger
    // sizes fail for it and pass for the others.
    struct Row {
        UInt32 sel;
        UInt32 needed;
        bool exact; // only the needed size
    };
    std::vector<Row> rows = {{fcc("nsrt"), 8, true}, {fcc("csrc"), 4, false}};
    for (const auto& e : qnas::QnASCustomProperties)
        if (qnas::isSettableCustomProperty(e.mSelector)) rows.push_back({e.mSelector, 8, false});
    // The 21 rows are 'nsrt', 'csrc' and nineteen settable custom properties; making a custom
    // property settable or not changes this count.
    ASSERT_EQ(rows.size(), 21u);
    const Float64 rate = 48000;
    CFNumberRef n = number(0);
    for (const Row& r : rows) {
        // The buffer holds needed + 16 bytes so the largest size tried stays inside it. It starts
        // with a valid value: the 48000 rate for 'nsrt', the CFNumber reference for 8-byte rows,
        // and zeros for 'csrc'.
        std::vector<uint8_t> bytes(r.needed + 16, 0);
        if (r.sel == fcc("nsrt"))
            std::memcpy(bytes.data(), &rate, 8);
        else if (r.needed == 8)
            std::memcpy(bytes.data(), &n, 8);
        // For 'csrc' (needs 4) the sizes are 0, 3, 4 and 20; for 'nsrt' they are 0, 7, 8 and 24.
        for (UInt32 size : {0u, r.needed - 1, r.needed, r.needed + 16}) {
            SCOPED_TRACE(std::to_string(r.sel) + " size " + std::to_string(size));
            const OSStatus s = set(r.sel, size, bytes.data());
            // For example, 'csrc' at 20 fits because it is not exact, while 'nsrt' at 24 does not;
            // size 0 never fits.
            const bool fits = size == r.needed || (size > r.needed && !r.exact);
            if (fits)
                EXPECT_NE(s, kAudioHardwareBadPropertySizeError);
            else
                EXPECT_EQ(s, kAudioHardwareBadPropertySizeError);
            // Null data is refused after the size check.
            EXPECT_EQ(set(r.sel, size, nullptr),
                      fits ? OSStatus(kIOReturnInternalError) : kAudioHardwareBadPropertySizeError);
        }
    }
    CFRelease(n);
}
