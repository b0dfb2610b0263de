// The EQ response graph over the shared EQ state, and the compressor graph
// with its meters, built by the interface loader and fed as the engines and
// the controller's level poll feed them.

#include "tests/apps/control-panel/ui/UiFixture.h"

#include "apps/control-panel/core/dsp/EqState.h"
#include "apps/control-panel/resources/EffectPictures.h"
#include "apps/control-panel/ui/QnEffectGraphs.h"

#include "platform/appkit/NSNotificationCenter.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <sstream>

namespace uitest {
namespace {

using namespace hx::panel;

int indexOf(float hz) {
    auto it = std::find(gFrequencies.begin(), gFrequencies.end(), hz);
    return it == gFrequencies.end() ? -1 : int(it - gFrequencies.begin());
}

int freqIndex(float hz) {
    auto it = std::find(freq_table.begin(), freq_table.end(), hz);
    return int(it - freq_table.begin());
}

TEST(GraphFrequencies, AscendAboutTwoAndAHalfPercentApartWithTheTellingEntriesAndKnobFrequencies) {
    const std::pair<int, float> telling[] = {{0, 20.0f},      {9, 25.0f},      {19, 32.0f},
                                             {28, 40.0f},     {65, 100.0f},    {121, 400.0f},
                                             {158, 1000.0f},  {186, 2000.0f},  {214, 4000.0f},
                                             {251, 10000.0f}, {275, 18000.0f}, {279, 20002.1f}};
    for (auto [i, hz] : telling)
        EXPECT_EQ(gFrequencies[std::size_t(i)], hz) << i;
    for (int i = 1; i < kGraphPoints; ++i) {
        const float step = gFrequencies[std::size_t(i)] / gFrequencies[std::size_t(i - 1)];
        EXPECT_GT(step, 1.01f) << i;
        EXPECT_LT(step, 1.04f) << i;
    }
    for (float hz : freq_table)
        EXPECT_GE(indexOf(hz), 0) << hz;
}

class EqGraphTest : public UiFixture {
protected:
    EqGraphTest() {
        setEq(12, 12, 12);
        load(description(
            "<dict><key>Class</key><string>QnEqualizerDisplay</string><key>Name</key>"
            "<string>eqGraph</string><key>Tag</key><integer>3</integer><key>Size</key><dict>"
            "<key>x</key><real>10</real><key>y</key><real>10</real><key>width</key>"
            "<real>370</real><key>height</key><real>160</real></dict></dict>"));
        graph = objectAs<QnEqualizerDisplay>(loader->objectNamed(CFSTR("eqGraph")));
    }
    ~EqGraphTest() override { setEq(12, 12, 12); }
    static void setEq(int low, int mid, int high) {
        gEqLGain = low;
        gEqMGain = mid;
        gEqHGain = high;
        gEqLFreq = 5;
        gEqMFreq = 19;
        gEqMQ = 2;
        gEqHFreq = 45;
    }
    void update() {
        NSNotificationCenter::defaultCenter().postNotificationName(CFSTR("UpdateEqualizerGraph"),
                                                                   nullptr, nullptr);
    }
    float at(float hz) { return graph->gains()[std::size_t(indexOf(hz))]; }
    QnEqualizerDisplay* graph = nullptr;
};

TEST_F(EqGraphTest, ZeroDecibelsGiveAFlatLineOnThePlotsCentre) {
    ASSERT_NE(graph, nullptr);
    EXPECT_EQ(graph->plotRect().origin.x, 79);
    EXPECT_EQ(graph->plotRect().size.width, 275);
    for (int i = 0; i < kGraphPoints; ++i) {
        EXPECT_NEAR(graph->gains()[std::size_t(i)], 0.0f, 1e-5f) << i;
        EXPECT_NEAR(graph->pointAt(i).y, 87.0, 1e-3) << i;
    }
    EXPECT_DOUBLE_EQ(graph->pointAt(0).x, 79);
    EXPECT_DOUBLE_EQ(graph->pointAt(279).x, 354);
}

TEST_F(EqGraphTest, LowShelfBoostAndItsMirroredCut) {
    ASSERT_NE(graph, nullptr);
    for (int sign : {1, -1}) {
        setEq(sign > 0 ? 24 : 0, 12, 12);
        gEqLFreq = freqIndex(80);
        update();
        EXPECT_NEAR(at(20.0f), sign * 11.75f, 0.01f);
        EXPECT_NEAR(at(80.0f), sign * 9.26f, 0.01f);
        EXPECT_NEAR(at(20002.1f), 0.0f, 0.005f);
        // Each angular frequency is the double 2 pi times the frequency,
        // rounded once to single precision (2 pi rounded first gives
        // 0x1.767278p+3 here).
        EXPECT_EQ(graph->gains()[4], float(sign) * 0x1.767274p+3f);
    }
}

TEST_F(EqGraphTest, MidBandPeakAndItsWidth) {
    ASSERT_NE(graph, nullptr);
    setEq(12, 24, 12);
    gEqMFreq = freqIndex(1000);
    update();
    EXPECT_NEAR(graph->gains()[158], 12.000002f, 2e-6f);
    struct Row {
        int width;
        float at500;
    };
    for (Row r : {Row{0, 11.47f}, Row{2, 7.46f}, Row{6, 0.11f}}) {
        gEqMQ = r.width;
        update();
        EXPECT_NEAR(at(500.0f), r.at500, 0.01f) << r.width;
    }
}

TEST_F(EqGraphTest, OverlappingBoostsClipAtFifteenDecibels) {
    ASSERT_NE(graph, nullptr);
    setEq(24, 24, 24);
    gEqLFreq = freqIndex(2000);
    gEqMFreq = freqIndex(1000);
    gEqHFreq = freqIndex(400);
    update();
    int clipped = 0;
    for (int i = 0; i < kGraphPoints; ++i) {
        EXPECT_LE(graph->gains()[std::size_t(i)], 15.0f);
        if (graph->gains()[std::size_t(i)] == 15.0f) {
            ++clipped;
            EXPECT_DOUBLE_EQ(graph->pointAt(i).y, 142.5);
        }
    }
    EXPECT_GT(clipped, 10);
}

TEST_F(EqGraphTest, IndicesOutsideTheTablesAreClampedToTheirEnds) {
    ASSERT_NE(graph, nullptr);
    setEq(999, 12, 12);
    gEqLFreq = -4;
    gEqMQ = 40;
    gEqHFreq = 1000;
    update();
    const std::array<float, kGraphPoints> far = graph->gains();
    setEq(kGainTableSize - 1, 12, 12);
    gEqLFreq = 0;
    gEqMQ = kQTableSize - 1;
    gEqHFreq = kFreqTableSize - 1;
    update();
    EXPECT_EQ(far, graph->gains());
}

TEST_F(EqGraphTest, TheCurveIsDrawnInWhiteOverThePicture) {
    ASSERT_NE(graph, nullptr);
    pass();
    // The flat curve at y 87 of the graph, which sits at y 10 of the window.
    const NSRect r = windowRectOf(graph);
    const int row = int(window->size().height - (r.origin.y + 87));
    const Pixel p = driver->pixel(int(r.origin.x + 200), row);
    EXPECT_GT(p.r, 200);
    EXPECT_GT(p.g, 200);
    EXPECT_GT(p.b, 200);
}

TEST(EffectPictures, TheEqGraphsZeroDecibelLineLiesAtY87) {
    NSImage* picture = NSImage::imageNamed(std::string("EQ_Graph"));
    ASSERT_NE(picture, nullptr);
    const int w = int(picture->size().width), h = int(picture->size().height);
    cairo_surface_t* s = picture->paintedSurface(w, h);
    ASSERT_NE(s, nullptr);
    cairo_surface_flush(s);
    const unsigned char* data = cairo_image_surface_get_data(s);
    const int stride = cairo_image_surface_get_stride(s);
    // Green channel of the pixel at (x, y up).
    auto green = [&](int x, int yUp) { return int(data[(h - 1 - yUp) * stride + x * 4 + 1]); };
    // A 1-point line centred on y 87 covers half of the pixel rows 86 and
    // 87 each; the rows beside them stay dark.
    EXPECT_GT(green(200, 86), 60);
    EXPECT_GT(green(200, 87), 60);
    EXPECT_LT(green(200, 85), 40);
    EXPECT_LT(green(200, 88), 40);
    for (const std::string& name : effectPictureNames())
        EXPECT_NE(NSImage::imageNamed(name), nullptr) << name;
}

// A picture painted at its natural size, read as brightness (0-1, the mean
// of r, g and b) at (x, y down).
struct Painted {
    explicit Painted(const std::string& name) {
        NSImage* picture = NSImage::imageNamed(name);
        EXPECT_NE(picture, nullptr) << name;
        if (!picture) return;
        w = int(picture->size().width), h = int(picture->size().height);
        s = picture->paintedSurface(w, h);
        if (s) cairo_surface_flush(s);
    }
    double at(int x, int y) const {
        const unsigned char* p =
            cairo_image_surface_get_data(s) + y * cairo_image_surface_get_stride(s) + x * 4;
        return (p[0] + p[1] + p[2]) / 765.0;
    }
    int w = 0, h = 0;
    cairo_surface_t* s = nullptr;
};

// An effect's switch shows its state, not the action: both positions are
// drawn, OFF left of ON, and the one it stands at is lit; so the lit face
// of the on picture lies right of the off picture's (the titled switches'
// positions are their right-hand 70 points, a lamp and the title before).
TEST(EffectPictures, EachSwitchShowsBothPositionsWithTheOneItStandsAtLit) {
    const std::pair<const char*, int> switches[] = {
        {"effect_switch", 0}, {"effect_lowcut", 96}, {"effect_limiter", 96}};
    for (const auto& [name, from] : switches) {
        SCOPED_TRACE(name);
        // The middle of the bright face (above 0.6) along x.
        auto litMiddle = [from = from](const Painted& p) {
            double sum = 0, n = 0;
            for (int x = from; x < p.w; ++x)
                for (int y = 0; y < p.h; ++y)
                    if (p.at(x, y) > 0.6) sum += x, ++n;
            return n > 20 ? (sum / n - from) : -1.0;
        };
        const Painted on(std::string(name) + "_on"), off(std::string(name) + "_off");
        ASSERT_TRUE(on.s && off.s);
        const double w = on.w - from;
        const double onAt = litMiddle(on), offAt = litMiddle(off);
        ASSERT_GE(onAt, 0) << "nothing lit when on";
        ASSERT_GE(offAt, 0) << "nothing lit when off";
        EXPECT_GT(onAt, offAt + w / 6.0) << "on lit at x " << onAt << ", off at x " << offAt;
        EXPECT_GT(onAt, w / 2.0) << "ON is the right-hand position";
    }
}

// The low-cut and limiter switches carry a lamp as the other effects' lamp
// is drawn (its centre the lamp picture's colour: amber on, dark off, grey
// inactive) left of a title in letters as tall as a caption's capitals.
TEST(EffectPictures, TheTitledSwitchesCarryTheEffectsLampAndAReadableTitle) {
    const std::pair<const char*, const char*> looks[] = {{"_on", "effect_lamp_on"},
                                                         {"_off", "effect_lamp_off"},
                                                         {"_inactive", "effect_lamp_inactive"}};
    auto pixel = [](const Painted& p, int x, int y) {
        const unsigned char* d =
            cairo_image_surface_get_data(p.s) + y * cairo_image_surface_get_stride(p.s) + x * 4;
        return std::array<int, 3>{d[2], d[1], d[0]};
    };
    for (const char* name : {"effect_lowcut", "effect_limiter"})
        for (const auto& [suffix, lamp] : looks) {
            SCOPED_TRACE(std::string(name) + suffix);
            const Painted sw(std::string(name) + suffix), l(lamp);
            ASSERT_TRUE(sw.s && l.s);
            EXPECT_EQ(sw.w, int(hx::panel::kTitledSwitchSize.width));
            // The lamp's centre: radius h/2 - 4 from x 4.
            const int c = 4 + sw.h / 2 - 4;
            for (int ch = 0; ch < 3; ++ch)
                EXPECT_NEAR(pixel(sw, c, sw.h / 2)[ch], pixel(l, l.w / 2, l.h / 2)[ch], 2) << ch;
            // The title's ink between the lamp and the positions: rows with
            // ink span at least 8 points (a 12-point face's capitals).
            int top = sw.h, bottom = -1;
            for (int y = 0; y < sw.h; ++y)
                for (int x = 2 * c + 4; x < sw.w - 70; ++x)
                    if (sw.at(x, y) > 0.6) top = std::min(top, y), bottom = std::max(bottom, y);
            EXPECT_GE(bottom - top + 1, 8) << "title rows " << top << "-" << bottom;
        }
}

// The upright meters' picture, which the gain-reduction meter lights from
// its top, holds no red: a little reduction does not read as an overload.
// The input meter's still runs to red at its right end.
TEST(EffectPictures, TheUprightMetersPictureHoldsNoRed) {
    auto red = [](const Painted& p, int x, int y) {
        const unsigned char* d =
            cairo_image_surface_get_data(p.s) + y * cairo_image_surface_get_stride(p.s) + x * 4;
        return d[2] > 150 && d[1] < 110 && d[0] < 110;
    };
    const Painted upright("COMP_Graph_OUTPUT_GR"), input("COMP_Graph_INPUT");
    ASSERT_TRUE(upright.s && input.s);
    int reds = 0;
    for (int y = 0; y < upright.h; ++y)
        for (int x = 0; x < upright.w; ++x)
            reds += red(upright, x, y);
    EXPECT_EQ(reds, 0);
    EXPECT_GT(upright.at(upright.w / 2, 0), upright.at(upright.w / 2, upright.h - 1))
        << "brighter at its top";
    EXPECT_TRUE(red(input, input.w - 1, input.h / 2));
}

// The compressor's output and gain-reduction meters carry scales: figures
// beside the output meter at each 12 dB (0 at its top, -48 at its foot)
// and the gain reduction's two ends named beside it (the meters stand at
// x 172 and 206, from y 5 to 165 of the picture).
TEST(EffectPictures, TheCompressorsMetersHaveTheirScalesBesideThem) {
    const Painted g("COMP_Graph");
    ASSERT_TRUE(g.s);
    // Ink (brighter than 0.5) within x0-x1 on the rows y +- 4.
    auto inkNear = [&](int x0, int x1, int y) {
        for (int x = x0; x < x1; ++x)
            for (int r = std::max(0, y - 4); r <= std::min(g.h - 1, y + 4); ++r)
                if (g.at(x, r) > 0.5) return true;
        return false;
    };
    for (int db = 0; db <= 48; db += 12)
        EXPECT_TRUE(inkNear(185, 204, std::clamp(5 + 160 * db / 48, 8, 162)))
            << "no figure beside the output meter at -" << db << " dB";
    EXPECT_TRUE(inkNear(219, 236, 8)) << "the gain reduction's top not named";
    EXPECT_TRUE(inkNear(219, 236, 162)) << "the gain reduction's foot not named";
}

// The compressor's display in its pane (tag 35) with its three meters.
struct LevelsSender : NSObject {};

std::string meter(const char* cls, const char* name, int tag, NSRect f) {
    std::ostringstream s;
    s << "<dict><key>Type</key><integer>1</integer><key>Class</key><string>" << cls
      << "</string><key>Name</key><string>" << name << "</string><key>Tag</key><integer>" << tag
      << "</integer><key>Size</key><dict><key>x</key><real>" << f.origin.x
      << "</real><key>y</key><real>" << f.origin.y << "</real><key>width</key><real>"
      << f.size.width << "</real><key>height</key><real>" << f.size.height
      << "</real></dict></dict>";
    return s.str();
}

class CompressorGraphTest : public UiFixture {
protected:
    CompressorGraphTest() {
        sender.reset(static_cast<NSObject*>(allocInit("NSObject")));
        loader->setTag(35);
        loader->setDelegate(controller.get());
        load(description(
            "<dict><key>Class</key><string>QnCompressorDisplay</string><key>Name</key>"
            "<string>compGraph</string><key>Tag</key><integer>4</integer><key>Size</key><dict>"
            "<key>x</key><real>10</real><key>y</key><real>10</real><key>width</key>"
            "<real>245</real><key>height</key><real>195</real></dict><key>Content</key><array>" +
            meter("QnInputCompMeter", "inputCompressorMeter", 1, NSMakeRect(2, 4, 160, 10)) +
            meter("QnOutputCompMeter", "outputCompressorMeter", 2, NSMakeRect(175, 30, 10, 160)) +
            meter("QnGrCompMeter", "gainCompressorMeter", 3, NSMakeRect(200, 30, 10, 160)) +
            "</array></dict>"));
        graph = objectAs<QnCompressorDisplay>(loader->objectNamed(CFSTR("compGraph")));
    }
    void knob(const char* name, int position) {
        Ref<NSControl*> k(objectAs<NSControl>(alloc(classNamed("NSControl"))));
        k->initWithFrame(NSMakeRect(0, 0, 20, 20));
        k->setIntValue(position);
        Ref<CFStringRef> n = stringWithFormat("%s_35", name);
        NSNotificationCenter::defaultCenter().postNotificationName(n.get(), k.get(), nullptr);
    }
    void levels(id from, float in, float out, float gr) {
        Ref<CFMutableDictionaryRef> d = mutableDictionary();
        CFDictionarySetValue(d.get(), CFSTR("CompressorInputValue"), numberWithDouble(in).get());
        CFDictionarySetValue(d.get(), CFSTR("CompressorOutputValue"), numberWithDouble(out).get());
        CFDictionarySetValue(d.get(), CFSTR("CompressorGRValue"), numberWithDouble(gr).get());
        NSNotificationCenter::defaultCenter().postNotificationName(CFSTR("CompressorLevels"), from,
                                                                   d.get());
    }
    void effect(const char* name, bool value) {
        Ref<CFMutableDictionaryRef> d = mutableDictionary();
        CFDictionarySetValue(d.get(), CFSTR("EffectName"), stringWithCString(name).get());
        CFDictionarySetValue(d.get(), CFSTR("Value"), value ? kCFBooleanTrue : kCFBooleanFalse);
        NSNotificationCenter::defaultCenter().postNotificationName(CFSTR("EffectChanged"), nullptr,
                                                                   d.get());
    }
    Ref<NSObject*> sender;
    QnCompressorDisplay* graph = nullptr;
};

TEST_F(CompressorGraphTest, ThresholdPlacesTheKneeAndRatioTheSlope) {
    ASSERT_NE(graph, nullptr);
    const double W = 160, H = 160;
    auto c = graph->curve();
    EXPECT_DOUBLE_EQ(c[1].x, W / 3 + 2) << "position 0 before any notification";
    knob("ThresholdKnob", 32);
    c = graph->curve();
    EXPECT_DOUBLE_EQ(c[1].x, W + 2);
    EXPECT_DOUBLE_EQ(c[2].y, c[1].y);
    knob("ThresholdKnob", 0);
    struct Row {
        int ratio;
        double slope;
    };
    for (Row r :
         {Row{0, H / W}, Row{14, 0.0}, Row{9, 0.25 * H / W}, Row{99, 0.0}, Row{-3, H / W}}) {
        knob("RatioKnob", r.ratio);
        c = graph->curve();
        EXPECT_NEAR((c[2].y - c[1].y) / (c[2].x - c[1].x), r.slope, 1e-12) << r.ratio;
    }
    EXPECT_EQ(c[0].x, 2);
    EXPECT_EQ(c[0].y, 30);
    EXPECT_EQ(c[3].y, 30);
}

TEST_F(CompressorGraphTest, MeterLevelsFromTheControllerOnly) {
    ASSERT_NE(graph, nullptr);
    ASSERT_NE(graph->inputMeter(), nullptr);
    ASSERT_NE(graph->outputMeter(), nullptr);
    ASSERT_NE(graph->grMeter(), nullptr);
    EXPECT_EQ(graph->grMeter()->type(), QnCompressorMeter::kGainReduction);
    levels(sender.get(), 0.1f, 0.1f, 0.1f);
    EXPECT_EQ(graph->inputMeter()->floatValue(), 0.5f) << "another sender is ignored";
    levels(controller.get(), 0.5f, 1.0f, 0.25f);
    EXPECT_NEAR(graph->inputMeter()->level(), 0.874571, 1e-6);
    EXPECT_DOUBLE_EQ(graph->outputMeter()->level(), 1.0);
    EXPECT_DOUBLE_EQ(graph->grMeter()->level(), 0.25);
    // A gain reduction of a quarter on the tall meter: its top quarter lit.
    const NSRect covered = graph->grMeter()->coveredRect(0.25);
    EXPECT_DOUBLE_EQ(covered.origin.y, 0);
    EXPECT_DOUBLE_EQ(covered.size.height, 120);
    // Input and output in dB (0, below 0 and NaN at -48 dB); the gain
    // reduction as it is; every level within 0..1.
    struct Row {
        float value;
        double level, gr;
    };
    for (Row r : {Row{0.001f, 0, double(0.001f)}, Row{0, 0, 0}, Row{-1, 0, 0}, Row{NAN, 0, 0},
                  Row{4, 1, 1}}) {
        levels(controller.get(), r.value, r.value, r.value);
        EXPECT_DOUBLE_EQ(graph->inputMeter()->level(), r.level) << r.value;
        EXPECT_DOUBLE_EQ(graph->outputMeter()->level(), r.level) << r.value;
        EXPECT_DOUBLE_EQ(graph->grMeter()->level(), r.gr) << r.value;
    }
}

TEST_F(CompressorGraphTest, CompressorOffEmptiesTheMetersAnotherEffectDoesNot) {
    ASSERT_NE(graph, nullptr);
    levels(controller.get(), 0.5f, 0.5f, 0.5f);
    effect("eq", false);
    EXPECT_EQ(graph->outputMeter()->floatValue(), 0.5f);
    effect("compressor", true);
    EXPECT_EQ(graph->outputMeter()->floatValue(), 0.5f);
    effect("compressor", false);
    EXPECT_EQ(graph->inputMeter()->floatValue(), 0.0f);
    EXPECT_EQ(graph->outputMeter()->floatValue(), 0.0f);
    EXPECT_EQ(graph->grMeter()->floatValue(), 0.0f);
}

// Switched on, the graph says in words that the unit has sent no levels
// until the controller's first levels come (another sender's do not
// count); off, or on again, it waits anew; the words are drawn, and go
// once levels come (the meters keep the value they had).
TEST_F(CompressorGraphTest, OnWithNoLevelsFromTheUnitItSaysSoUntilTheFirstCome) {
    ASSERT_NE(graph, nullptr);
    window->contentView()->addSubview(graph);
    EXPECT_FALSE(graph->awaitingLevels()) << "off: nothing awaited";
    effect("compressor", true);
    EXPECT_TRUE(graph->awaitingLevels());
    levels(sender.get(), 0.5f, 0.5f, 0.5f);
    EXPECT_TRUE(graph->awaitingLevels()) << "another sender's levels are not the unit's";
    // The words' pixels, in the caption's light blue, in the plot's upper
    // left (24 to 100 points right, 140 to 180 up in the graph).
    const NSRect r = windowRectOf(graph);
    auto words = [&] {
        pass();
        int n = 0;
        for (int x = 24; x < 100; ++x)
            for (int y = 140; y < 180; ++y) {
                const Pixel p = driver->pixel(int(r.origin.x) + x,
                                              int(window->size().height - (r.origin.y + y)));
                if (p.r > 120 && p.b > 180) ++n;
            }
        return n;
    };
    EXPECT_GT(words(), 40) << "the words are drawn";
    levels(controller.get(), 0.5f, 0.5f, 0.5f);
    EXPECT_FALSE(graph->awaitingLevels());
    EXPECT_EQ(words(), 0) << "the words go when the first levels come";
    effect("eq", true);
    EXPECT_FALSE(graph->awaitingLevels()) << "another effect changes nothing";
    effect("compressor", false);
    EXPECT_FALSE(graph->awaitingLevels());
    effect("compressor", true);
    EXPECT_TRUE(graph->awaitingLevels()) << "on again: waits anew";
    graph->setEnabled(false);
    EXPECT_FALSE(graph->awaitingLevels()) << "a faint graph at a rate without effects";
}

TEST_F(CompressorGraphTest, ADisabledGraphIgnoresLevelsAndItsMetersEmptyAfterOneDrawing) {
    ASSERT_NE(graph, nullptr);
    window->contentView()->addSubview(graph);
    levels(controller.get(), 0.5f, 0.5f, 0.5f);
    graph->setEnabled(false);
    EXPECT_FALSE(graph->isEnabled());
    levels(controller.get(), 1.0f, 1.0f, 1.0f);
    EXPECT_EQ(graph->inputMeter()->floatValue(), 0.5f);
    pass();
    EXPECT_EQ(graph->inputMeter()->floatValue(), 0.0f) << "the next drawing shows it empty";
}

// The curve's shape is filled in the calibrated colour (0, 0.44, 0.57),
// whole while the graph is enabled and at half opacity over the picture
// while it is disabled.
TEST_F(CompressorGraphTest, TheShapeIsFilledWholeWhenEnabledAndAtHalfOpacityWhenDisabled) {
    ASSERT_NE(graph, nullptr);
    window->contentView()->addSubview(graph);
    // Threshold and ratio at 0: the knee near x 55, the curve at x 100
    // runs at y 130, so (100, 40) lies inside the shape.
    const NSRect r = windowRectOf(graph);
    auto at = [&] {
        pass();
        return driver->pixel(int(r.origin.x + 100), int(window->size().height - (r.origin.y + 40)));
    };
    const Pixel on = at();
    EXPECT_EQ(on.r, 0);
    EXPECT_EQ(on.g, 112);
    EXPECT_EQ(on.b, 145);
    graph->setEnabled(false);
    const Pixel off = at();
    EXPECT_FALSE(off.r == on.r && off.g == on.g && off.b == on.b)
        << "half opacity lets the picture show through";
}

// Which part each kind of meter leaves dark at a quarter, tall and wide:
// the output meter fills up from the bottom, the input meter rightward
// from the left, every other kind down from the top or leftward from the
// right. A second drawing with no new value shows the same fill.
TEST_F(CompressorGraphTest, EachKindOfMeterCoversItsUnlitPartTallAndWide) {
    ASSERT_NE(graph, nullptr);
    struct Row {
        QnCompressorMeter* meter;
        bool tall;
        NSRect covered;
    };
    const Row rows[] = {
        {graph->inputMeter(), false, NSMakeRect(25, 0, 75, 20)},
        {graph->outputMeter(), false, NSMakeRect(0, 0, 75, 20)},
        {graph->grMeter(), false, NSMakeRect(0, 0, 75, 20)},
        {graph->inputMeter(), true, NSMakeRect(0, 0, 20, 75)},
        {graph->outputMeter(), true, NSMakeRect(0, 25, 20, 75)},
        {graph->grMeter(), true, NSMakeRect(0, 0, 20, 75)},
    };
    for (const Row& r : rows) {
        ASSERT_NE(r.meter, nullptr);
        r.meter->setFrame(r.tall ? NSMakeRect(0, 0, 20, 100) : NSMakeRect(0, 0, 100, 20));
        const NSRect c = r.meter->coveredRect(0.25);
        auto text = [](NSRect x) {
            std::ostringstream o;
            o << x.origin.x << "," << x.origin.y << " " << x.size.width << "x" << x.size.height;
            return o.str();
        };
        EXPECT_EQ(text(c), text(r.covered)) << r.meter->type() << (r.tall ? " tall" : " wide");
    }
    window->contentView()->addSubview(graph);
    levels(controller.get(), 0.5f, 0.5f, 0.5f);
    pass();
    const double first = graph->inputMeter()->level();
    pass();
    EXPECT_EQ(graph->inputMeter()->floatValue(), 0.5f) << "an enabled meter keeps its value";
    EXPECT_EQ(graph->inputMeter()->level(), first);
}

// Each meter as drawn in the window: its picture chosen by its shape
// (wide: the input picture; tall: the output and gain-reduction picture),
// and at one level the pixels its drawing darkens along its middle line:
// those of the unlit part and no others, compared with the same meter lit
// whole.
TEST_F(CompressorGraphTest, EachMeterDarkensItsUnlitPixels) {
    ASSERT_NE(graph, nullptr);
    window->contentView()->addSubview(graph);
    struct Row {
        QnCompressorMeter* meter;
        const char* picture;
        float level;
        double v; // the lit fraction the level gives
    };
    const Row rows[] = {
        {graph->inputMeter(), "COMP_Graph_INPUT", 0.5f, 20 * std::log10(0.5) / 48 + 1},
        {graph->outputMeter(), "COMP_Graph_OUTPUT_GR", 0.5f, 20 * std::log10(0.5) / 48 + 1},
        {graph->grMeter(), "COMP_Graph_OUTPUT_GR", 0.25f, 0.25},
    };
    for (const Row& r : rows) {
        ASSERT_NE(r.meter, nullptr);
        SCOPED_TRACE(r.picture);
        EXPECT_EQ(r.meter->image(), NSImage::imageNamed(std::string(r.picture)));
        const NSRect b = r.meter->bounds();
        const bool tall = b.size.height > b.size.width;
        const int length = int(tall ? b.size.height : b.size.width);
        // The window pixel at distance d along the middle line.
        auto sample = [&](int d) {
            const NSPoint p = tall ? NSMakePoint(b.size.width / 2, d + 0.5)
                                   : NSMakePoint(d + 0.5, b.size.height / 2);
            const NSPoint w = r.meter->convertPointToView(p, nullptr);
            return driver->pixel(int(w.x), int(window->size().height - w.y));
        };
        auto line = [&] {
            pass();
            std::vector<Pixel> out;
            for (int d = 0; d < length; ++d)
                out.push_back(sample(d));
            return out;
        };
        levels(controller.get(), 1.0f, 1.0f, 1.0f);
        const std::vector<Pixel> whole = line();
        levels(controller.get(), r.level, r.level, r.level);
        const std::vector<Pixel> lit = line();
        // The unlit part by the meter's rule: input rightward from the
        // left, output upward from the bottom, gain reduction downward
        // from the top.
        const double f = length * r.v;
        auto covered = [&](double d) {
            if (r.meter->type() == QnCompressorMeter::kGainReduction) return d < length - f;
            return d >= f;
        };
        int counted = 0;
        for (int d = 0; d < length; ++d) {
            const double mid = d + 0.5;
            if (std::fabs(mid - f) < 1.5 || std::fabs(mid - (length - f)) < 1.5) continue;
            const Pixel& a = whole[std::size_t(d)];
            const Pixel& c = lit[std::size_t(d)];
            const int before = a.r + a.g + a.b, after = c.r + c.g + c.b;
            if (covered(mid)) {
                if (before < 60) continue; // too dark to tell
                ++counted;
                EXPECT_LE(after, before * 0.3 + 3) << "darkened at " << d;
            } else {
                EXPECT_EQ(after, before) << "lit at " << d;
            }
        }
        EXPECT_GE(counted, int((1 - r.v) * length / 2)) << "the unlit part is seen";
    }
}

} // namespace
} // namespace uitest
