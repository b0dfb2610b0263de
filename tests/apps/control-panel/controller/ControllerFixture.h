// The controller alone, without a device: made by its registered class name
// over an empty preference domain under a temporary root.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>

#include "apps/control-panel/core/QnHX5100AppDelegate.h"
#include "platform/appkit/NSApplication.h"
#include "platform/appkit/NSString.h"
#include "platform/appkit/NSUserDefaults.h"
#include "platform/base/testing/StdoutCapture.h"
#include "platform/coreaudio/HALHost.h"
#include "platform/base/testing/TempRoot.h"
#include "platform/cf/CFBundle.h"
#include "platform/cf/HXCF.h"

namespace hx::panel::test {

inline constexpr const char* kPanelDomain = "com.korvex.hx5100.control";

// A strip's record as its views would leave it.
inline void setStrip(QnHX5100AppDelegate* c, int k, float fader, float panLeft, float panRight,
                     bool mute = false, bool linked = false) {
    QnChannelState& s = c->_channelState[k];
    s._fader = fader;
    s._panLeft = panLeft;
    s._panRight = panRight;
    s._mute = mute;
    s._linked = linked;
}

class ControllerAlone : public ::testing::Test {
protected:
    void SetUp() override {
        hx::cf::setMainBundleIdentifier(kPanelDomain);
        hx::appkit::NSApplication::resetForTesting();
        c = hx::appkit::objectAs<QnHX5100AppDelegate>(hx::appkit::allocInit("QnHX5100AppDelegate"));
        ASSERT_NE(c, nullptr);
    }
    void TearDown() override {
        if (c) c->release();
        hx::appkit::NSApplication::resetForTesting();
        hx::cf::setMainBundleIdentifier("");
    }
    template <typename Fn> std::string printed(Fn fn) {
        hx::test::StdoutCapture out;
        fn();
        std::fflush(stdout);
        return out.finish();
    }
    uint16_t word(size_t offset) const {
        return uint16_t(c->_mixBuffer[offset] << 8 | c->_mixBuffer[offset + 1]);
    }
    void strip(int k, float fader, float panLeft, float panRight, bool mute = false,
               bool linked = false) {
        setStrip(c, k, fader, panLeft, panRight, mute, linked);
    }

    hx::test::TempRoot root;
    QnHX5100AppDelegate* c = nullptr;
};

// Loads the HAL plug-in in a host whose loop the test turns (settle), and
// waits until the host lists the one unit.
template <class Settle>
void startHalHost(std::unique_ptr<hx::coreaudio::HALHost>& host, Settle settle,
                  hx::coreaudio::HALHostOptions o = {}) {
    o.runMainLoop = false;
    host = std::make_unique<hx::coreaudio::HALHost>(o);
    ASSERT_EQ(host->load(), 0);
    for (int i = 0; i < 100 && host->devices().empty(); ++i)
        settle();
    ASSERT_EQ(host->devices().size(), 1u);
}

// A strip's report as its view sends it (unlinked, sync).
inline void reportOn(QnHX5100AppDelegate* c, int strip, const char* type,
                     std::initializer_list<std::pair<const char*, CFTypeRef>> values) {
    Ref<CFMutableDictionaryRef> d(CFDictionaryCreateMutable(
        nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
    for (const auto& [key, value] : values)
        CFDictionarySetValue(d, hx::appkit::stringWithCString(key).get(), value);
    c->mixerValueChanged(d, strip, NO, hx::appkit::stringWithCString(type).get(), YES);
}

} // namespace hx::panel::test
