// The effect panes' graphs: the EQ response curve drawn from the shared EQ
// state, and the compressor's static curve with its input, output and
// gain-reduction meters fed by the controller's level poll.
#pragma once

#include "apps/control-panel/ui/QnPopulatedImageView.h"

#include <array>

// The display frequencies of the EQ graph in Hz, ascending about 2.5 %
// apart from 20 Hz to 20,002.1 Hz, every EQ knob frequency among them.
inline constexpr int kGraphPoints = 280;
extern const std::array<float, kGraphPoints> gFrequencies;

class QnEqualizerDisplay : public QnPopulatedImageView {
    HX_OBJECT(QnEqualizerDisplay, QnPopulatedImageView)
public:
    QnEqualizerDisplay() = default;
    ~QnEqualizerDisplay() override;
    bool initWithFrameAndTag(NSRect frame, NSInteger tag);
    void updateGraph(id notification);
    void setEnabled(bool enabled) override;
    void drawRect(NSRect dirtyRect) override;

    const std::array<float, kGraphPoints>& gains() const { return _gains; }
    NSRect plotRect() const { return _drawRect; }
    // The curve's point of index i in the view's coordinates.
    NSPoint pointAt(int i) const;

private:
    std::array<float, kGraphPoints> _gains{};
    NSRect _drawRect = NSZeroRect;
};

class QnCompressorMeter;

// The words the compressor graph shows while it waits for the unit's levels.
inline constexpr const char* kNoLevelsLines[2] = {"No levels from", "the unit yet"};
inline constexpr double kNoLevelsTextSize = 10;

class QnCompressorDisplay : public QnPopulatedImageView {
    HX_OBJECT(QnCompressorDisplay, QnPopulatedImageView)
public:
    QnCompressorDisplay() = default;
    ~QnCompressorDisplay() override;
    bool initWithFrameAndTag(NSRect frame, NSInteger tag);
    void initialize() override;
    void thresholdChanged(id notification);
    void ratioChanged(id notification);
    void levelsChanged(id notification);
    void effectChanged(id notification);
    void setEnabled(bool enabled) override;
    // Draws its own inactive look: not dimmed again while off (a view that
    // holds it and is dimmed still dims it).
    bool isDimmed() const override { return false; }
    void drawRect(NSRect dirtyRect) override;
    // The base's reading, then the knobs' restored positions: a knob read
    // back from the preferences sends no notification.
    void readPrefsFrom(CFDictionaryRef store) override;

    // The closed curve: origin, threshold point, right edge, right edge at
    // the axis.
    std::array<NSPoint, 4> curve() const;
    double threshold() const { return _threshold; }
    std::int32_t ratio() const { return _ratio; }
    QnCompressorMeter* inputMeter() const { return _inputMeter; }
    QnCompressorMeter* outputMeter() const { return _outputMeter; }
    QnCompressorMeter* grMeter() const { return _grMeter; }
    // YES while the compressor is on and no levels of the controller's have
    // come since it went on: the graph then says that the unit has sent
    // none, so dark meters do not read as silence through the compressor.
    bool awaitingLevels() const { return _compressorOn && !_levelsHeard && isEnabled(); }

private:
    // Threshold and ratio from where the pane's knobs stand.
    void takeKnobPositions();

    double _threshold = 0;
    std::int32_t _ratio = 0;
    QnCompressorMeter* _inputMeter = nullptr; // listed children, not held
    QnCompressorMeter* _outputMeter = nullptr;
    QnCompressorMeter* _grMeter = nullptr;
    bool _compressorOn = false;
    bool _levelsHeard = false;
};

class QnCompressorMeter : public NSImageView {
    HX_OBJECT(QnCompressorMeter, NSImageView)
public:
    static constexpr std::int32_t kInput = 0;
    static constexpr std::int32_t kOutput = 2;
    static constexpr std::int32_t kGainReduction = 3;

    QnCompressorMeter() = default;
    bool initWithFrame(NSRect frame) override;
    void setFloatValue(float value);
    float floatValue() const { return _floatValue; }
    std::int32_t type() const { return _type; }
    // The lit fraction for the value, within 0..1.
    double level() const;
    // The part of the bounds covered dark for the lit fraction v.
    NSRect coveredRect(double v) const;
    void drawRect(NSRect dirtyRect) override;

protected:
    std::int32_t _type = kInput;

private:
    float _floatValue = 0.5f;
};

class QnInputCompMeter : public QnCompressorMeter {
    HX_OBJECT(QnInputCompMeter, QnCompressorMeter)
public:
    bool initWithFrame(NSRect frame) override;
};

class QnOutputCompMeter : public QnCompressorMeter {
    HX_OBJECT(QnOutputCompMeter, QnCompressorMeter)
public:
    bool initWithFrame(NSRect frame) override;
};

class QnGrCompMeter : public QnCompressorMeter {
    HX_OBJECT(QnGrCompMeter, QnCompressorMeter)
public:
    bool initWithFrame(NSRect frame) override;
};
