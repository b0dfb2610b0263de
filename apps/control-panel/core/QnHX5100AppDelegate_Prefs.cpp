// The application's preferences: the version stamp, the panes' entries and
// the controller's "General" dictionary. The preferences object handed to
// savePrefsTo: and readPrefsFrom: is a dictionary of the domain's top-level
// entries: savers add theirs to it, and savePrefs writes them into the user
// defaults.
//
// Every value read is checked: a key of another type, of another size or
// out of range counts as missing (one line, the field unchanged).
#include <cassert>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "apps/control-panel/core/QnHX5100AppDelegate.h"
#include "apps/control-panel/core/QnHX5100AppDelegate_Internal.h"
#include "platform/appkit/NSString.h"
#include "platform/appkit/NSUserDefaults.h"
#include "platform/cf/CFPreferences.h"

namespace hx::panel {

using namespace hx::appkit;

void linkAppDelegatePrefs() {}

namespace {

// Written under "Version" on saving. readPrefs accepts stored entries only when "Version" is a
// string equal to this.
constexpr const char* kVersion = "20130911";

// ---- Little-endian fields
void putU32(uint8_t* at, uint32_t v) {
    // Least significant byte first, whatever the host order: 0x11223344 is stored as 44 33 22 11.
    for (int i = 0; i < 4; ++i)
        at[i] = uint8_t(v >> (8 * i));
}
uint32_t getU32(const uint8_t* at) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
        v |= uint32_t(at[i]) << (8 * i);
    return v;
}
// The float's bit pattern is copied with memcpy and stored with putU32, so saved records read the
// same on any host.
void putFloat(uint8_t* at, float f) {
    uint32_t v;
    std::memcpy(&v, &f, 4);
    putU32(at, v);
}
float getFloat(const uint8_t* at) {
    const uint32_t v = getU32(at);
    float f;
    std::memcpy(&f, &v, 4);
    return f;
}
void putDouble(uint8_t* at, double d) {
    // The low 32 bits go first, then the high 32 bits.
    uint64_t v;
    std::memcpy(&v, &d, 8);
    putU32(at, uint32_t(v));
    putU32(at + 4, uint32_t(v >> 32));
}
double getDouble(const uint8_t* at) {
    const uint64_t v = uint64_t(getU32(at)) | uint64_t(getU32(at + 4)) << 32;
    double d;
    std::memcpy(&d, &v, 8);
    return d;
}

void ignored(const char* key) {
    std::printf("Preferences: \"%s\" ignored (wrong type, size or range)\n", key);
}

// The item as data of exactly size bytes, else null (logged when present).
const uint8_t* dataOf(CFDictionaryRef general, const char* key, size_t size) {
    // A missing key returns null silently. Only a present key of the wrong type or length is
    // logged.
    id v = CFDictionaryGetValue(general, stringWithCString(key).get());
    if (!v) return nullptr;
    if (CFGetTypeID(v) != CFDataGetTypeID() ||
        size_t(CFDataGetLength(static_cast<CFDataRef>(v))) != size) {
        ignored(key);
        return nullptr;
    }
    return CFDataGetBytePtr(static_cast<CFDataRef>(v));
}

// A whole number within [low, high].
bool integerOf(CFDictionaryRef general, const char* key, int64_t low, int64_t high, int64_t* out) {
    // The number is read as a double and refused if it is non-finite, fractional or out of range.
    // For example, "CurrentPane" 2.5 or 3 is rejected for range 0 to 2. On refusal, *out is left
    // untouched.
    id v = CFDictionaryGetValue(general, stringWithCString(key).get());
    if (!v) return false;
    double d = 0;
    if (CFGetTypeID(v) != CFNumberGetTypeID() ||
        !CFNumberGetValue(static_cast<CFNumberRef>(v), kCFNumberDoubleType, &d) ||
        !std::isfinite(d) || d != std::trunc(d) || d < double(low) || d > double(high)) {
        ignored(key);
        return false;
    }
    *out = int64_t(d);
    return true;
}

// A finite number within [0, high].
bool floatOf(CFDictionaryRef general, const char* key, double high, float* out) {
    // The negated test also refuses NaN. *out is written only on success.
    id v = CFDictionaryGetValue(general, stringWithCString(key).get());
    if (!v) return false;
    double d = 0;
    if (CFGetTypeID(v) != CFNumberGetTypeID() ||
        !CFNumberGetValue(static_cast<CFNumberRef>(v), kCFNumberDoubleType, &d) ||
        !(d >= 0 && d <= high)) {
        ignored(key);
        return false;
    }
    *out = float(d);
    return true;
}

void setData(CFMutableDictionaryRef d, const char* key, const uint8_t* bytes, size_t size) {
    // The bytes are copied into a new CFData, so the caller's buffer can change afterwards.
    Ref<CFDataRef> data(CFDataCreate(nullptr, bytes, CFIndex(size)));
    CFDictionarySetValue(d, stringWithCString(key).get(), data.get());
}

void setNumber(CFMutableDictionaryRef d, const char* key, int64_t v) {
    CFDictionarySetValue(d, stringWithCString(key).get(), numberWithInt(v).get());
}

void setFloat(CFMutableDictionaryRef d, const char* key, float v) {
    Ref<CFNumberRef> n(CFNumberCreate(nullptr, kCFNumberFloat32Type, &v));
    CFDictionarySetValue(d, stringWithCString(key).get(), n.get());
}

// The domain's top-level entries.
Ref<CFMutableDictionaryRef> domainEntries() {
    // Collects every key listed for the current application and user on any host and looks each up
    // through the user defaults. Non-string keys and keys with no value are skipped, and a null
    // key list gives an empty dictionary.
    Ref<CFMutableDictionaryRef> d(CFDictionaryCreateMutable(
        nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
    Ref<CFArrayRef> keys(CFPreferencesCopyKeyList(
        kCFPreferencesCurrentApplication, kCFPreferencesCurrentUser, kCFPreferencesAnyHost));
    const NSUserDefaults& defaults = NSUserDefaults::standardUserDefaults();
    for (CFIndex i = 0; keys && i < CFArrayGetCount(keys); ++i) {
        auto key = static_cast<CFStringRef>(CFArrayGetValueAtIndex(keys, i));
        if (!key || CFGetTypeID(key) != CFStringGetTypeID()) continue;
        Ref<CFPropertyListRef> value = defaults.objectForKey(key);
        if (value) CFDictionarySetValue(d, key, value.get());
    }
    return d;
}

} // namespace

// ---- Records

void QnHX5100AppDelegate::encodeLevelParams(uint8_t* out) const {
    // Each record holds fader, pan and mute floats at 0, 4 and 8 and the linked byte at 12.
    // Building in zeroed scratch leaves padding bytes zero, and only kLevelParamsBytes of it is
    // copied out.
    uint8_t all[8 * kLevelParamsRecord] = {};
    for (int i = 0; i < 8; ++i) {
        uint8_t* r = all + i * kLevelParamsRecord;
        putFloat(r, _channelLevelParams[i]._fader);
        putFloat(r + 4, _channelLevelParams[i]._pan);
        putFloat(r + 8, _channelLevelParams[i]._mute);
        r[12] = uint8_t(_channelLevelParams[i]._linked);
    }
    std::memcpy(out, all, kLevelParamsBytes);
}

void QnHX5100AppDelegate::decodeLevelParams(const uint8_t* in) {
    // Walks the records while each one starts inside kLevelParamsBytes. A record cut short by the
    // end yields only its fader.
    for (size_t i = 0; i * kLevelParamsRecord < kLevelParamsBytes; ++i) {
        const uint8_t* r = in + i * kLevelParamsRecord;
        const size_t left = kLevelParamsBytes - i * kLevelParamsRecord;
        _channelLevelParams[i]._fader = getFloat(r);
        if (left < kLevelParamsRecord) break; // the last record's first field only
        _channelLevelParams[i]._pan = getFloat(r + 4);
        _channelLevelParams[i]._mute = getFloat(r + 8);
        _channelLevelParams[i]._linked = int8_t(r[12]);
    }
}

void QnHX5100AppDelegate::encodeChannelState(uint8_t* out) const {
    // Record layout: fader at 0, panLeft at 4, panRight at 8, panVal at 12, the mute byte at 16,
    // sendState at 20, sendValue at 24 and the linked byte at 28. Gaps stay zero from the zeroed
    // scratch.
    uint8_t all[8 * kChannelStateRecord] = {};
    for (int i = 0; i < 8; ++i) {
        const QnChannelState& c = _channelState[i];
        uint8_t* r = all + i * kChannelStateRecord;
        putFloat(r, c._fader);
        putFloat(r + 4, c._panLeft);
        putFloat(r + 8, c._panRight);
        putU32(r + 12, uint32_t(c._panVal));
        r[16] = c._mute ? 1 : 0;
        putU32(r + 20, uint32_t(c._sendState));
        putFloat(r + 24, c._sendValue);
        r[28] = c._linked ? 1 : 0;
    }
    std::memcpy(out, all, kChannelStateBytes);
}

void QnHX5100AppDelegate::encodeFractions(uint8_t* out) const {
    // Four records, each with the left and right numerators and denominators as 32-bit words at 0
    // to 12 and the two gains as doubles at 16 and 24.
    for (int i = 0; i < 4; ++i) {
        const QnKernelMixerFractions& f = _outChannelFractions[i];
        uint8_t* r = out + i * kFractionsRecord;
        putU32(r, uint32_t(f._lNumerator));
        putU32(r + 4, uint32_t(f._lDenominator));
        putU32(r + 8, uint32_t(f._rNumerator));
        putU32(r + 12, uint32_t(f._rDenominator));
        putDouble(r + 16, f._leftFraction);
        putDouble(r + 24, f._rightFraction);
    }
}

void QnHX5100AppDelegate::decodeFractions(const uint8_t* in) {
    // Non-finite gains and gains outside [0, 255] become 0, the same range floatToFractional
    // clamps to.
    auto gain = [](double d) { return std::isfinite(d) && d >= 0 && d <= 255 ? d : 0.0; };
    for (int i = 0; i < 4; ++i) {
        QnKernelMixerFractions& f = _outChannelFractions[i];
        const uint8_t* r = in + i * kFractionsRecord;
        f._leftFraction = gain(getDouble(r + 16));
        f._rightFraction = gain(getDouble(r + 24));
        // The integers follow the gains, so no stored zero denominator
        // survives.
        floatToFractional(f._leftFraction, &f._lNumerator, &f._lDenominator);
        floatToFractional(f._rightFraction, &f._rNumerator, &f._rDenominator);
    }
}

// ---- Saving and reading

void QnHX5100AppDelegate::savePrefs() {
    // "Version" is removed and rewritten each time. The panes and then the controller add their
    // entries to one dictionary, which is copied into the defaults.
    NSUserDefaults& defaults = NSUserDefaults::standardUserDefaults();
    defaults.removeObjectForKey(CFSTR("Version"));
    defaults.setObject(stringWithCString(kVersion).get(), CFSTR("Version"));
    Ref<CFMutableDictionaryRef> entries(CFDictionaryCreateMutable(
        nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
    assert(entries && "defaults != nil");
    // The panes write first and the controller last, so a pane entry named "General" would be
    // replaced by the controller's.
    for (id pane : {_mixerPane.get(), _settingsPane.get(), _effectsPane.get()})
        hx::appkit::performSelector(pane, "savePrefsTo:", static_cast<id>(entries.get()));
    savePrefsTo(entries.get());
    const CFIndex n = CFDictionaryGetCount(entries);
    std::vector<const void*> keys(static_cast<size_t>(n)), values(static_cast<size_t>(n));
    CFDictionaryGetKeysAndValues(entries, keys.data(), values.data());
    // Only string keys become defaults entries; any other key is dropped.
    for (CFIndex i = 0; i < n; ++i)
        if (CFGetTypeID(keys[size_t(i)]) == CFStringGetTypeID())
            defaults.setObject(values[size_t(i)], static_cast<CFStringRef>(keys[size_t(i)]));
    _hasPrefs = YES;
}

void QnHX5100AppDelegate::readPrefs() {
    Ref<CFMutableDictionaryRef> entries = domainEntries();
    id version = CFDictionaryGetValue(entries, CFSTR("Version"));
    // Without a matching version stamp, passed is nil. The stored blocks, the panes and the
    // General fields then get no stored values.
    _hasPrefs =
        version && CFGetTypeID(version) == CFStringGetTypeID() && utf8String(version) == kVersion;
    id passed = _hasPrefs ? static_cast<id>(entries.get()) : nullptr;
    // The stored blocks come before the panes: an effect engine that is on
    // writes its words over them as it reads its own values, so the blocks
    // carry what the panes show, each with its own rate's values. Read
    // after the panes, the stored blocks would undo those words wherever
    // the two disagree.
    readStoredBlocks(passed);
    for (id pane : {_mixerPane.get(), _settingsPane.get(), _effectsPane.get()})
        hx::appkit::performSelector(pane, "readPrefsFrom:", passed);
    // blocks is false because readStoredBlocks has already run before the panes.
    readGeneral(passed, false);
}

void QnHX5100AppDelegate::savePrefsTo(id defaults) {
    // Does nothing unless given a dictionary. The dictionary is cast to mutable below, so the
    // caller must pass a mutable one.
    if (!defaults || CFGetTypeID(defaults) != CFDictionaryGetTypeID()) return;
    Ref<CFMutableDictionaryRef> g(CFDictionaryCreateMutable(
        nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
    setNumber(g, "CurrentPane", _currentPaneId);
    // Holds all of _reverbBuffers. On reading, it refills them and the live block as well.
    setData(g, "Effect", _reverbBuffers, sizeof _reverbBuffers);
    uint8_t levels[kLevelParamsBytes];
    encodeLevelParams(levels);
    setData(g, "LevelParams", levels, sizeof levels);
    // The solo states are saved as their raw bytes in memory order, with no per-field encoding.
    setData(g, "SoloStates", reinterpret_cast<const uint8_t*>(_soloStates), sizeof _soloStates);
    CFDictionarySetValue(g, CFSTR("SoloMode"), _soloMode ? kCFBooleanTrue : kCFBooleanFalse);
    uint8_t channels[kChannelStateBytes];
    encodeChannelState(channels);
    setData(g, "ChannelState", channels, sizeof channels);
    uint8_t fractions[kFractionsBytes];
    encodeFractions(fractions);
    setData(g, "OutChannelFractions", fractions, sizeof fractions);
    setData(g, "MixerBuffer", _mixBuffer, sizeof _mixBuffer);
    setFloat(g, "MasterFaderValue", _masterFaderValue);
    setFloat(g, "MasterReturnValue", _masterReturnValue);
    setFloat(g, "MasterSendValue", _masterSendValue);
    setNumber(g, "MixerMode", _mixerMode);
    setNumber(g, "MonMixValue", _monMixValue);
    setNumber(g, "StateBitmap", _analogInStateBitmap);
    // Replaces any "General" entry already in the dictionary.
    CFDictionarySetValue(static_cast<CFMutableDictionaryRef>(const_cast<void*>(defaults)),
                         CFSTR("General"), g.get());
}
HX_METHOD(QnHX5100AppDelegate, "savePrefsTo:", savePrefsTo)

namespace {

// The "General" dictionary of the preferences; null when missing or not a
// dictionary (that logged when asked: once a reading).
CFDictionaryRef generalOf(id defaults, bool log) {
    if (!defaults || CFGetTypeID(defaults) != CFDictionaryGetTypeID()) return nullptr;
    id value = CFDictionaryGetValue(static_cast<CFDictionaryRef>(defaults), CFSTR("General"));
    if (!value) return nullptr;
    if (CFGetTypeID(value) != CFDictionaryGetTypeID()) {
        if (log) ignored("General");
        return nullptr;
    }
    return static_cast<CFDictionaryRef>(value);
}

} // namespace

void QnHX5100AppDelegate::readPrefsFrom(id defaults) {
    // Unlike readPrefs, this path rereads the stored blocks itself and logs a malformed "General".
    readGeneral(defaults, true);
}
HX_METHOD(QnHX5100AppDelegate, "readPrefsFrom:", readPrefsFrom)

void QnHX5100AppDelegate::readStoredBlocks(id defaults) {
    // No logging here, so a bad "General" is reported only once, by the readGeneral call that
    // follows.
    CFDictionaryRef g = generalOf(defaults, false);
    if (!g) return;
    if (const uint8_t* d = dataOf(g, "Effect", sizeof _reverbBuffers)) {
        std::memcpy(_reverbBuffers, d, sizeof _reverbBuffers);
        // The live block takes the leading bytes of the stored data, as many as _reverbBuffer
        // holds.
        std::memcpy(_reverbBuffer, d, sizeof _reverbBuffer);
    }
}

void QnHX5100AppDelegate::readGeneral(id defaults, bool blocks) {
    CFDictionaryRef g = generalOf(defaults, true);
    if (!g) return;
    int64_t n = 0;
    // Each field keeps its current value when its key is missing or refused.
    if (integerOf(g, "CurrentPane", 0, 2, &n)) _currentPaneId = int32_t(n);
    if (integerOf(g, "MixerMode", 0, 1, &n)) _mixerMode = int32_t(n);
    if (integerOf(g, "StateBitmap", 0, 0xFFFF, &n)) _analogInStateBitmap = uint16_t(n);
    if (integerOf(g, "MonMixValue", 0, 0x7FFF, &n)) _monMixValue = uint16_t(n);
    if (blocks) readStoredBlocks(defaults);
    if (const uint8_t* d = dataOf(g, "LevelParams", kLevelParamsBytes)) {
        bool finite = true;
        // Checks the fader, pan and mute floats of every record, including a cut-short last one. A
        // single non-finite value rejects the whole entry, and no record is applied.
        for (size_t i = 0; i < kLevelParamsBytes; i += kLevelParamsRecord)
            for (size_t f = 0; f < 12 && i + f < kLevelParamsBytes; f += 4)
                finite = finite && std::isfinite(getFloat(d + i + f));
        if (finite)
            decodeLevelParams(d);
        else
            ignored("LevelParams");
    }
    if (const uint8_t* d = dataOf(g, "SoloStates", sizeof _soloStates))
        std::memcpy(_soloStates, d, sizeof _soloStates);
    if (id v = CFDictionaryGetValue(g, CFSTR("SoloMode"))) {
        if (CFGetTypeID(v) == CFBooleanGetTypeID())
            _soloMode = CFBooleanGetValue(static_cast<CFBooleanRef>(v));
        else
            ignored("SoloMode");
    }
    // Gains are range-checked and numerators and denominators rebuilt inside decodeFractions.
    if (const uint8_t* d = dataOf(g, "OutChannelFractions", kFractionsBytes)) decodeFractions(d);
    if (const uint8_t* d = dataOf(g, "MixerBuffer", sizeof _mixBuffer))
        std::memcpy(_mixBuffer, d, sizeof _mixBuffer);
    float f = 0;
    // The fader's value is its gain (0 to 1); the send and return knobs
    // report their position, 0 to their top one.
    if (floatOf(g, "MasterFaderValue", 1, &f)) _masterFaderValue = f;
    if (floatOf(g, "MasterReturnValue", kMasterKnobTop, &f)) _masterReturnValue = f;
    if (floatOf(g, "MasterSendValue", kMasterKnobTop, &f)) _masterSendValue = f;
}

} // namespace hx::panel
