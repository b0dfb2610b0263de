// The panel's `hxsim` session: hxsim's panel step. hxsim names each step on
// a line of descriptor 3 and reads the answer on descriptor 4 ("done STEP
// WHAT" or "fail STEP WHY"): "connect" waits for the unit; "fader -6.0" and
// "fader 0.0" drag computer 1's fader 12 points down and back up, as a
// person does; "picture PATH" writes the window with the mixer pane on top,
// once the read-outs are at rest.
// The main loop turns while the session waits for the next line; SIGTERM
// ends the program (the session then returns).
#include <cstdio>
#include <string>

#include "apps/control-panel/app/PanelSessions.h"
#include "apps/control-panel/app/PanelSteps.h"
#include "apps/control-panel/core/QnHX5100AppDelegate.h"
#include "apps/control-panel/ui/QnChannelPair.h"
#include "apps/control-panel/ui/QnLevelSlider.h"
#include "apps/control-panel/ui/QnMixerPane.h"
#include "apps/control-panel/ui/QnSingleChannel.h"
#include "platform/appkit/TestDriver.h"

namespace hx::panel {

namespace {

// The panel's time a connection may take.
constexpr double kConnectSeconds = 20;
// The main loop's turns after a drag: the fractions' requests go out one
// a turn.
constexpr double kSettleSeconds = 0.25;
// The panel's time the read-outs may take to come back to rest before the
// picture is taken anyway (its trace then names what still moved).
constexpr double kRestLimitSeconds = 5;
// Computer 1's fader from 0 dB to -6 dB.
constexpr int kFaderPoints = 12;

QnLevelSlider* computer1Fader(PanelSessionContext& ctx) {
    QnHX5100MixerPane* mixer = steps::mixerPane(ctx);
    if (!mixer || !mixer->computer12CP() || !mixer->computer12CP()->left()) return nullptr;
    return mixer->computer12CP()->left()->fader();
}

std::string faderText(PanelSessionContext& ctx) {
    const QnKernelMixerFractions& f = ctx.controller->_outChannelFractions[0];
    char buf[128];
    std::snprintf(buf, sizeof buf, "playback 1 %d/%d", int(f._lNumerator), int(f._lDenominator));
    return buf;
}

// Drags the fader by its handle, points down (negative: up), and lets the
// requests go out.
bool dragFader(PanelSessionContext& ctx, QnLevelSlider* f, int points) {
    const NSRect k = f->sliderCell()->knobRectFlipped(f->isFlipped());
    const NSPoint handle =
        NSMakePoint(k.origin.x + k.size.width / 2, k.origin.y + k.size.height / 2);
    const int moves = points < 0 ? -points : points;
    if (!ctx.driver->drag(f, 0, -points, moves, handle)) return false;
    ctx.idle(kSettleSeconds);
    return true;
}

std::string step(PanelSessionContext& ctx, const std::string& line) {
    if (line == "connect") {
        if (!steps::waitConnected(ctx, kConnectSeconds))
            return "fail connect the unit did not connect";
        if (!steps::showPane(ctx, 1)) return "fail connect the mixer pane did not come on top";
        ctx.idle(kSettleSeconds);
        return "done connect computer 1 fader 0.0 dB; " + faderText(ctx);
    }
    if (line == "fader -6.0" || line == "fader 0.0") {
        QnLevelSlider* f = computer1Fader(ctx);
        if (!f) return "fail " + line + " no computer 1 fader";
        const bool down = line == "fader -6.0";
        if (!dragFader(ctx, f, down ? kFaderPoints : -kFaderPoints))
            return "fail " + line + " " + ctx.driver->failure();
        return "done " + line + " computer 1 fader " + (down ? "-6.0" : "0.0") + " dB; " +
               faderText(ctx);
    }
    if (line.rfind("picture ", 0) == 0) {
        const std::string path = line.substr(8);
        // At rest: the read-outs a move or the connection showed (pan, send,
        // master) are back before the picture, as a person sees the state:
        // their timers go off half a second after the last move.
        ctx.idle(steps::kRestSeconds);
        if (ctx.terminated()) return "fail picture the panel ended";
        std::string moving = steps::readOutsNotAtRest(ctx);
        for (double waited = 0; !moving.empty() && waited < kRestLimitSeconds;
             waited += kSettleSeconds) {
            ctx.idle(kSettleSeconds);
            if (ctx.terminated()) return "fail picture the panel ended";
            moving = steps::readOutsNotAtRest(ctx);
        }
        if (!ctx.driver->screenshot(path)) return "fail picture cannot write " + path;
        std::printf("trace: picture %s: %s\n", path.c_str(),
                    moving.empty() ? "every read-out at rest" : ("not at rest: " + moving).c_str());
        std::fflush(stdout);
        return "done picture " + path;
    }
    return "fail " + line + " not a step of this session";
}

const PanelSessionRegistration kHxsim("hxsim", [](PanelSessionContext& ctx) {
    steps::RunnerPipe pipe;
    while (!ctx.terminated()) {
        std::string line;
        if (pipe.next(line)) {
            steps::RunnerPipe::answer(step(ctx, line));
            continue;
        }
        // hxsim gone: the step is over without its SIGTERM.
        if (pipe.closed()) return true;
        ctx.idle(0.01);
    }
    return true;
});

} // namespace

} // namespace hx::panel
