// The device's start-up and configuration tails against the simulated
// devices: the PIC device's microcontroller exchanges, the pause at the end
// of every configuration, a terminate that arrives during it, the stop's
// settle time, the teardown order, what the end of a configuration opens
// and sends again, the bandwidth the isochronous pipes take, and the
// requests recovery sends after a system power-down.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "EngineFixture.h"
#include "ModelRequests.h"
#include "tests/support/ClassControlsLayout.h"
#include "driver/clients/USBMidi.h"
#include "driver/engine/ZrDevice.h"
#include "driver/engine/ZrDeviceControls.h"
#include "driver/engine/desc/ZrInterfaceDescriptor.h"
#include "driver/engine/desc/ZrPipeDescriptor.h"
#include "platform/base/HXLog.h"
#include "platform/usb/devices/ClassAudioModel.h"
#include "platform/usb/devices/SorvikModel.h"

namespace {

using namespace enginetest;
using hx::usb::devices::ClassAudioLayout;
using hx::usb::devices::ClassAudioModel;
using hx::usb::devices::HX5100Identity;

constexpr Req kPicSet(uint8_t) {
    return {0x40, 0x01, 0xF0, 0x1F0, 1};
}
constexpr Req kPicGet{0xC0, 0x81, 0xF0, 0, 1};

// The command bytes of the PIC sets the model received, in order.
std::vector<uint8_t> picSets(const hx::usb::DeviceModel& m) {
    std::vector<uint8_t> out;
    for (const auto& e : m.trace())
        if (e.setup.bmRequestType == 0x40 && e.setup.bRequest == 1 && e.setup.wIndex == 0x1F0 &&
            !e.dataOut.empty())
            out.push_back(e.dataOut[0]);
    return out;
}

size_t countOf(const std::vector<Req>& rs, const Req& r) {
    return size_t(std::count(rs.begin(), rs.end(), r));
}

// A model plugged under an identity whose personality the test loads, the
// driver started, no firmware updater, and one client for state changes.
struct Device {
    Device(std::shared_ptr<ClassAudioModel> m, uint16_t vendor, uint16_t product,
           const std::function<void()>& beforePlug = {})
        : model(std::move(m)) {
        if (vendor != kKorvexVendorID || product != kKorvexHX5100ProductID) {
            OSDictionary* p = ZrMakeDriverPersonality(vendor, product, nullptr);
            hx::kern::addPersonality(p);
            p->release();
        }
        if (beforePlug) beforePlug();
        port = rig.plug(model);
        svc = rig.service(port);
        if (!svc) return;
        dev = svc->getDevice();
        tap = std::make_unique<StateChangeTap>(svc.svc);
        user.open(svc.svc, 4);
        client = user.open(svc.svc, 2);
    }
    ~Device() {
        user.kill();
        tap.reset();
        rig.unplug(port);
    }
    std::vector<uint32_t> codes() {
        hx::kern::waitQuiet();
        return tap ? tap->codes() : std::vector<uint32_t>{};
    }
    Rig rig;
    std::shared_ptr<ClassAudioModel> model;
    uint8_t port = 0;
    ServiceRef svc;
    ZrDevice* dev = nullptr;
    UserTask user{"completiontest"};
    std::unique_ptr<StateChangeTap> tap;
    IOUserClient* client = nullptr;
};

std::shared_ptr<ClassAudioModel> classModel(uint16_t vendor, uint16_t product,
                                            ClassAudioLayout layout = {},
                                            uint8_t speed = kUSBHostConnectionSpeedFull) {
    return std::make_shared<ClassAudioModel>(
        speed, HX5100Identity{vendor, product, 0x0100, "M", "P", ""}, std::move(layout));
}

ClassAudioLayout picLayout() {
    ClassAudioLayout l;
    l.pic = true;
    return l;
}

// ---------------------------------------------------------------------------
// The PIC device.

TEST(PicDevice, StartSelectsTheConfigurationAndRunsThePowerOnExchange) {
    hx::log::Capture log;
    Device d(classModel(kPelgraneVendorID, kPelgranePicProductID, picLayout()), kPelgraneVendorID,
             kPelgranePicProductID);
    ASSERT_NE(d.dev, nullptr);
    const std::vector<Req> rs = requestsOf(*d.model);
    const Req setConfiguration{0x00, 0x09, 1, 0, 0};
    auto at = [&](const Req& r) { return std::find(rs.begin(), rs.end(), r) - rs.begin(); };
    ASSERT_LT(size_t(at(setConfiguration)), rs.size());
    ASSERT_LT(size_t(at(kPicGet)), rs.size());
    EXPECT_LT(at(setConfiguration), at(kPicSet(129)));
    EXPECT_LT(at(kPicSet(129)), at(kPicGet));
    EXPECT_EQ(picSets(*d.model), (std::vector<uint8_t>{129}));
    // The get reads back the last command.
    EXPECT_EQ(d.model->lastPicCommand(), 129);
    const std::string t = log.text();
    const size_t on = t.find("Sent Power On command\n"), off = t.find("Sent Power Off command\n");
    ASSERT_NE(on, std::string::npos);
    ASSERT_NE(off, std::string::npos);
    EXPECT_LT(on, off);
}

TEST(PicDevice, OtherDevicesGetNoExchangeAtStart) {
    hx::log::Capture log;
    Device d(classModel(kCadenzaVendorID, kCadenzaTypicalProductID, picLayout()), kCadenzaVendorID,
             kCadenzaTypicalProductID);
    ASSERT_NE(d.dev, nullptr);
    EXPECT_TRUE(picSets(*d.model).empty());
    EXPECT_EQ(log.text().find("Sent Power On command"), std::string::npos);
}

// Every configuration ends with the power-on command (PIC device only) and a
// 10 ms pause (every device).
TEST(PicDevice, EveryConfigurationEndsWithTheCommandAndAPause) {
    for (bool pic : {true, false}) {
        const uint16_t vendor = pic ? kPelgraneVendorID : kCadenzaVendorID;
        const uint16_t product = pic ? kPelgranePicProductID : kCadenzaTypicalProductID;
        Device d(classModel(vendor, product, picLayout()), vendor, product);
        ASSERT_NE(d.dev, nullptr);
        SleepRecorder& sleeps = SleepRecorder::install();
        for (int round = 0; round < 2; ++round) {
            d.model->clearTrace();
            sleeps.clear();
            ASSERT_EQ(d.svc->reqConfigureDevice("test"), kIOReturnSuccess) << pic;
            const std::vector<Req> rs = requestsOf(*d.model);
            const std::vector<uint64_t> mine = sleeps.sleepsOf(std::this_thread::get_id());
            ASSERT_FALSE(mine.empty());
            EXPECT_EQ(mine.back(), 10u);
            if (pic) {
                ASSERT_FALSE(rs.empty());
                EXPECT_EQ(rs.back(), kPicSet(129));
                EXPECT_EQ(picSets(*d.model), (std::vector<uint8_t>{129}));
            } else {
                EXPECT_TRUE(picSets(*d.model).empty());
            }
        }
        SleepRecorder::remove();
    }
}

// Sleeps for real; the first 10 ms pause of the armed thread terminates the
// service first (as an unplug would while the configuration waits).
class TerminateDuringPause : public hx::clock::Source {
public:
    ZrKernelDeviceKorvexHX5100* svc = nullptr;
    std::thread::id thread;
    std::atomic<bool> armed{false};
    uint64_t nowNanos() override { return hx::clock::realSource().nowNanos(); }
    bool waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                   uint64_t deadline) override {
        return hx::clock::realSource().waitUntil(cv, lock, deadline);
    }
    void sleepUntil(uint64_t deadline) override {
        const uint64_t now = nowNanos();
        const uint64_t ms = deadline > now ? (deadline - now + 500000) / 1000000 : 0;
        if (ms == 10 && std::this_thread::get_id() == thread && armed.exchange(false))
            svc->terminate();
        hx::clock::realSource().sleepUntil(deadline);
    }
};

TEST(PicDevice, ATerminateDuringThePauseUnconfiguresAndLeavesNothingOpen) {
    Device d(classModel(kPelgraneVendorID, kPelgranePicProductID, picLayout()), kPelgraneVendorID,
             kPelgranePicProductID);
    ASSERT_NE(d.dev, nullptr);
    static TerminateDuringPause* clock =
        new TerminateDuringPause; // bus threads may still be inside it
    clock->svc = d.svc.svc;
    clock->thread = std::this_thread::get_id();
    clock->armed = true;
    hx::clock::setSource(clock);
    const IOReturn r = d.svc->reqConfigureDevice("test");
    hx::clock::setSource(nullptr);
    EXPECT_EQ(r, kIOReturnError);
    EXPECT_FALSE(clock->armed.load());
    EXPECT_FALSE(d.dev->isConfigured());
    EXPECT_EQ(d.dev->getBindings().boundPipes(), 0);
    EXPECT_EQ(d.dev->getBindings().boundInterfaces(), 0);
    EXPECT_EQ(d.dev->pipes()[ZrPipeSlot::OutIsoc], nullptr);
}

// The MIDI interface is published for class drivers only once the
// configuration stands: a terminate during the pause leaves it unpublished.
TEST(PicDevice, ATerminateDuringThePausePublishesNoMidiInterface) {
    const std::string published =
        "void ZrKernelDeviceKorvexHX5100::registerMidiInterface() register interface\n";
    for (bool terminate : {false, true}) {
        SCOPED_TRACE(terminate ? "terminated" : "configured");
        Rig rig;
        // Merrow-compatible without MIDI of its own: the interface is the
        // class drivers'.
        APISpecificFeatures f{};
        f.mLoaded = 1;
        f.mFlags[eSpecFeature_MerrowCompatible] = 1;
        installFeaturesPersonality(kKorvexVendorID, kKorvexHX5100ProductID, f);
        const uint8_t port = rig.plug(makeHX5100(kUSBHostConnectionSpeedFull));
        ServiceRef svc = rig.service(port);
        ASSERT_TRUE(svc);
        UserTask user{"miditest"};
        user.open(svc.svc, 4);
        user.open(svc.svc, 2);
        static TerminateDuringPause* clock =
            new TerminateDuringPause; // bus threads may still be inside it
        clock->svc = svc.svc;
        clock->thread = std::this_thread::get_id();
        clock->armed = terminate;
        hx::log::Capture log;
        hx::clock::setSource(clock);
        const IOReturn r = svc->reqConfigureDevice("test");
        hx::clock::setSource(nullptr);
        EXPECT_EQ(r, terminate ? kIOReturnError : kIOReturnSuccess);
        EXPECT_FALSE(clock->armed.load());
        EXPECT_EQ(log.text().find(published) != std::string::npos, !terminate);
        user.kill();
        rig.unplug(port);
    }
}

// Stream starts tell the microcontroller the rate, then exchange it.
TEST(PicDevice, StreamStartsSendTheRateCommandThenExchangeIt) {
    const struct {
        uint32_t rate;
        uint8_t command;
    } rows[] = {{48000, 0xC0}, {44100, 0xC1}};
    for (const auto& row : rows) {
        Device d(classModel(kPelgraneVendorID, kPelgranePicProductID, picLayout()),
                 kPelgraneVendorID, kPelgranePicProductID);
        ASSERT_NE(d.dev, nullptr);
        QnChannelSettings s = d.dev->getCurrentSettings();
        s.Frequency = row.rate;
        s.InChannels = s.OutChannels = 2;
        s.InResolution = s.OutResolution = 24;
        ASSERT_TRUE(d.dev->onPrepareNewConfig(s, 0, true));
        d.model->clearTrace();
        d.dev->startStreamAfterConfig();
        EXPECT_TRUE(d.dev->isStreamingStarted()) << row.rate;
        // Set alone first, then set and get until a get answers.
        EXPECT_EQ(picSets(*d.model), (std::vector<uint8_t>{row.command, row.command})) << row.rate;
        EXPECT_EQ(countOf(requestsOf(*d.model), kPicGet), 1u);
        EXPECT_EQ(d.model->lastPicCommand(), row.command);
        d.dev->stopStreaming(true);
    }
}

// The model offers 44.1 and 48 kHz only: the 32 kHz command and the other
// rates' answers as a table.
TEST(PicDevice, RateCommands) {
    const struct {
        uint32_t rate;
        bool strict;
        uint8_t command;
    } rows[] = {{48000, true, 0xC0}, {44100, true, 0xC1},  {32000, true, 0xC2},
                {96000, true, 0},    {96000, false, 0xC1}, {0, false, 0xC1}};
    for (const auto& row : rows)
        EXPECT_EQ(picCommandForRate(row.rate, row.strict), row.command)
            << row.rate << " strict " << row.strict;
}

TEST(PicDevice, AStalledGetGivesUpAfterFiveRounds) {
    Device d(classModel(kPelgraneVendorID, kPelgranePicProductID, picLayout()), kPelgraneVendorID,
             kPelgranePicProductID);
    ASSERT_NE(d.dev, nullptr);
    d.model->setPicStalls(true);
    d.model->clearTrace();
    EXPECT_FALSE(d.dev->sendPicCommand(0xC2));
    // Five rounds of a set (taken at once) and a get (sent 6 times each:
    // the request's own tries).
    EXPECT_EQ(picSets(*d.model), std::vector<uint8_t>(5, 0xC2));
    EXPECT_EQ(countOf(requestsOf(*d.model), kPicGet), 5u * 6u);
    d.model->setPicStalls(false);
    d.model->clearTrace();
    EXPECT_TRUE(d.dev->sendPicCommand(0xC2));
    EXPECT_EQ(countOf(requestsOf(*d.model), kPicGet), 1u);
}

// ---------------------------------------------------------------------------
// Stop and teardown.

TEST(StreamStop, WaitingStopsSettleFor100msAfterTheControlPortIsTold) {
    Device d(classModel(kCadenzaVendorID, kCadenzaTypicalProductID), kCadenzaVendorID,
             kCadenzaTypicalProductID);
    ASSERT_NE(d.dev, nullptr);
    ASSERT_EQ(d.svc->reqConfigureDevice("test"), kIOReturnSuccess);
    SleepRecorder& sleeps = SleepRecorder::install();
    for (bool wait : {true, false}) {
        d.dev->startStreamAfterConfig();
        ASSERT_TRUE(d.dev->isStreamingStarted());
        sleeps.clear();
        d.dev->stopStreaming(wait);
        const std::vector<uint64_t> mine = sleeps.sleepsOf(std::this_thread::get_id());
        EXPECT_EQ(std::count(mine.begin(), mine.end(), 100u), wait ? 1 : 0) << wait;
        EXPECT_FALSE(d.dev->isStreamingStarted());
    }
    SleepRecorder::remove();
}

// The device configured and its stream started.
void configureAndStream(Device& d) {
    ASSERT_NE(d.dev, nullptr);
    ASSERT_EQ(d.svc->reqConfigureDevice("test"), kIOReturnSuccess);
    d.dev->startStreamAfterConfig();
    ASSERT_TRUE(d.dev->isStreamingStarted());
}

// A stop without waiting still waits for a service cycle that is running:
// once it returns no cycle of the stream runs, so none fills a record after
// the stop. The cycle here holds until the test lets it end; the stop must
// not return before that.
TEST(StreamStop, AStopWithoutWaitingReturnsOnlyAfterTheRunningServiceCycle) {
    Device d(classModel(kCadenzaVendorID, kCadenzaTypicalProductID), kCadenzaVendorID,
             kCadenzaTypicalProductID);
    configureAndStream(d);
    if (HasFatalFailure()) return;
    struct Cycle {
        std::atomic<bool> inside{false}, release{false}, ended{false};
        static void hold(void* argument) {
            auto* c = static_cast<Cycle*>(argument);
            c->inside.store(true);
            while (!c->release.load())
                IOSleep(1);
            c->ended.store(true);
        }
    };
    // The real-time thread may look at it until the device goes.
    static Cycle cycle;
    cycle.inside = cycle.release = cycle.ended = false;
    d.dev->getRTThread().setService(&Cycle::hold, &cycle);
    while (!cycle.inside.load())
        IOSleep(1);
    hx::log::Capture log;
    std::atomic<bool> returned{false};
    std::thread stopper([&] {
        d.dev->stopStreaming(false);
        returned.store(true);
    });
    // The stop waits at its barrier (which says so every 10 ms) or returned.
    const std::string barrier = "mRTThread.serviceLock() failed\n";
    std::string text;
    while (!returned.load() && (text = log.text()).find(barrier) == std::string::npos)
        IOSleep(1);
    EXPECT_FALSE(returned.load());
    // The barrier comes before the pipes are aborted: nobody owns the vendor
    // port, and its abort logs one line before the barrier and one right
    // after the pipe aborts; only the first one is there while the cycle
    // runs, and no aborted input transfer has completed.
    const std::string vendorAbort = "VendorAsyncPort::abort no file\n";
    const size_t first = text.find(vendorAbort);
    ASSERT_NE(first, std::string::npos) << text;
    EXPECT_LT(first, text.find(barrier));
    EXPECT_EQ(text.find(vendorAbort, first + 1), std::string::npos)
        << "the pipes were aborted before the running cycle ended:\n"
        << text;
    EXPECT_EQ(text.find("called with status kIOReturnAborted"), std::string::npos) << text;
    cycle.release.store(true);
    stopper.join();
    EXPECT_TRUE(cycle.ended.load());
    EXPECT_EQ(d.dev->getRTThread().service(), nullptr);
    EXPECT_FALSE(d.dev->isStreamingStarted());
}

// A waiting stop cancels the isochronous blocks after it has aborted the
// pipes synchronously: by then every completion has run, so none of the
// blocks is still in use. The bus keeps the device's last queued input
// back for a minute, so a cancel that ran before the aborts would find it
// in flight however long it waited.
TEST(StreamStop, AWaitingStopCancelsTheIsochronousBlocksAfterThePipeAborts) {
    Device d(classModel(kCadenzaVendorID, kCadenzaTypicalProductID), kCadenzaVendorID,
             kCadenzaTypicalProductID);
    configureAndStream(d);
    if (HasFatalFailure()) return;
    ZrIsocStreaming& isoc = d.dev->getIsocStreaming();
    ASSERT_GT(isoc.inputRing().inFlight(), 0u);
    const uint64_t now = hx::clock::nowNanos();
    ASSERT_TRUE(
        d.rig.bus().holdIsochronousInput(d.port, now + 1000000000ull, now + 60000000000ull));
    SleepRecorder& sleeps = SleepRecorder::install();
    hx::log::Capture log;
    d.dev->stopStreaming(true);
    const std::string text = log.text();
    const std::vector<uint64_t> mine = sleeps.sleepsOf(std::this_thread::get_id());
    SleepRecorder::remove();
    EXPECT_FALSE(d.dev->isStreamingStarted());
    EXPECT_EQ(text.find("isocRB is still used"), std::string::npos) << text;
    // The waiting cancel ran (it waits 50 ms per ring) and left nothing in
    // flight.
    EXPECT_GE(std::count(mine.begin(), mine.end(), 50u), 1);
    EXPECT_EQ(isoc.inputRing().inFlight(), 0u);
    EXPECT_EQ(isoc.outputRing().inFlight(), 0u);
}

// Reads the real clock; while armed, notes on the armed thread whether the
// device's USB-MIDI object was running at each read. Every line a thread
// logs reads the clock as it is logged, so the notes cover the vendor port
// abort's line.
class MidiStateAtClockReads : public hx::clock::Source {
public:
    const USBMidiDevice* midi = nullptr;
    std::thread::id thread;
    std::atomic<bool> armed{false};
    uint64_t nowNanos() override {
        if (armed.load() && std::this_thread::get_id() == thread) {
            std::lock_guard<std::mutex> g(mLock);
            mRunning.push_back(midi->isRunning());
        }
        return hx::clock::realSource().nowNanos();
    }
    bool waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                   uint64_t deadline) override {
        return hx::clock::realSource().waitUntil(cv, lock, deadline);
    }
    void sleepUntil(uint64_t deadline) override { hx::clock::realSource().sleepUntil(deadline); }
    std::vector<bool> running() {
        std::lock_guard<std::mutex> g(mLock);
        return mRunning;
    }

private:
    std::mutex mLock;
    std::vector<bool> mRunning;
};

// A device with a USB-MIDI object (raw MIDI in its features record): the
// stop ends USB-MIDI before anything else, so it is no longer running when
// the vendor port's abort, the stop's first logged step, runs.
TEST(StreamStop, USBMidiStopsBeforeTheVendorPortIsAborted) {
    for (bool wait : {true, false}) {
        SCOPED_TRACE(wait ? "waiting" : "not waiting");
        Rig rig;
        APISpecificFeatures f{};
        f.mLoaded = 1;
        f.mFlags[eSpecFeature_MerrowCompatible] = 1;
        f.mFlags[eSpecFeature_RawMidi] = 1;
        installFeaturesPersonality(kKorvexVendorID, kKorvexHX5100SiblingProductID, f);
        const uint8_t port = rig.plug(std::make_shared<HX5100Model>(
            kUSBHostConnectionSpeedFull,
            HX5100Identity{kKorvexVendorID, kKorvexHX5100SiblingProductID, 0x0100, "KORVEX AUDIO",
                           "HX5100 USB", "SN0001"}));
        ServiceRef svc = rig.service(port);
        ASSERT_TRUE(svc);
        UserTask user{"midistoptest"};
        user.open(svc.svc, 4);
        user.open(svc.svc, 2);
        ZrDevice* dev = svc->getDevice();
        ASSERT_EQ(svc->reqConfigureDevice("test"), kIOReturnSuccess);
        const USBMidiDevice* midi = dev->getUSBMidiDevice();
        ASSERT_NE(midi, nullptr);
        dev->startStreamAfterConfig();
        ASSERT_TRUE(dev->isStreamingStarted());
        ASSERT_TRUE(midi->isRunning());
        static MidiStateAtClockReads* clock =
            new MidiStateAtClockReads; // bus threads may still be inside it
        clock->midi = midi;
        clock->thread = std::this_thread::get_id();
        hx::log::Capture log;
        hx::clock::setSource(clock);
        clock->armed = true;
        dev->stopStreaming(wait);
        clock->armed = false;
        hx::clock::setSource(nullptr);
        EXPECT_FALSE(midi->isRunning());
        // Nobody owns the vendor port: its abort is the stop's first line.
        // The IO thread's cycle lines come from another thread whenever it
        // runs (on a busy machine one may land before the stop's first
        // line) and are no step of the stop.
        std::string text;
        {
            std::istringstream lines(log.text());
            for (std::string line; std::getline(lines, line);)
                if (line.rfind("KeThread::run - delay:", 0) != 0) text += line + "\n";
        }
        EXPECT_EQ(text.rfind("VendorAsyncPort::abort no file\n", 0), 0u) << log.text();
        const std::vector<bool> running = clock->running();
        ASSERT_FALSE(running.empty());
        EXPECT_EQ(std::count(running.begin(), running.end(), true), 0)
            << "USB-MIDI still ran at a clock read of the stop";
        user.kill();
        rig.unplug(port);
    }
}

TEST(StreamStop, UnplugWhileStreamingTearsDownInOrder) {
    auto model = classModel(kCadenzaVendorID, kCadenzaTypicalProductID);
    Device d(model, kCadenzaVendorID, kCadenzaTypicalProductID);
    ASSERT_NE(d.dev, nullptr);
    ASSERT_EQ(d.svc->reqConfigureDevice("test"), kIOReturnSuccess);
    d.dev->startStreamAfterConfig();
    ASSERT_TRUE(d.dev->isStreamingStarted());
    ZrDevice* dev = d.dev;
    hx::log::Capture log;
    EXPECT_TRUE(d.svc->terminate());
    // Streaming stops with the vendor port's abort, then the port of its
    // owner is aborted and closed (nobody owns it); the request-block lists
    // go with the configuration.
    const std::string text = log.text();
    const size_t stop = text.find("VendorAsyncPort::abort no file");
    ASSERT_NE(stop, std::string::npos);
    EXPECT_NE(text.find("VendorAsyncPort::close ", stop), std::string::npos);
    EXPECT_FALSE(dev->isStreamingStarted());
    EXPECT_FALSE(dev->getAJ().isRunning());
    EXPECT_EQ(dev->getBindings().boundPipes(), 0);
}

// ---------------------------------------------------------------------------
// The end of a configuration.

TEST(ConfigurationDone, TheHidStatusPipeIsOpenWhileConfigured) {
    for (bool hid : {true, false}) {
        ClassAudioLayout l;
        l.hid = hid;
        Device d(classModel(kCadenzaVendorID, kCadenzaTypicalProductID, l), kCadenzaVendorID,
                 kCadenzaTypicalProductID);
        ASSERT_NE(d.dev, nullptr);
        ASSERT_EQ(d.svc->reqConfigureDevice("test"), kIOReturnSuccess);
        ZrPipeDescriptor* status = d.dev->pipes()[ZrPipeSlot::StatusInterruptIn];
        if (!hid) {
            EXPECT_EQ(status, nullptr);
            continue;
        }
        ASSERT_NE(status, nullptr);
        EXPECT_EQ(status->getAddress(), 0x87);
        ASSERT_NE(d.dev->getBindings().getPipe(status), nullptr);
        // The stop aborts it (the bus has no interrupt transfers to show
        // that); it stays open until the configuration goes.
        d.dev->startStreamAfterConfig();
        d.dev->stopStreaming(true);
        EXPECT_NE(d.dev->getBindings().getPipe(status), nullptr); // still open after the stop
        d.svc->unconfigureDevice(false, "test");
        EXPECT_EQ(d.dev->pipes()[ZrPipeSlot::StatusInterruptIn], nullptr);
        EXPECT_EQ(d.dev->getBindings().boundPipes(), 0);
    }
}

// The control port completes its configuration last: after the product's
// control-interface request, the device controls and the status pipe's
// open; the input's work buffer is named on the way.
TEST(ConfigurationDone, TheControlPortCompletesAfterTheStatusPipeOpens) {
    ClassAudioLayout l;
    l.hid = true;
    Device d(classModel(kTeslinVendorID, kTeslinT11ProductID, l), kTeslinVendorID,
             kTeslinT11ProductID);
    ASSERT_NE(d.dev, nullptr);
    hx::log::Capture log;
    ASSERT_EQ(d.svc->reqConfigureDevice("test"), kIOReturnSuccess);
    ASSERT_NE(d.dev->pipes()[ZrPipeSlot::StatusInterruptIn], nullptr);
    const std::string text = log.text();
    const size_t buffer = text.find("mIsocIn.mpUSBFrameInDataBuffer=");
    const size_t status = text.find("::initPipe from m_pcHIDInterruptInPipe\n");
    const size_t port = text.find("AJ::configurationDone()\n");
    ASSERT_NE(buffer, std::string::npos);
    ASSERT_NE(status, std::string::npos);
    ASSERT_NE(port, std::string::npos);
    EXPECT_LT(buffer, status);
    EXPECT_LT(status, port);
    // The control interface's request went out in the same configuration.
    bool setCur = false;
    for (const auto& e : d.model->trace())
        setCur |= e.setup.bmRequestType == 0x21 && e.setup.bRequest == 1 &&
                  e.setup.wValue == 0x100 && e.setup.wIndex == 0x1200;
    EXPECT_TRUE(setCur);
}

// The class-compliant model that writes each class request and each
// SET_INTERFACE it answers into the driver's log, so the log shows the
// device's requests among the driver's own steps.
class LoggingClassModel : public ClassAudioModel {
public:
    using ClassAudioModel::ClassAudioModel;
    hx::usb::ControlResult classOrVendorRequest(const StandardUSB::DeviceRequest& setup,
                                                uint8_t* data) override {
        IOLog("model: %02X %02X %04X %04X\n", unsigned(setup.bmRequestType),
              unsigned(setup.bRequest), unsigned(setup.wValue), unsigned(setup.wIndex));
        return ClassAudioModel::classOrVendorRequest(setup, data);
    }
    void onSetInterface(uint8_t interface, uint8_t alternate) override {
        IOLog("model: SET_INTERFACE %d %d\n", int(interface), int(alternate));
        ClassAudioModel::onSetInterface(interface, alternate);
    }
};

// The end of a configuration in its order: the product's request to its
// control interface (a class SET_CUR of wValue 0x100 at wIndex 0x1200, or a
// SET_INTERFACE to alternate 0), then the device controls read from the
// device, then the status pipe's open; the control port completes last.
TEST(ConfigurationDone, TheProductRequestControlsAndStatusPipeComeInOrderBeforeTheControlPort) {
    struct Case {
        const char* name;
        uint16_t vendor, product;
        const char* productRequest; // null: none
        bool controls;              // the device controls are read
    };
    const Case cases[] = {
        {"class SET_CUR", kTeslinVendorID, kTeslinT11ProductID, "model: 21 01 0100 1200\n", false},
        {"SET_INTERFACE", kTeslinVendorID, kTeslinT12ProductID, "model: SET_INTERFACE 0 0\n",
         false},
        {"device controls", kCadenzaVendorID, kCadenzaTypicalProductID, nullptr, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClassAudioLayout l = hx::testsupport::classLayoutOf(c.vendor, c.product);
        l.hid = true;
        auto model = std::make_shared<LoggingClassModel>(
            kUSBHostConnectionSpeedFull, HX5100Identity{c.vendor, c.product, 0x0100, "M", "P", ""},
            l);
        // A features record that leaves the device outside the Merrow
        // family: the configuration reads its controls.
        APISpecificFeatures f{};
        f.mLoaded = 1;
        Device d(model, c.vendor, c.product,
                 [&] { installFeaturesPersonality(c.vendor, c.product, f); });
        ASSERT_NE(d.dev, nullptr);
        hx::log::Capture log;
        ASSERT_EQ(d.svc->reqConfigureDevice("test"), kIOReturnSuccess);
        const std::string text = log.text();
        // From the end of the streaming side's set-up on.
        const size_t start = text.find("mIsocIn.mpUSBFrameInDataBuffer=");
        const size_t status = text.find("::initPipe from m_pcHIDInterruptInPipe\n");
        const size_t port = text.find("AJ::configurationDone()\n");
        ASSERT_NE(start, std::string::npos);
        ASSERT_NE(status, std::string::npos);
        ASSERT_NE(port, std::string::npos);
        size_t before = start;
        if (c.productRequest) {
            // Its tries, when the device refuses it, all before the next step.
            const size_t request = text.find(c.productRequest, start);
            ASSERT_NE(request, std::string::npos);
            before = text.rfind(c.productRequest);
            EXPECT_LT(before, status);
        }
        // The controls' reads (GET_CUR, GET_MIN, GET_MAX to an interface),
        // then the volumes applied again (SET_CUR of a volume control).
        const size_t firstRead = text.find("model: A1 8", start);
        const size_t lastRead = text.rfind("model: A1 8");
        const size_t lastWrite = text.rfind("model: 21 01 02");
        if (c.controls) {
            ASSERT_NE(firstRead, std::string::npos);
            ASSERT_NE(lastWrite, std::string::npos);
            EXPECT_LT(before, firstRead);
            EXPECT_LT(lastRead, lastWrite);
            EXPECT_LT(lastWrite, status);
        } else {
            EXPECT_EQ(firstRead, std::string::npos);
        }
        EXPECT_LT(status, port);
    }
}

TEST(ConfigurationDone, TheOlvqCpldByteIsSentAgainAtEveryConfiguration) {
    Device d(classModel(kOlvqVendorID, kOlvq187ProductID), kOlvqVendorID, kOlvq187ProductID);
    ASSERT_NE(d.dev, nullptr);
    const Req cpld{0x40, 0x49, 0xE7 | 0x10, 1, 0};
    for (int round = 0; round < 2; ++round) {
        if (round == 1) d.dev->setOlvqCpldByte(0x10);
        d.model->clearTrace();
        ASSERT_EQ(d.svc->reqConfigureDevice("test"), kIOReturnSuccess);
        const std::vector<Req> rs = requestsOf(*d.model);
        const Req expected = round == 0 ? Req{0x40, 0x49, 0xE7, 1, 0} : cpld;
        EXPECT_EQ(countOf(rs, expected), 1u) << round;
    }
    const std::vector<uint32_t> codes = d.codes();
    EXPECT_EQ(std::count(codes.begin(), codes.end(), uint32_t(STC_STREAM_BROKEN)), 0);
}

TEST(ConfigurationDone, APendingStartStartsStreamingAtTheEnd) {
    Device d(classModel(kCadenzaVendorID, kCadenzaTypicalProductID), kCadenzaVendorID,
             kCadenzaTypicalProductID);
    ASSERT_NE(d.dev, nullptr);
    ASSERT_EQ(d.svc->reqConfigureDevice("test"), kIOReturnSuccess);
    EXPECT_FALSE(d.dev->isStreamingStarted());
    d.dev->setStartPending(true);
    ASSERT_EQ(d.svc->reqConfigureDevice("test"), kIOReturnSuccess);
    EXPECT_TRUE(d.dev->isStreamingStarted());
    EXPECT_FALSE(d.dev->isStartPending());
    d.dev->stopStreaming(true);
}

TEST(ConfigurationDone, TheDeviceKeepsAPageAlignedBufferForItsLife) {
    Device d(classModel(kCadenzaVendorID, kCadenzaTypicalProductID), kCadenzaVendorID,
             kCadenzaTypicalProductID);
    ASSERT_NE(d.dev, nullptr);
    IOBufferMemoryDescriptor* b = d.dev->getBufferMemory();
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->getLength(), kBufferMemoryBytes);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b->getBytesNoCopy()) % 4096, 0u);
}

} // namespace

// ---------------------------------------------------------------------------
// Bandwidth of the isochronous pipes, through the bus.

namespace {

using ClassEndpoint = ClassAudioLayout::ClassEndpoint;

struct BandwidthCase {
    uint8_t speed;
    uint32_t rate;
    ClassEndpoint classEndpoint;
    uint32_t used; // bytes per packet each pipe takes
    bool set;      // the bandwidth goes to the service
};

std::string nameOf(const BandwidthCase& c) {
    const char* ep[] = {"Clear", "MaxPacketsOnly", "Absent"};
    return std::string(c.speed == kUSBHostConnectionSpeedHigh ? "High" : "Full") +
           std::to_string(c.rate) + ep[int(c.classEndpoint)];
}

class PipeBandwidth : public ::testing::TestWithParam<BandwidthCase> {};

// The model's endpoints take 300 bytes (50 frames of 2 x 24 bits).
TEST_P(PipeBandwidth, IsStoredInThePipeAndUsedByTheReads) {
    const BandwidthCase& c = GetParam();
    ClassAudioLayout l;
    l.classEndpoint = c.classEndpoint;
    Device d(classModel(kCadenzaVendorID, kCadenzaTypicalProductID, l, c.speed), kCadenzaVendorID,
             kCadenzaTypicalProductID);
    ASSERT_NE(d.dev, nullptr);
    QnChannelSettings s = d.dev->getCurrentSettings();
    s.Frequency = c.rate;
    s.InChannels = s.OutChannels = 2;
    s.InResolution = s.OutResolution = 24;
    hx::log::Capture log;
    ASSERT_TRUE(d.dev->onPrepareNewConfig(s, 0, true));
    ASSERT_NE(d.dev->pipes()[ZrPipeSlot::InIsoc], nullptr);
    ASSERT_NE(d.dev->pipes()[ZrPipeSlot::OutIsoc], nullptr);
    EXPECT_EQ(d.dev->pipes()[ZrPipeSlot::InIsoc]->getBandwidth(), c.used);
    EXPECT_EQ(d.dev->pipes()[ZrPipeSlot::OutIsoc]->getBandwidth(), c.used);
    EXPECT_EQ(d.svc->GetAllocatedBandWidth(), 2 * c.used);
    const std::string line =
        "checkBandwidthForPipe availBW=5000,  uUsed=" + std::to_string(c.used) + ", returning 0\n";
    const std::string text = log.text();
    size_t lines = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
        ++lines;
    EXPECT_EQ(lines, c.set ? 2u : 0u); // one per pipe
    EXPECT_EQ(text.find("setBandwidthForPipe") != std::string::npos, c.set);

    // Stream start checks both pipes again; the reads take what is stored.
    d.dev->startStreamAfterConfig();
    ASSERT_TRUE(d.dev->isStreamingStarted());
    ZrIsocRB* rb = d.dev->getIsocStreaming().inputRing().mRBs[0];
    ASSERT_NE(rb, nullptr);
    EXPECT_EQ(rb->mFrameList[0].requestCount, c.used);
    d.dev->stopStreaming(true);
}

INSTANTIATE_TEST_SUITE_P(
    SpeedRateAndClassEndpoint, PipeBandwidth,
    ::testing::Values(
        BandwidthCase{kUSBHostConnectionSpeedFull, 44100, ClassEndpoint::Clear, 46 * 6, true},
        BandwidthCase{kUSBHostConnectionSpeedFull, 48000, ClassEndpoint::Clear, 50 * 6, true},
        BandwidthCase{kUSBHostConnectionSpeedFull, 44100, ClassEndpoint::MaxPacketsOnly, 300,
                      false},
        BandwidthCase{kUSBHostConnectionSpeedFull, 44100, ClassEndpoint::Absent, 300, false},
        BandwidthCase{kUSBHostConnectionSpeedHigh, 44100, ClassEndpoint::Clear, 300, true},
        BandwidthCase{kUSBHostConnectionSpeedHigh, 48000, ClassEndpoint::MaxPacketsOnly, 300,
                      false},
        BandwidthCase{kUSBHostConnectionSpeedHigh, 48000, ClassEndpoint::Absent, 300, false}),
    [](const ::testing::TestParamInfo<BandwidthCase>& i) { return nameOf(i.param); });

} // namespace

// ---------------------------------------------------------------------------
// Recovery after a system power-down.

namespace {

using hx::usb::devices::HX5100Model;
using hx::usb::devices::SorvikModel;

struct PowerDownCase {
    const char* name;
    uint16_t vendor, product;
    bool features;             // a record with feature 0 set and 5 clear
    std::vector<Req> requests; // stage 1's requests, each once
};

class PowerDownRecovery : public ::testing::TestWithParam<PowerDownCase> {};

TEST_P(PowerDownRecovery, Stage1SendsTheDevicesRequestsAfter50ms) {
    const PowerDownCase& c = GetParam();
    Rig rig;
    // The record, where the row has one, is the personality the device is
    // plugged with.
    if (c.features) {
        APISpecificFeatures f{};
        f.mLoaded = 1;
        f.mFlags[eSpecFeature_MerrowCompatible] = 1;
        installFeaturesPersonality(c.vendor, c.product, f);
    } else if (c.vendor != kKorvexVendorID) {
        OSDictionary* p = ZrMakeDriverPersonality(c.vendor, c.product, nullptr);
        hx::kern::addPersonality(p);
        p->release();
    }
    const hx::usb::devices::HX5100Identity id{c.vendor, c.product, 0x0100, "M", "P", ""};
    std::shared_ptr<HX5100Model> model =
        c.vendor == kSorvikVendorID
            ? std::make_shared<SorvikModel>(kUSBHostConnectionSpeedFull, id,
                                            std::array<uint8_t, 8>{1}, "S")
            : std::make_shared<HX5100Model>(kUSBHostConnectionSpeedFull, id);
    const uint8_t port = rig.plug(model);
    ServiceRef svc = rig.service(port);
    ASSERT_TRUE(svc);
    ZrDevice* dev = svc->getDevice();
    ASSERT_EQ(dev->hasSpecificFeatures(), c.features);
    svc->systemSleep();
    svc->systemWakeUp();
    model->clearTrace();
    SleepRecorder& sleeps = SleepRecorder::install();
    hx::log::Capture log;
    EXPECT_TRUE(dev->handleStreamBroken(1));
    const std::vector<uint64_t> mine = sleeps.sleepsOf(std::this_thread::get_id());
    SleepRecorder::remove();
    std::vector<Req> seen = requestsOf(*model);
    seen.erase(std::unique(seen.begin(), seen.end()),
               seen.end()); // a refused request is tried again
    EXPECT_EQ(seen, c.requests);
    EXPECT_EQ(std::count(mine.begin(), mine.end(), 50u), c.requests.empty() ? 0 : 1);
    const bool merrowLine =
        log.text().find("stage mbWasPowerDownMode && isMerrowCompatible()") != std::string::npos;
    const bool farlaneLine =
        log.text().find("stage mbWasPowerDownMode && isSorvikFarlane2()") != std::string::npos;
    EXPECT_EQ(merrowLine, c.features);
    EXPECT_EQ(farlaneLine, c.vendor == kSorvikVendorID);
    rig.unplug(port);
}

INSTANTIATE_TEST_SUITE_P(
    ByIdentity, PowerDownRecovery,
    ::testing::Values(PowerDownCase{"HX5100", kKorvexVendorID, kKorvexHX5100ProductID, false, {}},
                      PowerDownCase{"MerrowNotMRW192",
                                    kKorvexVendorID,
                                    kKorvexHX5100ProductID,
                                    true,
                                    {{0x00, 11, 0, 1, 0}, {0x00, 11, 1, 1, 0}}},
                      PowerDownCase{"Farlane2",
                                    kSorvikVendorID,
                                    kSorvikFarlane2ProductIDs[5],
                                    false,
                                    {{0x00, 9, 0, 0, 0}}}),
    [](const ::testing::TestParamInfo<PowerDownCase>& i) { return std::string(i.param.name); });

} // namespace

namespace {

// The extra bytes every client ring of the device carries, by identity.
TEST(ClientRingExtraBytes, ByIdentity) {
    const struct {
        uint16_t vendor, product;
        uint32_t extra;
    } rows[] = {{kSorvikVendorID, kSorvikFarlane1ProductIDs[1], 2},
                {kSorvikVendorID, kSorvikFarlane2ProductIDs[2], 4},
                {kKorvexVendorID, kKorvexHX5100ProductID, 0}};
    for (const auto& row : rows) {
        Rig rig;
        if (row.vendor != kKorvexVendorID) {
            OSDictionary* p = ZrMakeDriverPersonality(row.vendor, row.product, nullptr);
            hx::kern::addPersonality(p);
            p->release();
        }
        const hx::usb::devices::HX5100Identity id{row.vendor, row.product, 0x0003, "M", "P", ""};
        const uint8_t port = rig.plug(std::make_shared<SorvikModel>(
            kUSBHostConnectionSpeedFull, id, std::array<uint8_t, 8>{1}, "S"));
        ServiceRef svc = rig.service(port);
        ASSERT_TRUE(svc);
        EXPECT_EQ(svc->getDevice()->clientRingExtraBytes(), row.extra) << row.product;
        rig.unplug(port);
    }
}

} // namespace

namespace {

// The product whose output path is a choice of interface: choosing its
// second output moves the stream's output pipe to interface 3.
TEST(InterfaceSelector, TheOutputStreamMovesToTheChosenInterface) {
    ClassAudioLayout l;
    l.secondOutput = true;
    // A features record without flags: the streaming interfaces keep their
    // own classes.
    auto withFeatures = [] {
        APISpecificFeatures f{};
        f.mLoaded = 1;
        installFeaturesPersonality(kCadenzaVendorID, kCadenzaInterfaceSelectorProductID, f);
    };
    // On the virtual clock: the stream's timing does not depend on the load.
    hx::clock::VirtualClock clock;
    Device d(classModel(kCadenzaVendorID, kCadenzaInterfaceSelectorProductID, l), kKorvexVendorID,
             kKorvexHX5100ProductID, withFeatures);
    ASSERT_NE(d.dev, nullptr);
    ASSERT_EQ(d.svc->reqConfigureDevice("test"), kIOReturnSuccess);
    ASSERT_NE(d.dev->pipes()[ZrPipeSlot::OutIsoc], nullptr);
    EXPECT_EQ(d.dev->pipes()[ZrPipeSlot::OutIsoc]->getAddress(), 0x01);
    d.dev->startStreamAfterConfig();
    ASSERT_TRUE(d.dev->isStreamingStarted());

    hx::log::Capture log;
    XsDeviceControls c;
    d.dev->getSelectors(c);
    c.cOut.iSelector = 2; // the second output: interface 3
    d.dev->setSelectors(c);
    ASSERT_NE(d.dev->pipes()[ZrPipeSlot::OutIsoc], nullptr);
    EXPECT_EQ(d.dev->pipes()[ZrPipeSlot::OutIsoc]->getAddress(), 0x03);
    EXPECT_NE(d.dev->getBindings().getPipe(d.dev->pipes()[ZrPipeSlot::OutIsoc]), nullptr);
    EXPECT_EQ(d.model->alternateSetting(3), std::optional<uint8_t>(2));
    EXPECT_EQ(d.model->alternateSetting(1), std::optional<uint8_t>(0));
    EXPECT_TRUE(d.dev->isStreamingStarted());
    const std::string t = log.text();
    EXPECT_NE(t.find("curAlternateNumber 2\n"), std::string::npos);
    EXPECT_NE(t.find("1624: matchInterface returned 1\n"), std::string::npos);
    EXPECT_NE(t.find("checkBandwidthForPipe availBW=5000"), std::string::npos);
    // Audio now leaves through the second interface.
    const uint64_t before = d.model->streamStats().outPackets;
    clock.runFor(200 * 1000000ull);
    EXPECT_GT(d.model->streamStats().outPackets, before + 100); // queued 50 frames ahead
    EXPECT_TRUE(d.dev->isStreamingStarted());
    d.dev->stopStreaming(true);

    // A new configuration opens the first output's interface again; the
    // saved choice moves the output back to the second.
    ASSERT_EQ(d.svc->reqConfigureDevice("test"), kIOReturnSuccess);
    EXPECT_EQ(d.dev->currentControls().cOut.iSelector, 2);
    ASSERT_NE(d.dev->pipes()[ZrPipeSlot::OutIsoc], nullptr);
    EXPECT_EQ(d.dev->pipes()[ZrPipeSlot::OutIsoc]->getAddress(), 0x03);
    EXPECT_EQ(d.model->alternateSetting(3), std::optional<uint8_t>(2));
    EXPECT_EQ(d.model->alternateSetting(1), std::optional<uint8_t>(0));
    d.dev->startStreamAfterConfig();
    ASSERT_TRUE(d.dev->isStreamingStarted());
    const uint64_t again = d.model->streamStats().outPackets;
    clock.runFor(200 * 1000000ull);
    EXPECT_GT(d.model->streamStats().outPackets, again + 100);
    d.dev->stopStreaming(true);
}

} // namespace
