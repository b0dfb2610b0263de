// The strip area of one stereo pair of the mixer: two single strips or one
// linked strip, and the link button that switches between them, carrying
// fader, pan, mute, send, select, solo and input state across. The mixer
// pane makes the pairs from its channel list; the pair makes its strips
// when it first reads its preferences.
#pragma once

#include "apps/control-panel/ui/QnPopulatedImageView.h"

class QnToggleButton;
class QnSingleChannel;

namespace panel {
// The rectangle of a "Size" dictionary {"x", "y", "width", "height"}: a
// member that is missing, not a number, not finite or beyond +-100,000
// reads 0.
// A "Size" dictionary's frame: a member missing or of another type is 0;
// one not finite or beyond +-100,000 is 0 with the loader's line, naming
// the owner by label.
NSRect frameOfSize(CFDictionaryRef size, CFStringRef label);
} // namespace panel

class QnUnlinkedChannel;
class QnLinkedChannels;

class QnChannelPair : public QnPopulatedImageView {
    HX_OBJECT(QnChannelPair, QnPopulatedImageView)
public:
    QnChannelPair() = default;
    ~QnChannelPair() override;
    // It draws only its background: an opaque one hides what lies behind.
    bool isOpaque() const override { return pictureHidesWhatLiesBehind(); }

    bool initWithFrameAndTag(NSRect frame, NSInteger tag);
    void initAsWithNumber(CFDictionaryRef entry, std::int32_t number, CFDictionaryRef linkedDesc,
                          CFDictionaryRef unlinkedDesc);
    void createLinkButton();
    void createUnlink();
    void removeUnlink();
    void createLink();
    void removeLink();
    void showWithLinkedStateCopy(bool copy);
    void linkAction(id sender);
    void linkedPropertyChanged(id sender);
    void setLinkedState(bool linked);
    bool linkedState() const { return _linked; }
    void setEnableSelect(bool enable);
    bool enableSelect() const { return _enableSelect; }
    void updateLevelsLeftRight(float left, float right);
    void updateLinkButton();
    void soloModeChanged(id notification);
    void resetMixer(NSInteger kind) override;
    void savePrefsTo(CFMutableDictionaryRef store) override;
    void readPrefsFrom(CFDictionaryRef store) override;
    void setNeedsDisplayInRect(NSRect rect) override;

    std::int32_t channelPair() const { return _channelPair; }
    bool soloMode() const { return _soloMode; }
    bool isLong() const { return _isLong; }
    bool hasInSelectors() const { return _hasInSelectors; }
    QnToggleButton* linkButton() const { return _link.get(); }
    QnUnlinkedChannel* left() const { return _left; }
    QnUnlinkedChannel* right() const { return _right; }
    QnLinkedChannels* linkedChannels() const { return _linkedChannels; }
    NSRect frameLeft() const { return _frameLeft; }
    NSRect frameRight() const { return _frameRight; }
    NSRect frameLink() const { return _frameLink; }
    NSRect frameLinkButton() const { return _frameLinkButton; }
    NSRect frameUnlinkButton() const { return _frameUnlinkButton; }

private:
    // A strip of the variant, made and set up as the pair's strips are.
    template <class Strip>
    Strip* makeStrip(NSRect frame, NSInteger localTag, std::int32_t channel, std::int32_t type,
                     NSImage* background, NSImage* selectOn, NSImage* selectOff, bool secondIsLong);
    void appendChild(const char* name, id object, const char* className);
    void removeChild(const char* name, QnSingleChannel* strip);

    hx::appkit::Ref<QnToggleButton*> _link;
    std::int32_t _channelPair = 0;
    bool _active = true;
    bool _linked = false;
    bool _enableSelect = true;
    bool _soloMode = false;
    bool _isLong = false;
    bool _hasInSelectors = false;
    NSImage* _pictureLeft = nullptr;
    NSRect _frameLeft{};
    NSImage* _pictureRight = nullptr;
    NSRect _frameRight{};
    NSImage* _pictureLink = nullptr;
    NSRect _frameLink{};
    NSImage* _pictureLinkButton = nullptr;
    NSRect _frameLinkButton{};
    NSImage* _pictureUnlinkButton = nullptr;
    NSRect _frameUnlinkButton{};
    NSImage* _pictureLeftSelectOn = nullptr;
    NSImage* _pictureLeftSelectOff = nullptr;
    NSImage* _pictureRightSelectOn = nullptr;
    NSImage* _pictureRightSelectOff = nullptr;
    NSImage* _pictureLinkSelectOn = nullptr;
    NSImage* _pictureLinkSelectOff = nullptr;
    QnUnlinkedChannel* _left = nullptr;
    QnUnlinkedChannel* _right = nullptr;
    QnLinkedChannels* _linkedChannels = nullptr;
};
