// The sampling frequency control of a device with one clock for its
// streaming endpoints: class GET_CUR / SET_CUR of 3 bytes to an endpoint.
#pragma once

#include "platform/usb/DeviceModel.h"
#include "platform/usb/devices/HX5100Stream.h"
#include "platform/usb/devices/RequestTypes.h"

#include <algorithm>
#include <cstdint>
#include <initializer_list>

namespace hx::usb::devices {

// GET_CUR answers `rate`; SET_CUR of an offered rate takes it and answers
// whether it differs from the one before (`changed`); any other request to
// the control, or another length, stalls.
inline ControlResult samplingFrequencyRequest(const StandardUSB::DeviceRequest& setup,
                                              uint8_t* data, uint32_t& rate,
                                              std::initializer_list<uint32_t> offered,
                                              bool& changed) {
    using namespace requests;
    changed = false;
    if (setup.wValue != kSamplingFrequencyControl || setup.wLength != 3)
        return ControlResult::stall();
    if (setup.bmRequestType == kClassEndpointIn && setup.bRequest == kGetCur) {
        put24(data, rate);
        return ControlResult::ok(3);
    }
    const uint32_t asked = get24(data);
    if (setup.bRequest != kSetCur ||
        std::find(offered.begin(), offered.end(), asked) == offered.end())
        return ControlResult::stall();
    changed = asked != rate;
    rate = asked;
    return ControlResult::ok(3);
}

} // namespace hx::usb::devices
