// The small views of the kit: the level read-out and the send read-out, the
// editable field (which keeps a text in the preferences but never lets a
// person type), the effect control placeholder, the static label and the
// plain picture.
#pragma once

#include "apps/control-panel/ui/PanelSupport.h"

class QnLevelDisplay : public NSTextField {
    HX_OBJECT(QnLevelDisplay, NSTextField)
public:
    QnLevelDisplay() = default;
    bool initWithFrame(NSRect frame) override;
    float level() const { return level_; }
    void setLevel(float level) { level_ = level; }

private:
    float level_ = 0;
};

// A level read-out that starts hidden; only setVisible: shows or hides it.
class QnSendDisplay : public QnLevelDisplay {
    HX_OBJECT(QnSendDisplay, QnLevelDisplay)
public:
    QnSendDisplay() = default;
    bool initWithFrame(NSRect frame) override;
    void setHidden(bool) override {}
    void setVisible(bool visible);
};

// An effect knob's read-out: the value its knob shows, in text of
// kReadoutTextSize points, centred in its field.
class QnEditableField : public NSTextField {
    HX_OBJECT(QnEditableField, NSTextField)
public:
    static constexpr CGFloat kReadoutTextSize = 11.0;
    QnEditableField() = default;
    bool initWithFrame(NSRect frame) override;
    void setEditableFlag(bool editable);
    bool editable() const { return _editable; }
    float value() const { return _value; }
    void setValue(float value) { _value = value; }
    // Logs "textShouldBeginEditing" and answers NO: editing never begins.
    bool textShouldBeginEditing(id text) override;
    virtual void savePrefsTo(CFMutableDictionaryRef store);
    virtual void readPrefsFrom(CFDictionaryRef store);

private:
    float _value = 0;
    bool _editable = false;
    [[maybe_unused]] std::int32_t _unit = 0;
};

class QnEffectControl : public NSView {
    HX_OBJECT(QnEffectControl, NSView)
public:
    QnEffectControl() = default;
    void drawRect(NSRect) override {}

private:
    [[maybe_unused]] std::int32_t _type = 0;
};

class QnLabel : public NSTextField {
    HX_OBJECT(QnLabel, NSTextField)
public:
    QnLabel() = default;
    bool initWithFrame(NSRect frame) override;
};

// A picture whose look never changes; enabled is a stored flag.
class QnSimpleImage : public NSImageView {
    HX_OBJECT(QnSimpleImage, NSImageView)
public:
    QnSimpleImage() = default;
    void setState(NSInteger) {}
    bool enabled() const { return active; }
    void setEnabled(bool enabled) override { active = enabled; }
    // The picture drawn in place of its own while the view holding it puts
    // it out of use (none: its own).
    void setInactiveImage(NSImage* image) { inactiveImage = image; }
    void drawRect(NSRect dirtyRect) override;

private:
    bool active = true;
    NSImage* inactiveImage = nullptr;
};

namespace panel {
// The caption colour of labels and pull-downs: (159, 170, 226) / 255.
Ref<hx::appkit::NSColor*> captionColour();
} // namespace panel
