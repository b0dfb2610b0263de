// The HAL plug-in through the HAL host under concurrency: look-ups from
// several program threads while a device goes, and unloading while devices
// come and go (run under the address and thread sanitizers).
#include "tests/plugins/hal/HALPlugInFixture.h"

#include "abi/DriverSM.h"
#include "abi/ProductIdentities.h"
#include "sim/harness/device/DeviceRoad.h"
#include "platform/base/HXClock.h"
#include "platform/base/HXLog.h"
#include "platform/base/HXPath.h"
#include "platform/base/testing/TempRoot.h"
#include "platform/cf/CFPlugIn.h"
#include "platform/cf/HXCF.h"
#include "platform/iokit/HXIOKit.h"
#include "platform/kern/IOLib.h"
#include "platform/sys/HXProcess.h"
#include "platform/usb/IOUSBHostFamily.h"
#include "platform/usb/USBBus.h"
#include "platform/usb/devices/HX5100Model.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <thread>

using hx::coreaudio::fourCC;
using hx::coreaudio::HALAnnouncement;
using hx::coreaudio::HALHost;
using hx::coreaudio::HALHostOptions;
using hx::devroad::DeviceRoad;
using hx::devroad::RampProc;

using namespace hx::haltest;

namespace {

OSStatus silentProc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList*,
                    const AudioTimeStamp*, AudioBufferList*, const AudioTimeStamp*, void*) {
    return 0;
}

// Lets the machine run on (this thread holds no time meanwhile) until the
// program threads have had at least `count` answers: a loaded host may give
// them no turn within any stretch of machine time. The wall-clock guard only
// ends a run whose threads never answer at all.
void runUntilAnswered(const std::atomic<uint64_t>& answered, uint64_t count) {
    hx::clock::Idle idle;
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (answered.load() < count && std::chrono::steady_clock::now() < guard)
        std::this_thread::yield();
    EXPECT_GE(answered.load(), count) << "the program threads never had their answers";
}

TEST_F(HALPlugIn, LookUpsOnFourThreadsDuringAnUnplugAnswerCleanly) {
    ASSERT_EQ(load(), 0);
    plugSecond();
    ASSERT_TRUE(devicesBecome(2));
    const auto list = mHost->devices();
    const auto streams = mHost->streams(list[1]);
    ASSERT_EQ(streams.size(), 2u);
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> calls{0}, unexpected{0}, begun{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; ++w)
        workers.emplace_back([&, w] {
            bool first = true;
            while (!stop) {
                AudioTimeStamp t{};
                UInt32 v = 0, size = sizeof v;
                OSStatus s = 0;
                switch (w) {
                case 0:
                    s = AudioDeviceGetCurrentTime(list[1], &t);
                    break;
                case 1:
                    s = AudioDeviceGetProperty(list[1], 0, false,
                                               kAudioDevicePropertyDeviceIsRunning, &size, &v);
                    break;
                case 2:
                    s = AudioStreamGetProperty(streams[w % 2], 0,
                                               kAudioDevicePropertyDeviceIsRunning, &size, &v);
                    break;
                default: {
                    AudioDeviceIOProcID id = nullptr;
                    s = AudioDeviceCreateIOProcID(list[1], silentProc, nullptr, &id);
                    if (s == 0) s = AudioDeviceDestroyIOProcID(list[1], id);
                    break;
                }
                }
                ++calls;
                if (first) ++begun;
                first = false;
                if (s != 0 && s != kNoDevice && s != kAudioHardwareNotRunningError &&
                    s != kAudioHardwareUnknownPropertyError && s != kError)
                    ++unexpected;
            }
        });
    // Every thread is calling before the device goes, and calls on after
    // it went (a loaded host may give them no turn in between).
    runUntilAnswered(begun, 4);
    unplugSecond();
    EXPECT_TRUE(devicesBecome(1));
    runUntilAnswered(calls, calls.load() + 4);
    stop = true;
    {
        hx::clock::Idle idle;
        for (auto& t : workers)
            t.join();
    }
    EXPECT_GT(calls.load(), 0u);
    EXPECT_EQ(unexpected.load(), 0u);
    AudioTimeStamp t{};
    EXPECT_EQ(AudioDeviceGetCurrentTime(list[1], &t), kNoDevice);
}

// A program thread asks for the time while the audio thread moves it on:
// every answer is one update's stamp, never half of one and half of the
// next (the thread sanitizer checks the hand-over).
TEST_F(HALPlugIn, TheTimeAProgramThreadReadsWhileTheDeviceRunsIsOneUpdatesStamp) {
    ASSERT_EQ(load(), 0);
    const AudioDeviceID dev = onlyDevice();
    ASSERT_NE(dev, 0u);
    RampProc ramp;
    AudioDeviceIOProcID id = nullptr;
    ASSERT_EQ(AudioDeviceCreateIOProcID(dev, &RampProc::proc, &ramp, &id), 0);
    ASSERT_EQ(AudioDeviceStart(dev, id), 0);
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> answered{0}, torn{0};
    std::thread reader([&] {
        while (!stop) {
            AudioTimeStamp t{};
            if (AudioDeviceGetCurrentTime(dev, &t) != 0) continue;
            ++answered;
            // Before the first update the stamp is empty; after it, every
            // stamp carries the filter's flags and a rate scalar of 1.
            const bool empty = t.mFlags == 0 && t.mRateScalar == 0.0;
            const bool whole = t.mFlags != 0 && t.mRateScalar == 1.0;
            if (!empty && !whole) ++torn;
        }
    });
    mRoad->run(300000);
    runUntilAnswered(answered, 1000);
    stop = true;
    {
        hx::clock::Idle idle;
        reader.join();
    }
    EXPECT_GT(ramp.calls.load(), 0u);
    EXPECT_EQ(torn.load(), 0u);
    ASSERT_EQ(AudioDeviceStop(dev, id), 0);
    ASSERT_EQ(AudioDeviceDestroyIOProcID(dev, id), 0);
}

// A procedure whose call is in progress when a program thread stops it: the
// stop returns only after that call ended, so the program may free what
// the procedure writes into as soon as the stop returns (a stop that did
// not wait let the audio thread write into freed memory).
struct HeldProc {
    std::atomic<bool> inCall{false}, release{false};
    static OSStatus proc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList*,
                         const AudioTimeStamp*, AudioBufferList*, const AudioTimeStamp*,
                         void* data) {
        auto* self = static_cast<HeldProc*>(data);
        self->inCall = true;
        while (!self->release)
            std::this_thread::yield();
        self->inCall = false;
        return 0;
    }
};

TEST_F(HALPlugIn, AStopReturnsOnlyOnceTheProceduresCallInProgressEnded) {
    ASSERT_EQ(load(), 0);
    const AudioDeviceID dev = onlyDevice();
    ASSERT_NE(dev, 0u);
    HeldProc held;
    AudioDeviceIOProcID id = nullptr;
    ASSERT_EQ(AudioDeviceCreateIOProcID(dev, &HeldProc::proc, &held, &id), 0);
    ASSERT_EQ(AudioDeviceStart(dev, id), 0);
    std::thread machine([&] { mRoad->run(300000); });
    std::atomic<bool> stopped{false};
    std::thread stopper;
    {
        hx::clock::Idle idle;
        const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (!held.inCall && std::chrono::steady_clock::now() < guard)
            std::this_thread::yield();
        ASSERT_TRUE(held.inCall.load()) << "the procedure was never called";
        stopper = std::thread([&] {
            EXPECT_EQ(AudioDeviceStop(dev, id), 0);
            stopped = true;
        });
        // Time for a stop that does not wait to come back; one that waits
        // cannot, whatever the time.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_FALSE(stopped.load()) << "the stop returned while its procedure was in a call";
        held.release = true;
        stopper.join();
        machine.join();
    }
    EXPECT_TRUE(stopped.load());
    EXPECT_FALSE(held.inCall.load());
    ASSERT_EQ(AudioDeviceDestroyIOProcID(dev, id), 0);
}

// Two program threads read the format ('sfmt'), the nominal rate ('nsrt')
// and the format lists ('sfm#', 'pft#') while another client's new
// configurations (code 3) and this program's rate sets change the records
// they come from: every answer is one record (a rate of the two, two
// channels), never half of one (the thread sanitizer checks the reads).
TEST_F(HALPlugIn, FormatReadsOnTwoThreadsWhileTheSettingsChangeReadOneRecord) {
    ASSERT_EQ(load(), 0);
    const AudioDeviceID dev = onlyDevice();
    ASSERT_NE(dev, 0u);
    auto known = [](Float64 rate) { return rate == 44100.0 || rate == 48000.0; };
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> answered{0}, mixed{0};
    std::vector<std::thread> readers;
    for (int w = 0; w < 2; ++w)
        readers.emplace_back([&, w] {
            const bool input = w == 1;
            while (!stop) {
                AudioStreamBasicDescription f{};
                UInt32 size = sizeof f;
                if (AudioDeviceGetProperty(dev, 0, input, fourCC("sfmt"), &size, &f) == 0) {
                    ++answered;
                    if (!known(f.mSampleRate) || f.mChannelsPerFrame != 2) ++mixed;
                }
                Float64 rate = 0;
                size = sizeof rate;
                if (AudioDeviceGetProperty(dev, 0, input, fourCC("nsrt"), &size, &rate) == 0) {
                    ++answered;
                    if (!known(rate)) ++mixed;
                }
                for (const UInt32 list : {fourCC("sfm#"), fourCC("pft#")}) {
                    AudioStreamBasicDescription formats[64] = {};
                    size = sizeof formats;
                    if (AudioDeviceGetProperty(dev, 0, input, list, &size, formats) != 0) continue;
                    ++answered;
                    for (UInt32 i = 0; i < size / sizeof formats[0]; ++i)
                        if (formats[i].mChannelsPerFrame != 2) ++mixed;
                }
            }
        });
    for (int round = 0; round < 8; ++round) {
        // Another client configures the other rate (code 3 to this program).
        const uint32_t other = round % 2 ? 48000 : 44100;
        DriverSM* sm = mRoad->driverSM();
        const QnChannelSettings cs{other, 2, 24, 2, 24, 0};
        std::memcpy(reinterpret_cast<char*>(sm) + offsetof(DriverSM, mChannelSettings), &cs,
                    sizeof cs);
        ASSERT_TRUE(mRoad->callDriver(1));
        settle();
        mRoad->run(10000);
        Float64 now = 0;
        UInt32 size = sizeof now;
        ASSERT_EQ(AudioDeviceGetProperty(dev, 0, false, fourCC("nsrt"), &size, &now), 0);
        EXPECT_EQ(now, Float64(other)) << "the other client's rate is followed";
        // This program asks for the first one again.
        const Float64 mine = other == 48000 ? 44100.0 : 48000.0;
        EXPECT_EQ(
            AudioDeviceSetProperty(dev, nullptr, 0, false, fourCC("nsrt"), sizeof mine, &mine), 0);
        settle();
        mRoad->run(10000);
        size = sizeof now;
        ASSERT_EQ(AudioDeviceGetProperty(dev, 0, false, fourCC("nsrt"), &size, &now), 0);
        EXPECT_EQ(now, mine);
    }
    runUntilAnswered(answered, 1000);
    stop = true;
    {
        hx::clock::Idle idle;
        for (auto& t : readers)
            t.join();
    }
    EXPECT_EQ(mixed.load(), 0u);
}

TEST_F(HALPlugIn, UnloadsWhileDevicesComeAndGo) {
    ASSERT_EQ(load(), 0);
    std::atomic<bool> done{false};
    std::thread plugger([&] {
        for (int i = 0; i < 3 && !done; ++i) {
            plugSecond();
            unplugSecond();
        }
    });
    mRoad->run(150000);
    mHost->unload();
    done = true;
    {
        hx::clock::Idle idle;
        plugger.join();
    }
    EXPECT_FALSE(mHost->loaded());
    EXPECT_EQ(instances(), 0);
    for (const auto& a : mHost->announcements())
        EXPECT_NE(a.kind, HALAnnouncement::Kind::DevicesDied) << "unloading announces no death";
}

} // namespace
