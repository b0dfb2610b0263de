// The `headless` session: a person's round of the panel without a screen.
// Connect; each pane by its button, with its picture ("settings.png",
// "mixer.png", "effects.png"); link and select the analog pair, its fader
// 6 points (6 dB) down; the compressor on, its threshold and ratio knobs
// turned; "Save to Unit…" answered "OK"; "Quit". Before each step it
// prints "step: <name>", after it "<name>: <what changed>" (the views drawn,
// the controller's state the step moved); at the end the checksum word of
// the saved image ("flash checksum: 0x...") and "result: pass". The same
// lines are written to "panel-report.txt" in the session's folder, where
// the runner adds the model's side.
//
// Started by a runner that takes turns with it (HX_PANEL_TURNS set, the
// pipe on descriptors 3 and 4): after each step it sends "done <name>" and
// waits for the runner's answer ("requests <what the model received since
// the step before, or since the panel started>"), which the step's line
// carries as "model requests ...".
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
    // A step the unit's rate leaves out: its name announced, then why.
    void skip(const std::string& name, const std::string& why) {
        line("step", name);
        line(name, "skipped: " + why);
    }
    // One step: its name announced, then what it changed (and `also`, when
    // given, after it).
    bool step(const std::string& name, const std::function<bool()>& act,
              const std::function<std::string()>& also = {}) {
        line("step", name);
        const int64_t drawn = mCtx.window->counters().drawRectCalls;
        bool ok = act();
        std::ostringstream what;
        what << "views drawn " << (mCtx.window->counters().drawRectCalls - drawn) << ", pane "
             << steps::paneOnTop(mCtx) << ", connected "
             << (mCtx.controller->_deviceConnected ? "yes" : "no");
        if (also) what << ", " << also();
        std::string reply;
        if (mTurns && mPipe.ask(mCtx, "done " + name, reply)) {
            if (reply.rfind("requests ", 0) == 0) what << "; model requests " << reply.substr(9);
        } else if (mTurns && ok) {
            ok = mCtx.fail("the runner did not answer \"done " + name + "\"");
        }
        line(name, ok ? what.str() : "failed: " + mCtx.failure);
        return ok;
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
      << c->getSampleRate() << " Hz, " << c->listenersAdded() << " listeners added";
    return o.str();
}

bool headless(PanelSessionContext& ctx) {
    Report report(ctx);
    QnHX5100AppDelegate* c = ctx.controller;
    bool ok = report.step(
        "connect", [&] { return steps::waitConnected(ctx); }, [&] { return audioDevice(c); });
    static const char* const kPanes[] = {"settings", "mixer", "effects"};
    for (int id = 0; ok && id < 3; ++id)
        ok = report.step(std::string("pane ") + kPanes[id], [&] {
            return steps::showPane(ctx, id) &&
                   steps::writePicture(ctx, std::string(kPanes[id]) + ".png");
        });
    ok = ok && report.step("mixer pane", [&] { return steps::showPane(ctx, 1); });
    ok = ok && report.step("link and select analog",
                           [&] { return steps::linkAndSelectAnalog(ctx, false); });
    ok = ok && report.step("analog fader -6 dB", [&] { return steps::dragAnalogFader(ctx, 6); });
    // At 176.4 kHz and above the unit runs no effects: the compressor's
    // button is inactive, so a press leaves it off and sends no block.
    const uint32_t rate = klu_getSampleRate();
    if (rate >= 176400 && rate != 0xFFFFFFFF) {
        ok = ok && report.step("compressor on", [&] { return steps::compressorStaysOff(ctx); });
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
    ok = ok && report.step("save to unit", [&] { return steps::saveToUnit(ctx, "OK"); });
    if (ok) {
        const FlashImage image = buildFlashImage(c->_reverbBuffers, c->_mixBuffer, c->_monMixValue,
                                                 c->_analogInStateBitmap, klu_getSampleRate());
        char word[16];
        std::snprintf(word, sizeof word, "0x%02X%02X%02X%02X", image[2044], image[2045],
                      image[2046], image[2047]);
        report.line("flash checksum", word);
    }
    report.line("result", ok ? "pass" : "fail");
    if (!report.write()) return ctx.fail("write panel-report.txt");
    if (!ok) return false;
    return steps::chooseMenu(ctx, "Panel/Quit");
}

const PanelSessionRegistration registration("headless", headless);

} // namespace
} // namespace hx::panel
