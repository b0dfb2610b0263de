// Painters of the effect graphs' pictures, in each picture's natural user
// space (y down).
#include "apps/control-panel/resources/EffectPictures.h"

#include "apps/control-panel/resources/PanelPictures.h"

#include "platform/appkit/NSFont.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <tuple>

using namespace hx::appkit;

namespace hx::panel {

namespace {

std::vector<std::string>& names() {
    static std::vector<std::string> list;
    return list;
}

void add(const std::string& name, NSSize size, Painter painter) {
    registerPicture(name, size, std::move(painter));
    names().push_back(name);
}

void background(cairo_t* cr, NSSize s) {
    cairo_set_source_rgb(cr, 0.10, 0.12, 0.14);
    cairo_rectangle(cr, 0, 0, s.width, s.height);
    cairo_fill(cr);
}

enum class Align { Left, Centre, Right };
// Saves the state, sets the built-in face at that size and measures the
// text into e; false, with nothing saved, when there is no face.
bool beginText(cairo_t* cr, const std::string& text, double size, cairo_text_extents_t& e) {
    cairo_font_face_t* font = builtInFontFace();
    if (!font) return false;
    cairo_save(cr);
    cairo_set_font_face(cr, font);
    cairo_set_font_size(cr, size);
    cairo_text_extents(cr, text.c_str(), &e);
    return true;
}

// A scale's text, on (x, y) as align says, vertically centred on y; turned
// a quarter to read upwards when upright.
void label(cairo_t* cr, const std::string& text, double size, double x, double y, Align align,
           bool upright = false) {
    cairo_text_extents_t e;
    if (!beginText(cr, text, size, e)) return;
    cairo_translate(cr, x, y);
    if (upright) cairo_rotate(cr, -M_PI / 2);
    const double left = align == Align::Left     ? 0
                        : align == Align::Centre ? -e.x_advance / 2
                                                 : -e.x_advance;
    cairo_set_source_rgb(cr, 0.72, 0.75, 0.82);
    cairo_move_to(cr, left, -e.height / 2 - e.y_bearing);
    cairo_show_text(cr, text.c_str());
    cairo_restore(cr);
}

void line(cairo_t* cr, double x0, double y0, double x1, double y1) {
    cairo_move_to(cr, x0, y0);
    cairo_line_to(cr, x1, y1);
    cairo_stroke(cr);
}

// The EQ grid: the plot rectangle x 79-354, y 31-143 (y up), a line every
// 5 dB at 3.7 points per dB with 0 dB at y 87, the decades as verticals.
void paintEqGraph(cairo_t* cr, NSSize s) {
    background(cr, s);
    const double top = s.height - 143, bottom = s.height - 31;
    cairo_set_source_rgb(cr, 0.05, 0.06, 0.07);
    cairo_rectangle(cr, 79, top, 275, bottom - top);
    cairo_fill(cr);
    cairo_set_line_width(cr, 1);
    for (int db = -15; db <= 15; db += 5) {
        const double y = s.height - (87 + 3.7 * db);
        if (db == 0)
            cairo_set_source_rgb(cr, 0.55, 0.60, 0.65);
        else
            cairo_set_source_rgb(cr, 0.25, 0.28, 0.31);
        line(cr, 79, y, 354, y);
    }
    // 100 Hz, 1 kHz and 10 kHz at their indices 65, 158 and 251 of 279.
    cairo_set_source_rgb(cr, 0.25, 0.28, 0.31);
    const std::pair<int, const char*> decades[] = {{65, "100 Hz"}, {158, "1 kHz"}, {251, "10 kHz"}};
    for (const auto& [index, text] : decades) {
        const double x = 79 + index * (275.0 / 279);
        line(cr, x, top, x, bottom);
    }
    // The scales: gain on the left, frequency beneath.
    for (int db = -15; db <= 15; db += 5) {
        char text[16];
        std::snprintf(text, sizeof text, db > 0 ? "+%d dB" : "%d dB", db);
        label(cr, text, 9, 74, s.height - (87 + 3.7 * db), Align::Right);
    }
    for (const auto& [index, text] : decades)
        label(cr, text, 9, 79 + index * (275.0 / 279), bottom + 9, Align::Centre);
    cairo_set_source_rgb(cr, 0.45, 0.48, 0.52);
    cairo_rectangle(cr, 79.5, top + 0.5, 274, bottom - top - 1);
    cairo_stroke(cr);
}

// The compressor's axes: 48 dB over W = width - 85 and H = height - 35 from
// (2, 30) (y up), a line every 12 dB, the unity diagonal faint.
void paintCompGraph(cairo_t* cr, NSSize s) {
    background(cr, s);
    const double W = s.width - 85, H = s.height - 35;
    const double x0 = 2, y0 = s.height - 30;
    cairo_set_line_width(cr, 1);
    cairo_set_source_rgb(cr, 0.25, 0.28, 0.31);
    for (int db = 0; db <= 48; db += 12) {
        line(cr, x0 + W * db / 48, y0, x0 + W * db / 48, y0 - H);
        line(cr, x0, y0 - H * db / 48, x0 + W, y0 - H * db / 48);
    }
    cairo_set_source_rgb(cr, 0.45, 0.48, 0.52);
    line(cr, x0, y0, x0 + W, y0 - H);
    cairo_rectangle(cr, x0 + 0.5, y0 - H + 0.5, W - 1, H - 1);
    cairo_stroke(cr);
    // The scales: the input level beneath (above the input meter), the
    // output level inside the left edge, where the curve never reaches.
    for (int db = 0; db <= 48; db += 12) {
        const std::string text = db == 48 ? "0 dB" : "-" + std::to_string(48 - db);
        label(cr, text, 8, x0 + W * db / 48, y0 + 7,
              db == 0    ? Align::Left
              : db == 48 ? Align::Right
                         : Align::Centre);
    }
    for (int db = 12; db <= 48; db += 12)
        label(cr, db == 48 ? "0 dB out" : "-" + std::to_string(48 - db), 8, x0 + 3,
              y0 - H * db / 48 + (db == 48 ? 6 : 0), Align::Left);
    // The meters' scales and names (the meters stand at x 172 and 206,
    // y 5-165 here, as the pane's description places them). The output
    // meter lights upwards from -48 dB to 0 dB: its name on its left, a
    // tick every 12 dB and the figures on its right. The gain-reduction
    // meter lights downwards, from none at its top to the most the unit
    // reports at its foot: a tick a quarter, the two ends and its name on
    // its right.
    const double meterTop = 5, meterLength = 160;
    for (int db = 0; db <= 48; db += 12) {
        const double y = meterTop + meterLength * db / 48;
        const double edge = db == 0 ? y + 0.5 : db == 48 ? y - 0.5 : y;
        line(cr, 182, edge, 185, edge);
        label(cr, db == 0 ? "0" : "-" + std::to_string(db), 6.5, 186,
              std::clamp(y, meterTop + 3, meterTop + meterLength - 3), Align::Left);
    }
    for (int q = 0; q <= 4; ++q) {
        const double y = meterTop + meterLength * q / 4;
        const double edge = q == 0 ? y + 0.5 : q == 4 ? y - 0.5 : y;
        line(cr, 216, edge, 219, edge);
    }
    label(cr, "none", 6.5, 220, meterTop + 3, Align::Left);
    label(cr, "most", 6.5, 220, meterTop + meterLength - 3, Align::Left);
    label(cr, "OUTPUT (dB)", 8, 167, meterTop + meterLength / 2, Align::Centre, true);
    label(cr, "GAIN REDUCTION (FROM TOP)", 8, 240, meterTop + meterLength / 2, Align::Centre, true);
}

// The input meter's scale: green to red along its length.
void paintInputMeter(cairo_t* cr, NSSize s) {
    cairo_pattern_t* g = cairo_pattern_create_linear(0, 0, s.width, 0);
    cairo_pattern_add_color_stop_rgb(g, 0, 0.10, 0.65, 0.25);
    cairo_pattern_add_color_stop_rgb(g, 0.75, 0.85, 0.80, 0.15);
    cairo_pattern_add_color_stop_rgb(g, 1, 0.90, 0.20, 0.15);
    cairo_set_source(cr, g);
    cairo_rectangle(cr, 0, 0, s.width, s.height);
    cairo_fill(cr);
    cairo_pattern_destroy(g);
}

// The upright meters' scale, shared by the output meter (lit from its foot)
// and the gain-reduction meter (lit from its top): blue-green, brighter
// upwards, never red, so a little gain reduction lit at the top does not
// read as an overload.
void paintUprightMeter(cairo_t* cr, NSSize s) {
    cairo_pattern_t* g = cairo_pattern_create_linear(0, s.height, 0, 0);
    cairo_pattern_add_color_stop_rgb(g, 0, 0.10, 0.42, 0.55);
    cairo_pattern_add_color_stop_rgb(g, 1, 0.45, 0.85, 0.95);
    cairo_set_source(cr, g);
    cairo_rectangle(cr, 0, 0, s.width, s.height);
    cairo_fill(cr);
    cairo_pattern_destroy(g);
}

// A pane's background: a dark face with a lighter rim.
void paneBack(cairo_t* cr, NSSize s) {
    cairo_pattern_t* g = cairo_pattern_create_linear(0, 0, 0, s.height);
    cairo_pattern_add_color_stop_rgb(g, 0, 0.17, 0.18, 0.22);
    cairo_pattern_add_color_stop_rgb(g, 1, 0.08, 0.08, 0.10);
    cairo_rectangle(cr, 0, 0, s.width, s.height);
    cairo_set_source(cr, g);
    cairo_fill(cr);
    cairo_pattern_destroy(g);
    cairo_set_source_rgba(cr, 1, 1, 1, 0.10);
    cairo_set_line_width(cr, 1);
    cairo_rectangle(cr, 0.5, 0.5, s.width - 1, s.height - 1);
    cairo_stroke(cr);
}

// A button in its three looks: "<name>_on", "<name>_off", "<name>_inactive".
void buttons(const std::string& name, const std::string& caption, NSSize size) {
    const std::pair<const char*, ButtonLook> looks[] = {
        {"_on", ButtonLook::Lit}, {"_off", ButtonLook::Unlit}, {"_inactive", ButtonLook::Inactive}};
    for (const auto& [suffix, look] : looks) {
        registerLabelledButton(name + suffix, caption, look, size);
        names().push_back(name + suffix);
    }
}

// A rounded rectangle's path.
void rounded(cairo_t* cr, double x, double y, double w, double h, double r) {
    cairo_new_path(cr);
    cairo_arc(cr, x + r, y + r, r, M_PI, 1.5 * M_PI);
    cairo_arc(cr, x + w - r, y + r, r, 1.5 * M_PI, 2 * M_PI);
    cairo_arc(cr, x + w - r, y + h - r, r, 0, 0.5 * M_PI);
    cairo_arc(cr, x + r, y + h - r, r, 0.5 * M_PI, M_PI);
    cairo_close_path(cr);
}

// A word centred in a box, in the given grey or colour.
void centred(cairo_t* cr, const std::string& text, double size, double x, double y, double w,
             double h, double r, double g, double b) {
    cairo_text_extents_t e;
    if (!beginText(cr, text, size, e)) return;
    cairo_set_source_rgb(cr, r, g, b);
    cairo_move_to(cr, x + (w - e.width) / 2 - e.x_bearing, y + (h - e.height) / 2 - e.y_bearing);
    cairo_show_text(cr, text.c_str());
    cairo_restore(cr);
}

// A round lamp's colours: lit amber, dark, or grey when inactive.
struct LampColour {
    double r, g, b;
};
constexpr LampColour kLampLit{1.0, 0.72, 0.2}, kLampDark{0.2, 0.21, 0.25},
    kLampInactive{0.42, 0.42, 0.44};

// A round lamp centred on (x, y), rimmed dark.
void paintLamp(cairo_t* cr, double x, double y, double radius, LampColour c) {
    cairo_new_path(cr);
    cairo_arc(cr, x, y, radius, 0, 2 * M_PI);
    cairo_set_source_rgb(cr, c.r, c.g, c.b);
    cairo_fill_preserve(cr);
    cairo_set_source_rgb(cr, 0.08, 0.08, 0.1);
    cairo_set_line_width(cr, 1.5);
    cairo_stroke(cr);
}

// An on/off switch that shows its state, never the action: both of its
// positions, "OFF" and "ON", side by side, and the one it stands at lit
// (ON amber, OFF light grey), the other dark; inactive, neither is lit.
// A title, when given, names the switch on its left, after a lamp lit as
// the effects' lamps are (the switch is then its effect's only control).
enum class SwitchLook { On, Off, Inactive };
constexpr double kSwitchTitleSize = 12;
void paintSwitch(cairo_t* cr, NSSize s, const std::string& title, SwitchLook look) {
    rounded(cr, 0.5, 0.5, s.width - 1, s.height - 1, 4);
    cairo_set_source_rgb(cr, 0.12, 0.13, 0.16);
    cairo_fill_preserve(cr);
    cairo_set_source_rgb(cr, 0.04, 0.04, 0.05);
    cairo_set_line_width(cr, 1);
    cairo_stroke(cr);
    const double segment = title.empty() ? (s.width - 4) / 2 : 34;
    const double left = s.width - 2 - 2 * segment;
    if (!title.empty()) {
        const double radius = s.height / 2 - 4;
        paintLamp(cr, 4 + radius, s.height / 2, radius,
                  look == SwitchLook::On    ? kLampLit
                  : look == SwitchLook::Off ? kLampDark
                                            : kLampInactive);
        const double from = 8 + 2 * radius;
        centred(cr, title, kSwitchTitleSize, from, 0, left - from, s.height, 0.82, 0.84, 0.9);
    }
    const std::pair<const char*, bool> positions[] = {{"OFF", false}, {"ON", true}};
    for (int i = 0; i < 2; ++i) {
        const double x = left + i * segment;
        const bool lit =
            look != SwitchLook::Inactive && (look == SwitchLook::On) == positions[i].second;
        if (lit) {
            rounded(cr, x + 1, 3, segment - 2, s.height - 6, 3);
            if (positions[i].second)
                cairo_set_source_rgb(cr, 0.98, 0.72, 0.2);
            else
                cairo_set_source_rgb(cr, 0.78, 0.8, 0.85);
            cairo_fill(cr);
            centred(cr, positions[i].first, 10, x, 0, segment, s.height, 0.1, 0.08, 0.02);
        } else {
            centred(cr, positions[i].first, 10, x, 0, segment, s.height, 0.42, 0.44, 0.5);
        }
    }
}

// The three pictures of such a switch: "<name>_on", "_off", "_inactive".
void switchButtons(const std::string& name, const std::string& title, NSSize size) {
    const std::pair<const char*, SwitchLook> looks[] = {
        {"_on", SwitchLook::On}, {"_off", SwitchLook::Off}, {"_inactive", SwitchLook::Inactive}};
    for (const auto& [suffix, look] : looks)
        add(name + suffix, size,
            [title, look = look](cairo_t* cr, NSSize s) { paintSwitch(cr, s, title, look); });
}

// A round lamp's three pictures: lit amber, dark, or grey when inactive.
void lamp(const std::string& name, NSSize size) {
    const std::pair<const char*, LampColour> looks[] = {
        {"_on", kLampLit}, {"_off", kLampDark}, {"_inactive", kLampInactive}};
    for (const auto& [suffix, colour] : looks) {
        add(name + suffix, size, [c = colour](cairo_t* cr, NSSize s) {
            paintLamp(cr, s.width / 2, s.height / 2, std::min(s.width, s.height) / 2 - 3, c);
        });
    }
}

// The panes' backgrounds and the buttons of the effects pane, its tab
// views and effect panes, and the window's pane buttons.
void registerPaneButtons() {
    // Each pane marks itself open under the button that opens it (the
    // window's pane buttons and the effects' tabs stand above the panes).
    auto marked = [](double x, double width) {
        return [x, width](cairo_t* cr, NSSize s) {
            paneBack(cr, s);
            paintOpenMark(cr, x, width);
        };
    };
    add("SETTINGS_back", NSMakeSize(1000, 720), marked(20, 100));
    add("EFFECTS_back", NSMakeSize(1000, 720), marked(240, 100));
    add("FXPANE_back", NSMakeSize(960, 280), paneBack);
    struct Tab {
        const char* pane;
        const char* caption;
        double x, width;
    };
    const Tab tabs[] = {{"reverb", "Reverb", 20, 96},
                        {"delay", "Delay", 120, 96},
                        {"chorus", "Chorus", 220, 96},
                        {"compressor", "Compressor", 20, 96},
                        {"noiseSuppressor", "Noise gate", 120, 96},
                        {"exciter", "Exciter", 220, 96},
                        {"eq", "Equaliser", 320, 96},
                        {"deesser", "De-esser", 420, 96},
                        {"lowcut", "Low cut, limiter", 520, 120}};
    for (const Tab& t : tabs) {
        buttons(std::string("tab_") + t.pane, t.caption, NSMakeSize(t.width, 22));
        add(std::string("FXPANE_") + t.pane, NSMakeSize(960, 280), marked(t.x, t.width));
    }
    // An effect's switch: its lamp and its button side by side, lit
    // together; the low-cut pane has one button for each of its effects.
    lamp("effect_lamp", NSMakeSize(24, 24));
    switchButtons("effect_switch", "", NSMakeSize(104, 24));
    switchButtons("effect_lowcut", "LOW CUT", kTitledSwitchSize);
    switchButtons("effect_limiter", "LIMITER", kTitledSwitchSize);
    for (int t = 0; t < 5; ++t)
        buttons("effect_type" + std::to_string(t), "TYPE " + std::to_string(t + 1),
                NSMakeSize(56, 22));
    buttons("pane_settings", "SETTINGS", NSMakeSize(100, 22));
    buttons("pane_mixer", "MIXER", NSMakeSize(100, 22));
    buttons("pane_effects", "EFFECTS", NSMakeSize(100, 22));
}

} // namespace

void registerEffectPictures() {
    static std::once_flag once;
    std::call_once(once, [] {
        add("EQ_Graph", kEqGraphSize, paintEqGraph);
        add("COMP_Graph", kCompGraphSize, paintCompGraph);
        add("COMP_Graph_INPUT", kCompMeterHorizSize, paintInputMeter);
        add("COMP_Graph_OUTPUT_GR", kCompMeterVertSize, paintUprightMeter);
        registerPanelPictures();
        registerPaneButtons();
    });
}

const std::vector<std::string>& effectPictureNames() {
    registerEffectPictures();
    return names();
}

namespace {
const bool gRegistered = (registerEffectPictures(), true);
} // namespace

} // namespace hx::panel
