// The audio server host loading one bundle by its path, outside the plug-in
// folder: a bundle of another plug-in type at the path is refused without
// its factory being called; the server bundle at its path loads. The
// scripted plug-in lives with the process once loaded, so this program is
// its own.
#include "platform/coreaudio/ServerHost.h"

#include <dlfcn.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "platform/base/HXClock.h"
#include "platform/base/HXLog.h"
#include "platform/base/HXPath.h"
#include "platform/base/testing/TempRoot.h"
#include "platform/cf/CoreFoundation.h"
#include "platform/sys/HXProcess.h"
#include "tests/platform/coreaudio/ScriptedServerLoaded.h"
#include "tests/platform/coreaudio/ScriptedServerPlugIn.h"

namespace {

using hx::coreaudio::kServerPlugInFolder;
using hx::coreaudio::ServerHost;
using hx::coreaudio::ServerHostOptions;
using hx::coreaudio::test::ScriptedServerPlugIn;

constexpr const char* kElsewhere = "/Users/Shared/Bundles";
constexpr const char* kHALFactoryLine = "scripted HAL plug-in: factory called";

// Copies a built bundle to a folder of the other system under the root;
// answers the bundle's path there.
std::string copyTo(const std::string& built, const std::string& folder) {
    namespace fs = std::filesystem;
    const fs::path from(built);
    const std::string path = folder + "/" + from.filename().string();
    const fs::path to(hx::path::map(path));
    fs::create_directories(to.parent_path());
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    return path;
}

TEST(ServerBundlePath, LoadsTheServerBundleAtItsPathAndRefusesAnotherType) {
    hx::test::TempRoot root;
    hx::clock::VirtualClock clock;
    const std::string server = copyTo(HX_SCRIPTED_SERVER_BUNDLE, kElsewhere);
    const std::string hal = copyTo(HX_SCRIPTED_HAL_BUNDLE, kElsewhere);
    // The plug-in folder stays empty: whatever loads came by its path.
    ASSERT_FALSE(std::filesystem::exists(hx::path::map(kServerPlugInFolder)));
    hx::log::Capture log;
    {
        ServerHostOptions options;
        options.storageName = "scripted";
        ServerHost host(options);
        EXPECT_NE(host.load(hal), 0);
        EXPECT_EQ(log.text().find(kHALFactoryLine), std::string::npos);
        EXPECT_NE(log.text().find("server host: the factory of " + hal + " made no driver\n"),
                  std::string::npos);
        EXPECT_TRUE(host.devices().empty());

        ASSERT_EQ(host.load(server), 0) << log.text();
        host.settle();
        const std::string executable = hx::path::map(server + "/Contents/MacOS/ScriptedServer");
        void* handle = dlopen(executable.c_str(), RTLD_NOW | RTLD_NOLOAD);
        ASSERT_NE(handle, nullptr);
        const ScriptedServerPlugIn* loaded = nullptr;
        ASSERT_NO_FATAL_FAILURE(hx::coreaudio::test::expectLoadedAsDriver(handle, loaded));
        const ScriptedServerPlugIn& plugIn = *loaded;
        EXPECT_EQ(plugIn.refCount(), 1u);
        EXPECT_EQ(plugIn.host(), host.hostInterface());
        const auto device = host.device(ScriptedServerPlugIn::kDevice);
        ASSERT_TRUE(device.has_value());
        EXPECT_TRUE(device->usable);
        // A second load, by path or not, is refused: one driver per host.
        EXPECT_EQ(host.load(server), kAudioHardwareIllegalOperationError);
        dlclose(handle);
        host.shutdown();
    }
    hx::sys::resetProcessOverrides();
}

} // namespace
