/*
 * One-of-N selector built from toggle buttons. validateButton lights the pressed button, darkens
 * the one lit before, records it as the current button and passes its local tag minus one to
 * selectItem, which each subclass forwards to its delegate. enableButtons enables or disables the
 * listed children by their position in a 16-bit mask and falls back to local tag 1 when the
 * current button is disabled. The preferences store the current button's local tag, and reading
 * them re-lights that button and darkens every other one.
 */
#include "apps/control-panel/ui/QnButtonSwitcherGroup.h"

#include "apps/control-panel/ui/ListedChildren.h"
#include "apps/control-panel/ui/QnToggleButton.h"

using namespace hx::appkit;

// Every per-button action selector of a subclass is bound to the same doButton, so a press on any
// of its buttons ends in validateButton.
HX_CLASS(QnButtonSwitcherGroup)
HX_METHOD(QnButtonSwitcherGroup, "initWithFrame:andTag:", initWithFrameAndTag)
HX_METHOD(QnButtonSwitcherGroup, "validateButton:", validateButton)
HX_METHOD(QnButtonSwitcherGroup, "selectButton:", selectButton)
HX_METHOD(QnButtonSwitcherGroup, "enableButtons:", enableButtons)
HX_METHOD(QnButtonSwitcherGroup, "selectItem:", selectItem)
HX_METHOD(QnButtonSwitcherGroup, "curButton", curButton)

HX_CLASS(QnDigitalOutputsFormatGroup)
HX_METHOD(QnDigitalOutputsFormatGroup, "doFormatAesEbuButton:", doButton)
HX_METHOD(QnDigitalOutputsFormatGroup, "doFormatSpdifButton:", doButton)

HX_CLASS(QnDigitalOutputsRoutingGroup)
HX_METHOD(QnDigitalOutputsRoutingGroup, "doDigitalOutputsMasterButton:", doButton)
HX_METHOD(QnDigitalOutputsRoutingGroup, "doDigitalOutputsDinLRButton:", doButton)
HX_METHOD(QnDigitalOutputsRoutingGroup, "doDigitalOutputsAinLRButton:", doButton)
HX_METHOD(QnDigitalOutputsRoutingGroup, "doDigitalOutputsCom12Button:", doButton)
HX_METHOD(QnDigitalOutputsRoutingGroup, "doDigitalOutputsCom34Button:", doButton)

HX_CLASS(QnLineOutputsRoutingGroup)
HX_METHOD(QnLineOutputsRoutingGroup, "doLineOutputsMasterButton:", doButton)
HX_METHOD(QnLineOutputsRoutingGroup, "doLineOutputsDinLRButton:", doButton)
HX_METHOD(QnLineOutputsRoutingGroup, "doLineOutputsAinLRButton:", doButton)
HX_METHOD(QnLineOutputsRoutingGroup, "doLineOutputsCom12Button:", doButton)
HX_METHOD(QnLineOutputsRoutingGroup, "doLineOutputsCom34Button:", doButton)

namespace {

// Read key for the saved selection; savePrefsTo writes the same text through its own CFSTR
// literal, so the two must be kept equal.
constexpr const char* kSelected = "SelectedButton";

// The local tag is the button's tag modulo 32, so a tag of 67 gives 3; a null button gives 0,
// which savePrefsTo stores when nothing is selected.
std::int32_t localTagOf(const QnToggleButton* button) {
    return button ? std::int32_t(button->tag() % 32) : 0;
}

} // namespace

bool QnButtonSwitcherGroup::initWithFrameAndTag(NSRect frame, NSInteger tag) {
    if (!QnPopulatedImageView::initWithFrameAndTag(frame, tag)) return false;
    _activated = true;
    // All 16 mask bits start set, so every button stays enabled until enableButtons narrows the
    // mask.
    _buttonsBitmap = 0xFFFF;
    return true;
}

// Does nothing while the group is deactivated or when the sender is not a QnToggleButton. The
// pressed button is lit before the same-button check, so pressing the current button again keeps
// it lit and does not resend selectItem.
void QnButtonSwitcherGroup::validateButton(id sender) {
    auto* button = objectAs<QnToggleButton>(sender);
    if (!_activated || !button) return;
    button->setState(1);
    if (button == _curButton) return;
    if (_curButton) _curButton->setState(0);
    _curButton = button;
    // Items count from zero: local tag 1 gives item 0 and local tag 3 gives item 2.
    selectItem(localTagOf(button) - 1);
}

void QnButtonSwitcherGroup::selectButton(std::int32_t localTag) {
    id o = objectWithLocalTag(localTag);
    if (!o) {
        NSLog("%@ has no button at local tag %d; none selected", stringWithUTF8(objectName()).get(),
              localTag);
        return;
    }
    // Skipping the current button keeps a repeated selection from sending selectItem twice.
    if (o != static_cast<id>(_curButton)) validateButton(o);
}

// Bit k of the mask controls the k-th listed child in list order, and any child past the sixteenth
// is always disabled. A mask of 0b101 enables children 0 and 2 and disables child 1. If the
// current button is disabled, local tag 1 is selected in its place.
void QnButtonSwitcherGroup::enableButtons(std::uint16_t bitmap) {
    bool curDisabled = false;
    int k = 0;
    panel::eachListedChild(this, [&](id child, CFStringRef) {
        const bool on = k < 16 && (bitmap >> k) & 1;
        hx::appkit::performSelector(child, "setEnabled:", on);
        if (!on && _curButton && child == static_cast<id>(_curButton)) curDisabled = true;
        ++k;
    });
    // The mask is stored before the fallback selection so that setActivated can apply it again
    // later.
    _buttonsBitmap = bitmap;
    if (curDisabled) selectButton(1);
}

void QnButtonSwitcherGroup::setActivated(bool activated) {
    QnPopulatedImageView::setEnabled(activated);
    // The mode's mask applied after every change: a group deactivated with
    // its pane (at 192 kHz the pane deactivates its children) keeps the
    // buttons the mixer mode allows usable.
    enableButtons(_buttonsBitmap);
}

// Writes {SelectedButton: local tag} under the group's tag key. A null store skips this entry, but
// the base class is still called.
void QnButtonSwitcherGroup::savePrefsTo(CFMutableDictionaryRef store) {
    if (store) {
        Ref<CFMutableDictionaryRef> d(CFDictionaryCreateMutable(
            nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
        CFDictionarySetValue(d.get(), CFSTR("SelectedButton"),
                             numberWithInt(localTagOf(_curButton)).get());
        CFDictionarySetValue(store, panel::tagKey(tag()).get(), d.get());
    }
    QnPopulatedImageView::savePrefsTo(store);
}

// The base class reads first. A saved value is accepted only if it lies between 1 and 31 and names
// a toggle button; any other value, or no value at all, logs and selects local tag 1.
void QnButtonSwitcherGroup::readPrefsFrom(CFDictionaryRef store) {
    QnPopulatedImageView::readPrefsFrom(store);
    std::int32_t wanted = 1;
    if (CFDictionaryRef d = panel::prefsFor(store, tag())) {
        std::optional<double> v = panel::prefNumber(d, kSelected);
        if (!v) {
            NSLog("%@: no SelectedButton saved; local tag 1 selected",
                  stringWithUTF8(objectName()).get());
        } else if (*v < 1 || *v > 31 ||
                   !objectAs<QnToggleButton>(objectWithLocalTag(std::int32_t(*v)))) {
            NSLog("%@: SelectedButton %g names no button; local tag 1 selected",
                  stringWithUTF8(objectName()).get(), *v);
        } else {
            wanted = std::int32_t(*v);
        }
    }
    // If the wanted button is already current, validateButton returns before selectItem, so no
    // item is resent to the delegate.
    validateButton(objectWithLocalTag(wanted));
    // Darkening every other toggle button leaves the current one as the only lit button, whatever
    // states were restored before.
    panel::eachListedChild(this, [&](id child, CFStringRef) {
        if (child != static_cast<id>(_curButton))
            if (auto* b = objectAs<QnToggleButton>(child)) b->setState(0);
    });
}

void QnDigitalOutputsFormatGroup::selectItem(std::int32_t item) {
    NSLog("QnDigitalOutputsFormatGroup selected item %d\n", item);
    hx::appkit::performSelector(delegate(), "setDigitalOutModeItem:", item);
}

void QnDigitalOutputsRoutingGroup::selectItem(std::int32_t item) {
    NSLog("QnDigitalOutputsRoutingGroup selected item %d\n", item);
    // Digital routing reports its item for pair 1; the line-output group below reports for pair 0
    // and does not log.
    hx::appkit::performSelector(delegate(), "setRouting:forPair:", item, 1);
}

void QnLineOutputsRoutingGroup::selectItem(std::int32_t item) {
    hx::appkit::performSelector(delegate(), "setRouting:forPair:", item, 0);
}
