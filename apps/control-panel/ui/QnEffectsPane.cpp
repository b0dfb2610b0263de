/*
 * Runs the effect panes of the two effect tabs, the send tab and the dynamic tab. Each tab view
 * shows one child pane at a time, chosen by local tag (tag % 32), and switches on tab button
 * presses, on EffectChanged notifications naming one of its panes, and from stored preferences. A
 * tab's initialize gives its name to every child as a group name. Each pane view reports presses
 * to its delegate's effectChanged:. On EffectChanged within its group, a pane starts or stops its
 * "engine" child if it is the named pane, or turns itself off if not. Knobs post their value under
 * a name built from the knob and the pane tag, and the type display keeps one of five type buttons
 * lit.
 */
#include "apps/control-panel/ui/QnEffectsPane.h"

#include "apps/control-panel/ui/ListedChildren.h"
#include "apps/control-panel/ui/PanelSupport.h"
#include "apps/control-panel/ui/QnSingleChannel.h"
#include "apps/control-panel/ui/QnToggleButton.h"

#include "platform/appkit/NSNotificationCenter.h"

#include <cmath>

using namespace hx::appkit;

HX_CLASS(QnHX5100EffectsPane)
HX_CLASS_METHOD(QnHX5100EffectsPane, "initiallyAttached", initiallyAttached)
HX_METHOD(QnHX5100EffectsPane, "sendTab", sendTab)
HX_METHOD(QnHX5100EffectsPane, "dynamicTab", dynamicTab)

HX_CLASS(QnTabView)
HX_METHOD(QnTabView, "initWithFrame:andTag:", initWithFrameAndTag)
HX_METHOD(QnTabView, "setPane:", setPane)
HX_METHOD(QnTabView, "switchPaneButton:", switchPaneButton)
HX_METHOD(QnTabView, "stateChanged:", stateChanged)
HX_METHOD(QnTabView, "switchOff", switchOff)
HX_METHOD(QnTabView, "curPane", curPane)

HX_CLASS(QnPaneView)
HX_CLASS_METHOD(QnPaneView, "initiallyAttached", initiallyAttached)
HX_METHOD(QnPaneView, "initWithFrame:andTag:", initWithFrameAndTag)
HX_METHOD(QnPaneView, "setPane:", setPaneFrom)
HX_METHOD(QnPaneView, "doKnob:", doKnob)
HX_METHOD(QnPaneView, "doField:", doField)
HX_METHOD(QnPaneView, "doDial:", doDial)
HX_METHOD(QnPaneView, "setType:", setType)
HX_METHOD(QnPaneView, "doOnOff:", doOnOff)
HX_METHOD(QnPaneView, "stateChanged:", stateChanged)
HX_METHOD(QnPaneView, "drawState", drawState)
HX_METHOD(QnPaneView, "switchOff", switchOff)
HX_METHOD(QnPaneView, "resetMixer", resetMixerAll)
HX_METHOD(QnPaneView, "effectState", effectState)
HX_METHOD(QnPaneView, "setEffectState:", setEffectState)
HX_METHOD(QnPaneView, "groupName", groupNameText)
HX_METHOD(QnPaneView, "setGroupName:", setGroupName)
HX_METHOD(QnPaneView, "objectName", objectNameText)
HX_METHOD(QnPaneView, "myEffectEnum", myEffectEnum)
HX_METHOD(QnPaneView, "setMyEffectEnum:", setMyEffectEnum)
HX_METHOD(QnPaneView, "currentEffectEnum", currentEffectEnum)
HX_METHOD(QnPaneView, "setCurrentEffectEnum:", setCurrentEffectEnum)

HX_CLASS(QnLowLimPaneView)
HX_METHOD(QnLowLimPaneView, "doLowCutOnOff:", doLowCutOnOff)
HX_METHOD(QnLowLimPaneView, "doLimiterOnOff:", doLimiterOnOff)

HX_CLASS(QnTypeDisplay)
HX_METHOD(QnTypeDisplay, "setValue:", setValue)
HX_METHOD(QnTypeDisplay, "value", value)
HX_METHOD(QnTypeDisplay, "doSelectType:", doSelectType)
HX_METHOD(QnTypeDisplay, "setActivated:", setActivated)

namespace {

// Keys shared by the notification and preference code below.
constexpr const char* kEffectChanged = "EffectChanged";
constexpr const char* kCurrentPane = "CurrentPane";
constexpr const char* kCurrentType = "CurrentType";

CFDictionaryRef userInfoOf(id notification) {
    auto* n = objectAs<NSNotification>(notification);
    // Anything that is not a notification gives no userInfo.
    return n ? n->userInfo() : nullptr;
}

// A button's state as its class keeps it (a toggle button keeps its own).
bool isOn(id control) {
    // Asked through "state" so a toggle button's own state counts; a null control counts as off.
    return control && hx::appkit::performSelector(control, "state").intValue() != 0;
}

NSInteger localTagOf(id object) {
    auto* v = objectAs<NSView>(object);
    // The local tag within the pane, e.g. tag 75 gives 11; a non-view gives -1.
    return v ? v->tag() % 32 : -1;
}

} // namespace

// ---- The effects pane

void QnHX5100EffectsPane::initialize() {
    // Looked up by name among the listed children; either may be null.
    _sendTab = panel::child<QnTabView>(this, "sendEffects");
    _dynamicTab = panel::child<QnTabView>(this, "dynamicEffects");
}

void QnHX5100EffectsPane::setEnabled(bool enabled) {
    // Forwarded by selector to every listed child; the base's own setEnabled is not called.
    panel::eachListedChild(this, [&](id child, CFStringRef) {
        hx::appkit::performSelector(child, "setEnabled:", enabled);
    });
}

// ---- Tab views

QnTabView::~QnTabView() {
    NSNotificationCenter::defaultCenter().removeObserver(this);
}

bool QnTabView::initWithFrameAndTag(NSRect frame, NSInteger tag) {
    if (!QnPopulatedImageView::initWithFrameAndTag(frame, tag)) return false;
    // -1 means no pane chosen yet; initialize then shows pane 0.
    _curPane = -1;
    NSNotificationCenter::defaultCenter().addObserver(
        this, "stateChanged:", stringWithCString(kEffectChanged).get(), nullptr);
    return true;
}

void QnTabView::initialize() {
    // The tab's name becomes each child's group name, which the stateChanged handlers compare.
    Ref<CFStringRef> name = stringWithUTF8(objectName());
    panel::eachListedChild(this, [&](id child, CFStringRef) {
        if (hx::appkit::respondsToSelector(child, "setGroupName:"))
            hx::appkit::performSelector(child, "setGroupName:", name.get());
    });
    if (_curPane == -1) setPane(0);
}

void QnTabView::setPane(std::int64_t localTag) {
    // The shown pane is taken out first. An out-of-range or missing tag then returns with no pane
    // shown and _curPane unchanged.
    if (_curPane >= 0)
        if (auto* shown = objectAs<NSView>(objectWithLocalTag(NSInteger(_curPane))))
            shown->removeFromSuperview();
    if (localTag < 0 || localTag > 31) return;
    auto* pane = objectAs<NSView>(objectWithLocalTag(NSInteger(localTag)));
    if (!pane) return;
    // A pane is added only if this view does not already hold it.
    if (pane->superview() != this) addSubview(pane);
    _curPane = localTag;
}

void QnTabView::switchPaneButton(id sender) {
    const NSInteger local = localTagOf(sender);
    // Tab buttons carry the pane's local tag plus 10, e.g. button 12 shows pane 2; lower tags go
    // negative and setPane rejects them.
    if (local >= 0) setPane(local - 10);
}

void QnTabView::stateChanged(id notification) {
    CFDictionaryRef info = userInfoOf(notification);
    if (!info) return;
    // Only notifications for this tab's own group move it; the named pane is shown whether it was
    // turned on or off.
    if (utf8String(panel::member(info, "GroupName")) != objectName()) return;
    auto name = static_cast<CFStringRef>(panel::member(info, "EffectName"));
    // The name must be a CFString before it is used for the lookup.
    if (!name || CFGetTypeID(name) != CFStringGetTypeID()) return;
    auto* pane = objectAs<NSView>(objectWithNameText(name));
    if (!pane) return;
    setPane(pane->tag() % 32);
}

void QnTabView::switchOff() {
    panel::eachListedChild(this, [&](id child, CFStringRef) {
        if (hx::appkit::respondsToSelector(child, "switchOff"))
            hx::appkit::performSelector(child, "switchOff");
    });
}

void QnTabView::setActivated(bool activated) {
    QnPopulatedImageView::setActivated(activated);
    // The base is always told; a redraw follows only on a real change.
    if (activated == _active) return;
    _active = activated;
    setNeedsDisplay(true);
}

void QnTabView::resetToDefault() {
    // Pane 0 is shown before the base restores its defaults.
    setPane(0);
    QnPopulatedImageView::resetToDefault();
}

void QnTabView::savePrefsTo(CFMutableDictionaryRef store) {
    QnPopulatedImageView::savePrefsTo(store);
    // Stored under this view's tag; -1 is stored if no pane has been shown.
    panel::storePrefs(store, tag(), kCurrentPane, numberWithInt(_curPane).get());
}

void QnTabView::readPrefsFrom(CFDictionaryRef store) {
    QnPopulatedImageView::readPrefsFrom(store);
    std::optional<double> pane = panel::prefNumber(panel::prefsFor(store, tag()), kCurrentPane);
    if (!pane) return;
    const double p = *pane;
    // A fractional value, a value outside 0..31, or one naming no child is logged and falls back
    // to pane 0, e.g. 2.5 shows pane 0.
    if (p != std::floor(p) || p < 0 || p > 31 || !objectWithLocalTag(NSInteger(p))) {
        NSLog("CurrentPane %g of %@ names no pane; pane 0 shown", p,
              stringWithUTF8(objectName()).get());
        setPane(0);
        return;
    }
    setPane(std::int64_t(p));
}

// ---- Effect panes

QnPaneView::~QnPaneView() {
    NSNotificationCenter::defaultCenter().removeObserver(this);
}

bool QnPaneView::initWithFrameAndTag(NSRect frame, NSInteger tag) {
    if (!QnPopulatedImageView::initWithFrameAndTag(frame, tag)) return false;
    // Panes start active and off until a press or a restored state says otherwise.
    _active = true;
    _state = false;
    NSNotificationCenter::defaultCenter().addObserver(
        this, "stateChanged:", stringWithCString(kEffectChanged).get(), nullptr);
    // The pane's own effect number is its local tag, e.g. tag 67 gives 3.
    _myEffectEnum = std::int32_t(tag % 32);
    return true;
}

void QnPaneView::initialize() {
    // The engine is stopped and both on/off controls are cleared before any stored state is read.
    switchOff();
}

CFStringRef QnPaneView::groupNameText() const {
    // The string is cached in a member so the returned pointer stays valid until the next call.
    _groupText = stringWithUTF8(_groupName);
    return _groupText.get();
}

void QnPaneView::setGroupName(CFStringRef name) {
    _groupName = name ? utf8String(name) : std::string();
}

CFStringRef QnPaneView::objectNameText() const {
    _nameText = stringWithUTF8(objectName());
    return _nameText.get();
}

id QnPaneView::engine() const {
    // The engine is the child named "engine"; it may be null, and callers check.
    return objectWithNameText(CFSTR("engine"));
}

void QnPaneView::tellEngine(SEL selector) const {
    if (id e = engine()) hx::appkit::performSelector(e, selector);
}

void QnPaneView::setPaneFrom(id sender) {
    const NSInteger local = localTagOf(sender);
    if (local < 0) return;
    // Unlike the tab's switchPaneButton, the sender's local tag is used as is, with no -10 offset.
    if (auto* tab = dynamic_cast<QnTabView*>(superview())) tab->setPane(local);
}

void QnPaneView::doKnob(id sender) {
    auto* control = objectAs<NSControl>(sender);
    if (!control) return;
    Ref<CFStringRef> text = control->stringValue();
    // Each knob's readout has the knob's local tag plus 10, e.g. knob 3 updates field 13.
    if (auto* readout = objectAs<NSControl>(objectWithLocalTag(control->tag() % 32 + 10)))
        readout->setStringValue(text.get());
    // For example, "RatioKnob" in a pane with tag 70 posts "RatioKnob_70".
    Ref<CFStringRef> name =
        stringWithFormat("%@_%ld", stringWithUTF8(control->objectName()).get(), long(tag()));
    CFMutableDictionaryRef info = CFDictionaryCreateMutable(
        nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    CFDictionarySetValue(info, CFSTR("Value"), text.get());
    // One reference goes with the notification: the observing engine's
    // handler releases it. Ours is given back once the post returns.
    CFRetain(info);
    NSNotificationCenter::defaultCenter().postNotificationName(name.get(), control, info);
    CFRelease(info);
}

void QnPaneView::doField(id sender) {
    auto* field = objectAs<NSControl>(sender);
    if (!field) return;
    const float value = field->floatValue();
    // A field sits 10 local tags above its control; the field then shows the value it read back.
    if (auto* control = objectAs<NSControl>(objectWithLocalTag(field->tag() % 32 - 10)))
        hx::appkit::performSelector(control, "setFloatValue:", value);
    field->setFloatValue(value);
}

void QnPaneView::doDial(id sender) {
    auto* dial = objectAs<NSControl>(sender);
    if (!dial) return;
    // The type display follows the dial, and the dial's value is then posted like a knob's.
    if (id display = objectWithNameText(CFSTR("TypeDisplay")))
        hx::appkit::performSelector(display, "setValue:", std::int32_t(dial->intValue()));
    doKnob(dial);
}

void QnPaneView::setType(std::int32_t type) {
    auto* dial = objectAs<NSControl>(objectWithNameText(CFSTR("TypeDial")));
    if (!dial) return;
    // The dial is moved before doKnob so that the posted value is the new type.
    dial->setIntValue(type);
    doKnob(dial);
}

void QnPaneView::report(bool value, std::int32_t effect) {
    // A pane the device rate has deactivated starts and stops nothing, as
    // its group's buttons do: the press falls back off (the stored state
    // stays for when the pane is activated again).
    if (!_active) {
        const bool state = _state;
        // _state is cleared just for drawState so the controls show off, then restored.
        _state = false;
        drawState();
        _state = state;
        return;
    }
    Ref<CFMutableDictionaryRef> d(CFDictionaryCreateMutable(
        nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
    CFDictionarySetValue(d.get(), CFSTR("Value"), value ? kCFBooleanTrue : kCFBooleanFalse);
    CFDictionarySetValue(d.get(), CFSTR("EffectName"), stringWithUTF8(objectName()).get());
    CFDictionarySetValue(d.get(), CFSTR("EffectEnum"), numberWithInt(effect).get());
    CFDictionarySetValue(d.get(), CFSTR("GroupName"), stringWithUTF8(_groupName).get());
    // Sent to the delegate with the effect's name, number and group, not posted here.
    hx::appkit::performSelector(delegate(), "effectChanged:", d.get());
}

void QnPaneView::doOnOff(id sender) {
    auto* control = objectAs<NSControl>(sender);
    if (!control) return;
    // The effect number is the control's tag minus 32 times the pane's tag.
    report(isOn(control), std::int32_t(control->tag() - 32 * tag()));
}

void QnPaneView::setOnOffControls(bool on) {
    // Both on/off control names are tried; whichever exists is set.
    for (CFStringRef name : {CFSTR("onOffSwitch"), CFSTR("onOffButton")})
        if (auto* b = objectAs<NSButton>(objectWithNameText(name))) b->setState(on ? 1 : 0);
}

void QnPaneView::drawState() {
    setOnOffControls(_state);
}

void QnPaneView::switchOff() {
    _state = false;
    tellEngine("stop");
    setOnOffControls(false);
}

void QnPaneView::stateChanged(id notification) {
    CFDictionaryRef info = userInfoOf(notification);
    id e = engine();
    // A notification without userInfo turns a running pane off, with effect number 0 and the
    // engine stopped.
    if (!info) {
        if (_state) {
            if (e) {
                hx::appkit::performSelector(e, "setEffectEnum:", std::int32_t(0));
                hx::appkit::performSelector(e, "stop");
            }
            _currentEffectEnum = 0;
            _state = false;
            drawState();
        }
        return;
    }
    // Other groups' changes are ignored.
    if (utf8String(panel::member(info, "GroupName")) != _groupName) return;
    const bool value = boolValue(panel::member(info, "Value"));
    if (utf8String(panel::member(info, "EffectName")) == objectName()) {
        const std::int32_t effect = hx::appkit::intValue(panel::member(info, "EffectEnum"));
        // The effect number is set before start or stop, so the engine starts with the right
        // effect.
        if (e) hx::appkit::performSelector(e, "setEffectEnum:", effect);
        _currentEffectEnum = effect;
        if (e) hx::appkit::performSelector(e, value ? "start" : "stop");
        _state = value;
        drawState();
        return;
    }
    // Another pane in the group went on: a running engine here is given effect 0, and this pane
    // shows off either way.
    if (e && value && hx::appkit::respondsToSelector(e, "on") &&
        hx::appkit::performSelector(e, "on").boolValue())
        hx::appkit::performSelector(e, "setEffectEnum:", std::int32_t(0));
    _state = false;
    drawState();
}

void QnPaneView::setActivated(bool activated) {
    // Repeats are ignored. Deactivating stops the engine but keeps _state, so reactivating
    // restarts it only if the pane was on.
    if (activated == _active) return;
    QnPopulatedImageView::setActivated(activated);
    _active = activated;
    setNeedsDisplay(true);
    if (!activated) {
        tellEngine("stop");
        setOnOffControls(false);
    } else if (_state) {
        tellEngine("start");
        setOnOffControls(true);
    }
}

void QnPaneView::readPrefsFrom(CFDictionaryRef store) {
    QnPopulatedImageView::readPrefsFrom(store);
    // The state comes from the restored switch; the engine is not started here.
    if (auto* b = objectAs<NSButton>(objectWithNameText(CFSTR("onOffSwitch")))) _state = isOn(b);
}

// ---- The low-cut and limiter pane

void QnLowLimPaneView::doLowCutOnOff(id sender) {
    auto* control = objectAs<NSControl>(sender);
    if (!control) return;
    NSLog("LowCut OnOff");
    // Low cut goes through report with no channel check.
    report(isOn(control), kLowCut);
}

void QnLowLimPaneView::doLimiterOnOff(id sender) {
    auto* control = objectAs<NSControl>(sender);
    if (!control) return;
    NSLog("Limiter OnOFF");
    const bool on = isOn(control);
    if (on) {
        bool ok = true;
        const std::int32_t channel =
            detail::readInt(hx::appkit::performSelector(delegate(), "currentEffectChannel"), &ok);
        // The limiter can be turned on only when the channel is -1, 0, 1 or 8, or cannot be read.
        // Otherwise the press is redrawn back from the stored state.
        if (ok && channel != -1 && channel != 0 && channel != 1 && channel != 8) {
            drawState();
            return;
        }
    }
    report(on, kLimiter);
}

void QnLowLimPaneView::drawState() {
    // kBoth lights both buttons; neither is lit while the pane is off.
    const bool limiter = _state && (_currentEffectEnum == kLimiter || _currentEffectEnum == kBoth);
    const bool lowCut = _state && (_currentEffectEnum == kLowCut || _currentEffectEnum == kBoth);
    if (auto* b = objectAs<NSButton>(objectWithNameText(CFSTR("onOffButtonLimiter"))))
        b->setState(limiter ? 1 : 0);
    if (auto* b = objectAs<NSButton>(objectWithNameText(CFSTR("onOffButtonLowCut"))))
        b->setState(lowCut ? 1 : 0);
}

void QnLowLimPaneView::switchOff() {
    _state = false;
    tellEngine("stop");
    // Both buttons are cleared, unlike the base, which looks for other control names.
    for (CFStringRef name : {CFSTR("onOffButtonLowCut"), CFSTR("onOffButtonLimiter")})
        if (auto* b = objectAs<NSButton>(objectWithNameText(name))) b->setState(0);
}

void QnLowLimPaneView::readPrefsFrom(CFDictionaryRef store) {
    QnPaneView::readPrefsFrom(store);
    auto lit = [&](CFStringRef name) {
        auto* b = objectAs<NSButton>(objectWithNameText(name));
        return b && isOn(b);
    };
    const bool lowCut = lit(CFSTR("onOffButtonLowCut"));
    const bool limiter = lit(CFSTR("onOffButtonLimiter"));
    // The effect follows the restored buttons, e.g. both lit gives kBoth, and neither lit turns
    // the state off.
    const std::int32_t effect = lowCut && limiter ? kBoth
                                : limiter         ? kLimiter
                                : lowCut          ? kLowCut
                                                  : 0;
    _state = effect != 0;
    _currentEffectEnum = effect;
    drawState();
}

// ---- Type indicators

void QnTypeDisplay::setValue(std::int32_t value) {
    // Only the button whose local tag equals the value is lit; a value outside 0..4 leaves all
    // five off.
    for (NSInteger t = 0; t <= 4; ++t)
        if (auto* b = objectAs<NSButton>(objectWithLocalTag(t))) {
            b->setState(t == value ? 1 : 0);
            // Toggle buttons also show the inactive look while the display is deactivated.
            if (auto* toggle = dynamic_cast<QnToggleButton*>(b)) toggle->showInactiveLook(!_active);
        }
    _value = value;
}

void QnTypeDisplay::setActivated(bool activated) {
    QnPopulatedImageView::setActivated(activated);
    _active = activated;
    // Reapplied so the buttons' look follows the new activation.
    setValue(_value);
}

void QnTypeDisplay::doSelectType(id sender) {
    const NSInteger local = localTagOf(sender);
    if (local < 0) return;
    setValue(std::int32_t(local));
    // The pane moves its dial and posts the type like a knob.
    if (auto* pane = dynamic_cast<QnPaneView*>(superview())) pane->setType(std::int32_t(local));
}

void QnTypeDisplay::savePrefsTo(CFMutableDictionaryRef store) {
    QnPopulatedImageView::savePrefsTo(store);
    // Stored under this view's tag, beside the base's entries.
    panel::storePrefs(store, tag(), kCurrentType, numberWithInt(_value).get());
}

void QnTypeDisplay::readPrefsFrom(CFDictionaryRef store) {
    QnPopulatedImageView::readPrefsFrom(store);
    std::optional<double> type = panel::prefNumber(panel::prefsFor(store, tag()), kCurrentType);
    std::int32_t value = _value;
    // A fractional value or one outside 0..4 is logged, and the current type stays, e.g. 5 is
    // ignored.
    if (type && (*type != std::floor(*type) || *type < 0 || *type > 4))
        NSLog("CurrentType %g of %@ lies outside 0-4; ignored", *type,
              stringWithUTF8(objectName()).get());
    else if (type)
        value = std::int32_t(*type);
    // The type buttons' own stored states were read with the children: only
    // the shown type stays lit.
    setValue(value);
}
