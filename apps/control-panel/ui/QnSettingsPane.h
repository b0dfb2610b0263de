// The settings page: the clock-source, mixer-mode, link-line-button and
// automatic-power-save menus and the information display. Menu choices go
// to the controller; the controller sets the menus back from the device.
#pragma once

#include "apps/control-panel/ui/QnPopulatedImageView.h"

class QnInfosDisplay;
class QnPulldownMenu;

class QnHX5100SettingsPane : public QnPopulatedImageView {
    HX_OBJECT(QnHX5100SettingsPane, QnPopulatedImageView)
public:
    static constexpr std::uint32_t kNoMode = 0xDEADBEEF;

    QnHX5100SettingsPane() = default;
    static bool initiallyAttached() { return false; }
    void addContentAtDepth(CFArrayRef content, std::int32_t depth) override;
    void initialize() override;

    void sampleClockSourceMenu(id sender);
    void mixerModeMenu(id sender);
    void autoPowersaveMenu(id sender);
    void linkLineButtonMenu(id sender);
    void doClockSourceMenu(id) {}
    void updateClockSource(std::int32_t source);
    void updateMode(std::int32_t mode);
    void setMode(std::int32_t mode) { _state = std::uint32_t(mode); }
    void resetToDefault() override;
    void resetMixer(NSInteger level) override;

    QnInfosDisplay* infosDisplay() const { return _infosDisplay; }
    void setInfosDisplay(QnInfosDisplay* display) { _infosDisplay = display; }
    std::uint8_t sampleClockSourceValue() const { return _sampleClockSourceValue; }
    void setSampleClockSourceValue(std::uint8_t v) { _sampleClockSourceValue = v; }
    std::uint32_t state() const { return _state; }

private:
    // The item index the menu's choice carries, when the menu holds it;
    // otherwise logged and nullopt.
    std::optional<std::int32_t> chosenItem(id sender, QnPulldownMenu* menu, const char* which);
    QnPulldownMenu* menuNamed(const char* name) const;

    QnInfosDisplay* _infosDisplay = nullptr; // listed child, not held
    QnPulldownMenu* _mixerMode = nullptr;
    QnPulldownMenu* _sampleClockSource = nullptr;
    QnPulldownMenu* _linkLineButton = nullptr;
    std::uint8_t _sampleClockSourceValue = 0;
    std::uint32_t _state = kNoMode;
};
