// The device road of a test program whose kernel runs in a kernel host
// (the process transport): only the user side here, the machine on the
// real clock over there.
#pragma once

#include "sim/harness/device/DeviceRoad.h"
#include "sim/harness/kernel/HarnessTypes.h"

#include <cstdint>
#include <memory>

namespace devicetest {

inline std::unique_ptr<hx::devroad::DeviceRoad> processRoad(uint32_t rate = 48000) {
    hx::devroad::RoadOptions o;
    o.rate = rate;
    o.clock = hx::harness::ClockMode::Real;
    o.machineHere = false;
    return std::make_unique<hx::devroad::DeviceRoad>(o);
}

} // namespace devicetest
