// The effects pane as the bundle describes it, loaded whole: every knob and
// dial of every effect pane moved a thousand times, each move's payload
// given back once by the pane's own engine (a knob its engine does not
// observe keeps the reference and fails; the address sanitizer build sees
// leaks and second releases). The description rules are the lint's
// (DescriptionLintTest).

#include "tests/apps/control-panel/engines/EngineFixture.h"
#include "tests/apps/control-panel/ui/DescriptionLint.h"
#include "tests/apps/control-panel/ui/UiFixture.h"

#include "apps/control-panel/resources/PanelBundle.h"
#include "apps/control-panel/ui/PanelSupport.h"
#include "apps/control-panel/ui/QnEffectsPane.h"
#include "apps/control-panel/ui/QnKnob.h"

#include "platform/appkit/NSNotificationCenter.h"

namespace uitest {
namespace {

Ref<CFArrayRef> controls() {
    Ref<CFPropertyListRef> p = lint::readDescriptionFile("HX5100Controls");
    EXPECT_TRUE(p && CFGetTypeID(p.get()) == CFArrayGetTypeID());
    // EXPECT_TRUE records a failure but lets the test go on: a missing or non-array description
    // gives back an empty Ref, the fixture then loads nothing, and the test stops at its first
    // null check.
    return p && CFGetTypeID(p.get()) == CFArrayGetTypeID()
               ? Ref<CFArrayRef>::retained(static_cast<CFArrayRef>(p.get()))
               : Ref<CFArrayRef>();
}

// Collects one payload per notification. The explicit CFRetain gives the vector its own reference
// to each userInfo, and the test later subtracts exactly that one reference from each payload's
// retain count.
struct Watch : NSObject {
    std::vector<Ref<CFDictionaryRef>> payloads;
    void observe(id notification) {
        CFDictionaryRef info = objectAs<NSNotification>(notification)->userInfo();
        CFRetain(info);
        payloads.emplace_back(info);
    }
};

class PanesContentTest : public UiFixture {
protected:
    // The recorder must be the loader's delegate before load() runs, so that the delegate calls
    // made while the description is built go to it.
    PanesContentTest() {
        loader->setDelegate(recorder.get());
        description = controls();
        if (description) load(description.get());
    }
    QnPopulatedImageView* named(const char* name) {
        return objectAs<QnPopulatedImageView>(loader->objectNamed(stringWithCString(name).get()));
    }

    // Members are built in declaration order, so both classes are registered before recorder calls
    // allocInit("EncoderRecorder") and before the test allocates PanesContentWatch objects.
    ScopedClass recorderClass{hx::panel::test::encoderRecorderClass()};
    ScopedClass watchClass{
        ClassDef<Watch>("PanesContentWatch", "NSObject").method("observe:", &Watch::observe)};
    Ref<NSObject*> recorder{allocInit("EncoderRecorder")};
    Ref<CFArrayRef> description;
};

TEST_F(PanesContentTest, EveryKnobAndDialOfEveryEffectPaneReachesItsEngineAThousandTimes) {
    auto* effects = objectAs<QnHX5100EffectsPane>(named("effectsPane"));
    ASSERT_NE(effects, nullptr);
    int panes = 0, controls = 0;
    for (QnTabView* tab : {effects->sendTab(), effects->dynamicTab()}) {
        ASSERT_NE(tab, nullptr);
        // Local tags are probed from 0 to 9. Missing tags are skipped, so panes or knobs numbered
        // 10 or higher are not counted.
        for (NSInteger local = 0; local < 10; ++local) {
            auto* pane = objectAs<QnPaneView>(tab->objectWithLocalTag(local));
            if (!pane) continue;
            ++panes;
            // Every pane has to carry an object named "engine"; the knobs' payloads are expected
            // to be given back through it.
            ASSERT_NE(pane->objectWithNameText(CFSTR("engine")), nullptr) << pane->objectName();
            for (NSInteger k = 0; k < 10; ++k) {
                auto* knob = objectAs<QnKnob>(pane->objectWithLocalTag(k));
                if (!knob) continue;
                ++controls;
                Ref<Watch*> watch(static_cast<Watch*>(allocInit("PanesContentWatch")));
                Ref<CFStringRef> name =
                    stringWithFormat("%s_%ld", knob->objectName().c_str(), long(pane->tag()));
                NSNotificationCenter::defaultCenter().addObserver(watch.get(),
                                                                  "observe:", name.get(), nullptr);
                const double top = knob->maxValue();
                // The values cycle through 0 to int(top). With top 10, i % 11 runs 0, 1, …, 10, 0,
                // …, so each value is sent about 90 times.
                for (int i = 0; i < 1000; ++i) {
                    knob->setDoubleValue(double(i % (int(top) + 1)));
                    panel::sendToTarget(knob);
                }
                NSNotificationCenter::defaultCenter().removeObserver(watch.get());
                ASSERT_EQ(watch->payloads.size(), 1000u)
                    << pane->objectName() << "/" << knob->objectName();
                // Each payload should hold only Watch's reference once the engine has given it
                // back. Any reference left behind adds at least 1 to kept.
                long kept = 0;
                for (const auto& p : watch->payloads)
                    kept += CFGetRetainCount(p.get()) - 1;
                EXPECT_EQ(kept, 0) << pane->objectName() << "/" << knob->objectName()
                                   << ": no engine gave the payload back";
            }
        }
    }
    EXPECT_EQ(panes, 9);
    EXPECT_EQ(controls, 3 + 4 + 4 + 5 + 4 + 2 + 7 + 2 + 1);
}

} // namespace
} // namespace uitest
