// One-of-N selectors made of toggle buttons: pressing a button lights it,
// darkens the one lit before and tells the controller which item was
// chosen. The three groups of the device's output settings derive from it.
#pragma once

#include "apps/control-panel/ui/QnPopulatedImageView.h"

class QnToggleButton;

class QnButtonSwitcherGroup : public QnPopulatedImageView {
    HX_OBJECT(QnButtonSwitcherGroup, QnPopulatedImageView)
public:
    QnButtonSwitcherGroup() = default;
    bool initWithFrameAndTag(NSRect frame, NSInteger tag);

    void validateButton(id button);
    void selectButton(std::int32_t localTag);
    void enableButtons(std::uint16_t bitmap);
    void setActivated(bool activated) override;
    void savePrefsTo(CFMutableDictionaryRef store) override;
    void readPrefsFrom(CFDictionaryRef store) override;
    void resetMixer(NSInteger) override {}
    // The subclass's reaction to a newly chosen item (local tag - 1).
    virtual void selectItem(std::int32_t) {}

    QnToggleButton* curButton() const { return _curButton; }
    std::uint16_t buttonsBitmap() const { return _buttonsBitmap; }
    bool activated() const { return _activated; }

protected:
    QnToggleButton* _title = nullptr; // not used by the group's logic
    bool _activated = true;
    QnToggleButton* _curButton = nullptr; // listed child, not held
    std::uint16_t _buttonsBitmap = 0xFFFF;
};

class QnDigitalOutputsFormatGroup : public QnButtonSwitcherGroup {
    HX_OBJECT(QnDigitalOutputsFormatGroup, QnButtonSwitcherGroup)
public:
    QnDigitalOutputsFormatGroup() = default;
    void doButton(id sender) { validateButton(sender); }
    void selectItem(std::int32_t item) override;
};

class QnDigitalOutputsRoutingGroup : public QnButtonSwitcherGroup {
    HX_OBJECT(QnDigitalOutputsRoutingGroup, QnButtonSwitcherGroup)
public:
    QnDigitalOutputsRoutingGroup() = default;
    void doButton(id sender) { validateButton(sender); }
    void selectItem(std::int32_t item) override;
};

class QnLineOutputsRoutingGroup : public QnButtonSwitcherGroup {
    HX_OBJECT(QnLineOutputsRoutingGroup, QnButtonSwitcherGroup)
public:
    QnLineOutputsRoutingGroup() = default;
    void doButton(id sender) { validateButton(sender); }
    void selectItem(std::int32_t item) override;
};
