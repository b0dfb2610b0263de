// This process's side of a stack whose machine runs in a kernel host child:
// the road's options on the real clock, the process as an ordinary user on
// the release the rows run against, and the device discovery makes.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "sim/harness/device/DeviceRoad.h"
#include "platform/coreaudio/ServerHost.h"
#include "platform/sys/HXProcess.h"

namespace servertest {

// The road runs in slices of this many microseconds.
constexpr uint64_t kSliceMicros = 50000;
// The output ring's frames: a late cycle leaves the frame of a ring lap
// earlier.
constexpr uint64_t kRingLapFrames = 65536;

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

} // namespace servertest
