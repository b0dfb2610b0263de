/*
 * Switcher groups turn toggle-button presses into effect reports sent to the delegate's
 * effectChanged:, and light their buttons only from the "EffectChanged" notifications they
 * observe. A button's effect number is its local tag, recovered from its full tag by subtracting
 * 32 times the group's tag. _curEffect remembers the lit effect, so a notification without user
 * info, a deactivation or a prefs restore can darken or relight the right buttons and the title.
 * The reverb group replaces the notification handling, so only its reverb button follows reports
 * naming "reverb".
 */
#include "apps/control-panel/ui/QnEffectsSwitcherGroup.h"

#include "apps/control-panel/ui/QnSingleChannel.h"
#include "apps/control-panel/ui/ListedChildren.h"
#include "apps/control-panel/ui/QnToggleButton.h"

#include "platform/appkit/NSNotificationCenter.h"

using namespace hx::appkit;

// Each selector string maps to the C++ method after it; all three send-effect buttons and all six
// insert-effect buttons share doButton, which forwards to validateButton.
HX_CLASS(QnEffectsSwitcherGroup)
HX_METHOD(QnEffectsSwitcherGroup, "initWithFrame:andTag:", initWithFrameAndTag)
HX_METHOD(QnEffectsSwitcherGroup, "validateButton:", validateButton)
HX_METHOD(QnEffectsSwitcherGroup, "switchEffectWithName:to:", switchEffectWithNameTo)
HX_METHOD(QnEffectsSwitcherGroup, "switchOff", switchOff)
HX_METHOD(QnEffectsSwitcherGroup, "resetMixer", resetMixerAll)
HX_METHOD(QnEffectsSwitcherGroup, "stateChanged:", stateChanged)
HX_METHOD(QnEffectsSwitcherGroup, "activated", activated)
HX_METHOD(QnEffectsSwitcherGroup, "curEffect", curEffect)

HX_CLASS(QnReverbGroup)
HX_METHOD(QnReverbGroup, "doReverbButton:", doButton)
HX_METHOD(QnReverbGroup, "doDelayButton:", doButton)
HX_METHOD(QnReverbGroup, "doChorusButton:", doButton)
HX_METHOD(QnReverbGroup, "doSendEffects:", doSendEffects)

HX_CLASS(QnDynamicEffectorGroup)
HX_METHOD(QnDynamicEffectorGroup, "doLowcutButton:", doButton)
HX_METHOD(QnDynamicEffectorGroup, "doCompressorButton:", doButton)
HX_METHOD(QnDynamicEffectorGroup, "doDeesserButton:", doButton)
HX_METHOD(QnDynamicEffectorGroup, "doNoiseSuppressorButton:", doButton)
HX_METHOD(QnDynamicEffectorGroup, "doExciterButton:", doButton)
HX_METHOD(QnDynamicEffectorGroup, "doEqButton:", doButton)
HX_METHOD(QnDynamicEffectorGroup, "doDynamicsEffects:", doDynamicsEffects)

namespace {

// Name of the insert group; only in that group is a limiter press checked against the current
// channel.
constexpr const char* kDynamicsGroup = "dynamicEffects";
// Listed-child name of the title light; readPrefsFrom skips it when it looks for the lit effect.
constexpr const char* kTitle = "groupTitle";

} // namespace

QnEffectsSwitcherGroup::~QnEffectsSwitcherGroup() {
    // Undoes the registration made in initWithFrameAndTag, so the center no longer calls this
    // group once it is destroyed.
    NSNotificationCenter::defaultCenter().removeObserver(this);
}

bool QnEffectsSwitcherGroup::initWithFrameAndTag(NSRect frame, NSInteger tag) {
    if (!QnPopulatedImageView::initWithFrameAndTag(frame, tag)) return false;
    _activated = true;
    // A nil object means "EffectChanged" from any sender reaches stateChanged.
    NSNotificationCenter::defaultCenter().addObserver(this, "stateChanged:", CFSTR("EffectChanged"),
                                                      nullptr);
    return true;
}

void QnEffectsSwitcherGroup::initialize() {
    _title = panel::child<QnToggleButton>(this, kTitle);
    // Starts with every listed toggle dark, the title included; stateChanged or readPrefsFrom
    // light them later.
    switchOff();
}

QnToggleButton* QnEffectsSwitcherGroup::buttonAt(std::int32_t localTag) const {
    // Null when the local tag names no child or the child is not a toggle button, so setButton
    // then does nothing.
    return objectAs<QnToggleButton>(objectWithLocalTag(localTag));
}

void QnEffectsSwitcherGroup::setButton(std::int32_t localTag, bool on) {
    if (QnToggleButton* b = buttonAt(localTag)) b->setState(on ? 1 : 0);
}

void QnEffectsSwitcherGroup::lightEffect(std::int32_t effect, bool on) {
    if (effect == kLowcutAndLimiter) {
        setButton(7, on);
        setButton(6, on);
    } else {
        setButton(effect, on);
    }
}

void QnEffectsSwitcherGroup::lightTitle(bool on) {
    if (_title) _title->setState(on ? 1 : 0);
}

void QnEffectsSwitcherGroup::validateButton(id sender) {
    auto* button = objectAs<QnToggleButton>(sender);
    if (!button) return;
    if (!_activated) {
        button->setState(0);
        return;
    }
    // The loader gives a child the tag local + 32 × container, so this recovers the local tag: a
    // button tagged 101 in group 3 is effect 5.
    const auto effect = std::int32_t(button->tag() - 32 * tag());
    const bool on = button->state() != 0;
    // Turning the limiter on is refused, and the button reset, unless the delegate's current
    // channel reads as 0, 1, 8 or -1; if the answer cannot be read as an integer, the press goes
    // through.
    if (groupName() == kDynamicsGroup && effect == kLimiter && on) {
        bool ok = true;
        const std::int32_t channel =
            detail::readInt(hx::appkit::performSelector(delegate(), "currentEffectChannel"), &ok);
        if (ok && channel != 0 && channel != 1 && channel != 8 && channel != -1) {
            button->setState(0);
            return;
        }
    }
    // The press does not set _curEffect; the delegate decides, and buttons are lit only when the
    // resulting notification arrives.
    Ref<CFMutableDictionaryRef> report(CFDictionaryCreateMutable(
        nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
    CFDictionarySetValue(report.get(), CFSTR("Value"), on ? kCFBooleanTrue : kCFBooleanFalse);
    CFDictionarySetValue(report.get(), CFSTR("EffectName"),
                         stringWithUTF8(button->objectName()).get());
    CFDictionarySetValue(report.get(), CFSTR("EffectEnum"), numberWithInt(effect).get());
    CFDictionarySetValue(report.get(), CFSTR("GroupName"), stringWithUTF8(groupName()).get());
    hx::appkit::performSelector(delegate(), "effectChanged:", report.get());
}

void QnEffectsSwitcherGroup::switchEffectWithNameTo(CFStringRef name, bool on) {
    auto* button = objectAs<QnToggleButton>(objectWithNameText(name));
    if (!button) {
        NSLog("Effect %@ is not in group %@; not switched", name,
              stringWithUTF8(groupName()).get());
        return;
    }
    // Handled exactly like a press, so a deactivated group or a refused limiter turns the button
    // back off.
    button->setState(on ? 1 : 0);
    validateButton(button);
}

void QnEffectsSwitcherGroup::switchOff() {
    // Only toggle buttons among the listed children are touched; _curEffect keeps its value.
    panel::eachListedChild(this, [](id child, CFStringRef) {
        if (auto* b = objectAs<QnToggleButton>(child)) b->setState(0);
    });
}

void QnEffectsSwitcherGroup::stateChanged(id notification) {
    // A deactivated group ignores every report, so its buttons stay dark until setActivated(true).
    if (!_activated) return;
    auto* n = objectAs<NSNotification>(notification);
    CFDictionaryRef info = n ? n->userInfo() : nullptr;
    if (!info) {
        // Every effect off: the lit button darkens, or both of low cut and
        // limiter (effect 8 has no button of its own).
        if (_curEffect != 0) {
            lightEffect(_curEffect, false);
            lightTitle(false);
            _curEffect = 0;
        }
        return;
    }
    // Reports for another group are ignored, so the send and insert rows each keep their own lit
    // effect.
    if (utf8String(panel::member(info, "GroupName")) != groupName()) return;
    const std::int32_t target = hx::appkit::intValue(panel::member(info, "EffectEnum"));
    // Target 8 lights buttons 6 and 7 and darkens 1–4, leaving button 5 as it was. Any other
    // target lights only the matching button among 1–7: target 3 leaves just button 3 on, and
    // target 0 darkens all seven.
    if (target == kLowcutAndLimiter) {
        setButton(6, true);
        setButton(7, true);
        for (std::int32_t i = 1; i <= 4; ++i)
            setButton(i, false);
    } else {
        for (std::int32_t i = 1; i <= 7; ++i)
            setButton(i, i == target);
    }
    NSLog("Effects Bar %@, current %d, target %d\n", stringWithUTF8(groupName()).get(), _curEffect,
          target);
    // Set before lightTitle, so the title is lit exactly when the new target is nonzero.
    _curEffect = target;
    lightTitle(_curEffect != 0);
}

void QnEffectsSwitcherGroup::setActivated(bool activated) {
    // A repeated value changes nothing, so buttons are not relit or darkened a second time.
    if (activated == _activated) return;
    _activated = activated;
    // The lit effect follows the new value; a deactivation (a rate where no
    // insert runs) darkens low cut and limiter as any lit button.
    if (_curEffect != 0) lightEffect(_curEffect, activated);
    // After a deactivation nothing is current, and reactivating relights nothing until the next
    // report.
    if (!activated) _curEffect = 0;
    lightTitle(_curEffect != 0);
    QnPopulatedImageView::setEnabled(activated);
    setNeedsDisplay(true);
    // The pane's controls of the group's effects are drawn dimmed with it.
    if (NSView* pane = superview()) pane->setNeedsDisplay(true);
}

void QnEffectsSwitcherGroup::readPrefsFrom(CFDictionaryRef store) {
    // The base restores each button's saved state first; the scan below then rebuilds _curEffect
    // from whichever non-title toggle is lit.
    QnPopulatedImageView::readPrefsFrom(store);
    std::int32_t found = -1;
    panel::eachListedChild(this, [&](id child, CFStringRef name) {
        auto* b = objectAs<QnToggleButton>(child);
        if (!b || b->state() == 0) return;
        if (name && utf8String(name) == kTitle) return;
        // tag % 32 is the local tag, so 101 % 32 = 5. If several buttons are lit, the last one
        // visited wins.
        found = std::int32_t(b->tag() % 32);
    });
    // If no effect button is lit, _curEffect and the title keep their current values.
    if (found < 0) return;
    _curEffect = found;
    NSLog("Restored Effects Pref %d\n", _curEffect);
    lightTitle(true);
}

void QnReverbGroup::stateChanged(id notification) {
    // Replaces the base handling entirely: _curEffect, the title and the other send buttons are
    // not updated here. Only the reverb button follows the reported Value.
    if (!activated()) return;
    auto* n = objectAs<NSNotification>(notification);
    CFDictionaryRef info = n ? n->userInfo() : nullptr;
    if (!info || utf8String(panel::member(info, "GroupName")) != groupName()) return;
    if (utf8String(panel::member(info, "EffectName")) != "reverb") return;
    if (auto* reverb = panel::child<QnToggleButton>(this, "reverb"))
        reverb->setState(hx::appkit::intValue(panel::member(info, "Value")) != 0 ? 1 : 0);
}

void QnDynamicEffectorGroup::doDynamicsEffects(id) {
    // Only logs; the insert buttons report through doButton.
    NSLog("doDynamicsEffects");
}
