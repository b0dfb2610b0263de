// The effects pane: two tab views (send and insert effects), each showing
// one effect pane at a time. An effect pane turns knob moves into named
// notifications its own engine observes, and on/off presses into effect
// reports to the controller, whose "EffectChanged" answer brings engines,
// panes and tabs into line.
#pragma once

#include "apps/control-panel/ui/QnPopulatedImageView.h"

class QnTabView;

class QnHX5100EffectsPane : public QnPopulatedImageView {
    HX_OBJECT(QnHX5100EffectsPane, QnPopulatedImageView)
public:
    QnHX5100EffectsPane() = default;
    static bool initiallyAttached() { return false; }
    void initialize() override;
    // Enabling leaves the pane's own enabled state alone.
    void setEnabled(bool enabled) override;
    QnTabView* sendTab() const { return _sendTab; }
    QnTabView* dynamicTab() const { return _dynamicTab; }

private:
    QnTabView* _sendTab = nullptr;    // listed child, not held
    QnTabView* _dynamicTab = nullptr; // listed child, not held
};

class QnTabView : public QnPopulatedImageView {
    HX_OBJECT(QnTabView, QnPopulatedImageView)
public:
    QnTabView() = default;
    ~QnTabView() override;
    bool initWithFrameAndTag(NSRect frame, NSInteger tag);
    void initialize() override;
    void setPane(std::int64_t localTag);
    void switchPaneButton(id sender);
    void stateChanged(id notification);
    void switchOff();
    void resetToDefault() override;
    void savePrefsTo(CFMutableDictionaryRef store) override;
    void readPrefsFrom(CFDictionaryRef store) override;
    std::int64_t curPane() const { return _curPane; }
    // Deactivated (the device's rate allows no effect), the tab view is
    // drawn dimmed with its tabs and panes; its children as the base does.
    void setActivated(bool activated) override;
    bool isDimmed() const override { return QnPopulatedImageView::isDimmed() || !_active; }

private:
    std::int64_t _curPane = -1;
    bool _active = true;
};

class QnPaneView : public QnPopulatedImageView {
    HX_OBJECT(QnPaneView, QnPopulatedImageView)
public:
    QnPaneView() = default;
    ~QnPaneView() override;
    static bool initiallyAttached() { return false; }
    bool initWithFrameAndTag(NSRect frame, NSInteger tag);
    void initialize() override;

    void setPaneFrom(id sender);
    void doKnob(id sender);
    void doField(id sender);
    void doDial(id sender);
    void setType(std::int32_t type);
    void doOnOff(id sender);
    virtual void stateChanged(id notification);
    virtual void drawState();
    void setActivated(bool activated) override;
    // A deactivated pane is drawn dimmed, with everything on it.
    bool isDimmed() const override { return QnPopulatedImageView::isDimmed() || !_active; }
    virtual void switchOff();
    void resetMixerAll() { switchOff(); }
    void readPrefsFrom(CFDictionaryRef store) override;

    bool effectState() const { return _state; }
    void setEffectState(bool state) { _state = state; }
    bool active() const { return _active; }
    CFStringRef groupNameText() const;
    const std::string& groupName() const { return _groupName; }
    void setGroupName(CFStringRef name);
    std::int32_t myEffectEnum() const { return _myEffectEnum; }
    void setMyEffectEnum(std::int32_t e) { _myEffectEnum = e; }
    std::int32_t currentEffectEnum() const { return _currentEffectEnum; }
    void setCurrentEffectEnum(std::int32_t e) { _currentEffectEnum = e; }
    // The pane's name, answered to its engine.
    CFStringRef objectNameText() const;

protected:
    id engine() const;
    void tellEngine(SEL selector) const;
    void setOnOffControls(bool on);
    void report(bool value, std::int32_t effect);

    bool _state = false;
    bool _active = true;
    std::string _groupName;
    std::int32_t _myEffectEnum = 0;
    std::int32_t _currentEffectEnum = 0;

private:
    mutable Ref<CFStringRef> _nameText;
    mutable Ref<CFStringRef> _groupText;
};

// The low-cut and limiter pane: two on/off buttons sharing one engine.
class QnLowLimPaneView : public QnPaneView {
    HX_OBJECT(QnLowLimPaneView, QnPaneView)
public:
    static constexpr std::int32_t kLowCut = 6;
    static constexpr std::int32_t kLimiter = 7;
    static constexpr std::int32_t kBoth = 8;
    QnLowLimPaneView() = default;
    void doLowCutOnOff(id sender);
    void doLimiterOnOff(id sender);
    void drawState() override;
    void switchOff() override;
    void readPrefsFrom(CFDictionaryRef store) override;
};

// The type indicators of a reverb or delay pane.
class QnTypeDisplay : public QnPopulatedImageView {
    HX_OBJECT(QnTypeDisplay, QnPopulatedImageView)
public:
    QnTypeDisplay() = default;
    // The indicators show the value from creation on.
    void initialize() override { setValue(_value); }
    void setValue(std::int32_t value);
    std::int32_t value() const { return _value; }
    void doSelectType(id sender);
    void savePrefsTo(CFMutableDictionaryRef store) override;
    void readPrefsFrom(CFDictionaryRef store) override;
    // Out of use (its pane deactivated), no type is drawn lit: every type
    // button shows its inactive picture; the chosen type stays.
    void setActivated(bool activated) override;
    bool activated() const { return _active; }

private:
    std::int32_t _value = 0;
    bool _active = true;
};
