/*
 * Draws a row of 13 select bars, each with an off and an on picture at a fixed x position and
 * width. Each bar's status word combines a shown bit and an on bit. setOnForBar turns bars on or
 * off, and setLinkedForPair swaps a pair's linked bar for its two single bars. drawRect paints
 * shown bars that are off first and shown bars that are on over them. The status words are saved
 * and restored one key per bar.
 */
#include "apps/control-panel/ui/QnDynSelectBar.h"

#include "apps/control-panel/resources/MixerPictures.h"

#include "platform/appkit/NSGraphics.h"
#include "platform/appkit/NSImage.h"

#include <cstdio>

using namespace hx::appkit;

HX_CLASS(QnDynSelectBar)
HX_METHOD(QnDynSelectBar, "initWithFrame:andTag:", initWithFrameAndTag)
HX_METHOD(QnDynSelectBar, "setOn:forBar:", setOnForBar)
HX_METHOD(QnDynSelectBar, "setVisible:forBar:", setVisibleForBar)
HX_METHOD(QnDynSelectBar, "setLinked:forPair:", setLinkedForPair)

namespace {

// The three tables run in parallel: indices 0 to 7 are single bars, 8 to 11 are linked bars and 12
// is the master bar.
constexpr const char* kBarNames[QnDynSelectBar::kBars] = {
    "digital1",       "digital2",         "analog1",   "analog2",         "analog3",
    "analog4",        "computer1",        "computer2", "digital12Linked", "analog12Linked",
    "analog34Linked", "computer12Linked", "master"};
constexpr double kBarX[QnDynSelectBar::kBars] = {0,   69, 141, 210, 253, 253, 253,
                                                 253, 35, 176, 253, 253, 253};
constexpr double kBarWidth[QnDynSelectBar::kBars] = {256, 187, 115, 46, 33,  102, 189,
                                                     258, 221, 80,  68, 225, 640};

bool validBar(std::int32_t bar) {
    return bar >= 0 && bar < QnDynSelectBar::kBars;
}

} // namespace

// Joins the bar's name with its state, so bar 2 turned on gives "analog1On". The bar must be in
// range, because the index is not checked.
std::string QnDynSelectBar::pictureName(int bar, bool on) {
    return std::string(kBarNames[bar]) + (on ? "On" : "Off");
}

const std::array<QnDynSelectBar::Bar, QnDynSelectBar::kBars>& QnDynSelectBar::bars() {
    // Built once on first use; a picture that is not found stays null, and drawRect skips it.
    static const std::array<Bar, kBars> table = [] {
        hx::panel::registerMixerPictures();
        std::array<Bar, kBars> t{};
        for (int i = 0; i < kBars; ++i)
            t[std::size_t(i)] =
                Bar{NSImage::imageNamed(pictureName(i, false)),
                    NSImage::imageNamed(pictureName(i, true)), kBarX[i], kBarWidth[i]};
        return t;
    }();
    return table;
}

bool QnDynSelectBar::initWithFrameAndTag(NSRect frame, NSInteger tag) {
    if (!QnPopulatedImageView::initWithFrameAndTag(frame, tag)) return false;
    for (int i = 0; i < kBars; ++i)
        _barsStatus[std::size_t(i)] = i >= 8 && i <= 11 ? 0 : kShown;
    return true;
}

void QnDynSelectBar::setOnForBar(bool on, std::int32_t bar) {
    if (bar != -1 && !validBar(bar)) {
        NSLog("Select bar %d does not exist; ignored", bar);
        return;
    }
    // Bar -1 turns every bar off. Turning a bar on first turns all bars off, so it is the only lit
    // bar; turning a bar off affects only that bar.
    if (bar == -1 || on)
        for (std::int32_t& s : _barsStatus)
            s &= ~kOn;
    if (bar != -1) {
        std::int32_t& s = _barsStatus[std::size_t(bar)];
        s = on ? (s | kOn) : (s & ~kOn);
    }
    setNeedsDisplay(true);
}

void QnDynSelectBar::setVisibleForBar(bool shown, std::int32_t bar) {
    if (!validBar(bar)) {
        NSLog("Select bar %d does not exist; ignored", bar);
        return;
    }
    std::int32_t& s = _barsStatus[std::size_t(bar)];
    s = shown ? (s | kShown) : (s & ~kShown);
    setNeedsDisplay(true);
}

void QnDynSelectBar::setLinkedForPair(bool linked, std::int32_t pair) {
    if (pair < 0 || pair > 3) {
        NSLog("Select pair %d does not exist; ignored", pair);
        return;
    }
    // Pair p shows bar 8+p and hides bars 2p and 2p+1 when linked, and does the reverse when
    // unlinked. Pair 1 linked shows bar 9 and hides bars 2 and 3.
    setVisibleForBar(linked, 8 + pair);
    setVisibleForBar(!linked, 2 * pair);
    setVisibleForBar(!linked, 2 * pair + 1);
}

void QnDynSelectBar::setEnabled(bool enabled) {
    // While disabled, bars that are on still draw in the second pass but with their off picture.
    _enabled = enabled;
    setNeedsDisplay(true);
}

void QnDynSelectBar::drawRect(NSRect) {
    const std::array<Bar, kBars>& t = bars();
    const NSRect b = bounds();
    for (int pass = 0; pass < 2; ++pass)
        for (std::size_t i = 0; i < std::size_t(kBars); ++i) {
            const std::int32_t s = _barsStatus[i];
            // Pass 0 draws shown bars that are off and pass 1 draws shown bars that are on, so lit
            // bars end up over any bars they overlap. Each bar spans the full height of the
            // bounds.
            if (!(s & kShown) || bool(s & kOn) != (pass == 1)) continue;
            NSImage* pic = pass == 1 && _enabled ? t[i].on : t[i].off;
            if (pic)
                pic->drawInRect(NSMakeRect(t[i].x, b.origin.y, t[i].width, b.size.height),
                                NSZeroRect, NSCompositeSourceOver, 1.0, true, nullptr);
        }
}

void QnDynSelectBar::savePrefsTo(CFMutableDictionaryRef store) {
    QnPopulatedImageView::savePrefsTo(store);
    if (!store) return;
    Ref<CFMutableDictionaryRef> d(CFDictionaryCreateMutable(
        nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
    for (int i = 0; i < kBars; ++i) {
        char key[16];
        // Keys run from "Bar0Status" to "Bar12Status"; the longest is 11 characters, which fits
        // the 16-byte buffer.
        std::snprintf(key, sizeof key, "Bar%dStatus", i);
        CFDictionarySetValue(d, stringWithCString(key).get(),
                             numberWithInt(_barsStatus[std::size_t(i)]).get());
    }
    CFDictionarySetValue(store, panel::tagKey(tag()).get(), d.get());
}

void QnDynSelectBar::readPrefsFrom(CFDictionaryRef store) {
    if (CFDictionaryRef d = panel::prefsFor(store, tag()))
        for (int i = 0; i < kBars; ++i) {
            char key[16];
            std::snprintf(key, sizeof key, "Bar%dStatus", i);
            std::optional<double> v = panel::prefNumber(d, key);
            // A missing value, or one outside the 32-bit range, keeps the current status. Any
            // other value is truncated toward zero and stored with all its bits as they are.
            if (v && *v >= -2147483648.0 && *v <= 2147483647.0)
                _barsStatus[std::size_t(i)] = std::int32_t(*v);
        }
    QnPopulatedImageView::readPrefsFrom(store);
}
