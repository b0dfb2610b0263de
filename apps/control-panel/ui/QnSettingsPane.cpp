/*
 * Implements a settings pane holding named pull-downs. Each choice arrives as "<name>Menu:" with a
 * number, is checked against that menu's item count, and is forwarded to the delegate as a
 * narrowed value. updateClockSource, updateMode and the reset calls select items through
 * setMenuItem, which reports each choice again through doMenu to the pull-down's superview. The
 * menus are cached in initialize, after the content exists.
 */
#include "apps/control-panel/ui/QnSettingsPane.h"

#include "apps/control-panel/ui/QnPulldownMenu.h"
#include "apps/control-panel/ui/QnStatusDisplay.h"

#include "platform/appkit/NSMenu.h"

using namespace hx::appkit;

HX_CLASS(QnHX5100SettingsPane)
HX_CLASS_METHOD(QnHX5100SettingsPane, "initiallyAttached", initiallyAttached)
HX_METHOD(QnHX5100SettingsPane, "sampleClockSourceMenu:", sampleClockSourceMenu)
HX_METHOD(QnHX5100SettingsPane, "mixerModeMenu:", mixerModeMenu)
HX_METHOD(QnHX5100SettingsPane, "autoPowersaveMenu:", autoPowersaveMenu)
HX_METHOD(QnHX5100SettingsPane, "linkLineButtonMenu:", linkLineButtonMenu)
HX_METHOD(QnHX5100SettingsPane, "doClockSourceMenu:", doClockSourceMenu)
HX_METHOD(QnHX5100SettingsPane, "updateClockSource:", updateClockSource)
HX_METHOD(QnHX5100SettingsPane, "updateMode:", updateMode)
HX_METHOD(QnHX5100SettingsPane, "setMode:", setMode)
HX_METHOD(QnHX5100SettingsPane, "infosDisplay", infosDisplay)
HX_METHOD(QnHX5100SettingsPane, "setInfosDisplay:", setInfosDisplay)
HX_METHOD(QnHX5100SettingsPane, "sampleClockSourceValue", sampleClockSourceValue)
HX_METHOD(QnHX5100SettingsPane, "setSampleClockSourceValue:", setSampleClockSourceValue)

QnPulldownMenu* QnHX5100SettingsPane::menuNamed(const char* name) const {
    // The temporary string reference lives until the end of the full expression, which outlasts
    // the lookup.
    return objectAs<QnPulldownMenu>(objectWithNameText(stringWithCString(name).get()));
}

void QnHX5100SettingsPane::addContentAtDepth(CFArrayRef content, std::int32_t depth) {
    QnPopulatedImageView::addContentAtDepth(content, depth);
    // The infos display is looked up after the new content is loaded, because the load replaces
    // the child list.
    _infosDisplay = objectAs<QnInfosDisplay>(objectWithNameText(CFSTR("infosDisplay")));
}

void QnHX5100SettingsPane::initialize() {
    // "autoPowersave" is not cached; autoPowersaveMenu looks it up on every call.
    _state = kNoMode;
    // The base class's enabled-to-superview flag is NO from its creation
    // with a tag, as this pane is made.
    _mixerMode = menuNamed("mixerMode");
    _sampleClockSource = menuNamed("sampleClockSource");
    _linkLineButton = menuNamed("linkLineButton");
    _sampleClockSourceValue = 0;
}

std::optional<std::int32_t> QnHX5100SettingsPane::chosenItem(id sender, QnPulldownMenu* menu,
                                                             const char* which) {
    bool ok = true;
    // The sender is read as an integer. With 3 items, sender 3 is logged and rejected. A missing
    // menu gives a count of 0, so every item is rejected.
    const std::int64_t v = detail::readInt64(hx::appkit::Value(sender), &ok);
    NSPopUpButton* popUp = menu ? menu->menu() : nullptr;
    const std::int64_t count = popUp ? popUp->numberOfItems() : 0;
    if (!ok || v < 0 || v >= count) {
        NSLog("%s item %lld is not in the menu; nothing sent", which, static_cast<long long>(v));
        return std::nullopt;
    }
    return std::int32_t(v);
}

void QnHX5100SettingsPane::sampleClockSourceMenu(id sender) {
    std::optional<std::int32_t> v = chosenItem(sender, _sampleClockSource, "Clock source");
    if (!v) return;
    hx::appkit::performSelector(delegate(), "setClockSourceItem:", *v);
    // The value is recorded after the delegate call and narrowed to uint8.
    _sampleClockSourceValue = std::uint8_t(*v);
}

void QnHX5100SettingsPane::mixerModeMenu(id sender) {
    std::optional<std::int32_t> v = chosenItem(sender, _mixerMode, "Mixer mode");
    if (!v) return;
    hx::appkit::performSelector(delegate(), "setMixerMode:", std::uint8_t(*v));
}

void QnHX5100SettingsPane::autoPowersaveMenu(id sender) {
    std::optional<std::int32_t> v = chosenItem(sender, menuNamed("autoPowersave"), "Power save");
    if (!v) return;
    hx::appkit::performSelector(delegate(), "setAutoPowerSave:", std::uint8_t(*v));
}

void QnHX5100SettingsPane::linkLineButtonMenu(id sender) {
    std::optional<std::int32_t> v = chosenItem(sender, _linkLineButton, "Link line button");
    if (!v) return;
    hx::appkit::performSelector(delegate(), "setLinkLineButtonMode:", std::uint8_t(*v));
}

void QnHX5100SettingsPane::updateClockSource(std::int32_t source) {
    if (!_sampleClockSource) return;
    // Sources 0 and 2 both select item 0, and source 1 selects item 1. Any other source leaves the
    // menu as it is.
    if (source == 0 || source == 2)
        _sampleClockSource->setMenuItem(0);
    else if (source == 1)
        _sampleClockSource->setMenuItem(1);
}

void QnHX5100SettingsPane::updateMode(std::int32_t mode) {
    // setMenuItem ignores a mode outside the menu.
    if (_mixerMode) _mixerMode->setMenuItem(mode);
}

void QnHX5100SettingsPane::resetToDefault() {
    // The clock source is reset before the children's own resets.
    if (_sampleClockSource) _sampleClockSource->setMenuItem(0);
    QnPopulatedImageView::resetToDefault();
}

void QnHX5100SettingsPane::resetMixer(NSInteger level) {
    // Level 0 changes nothing. Any other level resets the mixer mode, and level 2 also resets the
    // clock source. Children are not called.
    if (level != 0 && _mixerMode) _mixerMode->setMenuItem(0);
    if (level == 2 && _sampleClockSource) _sampleClockSource->setMenuItem(0);
}
