// The mixer views' fixture: the panel's bundle installed under a temporary
// root (its real descriptions), the views' window, and a recording
// controller that answers the strips' reports as the application
// controller does: solo changes post "LX420SoloModeChanged" with the solo
// mode of all strips, select changes "LX420SelectStateChanged".
#pragma once

#include "tests/apps/control-panel/ui/UiFixture.h"

#include "apps/control-panel/core/QnHX5100AppDelegate.h"
#include "apps/control-panel/resources/PanelBundle.h"
#include "apps/control-panel/ui/QnChannelPair.h"
#include "apps/control-panel/ui/QnSingleChannel.h"
#include "platform/appkit/NSBundle.h"
#include "platform/appkit/NSNotificationCenter.h"
#include "platform/base/HXClock.h"
#include "platform/base/testing/TempRoot.h"
#include "platform/cf/HXCF.h"

#include <array>
#include <memory>

namespace uitest {

// One report of a view to the controller.
struct Report {
    std::string what;     // "fader", "pan", "mute", "solo", "select", "send", "sendState", ...
    std::int32_t channel; // or the first integer argument
    bool linked;
    double value;
    double value2;
    bool sync;
};

struct Recorder : NSObject {
    std::vector<Report> reports;
    std::vector<std::pair<hx::panel::QnChannelState, std::int32_t>> records;
    std::array<bool, 18> solo{};
    bool postSolo = true;

    void mixerValueChanged(CFDictionaryRef d, std::int32_t c, bool l, CFStringRef type, bool sync);
    void setChannelValues(const hx::panel::QnChannelState* record, const std::int32_t* channel);
    void setSendState(std::int32_t state, std::int32_t channel);
    void doSendValue(float value, std::int32_t channel, bool sync);
    void selectStateChanged(bool state, std::int32_t channel, bool linked, id sender);
    void soloStateChanged(bool state, std::int32_t channel, bool linked);
    void doXlrTrsL(std::int32_t v);
    void doXlrTrsR(std::int32_t v);
    void masterFaderValueChanged(const float* v, std::uint32_t fixed);
    void masterEffectKnobValueChanged(const float* v, std::uint32_t fixed, CFStringRef type);
    void doMonMixSlider(std::int32_t v);
    void refreshLevels();
    void setRouting(std::int32_t type, std::int32_t pair);
    void setDigitalOutModeItem(std::int32_t item);

    // The reports of one kind, in order.
    std::vector<Report> of(const std::string& what) const;
    void clear() {
        reports.clear();
        records.clear();
    }
};

// A recording stand-in of the pane's other parts (groups, status
// display): every call "selector argument".
struct PartStandIn : NSView {
    std::vector<std::string> calls;
    void selectButton(std::int32_t b) { calls.push_back("selectButton: " + std::to_string(b)); }
    void enableButtons(std::int32_t m) { calls.push_back("enableButtons: " + std::to_string(m)); }
    void setMixerMode(std::int32_t m) { calls.push_back("setMixerMode: " + std::to_string(m)); }
    void setEnabled(bool) {}
};

inline constexpr const char* kPanelApp = "/Applications/HX5100 Control Panel.app";

class MixerFixture : public UiFixture {
protected:
    MixerFixture();
    ~MixerFixture() override;

    // A strip of the variant, not in any pair, in the window.
    template <class Strip>
    Strip* strip(std::int32_t channel, std::int32_t type, std::int32_t pair = 0,
                 NSInteger tag = 100) {
        hx::appkit::Ref<Strip*> s(static_cast<Strip*>(allocInit(Strip::kClassName)));
        // Side by side, so a person reaches each.
        s->initWithFrameAndTag(NSMakeRect(140.0 * double(placed++ % 7), 0, 138, 372), tag);
        s->setDelegate(recorder.get());
        s->setChannelNum(channel);
        s->setChannelPairNumber(pair);
        s->setType(type);
        window->contentView()->addSubview(s.get());
        return s.get();
    }
    // A pair built as the mixer pane builds it, from the bundle's channel
    // list entry (by name), in the window.
    QnChannelPair* pair(const std::string& entryName, std::int32_t number, NSInteger fullTag);
    // The channel list of the bundle.
    hx::appkit::Ref<CFDictionaryRef> channelList();
    // Moves the virtual clock and runs what falls due.
    void runFor(double seconds) { driver->runFor(seconds); }
    // Entry position of the fader table of the bundle's strip layout.
    static std::int32_t positionOf(QnLevelSlider* fader, const std::string& text);

    int placed = 0;
    hx::clock::VirtualClock clock;
    hx::test::TempRoot root;
    hx::appkit::ScopedClass recorderClass;
    hx::appkit::ScopedClass standInClass;
    hx::appkit::Ref<Recorder*> recorder;
};

} // namespace uitest
