// The server host as the whole-stack rows start it: the suite's root and
// user, the reference driver loaded, and the device the plug-in lists once
// the kernel has published it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "platform/base/HXPath.h"
#include "platform/base/testing/TempRoot.h"
#include "platform/coreaudio/ServerHost.h"
#include "platform/sys/HXProcess.h"
#include "tests/plugins/server/ServerDriverReference.h"

namespace servertest {

// A suite's fresh root (its /tmp made), this process an ordinary user's on
// the release the rows run against.
inline hx::test::TempRoot* newUserRoot() {
    auto* root = new hx::test::TempRoot;
    std::filesystem::create_directories(hx::path::map("/tmp"));
    hx::sys::setOwnUid(501);
    hx::sys::setEmulatedRelease(std::string("13.0.0"));
    return root;
}

// A host on the release the rows run against, with the reference driver
// loaded into it.
inline void startServerHost(std::unique_ptr<hx::coreaudio::ServerHost>& host) {
    hx::coreaudio::ServerHostOptions options;
    options.release = "13.0.0";
    host = std::make_unique<hx::coreaudio::ServerHost>(options);
    ASSERT_EQ(host->loadDriver(hx::test::serverDriverReference()), 0);
}

// The first device the plug-in lists, 0 while it lists none.
inline AudioObjectID firstListedDevice(hx::coreaudio::ServerHost& host) {
    AudioObjectID list[4] = {};
    UInt32 size = 0;
    const AudioObjectPropertyAddress devices{kAudioPlugInPropertyDeviceList,
                                             kAudioObjectPropertyScopeGlobal,
                                             kAudioObjectPropertyElementMaster};
    if (host.getPropertyData(kAudioObjectPlugInObject, 0, devices, 0, nullptr, sizeof list, &size,
                             list) != 0 ||
        size < 4)
        return 0;
    return list[0];
}

// The device the plug-in lists, looked for up to 300 times: each look after
// settle(), idle() between looks; 0 when none came.
template <typename Settle, typename Idle>
AudioObjectID awaitListedDevice(hx::coreaudio::ServerHost& host, Settle settle, Idle idle) {
    AudioObjectID device = 0;
    for (int i = 0; i < 300 && device == 0; ++i) {
        settle();
        device = firstListedDevice(host);
        if (device == 0) idle();
    }
    return device;
}

// A raw client with `io` added to the device as process 4242 of `bundle`,
// its IO started.
inline void startClient(hx::coreaudio::ServerHost& host, AudioObjectID device,
                        hx::coreaudio::ServerClientIO io, CFStringRef bundle, UInt32& client) {
    host.setClientIO(device, std::move(io));
    ASSERT_EQ(host.addClient(device, 4242, bundle, &client), 0);
    ASSERT_EQ(host.startIO(device, client), 0);
}

// The client's IO stopped and the client removed.
inline void stopClient(hx::coreaudio::ServerHost& host, AudioObjectID device, UInt32 client) {
    EXPECT_EQ(host.stopIO(device, client), 0);
    EXPECT_EQ(host.removeClient(device, client), 0);
}

} // namespace servertest
