// The mixer's pictures: the pane's background, the monitor-mix point, the
// 26 pictures of the insert-effect select bar, the strips' and the master's
// backgrounds and buttons, painted by code and registered by name.
#pragma once

#include "platform/appkit/NSImage.h"

#include <string>
#include <vector>

namespace hx::panel {

// Registers every mixer picture once (later calls do nothing); the mixer's
// views call it before their first lookup.
void registerMixerPictures();

// The names it registers (for the descriptions' lint).
const std::vector<std::string>& mixerPictureNames();

// The natural height of the strips' and the master's backgrounds: the
// strip's controls, and above them the name band.
inline constexpr double kStripHeight = 392;

// The words each strip background and the master's name in its name band
// (the band's top kNameBandHeight points), by picture name.
inline constexpr double kNameBandHeight = 20;
struct BandName {
    const char* picture;
    const char* text;
};
const std::vector<BandName>& bandNames();

// The scales painted beside each fader and meter of the strips and the
// master: a mark's text and its height in points above the strip's bottom.
// A fader's mark stands where the handle's centre line stands for the
// fader text `table`; a meter's where the lit column ends at `decibels`.
struct FaderMark {
    const char* text;
    const char* table;
    double y;
};
struct MeterMark {
    const char* text;
    double decibels;
    double y;
};
const std::vector<FaderMark>& faderMarks();
const std::vector<MeterMark>& meterMarks();

// The unit over both scales, drawn that many points above each scale's
// top mark.
inline constexpr const char* kScaleUnit = "dB";
inline constexpr double kScaleUnitRise = 10;

// The scale painted around each send knob (the strips' and the master's
// effect send and return, all 0 to 100 as their read-outs count): a mark's
// text at a knob position, and where it stands beside a knob's frame (the
// frame and the point in the coordinates of the picture's description, y
// up; the mark's text is centred on the point).
struct KnobMark {
    const char* text;
    double position;
};
const std::vector<KnobMark>& knobMarks();
NSPoint knobMarkPoint(NSRect knob, const KnobMark& mark);

// What a strip writes under its send knob while the send is out of use in
// the mode (computer 1-2 in Multitrack), in place of the knob's number.
inline constexpr const char* kSendWorksInStereoMix = "STEREO MIX ONLY";

// The notes the mixer's background draws between the analog and the
// computer strips, a line each from kNotesTop (points from the picture's
// top) kNoteLine apart, at most kNotesWidth wide from kNotesLeft: what the
// send block's knob, ON/OFF selector and PRE/POST set, what the meters show,
// and why a centred pan reads 3 dB lower.
const std::vector<std::string>& mixerNotes();
inline constexpr double kNotesLeft = 292;
inline constexpr double kNotesTop = 178;
inline constexpr double kNoteLine = 10;
inline constexpr double kNotesWidth = 150;
inline constexpr double kNoteSize = 8.5;

// The notes the master's background draws under its FX lamp's words, a
// line each from kMasterNotesTop (points from the picture's top)
// kMasterNoteLine apart, centred: where the master's meters take their
// level from.
const std::vector<std::string>& masterNotes();
inline constexpr double kMasterNotesTop = 96;
inline constexpr double kMasterNoteLine = 10;
inline constexpr double kMasterNoteSize = 7.5;

// The legend the mixer's background draws under the insert bar's caption,
// a line each from kLegendTop (points from the picture's top) kLegendLine
// apart, from kLegendLeft: what the insert mark, green or grey, or no mark
// tells.
const std::vector<std::string>& insertLegend();
inline constexpr double kLegendLeft = 12;
inline constexpr double kLegendTop = 720 - 248;
inline constexpr double kLegendLine = 14;
inline constexpr double kLegendSize = 11;

// The words over each XLR/TRS pair of the linked analog strip: the input
// it sets, centred at x, y points above the strip's bottom.
struct InputMark {
    const char* text;
    double x, y;
};
const std::vector<InputMark>& linkedInputMarks();
inline constexpr double kInputMarkSize = 7;

// The select-bar pictures whose channel no strip of this mixer shows (the
// unit's analog 3-4): drawn without the foot that points at a strip.
bool selectBarWithoutStrip(const std::string& bar);

} // namespace hx::panel
