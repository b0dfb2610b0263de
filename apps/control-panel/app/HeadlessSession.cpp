// The `headless` session: a person's round of the panel without a screen.
// Connect; the mixer, effects and settings panes by their buttons; link and
// select analog 1-2 (from the mixer pane), its fader 12 points (6 dB) down;
// the compressor on, its threshold and ratio knobs turned; "Save to Unit…"
// answered "OK"; "Quit".
//
// Each step gives one line, "<step>: in the <pane> pane: <what changed>; the
// unit received <what>; picture <path>" (or "; no picture: the screen does
// not change ..." when it left the screen as it was): what changed is worded from what the
// panel shows before and after the step (steps::see, steps::changeText),
// each value as its control reads, once the read-outs a move showed are
// back at rest; the picture is taken then, named after the step, when the
// screen changed. After the save, "saved image: ... checksum 0x..." gives
// the checksum word of the image the panel built. The lines are written to
// "panel-report.txt" in the session's folder, where the runner adds the
// unit's side and the verdict. The views drawn in each step go to the
// panel's trace (its standard output) only.
//
// Started by a runner that takes turns with it (HX_PANEL_TURNS set, the
// pipe on descriptors 3 and 4): after each step it sends "done <name>" and
// waits for the runner's answer ("requests <what the unit received since
// the step before, or since the panel started>"), which the step's line
// carries as "the unit received ...".
#include "apps/control-panel/app/PanelSteps.h"

#include "apps/control-panel/core/KorvexLib.h"
#include "apps/control-panel/core/QnHX5100AppDelegate.h"
#include "apps/control-panel/core/USBBridge.h"
#include "platform/appkit/NSWindow.h"
#include "platform/appkit/TestDriver.h"
#include "platform/coreaudio/HALHostCalls.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>

namespace hx::panel {
namespace {

class Report {
public:
    explicit Report(PanelSessionContext& ctx)
        : mCtx(ctx), mTurns(std::getenv("HX_PANEL_TURNS") != nullptr) {}
    void line(const std::string& key, const std::string& value) {
        std::printf("%s: %s\n", key.c_str(), value.c_str());
        std::fflush(stdout);
        mText << key << ": " << value << "\n";
    }
    // A line of the panel's trace alone.
    static void trace(const std::string& text) {
        std::printf("trace: %s\n", text.c_str());
        std::fflush(stdout);
    }
    // One step: what it changed on the screen, in words; what the unit
    // received (the runner's answer); its picture when the screen changed.
    // `said` words what the step did that the screen does not keep (an
    // alert answered).
    // `unchanged` says, after "the screen does not change", what the screen
    // shows when the step leaves it as it was.
    bool step(const std::string& name, const std::function<bool()>& act,
              const std::string& said = "", const std::string& unchanged = "") {
        trace("step " + name);
        const steps::Seen before = steps::see(mCtx);
        const int64_t drawn = mCtx.window->counters().drawRectCalls;
        bool ok = act();
        // The read-outs a move showed go back before the state is read and
        // the picture taken: the picture shows the state, not the move.
        if (ok) mCtx.idle(steps::kRestSeconds);
        const steps::Seen after = steps::see(mCtx);
        trace(name + ": views drawn " +
              std::to_string(mCtx.window->counters().drawRectCalls - drawn));
        // The pane the step happened on, unless the change names it.
        std::string what = before.pane == after.pane && !after.pane.empty()
                               ? "in the " + after.pane + " pane: "
                               : std::string();
        if (!said.empty()) what += said + (before == after ? "" : ", ");
        if (said.empty() || !(before == after)) what += steps::changeText(before, after);
        std::string reply;
        if (mTurns && mPipe.ask(mCtx, "done " + name, reply)) {
            if (reply.rfind("requests ", 0) == 0) what += "; the unit received " + reply.substr(9);
        } else if (mTurns && ok) {
            ok = mCtx.fail("the runner did not answer \"done " + name + "\"");
        }
        if (ok && !(before == after)) {
            const std::string picture = steps::pictureName(name);
            ok = steps::writePicture(mCtx, picture);
            const std::string moving = steps::readOutsNotAtRest(mCtx);
            trace("picture " + picture + ": " +
                  (moving.empty() ? "every read-out at rest" : "not at rest: " + moving));
            if (ok) what += "; picture " + mCtx.outputFolder + "/" + picture;
        } else if (ok) {
            // A picture would repeat the last one: the line says so.
            what += "; no picture: the screen does not change" + unchanged;
        }
        line(name, ok ? what : "failed: " + mCtx.failure);
        return ok;
    }
    // A step the unit's rate leaves out: its name, then why.
    void skip(const std::string& name, const std::string& why) {
        trace("step " + name);
        line(name, "skipped: " + why);
    }
    bool write() const {
        std::ofstream f(mCtx.outputFolder + "/panel-report.txt");
        f << mText.str();
        return bool(f);
    }

private:
    PanelSessionContext& mCtx;
    const bool mTurns;
    steps::RunnerPipe mPipe;
    std::ostringstream mText;
};

// The audio device the controller looks up by name, its rate and the
// listeners it added.
std::string audioDevice(QnHX5100AppDelegate* c) {
    const AudioDeviceID device = c->getOutputDevice();
    if (!device) return "no audio device";
    char name[64] = {};
    UInt32 size = sizeof name;
    AudioDeviceGetProperty(device, 0, false, kAudioDevicePropertyDeviceName, &size, name);
    std::ostringstream o;
    o << "audio device \"" << std::string(name, strnlen(name, sizeof name)) << "\" at "
      << c->getSampleRate() << " Hz (the panel follows " << c->listenersAdded()
      << " of its settings for changes)";
    return o.str();
}

bool headless(PanelSessionContext& ctx) {
    Report report(ctx);
    QnHX5100AppDelegate* c = ctx.controller;
    // The panel connects as it starts, pushing its settings to the unit:
    // the step's line tells it once the panel is at rest after it, so every
    // run words it alike (what the unit received counts from the start).
    const bool connected = steps::waitConnected(ctx);
    if (connected) ctx.idle(steps::kRestSeconds);
    bool ok = report.step(
        "connect", [&] { return connected; },
        "the unit connected as the panel started, " + audioDevice(c),
        " (the panel opened on the settings pane, which the step \"settings pane\" pictures)");
    static const std::pair<int, const char*> kPanes[] = {
        {1, "mixer pane"}, {2, "effects pane"}, {0, "settings pane"}};
    for (const auto& [id, name] : kPanes)
        ok = ok && report.step(name, [&, id = id] { return steps::showPane(ctx, id); });
    ok = ok && report.step("link and select analog 1-2", [&] {
        return steps::showPane(ctx, 1) && steps::linkAndSelectAnalog(ctx, false);
    });
    // Half a decibel a point near 0 dB.
    ok = ok &&
         report.step("analog 1-2 fader to -6 dB", [&] { return steps::dragAnalogFader(ctx, 12); });
    // At 176.4 kHz and above the unit runs no effects: the compressor's
    // button is inactive, so a press leaves it off and sends no block.
    const uint32_t rate = klu_getSampleRate();
    if (rate >= 176400 && rate != 0xFFFFFFFF) {
        ok = ok && report.step(
                       "compressor on", [&] { return steps::compressorStaysOff(ctx); },
                       "the compressor's button is inactive at this rate: it stays off");
        const std::string why = "no effects at " + std::to_string(rate) + " Hz";
        if (ok) report.skip("compressor threshold", why);
        if (ok) report.skip("compressor ratio", why);
    } else {
        ok = ok && report.step("compressor on", [&] { return steps::compressorOn(ctx); });
        ok = ok && report.step("compressor threshold",
                               [&] { return steps::turnCompressorKnob(ctx, "ThresholdKnob", 10); });
        ok = ok && report.step("compressor ratio",
                               [&] { return steps::turnCompressorKnob(ctx, "RatioKnob", 7); });
    }
    // The question closes onto the pane the last step left on top: the
    // effects pane after the compressor's knobs, the mixer pane where the
    // rate skipped them.
    std::string back = "pane";
    for (const auto& [id, name] : kPanes)
        if (id == steps::paneOnTop(ctx)) back = name;
    ok = ok && report.step(
                   "save to unit", [&] { return steps::saveToUnit(ctx, "OK"); },
                   "\"Save mixer settings?\" answered \"OK\"",
                   " (the question closed, the " + back + " as before)");
    if (ok) {
        const FlashImage image = buildFlashImage(c->_reverbBuffers, c->_mixBuffer, c->_monMixValue,
                                                 c->_analogInStateBitmap, klu_getSampleRate());
        char word[16];
        std::snprintf(word, sizeof word, "0x%02X%02X%02X%02X", image[2044], image[2045],
                      image[2046], image[2047]);
        report.line("saved image",
                    std::string("the settings the panel saved, 2048 bytes in the unit's flash "
                                "blocks 124 to 127, checksum ") +
                        word + " (its last 4-byte word, chosen so that its 512 words add up to 0)");
    }
    if (!report.write()) return ctx.fail("write panel-report.txt");
    if (!ok) return false;
    return steps::chooseMenu(ctx, "Panel/Quit");
}

const PanelSessionRegistration registration("headless", headless);

} // namespace
} // namespace hx::panel
