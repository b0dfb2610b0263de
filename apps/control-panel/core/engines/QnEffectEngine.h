// The effect engines' common base: a non-visual object the interface loader
// makes from an effect pane's description, bound to its pane and to the
// application controller. It listens to the pane's on/off switch and to the
// effect group's "EffectChanged" notices, keeps the on state and stores it
// in the preferences; the engines below it turn their pane's knob
// notifications into calls of the controller's encoders.
//
// Also here, for every engine: the reading of a knob notification (its
// payload's "Value" text cut at a separator, read the lenient way by the
// framework's own readers) and the checked reading of a stored preference.
// Main thread only.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/appkit/NSObject.h"

namespace hx::panel {

using hx::appkit::Ref;

class QnEffectEngine : public hx::appkit::NSObject {
    HX_OBJECT(QnEffectEngine, hx::appkit::NSObject)
public:
    QnEffectEngine() = default;

    virtual bool initWithTag(NSInteger tag);
    virtual void initialize();
    virtual void start();
    virtual void stop();
    virtual void setOff();
    void onOffChanged(id notification);
    void stateChanged(id notification);
    virtual void savePrefsTo(CFMutableDictionaryRef store);
    virtual void readPrefsFrom(CFDictionaryRef store);

    NSInteger tag() const { return _tag; }
    void setTag(NSInteger tag) { _tag = tag; }
    id delegate() const { return _delegate; }
    void setDelegate(id delegate) { _delegate = delegate; }
    id effectPane() const { return _effectPane; }
    void setEffectPane(id pane) { _effectPane = pane; }
    bool on() const { return _on; }
    void setOn(bool on) { _on = on; }
    bool enabled() const { return _enabled; }
    void setEnabled(bool enabled) { _enabled = enabled; }
    int32_t effectEnum() const { return _effectEnum; }
    void setEffectEnum(int32_t effectEnum) { _effectEnum = effectEnum; }

protected:
    // Observes "<knob>_<tag / 32>" (any sender) with the selector.
    void observeKnob(const char* knob, SEL selector);
    // When on: the controller's operation (switchEffectOff or
    // switchReverbOff), then off.
    void stopWith(SEL switchOff);
    // The pane's child by name (nil when there is no pane or no child).
    id paneObject(const char* name) const;

    // This engine's stored dictionary: under "%lu" of the tag; nil when
    // missing or not a dictionary.
    CFDictionaryRef storedPrefs(CFDictionaryRef store) const;
    // A new dictionary holding "EngineState", stored under "%d" of the tag
    // in place of what was there; the engines add their keys to it.
    Ref<CFMutableDictionaryRef> newPrefs(CFMutableDictionaryRef store) const;

    // The checked preference reader: only a finite number whose truncation
    // lies in lo..hi is taken (stored integers, and the EQ's stored
    // single-precision positions); another value or type is rejected with
    // one logged line naming the tag and the key, and the current value
    // stays. Answers whether *out was set.
    bool readPref(CFDictionaryRef prefs, const char* key, int32_t lo, int32_t hi,
                  int32_t* out) const;
    void rejectPref(const char* key) const;
    // A stored code within what the pane's own knob can give: lo..hi when
    // `bounded` (the pane has the knob), else any word; the code at
    // creation is always taken. Anything else counts as missing (one line,
    // the field unchanged).
    struct CodeBounds {
        bool bounded = false;
        int32_t lo = 0;
        int32_t hi = 0;
    };
    bool readCodePref(CFDictionaryRef prefs, const char* key, CodeBounds bounds, int32_t creation,
                      int32_t* out) const;
    // The texts of the pane's knob's table (empty without the knob or a
    // table).
    std::vector<std::string> knobTexts(const char* knob) const;
    // The least and greatest of code(text) over the knob's texts.
    template <class Code> CodeBounds knobBounds(const char* knob, Code code) const {
        CodeBounds b;
        for (const std::string& t : knobTexts(knob)) {
            const int32_t c = code(t);
            b.lo = b.bounded ? std::min(b.lo, c) : c;
            b.hi = b.bounded ? std::max(b.hi, c) : c;
            b.bounded = true;
        }
        return b;
    }
    // "EngineState" (a number or a boolean), when present, into the on state.
    void readEngineState(CFDictionaryRef prefs);

    NSInteger _tag = 0;
    id _delegate = nullptr;   // the controller, not retained
    id _effectPane = nullptr; // the pane, not retained
    bool _on = false;
    bool _enabled = false;
    int32_t _effectEnum = 0;
};

// ---- Reading a knob notification

// The text cut before the first separator (the whole text without one).
std::string leadingWord(std::string text, char separator);

// The knob notification's payload text cut before the first separator (the
// whole text without one); empty for a missing payload or a "Value" that is
// not a text.
std::string knobWord(id notification, char separator);
// That part read by the framework's lenient readers: an optional ASCII
// sign and digits (the integer saturating at the int32 range; a decimal
// with its fraction). No number reads 0.
int32_t knobInteger(id notification, char separator = ' ');
float knobDecimal(id notification, char separator = ' ');
double knobDouble(id notification, char separator = ' ');
// The posting control's position (its integer value); 0 without one.
int32_t knobPosition(id notification);
// Gives back the one reference the pane handed over with the payload.
void releasePayload(id notification);

} // namespace hx::panel
