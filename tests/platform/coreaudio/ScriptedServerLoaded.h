// The scripted server plug-in as a host left it after loading its bundle as
// the driver, for the tests that load the bundle one way or another.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "tests/platform/coreaudio/ScriptedServerPlugIn.h"

namespace hx::coreaudio::test {

// The plug-in in the loaded executable `handle`, which the host called in the
// loader's order: its factory, QueryInterface, Release, then Initialize.
inline void expectLoadedAsDriver(void* handle, const ScriptedServerPlugIn*& plugIn) {
    auto instance = reinterpret_cast<void* (*)()>(dlsym(handle, "ScriptedServerPlugInInstance"));
    ASSERT_NE(instance, nullptr);
    plugIn = ScriptedServerPlugIn::from(instance());
    const std::vector<std::string> calls = plugIn->calls();
    ASSERT_GE(calls.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 4),
              (std::vector<std::string>{"factory", "QueryInterface", "Release", "Initialize"}));
}

} // namespace hx::coreaudio::test
