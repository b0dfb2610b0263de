// The Sorvik map, configuration and name against the Sorvik control-plane
// model, and the requests that make a device leave the bus and come back.
#include "DispatchFixture.h"

#include <string>

#include "abi/AudioSM.h"
#include "driver/engine/desc/ZrConfigurationDescriptor.h"
#include "platform/base/HXLog.h"

namespace {

using namespace dispatchtest;
using hx::usb::devices::SorvikModel;

// Fixed eight-byte UID given to every model built here; the published property, the read at start
// and request 67 are all compared against it.
constexpr std::array<uint8_t, 8> kUID = {1, 2, 3, 4, 5, 6, 7, 8};

// Builds a high-speed Sorvik model of the given product, at release 0x0100 unless another is
// given, with the test UID and the name "Studio A"; Device plugs it in and holds the shared model.
std::shared_ptr<SorvikModel> sorvik(uint16_t product, uint16_t release = 0x0100) {
    return std::make_shared<SorvikModel>(
        uint8_t(kUSBHostConnectionSpeedHigh),
        hx::usb::devices::HX5100Identity{kSorvikVendorID, product, release, "S", "P", "1"}, kUID,
        "Studio A");
}

// Uses one product from each generation: the UID and name read at start are published as
// properties and returned by requests 67 and 70.
TEST(Sorvik, UIDAndNameAreReadAtStartAndPublished) {
    for (uint16_t product : {kSorvikFarlane1ProductIDs[0], kSorvikFarlane2ProductIDs[6]}) {
        SCOPED_TRACE(product);
        Device d(sorvik(product));
        ASSERT_TRUE(d.svc);
        EXPECT_EQ(d.bytesProperty("SorvikUID"), std::vector<uint8_t>(kUID.begin(), kUID.end()));
        // The name property is the full 32-byte field, so the string compare depends on the NUL
        // that follows "Studio A" inside it.
        auto name = d.bytesProperty("SorvikDeviceName");
        ASSERT_EQ(name.size(), 32u);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(name.data())), "Studio A");
        QN_Dispatch uid = Device::record(67);
        EXPECT_EQ(d.call(uid), kIOReturnSuccess);
        EXPECT_EQ(std::memcmp(&uid.data, kUID.data(), 8), 0);
        QN_Dispatch n = Device::record(70);
        // Filling 40 bytes with 0x77 first shows how far the reply writes: byte 32 comes back as
        // the terminator and byte 33 keeps the fill, so the reply covers 33 bytes and no more.
        std::memset(&n.data, 0x77, 40);
        EXPECT_EQ(d.call(n), kIOReturnSuccess);
        EXPECT_EQ(std::string(n.data.cString), "Studio A");
        EXPECT_EQ(uint8_t(n.data.cString[32]), 0);
        EXPECT_EQ(uint8_t(n.data.cString[33]), 0x77);
    }
}

// An audio client's own ring, laid out by the kernel at attach (Req 2), has
// the extra bytes per frame of the device it serves: 2 on the first
// generation, 4 on the later products, none elsewhere. Seen through the
// user's own mapping.
TEST(Sorvik, ClientRingExtraBytesFollowTheProduct) {
    // Expected extra bytes per frame by vendor and product; the last row, the Korvex HX5100,
    // carries none.
    struct Case {
        uint16_t vendor, product;
        uint32_t extra;
    } cases[] = {
        {kSorvikVendorID, kSorvikFarlane1ProductIDs[0], 2},
        {kSorvikVendorID, kSorvikFarlane1ProductIDs[3], 2},
        {kSorvikVendorID, kSorvikFarlane2ProductIDs[0], 4},
        {kSorvikVendorID, kSorvikFarlane2ProductIDs[6], 4},
        {kKorvexVendorID, kKorvexHX5100ProductID, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.product);
        Device d(std::make_shared<SorvikModel>(
            uint8_t(kUSBHostConnectionSpeedHigh),
            hx::usb::devices::HX5100Identity{k.vendor, k.product, 0x0100, "S", "P", "1"}, kUID,
            "Studio A"));
        ASSERT_TRUE(d.svc);
        d.openNoUpdater();
        // Opens a user client of type 0 on the service and takes its connection, through which the
        // ring is mapped and the attach request is sent.
        IOUserClient* a = d.user.open(d.svc.svc, 0);
        ASSERT_NE(a, nullptr);
        const io_connect_t conn = d.user.connection(a);
        mach_vm_address_t ring = 0;
        mach_vm_size_t size = 0;
        // Memory type 5 of the connection is mapped into the test's address space; ring receives
        // its address and size its length.
        ASSERT_EQ(hx::kern::connectionMap(conn, 5, &ring, &size), kIOReturnSuccess);
        // Request 2 with a frame size of 512 goes in and comes back in the same record through
        // selector 0; this call lays out the client's ring.
        OSXDispatch rec{};
        rec.iReq = 2;
        rec.frameSize = 512;
        size_t outSize = sizeof rec;
        hx::kern::ConnectionCall call;
        call.structInput = &rec;
        call.structInputSize = sizeof rec;
        call.structOutput = &rec;
        call.structOutputSize = &outSize;
        ASSERT_EQ(hx::kern::connectionCall(conn, 0, call), kIOReturnSuccess);
        // The header is read with acquire loads through the user mapping, the view a client
        // process would have.
        auto* user = reinterpret_cast<AudioSM*>(ring);
        const uint32_t perFrame =
            audiosm::load32(AUDIOSM_CAT(user, AudioSM, mExtraBytesPerFrame), __ATOMIC_ACQUIRE);
        const uint32_t total =
            audiosm::load32(AUDIOSM_CAT(user, AudioSM, mExtraBytes), __ATOMIC_ACQUIRE);
        EXPECT_EQ(perFrame, k.extra);
        // The total depends on the ring's frame count, so only its relation to the per-frame value
        // is checked: it is zero exactly when the per-frame count is zero, and otherwise a whole
        // multiple of it. The divisor falls back to 1 so the zero case does not divide by zero.
        EXPECT_EQ(total == 0, k.extra == 0);
        EXPECT_EQ(total % (k.extra ? k.extra : 1), 0u);
        EXPECT_EQ(d.dev->clientRingExtraBytes(), k.extra);
    }
}

TEST(Sorvik, AStalledReadGivesZeros) {
    Rig pre; // faults belong to the port: armed before the plug
    auto model = sorvik(kSorvikFarlane1ProductIDs[1]);
    // Registers a driver personality for this product so the service matches it when plugged.
    OSDictionary* p =
        ZrMakeDriverPersonality(kSorvikVendorID, kSorvikFarlane1ProductIDs[1], nullptr);
    hx::kern::addPersonality(p);
    p->release();
    hx::usb::RequestMatch m;
    // Vendor device-to-host requests (type 0xC0) with value and index 0, numbered 0 and then 1,
    // are both stalled; the checks below show the start leaves the UID all zero and the name empty
    // while the service still comes up.
    m.requestType = 0xC0;
    m.index = 0;
    m.value = 0;
    m.request = 0;
    pre.bus().addFault(1, m, hx::usb::Fault::stall());
    m.request = 1;
    pre.bus().addFault(1, m, hx::usb::Fault::stall());
    const uint8_t port = pre.plug(model);
    ServiceRef svc = pre.service(port);
    ASSERT_TRUE(svc);
    EXPECT_EQ(std::vector<uint8_t>(svc->getDevice()->getSorvikUID(),
                                   svc->getDevice()->getSorvikUID() + 8),
              std::vector<uint8_t>(8, 0));
    EXPECT_EQ(svc->getDevice()->getSorvikDeviceName()[0], 0);
    svc.reset();
    pre.unplug(port);
}

TEST(Sorvik, TheNameIsSentStoredAndAnnounced) {
    Device d(sorvik(kSorvikFarlane1ProductIDs[2]));
    ASSERT_TRUE(d.svc);
    // 31 characters plus the terminator fill the 32-byte field exactly, the longest name accepted.
    const std::string longest(31, 'n');
    QN_Dispatch set = Device::record(71);
    std::memcpy(set.data.cString, longest.c_str(), 32);
    d.model->clearTrace();
    EXPECT_EQ(d.call(set), kIOReturnSuccess);
    // Exactly one host-to-device vendor request (type 0x40, request 1) carrying all 32 bytes of
    // the field reaches the model, which then holds the new name.
    EXPECT_EQ(requestsOf(*d.model), (std::vector<Req>{{0x40, 1, 0, 0, 32}}));
    EXPECT_EQ(static_cast<SorvikModel&>(*d.model).name(), longest);
    // Once the device accepts the name, the last state record announces the change.
    EXPECT_EQ(d.stateCodes().back(), uint32_t(STC_SorvikNameChanged));
    // 32 characters or none: nothing sent.
    for (size_t length : {size_t(32), size_t(0)}) {
        // A 32-character fill leaves no room for the terminator and a zero length is empty; both
        // are refused with BadArgument before any request is sent.
        QN_Dispatch bad = Device::record(71);
        std::memset(bad.data.cString, 'q', length);
        d.model->clearTrace();
        EXPECT_EQ(d.call(bad), kIOReturnBadArgument);
        EXPECT_TRUE(d.model->trace().empty());
    }
    // A failed send: success, the name kept, no state change.
    hx::usb::RequestMatch m;
    m.requestType = 0x40;
    m.request = 1;
    // Stalls host-to-device request 1 on this device's port so the next name send fails on the
    // bus.
    d.rig.bus().addFault(d.port, m, hx::usb::Fault::stall());
    const size_t states = d.stateCodes().size();
    QN_Dispatch other = Device::record(71);
    std::strcpy(other.data.cString, "Other");
    // The call still reports success, yet the stored name stays the 31 characters and no state
    // record is added, so the name is stored and announced only after the device accepts it.
    EXPECT_EQ(d.call(other), kIOReturnSuccess);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(d.dev->getSorvikDeviceName())), longest);
    EXPECT_EQ(d.stateCodes().size(), states);
}

TEST(Sorvik, TheMapGoesToTheInputThenTheOutputInterfaceOnMapCapableProductsOnly) {
    // The first generation configures only from its own descriptors, which
    // the model does not have: the streaming interfaces a configuration
    // would choose are chosen here.
    Device d(sorvik(kSorvikFarlane1ProductIDs[3]));
    ASSERT_TRUE(d.svc);
    ZrConfigurationDescriptor* config = d.dev->getConfigurationDescriptor(0);
    ASSERT_NE(config, nullptr);
    d.dev->getConfigurations().mpInInterface = config->findAudioStreamingInInterface();
    d.dev->getConfigurations().mpOutInterface = config->findAudioStreamingOutInterface();
    // mapOrder lists the interface numbers the model received maps for, one entry per map;
    // counting from its size before the call isolates this request's entries.
    auto& model = static_cast<SorvikModel&>(*d.model);
    const auto before = model.mapOrder().size();
    QN_Dispatch set = Device::record(66);
    for (int i = 0; i < 8; ++i) {
        // Input entries carry 0x100 above the channel index so the test can tell what reaches the
        // device from what the driver keeps; the outputs are reversed.
        set.data.cQN_Sorvik_ChannelMap.mEInputMap[i] = 0x100 + i;
        set.data.cQN_Sorvik_ChannelMap.mEOutputMap[i] = 7 - i;
    }
    EXPECT_EQ(d.call(set), kIOReturnSuccess);
    auto order = model.mapOrder();
    ASSERT_EQ(order.size(), before + 2);
    // Interface 2 receives its map before interface 1: the input before the output.
    EXPECT_EQ(order[before], 2); // the input interface
    EXPECT_EQ(order[before + 1], 1);
    // The model holds only the low byte of each input entry (0x100 + i arrives as i), and the
    // output map in its reversed order.
    EXPECT_EQ(model.channelMap(2), (std::vector<uint8_t>{0, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(model.channelMap(1), (std::vector<uint8_t>{7, 6, 5, 4, 3, 2, 1, 0}));
    // The published mapping is 84 bytes: 48000 as a u32 at offset 0, 2 at offset 4, and the first
    // input entry at full width, 0x100, at offset 20.
    auto mapping = d.bytesProperty("SorvikMapping");
    ASSERT_EQ(mapping.size(), 84u);
    EXPECT_EQ(qnReadU32(mapping.data(), 0), 48000u);
    EXPECT_EQ(qnReadU32(mapping.data(), 4), 2u);
    EXPECT_EQ(qnReadU32(mapping.data(), 20), 0x100u);
    EXPECT_EQ(d.stateCodes().back(), uint32_t(STC_SorvikChannelMapChanged));
    // Request 65 reads the map back with the full value, 0x103 for input 3, not the byte the
    // device holds.
    QN_Dispatch get = Device::record(65);
    EXPECT_EQ(d.call(get), kIOReturnSuccess);
    EXPECT_EQ(get.data.cQN_Sorvik_ChannelMap.mEInputMap[3], 0x103);
}

TEST(Sorvik, TheHX5100TakesNoMap) {
    // A default Device is an HX5100, which takes no channel map.
    Device d;
    ASSERT_TRUE(d.svc);
    d.model->clearTrace();
    const size_t states = d.stateCodes().size();
    QN_Dispatch set = Device::record(66);
    set.data.cQN_Sorvik_ChannelMap.mEInputMap[0] = 5;
    // The request still succeeds, but nothing goes on the bus, no mapping property appears, no
    // state record is added, and the reply comes back with the input entry cleared to zero.
    EXPECT_EQ(d.call(set), kIOReturnSuccess);
    EXPECT_TRUE(d.model->trace().empty());
    EXPECT_TRUE(d.bytesProperty("SorvikMapping").empty());
    EXPECT_EQ(d.stateCodes().size(), states);
    EXPECT_EQ(set.data.cQN_Sorvik_ChannelMap.mEInputMap[0], 0);
}

TEST(Sorvik, ConfigAndMapIsCheckedAgainstTheBandwidthTable) {
    // The table follows the release (below 2: table A); an HX-5100 of
    // release 1 configures on the model.
    auto identity = hx5100Identity();
    identity.release = 1;
    Device d(std::make_shared<HX5100Model>(uint8_t(kUSBHostConnectionSpeedHigh), identity));
    ASSERT_TRUE(d.svc);
    d.openNoUpdater();
    // Starts a 48 kHz stereo 24-bit stream so a configuration is in force before each request is
    // checked.
    ASSERT_TRUE(d.stream(stereo24(48000)));
    // Each requested configuration is paired with the result the release-1 table gives; only the
    // stereo 48 kHz row passes, and it is the configuration already running.
    struct Case {
        QN_DeviceConfiguration c;
        IOReturn result;
    } cases[] = {
        {{48000, 2, 24, 2, 24}, kIOReturnSuccess},
        {{48000, 8, 24, 2, 24}, kIOReturnBadArgument}, // 65535 in
        {{48000, 9, 16, 2, 16}, kIOReturnBadArgument}, // no row for 9
        {{0, 2, 24, 2, 24}, kIOReturnBadArgument},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.c.numInputs);
        QN_Dispatch rec = Device::record(68);
        rec.data.cQN_Sorvik_ConfigAndMap.cConfig = c.c;
        EXPECT_EQ(d.call(rec), c.result);
        // The union holds the configuration in force.
        EXPECT_EQ(rec.data.cQN_Sorvik_ConfigAndMap.cConfig.numInputs, 2u);
        EXPECT_EQ(rec.data.cQN_Sorvik_ConfigAndMap.cConfig.samplerate, 48000u);
        EXPECT_EQ(d.dev->getCurrentSettings().InChannels, 2u);
        EXPECT_TRUE(d.dev->isStreamingStarted());
    }
}

TEST(Sorvik, AnAcceptedConfigAndMapReconfiguresTheHX5100AndRestarts) {
    Device d;
    ASSERT_TRUE(d.svc);
    d.openNoUpdater();
    // The device streams stereo 24-bit at 48 kHz first, so the accepted 96 kHz request has to
    // reconfigure a running stream and restart it.
    ASSERT_TRUE(d.stream(stereo24(48000)));
    const size_t states = d.stateCodes().size();
    QN_Dispatch rec = Device::record(68);
    rec.data.cQN_Sorvik_ConfigAndMap.cConfig = {96000, 2, 24, 2, 24};
    EXPECT_EQ(d.call(rec), kIOReturnSuccess);
    EXPECT_EQ(rec.data.cQN_Sorvik_ConfigAndMap.cConfig.samplerate, 96000u);
    EXPECT_TRUE(d.dev->isStreamingStarted());
    auto codes = d.stateCodes();
    // Only state records added since the call are searched for STC_NewConfig, so one left over
    // from the first stream start does not count.
    EXPECT_NE(std::find(codes.begin() + long(states), codes.end(), uint32_t(STC_NewConfig)),
              codes.end());
    // The model itself now runs at the new rate, so the request reached the device and not only
    // the driver's settings.
    EXPECT_EQ(d.model->sampleRate(), 96000u);
}

// The service ends (every client told), and a new one starts on the port.
// The device leaves and comes back on the kernel's queue; the waits are on
// the machine's time (the device's clock), which a loaded host only slows.
void expectReEnumerated(Device& d, ZrKernelDeviceKorvexHX5100* old) {
    // Drains the kernel queue before looking, so the terminate notice has reached the client's
    // records.
    hx::kern::waitQuiet();
    bool told = false;
    for (const QN_StateChange& s : d.stateRecords())
        told |= s.mCode == STC_ServiceTerminates;
    EXPECT_TRUE(told);
    // Polls up to 200 times, sleeping 5 ms each round, until the port carries a service other than
    // the old one; each round drains the queue again so the re-plug can progress.
    for (int i = 0; i < 200 && (!d.rig.service(d.port) || d.rig.service(d.port).svc == old); ++i) {
        IOSleep(5);
        hx::kern::waitQuiet();
    }
    ServiceRef now = d.rig.service(d.port);
    ASSERT_TRUE(now);
    EXPECT_NE(now.svc, old);
    EXPECT_NE(now->getDevice(), nullptr);
}

TEST(ReEnumeration, RequestSeventySixRestartsTheServiceOnItsPort) {
    Device d;
    ASSERT_TRUE(d.svc);
    d.openNoUpdater();
    // Request 42 writes 0x44 into codec 0 register 3 before the re-enumeration, so the end of the
    // test can show the device kept its state across it.
    QN_Dispatch codec = Device::record(42);
    codec.data.cWMCodecRequest = {0, 3, 0x44};
    EXPECT_EQ(d.call(codec), kIOReturnSuccess);
    // The log capture starts before request 76 so the request's log line can be found in the text.
    hx::log::Capture log;
    QN_Dispatch rec = Device::record(76);
    EXPECT_EQ(d.call(rec), kIOReturnSuccess);
    EXPECT_NE(log.text().find("EQN_ReEnumerateDevice\n"), std::string::npos);
    ZrKernelDeviceKorvexHX5100* old = d.svc.svc;
    expectReEnumerated(d, old);
    EXPECT_EQ(d.model->codecRegister(0, 3), 0x44); // the device kept its registers
}

TEST(ReEnumeration, TheReplugCommandIsAcknowledgedThenTheDeviceComesBack) {
    Device d;
    ASSERT_TRUE(d.svc);
    // sendReplugCommand returns true once the device acknowledges; the device then leaves the bus
    // and comes back with a new service.
    EXPECT_TRUE(d.svc->getDevice()->sendReplugCommand());
    expectReEnumerated(d, d.svc.svc);
}

} // namespace
