// The controller on the simulated machine, connected on both roads (the
// driver road and the USB road) through its own USB bridge, with recording
// objects in its effects pane, send tab and the two selector groups. What a
// row reads back: the model's DSP block requests (0x42 out and in), the
// kernel driver's "ReverbBuffers" property and the settings registry's copy.
//
// Rates are set by another client's configuration requests between rows;
// the kernel sends its stored block itself when a stream starts, and no
// stream starts inside a row.
#pragma once

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "abi/QN_RequestCodes.h"
#include "api/USBDevice.h"
#include "apps/control-panel/core/QnHX5100AppDelegate.h"
#include "apps/control-panel/core/dsp/QnBlubberData.h"
#include "device/OSXAsioRegistry.h"
#include "driver/engine/ZrKernelDeviceKorvexHX5100.h"
#include "platform/appkit/NSView.h"
#include "platform/cf/HXCF.h"
#include "platform/kern/OSContainers.h"
#include "tests/apps/control-panel/controller/ControllerFixture.h"
#include "tests/apps/control-panel/core/PanelFixture.h"

namespace hx::panel::test {

// Every message a recording object received, "<name> <message>", in order.
inline std::vector<std::string>& objectCalls() {
    static std::vector<std::string> calls;
    return calls;
}

// The effects pane, its named objects, the send tab and the groups.
class RecordingObject : public hx::appkit::NSView {
    HX_OBJECT(RecordingObject, hx::appkit::NSView)
public:
    void note(const std::string& s) { objectCalls().push_back(name + " " + s); }
    void setActivated(bool b) { note(std::string("setActivated: ") + (b ? "YES" : "NO")); }
    void switchOff() { note("switchOff"); }
    void switchEffectWithName(CFStringRef n, bool on) {
        note("switchEffectWithName:to: " + hx::appkit::utf8String(n) + (on ? " YES" : " NO"));
    }
    id sendTab() { return objectWithName("sendTab"); }
    hx::appkit::NSView* objectWithName(const std::string& n) override {
        auto it = children.find(n);
        return it == children.end() ? nullptr : it->second.get();
    }
    std::string name;
    std::map<std::string, hx::appkit::Ref<RecordingObject*>> children;
};

inline hx::appkit::ClassInfo recordingClass() {
    return hx::appkit::ClassDef<RecordingObject>("RecordingObject", "NSView")
        .method("setActivated:", &RecordingObject::setActivated)
        .method("switchOff", &RecordingObject::switchOff)
        .method("switchEffectWithName:to:", &RecordingObject::switchEffectWithName)
        .method("sendTab", &RecordingObject::sendTab)
        .take();
}

inline hx::appkit::Ref<RecordingObject*> recording(const std::string& name,
                                                   RecordingObject* parent = nullptr) {
    hx::appkit::Ref<RecordingObject*> o(
        hx::appkit::objectAs<RecordingObject>(hx::appkit::allocInit("RecordingObject")));
    o->name = name;
    if (parent) parent->children[name] = o;
    return o;
}

inline size_t countOf(const std::vector<std::string>& v, const std::string& what) {
    return size_t(std::count(v.begin(), v.end(), what));
}

// The slot words of one block sent to the device.
struct SentSlots {
    int32_t send, insert, channel;
    bool operator==(const SentSlots&) const = default;
};
inline void PrintTo(const SentSlots& s, std::ostream* os) {
    *os << "(" << s.send << "," << s.insert << ",ch " << std::hex << s.channel << std::dec << ")";
}

class EffectsController : public PanelFixture {
protected:
    void SetUp() override {
        PanelFixture::SetUp();
        if (HasFatalFailure()) return;
        hx::cf::setMainBundleIdentifier(kPanelDomain);
        objectCalls().clear();
        c = hx::appkit::objectAs<QnHX5100AppDelegate>(hx::appkit::allocInit("QnHX5100AppDelegate"));
        ASSERT_NE(c, nullptr);
        printed([&] {
            c->_klu_object = klu_create(c);
            klu_open(kKorvexVendorID, kKorvexHX5100ProductID);
            settle();
        });
        ASSERT_TRUE(c->_deviceConnected);
        ASSERT_NE(_ioDevice, nullptr);
    }
    void TearDown() override {
        if (c) {
            c->_deviceConnected = NO; // nothing more to push
            c->release();
            c = nullptr;
        }
        PanelFixture::TearDown();
        hx::cf::setMainBundleIdentifier("");
    }

    // The recording objects in the controller's fields.
    void attachObjects() {
        pane = recording("effectsPane");
        for (const char* n : {"dynamicEffects", "sendEffects", "sendTab"})
            recording(n, pane.get());
        reverbGroup = recording("reverbGroup");
        dynamicsGroup = recording("dynamicsGroup");
        c->_effectsPane = hx::appkit::Ref<id>::retained(pane.get());
        c->_reverbGroup = hx::appkit::Ref<id>::retained(reverbGroup.get());
        c->_dynamicsGroup = hx::appkit::Ref<id>::retained(dynamicsGroup.get());
    }

    // The device at this rate, set by another client between rows.
    void rateTo(uint32_t rate) {
        if (!clientOpen) {
            ASSERT_TRUE(harness->openClient()) << harness->lastError();
            ASSERT_TRUE(harness->configure()) << harness->lastError();
            clientOpen = true;
        }
        ASSERT_TRUE(harness->prepareNewConfig(rate)) << harness->lastError();
        printed([&] { settle(); });
        ASSERT_EQ(klu_getSampleRate(), rate);
    }

    // The requests of a row, counted from here.
    void mark() {
        sentMark = sent().size();
        readMark = requests(model(), 0x42, 0xC0).size();
        servedMark = controlServed(EQN_SendReverbBuffers);
        objectCalls().clear();
    }
    std::vector<hx::usb::TraceEntry> sent() { return requests(model(), 0x42, 0x40); }
    // The slot words of each block sent since the mark.
    std::vector<SentSlots> slotsSent() {
        std::vector<SentSlots> out;
        const auto all = sent();
        for (size_t i = sentMark; i < all.size(); ++i) {
            const uint8_t* b = all[i].dataOut.data();
            if (all[i].dataOut.size() != 256) continue;
            out.push_back({int32_t(loadBE32(b + 4 * 36)), int32_t(loadBE32(b + 4 * 37)),
                           int32_t(loadBE32(b + 4 * 63))});
        }
        return out;
    }
    size_t readsSinceMark() { return requests(model(), 0x42, 0xC0).size() - readMark; }
    uint64_t sixSendsSinceMark() { return controlServed(EQN_SendReverbBuffers) - servedMark; }

    DspBlocks controllerBlocks() const {
        DspBlocks b;
        std::memcpy(b.data(), c->_reverbBuffers, sizeof b);
        return b;
    }
    QnBlubberData liveBlock() const {
        QnBlubberData b;
        std::memcpy(b.bytes, c->_reverbBuffer, sizeof b.bytes);
        return b;
    }
    // The kernel driver's property and the settings registry's copy.
    std::vector<uint8_t> kernelBlocks() {
        OSData* d = OSDynamicCast(OSData, harness->service()->getProperty("ReverbBuffers"));
        if (!d) return {};
        const auto* p = static_cast<const uint8_t*>(d->getBytesNoCopy());
        return std::vector<uint8_t>(p, p + d->getLength());
    }
    std::vector<uint8_t> registryBlocks() {
        std::vector<uint8_t> out(1536);
        if (!gUSBBridge || !gUSBBridge->registry() ||
            !gUSBBridge->registry()->getReverbBuffers(out.data()))
            return {};
        return out;
    }
    // Both stored copies equal the controller's six blocks.
    void expectStored(const std::string& where) {
        const std::vector<uint8_t> mine(c->_reverbBuffers, c->_reverbBuffers + 1536);
        EXPECT_EQ(kernelBlocks(), mine) << where;
        EXPECT_EQ(registryBlocks(), mine) << where;
    }

    hx::appkit::ScopedClass recordingClassScope{recordingClass()};
    hx::appkit::Ref<RecordingObject*> pane, reverbGroup, dynamicsGroup;
    QnHX5100AppDelegate* c = nullptr;
    bool clientOpen = false;
    size_t sentMark = 0, readMark = 0;
    uint64_t servedMark = 0;
};

} // namespace hx::panel::test
