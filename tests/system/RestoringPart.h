// The second process that opens a fresh HX-5100 as an ordinary user's
// device object, for the tests that have it race another opener: it waits
// for a line on stdin so both open at once.
#pragma once

#include <unistd.h>

#include <cstdio>

#include "device/ZrOSXDevice.h"
#include "platform/iokit/HXIOKit.h"
#include "platform/sys/HXProcess.h"

namespace systemtest {

// Answers "ready 1" before the wait and "init <0|1>" after, and holds the
// object until stdin ends. The part's exit code: 0, or 4 when stdin ended
// before the line.
inline int restoreAsUser(io_service_t service) {
    hx::sys::setOwnUid(501);
    auto* device = new ZrOSXDevice(nullptr, nullptr, service, nullptr);
    device->incReferences();
    std::printf("ready 1\n");
    std::fflush(stdout);
    char c;
    if (::read(0, &c, 1) != 1) return 4;
    const bool ok = device->init();
    std::printf("init %d\n", ok ? 1 : 0);
    std::fflush(stdout);
    while (::read(0, &c, 1) > 0) {
    }
    device->closeDevice();
    device->decReferences();
    return 0;
}

} // namespace systemtest
