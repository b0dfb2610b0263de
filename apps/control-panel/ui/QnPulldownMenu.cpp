/*
 * Implements a pull-down built from two named children, a caption and a pop-up button, found once
 * the content exists. A choice is reported to the superview by a selector made from the view's
 * name, or posted as a notification. setMenuItem validates the index and then reports through
 * doMenu, so choices restored from preferences or set in code reach the parent in the same way as
 * a user's choice.
 */
#include "apps/control-panel/ui/QnPulldownMenu.h"

#include "apps/control-panel/ui/QnLevelDisplay.h"

#include "platform/appkit/NSMenu.h"
#include "platform/appkit/NSNotificationCenter.h"

#include <syslog.h>

using namespace hx::appkit;

HX_CLASS(QnPulldownMenu)
HX_METHOD(QnPulldownMenu, "doMenu:", doMenu)
HX_METHOD(QnPulldownMenu, "doMenuWithNotification:", doMenuWithNotification)
HX_METHOD(QnPulldownMenu, "setMenuItem:", setMenuItem)
HX_METHOD(QnPulldownMenu, "menuItem", menuItem)
HX_METHOD(QnPulldownMenu, "setMenuItemState:enabled:", setMenuItemStateEnabled)
HX_METHOD(QnPulldownMenu, "removeItemAtIndex:", removeItemAtIndex)
HX_METHOD(QnPulldownMenu, "removeAllItems", removeAllItems)
HX_METHOD(QnPulldownMenu, "insertItemWithTitle:atIndex:", insertItemWithTitleAtIndex)
HX_METHOD(QnPulldownMenu, "label", label)
HX_METHOD(QnPulldownMenu, "setLabel:", setLabel)
HX_METHOD(QnPulldownMenu, "menu", menu)
HX_METHOD(QnPulldownMenu, "setMenu:", setMenu)

void QnPulldownMenu::initialize() {
    // Either child may be missing. The caption is styled only when the label is found.
    Ref<CFStringRef> labelName = stringWithUTF8("label"), menuName = stringWithUTF8("menu");
    _label = objectAs<NSTextField>(objectWithNameText(labelName.get()));
    _menu = objectAs<NSPopUpButton>(objectWithNameText(menuName.get()));
    if (!_label) return;
    _label->setEditable(false);
    _label->setSelectable(false);
    _label->setDrawsBackground(false);
    _label->setBordered(false);
    _label->setTextColor(panel::captionColour());
    _label->setBackgroundColor(NSColor::clearColor());
}

void QnPulldownMenu::doMenu(id) {
    // For example, objectName "mixerMode" gives "mixerModeMenu:", sent with a CFNumber holding the
    // selected index.
    if (!_menu || !superview()) return;
    const std::string sel = objectName() + "Menu:";
    Ref<CFNumberRef> item = numberWithInt(_menu->indexOfSelectedItem());
    hx::appkit::performSelector(superview(), sel.c_str(), item.get());
}

void QnPulldownMenu::doMenuWithNotification(id) {
    if (!_menu) return;
    // The name has no colon. The notification is posted with this view as its object and the index
    // under "Item", and the name is also written to syslog.
    const std::string name = objectName() + "Menu";
    Ref<CFStringRef> n = stringWithUTF8(name);
    Ref<CFNumberRef> item = numberWithInt(_menu->indexOfSelectedItem());
    const void* keys[] = {CFSTR("Item")};
    const void* values[] = {item.get()};
    Ref<CFDictionaryRef> info(CFDictionaryCreate(nullptr, keys, values, 1,
                                                 &kCFTypeDictionaryKeyCallBacks,
                                                 &kCFTypeDictionaryValueCallBacks));
    NSNotificationCenter::defaultCenter().postNotificationName(n.get(), this, info.get());
    syslog(LOG_WARNING, "%s", name.c_str());
}

void QnPulldownMenu::setMenuItem(NSInteger index) {
    // Negative or too-large indexes are ignored before selection. A valid one is also reported to
    // the parent through doMenu.
    if (!_menu || index < 0 || index >= _menu->numberOfItems()) return;
    _menu->selectItemAtIndex(index);
    doMenu(_menu);
}

NSInteger QnPulldownMenu::menuItem() const {
    // Returns -1 when there is no pop-up button.
    return _menu ? _menu->indexOfSelectedItem() : -1;
}

void QnPulldownMenu::setMenuItemStateEnabled(NSInteger index, bool enabled) {
    if (!_menu) return;
    // Autoenabling is turned off so the item's enabled state set by hand is kept.
    _menu->setAutoenablesItems(false);
    if (NSMenuItem* item = _menu->itemAtIndex(index)) item->setEnabled(enabled);
}

void QnPulldownMenu::removeItemAtIndex(NSInteger index) {
    if (_menu) _menu->removeItemAtIndex(index);
}

void QnPulldownMenu::removeAllItems() {
    if (_menu) _menu->removeAllItems();
}

void QnPulldownMenu::insertItemWithTitleAtIndex(CFStringRef title, NSInteger index) {
    // A null title is ignored. The title is converted to UTF-8.
    if (_menu && title) _menu->insertItemWithTitle(utf8String(title), index);
}

void QnPulldownMenu::savePrefsTo(CFMutableDictionaryRef store) {
    // The children are saved first, then the chosen item under this view's tag.
    QnPopulatedImageView::savePrefsTo(store);
    Ref<CFNumberRef> item = numberWithInt(menuItem());
    panel::storePrefs(store, tag(), panel::kPrefMenuItem, item.get());
}

void QnPulldownMenu::readPrefsFrom(CFDictionaryRef store) {
    QnPopulatedImageView::readPrefsFrom(store);
    // A stored item within the menu's range is selected through setMenuItem, which also reports it
    // to the parent.
    std::optional<double> v =
        panel::prefNumber(panel::prefsFor(store, tag()), panel::kPrefMenuItem);
    // An item outside the menu does nothing.
    if (v && _menu && *v >= 0 && *v < double(_menu->numberOfItems())) setMenuItem(NSInteger(*v));
}
