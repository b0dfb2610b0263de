// The read-only displays of the device's state: the mixer pane's status
// display draws four lines itself (sample rate, digital input status,
// sample width, mixer mode); the settings pane's information display fills
// the labels of its own description. The controller feeds both.
#pragma once

#include "apps/control-panel/ui/QnLevelDisplay.h"
#include "apps/control-panel/ui/QnPopulatedImageView.h"

#include <string>
#include <vector>

namespace panel {
// The shared text tables.
std::string sampleRateText(std::int32_t rate);
std::string sampleWidthText(std::int32_t width);
std::string digitalInputStatusText(std::int32_t status);
} // namespace panel

// A label whose text the displays set and empty; no other difference.
class QnMutableLabel : public QnLabel {
    HX_OBJECT(QnMutableLabel, QnLabel)
public:
    QnMutableLabel() = default;
};

class QnStatusDisplay : public QnPopulatedImageView {
    HX_OBJECT(QnStatusDisplay, QnPopulatedImageView)
public:
    QnStatusDisplay() = default;
    bool initWithFrameAndTag(NSRect frame, NSInteger tag);

    void reset();
    void updateSampleRate(std::int32_t rate, std::int32_t width, std::int32_t status);
    void setMixerMode(std::int32_t mode);
    void updateGpioConfig(std::int32_t flags);
    void updateDigitalInputStatus() {}
    void drawRect(NSRect dirtyRect) override;

    const std::string& mixerMode() const { return _mixerMode; }
    const std::string& digitalInStatus() const { return _digitalInStatus; }
    const std::string& sampleRate() const { return _sampleRate; }
    const std::string& sampleWidth() const { return _sampleWidth; }
    std::uint32_t productPID() const { return _productPID; }
    struct Line {
        double y;
        std::string text;
    };
    // The lines drawn now, top to bottom, at their heights.
    std::vector<Line> lines() const;

private:
    void takeProductID();
    bool inFamily() const;

    std::string _mixerMode;
    std::string _digitalInStatus;
    std::string _sampleRate;
    std::string _sampleWidth;
    std::uint32_t _productPID = 0;
};

class QnInfosDisplay : public QnPopulatedImageView {
    HX_OBJECT(QnInfosDisplay, QnPopulatedImageView)
public:
    QnInfosDisplay() = default;

    void updateFields(std::int32_t rate, std::int32_t width, std::int32_t status,
                      std::int32_t currentClock);
    void setFirmwareVersion(CFStringRef text);
    void setDriverVersion(CFStringRef text);
    void setUSBConnection(std::int32_t usb2);
    void setProductString(CFStringRef text);
    void setEnabled(bool enabled) override;
    void updateData() {}

private:
    void setField(const char* name, const std::string& text);
    void setField(const char* name, CFStringRef text);
};
