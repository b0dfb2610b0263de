// The engines made by the interface loader from an effect pane's
// description (an object of type 2): by class name, with the tag from the
// pane's, the pane as effect pane and the loader's delegate.
#include "apps/control-panel/ui/QnInterfaceLoader.h"
#include "apps/control-panel/ui/QnPopulatedImageView.h"
#include "tests/apps/control-panel/engines/EngineFixture.h"
#include "tests/apps/control-panel/engines/EngineKnobs.h"

#include "platform/cf/HXCF.h"

namespace hx::panel::test {
namespace {

// Builds one QnPopulatedImageView named "pane" with tag 2, whose Content holds a single Type 2
// entry of the given class named "engine" with local tag 6. CFPropertyListCreateWithData gives
// null when the text does not parse, which the test's ASSERT catches.
Ref<CFArrayRef> paneDescription(const std::string& engineClass) {
    const std::string xml =
        "<?xml version=\"1.0\"?><plist version=\"1.0\"><array><dict>"
        "<key>Class</key><string>QnPopulatedImageView</string>"
        "<key>Name</key><string>pane</string><key>Tag</key><integer>2</integer>"
        "<key>Content</key><array><dict><key>Type</key><integer>2</integer>"
        "<key>Class</key><string>" +
        engineClass +
        "</string><key>Name</key><string>engine</string><key>Tag</key><integer>6</integer>"
        "</dict></array></dict></array></plist>";
    Ref<CFDataRef> data(
        CFDataCreate(nullptr, reinterpret_cast<const UInt8*>(xml.data()), CFIndex(xml.size())));
    return Ref<CFArrayRef>(static_cast<CFArrayRef>(CFPropertyListCreateWithData(
        nullptr, data.get(), kCFPropertyListImmutable, nullptr, nullptr)));
}

// Each engine class goes through a fresh loader and root view, and the loader's delegate becomes
// the engine's delegate.
TEST_F(EngineTest, TheLoaderMakesEveryEngineFromItsPanesDescription) {
    for (const auto& [cls, knobs] : engineKnobs()) {
        Ref<QnInterfaceLoader*> loader(objectAs<QnInterfaceLoader>(allocInit("QnInterfaceLoader")));
        loader->setDelegate(static_cast<id>(recorder.get()));
        Ref<NSView*> root(objectAs<NSView>(alloc(classNamed("NSView"))));
        root->initWithFrame(NSMakeRect(0, 0, 100, 100));
        Ref<CFArrayRef> content = paneDescription(cls);
        ASSERT_TRUE(content) << cls;
        loader->loadContentInView(content.get(), root.get());
        auto* loadedPane = objectAs<QnPopulatedImageView>(loader->objectNamed(CFSTR("pane")));
        ASSERT_NE(loadedPane, nullptr) << cls;
        auto* e = objectAs<QnEffectEngine>(loadedPane->objectWithNameText(CFSTR("engine")));
        ASSERT_NE(e, nullptr) << cls;
        EXPECT_EQ(e->className(), cls);
        // The engine's tag comes from the pane's: for pane tag 2 that is 2 * 32 + 6 = 70.
        EXPECT_EQ(e->tag(), loadedPane->tag() * 32 + 6) << cls;
        EXPECT_EQ(e->effectPane(), static_cast<id>(loadedPane)) << cls;
        EXPECT_EQ(e->delegate(), static_cast<id>(recorder.get())) << cls;

        // The pane's switch and knobs reach it under the pane's tag.
        Ref<CFDictionaryRef> on = dictionaryOf({{"Value", kCFBooleanTrue}});
        // The switch name is built from the loaded pane's tag, as the pane posts it, and not from
        // the fixture's constant.
        Ref<CFStringRef> name = stringWithFormat("onOffSwitch_%ld", long(loadedPane->tag()));
        NSNotificationCenter::defaultCenter().postNotificationName(name.get(), nullptr, on.get());
        EXPECT_TRUE(e->on()) << cls;
        take();
        // Each post expects the engine's handler to give the payload reference back exactly once.
        for (const char* knob : knobs)
            postKnob(loadedPane->tag(), knob, 1, "1");
        // One encoder call per knob move while the engine is on.
        EXPECT_EQ(take().size(), knobs.size()) << cls << ": each move sent while on";
        e->setOff();
    }
}

} // namespace
} // namespace hx::panel::test
