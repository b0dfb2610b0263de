// The settings and effects panes as the bundle describes them: loaded whole
// by the interface loader without a missing class, picture or operation;
// their containers' local tags, tab buttons and actions; and every knob and
// dial of every effect pane moved a thousand times, each move's payload
// given back once by the pane's own engine (a knob its engine does not
// observe keeps the reference and fails; the address sanitizer build sees
// leaks and second releases).

#include "tests/apps/control-panel/engines/EngineFixture.h"
#include "tests/apps/control-panel/ui/UiFixture.h"

#include "apps/control-panel/resources/PanelBundle.h"
#include "apps/control-panel/ui/PanelSupport.h"
#include "apps/control-panel/ui/QnEffectsPane.h"
#include "apps/control-panel/ui/QnKnob.h"

#include "platform/appkit/NSNotificationCenter.h"

#include <cstdio>
#include <set>

namespace uitest {
namespace {

Ref<CFArrayRef> controls() {
    const std::string path = hx::panel::panelDescriptionFolder() + "/HX5100Controls.plist";
    FILE* f = std::fopen(path.c_str(), "rb");
    EXPECT_NE(f, nullptr) << path;
    if (!f) return Ref<CFArrayRef>();
    std::string bytes;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;)
        bytes.append(buf, n);
    std::fclose(f);
    return parseArray(bytes);
}

std::string text(CFDictionaryRef d, const char* key) {
    CFTypeRef v = d ? CFDictionaryGetValue(d, stringWithCString(key).get()) : nullptr;
    return v && CFGetTypeID(v) == CFStringGetTypeID() ? utf8String(v) : "";
}
long integer(CFDictionaryRef d, const char* key) {
    return long(hx::appkit::intValue(CFDictionaryGetValue(d, stringWithCString(key).get())));
}
CFArrayRef contentOf(CFDictionaryRef d) {
    return static_cast<CFArrayRef>(CFDictionaryGetValue(d, CFSTR("Content")));
}
std::vector<CFDictionaryRef> entries(CFArrayRef a) {
    std::vector<CFDictionaryRef> v;
    for (CFIndex i = 0; a && i < CFArrayGetCount(a); ++i)
        v.push_back(static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(a, i)));
    return v;
}

// Every container below the top, with its path, for the rules.
void eachContainer(CFArrayRef content, const std::string& path,
                   const std::function<void(CFDictionaryRef, const std::string&)>& f) {
    for (CFDictionaryRef e : entries(content)) {
        if (!contentOf(e)) continue;
        const std::string p = path + "/" + text(e, "Name");
        f(e, p);
        eachContainer(contentOf(e), p, f);
    }
}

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
    PanesContentTest() {
        loader->setDelegate(recorder.get());
        description = controls();
        if (description) load(description.get());
    }
    QnPopulatedImageView* named(const char* name) {
        return objectAs<QnPopulatedImageView>(loader->objectNamed(stringWithCString(name).get()));
    }

    ScopedClass recorderClass{hx::panel::test::encoderRecorderClass()};
    ScopedClass watchClass{
        ClassDef<Watch>("PanesContentWatch", "NSObject").method("observe:", &Watch::observe)};
    Ref<NSObject*> recorder{allocInit("EncoderRecorder")};
    Ref<CFArrayRef> description;
};

TEST_F(PanesContentTest, EverythingLoadsWithoutAMissingClassPictureOrOperation) {
    ASSERT_TRUE(description);
    ASSERT_NE(named("settingsPane"), nullptr);
    ASSERT_NE(named("effectsPane"), nullptr);
    EXPECT_EQ(named("settingsPane")->superview(), nullptr);
    EXPECT_EQ(named("effectsPane")->superview(), nullptr);
    EXPECT_EQ(logCount("does not exist"), 0) << logText();
    EXPECT_EQ(logCount("not created"), 0) << logText();
    // The mixer's strips call controller operations this stand-in lacks;
    // every other object answers what it is sent.
    EXPECT_EQ(logCount("does not respond to"), logCount("EncoderRecorder does not respond to"))
        << logText();
}

TEST_F(PanesContentTest, ContainersKeepTheirTagAndActionRules) {
    ASSERT_TRUE(description);
    eachContainer(description.get(), "", [&](CFDictionaryRef container, const std::string& path) {
        const std::string cls = text(container, "Class");
        Class target = NSClassFromString(stringWithCString(cls.c_str()).get());
        ASSERT_NE(target, nullptr) << path;
        std::map<long, std::vector<std::string>> byTag;
        // An engine comes first: a knob set to its default while loading
        // posts, and a payload no engine takes is never given back.
        const std::vector<CFDictionaryRef> list = entries(contentOf(container));
        for (std::size_t i = 1; i < list.size(); ++i)
            EXPECT_NE(integer(list[i], "Type"), 2) << path << ": an engine after other entries";
        for (CFDictionaryRef e : entries(contentOf(container))) {
            const std::string name = text(e, "Name");
            EXPECT_NE(NSClassFromString(stringWithCString(text(e, "Class").c_str()).get()), nullptr)
                << path << "/" << name << ": class " << text(e, "Class");
            byTag[integer(e, "Tag")].push_back(name);
            const std::string action = text(e, "Action");
            if (action.empty()) continue;
            const long t = integer(e, "Target");
            Class receiver = t == 0 ? NSClassFromString(CFSTR("QnHX5100AppDelegate")) : target;
            if (t == 0 && !receiver) continue; // the controller is not linked here
            EXPECT_NE(receiver->findMethod(action), nullptr)
                << path << "/" << name << ": " << action << " unanswered by Target " << t;
        }
        for (const auto& [tag, names] : byTag) {
            const bool onOffPair = names == std::vector<std::string>{"onOffSwitch", "onOffButton"};
            EXPECT_TRUE(names.size() == 1 || onOffPair)
                << path << ": local tag " << tag << " used by " << names.size();
        }
        if (cls == "QnTabView") {
            for (CFDictionaryRef e : entries(contentOf(container))) {
                if (!contentOf(e)) continue;
                const long paneTag = integer(e, "Tag");
                EXPECT_EQ(byTag[10 + paneTag], std::vector<std::string>{text(e, "Name") + "Tab"})
                    << path << ": the tab button of " << text(e, "Name");
            }
        }
    });
}

TEST_F(PanesContentTest, EveryKnobAndDialOfEveryEffectPaneReachesItsEngineAThousandTimes) {
    auto* effects = objectAs<QnHX5100EffectsPane>(named("effectsPane"));
    ASSERT_NE(effects, nullptr);
    int panes = 0, controls = 0;
    for (QnTabView* tab : {effects->sendTab(), effects->dynamicTab()}) {
        ASSERT_NE(tab, nullptr);
        for (NSInteger local = 0; local < 10; ++local) {
            auto* pane = objectAs<QnPaneView>(tab->objectWithLocalTag(local));
            if (!pane) continue;
            ++panes;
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
                for (int i = 0; i < 1000; ++i) {
                    knob->setDoubleValue(double(i % (int(top) + 1)));
                    panel::sendToTarget(knob);
                }
                NSNotificationCenter::defaultCenter().removeObserver(watch.get());
                ASSERT_EQ(watch->payloads.size(), 1000u)
                    << pane->objectName() << "/" << knob->objectName();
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
