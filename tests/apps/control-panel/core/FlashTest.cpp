// The flash settings image: its bytes and checksum, and its transfer to the
// model's flash with the HAL bridge streaming, including the failures a
// device and a bus can produce and an unplug in the middle.
#include <atomic>
#include <random>
#include <thread>

#include "abi/QN_RequestCodes.h"
#include "platform/base/HXClock.h"
#include "platform/base/MacErrors.h"
#include "tests/apps/control-panel/core/PanelFixture.h"

namespace hx::panel::test {
namespace {

using hx::usb::devices::HX5100Model;

// Reads four bytes as one big-endian 32-bit word; the image tests use it to sum the image word by
// word and to read the rate field back.
uint32_t be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

TEST(FlashImage, AnEmptyImageAt48kHzEndsWithTheSettingsAndItsChecksum) {
    const std::vector<uint8_t> reverbs(1536, 0), mixer(64, 0);
    // With zero reverbs and mixer, the only non-zero fields are the rate (48000), monMix 0x3FFF
    // and bitmap 0x000C, so the whole checksum lands in the last four bytes of the 2048-byte
    // image.
    const FlashImage image = buildFlashImage(reverbs.data(), mixer.data(), 0x3FFF, 12, 48000);
    const std::vector<uint8_t> tail(image.begin() + 2032, image.end());
    // Tail layout: rate 0x0000BB80 at 2032, four zero bytes, 3FFF at 2040, 000C at 2042, then
    // checksum C0004474. The words sum to zero mod 2^32: 0x0000BB80 + 0x3FFF000C = 0x3FFFBB8C, and
    // adding 0xC0004474 wraps to 0.
    EXPECT_EQ(tail, (std::vector<uint8_t>{0x00, 0x00, 0xBB, 0x80, 0x00, 0x00, 0x00, 0x00, 0x3F,
                                          0xFF, 0x00, 0x0C, 0xC0, 0x00, 0x44, 0x74}));
    for (size_t i = 0; i < 2032; ++i)
        ASSERT_EQ(image[i], 0) << i;
}

// Runs 50 rounds of random fields from a fixed seed, so any failing round reproduces; each round
// checks both the checksum rule and where every field sits.
TEST(FlashImage, AnyInputsSumToZeroWithTheGapsZero) {
    std::mt19937 random(51);
    for (int round = 0; round < 50; ++round) {
        std::vector<uint8_t> reverbs(1536), mixer(64);
        for (uint8_t& b : reverbs)
            b = uint8_t(random());
        for (uint8_t& b : mixer)
            b = uint8_t(random());
        const uint16_t monMix = uint16_t(random()), bitmap = uint16_t(random());
        // Any 32-bit value is accepted here, because buildFlashImage stores the rate without
        // checking it; refusing unknown rates is left to the save path tested further down.
        const uint32_t rate = random();
        const FlashImage image =
            buildFlashImage(reverbs.data(), mixer.data(), monMix, bitmap, rate);
        uint32_t sum = 0;
        // The sum is kept in uint32_t so it wraps mod 2^32, which is the arithmetic the checksum
        // word is chosen to cancel.
        for (size_t at = 0; at < image.size(); at += 4)
            sum += be32(image.data() + at);
        EXPECT_EQ(sum, 0u) << round;
        EXPECT_TRUE(std::equal(reverbs.begin(), reverbs.end(), image.begin()));
        EXPECT_TRUE(std::equal(mixer.begin(), mixer.end(), image.begin() + 1536));
        // Bytes 1600 to 2031 lie between the mixer block and the rate field and must stay zero
        // whatever the inputs.
        for (size_t i = 1600; i < 2032; ++i)
            ASSERT_EQ(image[i], 0) << i;
        for (size_t i = 2036; i < 2040; ++i)
            ASSERT_EQ(image[i], 0) << i;
        EXPECT_EQ(be32(image.data() + 2032), rate);
        // The bytes promote to int before the shift, so the big-endian 16-bit value compares
        // cleanly with the uint16_t.
        EXPECT_EQ(image[2040] << 8 | image[2041], monMix);
        EXPECT_EQ(image[2042] << 8 | image[2043], bitmap);
    }
}

// The HX-5100 noting when each vendor request reached it.
class TimedHX5100 : public HX5100Model {
public:
    using HX5100Model::HX5100Model;
    // Pairs the i-th 0x55 entry of the trace with the i-th time recorded for 0x55 requests. This
    // relies on both lists growing in the same order. Trace entries without a time yet are
    // dropped, so a caller polling from another thread sees only requests whose time is already
    // stored.
    std::vector<std::pair<hx::usb::TraceEntry, uint64_t>> flashRequests() const {
        std::lock_guard<std::mutex> g(mTimesLock);
        std::vector<std::pair<hx::usb::TraceEntry, uint64_t>> out;
        size_t i = 0;
        for (const hx::usb::TraceEntry& t : trace()) {
            if (t.setup.bRequest == 0x55 && i < mTimes.size()) out.push_back({t, mTimes[i]});
            if (t.setup.bRequest == 0x55) ++i;
        }
        return out;
    }
    // Clears the times and the trace together; clearing only one would shift the pairing made by
    // flashRequests.
    void clearTimes() {
        std::lock_guard<std::mutex> g(mTimesLock);
        mTimes.clear();
        clearTrace();
    }

protected:
    // Stamps the time before the base model handles the request, so the time marks when the
    // request arrived rather than when it was answered.
    hx::usb::ControlResult classOrVendorRequest(const StandardUSB::DeviceRequest& setup,
                                                uint8_t* data) override {
        if (setup.bRequest == 0x55) {
            std::lock_guard<std::mutex> g(mTimesLock);
            mTimes.push_back(hx::clock::nowNanos());
        }
        return HX5100Model::classOrVendorRequest(setup, data);
    }

private:
    // Mutable so the const flashRequests can take the lock. It guards mTimes against the unplugger
    // threads below, which read it while requests are still arriving.
    mutable std::mutex mTimesLock;
    std::vector<uint64_t> mTimes;
};

class FlashTransfer : public PanelFixture {
protected:
    hx::harness::HarnessOptions options() const override {
        hx::harness::HarnessOptions o;
        // Installs a TimedHX5100 as the model; timed() casts model() to this type and depends on
        // it.
        o.model = std::make_shared<TimedHX5100>(
            uint8_t(kUSBHostConnectionSpeedHigh),
            hx::usb::devices::HX5100Identity{kKorvexVendorID, kKorvexHX5100ProductID, 0x0100,
                                             "KORVEX AUDIO", "HX5100 USB", "SN0001"});
        return o;
    }
    void SetUp() override {
        PanelFixture::SetUp();
        if (HasFatalFailure()) return;
        for (size_t i = 0; i < reverbs.size(); ++i)
            reverbs[i] = uint8_t(i * 13 + 1);
        for (size_t i = 0; i < mixer.size(); ++i)
            mixer[i] = uint8_t(0x80 + i);
        // The image is built from the same arguments save() passes at its default rate, so the
        // tests can compare flash contents with it byte for byte.
        image = buildFlashImage(reverbs.data(), mixer.data(), 0x2000, 0x000C, 48000);
        // Both roads up and the HAL bridge streaming, as when the panel saves.
        klh_create();
        startUSB();
        klh_open();
        settle();
    }
    // Valid only because options() put a TimedHX5100 in the harness.
    TimedHX5100& timed() { return static_cast<TimedHX5100&>(model()); }
    bool save(uint32_t rate = 48000) {
        return klu_saveSettingsToFirmware(reverbs.data(), mixer.data(), 0x2000, 0x000C, rate);
    }
    // "W124", "R124", ... of the flash requests since the trace was cleared.
    std::vector<std::string> steps() {
        std::vector<std::string> out;
        for (const auto& [t, when] : timed().flashRequests())
            out.push_back((t.setup.bmRequestType == 0x40 ? "W" : "R") +
                          std::to_string(t.setup.wIndex));
        return out;
    }
    // Blocks 124 to 127 at 512 bytes each: 2048 bytes from offset 63488, the four chunks the image
    // is written to.
    std::vector<uint8_t> flashImageBlocks(HX5100Model& m) { return m.flashBytes(124 * 512, 2048); }

    std::array<uint8_t, 1536> reverbs{};
    std::array<uint8_t, 64> mixer{};
    FlashImage image{};
};

TEST_F(FlashTransfer, WritesAndReadsEachBlockPausedAndSuspendsStreamingAround) {
    timed().clearTimes();
    // Counts are read before the save so that only the save's own suspend and resume are checked.
    const uint64_t suspends = controlServed(EQN_SuspendStreaming);
    const uint64_t resumes = controlServed(EQN_ResumeStreaming);
    const uint64_t start = hx::clock::nowNanos();
    EXPECT_TRUE(save());
    EXPECT_EQ(controlServed(EQN_SuspendStreaming), suspends + 1);
    EXPECT_EQ(controlServed(EQN_ResumeStreaming), resumes + 1);
    EXPECT_FALSE(gUSBBridge->isStreamingSuspended());
    EXPECT_EQ(steps(), (std::vector<std::string>{"W124", "R124", "W125", "R125", "W126", "R126",
                                                 "W127", "R127"}));
    // Each write 10 ms after the step before it.
    const auto timed_ = timed().flashRequests();
    uint64_t before = start;
    // Requests come in write/read pairs. The gap is measured from each write back to the previous
    // read, or to `start` for W124, and must be at least 10,000,000 ns.
    for (size_t i = 0; i < timed_.size(); i += 2) {
        EXPECT_GE(timed_[i].second - before, 10'000'000u) << i;
        before = timed_[i + 1].second;
    }
    EXPECT_EQ(flashImageBlocks(model()), std::vector<uint8_t>(image.begin(), image.end()));

    // The same model replugged keeps its flash; a new one is erased.
    unplug(harness->port());
    settle();
    plug(harness->model());
    settle();
    EXPECT_EQ(flashImageBlocks(model()), std::vector<uint8_t>(image.begin(), image.end()));
    // A newly built model shows erased flash (all 0xFF), which sets it apart from the replugged
    // model that kept the image.
    auto fresh = hx5100("SN0009");
    EXPECT_EQ(fresh->flashBytes(124 * 512, 2048), std::vector<uint8_t>(2048, 0xFF));
}

TEST_F(FlashTransfer, SuspensionAnswersItsResultsWhileStreaming) {
    // Shows the result codes the bridge gives: 3 when there is nothing to change, 0 when streaming
    // stops, and 1 when it resumes.
    EXPECT_EQ(gUSBBridge->resumeStreaming(true), 3); // nothing suspended
    EXPECT_EQ(gUSBBridge->stopStreaming(false), 0);
    EXPECT_EQ(gUSBBridge->stopStreaming(false), 3);   // already
    EXPECT_EQ(gUSBBridge->resumeStreaming(false), 3); // NO never resumes
    EXPECT_TRUE(gUSBBridge->isStreamingSuspended());
    EXPECT_EQ(gUSBBridge->resumeStreaming(true), 1);
    EXPECT_FALSE(gUSBBridge->isStreamingSuspended());
}

TEST_F(FlashTransfer, AShortReadBackEndsTheTransferAtItsChunk) {
    hx::usb::RequestMatch r125;
    r125.request = 0x55;
    r125.requestType = 0xC0;
    r125.index = 125;
    // Makes the model answer R125 short, so the save stops after that read and never writes blocks
    // 126 and 127.
    model().answerShort(r125, 1, 1);
    timed().clearTimes();
    const uint64_t resumes = controlServed(EQN_ResumeStreaming);
    hx::log::Capture log;
    EXPECT_FALSE(save());
    EXPECT_EQ(steps(), (std::vector<std::string>{"W124", "R124", "W125", "R125"}));
    // Chunks are counted from block 124, so block 125 is chunk 1.
    EXPECT_NE(log.text().find("Failed to save configuration, chunk 1, result 0xE00002E7"),
              std::string::npos)
        << log.text();
    // The save still resumes streaming exactly once, even though it fails partway through.
    EXPECT_EQ(controlServed(EQN_ResumeStreaming), resumes + 1);
    EXPECT_FALSE(gUSBBridge->isStreamingSuspended());
}

TEST_F(FlashTransfer, AWornBlockGivesTheMismatchAfterAllEightRequests) {
    // Block 126 ignores writes. Because all eight requests are still made, the comparison with the
    // written data must come after the last read rather than per chunk.
    model().setFlashWriteIgnored(126 * 512, 512);
    timed().clearTimes();
    hx::log::Capture log;
    EXPECT_FALSE(save());
    EXPECT_EQ(steps().size(), 8u);
    EXPECT_NE(log.text().find("Failed to save configuration, read data don't match written data"),
              std::string::npos);
    EXPECT_FALSE(gUSBBridge->isStreamingSuspended());
}

TEST_F(FlashTransfer, AnUnknownRateOrARefusedWriteSavesNothingMore) {
    for (const uint32_t rate : {0xFFFFFFFFu, 12345u}) {
        timed().clearTimes();
        const uint64_t suspends = controlServed(EQN_SuspendStreaming);
        hx::log::Capture log;
        EXPECT_FALSE(save(rate)) << rate;
        EXPECT_TRUE(steps().empty()) << rate;
        // A rejected rate fails before streaming is suspended, so no suspend is served and no
        // flash request is sent.
        EXPECT_EQ(controlServed(EQN_SuspendStreaming), suspends) << rate;
        EXPECT_NE(log.text().find("Failed to save configuration, sample rate"), std::string::npos);
    }
    hx::usb::RequestMatch w125;
    w125.request = 0x55;
    w125.requestType = 0x40;
    w125.index = 125;
    // Stalls W125 once on the bus. The save reports chunk 1 with the stall's code and still
    // resumes streaming.
    harness->bus()->addFault(harness->port(), w125, hx::usb::Fault::stall(), 1);
    timed().clearTimes();
    const uint64_t resumes = controlServed(EQN_ResumeStreaming);
    hx::log::Capture log;
    EXPECT_FALSE(save());
    // The stalled write never reached the device.
    EXPECT_EQ(steps(), (std::vector<std::string>{"W124", "R124"}));
    char line[96];
    std::snprintf(line, sizeof line, "Failed to save configuration, chunk 1, result 0x%08X",
                  unsigned(kUSBHostReturnPipeStalled));
    EXPECT_NE(log.text().find(line), std::string::npos) << log.text();
    EXPECT_EQ(controlServed(EQN_ResumeStreaming), resumes + 1);
}

TEST_F(FlashTransfer, AnUnplugDuringAHeldWriteFailsTheSaveAndTheNextOneSucceeds) {
    // The answer to W126 (the fifth request) is held; the device stored it.
    hx::usb::RequestMatch w126;
    w126.request = 0x55;
    w126.requestType = 0x40;
    w126.index = 126;
    // Holds the answer to W126 once, which gives the unplugger time to act while the save waits.
    harness->bus()->addFault(harness->port(), w126, hx::usb::Fault::delay(50), 1);
    // Block 127 is captured first, to show that the failed save never reached it.
    const std::vector<uint8_t> before127 = model().flashBytes(127 * 512, 512);
    timed().clearTimes();
    const uint8_t port = harness->port();
    hx::clock::Reservation seat;
    std::thread unplugger([&, seat = std::move(seat)]() mutable {
        hx::clock::Participant p(std::move(seat));
        // The fifth recorded 0x55 request is W126; the thread polls every 1,000,000 ns until it
        // arrives and then pulls the port.
        while (steps().size() < 5)
            hx::clock::sleepFor(1'000'000);
        harness->bus()->unplug(port);
    });
    hx::log::Capture log;
    EXPECT_FALSE(save());
    {
        // The join runs inside an Idle scope of the test clock, matching the Participant that the
        // unplugger thread holds.
        hx::clock::Idle idle;
        unplugger.join();
    }
    char line[96];
    // Block 126 is chunk 2, and the save reports it with the bridge's no-device code.
    std::snprintf(line, sizeof line, "Failed to save configuration, chunk 2, result 0x%08X",
                  unsigned(kIOReturnNoDevice));
    EXPECT_NE(log.text().find(line), std::string::npos) << log.text();
    settle();
    EXPECT_FALSE(gUSBBridge->isDeviceConnected());
    EXPECT_FALSE(gUSBBridge->isStreamingSuspended());

    // The same model back: blocks 124 to 126 hold the image, 127 as it was.
    klh_close();
    plug(harness->model());
    settle();
    klh_open();
    settle();
    ASSERT_TRUE(gUSBBridge->isDeviceConnected());
    // Blocks 124 to 126 hold the first 1536 image bytes, since the device stored W126 before the
    // unplug.
    EXPECT_EQ(model().flashBytes(124 * 512, 1536),
              std::vector<uint8_t>(image.begin(), image.begin() + 1536));
    EXPECT_EQ(model().flashBytes(127 * 512, 512), before127);
    EXPECT_TRUE(save());
    EXPECT_EQ(flashImageBlocks(model()), std::vector<uint8_t>(image.begin(), image.end()));
}

TEST_F(FlashTransfer, AnUnplugDuringAHeldFirmwareWriteAnswersItsStatus) {
    hx::usb::RequestMatch w1;
    w1.request = 0x55;
    w1.requestType = 0x40;
    w1.index = 1;
    // Holds the answer to the firmware write with index 1, so the unplug lands while
    // updateFirmwareSize waits for it.
    harness->bus()->addFault(harness->port(), w1, hx::usb::Fault::delay(50), 1);
    timed().clearTimes();
    const uint8_t port = harness->port();
    hx::clock::Reservation seat;
    std::thread unplugger([&, seat = std::move(seat)]() mutable {
        hx::clock::Participant p(std::move(seat));
        while (steps().size() < 3)
            hx::clock::sleepFor(1'000'000);
        harness->bus()->unplug(port);
    });
    std::vector<uint8_t> firmware(256, 0x42);
    uint32_t size = uint32_t(firmware.size());
    const int status = gUSBBridge->updateFirmwareSize(firmware.data(), &size);
    {
        hx::clock::Idle idle;
        unplugger.join();
    }
    // The firmware update reports the no-device code as its status and, like the save, leaves
    // streaming unsuspended.
    EXPECT_EQ(status, int(kIOReturnNoDevice));
    settle();
    EXPECT_FALSE(gUSBBridge->isStreamingSuspended());
}

} // namespace
} // namespace hx::panel::test
