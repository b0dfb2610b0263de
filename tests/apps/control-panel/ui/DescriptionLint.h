// The lint of the interface descriptions the control panel loads: every
// description file of the bundle is read as the program reads it and
// checked against the classes, engines, pictures and the controller linked
// into the program. A finding names the file, the object path (the names
// from the file's root, "/effectsPane/sendEffects/reverb/engine") and the
// rule it breaks.
//
// The files checked are a list (applicationDescriptions()); a new
// description the program loads is one more line there.
#pragma once

#include "platform/appkit/NSObject.h"
#include "platform/cf/CoreFoundation.h"

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace lint {

using hx::appkit::Ref;

// The rules, by the names the findings carry.
inline constexpr const char* kResource = "resource";   // the file and each "Content" read
inline constexpr const char* kClass = "class";         // registered, of the kind "Type" builds
inline constexpr const char* kOperation = "operation"; // keys applied without asking are offered
inline constexpr const char* kAction = "action";       // answered by its target
inline constexpr const char* kLookup = "lookup";       // names and tags the views look up
inline constexpr const char* kTags = "tags";           // local tags 0-31, unique per container
inline constexpr const char* kTabs = "tabs";           // tab panes and their buttons
inline constexpr const char* kEffectNumbers = "effect numbers"; // panes report the groups' numbers
inline constexpr const char* kSwitcher = "switcher";            // buttons first, at most 16 objects
inline constexpr const char* kEngine = "engine";     // each effect pane's engine, listed first
inline constexpr const char* kObserved = "observed"; // every knob and dial heard by its engine
inline constexpr const char* kTables = "tables";     // knob, fader and meter tables
inline constexpr const char* kPicture = "picture";   // a painter for every picture named
inline constexpr const char* kMenu = "menu"; // the main interface: delegate, window, menu actions
inline constexpr const char* kCaptions =
    "captions";                                    // names on strips, knobs; words; read-outs first
inline constexpr const char* kOverlap = "overlap"; // no two parts of a container overlap
inline constexpr const char* kUnits = "units";     // every knob's value says its unit
inline constexpr const char* kOpenPane = "open pane"; // each pane marks itself under its button
inline constexpr const char* kPointers = "pointers";  // every knob points in one colour

// How near (points) a caption stands to its control.
inline constexpr double kCaptionReach = 8;

struct Finding {
    std::string file;
    std::string path;
    std::string rule;
    std::string detail;
};
std::ostream& operator<<(std::ostream& out, const Finding& f);
std::string describe(const std::vector<Finding>& findings);

// How the program reads a file: an array of object dictionaries loaded
// into a view of class loadedInto (the class a top-level "Target" 1
// reaches), or the mixer's channel list (a dictionary whose pairs join the
// mixer pane's children).
// The main interface ("NSMainNibFile"): a dictionary with the window and
// the menu the application builds.
enum class Kind { Description, ChannelList, MainInterface };
struct DescriptionFile {
    std::string name; // the bundle resource, without ".plist"
    Kind kind;
    std::string loadedInto;
};

// Every description the application loads.
const std::vector<DescriptionFile>& applicationDescriptions();

// The files as read, by name; a file missing from the map was not read.
using Descriptions = std::map<std::string, Ref<CFPropertyListRef>>;

// The file as the source tree holds it (the bundle's folder), or nil.
Ref<CFPropertyListRef> readDescriptionFile(const std::string& name);
// Reads each file through the main bundle, as the program does (the
// bundle must be installed and made the main bundle first).
Descriptions readFromMainBundle(const std::vector<DescriptionFile>& files);
// A copy whose arrays and dictionaries can be changed (the mutations).
Descriptions mutableCopy(const Descriptions& d);

// Every finding of every rule; empty when the descriptions pass.
std::vector<Finding> lint(const Descriptions& d, const std::vector<DescriptionFile>& files);

// Whether the name band of the picture (its top hx::panel::kNameBandHeight
// points, painted at its natural size) holds drawn text: pixels of the
// text's ink on the band.
bool bandHoldsText(const std::string& picture);
// Whether the picture, painted at its natural size, shows text's ink (a
// light pixel or more) within the area (points, y up from its bottom).
bool inkAt(const std::string& picture, NSRect area);
// Whether the picture, painted at its natural size, shows the open pane's
// mark at x on its top edge.
bool marksOpenAt(const std::string& picture, double x);
// The colour (0xRRGGBB) of a knob's pointer: the brightest pixel of the
// picture `up` (pointing at 12 o'clock) above its centre that the picture
// `away` (pointing elsewhere) does not show; nothing when none differs.
std::optional<std::uint32_t> pointerColour(const std::string& up, const std::string& away);
// Whether a caption is words a person reads: printable ASCII, no object
// name's underscore and no camel case ("sampleClockSource").
bool isWords(const std::string& text);

// ---- Lines that tell a person what the pictures alone do not: the
// reverb's types, what the delay's types share, the rates without effects,
// the compressor meters' condition and the gain reduction's missing scale,
// the one setting the compressor's attack and the send effects' feedback
// delay share, the chorus's feedback, the exciter's and de-esser's
// frequency, the sample rate's owner, the link-line button against the
// strips' LINK. Each is a caption (a QnLabel with its text) in
// its container, inside it, holding its words; else a "captions" finding
// at the container.
struct ToldLine {
    const char* container; // the object path in "HX5100Controls"
    const char* label;     // the caption's "Name"
    const char* words;     // what its text holds
};
const std::vector<ToldLine>& toldLines();

// ---- Reading descriptions (shared by the lint and the layout tests)

CFTypeRef member(CFDictionaryRef d, const char* key);
std::string text(CFDictionaryRef d, const char* key);
double number(CFDictionaryRef d, const char* key);
CFDictionaryRef dictionary(CFDictionaryRef d, const char* key);
CFArrayRef array(CFDictionaryRef d, const char* key);
std::vector<CFDictionaryRef> entries(CFArrayRef a);
// The first entry of the list with that "Name".
CFDictionaryRef named(CFArrayRef a, const std::string& name);
// The entry at the object path from the root array ("/mixerPane/master").
CFDictionaryRef entryAt(CFArrayRef root, const std::string& path);
NSRect frameOf(CFDictionaryRef entry);

} // namespace lint
