// The bridge's service requests (converter and codec registers, firmware
// blocks and version, the serial port) and the driver's texts, against the
// model.
#include <cstring>

#include "abi/QN_RequestCodes.h"
#include "platform/base/MacErrors.h"
#include "tests/apps/control-panel/core/PanelFixture.h"

namespace hx::panel::test {
namespace {

// This fixture adds nothing to the base, so every test starts with a booted harness and no bridge
// until startUSB.
class ServiceRequests : public PanelFixture {};

TEST_F(ServiceRequests, ConverterRegistersAreWrittenAndRead) {
    startUSB();
    // The value comes first and the register address second.
    EXPECT_EQ(gUSBBridge->setAKMValueAtAddress(0x5A, 0x06), kIOReturnSuccess);
    EXPECT_EQ(model().converterRegister(0x06), 0x5A);
    EXPECT_EQ(gUSBBridge->setAKMValueAtAddress(0x3C, 0x07), kIOReturnSuccess);
    uint8_t receiver[2] = {};
    // Reading two bytes from address 0x06 gives back the values written at 0x06 and 0x07.
    EXPECT_EQ(gUSBBridge->getAKMReceiverStatus(receiver), kIOReturnSuccess);
    EXPECT_EQ(receiver[0], 0x5A);
    EXPECT_EQ(receiver[1], 0x3C);
    ASSERT_EQ(gUSBBridge->setAKMValueAtAddress(0x11, 0x08), kIOReturnSuccess);
    uint8_t rx[5] = {}, tx[5] = {};
    EXPECT_EQ(gUSBBridge->getAKMRxStatus(rx), kIOReturnSuccess);
    EXPECT_EQ(rx[0], 0x11);
    EXPECT_EQ(gUSBBridge->getAKMTxStatus(tx), kIOReturnSuccess);
    // The transmitter status mirrors the five registers 0x0D..0x11.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(tx[i], model().converterRegister(uint8_t(0x0D + i))) << i;
    ASSERT_EQ(gUSBBridge->setAKMValueAtAddress(0x99, 0x00), kIOReturnSuccess);
    EXPECT_EQ(gUSBBridge->getAKM00Register(), 0x99);
    // The reads carry these words.
    std::vector<std::pair<uint16_t, uint16_t>> reads;
    // These are vendor reads (type 0xC0) with request 0x41. The address sits in wValue's high byte
    // and the count in wLength: 2 from 0x06, 5 from 0x08, 5 from 0x0D, and 1 from 0x00.
    for (const auto& t : requests(model(), 0x41, 0xC0))
        reads.push_back({t.setup.wValue, t.setup.wLength});
    EXPECT_EQ(reads, (std::vector<std::pair<uint16_t, uint16_t>>{
                         {0x0600, 2}, {0x0800, 5}, {0x0D00, 5}, {0x0000, 1}}));

    // A short answer reads as none.
    hx::usb::RequestMatch read41;
    read41.request = 0x41;
    // With the model answering 0x41 reads short, getAKM00Register gives 0xFF and logs the failing
    // status.
    model().answerShort(read41, 1, 1);
    hx::log::Capture log;
    EXPECT_EQ(gUSBBridge->getAKM00Register(), 0xFF);
    EXPECT_NE(log.text().find("getAKM00Register error e00002e7"), std::string::npos) << log.text();
    // The generic read moves what it asks for.
    uint8_t regs[4] = {};
    // The length is in and out: it asks for 4 bytes starting at address 0x06 and still reads 4
    // after the call.
    int length = 4;
    EXPECT_EQ(
        gUSBBridge->getAccessChipRequestWithAddressValueBufferLength(0x101, 0x06, 0, regs, &length),
        kIOReturnSuccess);
    EXPECT_EQ(length, 4);
    EXPECT_EQ(regs[0], 0x5A);
    // Only the low byte of the value reaches the register: 0x1FE stores 0xFE.
    EXPECT_EQ(gUSBBridge->setAccessChipRequestWithAddressValue(0x101, 0x09, 0x1FE),
              kIOReturnSuccess);
    EXPECT_EQ(model().converterRegister(0x09), 0xFE);
}

// With no device, the byte getter falls back to 0xFF. The status getters answer not attached, and
// the generic read also zeroes its length.
TEST_F(ServiceRequests, WithoutAnInterfaceTheConverterReadsAnswer0xFF) {
    unplug(harness->port());
    hx::kern::waitQuiet();
    startUSB();
    EXPECT_EQ(gUSBBridge->getAKM00Register(), 0xFF);
    uint8_t b[5];
    EXPECT_EQ(gUSBBridge->getAKMRxStatus(b), kIOReturnNotAttached);
    int length = 5;
    EXPECT_EQ(gUSBBridge->getAccessChipRequestWithAddressValueBufferLength(0x101, 8, 0, b, &length),
              kIOReturnNotAttached);
    EXPECT_EQ(length, 0);
}

// Every codec setter's register word, pinned: address byte = register x 2,
// the arguments packed into the value byte.
TEST_F(ServiceRequests, CodecSettersWriteTheirOwnRegisters) {
    // In each row's word, the register is wValue >> 9 and its nine bits are wValue & 0x1FF. For
    // example, 0x04FF is register 2 with value 0x0FF, and 0x00F9 is register 0 with 0x79 plus the
    // flag bit 0x80.
    startUSB();
    struct Row {
        const char* what;
        std::function<IOReturn(USBBridge&)> call;
        uint16_t wValue;
    };
    const std::vector<Row> rows = {
        {"left line volume", [](USBBridge& b) { return b.setWolfsonLeftLineVolumeLatch(0x79, 1); },
         0x00F9},
        {"right line volume",
         [](USBBridge& b) { return b.setWolfsonRightLineVolumeLatch(0x12, 0); }, 0x0212},
        {"left headphone volume",
         [](USBBridge& b) { return b.setWolfsonLeftHPVolumeLatch(0x7F, 1); }, 0x04FF},
        {"right headphone volume",
         [](USBBridge& b) { return b.setWolfsonRightHPVolumeLatch(0x30, 1); }, 0x06B0},
        {"line mute", [](USBBridge& b) { return b.setWolfsonLineMute(1); }, 0x1001},
        {"left input gain", [](USBBridge& b) { return b.setWolfsonLeftInputGain(0x17); }, 0x1C17},
        {"right input gain", [](USBBridge& b) { return b.setWolfsonRightInputGain(0x1F); }, 0x1E1F},
        {"ALC 1", [](USBBridge& b) { return b.setWolfsonALCControl1LCTMAXGAINLCSEL(0xB, 7, 1); },
         0x20FB},
        {"ALC 2", [](USBBridge& b) { return b.setWolfsonALCControl2HLDLCEN(0x3, 1); }, 0x2283},
        {"ALC 3", [](USBBridge& b) { return b.setWolfsonALCControl3ATKDCY(0x2, 0x3); }, 0x2432},
        {"noise gate", [](USBBridge& b) { return b.setWolfsonNoiseGateControlNGATNGTH(1, 0x1F); },
         0x26F9},
        {"limiter", [](USBBridge& b) { return b.setWolfsonLimiterControlMAXATTENTRANWIN(0xC, 5); },
         0x285C},
    };
    for (const Row& r : rows) {
        // The trace is cleared for each row so that exactly one 0x41 vendor write (type 0x40) is
        // expected, always with wIndex 0x102.
        model().clearTrace();
        EXPECT_EQ(r.call(*gUSBBridge), kIOReturnSuccess) << r.what;
        const auto sent = requests(model(), 0x41, 0x40);
        ASSERT_EQ(sent.size(), 1u) << r.what;
        EXPECT_EQ(sent[0].setup.wValue, r.wValue) << r.what;
        EXPECT_EQ(sent[0].setup.wIndex, 0x102) << r.what;
        // The codec keeps the nine bits in the register the word names.
        EXPECT_EQ(model().codecRegister(0, uint8_t(r.wValue >> 9)), r.wValue & 0x1FF) << r.what;
    }
    // The fixed addresses land in registers 8, 14 and 15.
    EXPECT_EQ(model().codecRegister(0, 8), 1);
    EXPECT_EQ(model().codecRegister(0, 14), 0x17);
    EXPECT_EQ(model().codecRegister(0, 15), 0x1F);
    // A refused write is logged with its status.
    hx::usb::RequestMatch write41;
    write41.request = 0x41;
    // One stall is queued on the port for the next 0x41 request, so only this write fails.
    harness->bus()->addFault(harness->port(), write41, hx::usb::Fault::stall(), 1);
    hx::log::Capture log;
    // The stall status comes back unchanged and appears in the log line.
    EXPECT_EQ(gUSBBridge->setWolfsonLineMute(0), kUSBHostReturnPipeStalled);
    EXPECT_NE(log.text().find("setWolfsonLineMute error e0005000"), std::string::npos)
        << log.text();
}

class Firmware : public PanelFixture {
protected:
    // If the base SetUp failed fatally, the bridges are never made, so nothing runs against an
    // unbooted harness.
    void SetUp() override {
        PanelFixture::SetUp();
        if (HasFatalFailure()) return;
        klh_create();
        startUSB();
        klh_open();
        settle();
    }
    // "W0(128)", "R0(128)", ... of the firmware requests since the trace
    // was cleared.
    std::vector<std::string> steps() {
        std::vector<std::string> out;
        // Type 0x40 marks a write and anything else a read; the block index is taken from wIndex
        // and the size from wLength.
        for (const auto& t : requests(model(), 0x55))
            out.push_back((t.setup.bmRequestType == 0x40 ? "W" : "R") +
                          std::to_string(t.setup.wIndex) + "(" + std::to_string(t.setup.wLength) +
                          ")");
        return out;
    }
};

TEST_F(Firmware, BlocksAreWrittenVerifiedAndReadBackWithStreamingResumed) {
    std::vector<uint8_t> data(200);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(i * 3 + 1);
    model().clearTrace();
    // Counts are taken before the update, because SetUp's open may already have suspended and
    // resumed streaming.
    const uint64_t suspends = controlServed(EQN_SuspendStreaming);
    const uint64_t resumes = controlServed(EQN_ResumeStreaming);
    uint32_t size = 200;
    EXPECT_EQ(gUSBBridge->updateFirmwareSize(data.data(), &size), 0);
    // Blocks are 128 bytes: 200 = 128 + 72. Each block is written and then read back before the
    // next one starts.
    EXPECT_EQ(steps(), (std::vector<std::string>{"W0(128)", "R0(128)", "W1(72)", "R1(72)"}));
    EXPECT_EQ(controlServed(EQN_SuspendStreaming), suspends + 1);
    EXPECT_EQ(controlServed(EQN_ResumeStreaming), resumes + 1);
    EXPECT_FALSE(gUSBBridge->isStreamingSuspended());

    std::vector<uint8_t> back(200, 0);
    EXPECT_EQ(gUSBBridge->readFirmwareSize(back.data(), &size), 0);
    EXPECT_EQ(back, data);
    // Reading back resumes streaming once more, making two resumes in all.
    EXPECT_EQ(controlServed(EQN_ResumeStreaming), resumes + 2);

    // More than 16,384 bytes: 128 blocks.
    std::vector<uint8_t> big(20000, 0x5C);
    uint32_t bigSize = uint32_t(big.size());
    model().clearTrace();
    EXPECT_EQ(gUSBBridge->updateFirmwareSize(big.data(), &bigSize), 0);
    const auto all = steps();
    // 20,000 bytes would fill 157 blocks, yet only 128 (16,384 bytes) are written and verified,
    // giving 256 steps.
    ASSERT_EQ(all.size(), 256u);
    EXPECT_EQ(all.back(), "R127(128)");
    // The last byte written, 16,383, holds 0x5C, and the next byte still holds 0xFF.
    EXPECT_EQ(model().flashBytes(16383, 2), (std::vector<uint8_t>{0x5C, 0xFF}));
}

TEST_F(Firmware, AWornBlockFailsVerificationAndAFailedReadBackFailsTheBlock) {
    // The model ignores flash writes over bytes 128..255, so block 1 reads back unchanged and
    // fails verification.
    model().setFlashWriteIgnored(128, 128);
    std::vector<uint8_t> data(256, 0x21);
    uint32_t size = 256;
    hx::log::Capture log;
    EXPECT_EQ(gUSBBridge->updateFirmwareSize(data.data(), &size), -1);
    EXPECT_NE(log.text().find("Write firmware failed at sector 1, verification error"),
              std::string::npos)
        << log.text();
    // Streaming is resumed even when the update fails.
    EXPECT_FALSE(gUSBBridge->isStreamingSuspended());

    model().setFlashWriteIgnored(0, 0);
    hx::usb::RequestMatch r0;
    r0.request = 0x55;
    r0.requestType = 0xC0;
    r0.index = 0;
    // One stall is put on block 0's read-back (type 0xC0, index 0). The update returns that status
    // as an int, and the log names address 0.
    harness->bus()->addFault(harness->port(), r0, hx::usb::Fault::stall(), 1);
    log.clear();
    EXPECT_EQ(gUSBBridge->updateFirmwareSize(data.data(), &size), int(kUSBHostReturnPipeStalled));
    EXPECT_NE(log.text().find("Read firmware failed at address 0, error e0005000"),
              std::string::npos)
        << log.text();
}

TEST_F(Firmware, TheSerialPortClocksThirtyFourLines) {
    hx::log::Capture log;
    gUSBBridge->sendSerialDataAtAddress(0xA5, 0x3C);
    const std::string text = log.text();
    // There are 34 "Sending" log lines for one address byte and one data byte.
    EXPECT_EQ(count(text, "Sending "), 34u) << text;
    EXPECT_LT(text.find("Sending 11111111..."), text.find("Sending 01111111..."));
    // The address's first bit (0): data low, clock low then high, chip select low.
    EXPECT_NE(text.find("Sending 00011111..."), std::string::npos);
    EXPECT_NE(text.find("Sending 01011111..."), std::string::npos);
    uint8_t byte = 0;
    // This sets and clears bit 3, which is 0x08.
    USBBridge::setBitOfByteTo(3, &byte, 1);
    EXPECT_EQ(byte, 0x08);
    USBBridge::setBitOfByteTo(3, &byte, 0);
    EXPECT_EQ(byte, 0);
    USBBridge::setSerialCSForByteTo(&byte, 1);
    USBBridge::setSerialClockForByteTo(&byte, 1);
    USBBridge::setSerialDataForByteTo(&byte, 1);
    // Chip select, clock and data together make 0xE0, so they occupy the top three bits.
    EXPECT_EQ(byte, 0xE0);
}

class DriverTexts : public PanelFixture {
protected:
    hx::harness::HarnessOptions options() const override {
        hx::harness::HarnessOptions o;
        // The model's product text is 80 characters long and its firmware text 12, both longer
        // than the panel's buffers.
        auto m = std::make_shared<hx::usb::devices::HX5100Model>(
            uint8_t(kUSBHostConnectionSpeedHigh),
            hx::usb::devices::HX5100Identity{kKorvexVendorID, kKorvexHX5100ProductID, 0x0100,
                                             "KORVEX AUDIO", std::string(80, 'P'), "SN0001"},
            hx::usb::devices::HX5100Firmware{2, 3, 4, 5, "2.3.4-beta.9"});
        m->setFirmwareWordStalls(stalls);
        o.model = m;
        return o;
    }
    // options() reads this flag during SetUp, so a derived constructor can set it first.
    bool stalls = false;
};

TEST_F(DriverTexts, VersionsAndTheProductNameComeOutBoundedAndTerminated) {
    startUSB();
    char firmware[16];
    std::memset(firmware, 'x', sizeof firmware);
    klu_getFirmwareVersionFromDriver(firmware);
    // The 16-byte buffer, filled with 'x' beforehand, must come back terminated.
    EXPECT_STREQ(firmware, "2.3.4-beta."); // the device carries 11 characters
    char driver[64];
    std::memset(driver, 'x', sizeof driver);
    klu_getDriverVersionFromDriver(driver);
    EXPECT_LT(std::strlen(driver), 64u);
    EXPECT_GT(std::strlen(driver), 0u);
    const char* name = klu_getProductString();
    ASSERT_NE(name, nullptr);
    EXPECT_LE(std::strlen(name), 64u);
    EXPECT_STREQ(name, "HX-5100"); // the kernel names the product itself
    // The device's own version request: {build, major, minor x 10 + patch}.
    EXPECT_EQ(gUSBBridge->getFirmwareVersion(), 5 | 2 << 8 | 34 << 16);
}

TEST(DriverTextCopy, UnterminatedTextsComeOutTerminated) {
    char from[64];
    std::memset(from, 'A', sizeof from);
    char to[64];
    // At most size - 1 bytes are copied and a terminator is always written, so 64 unterminated
    // bytes become 63 here and 15 in the 16-byte buffer.
    copyDriverText(to, from, sizeof to);
    EXPECT_EQ(std::string(to), std::string(63, 'A'));
    char to16[16];
    copyDriverText(to16, from, sizeof to16);
    EXPECT_EQ(std::string(to16), std::string(15, 'A'));
    copyDriverText(to16, "1.2", sizeof to16);
    EXPECT_STREQ(to16, "1.2");
}

class StalledFirmwareWord : public DriverTexts {
protected:
    // The flag is set in the constructor, which runs before SetUp calls options(), so the model is
    // built with stalling firmware words.
    StalledFirmwareWord() { stalls = true; }
};

TEST_F(StalledFirmwareWord, TheFirmwareTextStillComes) {
    startUSB();
    char firmware[16] = {};
    klu_getFirmwareVersionFromDriver(firmware);
    // Even when the firmware word stalls, the text is the same 11 characters as without stalls.
    EXPECT_STREQ(firmware, "2.3.4-beta.");
}

TEST_F(ServiceRequests, TheDefaultModelsFirmwareVersion) {
    startUSB();
    // 0x170104 means build 4, major 1, and 0x17 = 23 = 2 x 10 + 3, matching the text 1.2.3.
    EXPECT_EQ(gUSBBridge->getFirmwareVersion(), 0x170104);
    char firmware[16] = {};
    klu_getFirmwareVersionFromDriver(firmware);
    EXPECT_STREQ(firmware, "1.2.3");
}

} // namespace
} // namespace hx::panel::test
