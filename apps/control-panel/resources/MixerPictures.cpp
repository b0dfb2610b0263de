// Painters of the mixer's pictures, in each picture's natural user space
// (y down).
#include "apps/control-panel/resources/MixerPictures.h"

#include "apps/control-panel/resources/PanelPictures.h"

#include <cmath>
#include <mutex>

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

void button(const std::string& name, const std::string& caption, ButtonLook look, NSSize size) {
    registerLabelledButton(name, caption, look, size);
    names().push_back(name);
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

void registerBack() {
    add("MIXER_back", NSMakeSize(1000, 720), [](cairo_t* cr, NSSize s) {
        face(cr, s, Rgb{0.17, 0.18, 0.22}, Rgb{0.08, 0.08, 0.1});
        // The channel area and the master area.
        cairo_set_source_rgba(cr, 1, 1, 1, 0.04);
        cairo_rectangle(cr, 4, 36, 724, 380);
        cairo_rectangle(cr, 876, 36, 118, 380);
        cairo_fill(cr);
    });
    add("mon-mix_point", NSMakeSize(20, 12), [](cairo_t* cr, NSSize s) {
        cairo_move_to(cr, 0, 0);
        cairo_line_to(cr, s.width, 0);
        cairo_line_to(cr, s.width / 2, s.height);
        cairo_close_path(cr);
        cairo_set_source_rgb(cr, 0.98, 0.72, 0.2);
        cairo_fill(cr);
    });
    add("dynamics_marker", NSMakeSize(20, 10), [](cairo_t* cr, NSSize s) {
        cairo_move_to(cr, s.width / 2, 0);
        cairo_line_to(cr, s.width, s.height);
        cairo_line_to(cr, 0, s.height);
        cairo_close_path(cr);
        cairo_set_source_rgb(cr, 0.3, 0.85, 0.4);
        cairo_fill(cr);
    });
}

// A select-bar picture: a line along the bar with a foot at its outer end
// (under the channel's select button): left bars end on the left, the
// others on the right.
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
            const bool left = b.footLeft;
            add(std::string(b.name) + (on ? "On" : "Off"), NSMakeSize(b.width, 12),
                [c, left](cairo_t* cr, NSSize s) {
                    cairo_set_source_rgb(cr, c.r, c.g, c.b);
                    cairo_rectangle(cr, 0, s.height - 3, s.width, 3);
                    cairo_rectangle(cr, left ? 0 : s.width - 3, 0, 3, s.height);
                    cairo_fill(cr);
                });
        }
}

void registerStrips() {
    const Rgb top{0.24, 0.25, 0.3}, bottom{0.12, 0.12, 0.15};
    for (const char* pair : {"analog12", "digital12", "computer12", "computer34"}) {
        const std::string p = pair;
        add(p + "_left", NSMakeSize(69, 372),
            [top, bottom](cairo_t* cr, NSSize s) { face(cr, s, top, bottom); });
        add(p + "_right", NSMakeSize(69, 372),
            [top, bottom](cairo_t* cr, NSSize s) { face(cr, s, top, bottom); });
        add(p + "_link", NSMakeSize(138, 372), [top, bottom](cairo_t* cr, NSSize s) {
            face(cr, s, Rgb{top.r + 0.03, top.g + 0.03, top.b + 0.06}, bottom);
        });
    }
    add("master_back", NSMakeSize(110, 372), [](cairo_t* cr, NSSize s) {
        face(cr, s, Rgb{0.3, 0.22, 0.22}, Rgb{0.14, 0.1, 0.1});
    });
    add("strip_title", NSMakeSize(61, 14), [](cairo_t* cr, NSSize s) {
        cairo_set_source_rgb(cr, 0.55, 0.6, 0.78);
        cairo_rectangle(cr, 0, s.height / 2 - 1, s.width, 2);
        cairo_fill(cr);
    });
    add("masterSelectBarPicture", NSMakeSize(110, 4), [](cairo_t* cr, NSSize s) {
        cairo_set_source_rgb(cr, 0.98, 0.72, 0.2);
        cairo_rectangle(cr, 0, 0, s.width, s.height);
        cairo_fill(cr);
    });
    const NSSize small = NSMakeSize(30, 14), wide = NSMakeSize(40, 16);
    struct Caption {
        const char* name;
        const char* text;
        NSSize size;
    };
    const Caption captions[] = {{"solo", "SOLO", small}, {"mute", "MUTE", small},
                                {"xlr", "XLR", small},   {"trs", "TRS", small},
                                {"select", "SEL", wide}, {"link", "LINK", NSMakeSize(46, 14)},
                                {"fx", "FX", small}};
    for (const Caption& c : captions) {
        const std::string n = c.name;
        button(n + "_on", c.text, ButtonLook::Lit, c.size);
        button(n + "_off", c.text, ButtonLook::Unlit, c.size);
        button(n + "_inactive", c.text, ButtonLook::Inactive, c.size);
    }
}

// The effect selector groups' and the output switcher groups' buttons and
// titles, in the three looks a toggle button shows.
void registerGroupButtons() {
    struct Caption {
        const char* name;
        const char* text;
        double width;
    };
    const Caption captions[] = {{"fxgroup_reverb", "REV", 48},
                                {"fxgroup_delay", "DLY", 48},
                                {"fxgroup_chorus", "CHO", 48},
                                {"fxgroup_lowcut", "LCUT", 48},
                                {"fxgroup_compressor", "COMP", 48},
                                {"fxgroup_deesser", "DESS", 48},
                                {"fxgroup_noiseSuppressor", "GATE", 48},
                                {"fxgroup_exciter", "EXC", 48},
                                {"fxgroup_eq", "EQ", 48},
                                {"fxgroup_limiter", "LIM", 48},
                                {"fxgroup_sendTitle", "SEND FX", 100},
                                {"fxgroup_dynamicsTitle", "DYNAMICS", 100},
                                {"route_Master", "MST", 48},
                                {"route_DinLR", "DIN", 48},
                                {"route_AinLR", "AIN", 48},
                                {"route_Com12", "C1-2", 48},
                                {"route_Com34", "C3-4", 48},
                                {"route_lineTitle", "LINE OUT", 100},
                                {"route_digitalTitle", "DIGITAL OUT", 100},
                                {"format_AesEbu", "AES", 48},
                                {"format_Spdif", "SPDIF", 48},
                                {"format_title", "FORMAT", 100}};
    for (const Caption& c : captions) {
        const std::string n = c.name;
        const NSSize size = NSMakeSize(c.width, 20);
        button(n + "_on", c.text, ButtonLook::Lit, size);
        button(n + "_off", c.text, ButtonLook::Unlit, size);
        button(n + "_inactive", c.text, ButtonLook::Inactive, size);
    }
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

const std::vector<std::string>& mixerPictureNames() {
    registerMixerPictures();
    return names();
}

namespace {
const bool gRegistered = (registerMixerPictures(), true);
} // namespace

} // namespace hx::panel
