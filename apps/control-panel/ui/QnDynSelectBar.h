// The insert-effect select bar of the mixer: thirteen bar pictures, one per
// channel that can carry the insert effect (eight single channels, four
// linked pairs, the master). Each bar is hidden, shown off or shown on; at
// most one is on through setOn:forBar:. The bars' states are kept in the
// preferences.
#pragma once

#include "apps/control-panel/ui/QnPopulatedImageView.h"

#include <array>

class QnDynSelectBar : public QnPopulatedImageView {
    HX_OBJECT(QnDynSelectBar, QnPopulatedImageView)
public:
    static constexpr int kBars = 13;
    static constexpr std::int32_t kShown = 1;
    static constexpr std::int32_t kOn = 2;

    struct Bar {
        NSImage* off;
        NSImage* on;
        double x;
        double width;
    };
    // The class-wide table, loaded at the first use.
    static const std::array<Bar, kBars>& bars();
    // The picture name of a bar: its channel name with "Off" or "On".
    static std::string pictureName(int bar, bool on);

    QnDynSelectBar() = default;
    bool initWithFrameAndTag(NSRect frame, NSInteger tag);

    const std::int32_t* status() const { return _barsStatus.data(); }
    void setOnForBar(bool on, std::int32_t bar);
    void setVisibleForBar(bool shown, std::int32_t bar);
    void setLinkedForPair(bool linked, std::int32_t pair);
    void setEnabled(bool enabled) override;
    bool enabledLook() const { return _enabled; }
    void drawRect(NSRect dirtyRect) override;
    void savePrefsTo(CFMutableDictionaryRef store) override;
    void readPrefsFrom(CFDictionaryRef store) override;

private:
    std::array<std::int32_t, kBars> _barsStatus{};
    bool _enabled = true;
};
