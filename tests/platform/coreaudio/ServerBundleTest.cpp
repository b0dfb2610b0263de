// The audio server host loading from the plug-in folder under the root: a
// scripted server plug-in bundle and, sorting before it, a bundle of the
// HAL plug-in type. The scripted plug-in lives with the process once its
// bundle is loaded, so this program is its own.
#include "platform/coreaudio/ServerHost.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "platform/base/HXClock.h"
#include "platform/base/HXLog.h"
#include "platform/base/HXPath.h"
#include "platform/base/testing/TempRoot.h"
#include "platform/cf/CFPlugIn.h"
#include "platform/cf/CoreFoundation.h"
#include "platform/sys/HXProcess.h"
#include "tests/platform/coreaudio/ScriptedServerLoaded.h"
#include "tests/platform/coreaudio/ScriptedServerPlugIn.h"

namespace {

using hx::coreaudio::kServerPlugInFolder;
using hx::coreaudio::ServerHost;
using hx::coreaudio::ServerHostOptions;
using hx::coreaudio::test::ScriptedServerPlugIn;

const std::string kFolder = kServerPlugInFolder;
const std::string kServerBundle = kFolder + "/ScriptedServer.driver";
const std::string kHALBundle = kFolder + "/AScriptedHAL.plugin";
// The HAL plug-in type its bundle lists its factory under.
CFUUIDRef halType() {
    return CFUUIDGetConstantUUIDWithBytes(nullptr, 0xF8, 0xBB, 0x1C, 0x28, 0xBA, 0xE8, 0x11, 0xD6,
                                          0x9C, 0x31, 0x00, 0x03, 0x93, 0x15, 0xCD, 0x46);
}
constexpr const char* kHALFactoryLine = "scripted HAL plug-in: factory called";

// The handle of a bundle executable already in the process, else null.
void* loadedExecutable(const std::string& bundle, const std::string& name) {
    const std::string host = hx::path::map(bundle + "/Contents/MacOS/" + name);
    return dlopen(host.c_str(), RTLD_NOW | RTLD_NOLOAD);
}

TEST(ServerBundle, LoadsOnlyTheServerBundleFactoryQueryReleaseInitializeInOrder) {
    hx::test::TempRoot root;
    hx::clock::VirtualClock clock;
    ASSERT_TRUE(ServerHost::installBundle(HX_SCRIPTED_SERVER_BUNDLE));
    ASSERT_TRUE(ServerHost::installBundle(HX_SCRIPTED_HAL_BUNDLE));
    hx::log::Capture log;
    {
        ServerHostOptions options;
        options.storageName = "scripted";
        ServerHost host(options); // the process identity: "coreaudiod"
        ASSERT_EQ(host.load(), 0) << log.text();
        host.settle();

        void* server = loadedExecutable(kServerBundle, "ScriptedServer");
        ASSERT_NE(server, nullptr);
        const ScriptedServerPlugIn* loaded = nullptr;
        ASSERT_NO_FATAL_FAILURE(hx::coreaudio::test::expectLoadedAsDriver(server, loaded));
        const ScriptedServerPlugIn& plugIn = *loaded;
        EXPECT_EQ(plugIn.factoryProcessName, "coreaudiod"); // the identity came first
        EXPECT_EQ(plugIn.refCount(), 1u); // the queried reference, the factory's given back
        EXPECT_EQ(plugIn.host(), host.hostInterface());
        const auto device = host.device(ScriptedServerPlugIn::kDevice);
        ASSERT_TRUE(device.has_value());
        EXPECT_TRUE(device->usable);
        dlclose(server);

        // The HAL bundle was passed over: its executable never loaded, its
        // factory never called.
        EXPECT_EQ(loadedExecutable(kHALBundle, "ScriptedHAL"), nullptr);
        EXPECT_EQ(log.text().find(kHALFactoryLine), std::string::npos);
        host.shutdown();
    }
    // The check could have seen it: the HAL bundle's own type reaches its
    // factory, which says so.
    const hx::cf::LoadedFactory hal = hx::cf::loadFactory(kHALBundle, halType());
    ASSERT_NE(hal.function, nullptr) << hal.error;
    EXPECT_EQ(hal.function(nullptr, halType()), nullptr);
    EXPECT_NE(log.text().find(kHALFactoryLine), std::string::npos);
    EXPECT_NE(loadedExecutable(kHALBundle, "ScriptedHAL"), nullptr);
    hx::sys::resetProcessOverrides();
}

} // namespace
