// ./hx panel --headless as a user runs it: hxpanel boots the machine, plays
// the tone and runs the panel's headless session. Its report gives a line a
// step (the pane, the change in words as the controls read, what the unit
// received by content, the step's picture), the flash read back, every file
// in full and one verdict last; the pictures are taken at rest and show the
// analog and master meters lit by the tone looped back, and a second run
// gives the same lines. Without DISPLAY and without --headless it refuses (the refusal rows
// are in PanelStepTest).
#include <gtest/gtest.h>

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/base/testing/TempRoot.h"
#include "tests/system/HxsimRun.h"

#ifndef HXPANEL_PATH
#error "HXPANEL_PATH must name the hxpanel binary"
#endif

namespace {

using hx::test::hxsim::CommandRun;
using hx::test::hxsim::runCommand;

// A headless run of hxpanel in a root of its own, with the options given
// after --headless.
struct HeadlessRun {
    hx::test::TempRoot root;
    CommandRun r;
};
std::unique_ptr<HeadlessRun> headlessRun(const std::string& options) {
    auto run = std::make_unique<HeadlessRun>();
    run->r = runCommand("env -u DISPLAY HX_ROOT='" + run->root.path() +
                        "' HX_LOG=0 '" HXPANEL_PATH "' --headless" + options);
    return run;
}

// A run with those options, made once in this program for every case that
// only reads what it left (its lines, pictures and logs; none writes in its
// root). Each run boots the machine and plays the session on the wall
// clock: a case that can read another's run does not make its own.
const HeadlessRun& sharedRun(const std::string& options) {
    static std::map<std::string, std::unique_ptr<HeadlessRun>> runs;
    std::unique_ptr<HeadlessRun>& run = runs[options];
    if (!run) run = headlessRun(options);
    return *run;
}

// The green of a pixel of a PNG (cairo's ARGB32: B, G, R, A in memory).
int green(const std::string& png, int x, int y) {
    cairo_surface_t* s = cairo_image_surface_create_from_png(png.c_str());
    int g = -1;
    if (cairo_surface_status(s) == CAIRO_STATUS_SUCCESS)
        g = cairo_image_surface_get_data(s)[y * cairo_image_surface_get_stride(s) + 4 * x + 1];
    cairo_surface_destroy(s);
    return g;
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// The line of the step: "<step>: ..."; empty when there is none.
std::string stepLine(const std::vector<std::string>& lines, const std::string& step) {
    for (const std::string& l : lines)
        if (l.rfind(step + ": ", 0) == 0) return l.substr(step.size() + 2);
    return {};
}

// The saved image's checksum, as the session printed it, is the one the
// unit's flash holds, and the flash's words sum to zero.
void expectTheFlashHoldsTheSavedImage(const std::vector<std::string>& lines,
                                      const std::string& out) {
    const std::string saved = stepLine(lines, "saved image");
    const size_t at = saved.find("checksum 0x");
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_EQ(stepLine(lines, "flash read back"),
              "the unit's flash holds the saved image (checksum " + saved.substr(at + 9, 10) +
                  ", sum 0)");
}

// Every path the report prints: the output folder's, each step's picture
// and the files' lines (their first word after the key).
std::vector<std::string> printedPaths(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const std::string& l : lines) {
        if (const size_t at = l.rfind("; picture "); at != std::string::npos)
            out.push_back(l.substr(at + 10));
        for (const char* key : {"output folder: ", "report: ", "picture: ", "panel log: ",
                                "session lines: ", "machine log: ", "hal log: ", "printed lines: "})
            if (l.rfind(key, 0) == 0) {
                const std::string rest = l.substr(std::string(key).size());
                out.push_back(rest.substr(0, rest.find(' ')));
            }
    }
    return out;
}

// The quit's line: "from the panel's end to the machine's stop T s: NAME
// A s, ..., NAME F s" (every figure in seconds, to the millisecond). The
// milliseconds T less the parts' sum; -1000000 when there is no such line.
long quitPartsMissing(const std::string& log) {
    const std::string key = "from the panel's end to the machine's stop ";
    const size_t at = log.rfind(key);
    if (at == std::string::npos) return -1000000;
    const std::string line = log.substr(at + key.size(), log.find('\n', at) - at - key.size());
    long total = -1, sum = 0;
    int parts = 0;
    static const std::regex kFigure("([0-9]+\\.[0-9]{3}) s(?=[,:;]|$)");
    for (auto m = std::sregex_iterator(line.begin(), line.end(), kFigure);
         m != std::sregex_iterator(); ++m) {
        const long ms = std::lround(std::stod((*m)[1].str()) * 1000);
        if (total < 0)
            total = ms;
        else
            sum += ms, ++parts;
    }
    return parts == 6 ? total - sum : -1000000;
}

// N in "<what>once" (1), "<what>twice" or "<what>N times"; 0 when the text
// does not hold <what>.
int timesOf(const std::string& text, const std::string& what) {
    const size_t at = text.find(what);
    if (at == std::string::npos) return 0;
    const std::string rest = text.substr(at + what.size());
    if (rest.rfind("once", 0) == 0) return 1;
    if (rest.rfind("twice", 0) == 0) return 2;
    return std::atoi(rest.c_str());
}

// How many times `what` stands in `text` (lines counted with their line
// ends, so a leading "\n" matches after the first line too).
int countOf(const std::string& text, const std::string& what) {
    const std::string padded = "\n" + text;
    int n = 0;
    for (size_t at = padded.find(what); at != std::string::npos;
         at = padded.find(what, at + what.size() - 1))
        ++n;
    return n;
}

std::string withoutRoot(std::string text, const std::string& root) {
    for (size_t at; (at = text.find(root)) != std::string::npos;)
        text.replace(at, root.size(), "ROOT");
    return text;
}

// A step's line as the report must give it: the pane it happened on (or the
// pane change that names it), the change in words, the unit's requests by
// content, and a picture when the screen changed.
struct StepRow {
    const char* step;
    const char* pane;     // "in the mixer pane: " or the change naming the pane
    const char* change;   // the words of the change, as the controls read
    const char* received; // a part of "the unit received ..." the line holds
    const char* picture;  // its file name; else the words after "no picture: "
};

const StepRow kSteps[] = {
    {"connect", "in the settings pane: ", "the unit connected as the panel started",
     "mixer buffer once (USB request 0x4D), settings values ",
     "the screen does not change (the panel opened on the settings pane, which the step "
     "\"settings pane\" pictures)"},
    {"mixer pane", "", "settings pane → mixer pane", "the unit received nothing", "mixer-pane.png"},
    {"effects pane", "", "mixer pane → effects pane", "the unit received nothing",
     "effects-pane.png"},
    {"settings pane", "", "effects pane → settings pane", "the unit received nothing",
     "settings-pane.png"},
    {"link and select analog 1-2", "",
     "settings pane → mixer pane, analog 1-2 linked and selected for the insert effect",
     "the unit received mixer buffer once (USB request 0x4D)", "link-and-select-analog-1-2.png"},
    {"analog 1-2 fader to -6 dB", "in the mixer pane: ", "analog 1-2 fader 0.0 dB → -6.0 dB",
     "the unit received mixer buffer 12 times (USB request 0x4D)",
     "analog-1-2-fader-to-minus-6-db.png"},
    {"compressor on", "in the mixer pane: ", "compressor on", "the unit received DSP parameters ",
     "compressor-on.png"},
    {"compressor threshold", "", "mixer pane → effects pane, compressor threshold -12 dB → ",
     "the unit received DSP parameters ", "compressor-threshold.png"},
    {"compressor ratio", "in the effects pane: ", "compressor ratio 2.0:1 → ",
     "the unit received DSP parameters ", "compressor-ratio.png"},
    {"save to unit", "in the effects pane: ", "\"Save mixer settings?\" answered \"OK\"",
     "the unit received sample rate: 48000 Hz, set twice: once for the recording stream, once "
     "for the playback stream, as the audio started again (USB audio class request 0x01), flash "
     "blocks written 4 times (USB request 0x55), flash blocks read back 4 times (USB request "
     "0x55)",
     "the screen does not change (the question closed, the effects pane as before)"},
};

// The first run is the shared plain one, the second a run of its own.
TEST(HxpanelHeadless, EachStepIsALineInWordsWithItsPictureAndTwoRunsGiveTheSameLines) {
    std::string first;
    std::unique_ptr<HeadlessRun> second;
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        const HeadlessRun& h = run == 0 ? sharedRun("") : *(second = headlessRun(""));
        const hx::test::TempRoot& root = h.root;
        const CommandRun& r = h.r;
        ASSERT_EQ(r.status, 0) << r.out;
        const std::string folder = root.path() + "/Users/Shared/hxpanel";
        const std::vector<std::string> lines = linesOf(r.out);
        ASSERT_FALSE(lines.empty());
        // report.txt, printed too; the folder first, one verdict last.
        EXPECT_EQ(hx::test::hxsim::fileText(folder + "/report.txt"), r.out);
        EXPECT_EQ(lines.front(), "output folder: " + folder);
        EXPECT_EQ(lines.back(), "result: pass");
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [](const std::string& l) { return l.rfind("result: ", 0) == 0; }),
                  1)
            << r.out;
        // The developers' counts live in the panel's trace, not here.
        EXPECT_EQ(r.out.find("views drawn"), std::string::npos) << r.out;
        const std::string trace = hx::test::hxsim::fileText(folder + "/panel.log");
        EXPECT_NE(trace.find("views drawn"), std::string::npos);
        // Every picture taken at rest.
        EXPECT_EQ(trace.find("not at rest"), std::string::npos) << trace;
        EXPECT_NE(trace.find("trace: picture mixer-pane.png: every read-out at rest"),
                  std::string::npos)
            << trace;

        for (const StepRow& row : kSteps) {
            SCOPED_TRACE(row.step);
            const std::string line = stepLine(lines, row.step);
            ASSERT_FALSE(line.empty()) << r.out;
            EXPECT_EQ(line.rfind(std::string(row.pane) + row.change, 0), 0u) << line;
            EXPECT_NE(line.find("; the unit received "), std::string::npos) << line;
            EXPECT_NE(line.find(row.received), std::string::npos) << line;
            const bool png = std::string(row.picture).ends_with(".png");
            const std::string picture = png ? folder + "/" + row.picture : "";
            if (!png) {
                EXPECT_EQ(line.find("; picture "), std::string::npos) << line;
                EXPECT_TRUE(line.ends_with(std::string("; no picture: ") + row.picture)) << line;
            } else {
                EXPECT_TRUE(line.ends_with("; picture " + picture)) << line;
                EXPECT_NE(r.out.find("\npicture: " + picture + "\n"), std::string::npos)
                    << "listed with the files";
            }
        }
        // The six rates' blocks stored in the kernel driver are counted on
        // the step that stored them, apart from the live block the unit
        // received: together they are the trace's "cR" lines. A knob move
        // stores twice for each live block; an effect type's change sends
        // the live block three times.
        const struct {
            const char* step;
            int sent;   // "DSP parameters N times"
            int stored; // "stored the six rates' DSP blocks N times"
        } kBlocks[] = {
            {"connect", 3, 1},
            {"link and select analog 1-2", 0, 0},
            {"compressor on", 3, 2},
        };
        for (const auto& b : kBlocks) {
            const std::string line = stepLine(lines, b.step);
            EXPECT_EQ(timesOf(line, "the unit received DSP parameters "), b.sent) << line;
            EXPECT_EQ(timesOf(line, "the kernel driver stored the six rates' DSP blocks "),
                      b.stored)
                << line;
        }
        int stored = 0;
        for (const char* knob : {"compressor threshold", "compressor ratio"}) {
            const std::string line = stepLine(lines, knob);
            const int sent = timesOf(line, "the unit received DSP parameters ");
            EXPECT_GT(sent, 0) << line;
            EXPECT_EQ(timesOf(line, "the kernel driver stored the six rates' DSP blocks "),
                      2 * sent)
                << line;
        }
        for (const StepRow& row : kSteps)
            stored +=
                timesOf(stepLine(lines, row.step), "the kernel driver stored the six rates' DSP "
                                                   "blocks ");
        EXPECT_EQ(stored, countOf(trace, "\ncR 1536 count 1536\n")) << trace;
        // The saved image and what the unit's flash holds: its checksum.
        expectTheFlashHoldsTheSavedImage(lines, r.out);
        // Every file under the root is one the report names: the run's
        // folder, logs, installed bundles and stored preferences.
        for (const auto& e : std::filesystem::recursive_directory_iterator(root.path())) {
            if (e.is_regular_file()) {
                EXPECT_TRUE(hx::test::hxsim::namesFile(r.out, e.path().string()))
                    << e.path() << "\n"
                    << r.out;
            }
        }
        // The quit's line in the HAL log: its parts add up to the whole on
        // the page (milliseconds; the figures are not held to a time).
        const std::string hal = hx::test::hxsim::fileText(root.path() + "/var/log/hxpanel.log");
        EXPECT_EQ(quitPartsMissing(hal), 0) << hal;
        // Each log's line names its clock, and the log's first stamp is on
        // it: the machine's clock ends its figure with "v" in the machine's
        // own log; the hxpanel process follows that clock and stamps its
        // figures without the "v", which its line says.
        const struct {
            const char* key;
            const char* clock;
            bool machineClock;
        } logs[] = {
            {"machine log: ", "stamped on the simulated machine's clock, a \"v\" after the figure",
             true},
            {"hal log: ",
             "stamped on the simulated machine's clock, which this process follows once the "
             "plug-in reaches the machine: the machine log's figures, without its \"v\"",
             false},
        };
        for (const auto& log : logs) {
            const std::string line =
                stepLine(lines, std::string(log.key, std::strlen(log.key) - 2));
            EXPECT_NE(line.find(log.clock), std::string::npos) << line;
            const std::string text = hx::test::hxsim::fileText(line.substr(0, line.find(' ')));
            const std::string stamp = text.substr(0, text.find("] ") + 1);
            ASSERT_FALSE(stamp.empty()) << log.key;
            EXPECT_EQ(stamp.ends_with("v]"), log.machineClock) << log.key << stamp;
        }
        // Every path printed is there.
        const std::vector<std::string> paths = printedPaths(lines);
        EXPECT_GE(paths.size(), 8u + 5u);
        for (const std::string& p : paths)
            EXPECT_TRUE(std::filesystem::exists(p)) << p;

        // The tone on playback 1-2 comes back on the analog inputs: their
        // meters are lit, the digital pair's are not.
        const std::string mixer = folder + "/mixer-pane.png";
        EXPECT_GT(green(mixer, 197, 400), 150);
        EXPECT_GT(green(mixer, 266, 400), 150);
        EXPECT_LT(green(mixer, 56, 400), 100);
        // The tone reaches the master: its two meters are lit as well.
        EXPECT_GT(green(mixer, 934, 400), 150) << "the master's left meter";
        EXPECT_GT(green(mixer, 948, 400), 150) << "the master's right meter";

        const std::string text = withoutRoot(r.out, root.path());
        if (run == 0)
            first = text;
        else
            EXPECT_EQ(text, first);
    }
}

// A second headless run in one root replaces the first's files: the
// pictures the last report listed are removed before the new ones come,
// and other files of the folder stay.
TEST(HxpanelHeadless, ARunReplacesTheLastRunsPicturesAndLeavesOtherFiles) {
    hx::test::TempRoot root;
    const std::string folder = root.path() + "/Users/Shared/hxpanel";
    std::filesystem::create_directories(folder);
    // A picture the last run's report listed, and a file it did not.
    const std::string old = folder + "/an-earlier-step.png";
    const std::string mine = folder + "/mine.png";
    for (const std::string& f : {old, mine})
        std::ofstream(f) << "x";
    std::ofstream(folder + "/report.txt")
        << "output folder: " << folder << "\npicture: " << old << "\nresult: pass\n";
    const CommandRun r = runCommand("env -u DISPLAY HX_ROOT='" + root.path() +
                                    "' HX_LOG=0 '" HXPANEL_PATH "' --headless");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_FALSE(std::filesystem::exists(old));
    EXPECT_TRUE(std::filesystem::exists(mine));
    EXPECT_TRUE(std::filesystem::exists(folder + "/mixer-pane.png"));
}

} // namespace

namespace toprates {

// At 176.4 and 192 kHz the unit runs no effects: the compressor's press
// leaves it off and sends no block, its knobs' steps are skipped, the save
// and the quit follow, and the run passes with the saved image in the
// model's flash.
TEST(HxpanelHeadless, AtTheTopRatesTheSessionSkipsTheEffectsAndPasses) {
    for (const char* rate : {"176400", "192000"}) {
        SCOPED_TRACE(rate);
        const CommandRun& r = sharedRun(std::string(" --rate ") + rate).r;
        ASSERT_EQ(r.status, 0) << r.out;
        const std::vector<std::string> lines = linesOf(r.out);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), "result: pass") << r.out;
        expectTheFlashHoldsTheSavedImage(lines, r.out);
        const std::string skipped = std::string("skipped: no effects at ") + rate + " Hz";
        EXPECT_EQ(stepLine(lines, "compressor threshold"), skipped) << r.out;
        EXPECT_EQ(stepLine(lines, "compressor ratio"), skipped) << r.out;
        // The press reaches no DSP block.
        const std::string press = stepLine(lines, "compressor on");
        ASSERT_FALSE(press.empty()) << r.out;
        EXPECT_EQ(press.find("0x42"), std::string::npos) << press;
        // The save's question closes onto the mixer pane, where the press
        // left the panel, and its line says so.
        const std::string save = stepLine(lines, "save to unit");
        EXPECT_EQ(save.rfind("in the mixer pane: ", 0), 0u) << save;
        EXPECT_NE(save.find("(the question closed, the mixer pane as before)"), std::string::npos)
            << save;
    }
}

// The panel's own process has the audio hardware interface: its connection
// finds the unit by name at the machine's rate and adds its five listeners.
// The rate is not the panel's first one: the run at 176.4 kHz above.
TEST(HxpanelHeadless, ThePanelFindsTheAudioDeviceAndAddsItsListeners) {
    const HeadlessRun& run = sharedRun(" --rate 176400");
    const CommandRun& r = run.r;
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string connect = stepLine(linesOf(r.out), "connect");
    // The name the device layer gives the unit at the process's release.
    EXPECT_NE(connect.find("audio device \"HX-5100"), std::string::npos) << connect;
    EXPECT_NE(connect.find("\" at 176400 Hz (the panel follows 5 of its settings for changes)"),
              std::string::npos)
        << connect;
    const std::string log =
        hx::test::hxsim::fileText(run.root.path() + "/Users/Shared/hxpanel/panel.log");
    EXPECT_FALSE(log.empty());
    EXPECT_EQ(log.find("Error adding notification"), std::string::npos) << log;
}

} // namespace toprates

namespace onestate {

// A PNG's pixels (cairo's ARGB32 words), row by row.
struct Pixels {
    int width = 0, height = 0;
    std::vector<uint32_t> words;
};
Pixels pixelsOf(const std::string& png) {
    Pixels p;
    cairo_surface_t* s = cairo_image_surface_create_from_png(png.c_str());
    if (cairo_surface_status(s) == CAIRO_STATUS_SUCCESS) {
        p.width = cairo_image_surface_get_width(s);
        p.height = cairo_image_surface_get_height(s);
        const int stride = cairo_image_surface_get_stride(s);
        const unsigned char* data = cairo_image_surface_get_data(s);
        for (int y = 0; y < p.height; ++y)
            for (int x = 0; x < p.width; ++x) {
                uint32_t w;
                std::memcpy(&w, data + y * stride + 4 * x, 4);
                p.words.push_back(w);
            }
    }
    cairo_surface_destroy(s);
    return p;
}

// A part of the mixer pane's picture, inclusive, x right and y down.
struct Area {
    const char* what;
    int x0, y0, x1, y1;
};

// Where the two runs' states differ. hxsim pictures its panel between its
// two fader steps, computer 1 at -6.0 dB; the headless mixer pane is at its
// defaults, every fader at 0.0 dB. And the meters show the sound each run
// plays: hxsim a ramp on playback 1-2 through the audio server plug-in,
// hxpanel a 1 kHz tone at -12 dBFS through the HAL plug-in; both come back
// on analog 1-2 through the loopback, and both reach the master.
const Area kStateDiffers[] = {
    {"computer 1's read-out", 453, 249, 512, 262},
    {"computer 1's fader", 462, 283, 491, 425},
    {"analog 1's meter", 192, 283, 201, 412},
    {"analog 2's meter", 261, 283, 270, 412},
    // Up to the meters' top: playback 2's ramp, loud below zero, lights
    // computer 2's to near full scale.
    {"computer 1's meter", 493, 270, 502, 412},
    {"computer 2's meter", 562, 270, 571, 412},
    {"the master's left meter", 930, 283, 939, 412},
    {"the master's right meter", 944, 283, 953, 412},
};

// One state gives one picture: hxsim's picture of the panel's mixer pane
// and the headless session's are pixel for pixel the same, but where their
// states differ (computer 1's fader and the meters under different sounds):
// every control, read-out at rest, lamp and caption. A read-out a panel at
// rest hides (a pan "C", a send "0", the master's "50") in either picture
// shows up here.
// The headless picture is the shared plain run's.
TEST(HxpanelHeadless, HxsimsMixerPictureIsTheHeadlessOnesButForTheStatesTheyDifferIn) {
    hx::test::TempRoot root;
    const CommandRun sim =
        runCommand("env -u DISPLAY HX_ROOT='" + root.path() + "' HX_LOG=0 '" HXSIM_PATH "'");
    ASSERT_EQ(sim.status, 0) << sim.out;
    const HeadlessRun& panel = sharedRun("");
    ASSERT_EQ(panel.r.status, 0) << panel.r.out;
    const Pixels a = pixelsOf(root.path() + "/Users/Shared/hxsim/loopback-mixer.png");
    const Pixels b = pixelsOf(panel.root.path() + "/Users/Shared/hxpanel/mixer-pane.png");
    ASSERT_GT(a.width, 0);
    ASSERT_EQ(a.width, b.width);
    ASSERT_EQ(a.height, b.height);
    long elsewhere = 0;
    std::vector<long> inside(std::size(kStateDiffers), 0);
    std::string first;
    for (int y = 0; y < a.height; ++y)
        for (int x = 0; x < a.width; ++x) {
            const size_t i = size_t(y) * size_t(a.width) + size_t(x);
            if (a.words[i] == b.words[i]) continue;
            bool placed = false;
            for (size_t k = 0; k < std::size(kStateDiffers) && !placed; ++k) {
                const Area& r = kStateDiffers[k];
                if (x >= r.x0 && x <= r.x1 && y >= r.y0 && y <= r.y1) ++inside[k], placed = true;
            }
            if (!placed && !elsewhere++)
                first = "(" + std::to_string(x) + ", " + std::to_string(y) + ")";
        }
    EXPECT_EQ(elsewhere, 0) << "pixels that differ outside the states' differences, the first at "
                            << first;
    // The fader's difference is there: -6.0 dB against 0.0 dB.
    EXPECT_GT(inside[0], 0) << kStateDiffers[0].what;
    EXPECT_GT(inside[1], 0) << kStateDiffers[1].what;
}

} // namespace onestate
