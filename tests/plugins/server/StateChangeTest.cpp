// The kernel's state changes as the audio server's device takes them: a row
// per code with the kernel requests it sends, the configuration changes it
// asks the host for, the notices the host hears, what it stores and the
// lines it logs; then the decided endings (a wake-up after a broken stream,
// the device leaving the plug-in) and the LX-420's replies.
#include <algorithm>
#include <optional>
#include <string>

#include "platform/base/HXLog.h"
#include "platform/dispatch/Dispatch.h"
#include "plugins/server/OSXAsioRegistry.h"
#include "tests/plugins/server/ServerDeviceFixture.h"
#include "tests/plugins/server/StateChangeOutcomes.h"

using namespace servertest;

namespace {

// Fixture over ServerDevice that hands state-change records straight to the device's handler. It
// filters the scripted service's request log and this device's notices down to the watched ones,
// so each row compares only what the state-change path produced.
class StateChange : public ServerDevice {
public:
    // Builds the record with param1 before the client and param2 after it, then calls the handler
    // directly and synchronously. In these tests, kOwnClient marks a change made by this plug-in
    // and 0x99 marks one from another client.
    void send(UInt32 code, UInt64 client, UInt32 param1 = 0, UInt32 param2 = 0) {
        QN_StateChange change = makeStateChange(code, param1, client, param2);
        device->PropertyNotificationHandler(kQnStateChangeMessage, &change);
    }
    // Keeps the order in which the service saw the requests and drops those isWatchedRequest
    // rejects, so rows can compare exact sequences such as {31, 32}.
    std::vector<UInt32> watchedRequests() {
        std::vector<UInt32> out;
        for (UInt32 r : service->requests())
            if (isWatchedRequest(r)) out.push_back(r);
        return out;
    }
    // Looks only at notices on this device's object ID, in the order they were sent, with
    // unwatched ones removed.
    std::vector<UInt32> watchedNotices() {
        std::vector<UInt32> out;
        for (UInt32 n : notices(id))
            if (isWatchedNotice(n)) out.push_back(n);
        return out;
    }
    // A value the device stored in its preference domain.
    std::optional<UInt32> stored(const char* key) { return servertest::storedValue(key); }
    // Request 35's answer for a control code (the payload word after it).
    void answer35(UInt32 value, IOReturn status = kIOReturnSuccess) {
        // Eight bytes: the first word stays zero and the answer goes in bytes 4 to 7 in native
        // byte order, so answer35(3) puts a 3 in the second word.
        std::vector<uint8_t> payload(8, 0);
        std::memcpy(payload.data() + 4, &value, 4);
        // Assigning into the standing map replaces any earlier answer for 35. That answer then
        // serves every later 35, which is why the "rates differ" row can expect two 35 requests
        // with the same value.
        service->script([&](KernelScript& s) { s.standing[35] = {status, payload, false, 0}; });
    }
    // Overwrites the kernel area's channel settings. Rows named "changed" or "rates differ" rely
    // on this so the device reads settings other than its own on the next 33.
    void newKernelSettings() { area->mChannelSettings = QnChannelSettings{44100, 2, 24, 2, 24, 0}; }
};

// One table row: the code and whether this plug-in sent it, then an optional setup that runs after
// the host is up and before the call log is cleared. After that come the expected requests,
// requested configuration actions and watched notices, and a log fragment; a null line means the
// log is not checked.
struct Row {
    const char* name;
    UInt32 code;
    bool own;
    std::function<void(StateChange&)> setup;
    std::vector<UInt32> requests;
    std::vector<UInt64> actions;
    std::vector<UInt32> notices;
    const char* line;
    // The host performs a requested change on a thread of its own, so the
    // change's requests may come before or after the handler's later ones:
    // only which requests were made is fixed, and the handler's first.
    bool hostInterleaves = false;
};

// A row whose outcome is the one the whole-stack table expects too.
Row shared(const char* name, UInt32 code, bool own, std::function<void(StateChange&)> setup,
           const StateOutcome& expect) {
    // Copies the expected lists and line out of the shared outcome. hostInterleaves keeps its
    // false default, so these rows compare their requests in exact order.
    return {name,           code,           own,        std::move(setup), expect.requests,
            expect.actions, expect.notices, expect.line};
}

} // namespace

TEST_F(StateChange, ARowPerCode) {
    const std::vector<Row> rows = {
        {"code 1 does nothing", 1, false, nullptr, {}, {}, {}, nullptr},
        {"code 57 does nothing", 57, false, nullptr, {}, {}, {}, nullptr},
        shared("2 broken stream: 31, 100 ms, 32, then a wake-up", 2, false, nullptr,
               outcome::streamBroken()),
        {"2 with 31 failing skips 32",
         2,
         false,
         [](StateChange& t) {
             // An error on 31 makes the handler skip 32, yet the row still expects the wake-up to
             // be requested and the STC_STREAM_BROKEN line to be logged.
             t.service->script([](KernelScript& s) {
                 s.standing[31] = {kIOReturnError, {}, false, 0};
             });
         },
         {31},
         {kQnConfigWakeUp},
         {},
         "STC_STREAM_BROKEN"},
        {"3 unchanged: no change",
         3,
         false,
         nullptr,
         {},
         {},
         {},
         "QnASPlugInDevice received STC_NewConfig: no change\n"},
        {"3 changed by another client: change 4",
         3,
         false,
         [](StateChange& t) { t.newKernelSettings(); },
         {33},
         {kQnConfigChangeNewConfig},
         {},
         nullptr},
        {"3 changed by this plug-in: nothing",
         3,
         true,
         [](StateChange& t) { t.newKernelSettings(); },
         {},
         {},
         {},
         nullptr},
        {"11 client attached: running state", 11, false, nullptr, {}, {}, {}, nullptr},
        {"12 client detached: running state", 12, false, nullptr, {}, {}, {}, nullptr},
        shared("13 not suspended: no wake-up first", 13, false, nullptr, outcome::streamBroken()),
        {"13 suspended: a wake-up, then as 2",
         13,
         false,
         [](StateChange& t) { t.device->setStreamingSuspended(true); },
         {31, 32},
         {kQnConfigWakeUp, kQnConfigWakeUp},
         {},
         "STC_STREAM_BROKEN"},
        shared("34 user configuration", 34, false, nullptr, outcome::userConfiguration()),
        {"34 with 33 failing: no notice",
         34,
         false,
         [](StateChange& t) {
             // An error on 33 ends the 34 path right after the request: the row expects no action
             // and no notice.
             t.service->script([](KernelScript& s) {
                 s.standing[33] = {kIOReturnError, {}, false, 0};
             });
         },
         {33},
         {},
         {},
         nullptr},
        shared("35 control panel", 35, false, nullptr, outcome::noticeOnly("QvLC")),
        shared("36 device status", 36, false, nullptr, outcome::noticeOnly("QvFC")),
        shared("38 foot switch mode", 38, false, nullptr, outcome::noticeOnly("QvFC")),
        shared("39 foot switch protocol", 39, false, nullptr, outcome::noticeOnly("QvFC")),
        shared("40 settings stored", 40, false, nullptr, outcome::settingsStored()),
        shared("41 routing matrix stored", 41, false, nullptr, outcome::settingsStored()),
        shared("42 reverb buffers stored", 42, false, nullptr, outcome::settingsStored()),
        shared("48 mixer", 48, false, nullptr, outcome::noticeOnly("QvMC")),
        shared(
            "49 from another client: change 8, mode stored", 49, false,
            [](StateChange& t) { t.answer35(3); }, outcome::digitalOutModeFromAnother()),
        {"49 from this plug-in: no change 8",
         49,
         true,
         [](StateChange& t) { t.answer35(3); },
         {35},
         {},
         {},
         "STC_DigiOutModeChanged"},
        {"50 from this plug-in: only the preferences",
         50,
         true,
         [](StateChange& t) { t.answer35(1); },
         {35},
         {},
         {},
         "STC_SampleCkSrcChanged\n"},
        shared(
            "50 from another client, rates equal: change 9 (the kernel's source read twice) "
            "then 'csrc'",
            50, false, [](StateChange& t) { t.answer35(1); }, outcome::clockSourceFromAnother()),
        {"50 from another client, rates differ: change 4",
         50,
         false,
         [](StateChange& t) {
             // Both reads of 35 answer 1 and the kernel's settings change, so the handler asks for
             // change 4. The trailing true lets the 33 from the host's thread fall anywhere after
             // the first 35.
             t.answer35(1);
             t.newKernelSettings();
         },
         {35, 35, 33},
         {kQnConfigChangeNewConfig},
         {},
         nullptr,
         true},
        shared(
            "50 with 35 failing: no change 9", 50, false,
            [](StateChange& t) { t.answer35(0, kIOReturnError); }, outcome::clockSourceUnread()),
        shared("52 start-up finished: change 4", 52, false, nullptr, outcome::initComplete()),
        shared("53 mixer buffer stored", 53, false, nullptr, outcome::settingsStored()),
        shared("55 digital output selector", 55, false, nullptr, outcome::noticeOnly("QnOS")),
        shared("56 routing", 56, false, nullptr, outcome::noticeOnly("QvRt")),
    };
    // The fixture's set-up already started an HX-5100 for the first row. Each later row tears that
    // down, drops the host and starts a fresh device, so no stored value, script or suspension
    // carries over from an earlier row.
    bool first = true;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (!first) {
            TearDown();
            host.reset();
            start(kKorvexVendorID, kKorvexHX5100ProductID);
        }
        first = false;
        // Without this host the requested changes would only be queued, as the wake-up test below
        // shows, and the rows could not observe performed effects such as 33 after change 4.
        serverHost();
        if (row.setup) row.setup(*this);
        // Cleared after setup so the requests made while starting or scripting do not count
        // against the row.
        service->clearCalls();
        // Captures only what is logged from here to the end of this iteration, which is the one
        // send below.
        hx::log::Capture log;
        send(row.code, row.own ? kOwnClient : 0x99);
        EXPECT_EQ(requestedActions(), row.actions);
        std::vector<UInt32> requests = watchedRequests();
        // For interleaving rows, the first request must match and the rest must match as a
        // multiset. For example, {35, 33, 35} passes against {35, 35, 33}, but {33, 35, 35} fails
        // on its first element.
        if (row.hostInterleaves && !requests.empty() && !row.requests.empty()) {
            EXPECT_EQ(requests.front(), row.requests.front());
            std::vector<UInt32> expected = row.requests;
            std::sort(requests.begin(), requests.end());
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(requests, expected);
        } else {
            EXPECT_EQ(requests, row.requests);
        }
        EXPECT_EQ(watchedNotices(), row.notices);
        // The match is a substring search, so a bare name such as STC_STREAM_BROKEN passes
        // whatever text surrounds it in the log.
        if (row.line) {
            EXPECT_NE(log.text().find(row.line), std::string::npos) << log.text();
        }
    }
}

TEST_F(StateChange, AnInactiveDeviceIgnoresEveryChange) {
    serverHost();
    // Deactivate is called through the base class; after that call the handler must ignore every
    // state change.
    device->QnASPlugInObject::Deactivate();
    service->clearCalls();
    // In the table above, codes 2, 3, 13, 34, 35, 50 and 52 each yield a request, an action or a
    // notice when the device is active. Here they must yield none.
    for (UInt32 code : {2u, 3u, 13u, 16u, 34u, 35u, 50u, 52u})
        send(code, 0x99);
    EXPECT_TRUE(service->requests().empty());
    EXPECT_TRUE(requestedActions().empty());
    EXPECT_TRUE(watchedNotices().empty());
}

TEST_F(StateChange, AFarlaneOneKeepsItsConfigurationInHostStorageAfterAChange) {
    // After the change is handled, a first-generation Farlane stores the
    // configuration and map the kernel last reported under its device
    // state; the HX-5100 stores no such record.
    QN_Sorvik_ConfigAndMap held{};
    // A record the kernel would report: 44100 Hz, 4 inputs and 6 outputs at 24 bits. A
    // byte-for-byte compare of the round trip then checks every field.
    held.cConfig = QN_DeviceConfiguration{44100, 4, 24, 6, 24};
    for (int k = 0; k < 8; ++k) {
        // The input map reverses the first four channels (3, 2, 1, 0) and the output map is the
        // identity over six. All other slots hold kNoChannel.
        held.cMap.mEInputMap[k] = k < 4 ? 3 - k : QN_Sorvik_ChannelMap::kNoChannel;
        held.cMap.mEOutputMap[k] = k < 6 ? k : QN_Sorvik_ChannelMap::kNoChannel;
    }
    const struct {
        const char* name;
        UInt16 vendor, product;
        bool stored;
    } rows[] = {
        {"HX-5100", kKorvexVendorID, kKorvexHX5100ProductID, false},
        {"Farlane-1", kSorvikVendorID, kSorvikFarlane1ProductIDs[0], true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // TearDown runs before start even for the first row, because the fixture has already
        // started a device.
        TearDown();
        host.reset();
        start(row.vendor, row.product);
        serverHost();
        // The kernel's configuration and map (control code 69).
        std::vector<uint8_t> payload(4 + sizeof held);
        const UInt32 code = 69;
        std::memcpy(payload.data(), &code, 4);
        std::memcpy(payload.data() + 4, &held, sizeof held);
        service->script([&](KernelScript& s) {
            s.standing[35] = {kIOReturnSuccess, payload, false, 0};
        });
        // The record is read once while the standing answer is present; after that the answer is
        // dropped, so no later 35 in this row receives it.
        device->logic().updateSorvikConfigAndMap();
        service->script([](KernelScript& s) { s.standing.erase(35); });
        char key[8];
        std::memcpy(key, device->farlaneState(), 8);
        QN_Sorvik_ConfigAndMap back{};
        // Reading the record alone stores nothing. The expectation after the send shows that
        // storing happens only while a state change is handled.
        EXPECT_FALSE(device->getStoredSorvikConfigAndMapping(back, key));
        // Code 1 makes no request, action or notice in the table, so any record stored here comes
        // from the common handling of every change.
        send(1, 0x99); // a change with nothing else to do
        const bool found = device->getStoredSorvikConfigAndMapping(back, key);
        EXPECT_EQ(found, row.stored);
        if (found) {
            EXPECT_EQ(std::memcmp(&back, &held, sizeof back), 0);
        }
    }
}

TEST_F(StateChange, AChangeOfAnotherSizeOrWithoutARecordIsIgnored) {
    serverHost();
    service->clearCalls();
    QN_StateChange change = makeStateChange(35, 0, 0x99, 0);
    // The size field is set to 32 instead of the record's own size. This record and the null
    // argument below must both be rejected, although code 35 otherwise yields a notice.
    change.mSize = 32;
    device->PropertyNotificationHandler(kQnStateChangeMessage, &change);
    device->PropertyNotificationHandler(kQnStateChangeMessage, nullptr);
    EXPECT_TRUE(watchedNotices().empty());
}

TEST_F(StateChange, ABrokenStreamSilencesTheOutputUntilTheWakeUpIsPerformed) {
    serverHost();
    // IO is started first so that writes go through the output path the broken stream affects.
    device->StartIO();
    // 64 * 6 bytes filled with 0x40, so a silenced write shows up as zeros in the caller's buffer.
    std::vector<uint8_t> out(64 * 6, 0x40);
    send(STC_STREAM_BROKEN, 0x99);
    EXPECT_EQ(performedActions(), std::vector<UInt64>{kQnConfigWakeUp});
    // Performed: the host's output reaches the ring again.
    EXPECT_EQ(device->WriteOutputData(64, 0, out.data()), 0);
    EXPECT_EQ(out[0], 0x40);
    device->StopIO();
}

TEST_F(StateChange, WhileTheWakeUpWaitsTheOutputIsSilent) {
    device->StartIO();
    // No host: the request is queued but never performed.
    send(STC_SystemWakeUp, 0x99);
    std::vector<uint8_t> out(64 * 6, 0x40);
    EXPECT_EQ(device->WriteOutputData(64, 0, out.data()), 0);
    // The device is still waiting for its wake-up, so all 384 bytes (64 * 6) of the caller's
    // buffer are zeroed.
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0; }));
    device->StopIO();
}

TEST_F(StateChange, WolfsonRegisterMirror) {
    struct Case {
        UInt32 codec;
        UInt32 reg;
        UInt32 value;
        bool phono0, phono1;
    };
    const Case cases[] = {
        {1, 21, 0x0002, false, true},
        {0, 21, 0x0003, true, true},
        {0, 21, 0x0001, false, true},
        {1, 7, 0x0002, false, true}, // another register leaves the flags
    };
    // Nothing is reset between cases, so each case's expectations include the flags left by
    // earlier cases. That is how the last case shows register 7 leaving codec 1's flag true.
    for (const Case& c : cases) {
        // The second parameter carries the register in the high 16 bits and the value in the low
        // 16. For example, register 21 with value 3 gives 0x00150003.
        send(STC_ChangeWolfson, 0x99, c.codec, (c.reg << 16) | c.value);
        EXPECT_EQ(device->logic().phonoFlag(0), c.phono0) << c.reg << " " << c.value;
        EXPECT_EQ(device->logic().phonoFlag(1), c.phono1) << c.reg << " " << c.value;
        // Every register is stored under its codec and number, for example WolfsonRegister_1_7 for
        // the last case.
        const std::string key =
            "WolfsonRegister_" + std::to_string(c.codec) + "_" + std::to_string(c.reg);
        EXPECT_EQ(stored(key.c_str()), std::optional<UInt32>(c.value)) << key;
    }
}

TEST_F(StateChange, DigitalOutModeAndClockSourceStores) {
    serverHost();
    // 49 stores the kernel's answer; a failed request stores nothing.
    answer35(5);
    send(STC_DigiOutModeChanged, kOwnClient);
    EXPECT_EQ(stored("DigitalOutMode"), std::optional<UInt32>(5));
    answer35(0, kIOReturnError);
    send(STC_DigiOutModeChanged, 0x99);
    EXPECT_EQ(stored("DigitalOutMode"), std::optional<UInt32>(5));
    // The own-client send asked for nothing, so the single change 8 comes from the failing send
    // from another client. That send still asks for the change even though it stores nothing.
    EXPECT_EQ(performedActions(), std::vector<UInt64>{kQnConfigChangeDigitalOutMode});
    // 50 from this plug-in: the preferences take the kernel's source, the
    // stored one stays.
    const UInt32 before = device->clockSource();
    answer35(2);
    send(STC_SampleCkSrcChanged, kOwnClient);
    EXPECT_EQ(device->clockSource(), before);
    EXPECT_EQ(stored("ClockSource"), std::optional<UInt32>(2));
    // From another client with equal rates: stored once the host performed
    // change 9, which tells 'csrc'.
    answer35(1);
    send(STC_SampleCkSrcChanged, 0x99);
    // performedActions is never cleared in this test, so it now holds change 8 from before plus
    // the new change 9.
    EXPECT_EQ(performedActions(),
              (std::vector<UInt64>{kQnConfigChangeDigitalOutMode, kQnConfigChangeClockSource}));
    // An unfiltered list with one entry shows that none of the earlier sends produced a notice on
    // the device.
    EXPECT_EQ(notices(id), std::vector<UInt32>{fcc("csrc")});
    EXPECT_EQ(device->clockSource(), 1u);
    EXPECT_EQ(stored("ClockSource"), std::optional<UInt32>(1));
    // Failing: nothing stored, no change 9.
    answer35(0, kIOReturnError);
    send(STC_SampleCkSrcChanged, 0x99);
    EXPECT_EQ(device->clockSource(), 1u);
    EXPECT_EQ(stored("ClockSource"), std::optional<UInt32>(1));
    // Still two actions: the failed read requested no change 9.
    EXPECT_EQ(performedActions().size(), 2u);
    // Rates differ: stored at once, then change 4.
    answer35(0);
    newKernelSettings();
    send(STC_SampleCkSrcChanged, 0x99);
    // With differing rates the source is taken at once, before change 4, which is the last action
    // requested.
    EXPECT_EQ(device->clockSource(), 0u);
    EXPECT_EQ(requestedActions().back(), UInt64(kQnConfigChangeNewConfig));
}

TEST_F(StateChange, Lx420RepliesAsATable) {
    struct Case {
        UInt8 mixerMode;
        UInt8 outChannels, inChannels;
        UInt32 userMode;
    };
    // Each case gives the mixer mode from 33 and the expected output channels, input channels and
    // user mode. Mode 7 is expected to give the same layout and user mode as mode 2.
    const Case cases[] = {{1, 6, 4, 1}, {0, 2, 2, 0}, {2, 4, 6, 2}, {7, 4, 6, 2}};
    // The device is restarted as an LX-420 so that its interface layout can change.
    TearDown();
    start(kKorvexVendorID, kKorvexLX420ProductID);
    serverHost();
    // Returns the channel count of the first alternate of the interface with this number in
    // configuration 0, or 0 when no interface has that number.
    auto channels = [&](uint8_t iface) {
        const APIConfigInfo& c = device->deviceInfo().mConfigurations[0];
        for (unsigned i = 0; i < c.mNumInterfaces; ++i)
            if (c.mInterfaces[i].mInterfaceNumber == iface)
                return c.mInterfaces[i].mAlternates[0].mStreaming.mChannels;
        return UInt8(0);
    };
    for (const Case& c : cases) {
        service->script([&](KernelScript& s) {
            // The three-byte answer echoes into the log: 1 as configPending, 0x5A as hex "5A", and
            // the mode in decimal as value1.
            s.standing[33] = {kIOReturnSuccess, {1, 0x5A, c.mixerMode}, false, 0};
        });
        hx::log::Capture log;
        send(STC_ChannelModeChanged, 0x99);
        EXPECT_EQ(channels(1), c.outChannels) << int(c.mixerMode);
        EXPECT_EQ(channels(2), c.inChannels) << int(c.mixerMode);
        EXPECT_EQ(device->userMixerMode(), c.userMode);
        const std::string line = "Req_UserConfigChanged configPending 1 value 5A value1 " +
                                 std::to_string(c.mixerMode) + "\n";
        EXPECT_NE(log.text().find(line), std::string::npos) << log.text();
    }
    // The four sends together leave four watched notices on the device.
    EXPECT_EQ(watchedNotices().size(), 4u);
}

TEST_F(StateChange, FirmwareUpdateModeTakesTheDeviceOutOfThePlugIn) {
    serverHost();
    // A reference of the test's own, so the device can be asked afterwards.
    ASSERT_GT(QnASPlugInObjectMap::RetainObject(device), 0u);
    send(STC_FirmwareUpdateMode, 0x99);
    EXPECT_FALSE(device->IsActive());
    for (const auto& listed : QnASPlugInPlugIn::GetInstance()->CopyDeviceList())
        EXPECT_NE(listed.mDeviceObjectID, id);
    EXPECT_EQ(QnASPlugInObjectMap::CopyObjectByObjectID(id), nullptr);
    EXPECT_EQ(QnASPlugInObjectMap::CopyObjectByObjectID(inStream()), nullptr);
    // Both notices go to the plug-in object, in this order.
    const std::vector<UInt32> expected = {fcc("ownd"), fcc("dev#")};
    EXPECT_EQ(notices(kAudioObjectPlugInObject), expected);
    // Change 10 is asked for; the host finds no device to perform it on.
    const auto changes = serverHost().configurationChanges();
    // Exactly one change is requested, and the host leaves it unperformed because the device was
    // already gone when the host got to it.
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].action, UInt64(kQnConfigChangeFarlaneConfig));
    EXPECT_FALSE(changes[0].performed);
    deviceGone = true;
    // The host is shut down before the test's own reference is released.
    host->shutdown();
    QnASPlugInObjectMap::ReleaseObject(device); // deleted on the global queue
}

// With no plug-in object to leave (its ID finds nothing), code 16 still asks
// the host for change 10; the device stays listed and active.
TEST_F(StateChange, FirmwareUpdateModeWithNoPlugInObjectStillRequestsChange10) {
    serverHost();
    QnASPlugInObject* plugIn = QnASPlugInObjectMap::CopyObjectByObjectID(kAudioObjectPlugInObject);
    ASSERT_NE(plugIn, nullptr);
    // Hidden: the test's reference keeps it, and becomes the map's again.
    QnASPlugInObjectMap::UnmapObject(kAudioObjectPlugInObject, plugIn);
    ASSERT_EQ(QnASPlugInObjectMap::CopyObjectByObjectID(kAudioObjectPlugInObject), nullptr);
    send(STC_FirmwareUpdateMode, 0x99);
    // The actions are copied before remapping so the check sees only what the send requested.
    const std::vector<UInt64> requested = requestedActions();
    ASSERT_TRUE(QnASPlugInObjectMap::MapObject(kAudioObjectPlugInObject, plugIn));
    EXPECT_EQ(requested, std::vector<UInt64>{kQnConfigChangeFarlaneConfig});
    EXPECT_TRUE(device->IsActive());
    // The copy adds a reference; it is released just below when non-null.
    QnASPlugInObject* again = QnASPlugInObjectMap::CopyObjectByObjectID(id);
    EXPECT_EQ(again, device);
    if (again) QnASPlugInObjectMap::ReleaseObject(again);
    EXPECT_TRUE(notices(kAudioObjectPlugInObject).empty());
}

namespace {
void forwardInterest(void* refCon, io_service_t, natural_t type, void* argument) {
    // The refCon is the device passed at registration, and the message type and argument pass
    // through unchanged. The argument is therefore the record the service sent.
    static_cast<QnASPlugInDevice*>(refCon)->PropertyNotificationHandler(type, argument);
}
} // namespace

// From the kernel: the service's messages to its clients reach the device's
// handler on the plug-in's queue, one at a time, in send order.
TEST_F(StateChange, KernelMessagesReachTheHandlerOnThePlugInQueueInOrder) {
    serverHost();
    dispatch_queue_t queue = QnASPlugInPlugIn::GetInstance()->GetDispatchQueue().GetDispatchQueue();
    IONotificationPortRef port = IONotificationPortCreate(kIOMasterPortDefault);
    // Binding the port to the plug-in's queue is what makes the callbacks run there.
    IONotificationPortSetDispatchQueue(port, queue);
    QnASPlugInIOKitIterator it(IOServiceMatching("ScriptedKernelService"));
    // The first matching entry; it is released at the end together with the notification.
    io_object_t entry = it.Next();
    io_object_t note = 0;
    ASSERT_EQ(IOServiceAddInterestNotification(port, entry, kIOGeneralInterest, &forwardInterest,
                                               device, &note),
              KERN_SUCCESS);
    service->clearCalls();
    // In the table, 35, 55, 56 and 48 each give one notice, 2 gives the wake-up with requests 31
    // and 32, and 1 gives nothing. The expected notices therefore follow send order.
    for (UInt32 code : {35u, 2u, 55u, 56u, 48u, 1u}) {
        QN_StateChange change = makeStateChange(code, 0, 0x99, 0);
        service->messageClients(kQnStateChangeMessage, &change, sizeof change);
    }
    // Waits until the queue has run every delivered message, so the checks below see all six.
    hx::dispatch::drain(queue);
    const std::vector<UInt32> expected = {fcc("QvLC"), fcc("QnOS"), fcc("QvRt"), fcc("QvMC")};
    EXPECT_EQ(watchedNotices(), expected);
    EXPECT_EQ(performedActions(), std::vector<UInt64>{kQnConfigWakeUp});
    EXPECT_EQ(watchedRequests(), (std::vector<UInt32>{31, 32}));
    IOObjectRelease(note);
    IONotificationPortDestroy(port);
    IOObjectRelease(entry);
}
