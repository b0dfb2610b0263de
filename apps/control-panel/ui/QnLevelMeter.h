// The level meter: a picture view showing a linear level as lit segments
// out of 127, found by comparing the level in decibels with up to 128
// thresholds. It rises at once and falls one segment per whole 15.6 ms
// between draws, on the platform's up-time clock.
#pragma once

#include "apps/control-panel/ui/PanelSupport.h"

#include <array>

class QnLevelMeter : public NSImageView {
    HX_OBJECT(QnLevelMeter, NSImageView)
public:
    static constexpr std::uint64_t kFallMicroseconds = 15600;
    static constexpr int kSegments = 127;
    static constexpr std::size_t kThresholds = 128;

    QnLevelMeter() = default;
    bool initWithFrame(NSRect frame) override;

    void setValues(CFArrayRef values);
    CFArrayRef values() const { return _values.get(); }
    std::int32_t getIndexForValue(float decibels) const;
    void setDoubleValue(double value) override;
    void setFloatValue(float value) { setDoubleValue(value); }
    float floatValue() const { return _floatValue; }
    void setEnabled(bool enabled) override;
    // Draws its own inactive look: not dimmed again while off (a view that
    // holds it and is dimmed still dims it).
    bool isDimmed() const override { return false; }
    static std::uint64_t GetTimeInMicrosecondsSinceBoot();

    std::int64_t curValue() const { return _curValue; }
    void setCurValue(std::int64_t v) { _curValue = v; }
    std::int64_t minValue() const { return _minValue; }
    void setMinValue(std::int64_t v) { _minValue = v; }
    std::int64_t maxValue() const { return _maxValue; }
    void setMaxValue(std::int64_t v) { _maxValue = v; }

    // The segments the last draw showed (the falling peak).
    std::int32_t lastIndex() const { return _lastIndex; }
    static NSImage* meterImage();

    void drawRect(NSRect dirtyRect) override;
    // Showing its own picture (opaque at every size), the meter covers its
    // bounds: a change redraws nothing behind it.
    bool isOpaque() const override;

private:
    // The segments a level lights (127 less the first threshold it reaches).
    std::int32_t litSegments(float level) const;

    [[maybe_unused]] bool _active = true; // set at creation, read by no one
    float _floatValue = 0;
    std::int64_t _minValue = 0;
    std::int64_t _maxValue = 0;
    Ref<CFArrayRef> _values;
    std::array<float, kThresholds> _floatValues{};
    std::int64_t _curValue = 0;
    [[maybe_unused]] std::int64_t _defaultValue = 0;
    std::int32_t _lastIndex = 0;
    std::uint64_t _lastUptime = 0;
};
