// This process's side of a stack whose machine runs in a kernel host child:
// the road's options on the real clock, the process as an ordinary user on
// the release the rows run against, and the device discovery makes.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "sim/harness/device/DeviceRoad.h"
#include "platform/base/HXClock.h"
#include "platform/coreaudio/ServerHost.h"
#include "platform/sys/HXProcess.h"

namespace servertest {

// The road runs in slices of this many microseconds.
constexpr uint64_t kSliceMicros = 50000;
// The output ring's frames: a late cycle leaves the frame of a ring lap
// earlier.
constexpr uint64_t kRingLapFrames = 65536;

// Lets `micros` of the machine's time pass from now, in slices. The span is
// the machine's from the start, however late this thread comes back
// between slices on a loaded host: the machine goes on between them, and
// slices summed each from where it began ran a ten-second run 15.4 s at
// load 50 (past its recording's room).
inline void runMachineFor(hx::devroad::DeviceRoad& road, uint64_t micros) {
    const uint64_t end = hx::clock::nowNanos() + micros * 1000;
    for (uint64_t now = hx::clock::nowNanos(); now < end; now = hx::clock::nowNanos())
        road.run(std::min<uint64_t>(kSliceMicros, (end - now + 999) / 1000));
}

// 48 kHz on the real clock, the machine in the kernel host.
inline hx::devroad::RoadOptions kernelHostRoadOptions() {
    hx::devroad::RoadOptions o;
    o.rate = 48000;
    o.clock = hx::harness::ClockMode::Real;
    o.machineHere = false;
    return o;
}

// This process an ordinary user's on the release the rows run against.
inline void becomeUserOnRelease() {
    hx::sys::setOwnUid(501);
    hx::sys::setEmulatedRelease(std::string("13.0.0"));
}

// The first usable device discovery makes on the plug-in's queue, waited
// for on the real clock; 0 if none came.
inline AudioObjectID discoveredDevice(hx::coreaudio::ServerHost& host) {
    AudioObjectID id = 0;
    for (int i = 0; i < 400 && !id; ++i) {
        host.settle();
        for (const auto& info : host.devices())
            if (info.usable) id = info.id;
        if (!id) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return id;
}

// The frames of input still on their way to a cycle that reads them: the
// device's input safety offset and latency, as the host read them.
inline UInt32 inputLatency(const hx::coreaudio::ServerDeviceInfo& info) {
    return info.safetyOffset[0] + info.latency[0];
}

// Waits for the host's view of the device at the rate a write of 'nsrt'
// asked for: the change the write requested, performed on the host's
// configuration thread, which reads the device again after it. The host's
// threads and queues are waited for first (the request is dispatched, then
// performed); should the view still lack the rate (a change the kernel's
// answer brings over the process transport), the machine's time goes on a
// slice at a time until it shows it. The guard is the machine's time, not
// the wall clock's, so a loaded host only takes longer. Empty when the
// view reached the rate; else what never came.
inline std::string reachRate(hx::coreaudio::ServerHost& host, hx::devroad::DeviceRoad& road,
                             AudioObjectID id, Float64 rate) {
    constexpr int kRateSlices = 200; // 10 s of the machine's time
    for (int slice = 0;; ++slice) {
        host.settle();
        const auto info = host.device(id);
        if (info && info->usable && info->sampleRate == rate) return {};
        if (slice == kRateSlices)
            return "the host's view of the device did not reach " + std::to_string(uint64_t(rate)) +
                   " Hz within " + std::to_string(kRateSlices * kSliceMicros / 1000) +
                   " ms of the machine's time (it reads " +
                   (info ? std::to_string(uint64_t(info->sampleRate)) + " Hz, " +
                               (info->usable ? "usable" : "not usable")
                         : std::string("no device")) +
                   "; " + std::to_string(host.configurationChanges().size()) +
                   " configuration changes done)";
        road.run(kSliceMicros);
    }
}

} // namespace servertest
