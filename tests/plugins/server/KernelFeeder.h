// The kernel's input path for the server device's tests over the scripted
// kernel service: a thread of the test fills the input ring at the clock's
// pace, as the kernel driver's isochronous input does.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "abi/AudioSM.h"
#include "driver/engine/stream/AudioSMKernel.h"
#include "platform/base/HXClock.h"

namespace servertest {

// The kernel's input path: 48 frames every millisecond of the clock, each
// frame's samples the running frame number, and a stamp per block.
class KernelFeeder {
public:
    explicit KernelFeeder(AudioSM* ring) {
        mWriter.bind(ring, AudioSMGeometry{});
        mWriter._init(2, 48000, 0);
        feed(hx::clock::nowNanos(), 4096); // the stream runs before the start
    }
    void start() {
        hx::clock::Reservation seat;
        mThread = std::thread([this, s = std::move(seat)]() mutable {
            hx::clock::Participant me(std::move(s));
            uint64_t next = hx::clock::nowNanos();
            while (!mStop.load()) {
                next += 1000000;
                hx::clock::sleepUntil(next);
                feed(next, 48);
            }
        });
    }
    void stop() {
        mStop = true;
        hx::clock::Idle idle;
        if (mThread.joinable()) mThread.join();
    }
    ~KernelFeeder() { stop(); }

private:
    void feed(uint64_t now, uint32_t frames) {
        std::vector<int32_t> block(size_t(frames) * 2);
        for (uint32_t f = 0; f < frames; ++f)
            block[2 * f] = block[2 * f + 1] = int32_t(uint32_t(mNext + f) << 8);
        mNext += frames;
        std::lock_guard<std::mutex> g(mLock);
        mWriter.writeFrames(block.data(), frames, 0);
        mWriter.AddTimeStamp(now, frames, true);
    }
    AudioSMWriter mWriter;
    std::mutex mLock;
    std::thread mThread;
    std::atomic<bool> mStop{false};
    int32_t mNext = 0;
};

} // namespace servertest
