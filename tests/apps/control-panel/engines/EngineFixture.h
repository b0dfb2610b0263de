// The effect engines made as the interface loader makes them (by class
// name: initWithTag:, setEffectPane:, setDelegate:), on a test pane that
// answers groupName, objectName and objectWithName: over framework controls.
// Knob moves are posted as the effects pane posts them: name
// "<Knob>_<pane tag>", a framework control holding the position as object,
// userInfo {"Value": text} handed over with one reference held for the
// engine's handler. Every post checks that reference was given back.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "apps/control-panel/core/engines/QnEffectEngine.h"
#include "platform/appkit/NSControl.h"
#include "platform/appkit/NSNotificationCenter.h"
#include "platform/appkit/NSString.h"
#include "platform/appkit/NSView.h"
#include "platform/base/HXLog.h"

namespace hx::panel::test {

using namespace hx::appkit;

// A framework control holding a position.
inline Ref<NSControl*> frameworkControl(int32_t position) {
    Ref<NSControl*> k(objectAs<NSControl>(alloc(classNamed("NSControl"))));
    k->initWithFrame(NSMakeRect(0, 0, 20, 20));
    k->setIntValue(position);
    return k;
}

// The effect pane as an engine sees it.
class TestPane : public NSView {
    HX_OBJECT(TestPane, NSView)
public:
    CFStringRef groupName() const { return mGroup.get(); }
    CFStringRef objectNameText() const { return mName.get(); }
    id objectWithNameText(CFStringRef name) {
        auto it = controls.find(utf8String(name));
        return it == controls.end() ? nullptr : static_cast<id>(it->second.get());
    }
    void name(const char* group, const char* pane) {
        mGroup = stringWithCString(group);
        mName = stringWithCString(pane);
        setObjectName(pane);
    }
    NSControl* control(const std::string& name) {
        auto& k = controls[name];
        if (!k) k = frameworkControl(0);
        return k.get();
    }
    std::string text(const std::string& name) {
        return utf8String(control(name)->stringValue().get());
    }
    std::map<std::string, Ref<NSControl*>> controls;

private:
    Ref<CFStringRef> mGroup, mName;
};

// The controller as an engine sees it: every encoder call recorded.
class EncoderRecorder : public NSObject {
    HX_OBJECT(EncoderRecorder, NSObject)
public:
    template <class... A> void rec(const char* name, A... args) {
        std::string line = name;
        ((line += " " + std::to_string(args)), ...);
        calls.push_back(line);
    }
    void compressor(int32_t a, int32_t b, int32_t c, int32_t d, int32_t e) {
        rec("compressor", a, b, c, d, e);
    }
    void noiseGate(int32_t a, int32_t b, int32_t c, int32_t d) { rec("noiseGate", a, b, c, d); }
    void exciter(int32_t a, int32_t b) { rec("exciter", a, b); }
    void deEsser(int32_t a, int32_t b) { rec("deEsser", a, b); }
    void equalizer() { rec("setEqualizer"); }
    void lowcut(int32_t a, int32_t b) { rec("lowcut", a, b); }
    void delay(int32_t a, int32_t b, int32_t c, int32_t d) { rec("delay", a, b, c, d); }
    void chorus(int32_t a, int32_t b, int32_t c, int32_t d) { rec("chorus", a, b, c, d); }
    void reverb(int32_t a, int32_t b, int32_t c) { rec("reverb", a, b, c); }
    void effectOff() { rec("switchEffectOff"); }
    void reverbOff() { rec("switchReverbOff"); }
    int32_t sampleRate() { return rate; }

    std::vector<std::string> calls;
    int32_t rate = 48000;
};

inline ClassInfo encoderRecorderClass() {
    return ClassDef<EncoderRecorder>("EncoderRecorder", "NSObject")
        .method("setCompressorForThreshold:ratio:attack:release:gain:",
                &EncoderRecorder::compressor)
        .method("setNoiseGateForThreshold:attack:release:suppression:", &EncoderRecorder::noiseGate)
        .method("setExciterForFrequency:depth:", &EncoderRecorder::exciter)
        .method("setDeEsserForFrequency:depth:", &EncoderRecorder::deEsser)
        .method("setEqualizer", &EncoderRecorder::equalizer)
        .method("setLowcutForFrequency:effectEnum:", &EncoderRecorder::lowcut)
        .method("setDelayForType:preDelay:fbDelay:fbLevel:", &EncoderRecorder::delay)
        .method("setChorusForRate:depth:fbDelay:fbLevel:", &EncoderRecorder::chorus)
        .method("setReverbForType:preDelay:reverbTime:", &EncoderRecorder::reverb)
        .method("switchEffectOff", &EncoderRecorder::effectOff)
        .method("switchReverbOff", &EncoderRecorder::reverbOff)
        .method("sampleRate", &EncoderRecorder::sampleRate)
        .take();
}

inline ClassInfo testPaneClass() {
    return ClassDef<TestPane>("TestPane", "NSView")
        .method("groupName", &TestPane::groupName)
        .method("objectName", &TestPane::objectNameText)
        .method("objectWithName:", &TestPane::objectWithNameText)
        .take();
}

// A knob move as the effects pane posts it, on any engine's pane tag;
// checks the payload's handed-over reference came back exactly once.
inline void postKnob(NSInteger paneTag, const char* knob, int32_t position, const char* text,
                     int releases = 1) {
    Ref<NSControl*> k = frameworkControl(position);
    Ref<CFMutableDictionaryRef> info(CFDictionaryCreateMutable(
        nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
    if (text) CFDictionarySetValue(info.get(), CFSTR("Value"), stringWithUTF8(text).get());
    CFRetain(info.get()); // the pane's hand-over
    const CFIndex before = CFGetRetainCount(info.get());
    Ref<CFStringRef> name = stringWithFormat("%s_%ld", knob, long(paneTag));
    NSNotificationCenter::defaultCenter().postNotificationName(name.get(), k.get(), info.get());
    const CFIndex after = CFGetRetainCount(info.get());
    EXPECT_EQ(before - after, releases) << knob << " \"" << (text ? text : "(none)") << "\"";
    // The hand-over no handler gave back (none observes the name, or one
    // kept it), so the test goes on without a leak of its own.
    for (CFIndex left = after - (before - 1); left > 0; --left)
        CFRelease(info.get());
}

inline size_t countOf(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

inline Ref<CFDictionaryRef> dictionaryOf(std::initializer_list<std::pair<const char*, id>> kv) {
    CFMutableDictionaryRef d = CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                                         &kCFTypeDictionaryValueCallBacks);
    for (const auto& [k, v] : kv)
        CFDictionarySetValue(d, stringWithCString(k).get(), v);
    return Ref<CFDictionaryRef>(d);
}

class EngineTest : public ::testing::Test {
protected:
    static constexpr NSInteger kPaneTag = 2;

    void SetUp() override {
        recorder.reset(objectAs<EncoderRecorder>(allocInit("EncoderRecorder")));
        pane.reset(objectAs<TestPane>(alloc(classNamed("TestPane"))));
        pane->initWithFrame(NSMakeRect(0, 0, 100, 100));
        pane->name("dynamicEffects", "compressor");
    }
    // Made as the loader makes an engine with local tag 6 in the pane.
    template <class E> Ref<E*> make(const char* cls, NSInteger tag = kPaneTag * 32 + 6) {
        Ref<E*> e(objectAs<E>(alloc(classNamed(cls))));
        EXPECT_NE(e.get(), nullptr) << cls;
        if (!e) return e;
        EXPECT_TRUE(performSelector(e.get(), "initWithTag:", tag).boolValue());
        performSelector(e.get(), "setEffectPane:", static_cast<id>(pane.get()));
        performSelector(e.get(), "setDelegate:", static_cast<id>(recorder.get()));
        return e;
    }
    void knob(const char* name, int32_t position, const char* text = "", int releases = 1) {
        postKnob(kPaneTag, name, position, text, releases);
    }
    std::vector<std::string> take() {
        std::vector<std::string> c;
        c.swap(recorder->calls);
        return c;
    }
    using Calls = std::vector<std::string>;

    ScopedClass recorderClass{encoderRecorderClass()};
    ScopedClass paneClass{testPaneClass()};
    Ref<EncoderRecorder*> recorder;
    Ref<TestPane*> pane;
    hx::log::Capture log;
};

} // namespace hx::panel::test
