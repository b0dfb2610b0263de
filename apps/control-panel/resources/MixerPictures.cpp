// Painters of the mixer's pictures, in each picture's natural user space
// (y down).
#include "apps/control-panel/resources/MixerPictures.h"

#include "apps/control-panel/resources/PanelPictures.h"

#include "platform/appkit/NSFont.h"

#include <cmath>
#include <mutex>
#include <tuple>

using namespace hx::appkit;

namespace hx::panel {

namespace {

struct Rgb {
    double r, g, b;
};

std::vector<std::string>& names() {
    static std::vector<std::string> list;
    return list;
}

void add(const std::string& name, NSSize size, Painter painter) {
    registerPicture(name, size, std::move(painter));
    names().push_back(name);
}

constexpr double kGroupTitleWidth = 126;

void button(const std::string& name, const std::string& caption, ButtonLook look, NSSize size) {
    registerLabelledButton(name, caption, look, size);
    names().push_back(name);
}

// A toggle button's three looks: "<name>_on", "<name>_off", "<name>_inactive".
void buttonLooks(const std::string& name, const std::string& caption, NSSize size) {
    button(name + "_on", caption, ButtonLook::Lit, size);
    button(name + "_off", caption, ButtonLook::Unlit, size);
    button(name + "_inactive", caption, ButtonLook::Inactive, size);
}

// A rounded panel face with a darker rim.
void face(cairo_t* cr, NSSize s, Rgb top, Rgb bottom) {
    cairo_pattern_t* g = cairo_pattern_create_linear(0, 0, 0, s.height);
    cairo_pattern_add_color_stop_rgb(g, 0, top.r, top.g, top.b);
    cairo_pattern_add_color_stop_rgb(g, 1, bottom.r, bottom.g, bottom.b);
    cairo_rectangle(cr, 0, 0, s.width, s.height);
    cairo_set_source(cr, g);
    cairo_fill(cr);
    cairo_pattern_destroy(g);
    cairo_set_source_rgb(cr, 0.05, 0.05, 0.07);
    cairo_set_line_width(cr, 1);
    cairo_rectangle(cr, 0.5, 0.5, s.width - 1, s.height - 1);
    cairo_stroke(cr);
}

// Text centred on (x, y), or ending at x (right) or starting at x (left).
enum class Align { Left, Centre, Right };
void drawText(cairo_t* cr, const std::string& text, double size, double x, double y, Align align,
              Rgb colour) {
    cairo_font_face_t* font = builtInFontFace();
    if (!font || text.empty()) return;
    cairo_set_font_face(cr, font);
    cairo_set_font_size(cr, size);
    cairo_text_extents_t e;
    cairo_text_extents(cr, text.c_str(), &e);
    const double left = align == Align::Left     ? x
                        : align == Align::Centre ? x - e.x_advance / 2
                                                 : x - e.x_advance;
    cairo_set_source_rgb(cr, colour.r, colour.g, colour.b);
    cairo_move_to(cr, left, y - e.height / 2 - e.y_bearing);
    cairo_show_text(cr, text.c_str());
}

// A round lamp of radius r at the left edge, centred on y, in its light
// with a dark rim.
void lamp(cairo_t* cr, double r, double y, Rgb light) {
    cairo_arc(cr, 2 + r, y, r, 0, 2 * M_PI);
    cairo_set_source_rgb(cr, light.r, light.g, light.b);
    cairo_fill_preserve(cr);
    cairo_set_source_rgb(cr, 0.05, 0.05, 0.06);
    cairo_set_line_width(cr, 1);
    cairo_stroke(cr);
}

// The advance of the text at that size.
double textWidth(cairo_t* cr, const std::string& text, double size) {
    cairo_font_face_t* font = builtInFontFace();
    if (!font) return 0;
    cairo_save(cr);
    cairo_set_font_face(cr, font);
    cairo_set_font_size(cr, size);
    cairo_text_extents_t e;
    cairo_text_extents(cr, text.c_str(), &e);
    cairo_restore(cr);
    return e.x_advance;
}

// The size at most `size` at which the text is no wider than `width`.
double fitting(cairo_t* cr, const std::string& text, double size, double width) {
    const double advance = textWidth(cr, text, size);
    return advance > width ? size * width / advance : size;
}

const Rgb kInk{0.82, 0.84, 0.9};
const Rgb kFaintInk{0.62, 0.64, 0.72};

// The scale around a knob whose frame (y up) lies in a picture `height`
// points high.
void paintKnobScale(cairo_t* cr, NSRect knob, double height) {
    for (const KnobMark& m : knobMarks()) {
        const NSPoint p = knobMarkPoint(knob, m);
        drawText(cr, m.text, 6, p.x, height - p.y, Align::Centre, kFaintInk);
    }
}

// The master's effect send and return knobs in the pane (y up).
const NSRect kMasterKnobs[] = {NSMakeRect(352, 632, 30, 30), NSMakeRect(352, 558, 30, 30)};

void registerBack() {
    add("MIXER_back", NSMakeSize(1000, 720), [](cairo_t* cr, NSSize s) {
        face(cr, s, Rgb{0.17, 0.18, 0.22}, Rgb{0.08, 0.08, 0.1});
        // Open: the mark under the MIXER button.
        paintOpenMark(cr, 130, 100);
        // The channel area and the master area.
        cairo_set_source_rgba(cr, 1, 1, 1, 0.04);
        cairo_rectangle(cr, 4, 36, 724, 380);
        cairo_rectangle(cr, 876, 36, 118, 380);
        cairo_fill(cr);
        // The monitor-mix slider's groove (the slider draws its handle
        // alone), with a mark at each end and in the middle.
        const double y = s.height - 262, left = 310, right = 490;
        cairo_set_source_rgb(cr, 0.04, 0.04, 0.05);
        cairo_rectangle(cr, left, y - 1.5, right - left, 3);
        for (double x : {left, (left + right) / 2, right - 1})
            cairo_rectangle(cr, x, y - 6, 1, 12);
        cairo_fill(cr);
        // The master knobs' scales, 0 to 100 as their read-outs count.
        for (const NSRect& k : kMasterKnobs)
            paintKnobScale(cr, k, s.height);
        // Under the insert bar's caption: what its mark, its grey, or no
        // mark tells.
        const std::vector<std::string>& legend = insertLegend();
        for (std::size_t i = 0; i < legend.size(); ++i)
            drawText(cr, legend[i], kLegendSize, kLegendLeft, kLegendTop + kLegendLine * double(i),
                     Align::Left, kFaintInk);
        // Between the strips: how the send block and the meters read.
        const std::vector<std::string>& notes = mixerNotes();
        for (std::size_t i = 0; i < notes.size(); ++i)
            drawText(cr, notes[i], fitting(cr, notes[i], kNoteSize, kNotesWidth), kNotesLeft,
                     kNotesTop + kNoteLine * double(i), Align::Left, kFaintInk);
        // When the computer strips' effect send works.
        drawText(cr, "Computer 1-2's effect send works in the Stereo Mix mode (Settings pane,", 11,
                 240, s.height - 62, Align::Left, kFaintInk);
        drawText(cr, "Mixer mode); computer 3-4, shown in Multitrack alone, have no effect send.",
                 11, 240, s.height - 48, Align::Left, kFaintInk);
    });
    add("mon-mix_point", NSMakeSize(20, 12), [](cairo_t* cr, NSSize s) {
        cairo_move_to(cr, 0, 0);
        cairo_line_to(cr, s.width, 0);
        cairo_line_to(cr, s.width / 2, s.height);
        cairo_close_path(cr);
        cairo_set_source_rgb(cr, 0.98, 0.72, 0.2);
        cairo_fill(cr);
    });
    // The insert-effect marker, green; grey while no insert effect runs.
    for (const auto& [name, c] : {std::pair{"dynamics_marker", Rgb{0.3, 0.85, 0.4}},
                                  std::pair{"dynamics_marker_inactive", Rgb{0.42, 0.42, 0.44}}})
        add(name, NSMakeSize(20, 10), [c = c](cairo_t* cr, NSSize s) {
            cairo_move_to(cr, s.width / 2, 0);
            cairo_line_to(cr, s.width, s.height);
            cairo_line_to(cr, 0, s.height);
            cairo_close_path(cr);
            cairo_set_source_rgb(cr, c.r, c.g, c.b);
            cairo_fill(cr);
        });
}

// A select-bar picture: a line along the bar, and when lit a foot at its
// outer end (under the channel's select button): left bars end on the
// left, the others on the right. The unlit bars draw no foot: a single
// channel's would stay under a linked strip, a tick beside its mark. A
// channel no strip shows has no foot: it would point at the master's knobs.
void registerSelectBars() {
    struct Bar {
        const char* name;
        double width;
        bool footLeft;
    };
    const Bar bars[] = {{"digital1", 256, true},        {"digital2", 187, true},
                        {"analog1", 115, true},         {"analog2", 46, true},
                        {"analog3", 33, false},         {"analog4", 102, false},
                        {"computer1", 189, false},      {"computer2", 258, false},
                        {"digital12Linked", 221, true}, {"analog12Linked", 80, true},
                        {"analog34Linked", 68, false},  {"computer12Linked", 225, false},
                        {"master", 640, false}};
    for (const Bar& b : bars)
        for (bool on : {false, true}) {
            const Rgb c = on ? Rgb{0.98, 0.72, 0.2} : Rgb{0.36, 0.37, 0.42};
            const bool left = b.footLeft, foot = on && !selectBarWithoutStrip(b.name);
            add(std::string(b.name) + (on ? "On" : "Off"), NSMakeSize(b.width, 12),
                [c, left, foot](cairo_t* cr, NSSize s) {
                    cairo_set_source_rgb(cr, c.r, c.g, c.b);
                    cairo_rectangle(cr, 0, s.height - 3, s.width, 3);
                    if (foot) cairo_rectangle(cr, left ? 0 : s.width - 3, 0, 3, s.height);
                    cairo_fill(cr);
                });
        }
}

// Where a strip's parts stand (x in the strip, points), so its background
// draws their names and scales beside them.
struct StripArt {
    double width;
    double faderX, faderWidth;
    std::vector<double> meters; // the meters' left edges
    double panX, panWidth;      // no pan when panWidth is 0
    bool send;                  // the send block (knob, selector, pre/post)
    Rgb band;                   // the name band's colour
    double knobX = 0;           // the send knob's left edge
    bool preFader = true;       // meters of what comes in, before the fader
};

// y in the picture (down) of a height above the strip's bottom (up).
double down(double up) {
    return kStripHeight - up;
}

void paintStrip(cairo_t* cr, NSSize s, const StripArt& a, const std::string& name) {
    face(cr, s, Rgb{0.24, 0.25, 0.3}, Rgb{0.12, 0.12, 0.15});
    // The name band.
    cairo_set_source_rgb(cr, a.band.r, a.band.g, a.band.b);
    cairo_rectangle(cr, 2, 2, s.width - 4, kNameBandHeight - 3);
    cairo_fill(cr);
    drawText(cr, name, 10.5, s.width / 2, 2 + (kNameBandHeight - 3) / 2, Align::Centre,
             Rgb{1, 1, 1});
    // The send block: its caption over the knob with its scale, the
    // selector saying whether the strip sends (ON or OFF) and the pre/post
    // pair saying where the send is taken, in one frame.
    if (a.send) {
        cairo_set_source_rgba(cr, 1, 1, 1, 0.18);
        cairo_set_line_width(cr, 1);
        cairo_rectangle(cr, 1.5, down(335), s.width - 3, 335 - 244);
        cairo_stroke(cr);
        drawText(cr, "SEND", 7.5, s.width / 2, down(330.5), Align::Centre, kFaintInk);
        paintKnobScale(cr, NSMakeRect(a.knobX, 291, 30, 30), kStripHeight);
    } else if (a.panWidth > 0) {
        // The pre/post pair of a strip without a send.
        drawText(cr, "NO EFFECT SEND", fitting(cr, "NO EFFECT SEND", 7, s.width - 6), s.width / 2,
                 down(268), Align::Centre, kFaintInk);
    }
    // The pan's track with its centre, L and R at its ends.
    if (a.panWidth > 0) {
        const double y = down(237);
        cairo_set_source_rgb(cr, 0.08, 0.08, 0.1);
        cairo_rectangle(cr, a.panX + 3, y - 1, a.panWidth - 6, 2);
        cairo_rectangle(cr, a.panX + a.panWidth / 2 - 0.5, y - 6, 1, 12);
        cairo_fill(cr);
        drawText(cr, "L", 7.5, a.panX - 1, y, Align::Right, kInk);
        drawText(cr, "R", 7.5, a.panX + a.panWidth + 1, y, Align::Left, kInk);
        drawText(cr, "C", 6, a.panX + a.panWidth / 2, y - 2.5, Align::Centre, kFaintInk);
    }
    // The fader's slot, the whole travel of the handle's centre line, and
    // its scale on its left.
    cairo_set_source_rgb(cr, 0.05, 0.05, 0.06);
    const double mid = a.faderX + a.faderWidth / 2;
    cairo_rectangle(cr, mid - 1.5, down(faderMarks().front().y + 26), 3,
                    faderMarks().front().y + 26 - faderMarks().back().y);
    cairo_fill(cr);
    for (const FaderMark& m : faderMarks()) {
        cairo_set_source_rgb(cr, kInk.r, kInk.g, kInk.b);
        cairo_rectangle(cr, a.faderX - 3, down(m.y) - 0.5, 3, 1);
        cairo_fill(cr);
        drawText(cr, m.text, 6, a.faderX - 3.5, down(m.y), Align::Right, kInk);
    }
    drawText(cr, kScaleUnit, 6, a.faderX - 3.5, down(faderMarks().front().y + kScaleUnitRise),
             Align::Right, kInk);
    // The meters' scale on the right of the last meter.
    const double right = a.meters.back() + 10;
    for (const MeterMark& m : meterMarks()) {
        cairo_set_source_rgb(cr, kInk.r, kInk.g, kInk.b);
        cairo_rectangle(cr, right, down(m.y) - 0.5, 2, 1);
        cairo_fill(cr);
        drawText(cr, m.text, 6, right + 2.5, down(m.y), Align::Left, kInk);
    }
    drawText(cr, kScaleUnit, 6, right + 2.5, down(meterMarks().front().y + kScaleUnitRise),
             Align::Left, kInk);
    // What the meters show: a strip's what comes in, before its fader; the
    // master's what the unit plays out.
    // Centred under the meters, clear of the fader's slot.
    const char* what = a.preFader ? "PRE-FADER" : "OUTPUT";
    const double meters = (a.meters.front() + a.meters.back() + 10) / 2;
    const double half = textWidth(cr, what, 5.5) / 2;
    drawText(cr, what, 5.5, std::max(meters, mid + 4 + half), down(45), Align::Centre, kFaintInk);
}

void registerStrips() {
    struct Pair {
        const char* picture;
        bool send;
        Rgb band;
    };
    // Computer 1-2's send (and select) works in the Stereo Mix mode alone:
    // in Multitrack its send block is inactive, and the strip writes when
    // it works under its knob.
    const Pair pairs[] = {{"analog12", true, Rgb{0.16, 0.3, 0.55}},
                          {"digital12", true, Rgb{0.15, 0.42, 0.3}},
                          {"computer12", true, Rgb{0.4, 0.22, 0.5}},
                          {"computer34", false, Rgb{0.4, 0.22, 0.5}}};
    auto nameOf = [](const std::string& picture) {
        for (const BandName& b : bandNames())
            if (picture == b.picture) return std::string(b.text);
        return std::string();
    };
    for (const Pair& p : pairs) {
        const std::string pair = p.picture;
        const StripArt single{69, 21, 22, {45}, 7.5, 55, p.send, p.band, 19.5};
        const StripArt linked{138, 40, 22, {66, 80}, 42, 55, p.send, p.band, 54};
        for (const char* side : {"_left", "_right"}) {
            const std::string name = pair + side, text = nameOf(name);
            add(name, NSMakeSize(69, kStripHeight),
                [single, text](cairo_t* cr, NSSize s) { paintStrip(cr, s, single, text); });
        }
        const std::string text = nameOf(pair + "_link");
        const bool inputs = pair == "analog12";
        add(pair + "_link", NSMakeSize(138, kStripHeight),
            [linked, text, inputs](cairo_t* cr, NSSize s) {
                paintStrip(cr, s, linked, text);
                // Over each XLR/TRS pair of the linked analog strip, the
                // input it sets.
                if (inputs)
                    for (const InputMark& m : linkedInputMarks())
                        drawText(cr, m.text, kInputMarkSize, m.x, kStripHeight - m.y, Align::Centre,
                                 kInk);
            });
    }
    const std::string master = nameOf("master_back");
    add("master_back", NSMakeSize(110, kStripHeight), [master](cairo_t* cr, NSSize s) {
        const StripArt art{110, 22, 22, {50, 64}, 0, 0, false, Rgb{0.5, 0.2, 0.2}, 0, false};
        paintStrip(cr, s, art, master);
        // Under the FX lamp, what it tells.
        drawText(cr, "lit while a send", 8.5, s.width / 2, down(327), Align::Centre, kInk);
        drawText(cr, "effect is on", 8.5, s.width / 2, down(317), Align::Centre, kInk);
        // Where the master's meters take their level from.
        const std::vector<std::string>& notes = masterNotes();
        for (std::size_t i = 0; i < notes.size(); ++i)
            drawText(cr, notes[i], kMasterNoteSize, s.width / 2,
                     kMasterNotesTop + kMasterNoteLine * double(i), Align::Centre, kFaintInk);
    });
    add("strip_title", NSMakeSize(61, 2), [](cairo_t* cr, NSSize s) {
        cairo_set_source_rgb(cr, 0.55, 0.6, 0.78);
        cairo_rectangle(cr, 0, 0, s.width, s.height);
        cairo_fill(cr);
    });
    add("masterSelectBarPicture", NSMakeSize(110, 4), [](cairo_t* cr, NSSize s) {
        cairo_set_source_rgb(cr, 0.98, 0.72, 0.2);
        cairo_rectangle(cr, 0, 0, s.width, s.height);
        cairo_fill(cr);
    });
    const NSSize small = NSMakeSize(30, 14);
    struct Caption {
        const char* name;
        const char* text;
        NSSize size;
    };
    const Caption captions[] = {{"solo", "SOLO", small},
                                {"mute", "MUTE", small},
                                {"xlr", "XLR", small},
                                {"trs", "TRS", small},
                                {"select", "INSERT", NSMakeSize(40, 16)},
                                {"link", "LINK", NSMakeSize(46, 14)}};
    for (const Caption& c : captions)
        buttonLooks(c.name, c.text, c.size);
    // The master's FX lamp, a display the mouse does not move: a round lamp
    // beside its name, lit amber while a send effect is on, dark while none
    // is, grey when inactive.
    const std::tuple<const char*, Rgb, Rgb> lamps[] = {
        {"fx_on", Rgb{1.0, 0.72, 0.2}, kInk},
        {"fx_off", Rgb{0.14, 0.14, 0.17}, kFaintInk},
        {"fx_inactive", Rgb{0.42, 0.42, 0.44}, kFaintInk}};
    for (const auto& [name, light, ink] : lamps)
        add(name, small, [light = light, ink = ink](cairo_t* cr, NSSize s) {
            const double r = s.height / 2 - 2;
            lamp(cr, r, s.height / 2, light);
            drawText(cr, "FX", s.height * 0.62, 2 * r + 5, s.height / 2, Align::Left, ink);
        });
}

// A group's title: its words on the pane (a title, no button face: the
// buttons beside it are what a person presses). An effect group's words
// follow a lamp, lit while an effect of the group is on; an output group's
// have none (nothing of theirs goes on or off).
void titleLooks(const std::string& name, const std::string& text, NSSize size, bool withLamp) {
    const std::tuple<const char*, Rgb, Rgb> looks[] = {
        {"_on", Rgb{0.98, 0.72, 0.2}, Rgb{0.98, 0.72, 0.2}},
        {"_off", Rgb{0.14, 0.14, 0.17}, kInk},
        {"_inactive", Rgb{0.42, 0.42, 0.44}, kFaintInk}};
    for (const auto& [suffix, light, ink] : looks)
        add(name + suffix, size, [text, withLamp, light = light, ink = ink](cairo_t* cr, NSSize s) {
            const double r = withLamp ? 4 : 0, left = withLamp ? 2 * r + 6 : 2;
            if (withLamp) lamp(cr, r, s.height / 2, light);
            const std::string words = text + ":";
            drawText(cr, words, fitting(cr, words, 12.5, s.width - left - 2), left, s.height / 2,
                     Align::Left, withLamp ? ink : kInk);
        });
}

// The effect selector groups' and the output switcher groups' buttons and
// titles, in the three looks a toggle button shows, each wide enough that
// its caption stands clear of its edges.
void registerGroupButtons() {
    struct Caption {
        const char* name;
        const char* text;
        double width;
    };
    const Caption captions[] = {{"fxgroup_reverb", "Reverb", 58},
                                {"fxgroup_delay", "Delay", 50},
                                {"fxgroup_chorus", "Chorus", 56},
                                {"fxgroup_lowcut", "Low cut", 62},
                                {"fxgroup_compressor", "Compressor", 88},
                                {"fxgroup_deesser", "De-esser", 68},
                                {"fxgroup_noiseSuppressor", "Noise gate", 80},
                                {"fxgroup_exciter", "Exciter", 56},
                                {"fxgroup_eq", "Equaliser", 70},
                                {"fxgroup_limiter", "Limiter", 56},
                                {"fxgroup_sendTitle", "Send effects", kGroupTitleWidth},
                                {"fxgroup_dynamicsTitle", "Insert effect", kGroupTitleWidth},
                                {"route_Master", "Master", 56},
                                {"route_DinLR", "Digital in", 68},
                                {"route_AinLR", "Analog in", 70},
                                {"route_Com12", "Computer 1-2", 100},
                                {"route_Com34", "Computer 3-4", 100},
                                {"route_lineTitle", "Line out", kGroupTitleWidth},
                                {"route_digitalTitle", "Digital out", kGroupTitleWidth},
                                {"format_AesEbu", "AES/EBU", 66},
                                {"format_Spdif", "S/PDIF", 54},
                                {"format_title", "Digital out format", kGroupTitleWidth}};
    for (const Caption& c : captions)
        if (c.width == kGroupTitleWidth)
            titleLooks(c.name, c.text, NSMakeSize(c.width, 20),
                       std::string(c.name).rfind("fxgroup_", 0) == 0);
        else
            buttonLooks(c.name, c.text, NSMakeSize(c.width, 20));
}

} // namespace

void registerMixerPictures() {
    static std::once_flag once;
    std::call_once(once, [] {
        registerPanelPictures();
        registerBack();
        registerSelectBars();
        registerStrips();
        registerGroupButtons();
    });
}

const std::vector<std::string>& mixerNotes() {
    static const std::vector<std::string> lines = {"SEND: how much of the strip goes",
                                                   "to the send effect. ON/OFF: if it",
                                                   "goes (a click steps OFF, PRE,",
                                                   "POST). PRE or POST lit: where it",
                                                   "is taken, before or after the",
                                                   "fader.",
                                                   "",
                                                   "Scales: left of a fader, the",
                                                   "fader's dB; right of the meters,",
                                                   "the meters' dB.",
                                                   "PRE-FADER meters show what",
                                                   "comes into the strip, before its",
                                                   "fader: a fader moves no meter of",
                                                   "its own strip. Computer strips:",
                                                   "what a program plays. Analog and",
                                                   "digital, in Multitrack: what a",
                                                   "program records of them (dark",
                                                   "while none records); in Stereo",
                                                   "Mix: the unit's own levels.",
                                                   "OUTPUT: what the unit reports.",
                                                   "",
                                                   "Pan at C sends each side 3 dB",
                                                   "lower: the master reads 3 dB",
                                                   "under a lone strip at 0 dB."};
    return lines;
}

const std::vector<std::string>& insertLegend() {
    static const std::vector<std::string> lines = {
        "The green mark points at it;", "no mark: no channel has it;",
        "grey mark: it has it, but no", "insert effect runs (none runs", "at 176.4 or 192 kHz)."};
    return lines;
}

const std::vector<InputMark>& linkedInputMarks() {
    static const std::vector<InputMark> marks = {{"INPUT 1", 21, 362}, {"INPUT 2", 117, 362}};
    return marks;
}

const std::vector<std::string>& masterNotes() {
    static const std::vector<std::string> lines = {"OUTPUT meters:",   "the level the unit",
                                                   "reports it plays", "on outputs 1-2;",
                                                   "not a sum of the", "strips' meters"};
    return lines;
}

const std::vector<BandName>& bandNames() {
    static const std::vector<BandName> names = {{"analog12_left", "Analog 1"},
                                                {"analog12_right", "Analog 2"},
                                                {"analog12_link", "Analog 1-2"},
                                                {"digital12_left", "Digital 1"},
                                                {"digital12_right", "Digital 2"},
                                                {"digital12_link", "Digital 1-2"},
                                                {"computer12_left", "Computer 1"},
                                                {"computer12_right", "Computer 2"},
                                                {"computer12_link", "Computer 1-2"},
                                                {"computer34_left", "Computer 3"},
                                                {"computer34_right", "Computer 4"},
                                                {"computer34_link", "Computer 3-4"},
                                                {"master_back", "Master"}};
    return names;
}

// The faders' frames run from 31 to 198 points above the strip's bottom,
// one point a position: the handle's centre line stands 11.5 points below
// the top for the first text, one point lower for each next.
const std::vector<FaderMark>& faderMarks() {
    static const std::vector<FaderMark> marks = {{"0", "0.0 dB", 198 - 11.5 - 26},
                                                 {"-6", "-6.0 dB", 198 - 11.5 - 38},
                                                 {"-20", "-20.0 dB", 198 - 11.5 - 66},
                                                 {"-40", "-40.0 dB", 198 - 11.5 - 86},
                                                 {"MUTE", "MUTE", 198 - 11.5 - 146}};
    return marks;
}

// The meters' frames run from 51 to 178 points, one point a segment: at a
// level the lit column ends above the segments of every threshold it
// reaches.
const std::vector<MeterMark>& meterMarks() {
    static const std::vector<MeterMark> marks = {{"0", 0, 51 + 127},    {"-6", -6, 51 + 108},
                                                 {"-12", -12, 51 + 90}, {"-20", -20, 51 + 66},
                                                 {"-30", -30, 51 + 35}, {"-40", -40, 51 + 5}};
    return marks;
}

const std::vector<KnobMark>& knobMarks() {
    static const std::vector<KnobMark> marks = {
        {"0", 0}, {"25", 25}, {"50", 50}, {"75", 75}, {"100", 100}};
    return marks;
}

// The ends beside the knob a little below its centre, the middle over it,
// the quarters on the knob's own ticks for them (the pointer turns 300
// degrees from 0 to 100, 0 at seven o'clock), just outside its rim.
NSPoint knobMarkPoint(NSRect knob, const KnobMark& mark) {
    const double r = knob.size.width / 2;
    const double cx = knob.origin.x + r, cy = knob.origin.y + knob.size.height / 2;
    if (mark.position <= 0) return NSMakePoint(cx - r - 5, cy - 0.5 * r);
    if (mark.position >= 100) return NSMakePoint(cx + r + 7, cy - 0.5 * r);
    if (mark.position == 50) return NSMakePoint(cx, cy + r + 3.5);
    const double a = (-150.0 + 3.0 * mark.position) * M_PI / 180;
    return NSMakePoint(cx + (r + 5) * std::sin(a), cy + (r + 3) * std::cos(a));
}

bool selectBarWithoutStrip(const std::string& bar) {
    return bar.rfind("analog3", 0) == 0 || bar.rfind("analog4", 0) == 0 ||
           bar.rfind("analog34", 0) == 0;
}

const std::vector<std::string>& mixerPictureNames() {
    registerMixerPictures();
    return names();
}

namespace {
const bool gRegistered = (registerMixerPictures(), true);
} // namespace

} // namespace hx::panel
