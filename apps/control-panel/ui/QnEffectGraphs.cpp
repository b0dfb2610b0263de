/*
 * Draws two effect graphs and feeds the compressor's meters. The EQ display turns the global EQ
 * knob indices into a 280-point dB response whenever "UpdateEqualizerGraph" is posted, and once at
 * init. drawRect then strokes those gains as one white line over the EQ picture. The compressor
 * display listens for its pane's threshold and ratio knobs, the controller's level notifications
 * and effect on/off changes, and fills a closed static curve from the knob positions. It pushes
 * each level into one of three child meters, found by name in initialize, so initialize must run
 * after the children are listed. Each meter maps its float value to a lit fraction and darkens the
 * rest of its picture.
 */
#include "apps/control-panel/ui/QnEffectGraphs.h"

#include "apps/control-panel/core/dsp/EqState.h"
#include "apps/control-panel/resources/EffectPictures.h"
#include "apps/control-panel/ui/QnLevelDisplay.h"
#include "apps/control-panel/ui/QnSingleChannel.h"

#include "platform/appkit/NSFont.h"
#include "platform/appkit/NSGraphics.h"
#include "platform/appkit/NSImage.h"
#include "platform/appkit/NSNotificationCenter.h"

#include <algorithm>
#include <cmath>
#include <complex>

using namespace hx::appkit;

HX_CLASS(QnEqualizerDisplay)
HX_METHOD(QnEqualizerDisplay, "initWithFrame:andTag:", initWithFrameAndTag)
HX_METHOD(QnEqualizerDisplay, "updateGraph:", updateGraph)

HX_CLASS(QnCompressorDisplay)
HX_METHOD(QnCompressorDisplay, "initWithFrame:andTag:", initWithFrameAndTag)
HX_METHOD(QnCompressorDisplay, "thresholdChanged:", thresholdChanged)
HX_METHOD(QnCompressorDisplay, "ratioChanged:", ratioChanged)
HX_METHOD(QnCompressorDisplay, "levelsChanged:", levelsChanged)
HX_METHOD(QnCompressorDisplay, "effectChanged:", effectChanged)

HX_CLASS(QnCompressorMeter)
HX_PANEL_OBJECT_NAME(QnCompressorMeter)
HX_METHOD(QnCompressorMeter, "setFloatValue:", setFloatValue)
HX_METHOD(QnCompressorMeter, "floatValue", floatValue)
HX_CLASS(QnInputCompMeter)
HX_CLASS(QnOutputCompMeter)
HX_CLASS(QnGrCompMeter)

const std::array<float, kGraphPoints> gFrequencies = {
    20.0f,    20.5f,    21.0f,    21.5f,    22.1f,    22.6f,    23.2f,    23.8f,    24.4f,
    25.0f,    25.6f,    26.3f,    26.9f,    27.6f,    28.3f,    29.0f,    29.7f,    30.5f,
    31.2f,    32.0f,    32.8f,    33.6f,    34.5f,    35.3f,    36.2f,    37.1f,    38.1f,
    39.0f,    40.0f,    41.0f,    42.0f,    43.1f,    44.2f,    45.3f,    46.4f,    47.6f,
    48.8f,    50.0f,    51.2f,    52.5f,    53.8f,    55.2f,    56.6f,    58.0f,    60.0f,
    60.9f,    62.5f,    64.0f,    65.6f,    67.3f,    69.0f,    70.0f,    72.5f,    74.3f,
    76.2f,    78.1f,    80.0f,    82.0f,    84.1f,    86.2f,    88.3f,    90.0f,    92.8f,
    95.2f,    97.5f,    100.0f,   102.5f,   105.1f,   107.7f,   110.4f,   113.2f,   116.0f,
    118.9f,   121.9f,   125.0f,   128.1f,   131.3f,   134.6f,   138.0f,   141.4f,   145.0f,
    150.0f,   152.3f,   156.1f,   160.1f,   164.1f,   168.2f,   172.4f,   175.0f,   181.1f,
    185.7f,   190.3f,   195.1f,   200.0f,   205.0f,   210.2f,   215.4f,   220.8f,   225.0f,
    232.0f,   237.8f,   243.8f,   250.0f,   256.2f,   262.6f,   269.2f,   275.9f,   282.9f,
    289.9f,   300.0f,   304.7f,   312.3f,   320.1f,   328.2f,   336.4f,   344.8f,   350.0f,
    362.3f,   371.4f,   380.7f,   390.3f,   400.0f,   410.1f,   420.3f,   430.9f,   441.7f,
    450.0f,   464.1f,   475.7f,   487.7f,   500.0f,   512.4f,   525.3f,   538.4f,   551.9f,
    565.8f,   580.0f,   600.0f,   609.4f,   624.7f,   640.3f,   656.4f,   672.8f,   689.7f,
    700.0f,   724.7f,   742.9f,   761.5f,   780.6f,   800.0f,   820.2f,   850.0f,   861.9f,
    883.5f,   900.0f,   928.3f,   950.0f,   975.4f,   1000.0f,  1025.0f,  1050.7f,  1077.0f,
    1100.0f,  1131.7f,  1160.0f,  1200.0f,  1218.9f,  1249.5f,  1280.8f,  1300.0f,  1345.8f,
    1379.6f,  1400.0f,  1449.6f,  1500.0f,  1523.2f,  1561.4f,  1600.0f,  1640.6f,  1700.0f,
    1723.9f,  1767.1f,  1800.0f,  1856.8f,  1900.0f,  1951.1f,  2000.0f,  2050.1f,  2101.5f,
    2154.2f,  2200.0f,  2263.6f,  2320.3f,  2400.0f,  2438.1f,  2499.2f,  2561.9f,  2600.0f,
    2691.9f,  2759.4f,  2800.0f,  2899.5f,  3000.0f,  3046.7f,  3123.0f,  3200.0f,  3281.6f,
    3400.0f,  3448.2f,  3534.6f,  3600.0f,  3714.0f,  3800.0f,  3902.6f,  4000.0f,  4100.7f,
    4203.5f,  4308.9f,  4416.9f,  4500.0f,  4641.1f,  4757.4f,  4876.7f,  5000.0f,  5124.3f,
    5252.7f,  5384.4f,  5500.0f,  5657.7f,  5799.6f,  6000.0f,  6094.0f,  6246.7f,  6403.3f,
    6500.0f,  6728.4f,  6897.1f,  7000.0f,  7247.2f,  7500.0f,  7615.1f,  7806.0f,  8000.0f,
    8202.3f,  8407.9f,  8618.6f,  8834.7f,  9000.0f,  9283.2f,  9515.9f,  9754.4f,  10000.0f,
    10249.6f, 10506.5f, 10769.9f, 11000.0f, 11316.7f, 11600.3f, 12000.0f, 12189.2f, 12494.8f,
    12808.0f, 13000.0f, 13458.2f, 13795.6f, 14000.0f, 14495.9f, 15000.0f, 15231.8f, 15613.6f,
    16000.0f, 16406.2f, 17000.0f, 17239.1f, 17671.2f, 18000.0f, 18568.3f, 19033.8f, 19510.9f,
    20002.1f};

namespace {

using namespace hx::panel;

// Kept in double so that omega multiplies in double precision before rounding each result to
// float.
constexpr double kTwoPi = 6.283185307179586;

// An out-of-range index snaps to the nearest end, e.g. -3 reads table[0] and N+5 reads table[N-1];
// N must be at least 1.
template <class T, std::size_t N> T clamped(const std::array<T, N>& table, std::int32_t index) {
    return table[std::size_t(std::clamp<std::int32_t>(index, 0, std::int32_t(N) - 1))];
}

// One band's level in dB at w from numerator and denominator, both
// complex; negated for a cut.
float bandLevel(float re, float im, bool cut) {
    // The magnitude is 20·log10|H|, e.g. |H| = 2 gives 6.02 dB. Each band is built with the
    // absolute gain, so it is always a boost shape; negating it mirrors the curve about 0 dB for a
    // cut.
    const float level = 20.0f * std::log10(std::sqrt(re * re + im * im));
    return cut ? -level : level;
}

// Slopes of the curve right of the knee per ratio position.
constexpr std::array<double, 16> kRatioCoeffs = {
    1.0,       1.0 / 1.1, 1.0 / 1.3, 1.0 / 1.5, 1.0 / 1.7, 0.5,    0.4, 1.0 / 3.0,
    1.0 / 3.5, 0.25,      0.2,       1.0 / 6.0, 0.125,     0.0625, 0.0, 0.0};

} // namespace

// ---- EQ graph

QnEqualizerDisplay::~QnEqualizerDisplay() {
    // Taken off every notification name, so the centre no longer calls into a destroyed view.
    NSNotificationCenter::defaultCenter().removeObserver(this);
}

bool QnEqualizerDisplay::initWithFrameAndTag(NSRect frame, NSInteger tag) {
    if (!QnPopulatedImageView::initWithFrameAndTag(frame, tag)) return false;
    // Registered before the lookup below so that the "EQ_Graph" name can resolve.
    hx::panel::registerEffectPictures();
    setImage(NSImage::imageNamed(std::string("EQ_Graph")));
    // The plot area inside the picture, in view coordinates; pointAt maps the curve into this
    // rectangle.
    _drawRect = NSMakeRect(79, 31, 275, 112);
    // With a null object, a post from any sender triggers a recompute.
    NSNotificationCenter::defaultCenter().addObserver(
        this, "updateGraph:", CFSTR("UpdateEqualizerGraph"), nullptr);
    // Computed once now, so the first draw already shows the current EQ settings.
    updateGraph(nullptr);
    return true;
}

void QnEqualizerDisplay::updateGraph(id) {
    // Each product of the double constant with a frequency rounded to
    // single precision.
    auto omega = [](float hz) { return float(kTwoPi * double(hz)); };
    // Each gain is looked up from the global knob index; its sign later picks boost or cut for
    // that band.
    const float gL = float(clamped(gain_db_tbl, gEqLGain));
    const float gM = float(clamped(gain_db_tbl, gEqMGain));
    const float gH = float(clamped(gain_db_tbl, gEqHGain));
    // Linear gain of the absolute dB value, e.g. gL = -6 gives GL ≈ 1.995, drawn as a cut by
    // bandLevel.
    const float GL = std::pow(10.0f, std::fabs(gL) / 20.0f);
    const float GM = std::pow(10.0f, std::fabs(gM) / 20.0f);
    const float GH = std::pow(10.0f, std::fabs(gH) / 20.0f);
    const float wL = omega(clamped(freq_table, gEqLFreq));
    const float wH = omega(clamped(freq_table, gEqHFreq));
    const float w0 = omega(clamped(freq_table, gEqMFreq));
    // The mid band's width term is the centre frequency times the q_tbl entry.
    const float b = w0 * clamped(q_tbl, gEqMQ);
    for (int i = 0; i < kGraphPoints; ++i) {
        const float w = omega(gFrequencies[std::size_t(i)]);
        const float w2 = w * w;
        // Low shelf.
        const float dl = wL * wL + w2;
        // Low shelf: as w goes to 0, lowRe tends to GL and lowIm to 0, giving the full |gL|; as w
        // grows, lowRe tends to 1, i.e. 0 dB. At w = wL the result is ((GL+1)/2, (1-GL)/2).
        const float lowRe = (GL * wL * wL + w2) / dl;
        const float lowIm = (w * wL - GL * wL * w) / dl;
        // High shelf.
        const float dh = wH * wH + w2;
        // High shelf, the mirror case: lowRe's role is taken by highRe, which is 1 near 0 Hz and
        // tends to GH at high w.
        const float highRe = (wH * wH + GH * w2) / dh;
        const float highIm = (GH * w * wH - wH * w) / dh;
        // Mid band.
        const float d = w0 * w0 - w2;
        // At w = w0, d is 0 and dm = b²w², so midRe = GM and midIm = 0: the full mid gain at the
        // centre. Far from w0, d² dominates and the band goes to 0 dB.
        const float dm = d * d + b * b * w2;
        const float midRe = (d * d + GM * b * b * w2) / dm;
        const float midIm = (GM * b * w * d - d * b * w) / dm;
        float sum = bandLevel(lowRe, lowIm, gL < 0) + bandLevel(midRe, midIm, gM < 0) +
                    bandLevel(highRe, highIm, gH < 0);
        // Clamped to ±15 dB, the span that pointAt scales to the plot height.
        if (sum > 15.0f) sum = 15.0f;
        if (sum < -15.0f) sum = -15.0f;
        _gains[std::size_t(i)] = sum;
    }
    // Only marks the view dirty; the path is rebuilt from _gains in drawRect.
    setNeedsDisplay(true);
}

void QnEqualizerDisplay::setEnabled(bool enabled) {
    // Both the image view itself and the populated base are told, so either one's enabled state
    // follows.
    NSImageView::setEnabled(enabled);
    QnPopulatedImageView::setEnabled(enabled);
}

NSPoint QnEqualizerDisplay::pointAt(int i) const {
    const NSRect& p = _drawRect;
    // Each dB is (height-1)/30 points, and 0 dB sits at mid-height. With the 112-point plot, s =
    // 3.7, so +15 dB lands at 31 + 56 + 55.5 = 142.5, inside the plot's top edge at 143.
    const double s = (p.size.height - 1) / 30;
    // The x step is width/279, so point 279, the last, lands exactly at the plot's right edge.
    return NSMakePoint(p.origin.x + i * (p.size.width / 279),
                       _gains[std::size_t(i)] * s + p.size.height / 2 + p.origin.y);
}

void QnEqualizerDisplay::drawRect(NSRect dirtyRect) {
    // The base picture is drawn first; the curve is stroked over it.
    QnPopulatedImageView::drawRect(dirtyRect);
    Ref<NSBezierPath*> path = NSBezierPath::bezierPath();
    path->setLineWidth(1.8);
    NSColor::whiteColor()->set();
    path->moveToPoint(pointAt(0));
    for (int i = 1; i < kGraphPoints; ++i)
        path->lineToPoint(pointAt(i));
    path->stroke();
}

// ---- Compressor graph

QnCompressorDisplay::~QnCompressorDisplay() {
    NSNotificationCenter::defaultCenter().removeObserver(this);
}

bool QnCompressorDisplay::initWithFrameAndTag(NSRect frame, NSInteger tag) {
    // No observers here: they need the pane number and the children, so they wait for initialize.
    if (!QnPopulatedImageView::initWithFrameAndTag(frame, tag)) return false;
    hx::panel::registerEffectPictures();
    return true;
}

void QnCompressorDisplay::initialize() {
    NSNotificationCenter& centre = NSNotificationCenter::defaultCenter();
    // Tags carry the pane number times 32, e.g. tag 70 gives pane 2 and listens for
    // "ThresholdKnob_2".
    const int pane = int(tag() / 32);
    centre.addObserver(this, "thresholdChanged:",
                       stringWithFormat("%@_%d", CFSTR("ThresholdKnob"), pane).get(), nullptr);
    centre.addObserver(
        this, "ratioChanged:", stringWithFormat("%@_%d", CFSTR("RatioKnob"), pane).get(), nullptr);
    // Only the controller's levels: another sender's are not the poll's.
    if (delegate())
        centre.addObserver(this, "levelsChanged:", CFSTR("CompressorLevels"), delegate());
    // A null object: on/off changes from any sender are heard, then filtered by effect name.
    centre.addObserver(this, "effectChanged:", CFSTR("EffectChanged"), nullptr);
    // Found by name among the listed children; any may be null, and every use checks for that.
    _inputMeter = panel::child<QnCompressorMeter>(this, "inputCompressorMeter");
    _outputMeter = panel::child<QnCompressorMeter>(this, "outputCompressorMeter");
    _grMeter = panel::child<QnCompressorMeter>(this, "gainCompressorMeter");
    // Knobs made before the graph posted their starting positions before it
    // listened: it starts from where they stand, so knee and slope match
    // the knobs before the first move.
    takeKnobPositions();
}

void QnCompressorDisplay::takeKnobPositions() {
    // Knobs are looked up by name in the superview; a missing knob leaves its value as it was.
    if (auto* pane = objectAs<QnPopulatedImageView>(superview())) {
        if (auto* k = objectAs<NSControl>(pane->objectWithNameText(CFSTR("ThresholdKnob"))))
            _threshold = k->intValue();
        if (auto* k = objectAs<NSControl>(pane->objectWithNameText(CFSTR("RatioKnob"))))
            _ratio = k->intValue();
    }
    setNeedsDisplay(true);
}

// The pane restores its children in their order, the knobs before the
// graph: the knee and slope follow the restored knobs, as after a move.
void QnCompressorDisplay::readPrefsFrom(CFDictionaryRef store) {
    QnPopulatedImageView::readPrefsFrom(store);
    takeKnobPositions();
}

namespace {
// The knob's position: the notification's object's integer value.
std::int32_t knobPosition(id notification) {
    auto* n = objectAs<NSNotification>(notification);
    // Anything that is not a notification counts as position 0.
    return n ? hx::appkit::performSelector(n->object(), "intValue").intValue() : 0;
}
} // namespace

void QnCompressorDisplay::thresholdChanged(id notification) {
    _threshold = knobPosition(notification);
    setNeedsDisplay(true);
}

void QnCompressorDisplay::ratioChanged(id notification) {
    _ratio = knobPosition(notification);
    setNeedsDisplay(true);
}

void QnCompressorDisplay::levelsChanged(id notification) {
    // A disabled graph ignores levels, so its meters and waiting text stay as they are.
    if (!isEnabled()) return;
    auto* n = objectAs<NSNotification>(notification);
    CFDictionaryRef info = n ? n->userInfo() : nullptr;
    if (!info) return;
    // The first levels after switching on trigger a redraw that clears the waiting text.
    if (!_levelsHeard) setNeedsDisplay(true);
    _levelsHeard = true;
    // Maps each userInfo key to the meter it drives; a missing meter is skipped.
    const std::pair<const char*, QnCompressorMeter*> meters[] = {
        {"CompressorInputValue", _inputMeter},
        {"CompressorOutputValue", _outputMeter},
        {"CompressorGRValue", _grMeter}};
    for (const auto& [key, meter] : meters)
        if (meter) meter->setFloatValue(hx::appkit::floatValue(panel::member(info, key)));
}

void QnCompressorDisplay::effectChanged(id notification) {
    auto* n = objectAs<NSNotification>(notification);
    CFDictionaryRef info = n ? n->userInfo() : nullptr;
    if (!info) return;
    // Only the compressor's on/off is heard; other effects' notifications return here.
    if (utf8String(panel::member(info, "EffectName")) != "compressor") return;
    const bool on = boolValue(panel::member(info, "Value"));
    if (on != _compressorOn) setNeedsDisplay(true);
    // Switching on resets the flag, so the waiting text shows until the next levels arrive.
    if (on && !_compressorOn) _levelsHeard = false;
    _compressorOn = on;
    if (on) return;
    // Switching off zeroes every meter, so no stale levels remain lit.
    for (QnCompressorMeter* m : {_inputMeter, _outputMeter, _grMeter})
        if (m) m->setFloatValue(0);
}

// Enabling reaches the image view itself too, so the graph's own state
// follows its pane's.
void QnCompressorDisplay::setEnabled(bool enabled) {
    // Both the image view and the populated base are told, and a redraw follows because drawRect
    // dims by isEnabled.
    NSImageView::setEnabled(enabled);
    QnPopulatedImageView::setEnabled(enabled);
    setNeedsDisplay(true);
}

std::array<NSPoint, 4> QnCompressorDisplay::curve() const {
    const NSRect r = bounds();
    // W and H are the plot's size after the picture's margins, and the threshold maps across W.
    // For example, with W = 192 and threshold 8, xT = 4·24 + 2 = 98.
    const double W = r.size.width - 85, H = r.size.height - 35;
    // The ratio is clamped to 0..15, e.g. position 5 gives a slope of 0.5 and positions 14 and 15
    // give a flat line.
    const double slope = kRatioCoeffs[std::size_t(std::clamp(_ratio, 0, 15))];
    const double xT = (W / 48) * (16 + _threshold) + 2;
    // The knee sits on a line of slope H/W; above it the rise is scaled by the ratio's slope.
    const double yT = (H / W) * xT + 30;
    const double xE = W + 2;
    const double yE = yT + (xE - xT) * (H / W) * slope;
    // The last two points share x = xE, so closing the path fills the area down to y = 30.
    return {NSMakePoint(2, 30), NSMakePoint(xT, yT), NSMakePoint(xE, yE), NSMakePoint(xE, 30)};
}

void QnCompressorDisplay::drawRect(NSRect) {
    // Half opacity when disabled, applied to both the picture and the fill, since isDimmed is off.
    const double opacity = isEnabled() ? 1.0 : 0.5;
    if (NSImage* graph = NSImage::imageNamed(std::string("COMP_Graph")))
        graph->drawInRect(NSMakeRect(0, 0, frame().size.width, frame().size.height), NSZeroRect,
                          NSCompositeSourceOver, opacity, true, nullptr);
    const std::array<NSPoint, 4> c = curve();
    Ref<NSBezierPath*> path = NSBezierPath::bezierPath();
    path->moveToPoint(c[0]);
    for (int i = 1; i < 4; ++i)
        path->lineToPoint(c[std::size_t(i)]);
    path->closePath();
    NSColor::colorWithCalibratedRed(0, 0.44, 0.57, opacity)->set();
    path->fill();
    // On, with no levels from the unit yet: said in the plot's upper left,
    // above the curve wherever the knobs stand, clear of the scale's figures.
    if (awaitingLevels()) {
        Ref<CFDictionaryRef> attributes = textAttributes(
            NSFont::fontWithName(CFSTR("Arial"), kNoLevelsTextSize), panel::captionColour().get());
        for (std::size_t i = 0; i < 2; ++i) {
            Ref<CFStringRef> line = stringWithUTF8(kNoLevelsLines[i]);
            drawStringAtPoint(line.get(), NSMakePoint(24, 162 - 13 * double(i)), attributes.get());
        }
    }
}

// ---- Meters

bool QnCompressorMeter::initWithFrame(NSRect frame) {
    if (!NSImageView::initWithFrame(frame)) return false;
    hx::panel::registerEffectPictures();
    // A meter taller than it is wide gets the vertical picture; otherwise it gets the horizontal
    // input picture.
    NSImage* picture = NSImage::imageNamed(std::string(
        frame.size.height > frame.size.width ? "COMP_Graph_OUTPUT_GR" : "COMP_Graph_INPUT"));
    setImage(picture);
    // The frame is resized to the picture at origin 0,0; without a picture the given frame stays.
    if (picture) setFrame(NSMakeRect(0, 0, picture->size().width, picture->size().height));
    _floatValue = 0.5f;
    return true;
}

bool QnInputCompMeter::initWithFrame(NSRect frame) {
    if (!QnCompressorMeter::initWithFrame(frame)) return false;
    // Each subclass sets its type after the base init, which leaves kInput.
    _type = kInput;
    return true;
}

bool QnOutputCompMeter::initWithFrame(NSRect frame) {
    if (!QnCompressorMeter::initWithFrame(frame)) return false;
    _type = kOutput;
    return true;
}

bool QnGrCompMeter::initWithFrame(NSRect frame) {
    if (!QnCompressorMeter::initWithFrame(frame)) return false;
    _type = kGainReduction;
    return true;
}

void QnCompressorMeter::setFloatValue(float value) {
    _floatValue = value;
    setNeedsDisplay(true);
}

double QnCompressorMeter::level() const {
    const double f = _floatValue;
    double v;
    if (_type == kGainReduction) {
        // A gain-reduction value is used directly as the fraction; NaN reads as 0.
        v = std::isnan(f) ? 0 : f;
    } else {
        // 0, below 0 and NaN count as -48 dB.
        const double db = f > 0 ? std::max(20 * std::log10(f), -48.0) : -48.0;
        v = db / 48 + 1;
    }
    return std::clamp(v, 0.0, 1.0);
}

NSRect QnCompressorMeter::coveredRect(double v) const {
    const NSRect b = bounds();
    // Vertical meters: with height 100 and v = 0.25, an output meter covers y 25..100 and a
    // gain-reduction meter covers y 0..75.
    if (b.size.height > b.size.width) {
        const double f = b.size.height * v;
        if (_type == kOutput)
            return NSMakeRect(b.origin.x, b.origin.y + f, b.size.width, b.size.height - f);
        return NSMakeRect(b.origin.x, b.origin.y, b.size.width, b.size.height - f);
    }
    const double f = b.size.width * v;
    // Horizontal input meters cover from x + f to the right edge; others cover from the left edge.
    if (_type == kInput)
        return NSMakeRect(b.origin.x + f, b.origin.y, b.size.width - f, b.size.height);
    return NSMakeRect(b.origin.x, b.origin.y, b.size.width - f, b.size.height);
}

void QnCompressorMeter::drawRect(NSRect dirtyRect) {
    NSImageView::drawRect(dirtyRect);
    // The level is taken before a disabled meter's value is zeroed, so this draw uses the old
    // value and later draws use 0.
    const double v = level();
    if (!isEnabled()) _floatValue = 0;
    // The darkening is 80 % black, composited over the picture.
    NSColor::blackColor()->colorWithAlphaComponent(0.8)->set();
    NSRectFillUsingOperation(coveredRect(v), NSCompositeSourceOver);
}
