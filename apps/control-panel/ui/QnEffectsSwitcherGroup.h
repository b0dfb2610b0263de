// The effect selector groups: a row of toggle buttons, one per effect,
// with a title light. A press becomes an effect report to the controller,
// which decides and posts "EffectChanged" back to every view; the groups
// light their buttons from that notification.
#pragma once

#include "apps/control-panel/ui/QnPopulatedImageView.h"

class QnToggleButton;

class QnEffectsSwitcherGroup : public QnPopulatedImageView {
    HX_OBJECT(QnEffectsSwitcherGroup, QnPopulatedImageView)
public:
    // The effect number standing for low cut and limiter together.
    static constexpr std::int32_t kLowcutAndLimiter = 8;
    static constexpr std::int32_t kLimiter = 7;

    QnEffectsSwitcherGroup() = default;
    ~QnEffectsSwitcherGroup() override;

    bool initWithFrameAndTag(NSRect frame, NSInteger tag);
    void initialize() override;

    void validateButton(id button);
    void switchEffectWithNameTo(CFStringRef name, bool on);
    void switchOff();
    void resetMixerAll() { switchOff(); }
    void setActivated(bool activated) override;
    virtual void stateChanged(id notification);
    void readPrefsFrom(CFDictionaryRef store) override;

    bool activated() const { return _activated; }
    // Deactivated (the device's rate allows no such effect), the group is
    // drawn dimmed with its buttons and title.
    bool isDimmed() const override { return QnPopulatedImageView::isDimmed() || !_activated; }
    // Every button of a deactivated group shows its inactive picture, a
    // selected one too.
    bool showsInactiveLook(const NSView*) const override { return !_activated; }
    std::int32_t curEffect() const { return _curEffect; }
    QnToggleButton* title() const { return _title; }
    // The group's name: the description's "Name".
    const std::string& groupName() const { return objectName(); }

protected:
    QnToggleButton* buttonAt(std::int32_t localTag) const;
    void setButton(std::int32_t localTag, bool on);
    // The effect's button set on or off; effect 8 is buttons 6 and 7.
    void lightEffect(std::int32_t effect, bool on);
    void lightTitle(bool on);

    QnToggleButton* _title = nullptr; // listed child, not held
    bool _activated = true;
    std::int32_t _curEffect = 0;
};

// The send effects: reverb, delay and chorus.
class QnReverbGroup : public QnEffectsSwitcherGroup {
    HX_OBJECT(QnReverbGroup, QnEffectsSwitcherGroup)
public:
    QnReverbGroup() = default;
    void doButton(id sender) { validateButton(sender); }
    void doSendEffects(id) {}
    void stateChanged(id notification) override;
};

// The insert (dynamics) effects.
class QnDynamicEffectorGroup : public QnEffectsSwitcherGroup {
    HX_OBJECT(QnDynamicEffectorGroup, QnEffectsSwitcherGroup)
public:
    QnDynamicEffectorGroup() = default;
    void doButton(id sender) { validateButton(sender); }
    void doDynamicsEffects(id);
};
