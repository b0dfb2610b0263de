/*
 * Builds and runs the mixer pane. Once the base view has loaded its content, addContentAtDepth
 * builds up to four channel pairs from the bundled channel list, then finds the named children and
 * keeps pointers to them, and seeds the stored master values from the controls. setEnabled starts
 * or stops a repeating timer that asks the delegate to refresh levels, and setMode shows, hides
 * and enables parts for modes 0 and 1. The master knobs report to the delegate as a float and a
 * 16-bit fixed value, and each shows a read-out that a timer hides again. The two effect groups'
 * activation decides what is dimmed and whether drawRect writes the "no effects" line.
 */
#include "apps/control-panel/ui/QnMixerPane.h"

#include "apps/control-panel/resources/MixerPictures.h"
#include "apps/control-panel/ui/QnChannelPair.h"
#include "apps/control-panel/ui/QnDynSelectBar.h"
#include "apps/control-panel/ui/QnEffectsSwitcherGroup.h"
#include "apps/control-panel/ui/QnKnob.h"
#include "apps/control-panel/ui/QnLevelDisplay.h"
#include "apps/control-panel/ui/QnMasterChannels.h"
#include "apps/control-panel/ui/QnMonMix.h"
#include "apps/control-panel/ui/QnSingleChannel.h"

#include "platform/appkit/NSBundle.h"
#include "platform/appkit/NSFont.h"
#include "platform/appkit/NSGraphics.h"
#include "platform/appkit/NSImage.h"
#include "platform/appkit/NSTimer.h"

#include <cmath>

using namespace hx::appkit;

// The selector names registered here are the ones reached by name elsewhere in this file, such as
// "refreshLevels:" for the level timer and "hideSendDisplay:" and "hideReturnDisplay:" for the
// read-out timers, so they must stay listed.
HX_CLASS(QnHX5100MixerPane)
HX_CLASS_METHOD(QnHX5100MixerPane, "initiallyAttached", initiallyAttached)
HX_METHOD(QnHX5100MixerPane, "initWithFrame:andTag:", initWithFrameAndTag)
HX_METHOD(QnHX5100MixerPane, "initWithFrame:andContent:", initWithFrameAndContent)
HX_METHOD(QnHX5100MixerPane, "createChannels", createChannels)
HX_METHOD(QnHX5100MixerPane, "refreshLevels:", refreshLevels)
HX_METHOD(QnHX5100MixerPane, "setMode:", setMode)
HX_METHOD(QnHX5100MixerPane, "mode", mode)
HX_METHOD(QnHX5100MixerPane, "masterSend:", masterSend)
HX_METHOD(QnHX5100MixerPane, "masterReturn:", masterReturn)
HX_METHOD(QnHX5100MixerPane, "hideSendDisplay:", hideSendDisplay)
HX_METHOD(QnHX5100MixerPane, "hideReturnDisplay:", hideReturnDisplay)
HX_METHOD(QnHX5100MixerPane, "setMonMixValue:", setMonMixValue)
HX_METHOD(QnHX5100MixerPane, "doMonMixSlider:", doMonMixSlider)
HX_METHOD(QnHX5100MixerPane, "setDynamicPositionAt:to:", setDynamicPositionAtTo)
HX_METHOD(QnHX5100MixerPane, "setDynamicSelectBar:to:", setDynamicSelectBarTo)
HX_METHOD(QnHX5100MixerPane, "setProductID:", setProductID)
HX_METHOD(QnHX5100MixerPane, "productID", productID)
HX_METHOD(QnHX5100MixerPane, "gotoSettings:", gotoSettings)
HX_METHOD(QnHX5100MixerPane, "digital12CP", digital12CP)
HX_METHOD(QnHX5100MixerPane, "analog12CP", analog12CP)
HX_METHOD(QnHX5100MixerPane, "computer12CP", computer12CP)
HX_METHOD(QnHX5100MixerPane, "computer34CP", computer34CP)
HX_METHOD(QnHX5100MixerPane, "masterChannel", masterChannel)
HX_METHOD(QnHX5100MixerPane, "monMixView", monMixView)
HX_METHOD(QnHX5100MixerPane, "statusDisplay", statusDisplay)
HX_METHOD(QnHX5100MixerPane, "reverbGroup", reverbGroup)
HX_METHOD(QnHX5100MixerPane, "dynamicsGroup", dynamicsGroup)
HX_METHOD(QnHX5100MixerPane, "lineOutputsRoutingGroup", lineOutputsRoutingGroup)
HX_METHOD(QnHX5100MixerPane, "digitalOutputsRoutingGroup", digitalOutputsRoutingGroup)
HX_METHOD(QnHX5100MixerPane, "digitalOutputsFormatGroup", digitalOutputsFormatGroup)
HX_METHOD(QnHX5100MixerPane, "soloMode", soloMode)
HX_METHOD(QnHX5100MixerPane, "setSoloMode:", setSoloMode)
HX_METHOD(QnHX5100MixerPane, "masterFaderValue", masterFaderValue)
HX_METHOD(QnHX5100MixerPane, "setMasterFaderValue:", setMasterFaderValue)
HX_METHOD(QnHX5100MixerPane, "masterSendValue", masterSendValue)
HX_METHOD(QnHX5100MixerPane, "setMasterSendValue:", setMasterSendValue)
HX_METHOD(QnHX5100MixerPane, "masterReturnValue", masterReturnValue)
HX_METHOD(QnHX5100MixerPane, "setMasterReturnValue:", setMasterReturnValue)

namespace {

// Entries in the channel list past this count are logged and not built.
constexpr int kMaxPairs = 4;

// Hands back v only when it is non-null and really a CFDictionary; any other type gives nullptr,
// so a wrong-typed plist value is treated like a missing one.
CFDictionaryRef dictionaryOf(CFTypeRef v) {
    return v && CFGetTypeID(v) == CFDictionaryGetTypeID() ? static_cast<CFDictionaryRef>(v)
                                                          : nullptr;
}

// Same check as dictionaryOf, for CFString values.
CFStringRef stringOf(CFTypeRef v) {
    return v && CFGetTypeID(v) == CFStringGetTypeID() ? static_cast<CFStringRef>(v) : nullptr;
}

} // namespace

// The run loop holds the scheduled level timer, so it is invalidated here to stop it calling
// refreshLevels: on a destroyed pane.
QnHX5100MixerPane::~QnHX5100MixerPane() {
    if (_levelTimer) _levelTimer->invalidate();
}

// Each init path calls this only after the base init succeeds, so mode() reports kNoMode until
// setMode is first called.
void QnHX5100MixerPane::setUp() {
    _mode = kNoMode;
}

bool QnHX5100MixerPane::init() {
    return initWithFrame(NSZeroRect);
}

bool QnHX5100MixerPane::initWithFrame(NSRect frame) {
    if (!QnPopulatedImageView::initWithFrame(frame)) return false;
    setUp();
    return true;
}

bool QnHX5100MixerPane::initWithFrameAndTag(NSRect frame, NSInteger tag) {
    if (!QnPopulatedImageView::initWithFrameAndTag(frame, tag)) return false;
    setUp();
    return true;
}

bool QnHX5100MixerPane::initWithFrameAndContent(NSRect frame, CFArrayRef content) {
    if (!QnPopulatedImageView::initWithFrameAndContent(frame, content)) return false;
    setUp();
    return true;
}

// The order matters: the base loads the content first, then createChannels adds the pairs and
// registers their names, and only then are children looked up by name, so "digital12" and the
// other pairs can be found.
void QnHX5100MixerPane::addContentAtDepth(CFArrayRef content, std::int32_t depth) {
    QnPopulatedImageView::addContentAtDepth(content, depth);
    createChannels();
    auto named = [&](const char* name) {
        return objectWithNameText(stringWithCString(name).get());
    };
    _monMixView = objectAs<QnMonMixView>(named("monMixView"));
    _digital12CP = objectAs<QnChannelPair>(named("digital12"));
    _analog12CP = objectAs<QnChannelPair>(named("analog12"));
    _computer12CP = objectAs<QnChannelPair>(named("computer12"));
    _computer34CP = objectAs<QnChannelPair>(named("computer34"));
    _masterChannel = objectAs<QnMasterPair>(named("master"));
    _masterSendKnob = objectAs<QnKnob>(named("masterSendKnob"));
    // Both read-outs start hidden; masterKnob shows one after a move and its timer hides it again.
    if ((_masterSendDisplay = objectAs<QnLevelDisplay>(named("masterSendDisplay"))))
        _masterSendDisplay->setHidden(true);
    _masterReturnKnob = objectAs<QnKnob>(named("masterReturnKnob"));
    if ((_masterReturnDisplay = objectAs<QnLevelDisplay>(named("masterReturnDisplay"))))
        _masterReturnDisplay->setHidden(true);
    _dynamicSelectBar = objectAs<QnDynSelectBar>(named("dynamicSelectBar"));
    _statusDisplay = named("statusDisplay");
    _reverbGroup = named("sendEffects");
    _dynamicsGroup = named("dynamicEffects");
    _lineOutputsRoutingGroup = named("LineOutputsRouting");
    // The digital outputs start on button 4, the same choice resetMixer kind 0 makes in mode 0.
    if ((_digitalOutputsRoutingGroup = named("DigitalOutputsRouting")))
        hx::appkit::performSelector(_digitalOutputsRoutingGroup, "selectButton:", 4);
    _digitalOutputsFormatGroup = named("DigitalOutputsFormat");
    // The knobs are reset and their values stored here, but nothing goes to the delegate, unlike a
    // reset through masterSend or masterReturn.
    knobDefault(_masterSendKnob, true);
    knobDefault(_masterReturnKnob, false);
    // The master fader stands at 0 dB from its creation without a move: the
    // value the controller takes at connection is the one it shows, as
    // after a restart (where the restored fader reports itself), not 0 (a
    // silent master).
    if (_masterChannel) _masterFaderValue = _masterChannel->reportedValue();
    // The insert-effect marker stays hidden until setDynamicPositionAtTo shows it.
    if ((_dynamicsPosition = objectAs<NSView>(named("dynamicsPosition"))))
        _dynamicsPosition->setHidden(true);
    // The pictures are registered first so the image name resolves; the grey image is what
    // showsInactiveLook brings out.
    if (auto* mark = objectAs<QnSimpleImage>(_dynamicsPosition)) {
        hx::panel::registerMixerPictures();
        mark->setInactiveImage(NSImage::imageNamed(std::string("dynamics_marker_inactive")));
    }
    if (auto* exportButton = objectAs<NSView>(named("exportButton")))
        exportButton->removeFromSuperview();
}

// Puts the knob back to its default and stores the number parsed from its text as the master send
// or return value; a missing knob leaves the value unchanged.
void QnHX5100MixerPane::knobDefault(QnKnob* knob, bool send) {
    if (!knob) return;
    knob->resetToDefault();
    (send ? _masterSendValue : _masterReturnValue) = panel::numberOfText(knob->stringValue().get());
}

void QnHX5100MixerPane::createChannels() {
    // A second call (an "Init" naming it) would build four more pairs with
    // the same tags and preferences.
    bool built = false;
    // A single existing QnChannelPair child is enough to skip the whole build.
    panel::eachChild(this, [&](id child, CFStringRef) {
        if (objectAs<QnChannelPair>(child)) built = true;
    });
    if (built) {
        NSLog("The channel pairs of %@ are built already; none built again",
              stringWithUTF8(objectName()).get());
        return;
    }
    NSBundle* bundle = NSBundle::mainBundle();
    Ref<CFStringRef> path =
        bundle ? bundle->pathForResource(CFSTR("HX5100ChannelsList"), CFSTR("plist"))
               : Ref<CFStringRef>();
    // With no main bundle, no path or an unreadable file, the list stays null, and the array check
    // below then returns without building anything or logging.
    Ref<CFDictionaryRef> list = path ? dictionaryWithContentsOfFile(path) : Ref<CFDictionaryRef>();
    CFTypeRef pairsValue = panel::member(list.get(), "ChannelPairs");
    if (!pairsValue || CFGetTypeID(pairsValue) != CFArrayGetTypeID()) return;
    auto pairs = static_cast<CFArrayRef>(pairsValue);
    // Linked and Unlinked are optional; a missing or wrong-typed entry reaches each pair as
    // nullptr.
    CFDictionaryRef linked = dictionaryOf(panel::member(list.get(), "Linked"));
    CFDictionaryRef unlinked = dictionaryOf(panel::member(list.get(), "Unlinked"));
    const CFIndex count = CFArrayGetCount(pairs);
    // For example, a list of six pairs logs that 2 are not built and builds only indices 0 to 3.
    if (count > kMaxPairs)
        NSLog("The channel list holds %ld pairs; the %ld past the fourth are not built",
              long(count), long(count - kMaxPairs));
    // The dictionary added for each pair carries its Name, Object and Class, and addContentAtDepth
    // then looks pairs up by that name.
    auto childList = (CFMutableArrayRef)interfaceLoader()->objectsList();
    // A skipped entry still uses up its index: if entry 1 has no Size, entry 2 is built as number
    // 2, and at most three of the first four are built.
    for (CFIndex n = 0; n < count && n < kMaxPairs; ++n) {
        CFDictionaryRef entry = dictionaryOf(CFArrayGetValueAtIndex(pairs, n));
        if (!entry) {
            NSLog("Channel pair %ld is no dictionary; not built", long(n));
            continue;
        }
        CFDictionaryRef size = dictionaryOf(panel::member(entry, "Size"));
        std::optional<std::int32_t> localTag = panel::localTagValue(panel::member(entry, "Tag"));
        if (!size) {
            NSLog("Channel pair %ld has no Size; not built", long(n));
            continue;
        }
        CFStringRef name = stringOf(panel::member(entry, "Name"));
        Ref<CFStringRef> label =
            name ? Ref<CFStringRef>::retained(name) : stringWithFormat("channel pair %ld", long(n));
        // A "Tag" missing, or no whole number within 0-31 (a boolean, 2.5,
        // NaN): read as another number it would give the pair another's tag.
        if (!localTag) {
            NSLog("Channel pair %ld has no Tag within 0-31; not built", long(n));
            continue;
        }
        // The pair's tag is derived from its local tag together with this pane's own tag.
        const NSInteger fullTag = QnInterfaceLoader::objectTag(NSInteger(*localTag), tag());
        Ref<QnChannelPair*> pair(static_cast<QnChannelPair*>(allocInit("QnChannelPair")));
        pair->initWithFrameAndTag(panel::frameOfSize(size, label.get()), fullTag);
        if (name) pair->setObjectName(utf8String(name));
        // initAsWithNumber gets the list index n, not a count of the pairs built so far.
        pair->initAsWithNumber(entry, std::int32_t(n), linked, unlinked);
        pair->setDelegate(delegate());
        Ref<CFMutableDictionaryRef> e(CFDictionaryCreateMutable(
            nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
        // An entry without a Name is registered under an empty string.
        CFDictionarySetValue(e, CFSTR("Name"), name ? CFTypeRef(name) : CFTypeRef(CFSTR("")));
        CFDictionarySetValue(e, CFSTR("Object"), static_cast<id>(pair.get()));
        CFDictionarySetValue(e, CFSTR("Class"), CFSTR("QnChannelPair"));
        CFArrayAppendValue(childList, e.get());
        addSubview(pair.get());
    }
}

// The timer is made only when enabling without one and dropped only when disabling, so calling
// this repeatedly with the same value never stacks timers. An interval of 0.05 s gives 20 polls a
// second, and common modes let it fire during event tracking too.
void QnHX5100MixerPane::setEnabled(bool enabled) {
    if (enabled && !_levelTimer) {
        _levelTimer =
            NSTimer::timerWithTimeInterval(kLevelInterval, this, "refreshLevels:", nullptr, true);
        NSRunLoop::currentRunLoop().addTimer(_levelTimer.get(), NSRunLoopCommonModes);
    } else if (!enabled && _levelTimer) {
        _levelTimer->invalidate();
        _levelTimer.reset();
    }
    // The pane's own state as a control is never changed.
    panel::eachChild(this, [&](id child, CFStringRef) {
        // Every child is sent setEnabled:, whatever its kind.
        hx::appkit::performSelector(child, "setEnabled:", enabled);
    });
}

namespace {
// A missing group, or one that is no QnEffectsSwitcherGroup, counts as activated, so without the
// groups nothing is dimmed and the "no effects" line is never drawn.
bool groupActivated(id group) {
    auto* g = objectAs<QnEffectsSwitcherGroup>(group);
    return !g || g->activated();
}
} // namespace

bool QnHX5100MixerPane::sendEffectsRun() const {
    return groupActivated(_reverbGroup);
}

bool QnHX5100MixerPane::insertEffectsRun() const {
    return groupActivated(_dynamicsGroup);
}

// The walk starts at the view itself, so a pane passed in returns itself.
const QnHX5100MixerPane* QnHX5100MixerPane::holding(const NSView* view) {
    for (const NSView* v = view; v; v = v->superview())
        if (auto* pane = dynamic_cast<const QnHX5100MixerPane*>(v)) return pane;
    return nullptr;
}

// The send and return knobs and read-outs follow the send group, the select bar and marker follow
// the insert group, and every other view is never dimmed.
bool QnHX5100MixerPane::dimsSubview(const NSView* v) const {
    if (!v) return false;
    if (v == _masterSendKnob || v == _masterReturnKnob || v == _masterSendDisplay ||
        v == _masterReturnDisplay)
        return !sendEffectsRun();
    if (v == _dynamicSelectBar || v == _dynamicsPosition) return !insertEffectsRun();
    return false;
}

bool QnHX5100MixerPane::showsInactiveLook(const NSView* v) const {
    return v && v == _dynamicsPosition && !insertEffectsRun();
}

// Draws nothing for a missing or hidden knob, or while its read-out is showing, so the number and
// the read-out never overlap. A note is drawn at 6.5 pt instead of the 9 pt number, and faint
// keeps the caption colour's RGB at kDimmedOpacity. The text is centred in place: for a 40-wide
// place at x 100 and text 14 wide, it starts at 120 - 7 = 113.
void drawKnobNumber(const QnKnob* knob, const NSView* readout, NSRect place, bool faint,
                    const char* note) {
    if (!knob || knob->isHidden() || (readout && !readout->isHidden())) return;
    Ref<CFStringRef> text = note ? stringWithUTF8(note) : stringWithFormat("%d", knob->intValue());
    Ref<NSColor*> ink = panel::captionColour();
    Ref<CFDictionaryRef> attributes = textAttributes(
        NSFont::fontWithName(CFSTR("Arial"), note ? 6.5 : 9.0),
        faint ? NSColor::colorWithDeviceRed(ink->redComponent(), ink->greenComponent(),
                                            ink->blueComponent(), NSView::kDimmedOpacity)
              : ink);
    const NSSize size = sizeWithAttributes(text.get(), attributes.get());
    drawStringAtPoint(text.get(),
                      NSMakePoint(NSMidX(place) - size.width / 2, NSMidY(place) - size.height / 2),
                      attributes.get());
}

namespace {

// The line the pane draws while no effect runs, beside the send effects'
// buttons.
constexpr const char* kNoEffectsLine = "No effects run at 176.4 and 192 kHz";

} // namespace

// A number is drawn only for a knob that has its read-out, and it is faint when send effects can't
// run or the knob is not active.
void QnHX5100MixerPane::drawRect(NSRect dirtyRect) {
    QnPopulatedImageView::drawRect(dirtyRect);
    for (auto [knob, display] : {std::pair{_masterSendKnob, _masterSendDisplay},
                                 std::pair{_masterReturnKnob, _masterReturnDisplay}})
        if (knob && display)
            drawKnobNumber(knob, display, display->frame(), !sendEffectsRun() || !knob->active());
    auto* group = objectAs<NSView>(_reverbGroup);
    // The line needs both effect kinds stopped and a visible send group.
    if (sendEffectsRun() || insertEffectsRun() || !group || group->isHidden()) return;
    double right = 0;
    // The button frames are in the group's coordinates, so adding the group origin below moves the
    // result into the pane's: with the group at x 200 and the rightmost visible button ending at
    // 150, the text starts at 362, centred on the group vertically.
    for (NSView* b : group->subviews())
        if (!b->isHidden()) right = std::max(right, NSMaxX(b->frame()));
    const NSRect f = group->frame();
    Ref<CFStringRef> text = stringWithUTF8(kNoEffectsLine);
    Ref<CFDictionaryRef> attributes =
        textAttributes(NSFont::fontWithName(CFSTR("Arial"), 12.5), panel::captionColour());
    const NSSize size = sizeWithAttributes(text.get(), attributes.get());
    drawStringAtPoint(text.get(), NSMakePoint(f.origin.x + right + 12, NSMidY(f) - size.height / 2),
                      attributes.get());
}

// This is the level timer's callback; the base class's enabled state gates it, and the delegate
// gets "refreshLevels" without an argument.
void QnHX5100MixerPane::refreshLevels(id) {
    if (NSImageView::isEnabled()) hx::appkit::performSelector(delegate(), "refreshLevels");
}

// Only modes 0 (multitrack) and 1 change the parts, and mode 1 leaves digital12 as it was. Any
// other value still refreshes the link buttons, goes to the status display and is stored. _mode is
// set last, so mode() returns the old mode while these calls run.
void QnHX5100MixerPane::setMode(std::int32_t m) {
    if (m == 0 || m == 1) {
        const bool multitrack = m == 0;
        if (_monMixView) {
            _monMixView->setEnabled(multitrack);
            _monMixView->setHidden(!multitrack);
        }
        if (_computer12CP) _computer12CP->setEnableSelect(!multitrack);
        if (multitrack && _digital12CP) {
            _digital12CP->setHidden(false);
            _digital12CP->setEnabled(true);
        }
        if (_computer34CP) {
            _computer34CP->setHidden(!multitrack);
            _computer34CP->setEnabled(multitrack);
        }
        if (_lineOutputsRoutingGroup)
            hx::appkit::performSelector(_lineOutputsRoutingGroup,
                                        "enableButtons:", multitrack ? 0xFF : 0x01);
        if (_digitalOutputsRoutingGroup)
            hx::appkit::performSelector(_digitalOutputsRoutingGroup,
                                        "enableButtons:", multitrack ? 0xFF : 0x0F);
    }
    // Link buttons are refreshed after the pairs' shown and enabled states change.
    for (QnChannelPair* p : {_digital12CP, _analog12CP, _computer12CP, _computer34CP})
        if (p) p->updateLinkButton();
    if (_statusDisplay) hx::appkit::performSelector(_statusDisplay, "setMixerMode:", m);
    _mode = m;
}

// Two numbers go out: p is the knob's float position, passed by pointer to a local that lives only
// during the call, and value is parsed from the knob's text. The fixed value is value × 32767
// truncated toward zero, with non-finite or out-of-range products read as 0: for 0.5 this gives
// 16383.5 and then 16383, and for -1 it gives -32767. The read-out shows p truncated to an
// integer, and the restarted timer later calls the matching hide method.
void QnHX5100MixerPane::masterKnob(QnKnob* k, bool send) {
    if (!k) return;
    float p = k->floatValue();
    float& value = send ? _masterSendValue : _masterReturnValue;
    value = panel::numberOfText(k->stringValue().get());
    const float scaled = value * 32767.0f;
    const auto wide = std::int32_t(
        std::isfinite(scaled) && std::fabs(scaled) < 2147483520.0f ? std::trunc(scaled) : 0.0f);
    const auto fixed = std::int16_t(wide);
    hx::appkit::performSelector(delegate(),
                                "masterEffectKnobValueChanged:fixed:type:", Value::pointer(&p),
                                std::int32_t(fixed), send ? CFSTR("send") : CFSTR("return"));
    QnLevelDisplay* display = send ? _masterSendDisplay : _masterReturnDisplay;
    if (display) {
        display->setStringValue(stringWithFormat("%d", std::int32_t(p)).get());
        display->setHidden(false);
    }
    panel::restartTimer(send ? _sendDisplayTimer : _returnDisplayTimer, this,
                        send ? "hideSendDisplay:" : "hideReturnDisplay:", static_cast<id>(display));
}

// A sender that is no QnKnob becomes nullptr, and masterKnob then does nothing.
void QnHX5100MixerPane::masterSend(id knob) {
    masterKnob(objectAs<QnKnob>(knob), true);
}

void QnHX5100MixerPane::masterReturn(id knob) {
    masterKnob(objectAs<QnKnob>(knob), false);
}

// This is the send read-out timer's callback; it drops the timer reference before hiding the
// read-out.
void QnHX5100MixerPane::hideSendDisplay(id) {
    _sendDisplayTimer.reset();
    if (_masterSendDisplay) _masterSendDisplay->setHidden(true);
}

void QnHX5100MixerPane::hideReturnDisplay(id) {
    _returnDisplayTimer.reset();
    if (_masterReturnDisplay) _masterReturnDisplay->setHidden(true);
}

// This only moves the indicator; the delegate is not told, which is why resetMixer sends the value
// itself.
void QnHX5100MixerPane::setMonMixValue(std::int16_t position) {
    if (_monMixView) _monMixView->setIntValue(position);
}

// A sender that is no NSControl sends 0.
void QnHX5100MixerPane::doMonMixSlider(id slider) {
    auto* s = objectAs<NSControl>(slider);
    hx::appkit::performSelector(delegate(), "doMonMixSlider:", s ? s->intValue() : 0);
}

// x is the marker's centre: with width 10 and x 50 the origin goes to 45. When shown, the marker
// is taken out and added back so it becomes the last subview and is drawn above its siblings; hold
// keeps it alive while it is detached.
void QnHX5100MixerPane::setDynamicPositionAtTo(double x, bool shown) {
    if (!_dynamicsPosition) return;
    _dynamicsPosition->setHidden(!shown);
    NSRect f = _dynamicsPosition->frame();
    f.origin.x = x - f.size.width / 2;
    _dynamicsPosition->setFrame(f);
    if (shown) {
        Ref<NSView*> hold = Ref<NSView*>::retained(_dynamicsPosition);
        _dynamicsPosition->removeFromSuperview();
        addSubview(_dynamicsPosition);
    }
}

void QnHX5100MixerPane::setDynamicSelectBarTo(std::int32_t bar, bool on) {
    if (_dynamicSelectBar) _dynamicSelectBar->setOnForBar(on, bar);
}

// Going through masterReturn and masterSend updates the delegate, the stored values and the
// read-outs just as after a move.
void QnHX5100MixerPane::resetMasterKnobs() {
    if (_masterReturnKnob) {
        _masterReturnKnob->resetToDefault();
        masterReturn(_masterReturnKnob);
    }
    if (_masterSendKnob) {
        _masterSendKnob->resetToDefault();
        masterSend(_masterSendKnob);
    }
}

void QnHX5100MixerPane::resetToDefault() {
    resetMasterKnobs();
    // The other children; the master knobs were just reset, so each master
    // value reaches the controller twice (its reset and the pane's send).
    panel::eachChild(this, [&](id child, CFStringRef) {
        if (child == static_cast<id>(_masterSendKnob) ||
            child == static_cast<id>(_masterReturnKnob))
            return;
        // Children that don't respond to resetToDefault are skipped.
        if (hx::appkit::respondsToSelector(child, "resetToDefault"))
            hx::appkit::performSelector(child, "resetToDefault");
    });
}

// The mon mix goes to kResetMonMix for kind 0 and to 0 otherwise, both on the indicator and to the
// delegate. Line outputs select button 3 for kind 2 and button 1 otherwise. Digital outputs select
// button 2 for kinds 1 and 2, and for kind 0 they select button 4 in mode 0 and button 1 in any
// other mode, kNoMode included. The base reset runs last.
void QnHX5100MixerPane::resetMixer(NSInteger kind) {
    if (kind < 0 || kind > 2) {
        NSLog("Mixer reset %ld is none of the three; ignored", long(kind));
        return;
    }
    resetMasterKnobs();
    const std::int16_t v = kind == 0 ? kResetMonMix : 0;
    setMonMixValue(v);
    hx::appkit::performSelector(delegate(), "doMonMixSlider:", std::int32_t(v));
    if (_lineOutputsRoutingGroup)
        hx::appkit::performSelector(_lineOutputsRoutingGroup, "selectButton:", kind == 2 ? 3 : 1);
    if (_digitalOutputsRoutingGroup)
        hx::appkit::performSelector(_digitalOutputsRoutingGroup,
                                    "selectButton:", kind == 0 ? (_mode == 0 ? 4 : 1) : 2);
    QnPopulatedImageView::resetMixer(kind);
}

// After the base restores the children, the stored send and return values are read back from the
// knobs' text; the delegate is not told.
void QnHX5100MixerPane::readPrefsFrom(CFDictionaryRef store) {
    QnPopulatedImageView::readPrefsFrom(store);
    if (_masterSendKnob)
        _masterSendValue = panel::numberOfText(_masterSendKnob->stringValue().get());
    if (_masterReturnKnob)
        _masterReturnValue = panel::numberOfText(_masterReturnKnob->stringValue().get());
}

// The background is the same for any product ID; the pictures are registered first so the name
// resolves.
void QnHX5100MixerPane::setProductID(std::uint32_t productID) {
    _productID = productID;
    hx::panel::registerMixerPictures();
    _back = NSImage::imageNamed(std::string("MIXER_back"));
    setImage(_back);
}

void QnHX5100MixerPane::gotoSettings(id) {
    NSLog("gotcha");
}
