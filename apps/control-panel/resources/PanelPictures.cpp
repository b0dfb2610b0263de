// Painters of the control panel's pictures. Everything is drawn in the
// picture's natural user space (y down), so a picture scaled into a larger
// frame is painted afresh at that size, never stretched from a bitmap.
#include "apps/control-panel/resources/PanelPictures.h"

#include "platform/appkit/NSFont.h"

#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>

using namespace hx::appkit;

namespace hx::panel {

namespace {

constexpr int kKnobFrames = 21;

struct Rgb {
    double r, g, b;
};

void setRgb(cairo_t* cr, Rgb c, double a = 1.0) {
    cairo_set_source_rgba(cr, c.r, c.g, c.b, a);
}

// Radians of a clock-face angle given in degrees from the top, clockwise.
double clockRadians(double degrees) {
    return (degrees - 90.0) * M_PI / 180.0;
}

// Every knob and dial points with the same white line: a pointer's colour
// means nothing but where it points.
constexpr Rgb kPointer{1.0, 1.0, 1.0};

struct KnobStyle {
    Rgb body;   // the disc
    Rgb rim;    // its edge and the scale
    bool scale; // a ring of 21 ticks around the disc
};

// A knob face with its pointer at `degrees` (no pointer when disabled: the
// face greyed, the scale faint).
void paintKnob(cairo_t* cr, NSSize size, const KnobStyle& s, double degrees, bool disabled) {
    const double c = size.width / 2, r = size.width / 2;
    const double body = s.scale ? r * 0.72 : r * 0.9;
    if (s.scale) {
        setRgb(cr, disabled ? Rgb{0.45, 0.45, 0.45} : s.rim, disabled ? 0.5 : 1.0);
        cairo_set_line_width(cr, std::max(1.0, r * 0.06));
        for (int i = 0; i < kKnobFrames; ++i) {
            const double a = clockRadians(-150.0 + 15.0 * i);
            cairo_move_to(cr, c + std::cos(a) * r * 0.8, c + std::sin(a) * r * 0.8);
            cairo_line_to(cr, c + std::cos(a) * r * 0.97, c + std::sin(a) * r * 0.97);
        }
        cairo_stroke(cr);
    }
    const Rgb face = disabled ? Rgb{0.35, 0.35, 0.37} : s.body;
    cairo_pattern_t* g =
        cairo_pattern_create_radial(c - body * 0.35, c - body * 0.35, body * 0.1, c, c, body);
    cairo_pattern_add_color_stop_rgb(g, 0, std::min(1.0, face.r + 0.35),
                                     std::min(1.0, face.g + 0.35), std::min(1.0, face.b + 0.35));
    cairo_pattern_add_color_stop_rgb(g, 1, face.r, face.g, face.b);
    cairo_set_source(cr, g);
    cairo_arc(cr, c, c, body, 0, 2 * M_PI);
    cairo_fill_preserve(cr);
    cairo_pattern_destroy(g);
    setRgb(cr, disabled ? Rgb{0.25, 0.25, 0.25} : s.rim);
    cairo_set_line_width(cr, std::max(1.0, r * 0.05));
    cairo_stroke(cr);
    if (disabled) return;
    const double a = clockRadians(degrees);
    setRgb(cr, kPointer);
    cairo_set_line_width(cr, std::max(1.5, r * 0.12));
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_move_to(cr, c + std::cos(a) * body * 0.25, c + std::sin(a) * body * 0.25);
    cairo_line_to(cr, c + std::cos(a) * body * 0.85, c + std::sin(a) * body * 0.85);
    cairo_stroke(cr);
}

void registerKnobSet(const std::string& prefix, bool leadingZero, NSSize size, KnobStyle style,
                     const char* disabledName) {
    for (int i = 0; i < kKnobFrames; ++i) {
        const double degrees = -150.0 + 15.0 * i;
        registerPicture(
            knobFrameName(prefix, i, leadingZero), size,
            [style, degrees](cairo_t* cr, NSSize s) { paintKnob(cr, s, style, degrees, false); });
    }
    if (disabledName)
        registerPicture(disabledName, size,
                        [style](cairo_t* cr, NSSize s) { paintKnob(cr, s, style, 0, true); });
}

// The five-position type dial: frame k ("...Dial-k") points at position
// 5 - k of five, from 10 o'clock to 2 o'clock.
void registerTypeDial() {
    const KnobStyle style{{0.18, 0.2, 0.26}, {0.75, 0.78, 0.85}, false};
    for (int k = 1; k <= 5; ++k) {
        const double degrees = -60.0 + 30.0 * (5 - k);
        char name[40];
        std::snprintf(name, sizeof name, "REVERB_DELAY_TYPE_Dial-%d", k);
        registerPicture(name, NSMakeSize(40, 40), [style, degrees](cairo_t* cr, NSSize s) {
            // Five marks for the five positions, then the dial.
            const double c = s.width / 2;
            cairo_set_source_rgb(cr, 0.75, 0.78, 0.85);
            cairo_set_line_width(cr, 1.5);
            for (int p = 0; p < 5; ++p) {
                const double a = clockRadians(-60.0 + 30.0 * p);
                cairo_move_to(cr, c + std::cos(a) * c * 0.82, c + std::sin(a) * c * 0.82);
                cairo_line_to(cr, c + std::cos(a) * c * 0.98, c + std::sin(a) * c * 0.98);
            }
            cairo_stroke(cr);
            cairo_save(cr);
            cairo_translate(cr, c * 0.15, c * 0.15);
            cairo_scale(cr, 0.85, 0.85);
            paintKnob(cr, s, style, degrees, false);
            cairo_restore(cr);
        });
    }
}

void registerFaderPictures() {
    // The horizontal track: two caps and a middle, 6 points high.
    auto track = [](bool left, bool right) {
        return [left, right](cairo_t* cr, NSSize s) {
            cairo_set_source_rgb(cr, 0.12, 0.12, 0.14);
            const double r = s.height / 2;
            cairo_new_path(cr);
            if (left) {
                cairo_arc(cr, r, r, r, M_PI / 2, 3 * M_PI / 2);
                cairo_line_to(cr, s.width, 0);
                cairo_line_to(cr, s.width, s.height);
            } else if (right) {
                cairo_move_to(cr, 0, 0);
                cairo_arc(cr, s.width - r, r, r, -M_PI / 2, M_PI / 2);
                cairo_line_to(cr, 0, s.height);
            } else {
                cairo_rectangle(cr, 0, 0, s.width, s.height);
            }
            cairo_close_path(cr);
            cairo_fill(cr);
            cairo_set_source_rgb(cr, 0.4, 0.42, 0.48);
            cairo_rectangle(cr, 0, s.height - 1, s.width, 1);
            cairo_fill(cr);
        };
    };
    registerPicture("TexturedSliderTrackLeft", NSMakeSize(3, 6), track(true, false));
    registerPicture("TexturedSliderTrackFill", NSMakeSize(1, 6), track(false, false));
    registerPicture("TexturedSliderTrackRight", NSMakeSize(3, 6), track(false, true));
    // The vertical fill below the handle: a lit groove.
    registerPicture("Feder_mizo_act", NSMakeSize(6, 100), [](cairo_t* cr, NSSize s) {
        cairo_pattern_t* g = cairo_pattern_create_linear(0, 0, s.width, 0);
        cairo_pattern_add_color_stop_rgb(g, 0, 0.1, 0.35, 0.6);
        cairo_pattern_add_color_stop_rgb(g, 0.5, 0.35, 0.75, 1.0);
        cairo_pattern_add_color_stop_rgb(g, 1, 0.1, 0.35, 0.6);
        cairo_set_source(cr, g);
        cairo_rectangle(cr, 0, 0, s.width, s.height);
        cairo_fill(cr);
        cairo_pattern_destroy(g);
    });
    // The handle, 21 points high: a ridged cap with a centre line.
    auto handle = [](bool grey) {
        return [grey](cairo_t* cr, NSSize s) {
            cairo_pattern_t* g = cairo_pattern_create_linear(0, 0, 0, s.height);
            const double top = grey ? 0.62 : 0.9, bottom = grey ? 0.38 : 0.5;
            cairo_pattern_add_color_stop_rgb(g, 0, top, top, grey ? top : top + 0.05);
            cairo_pattern_add_color_stop_rgb(g, 1, bottom, bottom, grey ? bottom : bottom + 0.08);
            cairo_set_source(cr, g);
            cairo_rectangle(cr, 1, 1, s.width - 2, s.height - 2);
            cairo_fill(cr);
            cairo_pattern_destroy(g);
            cairo_set_source_rgb(cr, 0.15, 0.15, 0.15);
            cairo_set_line_width(cr, 1);
            cairo_rectangle(cr, 1.5, 1.5, s.width - 3, s.height - 3);
            cairo_stroke(cr);
            if (grey)
                cairo_set_source_rgb(cr, 0.3, 0.3, 0.3);
            else
                cairo_set_source_rgb(cr, 1.0, 0.55, 0.1);
            cairo_rectangle(cr, 3, std::floor(s.height / 2) - 0.5, s.width - 6, 2);
            cairo_fill(cr);
        };
    };
    registerPicture("Feder_act", NSMakeSize(22, 21), handle(false));
    registerPicture("Feder-G", NSMakeSize(22, 21), handle(true));
}

// The meter: 127 one-point segments, green at the bottom through yellow to
// red at the top.
void registerMeter() {
    registerPicture("BARmeter_act", NSMakeSize(10, 127), [](cairo_t* cr, NSSize s) {
        // On black, so the picture is opaque at every size drawn (the seams
        // of segments not on whole pixels too): the meter covers what lies
        // behind it.
        cairo_set_source_rgb(cr, 0, 0, 0);
        cairo_paint(cr);
        const double segment = s.height / 127.0;
        for (int i = 0; i < 127; ++i) {
            const double t = i / 126.0; // 0 bottom, 1 top
            const double r = t < 0.5 ? 2 * t : 1.0;
            const double g = t < 0.5 ? 1.0 : 1.0 - 2 * (t - 0.5);
            cairo_set_source_rgb(cr, r * 0.95, g * 0.85, 0.05);
            cairo_rectangle(cr, 0, s.height - (i + 1) * segment, s.width, segment);
            cairo_fill(cr);
        }
    });
}

void registerLamps() {
    registerPicture("Peak", NSMakeSize(10, 6), [](cairo_t* cr, NSSize s) {
        cairo_set_source_rgb(cr, 0.95, 0.08, 0.05);
        cairo_rectangle(cr, 0, 0, s.width, s.height);
        cairo_fill(cr);
        cairo_set_source_rgba(cr, 1, 0.7, 0.6, 0.8);
        cairo_rectangle(cr, 1, 1, s.width - 2, 1);
        cairo_fill(cr);
    });
    // The pan handle: a small rounded block, grey off centre, blue at it.
    auto pan = [](Rgb face) {
        return [face](cairo_t* cr, NSSize s) {
            const double r = 2;
            cairo_new_path(cr);
            cairo_arc(cr, r, r, r, M_PI, 1.5 * M_PI);
            cairo_arc(cr, s.width - r, r, r, 1.5 * M_PI, 2 * M_PI);
            cairo_arc(cr, s.width - r, s.height - r, r, 0, 0.5 * M_PI);
            cairo_arc(cr, r, s.height - r, r, 0.5 * M_PI, M_PI);
            cairo_close_path(cr);
            setRgb(cr, face);
            cairo_fill_preserve(cr);
            // A dark rim, so the handle stands out from the strip.
            cairo_set_source_rgb(cr, 0.05, 0.05, 0.06);
            cairo_set_line_width(cr, 1);
            cairo_stroke(cr);
            cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
            cairo_rectangle(cr, std::floor(s.width / 2) - 0.5, 2, 1, s.height - 4);
            cairo_fill(cr);
        };
    };
    registerPicture("LR_position", NSMakeSize(9, 13), pan(Rgb{0.92, 0.92, 0.95}));
    registerPicture("LR_position_blue", NSMakeSize(9, 13), pan(Rgb{0.25, 0.5, 1.0}));
}

void registerSendPictures() {
    const NSSize size = NSMakeSize(30, 14);
    // The send selector says whether the strip sends at all; where the send
    // is taken, before or after the fader, the PRE and POST pair under it
    // shows, so no word stands twice in the send block.
    registerLabelledButton("send_off_0", "OFF", ButtonLook::Unlit, size);
    registerLabelledButton("send_pre_1", "ON", ButtonLook::Lit, size);
    registerLabelledButton("send_pre_0", "ON", ButtonLook::Unlit, size);
    registerLabelledButton("send_post_1", "ON", ButtonLook::Lit, size);
    registerLabelledButton("send_post_0", "ON", ButtonLook::Unlit, size);
    // Inactive: greyed, and saying that the send is off.
    registerLabelledButton("send_0", "OFF", ButtonLook::Inactive, size);
    // The pre/post pair.
    registerLabelledButton("sendpoint_pre_1", "PRE", ButtonLook::Lit, size);
    registerLabelledButton("sendpoint_pre_0", "PRE", ButtonLook::Unlit, size);
    registerLabelledButton("sendpoint_post_1", "POST", ButtonLook::Lit, size);
    registerLabelledButton("sendpoint_post_0", "POST", ButtonLook::Unlit, size);
    registerLabelledButton("send_pre_inactive", "PRE", ButtonLook::Inactive, size);
    registerLabelledButton("send_post_inactive", "POST", ButtonLook::Inactive, size);
}

} // namespace

std::string knobFrameName(const std::string& prefix, int frame, bool leadingZero) {
    const int minutes = 7 * 60 + 30 * frame;
    char text[16];
    std::snprintf(text, sizeof text, leadingZero ? "%02d%02d" : "%d%02d", minutes / 60,
                  minutes % 60);
    return prefix + text;
}

namespace {

// A caption's font size on a button of that height, and the room it needs
// clear of the edges.
constexpr double kCaptionScale = 0.62;
constexpr double kCaptionRoom = 4;

struct Labelled {
    std::string caption;
    NSSize size;
};
std::map<std::string, Labelled>& labelled() {
    static std::map<std::string, Labelled> m;
    return m;
}
std::mutex& labelledLock() {
    static std::mutex m;
    return m;
}

} // namespace

std::optional<std::string> buttonCaption(const std::string& name) {
    std::lock_guard<std::mutex> hold(labelledLock());
    auto it = labelled().find(pictureKey(name));
    if (it == labelled().end()) return std::nullopt;
    return it->second.caption;
}

bool captionFits(const std::string& name) {
    Labelled l;
    {
        std::lock_guard<std::mutex> hold(labelledLock());
        auto it = labelled().find(pictureKey(name));
        if (it == labelled().end()) return true;
        l = it->second;
    }
    cairo_font_face_t* font = builtInFontFace();
    if (!font || l.caption.empty()) return true;
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
    cairo_t* cr = cairo_create(s);
    cairo_set_font_face(cr, font);
    cairo_set_font_size(cr, l.size.height * kCaptionScale);
    cairo_text_extents_t e;
    cairo_text_extents(cr, l.caption.c_str(), &e);
    cairo_destroy(cr);
    cairo_surface_destroy(s);
    return e.x_advance <= l.size.width - kCaptionRoom;
}

void paintLabelledButton(cairo_t* cr, NSSize size, const std::string& caption, ButtonLook look) {
    const Rgb face = look == ButtonLook::Lit     ? Rgb{0.98, 0.72, 0.2}
                     : look == ButtonLook::Unlit ? Rgb{0.2, 0.21, 0.25}
                                                 : Rgb{0.42, 0.42, 0.44};
    const Rgb text = look == ButtonLook::Lit     ? Rgb{0.1, 0.08, 0.02}
                     : look == ButtonLook::Unlit ? Rgb{0.82, 0.84, 0.9}
                                                 : Rgb{0.62, 0.62, 0.64};
    const double r = std::min(3.0, size.height / 4);
    cairo_new_path(cr);
    cairo_arc(cr, r + 0.5, r + 0.5, r, M_PI, 1.5 * M_PI);
    cairo_arc(cr, size.width - r - 0.5, r + 0.5, r, 1.5 * M_PI, 2 * M_PI);
    cairo_arc(cr, size.width - r - 0.5, size.height - r - 0.5, r, 0, 0.5 * M_PI);
    cairo_arc(cr, r + 0.5, size.height - r - 0.5, r, 0.5 * M_PI, M_PI);
    cairo_close_path(cr);
    setRgb(cr, face);
    cairo_fill_preserve(cr);
    cairo_set_source_rgb(cr, 0.08, 0.08, 0.1);
    cairo_set_line_width(cr, 1);
    cairo_stroke(cr);
    cairo_font_face_t* font = builtInFontFace();
    if (!font || caption.empty()) return;
    cairo_set_font_face(cr, font);
    double fontSize = size.height * kCaptionScale;
    cairo_set_font_size(cr, fontSize);
    cairo_text_extents_t e;
    cairo_text_extents(cr, caption.c_str(), &e);
    // Narrow buttons shrink their caption to fit.
    if (e.x_advance > size.width - kCaptionRoom && e.x_advance > 0) {
        fontSize *= (size.width - kCaptionRoom) / e.x_advance;
        cairo_set_font_size(cr, fontSize);
        cairo_text_extents(cr, caption.c_str(), &e);
    }
    setRgb(cr, text);
    cairo_move_to(cr, (size.width - e.width) / 2 - e.x_bearing,
                  (size.height - e.height) / 2 - e.y_bearing);
    cairo_show_text(cr, caption.c_str());
}

void paintOpenMark(cairo_t* cr, double x, double width) {
    cairo_set_source_rgb(cr, 0.98, 0.72, 0.2);
    cairo_rectangle(cr, x, 0, width, kOpenMarkHeight);
    cairo_fill(cr);
}

bool registerLabelledButton(const std::string& name, const std::string& caption, ButtonLook look,
                            NSSize size) {
    const bool registered = registerPicture(name, size, [caption, look](cairo_t* cr, NSSize s) {
        paintLabelledButton(cr, s, caption, look);
    });
    if (registered) {
        std::lock_guard<std::mutex> hold(labelledLock());
        labelled()[name] = Labelled{caption, size};
    }
    return registered;
}

void registerPanelPictures() {
    static std::once_flag once;
    std::call_once(once, [] {
        registerKnobSet("Level_", true, NSMakeSize(30, 30),
                        KnobStyle{{0.16, 0.17, 0.2}, {0.7, 0.72, 0.8}, true}, "Level_Disable");
        // The grey send knob shares "Level_Disable" with the send knob.
        registerKnobSet("Level_G_", true, NSMakeSize(30, 30),
                        KnobStyle{{0.36, 0.37, 0.41}, {0.7, 0.72, 0.8}, true}, nullptr);
        registerKnobSet("Dial-S2_", false, NSMakeSize(36, 36),
                        KnobStyle{{0.12, 0.22, 0.4}, {0.55, 0.7, 0.95}, true}, "Dial-S2_Disable");
        registerKnobSet("Dial-L2_", false, NSMakeSize(52, 52),
                        KnobStyle{{0.14, 0.26, 0.46}, {0.55, 0.7, 0.95}, true}, "Dial-L2_Disable");
        registerTypeDial();
        registerFaderPictures();
        registerMeter();
        registerLamps();
        registerSendPictures();
    });
}

namespace {
// Programs that only link the pictures see them without a call.
const bool gRegistered = (registerPanelPictures(), true);
} // namespace

} // namespace hx::panel
