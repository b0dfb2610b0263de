// A person's steps at the panel, for the sessions and the tests that drive
// the program: each acts through the test driver on the window as shown,
// lets the panel's time pass after it, and answers false with the step's
// name in ctx.failure when it cannot be done.
#pragma once

#include "apps/control-panel/app/PanelSessions.h"

#include <string>

class QnHX5100MixerPane;

namespace hx::panel::steps {

using hx::panel::PanelSessionContext;

// Lets the panel's time pass until the controller counts the unit
// connected; false after `seconds`.
bool waitConnected(PanelSessionContext& ctx, double seconds = 10);
// A click on the pane's button below the panes (0 settings, 1 mixer, 2
// effects); true when that pane is then on top.
bool showPane(PanelSessionContext& ctx, int paneId);
// The pane on top (its id), or -1.
int paneOnTop(PanelSessionContext& ctx);
// "Menu/Item" of the menu bar.
bool chooseMenu(PanelSessionContext& ctx, const std::string& path);
// The mixer pane and its analog pair.
QnHX5100MixerPane* mixerPane(PanelSessionContext& ctx);
// Links the analog pair and presses the linked strip's select (and solo).
bool linkAndSelectAnalog(PanelSessionContext& ctx, bool solo);
// Drags the linked analog strip's fader `points` points down (up when
// negative) from its handle.
bool dragAnalogFader(PanelSessionContext& ctx, int points);
// Presses the mixer's compressor button (the insert effect on the selected
// channel).
bool compressorOn(PanelSessionContext& ctx);
// Presses the mixer's compressor button at a rate without effects: true
// when it stays off and no DSP block went to the unit.
bool compressorStaysOff(PanelSessionContext& ctx);
// Turns a knob of the compressor's pane by the wheel until it stands at
// the position.
bool turnCompressorKnob(PanelSessionContext& ctx, const char* knob, int position);
// "Save to Unit…" answered with the button ("OK" or "Cancel").
bool saveToUnit(PanelSessionContext& ctx, const std::string& answer);
// The window's picture as a PNG in the session's folder.
bool writePicture(PanelSessionContext& ctx, const std::string& fileName);

// The panel's time after a step until every read-out a move showed is back
// at rest: the strips' pan and send read-outs and the peak lamps go back
// 0.5 s after the last move, so a picture then shows the state, not the
// move.
inline constexpr double kRestSeconds = 0.6;

// What a person sees of the panel that the sessions' steps change, read
// from the controller and the views as they stand: each text as its control
// shows it.
struct Seen {
    bool connected = false;
    std::string pane;          // "settings", "mixer", "effects"; "" none
    bool analogLinked = false; // analog 1-2's link button
    std::string analogFader;   // analog 1-2's fader as it reads ("0.0 dB")
    std::string insertChannel; // the channel selected for the insert effect
    std::string insertEffect;  // "compressor", "noise gate", ...; "" none
    std::string threshold;     // the compressor's threshold knob's text
    std::string ratio;         // the compressor's ratio knob's text

    bool operator==(const Seen&) const = default;
};
Seen see(PanelSessionContext& ctx);
// The change from `before` to `after` in words, each as the controls read
// ("analog 1-2 fader 0.0 dB → -6.0 dB", "compressor on"), joined by ", ";
// "nothing on the screen changed" when they are the same.
std::string changeText(const Seen& before, const Seen& after);
// The read-outs a picture now would show in the middle of a move: a
// strip's level read-out not showing its fader's text ("C", "L5"), a
// strip's send read-out shown, or the master's effect send or return
// read-out shown ("50"); "" when every read-out is at rest.
std::string readOutsNotAtRest(PanelSessionContext& ctx);
// The file name of a step's picture: its name in lower case, a '-' for each
// run of other characters, a minus sign before a number as "minus"
// ("fader to -6 dB": "fader-to-minus-6-db.png"), ".png".
std::string pictureName(const std::string& step);

// The pipe to the program that started the panel for a session (hxsim,
// hxpanel): its lines arrive on descriptor 3, the panel's go out on 4.
// Reading never blocks the main loop.
class RunnerPipe {
public:
    // A whole line when one is there; false otherwise (closed() once the
    // runner closed its end).
    bool next(std::string& line);
    bool closed() const { return mClosed; }
    // One line to the runner; false when it cannot be written.
    static bool answer(const std::string& line);
    // Sends the line, then lets the panel's time pass (the main loop
    // turning) until the runner's answer; false when the runner closed its
    // end or did not answer within `seconds` of the panel's time.
    bool ask(PanelSessionContext& ctx, const std::string& line, std::string& reply,
             double seconds = 30);

private:
    std::string mPending;
    bool mClosed = false;
};

} // namespace hx::panel::steps
