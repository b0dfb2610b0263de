// The pull-down: a composite of a caption (child "label") and a pop-up
// button (child "menu"). A choice reaches the parent view through the
// operation "<name>Menu:" with the item's index, or, in the second form, as
// the notification "<name>Menu" with {"Item": index}. The choice is kept in
// the view preferences.
#pragma once

#include "apps/control-panel/ui/QnPopulatedImageView.h"

class QnPulldownMenu : public QnPopulatedImageView {
    HX_OBJECT(QnPulldownMenu, QnPopulatedImageView)
public:
    QnPulldownMenu() = default;

    void initialize() override;
    void doMenu(id sender);
    void doMenuWithNotification(id sender);
    // Selects the item and tells the parent; an index outside the items
    // does nothing.
    void setMenuItem(NSInteger index);
    NSInteger menuItem() const;
    void setMenuItemStateEnabled(NSInteger index, bool enabled);
    void removeItemAtIndex(NSInteger index);
    void removeAllItems();
    void insertItemWithTitleAtIndex(CFStringRef title, NSInteger index);

    void savePrefsTo(CFMutableDictionaryRef store) override;
    void readPrefsFrom(CFDictionaryRef store) override;

    NSTextField* label() const { return _label; }
    void setLabel(NSTextField* label) { _label = label; }
    NSPopUpButton* menu() const { return _menu; }
    void setMenu(NSPopUpButton* menu) { _menu = menu; }

private:
    NSTextField* _label = nullptr; // the content holds it
    NSPopUpButton* _menu = nullptr;
};
