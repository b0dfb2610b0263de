// Every pane and every effect pane shown in turn, as a person reaches them
// through the test driver: the three panes by their buttons, then each
// effect pane by its tab button on the effects pane.
#pragma once

#include "apps/control-panel/app/PanelSteps.h"
#include "apps/control-panel/core/QnHX5100AppDelegate.h"
#include "apps/control-panel/ui/QnEffectsPane.h"
#include "platform/appkit/TestDriver.h"

#include <functional>
#include <string>

namespace hx::panel::test {

// Calls shown with a name for each pane ("settings", "mixer", "effects")
// and effect pane ("<tab>-<pane>") once it is on top and drawn; false (the
// step in ctx.failure) when one cannot be reached.
inline bool tourPanes(PanelSessionContext& ctx,
                      const std::function<void(const std::string& name)>& shown) {
    using namespace hx::appkit;
    static const char* const kPanes[] = {"settings", "mixer", "effects"};
    for (int id = 0; id < 3; ++id) {
        if (!steps::showPane(ctx, id)) return false;
        displayAllWindows();
        shown(kPanes[id]);
    }
    auto* effects = objectAs<QnHX5100EffectsPane>(ctx.controller->_effectsPane.get());
    if (!effects) return ctx.fail("the effects pane");
    for (QnTabView* tab : {effects->sendTab(), effects->dynamicTab()}) {
        if (!tab) return ctx.fail("an effects tab view");
        for (NSInteger k = 0; k < 10; ++k) {
            auto* button = objectAs<NSView>(tab->objectWithLocalTag(10 + k));
            auto* pane = objectAs<NSView>(tab->objectWithLocalTag(k));
            if (!button || !pane) continue;
            if (!ctx.driver->click(button))
                return ctx.fail("the tab button of " + pane->objectName() + ": " +
                                ctx.driver->failure());
            ctx.idle(0.1);
            if (tab->curPane() != k) return ctx.fail("the pane " + pane->objectName() + " shown");
            displayAllWindows();
            shown(tab->objectName() + "-" + pane->objectName());
        }
    }
    return true;
}

} // namespace hx::panel::test
