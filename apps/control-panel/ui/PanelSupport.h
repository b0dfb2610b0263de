// What every view of the control panel shares: the framework names it is
// written against, the texts of descriptions and preferences, and the
// readings of a preference store, which a person's earlier session (or a
// damaged file) filled.
#pragma once

#include "platform/appkit/NSControl.h"
#include "platform/appkit/NSString.h"

#include <cstdint>
#include <optional>
#include <string>

using hx::appkit::Class;
using hx::appkit::NSButton;
using hx::appkit::NSCell;
using hx::appkit::NSControl;
using hx::appkit::NSEvent;
using hx::appkit::NSImage;
using hx::appkit::NSImageView;
using hx::appkit::NSObject;
using hx::appkit::NSPopUpButton;
using hx::appkit::NSSlider;
using hx::appkit::NSSliderCell;
using hx::appkit::NSTextField;
using hx::appkit::NSView;
using hx::appkit::Ref;

namespace panel {

// Keys of an object dictionary of a description.
inline constexpr const char* kKeyType = "Type";
inline constexpr const char* kKeyClass = "Class";
inline constexpr const char* kKeyName = "Name";
inline constexpr const char* kKeyTag = "Tag";
inline constexpr const char* kKeySize = "Size";
inline constexpr const char* kKeyPicture = "Picture";
inline constexpr const char* kKeyInactivePicture = "InactivePicture";
inline constexpr const char* kKeyOnPicture = "OnPicture";
inline constexpr const char* kKeyOffPicture = "OffPicture";
inline constexpr const char* kKeyTransparent = "Transparent";
inline constexpr const char* kKeyActive = "Active";
inline constexpr const char* kKeyString = "String";
inline constexpr const char* kKeyMenuItems = "MenuItems";
inline constexpr const char* kKeyInit = "Init";
inline constexpr const char* kKeySelector = "Selector";
inline constexpr const char* kKeyArgument = "Argument";
inline constexpr const char* kKeyArgument2 = "Argument2";
inline constexpr const char* kKeyTarget = "Target";
inline constexpr const char* kKeyAction = "Action";
inline constexpr const char* kKeyIndexSize = "IndexSize";
inline constexpr const char* kKeyRange = "Range";
inline constexpr const char* kKeyValues = "Values";
inline constexpr const char* kKeyMin = "Min";
inline constexpr const char* kKeyMax = "Max";
inline constexpr const char* kKeyDefault = "Default";
inline constexpr const char* kKeyTicks = "Ticks";
inline constexpr const char* kKeyContent = "Content";
inline constexpr const char* kKeyObject = "Object";

// Keys of the views' preference dictionaries.
inline constexpr const char* kPrefValue = "Value";
inline constexpr const char* kPrefState = "State";
inline constexpr const char* kPrefMenuItem = "MenuItem";
inline constexpr const char* kItem = "Item";

// Log texts of the loader and of damaged input.
inline constexpr const char* kLogWrongType = "Key %s of %@ has the wrong type; read as absent";
inline constexpr const char* kLogBadTag =
    "Tag %@ of %@ lies outside 0-31 or is no whole number; entry not built";
inline constexpr const char* kLogBadSize = "Size of %@ is not finite or beyond 100000; read as 0";
inline constexpr const char* kLogTooDeep = "Content of %@ lies deeper than 8 levels; not built";
inline constexpr const char* kLogBadTarget = "Target %ld of %@ names no receiver; none set";
inline constexpr const char* kLogNoEntry = "Entry %ld of the description is no dictionary";
inline constexpr const char* kLogBadArgument = "%s of %@ cannot take its argument; not called";
inline constexpr const char* kLogTooManyThresholds =
    "%@ takes 128 thresholds; the %ld past them are ignored";

// The key of a view's preferences: its tag in decimal.
Ref<CFStringRef> tagKey(NSInteger tag);
// The dictionary a store holds under the view's tag, or nil (no store, no
// entry, or one that is no dictionary).
CFDictionaryRef prefsFor(CFDictionaryRef store, NSInteger tag);
// A finite number (or boolean) under key, else nullopt: a value of another
// type, or not finite, counts as absent.
std::optional<double> prefNumber(CFDictionaryRef prefs, const char* key);
// A "Tag" value of a description as a local tag: a number (not a boolean)
// that is whole and lies within 0-31, else nullopt.
std::optional<std::int32_t> localTagValue(CFTypeRef value);
// A text under key, else nil.
CFStringRef prefString(CFDictionaryRef prefs, const char* key);
// Stores {key: value} under the view's tag, replacing what was there.
void storePrefs(CFMutableDictionaryRef store, NSInteger tag, const char* key, CFTypeRef value);

// Sends the control's action to its target; nothing when it has no target
// or no action (an absent receiver does nothing).
void sendToTarget(NSControl* control);
// The same with a sender other than the control (a cell's control view).
void sendActionFrom(NSControl* control, id sender);

// Wheel stepping of a slider: the value moved by the event's deltas (the
// vertical one with the wheel's direction, the horizontal one against it)
// over travel points for the whole range, not yet bounded. Nullopt when
// the range is empty (maximum not above minimum) or there is no travel.
std::optional<double> wheelValue(const NSSlider* slider, NSEvent* event, double travel);
// The travel of a fader or pan: its height when taller than wide, else its
// width.
double sliderTravel(const NSSlider* slider);

// An array whose every element has the type (an empty array too).
bool arrayOf(CFArrayRef array, CFTypeID type);

// Registers "setObjectName:" (a text) for the class: the name a
// description gives the object, which the test driver finds it by.
void registerObjectNameSetter(const char* className);

} // namespace panel

#define HX_PANEL_OBJECT_NAME(Cls)                                                                  \
    static const ::hx::appkit::StaticRegistration HX_REG_CONCAT(hxNameReg_, __LINE__)(             \
        [] { ::panel::registerObjectNameSetter(Cls::kClassName); });
