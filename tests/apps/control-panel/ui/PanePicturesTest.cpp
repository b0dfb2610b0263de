// The panel as a person meets it: the whole interface loaded with the real
// controller, each pane and every effect pane shown in a window of the
// panel's size and written as a PNG to the folder "pane-pictures" in the
// test's working folder (named on standard output), for a person to read.
// Each caption and heading of a shown pane lies within the window.
#include "tests/apps/control-panel/ui/MixerFixture.h"

#include "apps/control-panel/ui/QnEffectsPane.h"
#include "apps/control-panel/ui/QnLevelDisplay.h"

#include <filesystem>
#include <typeinfo>
#include <iostream>

namespace uitest {
namespace {

class PanePictures : public MixerFixture {
protected:
    PanePictures() {
        // The panel's window: the panes and the pane buttons beneath them.
        window->close();
        window.reset(new NSWindow());
        window->initWithContentRect(NSMakeRect(0, 0, 1000, 750));
        driver.emplace(window.get());
    }

    // Shows the pane alone in the window.
    void show(NSView* pane) {
        for (NSView* v : std::vector<NSView*>(window->contentView()->subviews()))
            if (v != pane && v != paneButtons) v->removeFromSuperview();
        if (!pane->superview()) window->contentView()->addSubview(pane);
        pass();
    }

    // Every label of the view's tree that shows: inside the window.
    void expectCaptionsInside(NSView* v, const std::string& picture) {
        if (v->isHiddenOrHasHiddenAncestor()) return;
        if (auto* label = dynamic_cast<QnLabel*>(v)) {
            const std::string text = utf8String(label->stringValue().get());
            const NSRect r = v->convertRectToView(v->bounds(), nullptr);
            EXPECT_TRUE(NSContainsRect(NSMakeRect(0, 0, 1000, 750), r))
                << picture << ": \"" << text << "\" lies outside the window";
            // A caption, not a display the views fill.
            if (typeid(*v) == typeid(QnLabel)) {
                EXPECT_FALSE(text.empty()) << picture;
            }
        }
        for (NSView* s : std::vector<NSView*>(v->subviews()))
            expectCaptionsInside(s, picture);
    }

    void write(const std::string& name) {
        const std::filesystem::path path = folder / (name + ".png");
        ASSERT_TRUE(window->writePNG(path.string())) << path;
        EXPECT_GT(std::filesystem::file_size(path), 1000u) << path;
        expectCaptionsInside(window->contentView(), name);
    }

    std::filesystem::path folder = std::filesystem::absolute("pane-pictures");
    NSView* paneButtons = nullptr;
};

TEST_F(PanePictures, EveryPaneAndEffectPaneIsWrittenForAPersonToRead) {
    std::filesystem::create_directories(folder);
    Ref<NSObject*> c(allocInit("QnHX5100AppDelegate"));
    ASSERT_TRUE(c);
    NSApp->setDelegate(c.get());
    loader->setDelegate(c.get());
    loader->loadContentFileInView(CFSTR("HX5100Controls"), window->contentView());
    paneButtons = objectAs<NSView>(loader->objectNamed(CFSTR("paneButtons")));
    Ref<CFMutableDictionaryRef> store = mutableDictionary();
    NSView* panes[3] = {};
    const char* names[] = {"settingsPane", "mixerPane", "effectsPane"};
    for (int i = 0; i < 3; ++i) {
        panes[i] = objectAs<NSView>(loader->objectNamed(stringWithUTF8(names[i]).get()));
        ASSERT_NE(panes[i], nullptr) << names[i];
        performSelector(panes[i], "readPrefsFrom:", store.get());
    }
    show(panes[0]);
    write("settings");
    show(panes[1]);
    write("mixer");
    auto* mixer = objectAs<QnPopulatedImageView>(panes[1]);
    for (const char* pair : {"analog12", "computer12"})
        performSelector(mixer->objectWithName(pair), "setLinkedState:", true);
    pass();
    write("mixer-linked");

    auto* effects = objectAs<QnHX5100EffectsPane>(panes[2]);
    show(effects);
    const char* send[] = {"reverb", "delay", "chorus"};
    const char* dynamic[] = {"compressor", "noiseSuppressor", "exciter", "eq", "deesser", "lowcut"};
    for (int i = 0; i < 6; ++i) {
        effects->sendTab()->setPane(std::min(i, 2));
        effects->dynamicTab()->setPane(i);
        pass();
        write(std::string("effects-") + send[std::min(i, 2)] + "-" + dynamic[i]);
    }
    std::cout << "pane pictures: " << folder.string() << "\n";

    for (NSView* v : std::vector<NSView*>(window->contentView()->subviews()))
        v->removeFromSuperview();
    loader.reset(static_cast<QnInterfaceLoader*>(allocInit("QnInterfaceLoader")));
    runFor(1.0);
    NSApp->setDelegate(controller.get());
}

} // namespace
} // namespace uitest
