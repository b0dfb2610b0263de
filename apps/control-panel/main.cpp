// HXControlPanel: the control panel program. Everything but the output's
// buffering lives in the entry the tests call in process.
#include "apps/control-panel/app/HXControlPanel.h"

#include "platform/cf/HXCF.h"

#include <cstdio>

int main(int argc, const char** argv) {
    // Each printed line reaches a log file as it is printed.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    hx::cf::setMainThread();
    return hx::panel::hxControlPanelMain(argc, argv);
}
