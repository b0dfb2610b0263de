// Isochronous frame lists on the simulated bus with an HX-5100, on the
// virtual clock: packets served at their (micro)frames, time stamps, counts
// from the device clock, OUT payload fetched a frame ahead of bus time, refusal of a first
// frame that is not ahead, passed packets, abort and unplug.
#include "platform/base/HXClock.h"
#include "platform/usb/USBBus.h"
#include "platform/usb/devices/HX5100Model.h"

#include <gtest/gtest.h>

#include "tests/platform/usb/IsochDone.h"
#include "tests/platform/usb/IsochRig.h"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace StandardUSB;
using hx::usb::Bus;
using hx::usb::BusOptions;
using namespace hx::usb::devices;

using usbtest::Done;
using usbtest::Rig;

TEST(Isochronous, PacketsAreServedAtTheirFramesWithDeviceClockCountsAndTimeStamps) {
    const struct {
        uint8_t speed;
        uint32_t packets, request, periodNanos, low, high;
    } cases[] = {
        {kUSBHostConnectionSpeedFull, 16, 300, 1000000, 44, 45},
        {kUSBHostConnectionSpeedHigh, 128, 156, 125000, 5, 6},
    };
    for (const auto& c : cases) {
        Rig rig(c.speed);
        ASSERT_TRUE(rig.in && rig.buffer);
        std::vector<IOUSBHostIsochronousFrame> frames(c.packets);
        for (auto& f : frames)
            f.requestCount = c.request;
        Done done;
        IOUSBHostIsochronousCompletion completion{&done, &Done::action, nullptr};
        AbsoluteTime now = 0;
        const uint64_t first = rig.in->getFrameNumber(&now) + 3;
        ASSERT_EQ(rig.in->io(rig.buffer, frames.data(), c.packets, first, &completion),
                  kIOReturnSuccess);
        rig.clock.runFor(25 * 1000000ull);
        ASSERT_EQ(done.callsSoFar(), 1);
        EXPECT_EQ(done.status, kIOReturnSuccess);
        uint32_t total = 0;
        for (uint32_t k = 0; k < c.packets; ++k) {
            EXPECT_EQ(frames[k].status, kIOReturnSuccess);
            const uint32_t n = frames[k].completeCount / 6;
            EXPECT_EQ(frames[k].completeCount % 6, 0u);
            EXPECT_TRUE(n >= c.low && n <= c.high) << k << ": " << n;
            total += n;
            EXPECT_EQ(frames[k].timeStamp, now + 3 * 1000000ull + k * (uint64_t)c.periodNanos);
        }
        EXPECT_EQ(total, 705u); // 16 ms at 44.1 kHz: floor(705.6)
        EXPECT_EQ(rig.model->streamStats().inFramesSent, total);
    }
}

TEST(Isochronous, AFirstFrameNotAheadIsRefusedWithoutACompletion) {
    Rig rig(kUSBHostConnectionSpeedFull);
    std::vector<IOUSBHostIsochronousFrame> frames(4);
    for (auto& f : frames)
        f.requestCount = 270;
    Done done;
    IOUSBHostIsochronousCompletion completion{&done, &Done::action, nullptr};
    const uint64_t now = rig.in->getFrameNumber();
    for (uint64_t first : {now, now - 1, (uint64_t)0})
        EXPECT_EQ(rig.in->io(rig.buffer, frames.data(), 4, first, &completion), kIOReturnIsoTooOld);
    rig.clock.runFor(10 * 1000000ull);
    std::lock_guard<std::mutex> g(done.m);
    EXPECT_EQ(done.calls, 0);
}

TEST(Isochronous, OutPayloadIsReadAtBusTimeSoItMayBeFilledAfterSubmission) {
    Rig rig(kUSBHostConnectionSpeedFull);
    std::vector<IOUSBHostIsochronousFrame> frames(20);
    for (auto& f : frames)
        f.requestCount = 44 * 6;
    Done done;
    IOUSBHostIsochronousCompletion completion{&done, &Done::action, nullptr};
    ASSERT_EQ(
        rig.out->io(rig.buffer, frames.data(), 20, rig.out->getFrameNumber() + 3, &completion),
        kIOReturnSuccess);
    // Filled after submission: the ramp, 880 frames back to back.
    Ramp::write(static_cast<uint8_t*>(rig.buffer->getBytesNoCopy()), 0, 880);
    rig.clock.runFor(30 * 1000000ull);
    ASSERT_EQ(done.callsSoFar(), 1);
    EXPECT_EQ(done.status, kIOReturnSuccess);
    const HX5100StreamStats s = rig.model->streamStats();
    EXPECT_EQ(s.outFrames, 880u);
    EXPECT_GT(s.rampFrames, 0u);
    EXPECT_EQ(s.corruptFrames, 0u);
    EXPECT_EQ(s.discontinuities, 0u);
}

// Records the first byte of every OUT packet the device receives.
class RecordingModel : public HX5100Model {
public:
    using HX5100Model::HX5100Model;
    std::vector<uint8_t> firstBytes;

protected:
    hx::usb::IsochResult streamOut(uint8_t address, const hx::usb::IsochSlot& slot,
                                   const uint8_t* data, uint32_t length) override {
        firstBytes.push_back(length ? data[0] : 0);
        return HX5100Model::streamOut(address, slot, data, length);
    }
};

// The controller fetches OUT payload ahead of each packet's frame: a packet
// written before its fetch time is sent, one written after it is not, at
// both speeds.
TEST(Isochronous, OutPayloadWrittenAfterTheFetchAheadIsNotSent) {
    struct Case {
        uint8_t speed;
        uint32_t packetsPerFrame;
        uint32_t bytes;
    } cases[] = {{kUSBHostConnectionSpeedFull, 1, 44 * 6}, {kUSBHostConnectionSpeedHigh, 8, 6 * 6}};
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.speed));
        auto model = std::make_shared<RecordingModel>(c.speed, hx5100Identity());
        {
            Rig rig(model, BusOptions{0x2000, 1, 2});
            ASSERT_TRUE(rig.out && rig.buffer);
            hx::clock::VirtualClock& clock = rig.clock;
            IOUSBHostPipe* out = rig.out;
            IOBufferMemoryDescriptor* buffer = rig.buffer;
            uint8_t* bytes = static_cast<uint8_t*>(buffer->getBytesNoCopy());
            std::memset(bytes, 0, 32768);
            // Four frames of packets, from a frame well ahead of the bus.
            const uint32_t count = 4 * c.packetsPerFrame;
            std::vector<IOUSBHostIsochronousFrame> frames(count);
            for (auto& f : frames)
                f.requestCount = c.bytes;
            Done done;
            IOUSBHostIsochronousCompletion completion{&done, &Done::action, nullptr};
            AbsoluteTime frameTime = 0;
            const uint64_t first = out->getFrameNumber(&frameTime) + 4;
            const uint64_t firstStart = hx::clock::ticksToNanos(frameTime) + 4 * 1000000ull;
            ASSERT_EQ(out->io(buffer, frames.data(), count, first, &completion), kIOReturnSuccess);
            // Frame by frame: the packets of frame j are written just before
            // the first of them is fetched (even j) or just after the last
            // of them was (odd j; microframe packets are fetched 125 us apart).
            const uint64_t fetchAhead = hx::usb::kIsochronousFetchAheadFrames * 1000000ull;
            for (uint32_t j = 0; j < 4; ++j) {
                const uint64_t fetch = firstStart + j * 1000000ull - fetchAhead;
                const uint64_t lastFetch = fetch + (c.packetsPerFrame - 1) * 125000ull;
                const uint64_t at = j % 2 == 0 ? fetch - 1000 : lastFetch + 1000;
                clock.runFor(at - clock.now());
                for (uint32_t k = j * c.packetsPerFrame; k < (j + 1) * c.packetsPerFrame; ++k)
                    bytes[k * c.bytes] = uint8_t(0x10 + j);
            }
            clock.runFor(8 * 1000000ull);
            ASSERT_EQ(done.callsSoFar(), 1);
            EXPECT_EQ(done.status, kIOReturnSuccess);
            ASSERT_EQ(model->firstBytes.size(), count);
            for (uint32_t k = 0; k < count; ++k) {
                const uint32_t j = k / c.packetsPerFrame;
                EXPECT_EQ(model->firstBytes[k], j % 2 == 0 ? 0x10 + j : 0) << "packet " << k;
            }
        }
    }
}

// The machine counts the OUT frames the device took stale: the driver
// wrote their packet only after the controller had fetched it, and what it
// wrote differs from what was sent. Frames written before the fetch, or
// rewritten after it with the bytes already sent, are none.
TEST(Isochronous, OutFramesWrittenAfterTheFetchAreCountedWhereTheyDifferFromWhatWasSent) {
    constexpr uint32_t kPackets = 8, kFrames = 6, kBytes = kFrames * 6;
    const struct {
        const char* name;
        bool afterFetch;
        uint32_t framesChanged; // from the start of each packet
        bool sameBytes;         // rewritten with what was sent
        uint64_t counted;
    } rows[] = {
        {"the whole packet written before its fetch", false, kFrames, false, 0},
        {"the whole packet written after its fetch", true, kFrames, false, kPackets * kFrames},
        {"one frame of each packet written after its fetch", true, 1, false, kPackets},
        {"rewritten after its fetch with the bytes sent", true, kFrames, true, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto model = std::make_shared<HX5100Model>(kUSBHostConnectionSpeedHigh, hx5100Identity());
        Rig rig(model, BusOptions{0x2000, 1, 2});
        ASSERT_TRUE(rig.out && rig.buffer);
        uint8_t* bytes = static_cast<uint8_t*>(rig.buffer->getBytesNoCopy());
        std::memset(bytes, 0, 32768);
        std::vector<IOUSBHostIsochronousFrame> frames(kPackets);
        for (auto& f : frames)
            f.requestCount = kBytes;
        Done done;
        IOUSBHostIsochronousCompletion completion{&done, &Done::action, nullptr};
        AbsoluteTime frameTime = 0;
        const uint64_t first = rig.out->getFrameNumber(&frameTime) + 4;
        const uint64_t fetch = hx::clock::ticksToNanos(frameTime) + 4 * 1000000ull -
                               hx::usb::kIsochronousFetchAheadFrames * 1000000ull;
        ASSERT_EQ(rig.out->io(rig.buffer, frames.data(), kPackets, first, &completion),
                  kIOReturnSuccess);
        // Before the first packet's fetch, or after the last one's.
        const uint64_t at = row.afterFetch ? fetch + kPackets * 125000ull + 1000 : fetch - 1000;
        rig.clock.runFor(at - rig.clock.now());
        for (uint32_t k = 0; k < kPackets; ++k)
            std::memset(bytes + k * kBytes, row.sameBytes ? 0 : 0x5A, row.framesChanged * 6);
        rig.clock.runFor(8 * 1000000ull);
        ASSERT_EQ(done.callsSoFar(), 1);
        EXPECT_EQ(done.status, kIOReturnSuccess);
        EXPECT_EQ(model->streamStats().outFramesWrittenLate, row.counted);
    }
}

// A completion that waits until the test lets it go (a driver's completion
// thread the host ran late): the pipe's next completion waits behind it.
struct HeldDone {
    std::mutex m;
    std::condition_variable cv;
    bool entered = false, released = false;
    static void action(void* owner, void*, IOReturn, IOUSBHostIsochronousFrame*) {
        auto* d = static_cast<HeldDone*>(owner);
        std::unique_lock<std::mutex> l(d->m);
        d->entered = true;
        hx::clock::notifyAll(d->cv);
        hx::clock::wait(d->cv, l, [&] { return d->released; });
    }
    void release() {
        std::lock_guard<std::mutex> g(m);
        released = true;
        hx::clock::notifyAll(cv);
    }
};

// A driver the host ran late may write an OUT packet after its transfer
// ended on the bus, while the transfer's completion still waits to be run
// (behind the pipe's earlier one): the device took what the buffer held
// before, and the machine counts those frames as it counts a write after
// the fetch. (The count used to be taken where the transfer ended, so a
// write after that was never seen.) A packet left as it was sent is none.
TEST(Isochronous, OutFramesWrittenAfterTheirTransferEndedAreCountedBeforeItsCompletionRuns) {
    constexpr uint32_t kPackets = 8, kFrames = 6, kBytes = kFrames * 6;
    for (const bool written : {true, false}) {
        SCOPED_TRACE(written ? "written after the end" : "left as sent");
        auto model = std::make_shared<HX5100Model>(kUSBHostConnectionSpeedHigh, hx5100Identity());
        Rig rig(model, BusOptions{0x2000, 1, 2});
        ASSERT_TRUE(rig.out && rig.buffer);
        IOBufferMemoryDescriptor* second =
            IOBufferMemoryDescriptor::withCapacity(4096, kIODirectionInOut);
        ASSERT_NE(second, nullptr);
        uint8_t* bytes = static_cast<uint8_t*>(second->getBytesNoCopy());
        std::memset(bytes, 0, 4096);
        std::memset(rig.buffer->getBytesNoCopy(), 0, 32768);
        std::vector<IOUSBHostIsochronousFrame> firstFrames(kPackets), secondFrames(kPackets);
        for (auto& f : firstFrames)
            f.requestCount = kBytes;
        for (auto& f : secondFrames)
            f.requestCount = kBytes;
        HeldDone held;
        Done done;
        IOUSBHostIsochronousCompletion heldCompletion{&held, &HeldDone::action, nullptr};
        IOUSBHostIsochronousCompletion completion{&done, &Done::action, nullptr};
        AbsoluteTime frameTime = 0;
        const uint64_t first = rig.out->getFrameNumber(&frameTime) + 4;
        ASSERT_EQ(rig.out->io(rig.buffer, firstFrames.data(), kPackets, first, &heldCompletion),
                  kIOReturnSuccess);
        ASSERT_EQ(rig.out->io(second, secondFrames.data(), kPackets, first + 1, &completion),
                  kIOReturnSuccess);
        // Both transfers end on the bus; the first one's completion holds
        // the second one's back.
        rig.clock.runFor(8 * 1000000ull);
        {
            std::lock_guard<std::mutex> g(held.m);
            EXPECT_TRUE(held.entered);
        }
        EXPECT_EQ(done.callsSoFar(), 0);
        if (written) std::memset(bytes, 0x5A, kPackets * kBytes);
        held.release();
        rig.clock.runFor(2 * 1000000ull);
        done.waitOne();
        EXPECT_EQ(done.status, kIOReturnSuccess);
        EXPECT_EQ(model->streamStats().outFramesWrittenLate, written ? kPackets * kFrames : 0u);
        second->release();
    }
}

// Records when (on the virtual clock) each completion of an isochronous
// transfer ran.
struct TimedDone {
    std::mutex m;
    std::vector<uint64_t> at;
    static void action(void* owner, void*, IOReturn status, IOUSBHostIsochronousFrame*) {
        auto* d = static_cast<TimedDone*>(owner);
        EXPECT_EQ(status, kIOReturnSuccess);
        std::lock_guard<std::mutex> g(d->m);
        d->at.push_back(hx::clock::nowNanos());
    }
    std::vector<uint64_t> times() {
        std::lock_guard<std::mutex> g(m);
        return at;
    }
};

// Work queued while the bus waits for a later moment (here: an IN packet at
// frame F) is still served at its own: a control request reaches the device
// at the next frame's start, and an OUT packet before, at or after F has its
// payload fetched a frame ahead of its frame (a write just after that is
// not sent) and completes at its frame's end. The IN transfer completes at
// F's end all the same.
TEST(Isochronous, WorkQueuedWhileTheBusWaitsForALaterFrameIsServedAtItsOwnTime) {
    constexpr uint64_t kFrame = 1000000;
    for (int offset : {-3, -1, 0, 2}) {
        SCOPED_TRACE(offset);
        auto model =
            std::make_shared<RecordingModel>(kUSBHostConnectionSpeedFull, hx5100Identity());
        Rig rig(model, BusOptions{0x2000, 1, 2});
        ASSERT_TRUE(rig.in && rig.out && rig.buffer);
        uint8_t* bytes = static_cast<uint8_t*>(rig.buffer->getBytesNoCopy());
        std::memset(bytes, 0, 32768);
        IOBufferMemoryDescriptor* inBuffer =
            IOBufferMemoryDescriptor::withCapacity(4096, kIODirectionInOut);
        ASSERT_NE(inBuffer, nullptr);
        AbsoluteTime frameTime = 0;
        const uint64_t now = rig.in->getFrameNumber(&frameTime);
        const uint64_t start = hx::clock::ticksToNanos(frameTime);
        const uint64_t anchor = now + 8; // the frame the bus waits for
        auto frameStart = [&](uint64_t f) { return start + (f - now) * kFrame; };

        IOUSBHostIsochronousFrame inFrame{};
        inFrame.requestCount = 300;
        TimedDone inDone, outDone;
        IOUSBHostIsochronousCompletion inCompletion{&inDone, &TimedDone::action, nullptr};
        ASSERT_EQ(rig.in->io(inBuffer, &inFrame, 1, anchor, &inCompletion), kIOReturnSuccess);
        rig.clock.runFor(100000); // the bus now waits for the anchor frame

        // A control request sent now reaches the device at the next frame.
        const uint64_t sent = rig.clock.now();
        DeviceRequest get{0x80, kDeviceRequestGetDescriptor, 0x0100, 0, 18};
        uint8_t reply[18] = {};
        uint32_t moved = 0;
        ASSERT_EQ(rig.device->deviceRequest(nullptr, get, reply, moved), kIOReturnSuccess);
        EXPECT_EQ(moved, 18u);
        EXPECT_EQ(rig.clock.now(), frameStart(now + 1)) << "sent at " << sent;
        rig.clock.runFor(100000); // the bus waits for the anchor frame again

        const uint64_t outFrameNumber = anchor + offset;
        IOUSBHostIsochronousFrame outFrame{};
        outFrame.requestCount = 44 * 6;
        bytes[0] = 0x11;
        IOUSBHostIsochronousCompletion outCompletion{&outDone, &TimedDone::action, nullptr};
        ASSERT_EQ(rig.out->io(rig.buffer, &outFrame, 1, outFrameNumber, &outCompletion),
                  kIOReturnSuccess);
        // Just after the OUT payload was fetched, it changes: not sent.
        const uint64_t fetch =
            frameStart(outFrameNumber) - hx::usb::kIsochronousFetchAheadFrames * kFrame;
        ASSERT_GT(fetch, rig.clock.now());
        rig.clock.runFor(fetch + 1000 - rig.clock.now());
        bytes[0] = 0x22;
        rig.clock.runFor(frameStart(anchor + 4) - rig.clock.now());
        ASSERT_EQ(model->firstBytes.size(), 1u);
        EXPECT_EQ(model->firstBytes[0], 0x11);
        EXPECT_EQ(outFrame.status, kIOReturnSuccess);
        EXPECT_EQ(outFrame.timeStamp, hx::clock::nanosToTicks(frameStart(outFrameNumber)));
        EXPECT_EQ(outDone.times(), std::vector<uint64_t>{frameStart(outFrameNumber + 1)});
        EXPECT_EQ(inFrame.status, kIOReturnSuccess);
        EXPECT_EQ(inFrame.timeStamp, hx::clock::nanosToTicks(frameStart(anchor)));
        EXPECT_EQ(inDone.times(), std::vector<uint64_t>{frameStart(anchor + 1)});
        inBuffer->release();
    }
}

TEST(Isochronous, PassedPacketsEndWithAnErrorAndNoBytes) {
    Rig rig(kUSBHostConnectionSpeedFull);
    std::vector<IOUSBHostIsochronousFrame> frames(10);
    for (auto& f : frames)
        f.requestCount = 300;
    Done done;
    IOUSBHostIsochronousCompletion completion{&done, &Done::action, nullptr};
    rig.bus.holdScheduling(true);
    ASSERT_EQ(rig.in->io(rig.buffer, frames.data(), 10, rig.in->getFrameNumber() + 2, &completion),
              kIOReturnSuccess);
    rig.clock.runFor(6 * 1000000ull);
    const uint64_t resumed = rig.clock.now();
    rig.bus.holdScheduling(false);
    rig.clock.runFor(15 * 1000000ull);
    ASSERT_EQ(done.callsSoFar(), 1);
    EXPECT_EQ(done.status, kIOReturnIsoTooOld);
    int passed = 0;
    for (const auto& f : frames) {
        if (f.timeStamp + 1000000 <= resumed) {
            ++passed;
            EXPECT_EQ(f.status, kIOReturnIsoTooOld);
            EXPECT_EQ(f.completeCount, 0u);
        } else {
            EXPECT_EQ(f.status, kIOReturnSuccess);
            EXPECT_GT(f.completeCount, 0u);
        }
    }
    EXPECT_GT(passed, 0);
    EXPECT_LT(passed, 10);
}

TEST(Isochronous, AbortAndUnplugEndPendingPackets) {
    for (bool unplug : {false, true}) {
        Rig rig(kUSBHostConnectionSpeedFull);
        std::vector<IOUSBHostIsochronousFrame> frames(20);
        for (auto& f : frames)
            f.requestCount = 300;
        Done done;
        IOUSBHostIsochronousCompletion completion{&done, &Done::action, nullptr};
        ASSERT_EQ(
            rig.in->io(rig.buffer, frames.data(), 20, rig.in->getFrameNumber() + 2, &completion),
            kIOReturnSuccess);
        rig.clock.runFor(6 * 1000000ull);
        if (unplug)
            rig.bus.unplug(1);
        else
            rig.in->abort(kAbortSynchronous, kIOReturnAborted);
        done.waitOne();
        const IOReturn expected = unplug ? kIOReturnNoDevice : kIOReturnAborted;
        EXPECT_EQ(done.status, expected);
        EXPECT_EQ(frames[0].status, kIOReturnSuccess);
        EXPECT_EQ(frames[19].status, expected);
        EXPECT_EQ(frames[19].completeCount, 0u);
        if (unplug) {
            std::vector<IOUSBHostIsochronousFrame> more(2);
            EXPECT_EQ(
                rig.in->io(rig.buffer, more.data(), 2, rig.in->getFrameNumber() + 2, &completion),
                kIOReturnNoDevice);
        }
        std::lock_guard<std::mutex> g(done.m);
        EXPECT_EQ(done.calls, 1);
    }
}

// IN transfers of 300-byte packets queued back to back, transfer i's
// completion calling `action` with the owner and a pointer to i.
struct NumberedTransfers {
    std::vector<std::vector<IOUSBHostIsochronousFrame>> frames;
    std::vector<int> numbers;
    std::vector<IOUSBHostIsochronousCompletion> completions;

    NumberedTransfers(int count, uint32_t packets, void* owner,
                      IOUSBHostIsochronousCompletionAction action)
        : frames(size_t(count), std::vector<IOUSBHostIsochronousFrame>(packets)) {
        for (int i = 0; i < count; ++i)
            numbers.push_back(i);
        for (int i = 0; i < count; ++i)
            completions.push_back({owner, action, &numbers[size_t(i)]});
    }
    // Queues them from bus frame `first` on.
    void queue(Rig& rig, uint64_t first) {
        for (size_t i = 0; i < frames.size(); ++i) {
            for (auto& f : frames[i])
                f.requestCount = 300;
            const uint32_t n = uint32_t(frames[i].size());
            ASSERT_EQ(rig.in->io(rig.buffer, frames[i].data(), n, first + n * i, &completions[i]),
                      kIOReturnSuccess);
        }
    }
};

// Transfers of one pipe ended together (an abort) complete one at a time,
// in submission order, though the bus has two completion threads.
TEST(Isochronous, OnePipesCompletionsRunOneAtATimeInOrder) {
    Rig rig(kUSBHostConnectionSpeedFull);
    struct Seen {
        std::atomic<int> inside{0};
        std::atomic<int> most{0};
        std::mutex m;
        std::vector<int> order;
    } seen;
    auto action = [](void* owner, void* parameter, IOReturn, IOUSBHostIsochronousFrame*) {
        Seen* s = static_cast<Seen*>(owner);
        const int now = ++s->inside;
        int most = s->most.load();
        while (now > most && !s->most.compare_exchange_weak(most, now)) {
        }
        // Long enough for the other completion thread to start one too if
        // the bus let it.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        {
            std::lock_guard<std::mutex> g(s->m);
            s->order.push_back(*static_cast<int*>(parameter));
        }
        --s->inside;
    };
    NumberedTransfers transfers(4, 2, &seen, action);
    ASSERT_NO_FATAL_FAILURE(transfers.queue(rig, rig.in->getFrameNumber() + 4));
    rig.in->abort(kAbortSynchronous, kIOReturnAborted);
    std::lock_guard<std::mutex> g(seen.m);
    EXPECT_EQ(seen.order, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(seen.most.load(), 1);
}

// The input hold: the last IN transfer queued whose completion is due at or
// before the moment named, and what follows it, complete at the hold's end
// in order; an earlier one completes at its time, and so does a later one
// due after the hold's end. Set without such a transfer, with an end not
// after the moment, or twice, it holds nothing.
TEST(Isochronous, AnInputHoldDeliversTheLastCompletionBeforeItsMomentLate) {
    struct Case {
        const char* name;
        uint64_t untilAfterSecondMs;  // the hold's end after the second transfer's
        std::vector<uint64_t> doneMs; // each transfer's completion after the first's due time
    } const cases[] = {
        {"the third due after the end", 3, {0, 7, 8}},
        {"the third due before the end", 6, {0, 10, 10}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(kUSBHostConnectionSpeedFull);
        ASSERT_TRUE(rig.in && rig.buffer);
        struct Seen {
            std::mutex m;
            std::vector<std::pair<int, uint64_t>> done; // transfer, when
        } seen;
        auto action = [](void* owner, void* parameter, IOReturn, IOUSBHostIsochronousFrame*) {
            Seen* s = static_cast<Seen*>(owner);
            std::lock_guard<std::mutex> g(s->m);
            s->done.emplace_back(*static_cast<int*>(parameter), hx::clock::nowNanos());
        };
        constexpr int kTransfers = 3;
        NumberedTransfers transfers(kTransfers, 4, &seen, action);
        AbsoluteTime stamp = 0;
        const uint64_t first = rig.in->getFrameNumber(&stamp) + 2;
        const uint64_t frameNow = hx::clock::ticksToNanos(stamp);
        // Transfer i covers frames first + 4i to first + 4i + 3: due at the
        // end of its last frame.
        const uint64_t firstDue = frameNow + 6 * 1000000ull;
        ASSERT_NO_FATAL_FAILURE(transfers.queue(rig, first));
        const uint64_t secondDue = firstDue + 4 * 1000000ull;
        const uint64_t until = secondDue + c.untilAfterSecondMs * 1000000ull;
        EXPECT_FALSE(rig.bus.holdIsochronousInput(1, secondDue + 1000000, secondDue + 1000000));
        EXPECT_FALSE(rig.bus.holdIsochronousInput(2, secondDue + 1000000, until));
        EXPECT_FALSE(rig.bus.holdIsochronousInput(1, firstDue - 1, until));
        ASSERT_TRUE(rig.bus.holdIsochronousInput(1, secondDue + 1000000, until));
        EXPECT_FALSE(rig.bus.holdIsochronousInput(1, secondDue + 1000000, until));
        rig.clock.runFor(30 * 1000000ull);
        std::lock_guard<std::mutex> g(seen.m);
        ASSERT_EQ(seen.done.size(), size_t(kTransfers));
        for (int i = 0; i < kTransfers; ++i) {
            EXPECT_EQ(seen.done[i].first, i);
            EXPECT_EQ(seen.done[i].second, firstDue + c.doneMs[i] * 1000000ull) << i;
        }
        EXPECT_EQ(rig.bus.isochronousInputsHeld(), c.doneMs[2] == 8 ? 1u : 2u);
    }
}

// An abort while an input hold keeps a completion back ends the hold: the
// kept completion runs first, with its own status, then the aborted ones.
TEST(Isochronous, AnAbortEndsAnInputHoldItsCompletionFirst) {
    Rig rig(kUSBHostConnectionSpeedFull);
    ASSERT_TRUE(rig.in && rig.buffer);
    struct Seen {
        std::mutex m;
        std::vector<std::pair<int, IOReturn>> done; // transfer, status
    } seen;
    auto action = [](void* owner, void* parameter, IOReturn status, IOUSBHostIsochronousFrame*) {
        Seen* s = static_cast<Seen*>(owner);
        std::lock_guard<std::mutex> g(s->m);
        s->done.emplace_back(*static_cast<int*>(parameter), status);
    };
    NumberedTransfers transfers(3, 4, &seen, action);
    AbsoluteTime stamp = 0;
    const uint64_t first = rig.in->getFrameNumber(&stamp) + 2;
    const uint64_t secondDue = hx::clock::ticksToNanos(stamp) + 10 * 1000000ull;
    ASSERT_NO_FATAL_FAILURE(transfers.queue(rig, first));
    ASSERT_TRUE(rig.bus.holdIsochronousInput(1, secondDue, secondDue + 20 * 1000000ull));
    rig.clock.runFor(secondDue + 1000000 - hx::clock::nowNanos());
    {
        std::lock_guard<std::mutex> g(seen.m);
        ASSERT_EQ(seen.done.size(), 1u);
    }
    rig.in->abort(kAbortSynchronous, kIOReturnAborted);
    std::lock_guard<std::mutex> g(seen.m);
    using Done = std::pair<int, IOReturn>;
    EXPECT_EQ(seen.done, (std::vector<Done>{
                             {0, kIOReturnSuccess}, {1, kIOReturnSuccess}, {2, kIOReturnAborted}}));
    EXPECT_EQ(rig.bus.isochronousInputsHeld(), 1u);
}

} // namespace
