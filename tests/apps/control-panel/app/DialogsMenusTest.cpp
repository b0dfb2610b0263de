// The program in process on the whole stack, a person at it through the
// test driver, meeting its texts, dialogs and menus: no glyph drawn as
// missing on any pane, effect pane, alert, menu, pop-up list or the save
// panel, each alert's lines and buttons inside its panel; Escape closing
// the View menu and the mixer-mode list with nothing sent, the menu
// showing "Mixer"'s key, the list as wide as its button with the chosen
// item marked; the export's save panel taking a typed name and folder, and
// Escape writing nothing.
#include "apps/control-panel/app/PanelSteps.h"
#include "platform/appkit/NSAlert.h"
#include "platform/appkit/NSFont.h"
#include "platform/base/HXPath.h"
#include "tests/apps/control-panel/app/PanelTour.h"
#include "tests/apps/control-panel/app/ProgramStackFixture.h"

#include <filesystem>
#include <set>
#include <sstream>

namespace hx::panel::test {
namespace {

using namespace hx::appkit;
namespace fs = std::filesystem;

bool inside(NSRect inner, NSRect outer) {
    return NSMinX(inner) >= NSMinX(outer) && NSMinY(inner) >= NSMinY(outer) &&
           NSMaxX(inner) <= NSMaxX(outer) && NSMaxY(inner) <= NSMaxY(outer);
}

std::string missingShown() {
    const MissingGlyphs m = missingGlyphs();
    return std::to_string(m.count) + " in " + ::testing::PrintToString(m.texts);
}

// The visible pop-up buttons under the view.
void visiblePopUps(NSView* view, std::vector<NSPopUpButton*>& out) {
    for (NSView* v : view->subviews()) {
        if (v->isHidden()) continue;
        if (auto* p = dynamic_cast<NSPopUpButton*>(v)) out.push_back(p);
        visiblePopUps(v, out);
    }
}

class DialogsAndMenus : public ProgramOnTheStack {
protected:
    void SetUp() override {
        ProgramOnTheStack::SetUp();
        ModalResponder::reset();
        ModalResponder::setUnscriptedHook([](const ModalRequest& r) {
            ADD_FAILURE() << "unscripted modal " << r.messageText << r.name;
        });
    }
    void TearDown() override {
        ModalResponder::reset();
        ProgramOnTheStack::TearDown();
    }
    // The modal panel open now, drawn, with its lines and buttons inside it
    // and nothing drawn as missing.
    static NSModalOverlay* checkedPanel(PanelSessionContext& ctx, const std::string& what) {
        ctx.driver->pass();
        displayAllWindows();
        NSModalOverlay* o = NSModalOverlay::openIn(ctx.window->frameView());
        EXPECT_NE(o, nullptr) << what;
        if (!o) return nullptr;
        const NSRect p = o->panelRect();
        EXPECT_TRUE(inside(p, ctx.window->frame())) << what;
        for (NSInteger i = 0; i < NSInteger(o->lines().size()); ++i)
            EXPECT_TRUE(inside(o->lineRect(i), p))
                << what << ": line \"" << o->lines()[std::size_t(i)] << "\"";
        for (NSInteger i = 0; i < NSInteger(o->buttonTitles().size()); ++i)
            EXPECT_TRUE(inside(o->buttonRect(i), p))
                << what << ": button " << o->buttonTitles()[std::size_t(i)];
        for (NSInteger i = 0; i < o->fieldCount(); ++i)
            EXPECT_TRUE(inside(o->fieldRect(i), p)) << what << ": field " << i;
        EXPECT_EQ(missingGlyphs().count, 0) << what << ": " << missingShown();
        return o;
    }
    // The vendor requests of the settings, the mixer and the DSP blocks the
    // unit received.
    size_t changesSent() {
        return requests(model(), 0x54).size() + requests(model(), 0x4D).size() +
               requests(model(), 0x42).size();
    }
    static bool existsUnderRoot(const std::string& otherPath) {
        return fs::exists(hx::path::map(otherPath));
    }
};

TEST_F(DialogsAndMenus, NoGlyphDrawnAsMissingAndEveryAlertInsideItsPanel) {
    const int status = runProgram({}, [&](PanelSessionContext& ctx) {
        if (!steps::waitConnected(ctx)) return false;
        ctx.idle(0.3);
        resetMissingGlyphs();
        std::set<NSPopUpButton*> popUps;
        const bool toured = tourPanes(ctx, [&](const std::string& name) {
            EXPECT_EQ(missingGlyphs().count, 0) << name << ": " << missingShown();
            resetMissingGlyphs();
            std::vector<NSPopUpButton*> shown;
            visiblePopUps(ctx.window->contentView(), shown);
            popUps.insert(shown.begin(), shown.end());
        });
        EXPECT_TRUE(toured) << ctx.failure;

        // Every menu of the bar open.
        NSMenuBarView* bar = NSMenuBarView::barIn(ctx.window->frameView());
        if (!bar) return ctx.fail("the menu bar");
        for (NSMenuItem* top : bar->menu()->itemArray()) {
            const NSRect title = *bar->rectOfMenu(top->title());
            EXPECT_TRUE(ctx.driver->click(bar, NSMakePoint(NSMidX(title), NSMidY(title))));
            displayAllWindows();
            EXPECT_NE(NSMenuOverlay::openIn(ctx.window->frameView()), nullptr) << top->title();
            EXPECT_EQ(missingGlyphs().count, 0) << top->title() << ": " << missingShown();
            ctx.driver->key("\x1b");
        }
        // Every pop-up list open, on the pane that shows it.
        EXPECT_FALSE(popUps.empty());
        size_t opened = 0;
        for (int id = 0; id < 3; ++id) {
            if (!steps::showPane(ctx, id)) return false;
            for (NSPopUpButton* p : popUps) {
                if (p->window() != ctx.window || p->isHiddenOrHasHiddenAncestor() ||
                    !p->isEnabled())
                    continue;
                EXPECT_TRUE(ctx.driver->click(p)) << ctx.driver->failure();
                ++opened;
                displayAllWindows();
                EXPECT_NE(NSMenuOverlay::openIn(ctx.window->frameView()), nullptr)
                    << p->objectName();
                EXPECT_EQ(missingGlyphs().count, 0)
                    << p->titleOfSelectedItem() << ": " << missingShown();
                ctx.driver->key("\x1b");
            }
        }
        EXPECT_EQ(opened, popUps.size()) << "each pop-up on its pane";

        // The four dialogs of the Device menu, each cancelled at its panel.
        const std::pair<const char*, const char*> dialogs[] = {
            {"Device/Reset Effects…", "Reset Effects?"},
            {"Device/Reset Mixer…", "Reset the mixer settings?"},
            {"Device/ADC Preset…", "Configure HX-5100 for ADC Operation?"},
            {"Device/ADC/DAC Preset…", "Configure HX-5100 for ADC/DAC Operation?"}};
        for (auto [item, message] : dialogs) {
            ModalResponder::script(ModalAnswer::byHand([&ctx, message = std::string(message)] {
                NSModalOverlay* o = checkedPanel(ctx, message);
                if (o) {
                    EXPECT_EQ(o->lines().front(), message);
                }
                ctx.driver->key("\x1b");
            }));
            EXPECT_TRUE(steps::chooseMenu(ctx, item)) << ctx.failure;
        }
        // The save panel, cancelled.
        ModalResponder::script(ModalAnswer::byHand([&ctx] {
            NSModalOverlay* o = checkedPanel(ctx, "the save panel");
            if (o) {
                EXPECT_EQ(o->fieldCount(), 2);
            }
            ctx.driver->key("\x1b");
        }));
        EXPECT_TRUE(steps::chooseMenu(ctx, "Panel/Export…"));

        // "Save mixer settings?", its informative text in two lines; the
        // unit unplugged while it is open: "OK" fails and warns.
        ModalResponder::script(ModalAnswer::byHand([&] {
            NSModalOverlay* o = checkedPanel(ctx, "Save mixer settings?");
            if (o) {
                EXPECT_EQ(o->lines(), (std::vector<std::string>{
                                          "Save mixer settings?",
                                          "Current Mixer Configuration and levels will be",
                                          "saved into the unit."}));
            }
            harness->bus()->unplug(harness->port());
            ctx.driver->runFor(0.5);
            ctx.driver->key("\r");
        }));
        ModalResponder::script(ModalAnswer::byHand([&ctx] {
            checkedPanel(ctx, "the save-failed warning");
            ctx.driver->key("\r");
        }));
        EXPECT_TRUE(steps::chooseMenu(ctx, "Panel/Save to Unit…"));
        const auto& seen = ModalResponder::seen();
        EXPECT_EQ(seen.size(), 7u);
        if (!seen.empty()) {
            EXPECT_EQ(seen.back().messageText, "The settings could not be saved into the unit.");
        }
        return true;
    });
    EXPECT_EQ(status, 0) << err;
}

TEST_F(DialogsAndMenus, EscapeClosesTheViewMenuAndTheMixerModeListSendingNothing) {
    const int status = runProgram({}, [&](PanelSessionContext& ctx) {
        if (!steps::waitConnected(ctx)) return false;
        ctx.idle(0.3);
        if (!steps::showPane(ctx, 0)) return false;
        model().clearTrace();

        // The View menu: "Mixer" shows its key; Escape closes it, the pane
        // stays.
        NSMenuBarView* bar = NSMenuBarView::barIn(ctx.window->frameView());
        if (!bar) return ctx.fail("the menu bar");
        const NSRect view = *bar->rectOfMenu("View");
        EXPECT_TRUE(ctx.driver->click(bar, NSMakePoint(NSMidX(view), NSMidY(view))));
        NSMenuOverlay* menu = NSMenuOverlay::openIn(ctx.window->frameView());
        if (!menu) return ctx.fail("the View menu open");
        const NSInteger mixer = bar->menuTitled("View")->indexOfItemWithTitle("Mixer");
        if (mixer < 0) return ctx.fail("no item \"Mixer\" in View");
        EXPECT_EQ(NSMenuOverlay::keyText(menu->rows().keys[std::size_t(mixer)]), "Ctrl+2");
        EXPECT_FALSE(NSIsEmptyRect(menu->keyRect(mixer)));
        EXPECT_TRUE(inside(menu->keyRect(mixer), menu->rowRect(mixer)));
        ctx.driver->key("\x1b");
        EXPECT_EQ(NSMenuOverlay::openIn(ctx.window->frameView()), nullptr);
        EXPECT_EQ(steps::paneOnTop(ctx), 0);

        // The mixer-mode list: as wide as its button at least, the chosen
        // item marked; Escape closes it, nothing chosen.
        auto* popUp = dynamic_cast<NSPopUpButton*>(ctx.driver->find("mixerMode/menu"));
        if (!popUp) return ctx.fail("the mixer-mode pop-up: " + ctx.driver->failure());
        const NSInteger chosen = popUp->indexOfSelectedItem();
        const int mode = ctx.controller->mixerMode();
        EXPECT_TRUE(ctx.driver->click(popUp)) << ctx.driver->failure();
        NSMenuOverlay* list = NSMenuOverlay::openIn(ctx.window->frameView());
        if (!list) return ctx.fail("the mixer-mode list open");
        EXPECT_GE(list->listRect().size.width,
                  popUp->convertRectToView(popUp->bounds(), nullptr).size.width);
        EXPECT_EQ(list->rows().marked, chosen);
        EXPECT_EQ(list->rowCount(), popUp->numberOfItems());
        ctx.driver->key("\x1b");
        EXPECT_EQ(NSMenuOverlay::openIn(ctx.window->frameView()), nullptr);
        EXPECT_EQ(popUp->indexOfSelectedItem(), chosen);
        ctx.idle(0.2);
        EXPECT_EQ(ctx.controller->mixerMode(), mode);
        EXPECT_EQ(changesSent(), 0u) << "nothing sent";
        return true;
    });
    EXPECT_EQ(status, 0) << err;
}

TEST_F(DialogsAndMenus, TheExportTakesATypedNameAndFolderAndEscapeWritesNothing) {
    const int status = runProgram({}, [&](PanelSessionContext& ctx) {
        if (!steps::waitConnected(ctx)) return false;
        ctx.idle(0.2);
        // Escape: nothing written.
        const auto before = std::distance(fs::recursive_directory_iterator(root.path()),
                                          fs::recursive_directory_iterator());
        ModalResponder::script(ModalAnswer::byHand([&ctx] {
            ctx.driver->pass();
            ctx.driver->key("nothing");
            ctx.driver->key("\t");
            ctx.driver->key("/Users/user/Nowhere");
            ctx.driver->key("\x1b");
        }));
        EXPECT_TRUE(steps::chooseMenu(ctx, "Panel/Export…"));
        EXPECT_FALSE(existsUnderRoot("/Users/user/Nowhere"));
        for (const auto& e : fs::recursive_directory_iterator(root.path()))
            EXPECT_EQ(e.path().filename().string().rfind("nothing", 0), std::string::npos)
                << e.path();
        const auto after = std::distance(fs::recursive_directory_iterator(root.path()),
                                         fs::recursive_directory_iterator());
        EXPECT_EQ(after, before) << "no file or folder made";

        // A typed name and a new folder: the three files there.
        ModalResponder::script(ModalAnswer::byHand([&ctx] {
            NSModalOverlay* o = checkedPanel(ctx, "the save panel");
            if (!o) return;
            EXPECT_EQ(o->fieldText(0), "exportBlubber.txt");
            ctx.driver->key("session one");
            ctx.driver->key("\t");
            ctx.driver->key("/Users/user/Mixes");
            EXPECT_EQ(o->fieldText(0), "session one");
            EXPECT_EQ(o->fieldText(1), "/Users/user/Mixes");
            ctx.driver->key("\r");
        }));
        EXPECT_TRUE(steps::chooseMenu(ctx, "Panel/Export…"));
        for (const char* file : {"session one.txt", "session one.plist", "session one.csv"})
            EXPECT_TRUE(existsUnderRoot(std::string("/Users/user/Mixes/") + file)) << file;
        return true;
    });
    EXPECT_EQ(status, 0) << err;
}

} // namespace
} // namespace hx::panel::test
