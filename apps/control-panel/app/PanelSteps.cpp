/*
 * Carries out a person's steps at the panel and reads back what the screen shows. Each step finds
 * its control through the controller's panes, acts on it through ctx.driver, and ends in done(),
 * which lets kStepTime pass and turns a failure into ctx.fail. The steps use ctx.controller and
 * ctx.driver without a null check, so both must be set before any step runs. see() takes a Seen
 * snapshot from the controller and the views, and changeText() puts two snapshots into words.
 * readOutsNotAtRest() and pictureName() serve the session's pictures. RunnerPipe reads the
 * runner's lines from descriptor 3 without blocking and keeps partial lines in mPending until a
 * whole line is there, while ask() writes on descriptor 4 and turns the main loop until the reply
 * comes.
 */
#include "apps/control-panel/app/PanelSteps.h"
#include "platform/base/HXLines.h"

#include <poll.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <iterator>
#include <vector>

#include "apps/control-panel/core/QnHX5100AppDelegate.h"
#include "apps/control-panel/core/KorvexLib.h"
#include "apps/control-panel/core/USBBridge.h"
#include "apps/control-panel/ui/QnChannelPair.h"
#include "apps/control-panel/ui/QnEffectsPane.h"
#include "apps/control-panel/ui/QnEffectsSwitcherGroup.h"
#include "apps/control-panel/ui/QnKnob.h"
#include "apps/control-panel/ui/QnLevelDisplay.h"
#include "apps/control-panel/ui/QnLevelSlider.h"
#include "apps/control-panel/ui/QnMixerPane.h"
#include "apps/control-panel/ui/QnSingleChannel.h"
#include "apps/control-panel/ui/QnToggleButton.h"
#include "platform/appkit/NSAlert.h"
#include "platform/appkit/NSString.h"
#include "platform/appkit/NSWindow.h"
#include "platform/appkit/TestDriver.h"

namespace hx::panel::steps {

using namespace hx::appkit;

namespace {

// The time a person's step takes to show: the loop and the machine turn.
constexpr double kStepTime = 0.1;

// Always lets kStepTime pass first, even on success, so the step's effect has been drawn before
// the caller reads any state. On failure the driver's own reason, when there is one, goes in
// parentheses: step "link analog" with the driver's reason "hidden" becomes "link analog
// (hidden)".
bool done(PanelSessionContext& ctx, bool ok, const std::string& step) {
    ctx.idle(kStepTime);
    if (ok) return true;
    const std::string why = ctx.driver ? ctx.driver->failure() : std::string();
    return ctx.fail(why.empty() ? step : step + " (" + why + ")");
}

// The mixer pane's analog12CP, or null when there is no mixer pane.
QnChannelPair* analogPair(PanelSessionContext& ctx) {
    QnHX5100MixerPane* m = mixerPane(ctx);
    return m ? m->analog12CP() : nullptr;
}

// The strip a person uses for the pair: the linked one when linked.
QnSingleChannel* analogStrip(PanelSessionContext& ctx) {
    QnChannelPair* p = analogPair(ctx);
    if (!p) return nullptr;
    if (p->linkedState() && p->linkedChannels()) return p->linkedChannels();
    return p->left();
}

// Looks the knob up by name inside the "compressor" view of the effects pane's dynamic tab, and
// returns null when any of these is missing.
QnKnob* compressorKnob(PanelSessionContext& ctx, const char* name) {
    auto* effects = objectAs<QnHX5100EffectsPane>(ctx.controller->_effectsPane.get());
    if (!effects || !effects->dynamicTab()) return nullptr;
    auto* pane = objectAs<QnPopulatedImageView>(
        effects->dynamicTab()->objectWithNameText(CFSTR("compressor")));
    return pane ? objectAs<QnKnob>(pane->objectWithNameText(stringWithUTF8(name).get())) : nullptr;
}

} // namespace

// Checks the time limit before each 0.05 s turn, so the default 10 s allows at most 200 turns.
// After a termination the loop stops and the call answers false without setting ctx.failure.
bool waitConnected(PanelSessionContext& ctx, double seconds) {
    for (double waited = 0; !ctx.controller->_deviceConnected && !ctx.terminated();
         waited += 0.05) {
        if (waited >= seconds) return ctx.fail("connect");
        ctx.idle(0.05);
    }
    return ctx.controller->_deviceConnected;
}

// A pane counts as on top when it is shown and is its superview's last subview, which puts it
// above its siblings. The ids 0 to 2 match kPaneNames and showPane's buttons.
int paneOnTop(PanelSessionContext& ctx) {
    for (int id = 0; id < 3; ++id) {
        auto* pane = objectAs<NSView>(ctx.controller->_panes[id]);
        if (pane && pane->superview() && !pane->isHidden() &&
            pane->superview()->subviews().back() == pane)
            return id;
    }
    return -1;
}

bool showPane(PanelSessionContext& ctx, int paneId) {
    static const char* const kButtons[] = {"settingsButton", "mixerButton", "effectsButton"};
    // An id outside 0 to 2 fails without clicking anything.
    if (paneId < 0 || paneId > 2) return ctx.fail("pane " + std::to_string(paneId));
    const bool clicked = ctx.driver->click(std::string("paneButtons/") + kButtons[paneId]);
    // paneOnTop is evaluated as an argument, before done lets the step time pass, so the pane must
    // already be on top right after the click.
    return done(ctx, clicked && paneOnTop(ctx) == paneId,
                std::string("pane button ") + kButtons[paneId]);
}

bool chooseMenu(PanelSessionContext& ctx, const std::string& path) {
    return done(ctx, ctx.driver->chooseMenu(path), "menu " + path);
}

QnHX5100MixerPane* mixerPane(PanelSessionContext& ctx) {
    return objectAs<QnHX5100MixerPane>(ctx.controller->_mixerPane.get());
}

// The link button is clicked only while the pair is unlinked. The state is then read again,
// because a click can succeed without the pair becoming linked.
bool linkAndSelectAnalog(PanelSessionContext& ctx, bool solo) {
    QnChannelPair* pair = analogPair(ctx);
    if (!pair) return ctx.fail("the analog pair");
    if (!pair->linkedState() && !done(ctx, ctx.driver->click(pair->linkButton()), "link analog"))
        return false;
    if (!pair->linkedState()) return ctx.fail("link analog");
    // Read after linking, so this is the linked strip when a linked strip exists.
    QnSingleChannel* strip = analogStrip(ctx);
    if (!strip || !done(ctx, ctx.driver->click(strip->selectButton()), "select analog"))
        return false;
    return !solo || done(ctx, ctx.driver->click(strip->soloButton()), "solo analog");
}

// Grabs the centre of the slider cell's knob rectangle, taken in the fader's own flip, and drags
// it by -points in max(1, |points|) steps: 30 points move in 30 steps, and 0 points makes a single
// step.
bool dragAnalogFader(PanelSessionContext& ctx, int points) {
    QnSingleChannel* strip = analogStrip(ctx);
    QnLevelSlider* f = strip ? strip->fader() : nullptr;
    if (!f) return ctx.fail("the analog fader");
    const NSRect k = f->sliderCell()->knobRectFlipped(f->isFlipped());
    const NSPoint handle =
        NSMakePoint(k.origin.x + k.size.width / 2, k.origin.y + k.size.height / 2);
    return done(ctx, ctx.driver->drag(f, 0, -points, std::max(1, std::abs(points)), handle),
                "analog fader");
}

namespace {

// The toggle with local tag 1 in the mixer's "dynamicEffects" group, or null.
QnToggleButton* compressorButton(PanelSessionContext& ctx) {
    QnHX5100MixerPane* m = mixerPane(ctx);
    auto* g = m ? objectAs<QnDynamicEffectorGroup>(m->objectWithNameText(CFSTR("dynamicEffects")))
                : nullptr;
    return g ? objectAs<QnToggleButton>(g->objectWithLocalTag(1)) : nullptr;
}

} // namespace

bool compressorOn(PanelSessionContext& ctx) {
    QnToggleButton* button = compressorButton(ctx);
    if (!button) return ctx.fail("the compressor button");
    // The button's state is read before done lets the step time pass, so it must be 1 right after
    // the click.
    return done(ctx, ctx.driver->click(button) && button->state() == 1, "compressor on");
}

// Counts the reverb blocks the bridge has sent before and after the click. Without gUSBBridge both
// counts are 0, so only the button's state is judged. The click's own result is ignored; the
// outcome depends on the state after one step time.
bool compressorStaysOff(PanelSessionContext& ctx) {
    QnToggleButton* button = compressorButton(ctx);
    if (!button) return ctx.fail("the compressor button");
    const uint64_t blocks = gUSBBridge ? gUSBBridge->reverbBlocksSent() : 0;
    ctx.driver->click(button);
    ctx.idle(kStepTime);
    if (button->state() != 0) return ctx.fail("the compressor came on at a rate without effects");
    if (gUSBBridge && gUSBBridge->reverbBlocksSent() != blocks)
        return ctx.fail("a DSP block went to the unit at a rate without effects");
    return true;
}

bool turnCompressorKnob(PanelSessionContext& ctx, const char* knob, int position) {
    QnKnob* k = compressorKnob(ctx, knob);
    if (!k) return ctx.fail(std::string("the compressor's ") + knob);
    // Its pane is on the effects pane: a person goes there first.
    if (paneOnTop(ctx) != 2 && !showPane(ctx, 2)) return false;
    // One wheel notch per turn toward the position, for at most 200 turns. The final comparison in
    // done decides the result.
    for (int i = 0; i < 200 && k->intValue() != position; ++i) {
        const int before = k->intValue();
        if (!ctx.driver->scroll(k, 0, k->intValue() < position ? 1 : -1))
            return done(ctx, false, knob);
        // A wheel that moves the other way is turned the other way.
        if (k->intValue() != before &&
            std::abs(k->intValue() - position) > std::abs(before - position)) {
            // These two extra notches run only when the last notch left the value farther from the
            // position than it was before.
            ctx.driver->scroll(k, 0, k->intValue() < position ? 1 : -1);
            ctx.driver->scroll(k, 0, k->intValue() < position ? 1 : -1);
        }
    }
    return done(ctx, k->intValue() == position, knob);
}

bool saveToUnit(PanelSessionContext& ctx, const std::string& answer) {
    // The alert's answer is queued before the menu item is chosen, so it is ready when the save
    // opens its modal.
    ModalResponder::script(ModalAnswer::button(answer));
    return chooseMenu(ctx, "Panel/Save to Unit…");
}

bool writePicture(PanelSessionContext& ctx, const std::string& fileName) {
    const std::string path = ctx.outputFolder + "/" + fileName;
    // ctx.fail answers false, so the `||` returns false and names the path.
    return ctx.window->writePNG(path) || ctx.fail("write " + path);
}

namespace {

// Indexed by paneOnTop's ids.
constexpr const char* kPaneNames[] = {"settings", "mixer", "effects"};

// The insert types as the mixer's effect buttons name them.
std::string insertName(int32_t type) {
    static const char* const kNames[] = {"",        "compressor", "noise gate",
                                         "exciter", "EQ",         "de-esser",
                                         "low cut", "limiter",    "low cut and limiter"};
    // Type 0, negative types and types past the table's end read as "" (no effect).
    return type > 0 && type < int32_t(std::size(kNames)) ? kNames[type] : "";
}

// The strip whose select button is on (the channel the insert effect is
// on), named as its caption reads: the pair when linked ("analog 1-2"),
// else the channel ("analog 2"); "" when none is.
std::string selectedStrip(PanelSessionContext& ctx) {
    QnHX5100MixerPane* m = mixerPane(ctx);
    if (!m) return "";
    const std::pair<QnChannelPair*, const char*> pairs[] = {{m->digital12CP(), "digital 1"},
                                                            {m->analog12CP(), "analog 1"},
                                                            {m->computer12CP(), "computer 1"},
                                                            {m->computer34CP(), "computer 3"}};
    auto on = [](QnSingleChannel* strip) {
        return strip && strip->selectButton() && strip->selectButton()->state() != 0;
    };
    // The first pair in this order with a selected strip wins. A linked pair's left and right
    // strips are not looked at.
    for (const auto& [pair, first] : pairs) {
        if (!pair) continue;
        const std::string name = first;
        // The last character of the first channel's name, plus one: "analog 1" gives '2', which
        // yields "analog 1-2" when the pair is linked and "analog 2" for its right strip.
        const char next = char(name.back() + 1);
        if (pair->linkedState()) {
            if (on(pair->linkedChannels())) return name + "-" + next;
            continue;
        }
        if (on(pair->left())) return name;
        if (on(pair->right())) return name.substr(0, name.size() - 1) + next;
    }
    return "";
}

// "name before → after", or "" when the same.
std::string moved(const std::string& name, const std::string& before, const std::string& after) {
    // An empty value reads as "(none)": "", "0.0 dB" gives "name (none) → 0.0 dB".
    if (before == after) return "";
    return name + " " + (before.empty() ? "(none)" : before) + " → " +
           (after.empty() ? "(none)" : after);
}

} // namespace

// Fields whose control is not found keep their defaults: pane "" when paneOnTop is -1, and empty
// knob texts when the compressor pane is missing.
Seen see(PanelSessionContext& ctx) {
    Seen s;
    QnHX5100AppDelegate* c = ctx.controller;
    s.connected = c->_deviceConnected;
    const int pane = paneOnTop(ctx);
    if (pane >= 0) s.pane = kPaneNames[pane];
    if (QnChannelPair* p = analogPair(ctx)) s.analogLinked = p->linkedState();
    // The fader's own text: its read-out shows it at rest (a pan move
    // shows the pan there for a while).
    if (QnSingleChannel* strip = analogStrip(ctx); strip && strip->fader())
        s.analogFader = utf8String(id(strip->fader()->stringValue().get()));
    s.insertChannel = selectedStrip(ctx);
    s.insertEffect = insertName(c->currentEffect());
    if (QnKnob* k = compressorKnob(ctx, "ThresholdKnob")) s.threshold = k->stringValueText();
    if (QnKnob* k = compressorKnob(ctx, "RatioKnob")) s.ratio = k->stringValueText();
    return s;
}

// Phrases always come in this order: connection, pane, link and selection, fader, effect,
// threshold, ratio.
std::string changeText(const Seen& b, const Seen& a) {
    std::vector<std::string> words;
    if (b.connected != a.connected)
        words.push_back(a.connected ? "the unit connected" : "the unit went away");
    if (b.pane != a.pane)
        words.push_back((b.pane.empty() ? "no" : b.pane) + " pane → " +
                        (a.pane.empty() ? "no" : a.pane) + " pane");
    // The link and the selection of one pair read as one change.
    const bool linked = !b.analogLinked && a.analogLinked;
    const bool selected = b.insertChannel != a.insertChannel && !a.insertChannel.empty();
    // The pair becoming linked and "analog 1-2" becoming selected in the same change read as one
    // phrase instead of two.
    if (linked && selected && a.insertChannel == "analog 1-2") {
        words.push_back("analog 1-2 linked and selected for the insert effect");
    } else {
        if (b.analogLinked != a.analogLinked)
            words.push_back(a.analogLinked ? "analog 1-2 linked" : "analog 1-2 unlinked");
        if (b.insertChannel != a.insertChannel)
            words.push_back(a.insertChannel.empty()
                                ? "no channel selected for the insert effect"
                                : a.insertChannel + " selected for the insert effect");
    }
    if (std::string m = moved("analog 1-2 fader", b.analogFader, a.analogFader); !m.empty())
        words.push_back(m);
    // A changed effect reads as the old one off, then the new one on: "compressor off, noise gate
    // on".
    if (b.insertEffect != a.insertEffect) {
        if (!b.insertEffect.empty()) words.push_back(b.insertEffect + " off");
        if (!a.insertEffect.empty()) words.push_back(a.insertEffect + " on");
    }
    if (std::string m = moved("compressor threshold", b.threshold, a.threshold); !m.empty())
        words.push_back(m);
    if (std::string m = moved("compressor ratio", b.ratio, a.ratio); !m.empty()) words.push_back(m);
    std::string out;
    for (const std::string& w : words)
        out += (out.empty() ? "" : ", ") + w;
    return out.empty() ? "nothing on the screen changed" : out;
}

std::string readOutsNotAtRest(PanelSessionContext& ctx) {
    QnHX5100MixerPane* m = mixerPane(ctx);
    if (!m) return "";
    std::string out;
    // Hidden strips are skipped. A strip is at rest when it has no value field, or when that field
    // shows the fader's text, and no send display is shown.
    auto look = [&](QnSingleChannel* strip, const std::string& name) {
        if (!strip || strip->isHiddenOrHasHiddenAncestor()) return;
        std::string text, fader;
        if (strip->valueField()) text = utf8String(id(strip->valueField()->stringValue().get()));
        if (strip->fader()) fader = utf8String(id(strip->fader()->stringValue().get()));
        const bool level = !strip->valueField() || text == fader;
        const bool send = strip->sendDisplay() && !strip->sendDisplay()->isHidden();
        if (level && !send) return;
        // When the level read-out is at rest, the send display must be what was shown. Otherwise
        // the level text is quoted, for example analog 1-2 (read-out "L5").
        out += (out.empty() ? "" : ", ") + name + " (" +
               (level ? std::string("send read-out shown") : "read-out \"" + text + "\"") + ")";
    };
    const std::pair<QnChannelPair*, const char*> pairs[] = {{m->digital12CP(), "digital 1-2"},
                                                            {m->analog12CP(), "analog 1-2"},
                                                            {m->computer12CP(), "computer 1-2"},
                                                            {m->computer34CP(), "computer 3-4"}};
    for (const auto& [pair, name] : pairs) {
        if (!pair) continue;
        look(pair->linkedChannels(), name);
        look(pair->left(), std::string(name) + " left");
        look(pair->right(), std::string(name) + " right");
    }
    // The master's effect send and return read-outs show only while their
    // knob moves.
    const std::pair<QnLevelDisplay*, const char*> master[] = {
        {m->masterSendDisplay(), "effect send"}, {m->masterReturnDisplay(), "effect return"}};
    for (const auto& [display, name] : master)
        if (display && !display->isHiddenOrHasHiddenAncestor())
            out += (out.empty() ? "" : ", ") + std::string(name) + " (read-out \"" +
                   utf8String(id(display->stringValue().get())) + "\")";
    return out;
}

std::string pictureName(const std::string& step) {
    std::string out;
    for (size_t i = 0; i < step.size(); ++i) {
        const char ch = step[i];
        // A minus sign before a number is a word of the name.
        const bool minus = ch == '-' && i + 1 < step.size() &&
                           std::isdigit(static_cast<unsigned char>(step[i + 1])) &&
                           (i == 0 || step[i - 1] == ' ');
        if (minus) {
            if (!out.empty() && out.back() != '-') out += '-';
            out += "minus-";
        } else if (std::isalnum(static_cast<unsigned char>(ch)))
            out += char(std::tolower(static_cast<unsigned char>(ch)));
        else if (!out.empty() && out.back() != '-')
            out += '-';
    }
    // Trailing separators are dropped: "done!" gives "done.png", and an empty step gives ".png".
    while (!out.empty() && out.back() == '-')
        out.pop_back();
    return out + ".png";
}

namespace {
// Fixed descriptors shared with the runner, and a 5 ms turn between polls while ask waits.
constexpr int kFromRunner = 3;
constexpr int kToRunner = 4;
constexpr double kAskTurn = 0.005;
} // namespace

bool RunnerPipe::next(std::string& line) {
    for (;;) {
        // Lines already buffered are handed out first, even after the runner has closed its end.
        if (hx::io::takeLine(mPending, line)) return true;
        if (mClosed) return false;
        pollfd p{kFromRunner, POLLIN, 0};
        // A zero timeout, so the call returns false at once when nothing is waiting and never
        // blocks the main loop.
        if (::poll(&p, 1, 0) <= 0) return false;
        char buf[256];
        const ssize_t n = ::read(kFromRunner, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // End of file or a read error marks the pipe closed. An EINTR is retried above instead.
        if (n <= 0) {
            mClosed = true;
            return false;
        }
        mPending.append(buf, size_t(n));
    }
}

bool RunnerPipe::answer(const std::string& line) {
    return hx::io::writeLine(kToRunner, line);
}

bool RunnerPipe::ask(PanelSessionContext& ctx, const std::string& line, std::string& reply,
                     double seconds) {
    // A line that cannot be written fails at once, without waiting.
    if (!answer(line)) return false;
    // Waits in 5 ms turns of the panel's time, about 6000 turns for the default 30 s. It stops
    // with false after a termination or once the runner closes its end.
    for (double waited = 0; waited < seconds && !ctx.terminated(); waited += kAskTurn) {
        if (next(reply)) return true;
        if (mClosed) return false;
        ctx.idle(kAskTurn);
    }
    return false;
}

} // namespace hx::panel::steps
