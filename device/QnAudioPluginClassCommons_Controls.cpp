// Data sources, mute, volume and monitoring. The kernel describes a
// direction's USB audio controls in the driver area's control blocks; a
// change edits the block after copying the pair to the previous-state copy,
// and one request has the kernel apply the difference. Every client can
// write the driver area, so counts and names read from it are bounded here.
#include "device/QnAudioPluginClassCommons.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "abi/DeviceFamilies.h"
#include "device/QnAudioPluginClassCommons_Requests.h"

using namespace qnrequests;

namespace {

// Counts read from the shared area are clamped to this, so record and volume indices stay within
// 0..7.
constexpr int kMaxRecords = 8;
// The sync selection that trunk sources 2 and 3 write; getDataSourceID reads it back as source 2
// when the selector is not 2.
constexpr uint8_t kTrunkSyncDigital = 2;

// Reads exactly length bytes, so the text need not be NUL-terminated; the caller owns the result.
CFStringRef makeString(const char* text, size_t length) {
    return CFStringCreateWithBytes(nullptr, reinterpret_cast<const UInt8*>(text), CFIndex(length),
                                   kCFStringEncodingASCII, false);
}

CFStringRef makeString(const char* text) {
    return makeString(text, std::strlen(text));
}

// The record a selector byte picks: exactly one of bits 1..7, else record 0.
int recordForSelector(uint8_t selector) {
    // e.g. selector 0x08 picks record 3; 0x00, 0x01 or any value with two bits set picks record 0.
    for (int n = 1; n < kMaxRecords; ++n)
        if (selector == (1u << n)) return n;
    return 0;
}

// -1 means a single master volume (element 0 only), 0 means none, 1..8 mean per-channel entries;
// anything outside is clamped into that range.
int32_t volumeChannelCount(const XsEndpoint& e) {
    return std::clamp<int32_t>(e.mChannels, -1, kMaxRecords);
}

} // namespace

// ---- Block access

XsControlGroup* QnAudioPluginClassCommons::controlGroup(bool isInput) {
    // Null when the host has no driver area; each caller checks for this and gives its own
    // fallback.
    DriverSM* sm = mHost.hostDriverSM();
    if (!sm) return nullptr;
    return isInput ? &sm->mControls.cIn : &sm->mControls.cOut;
}

int32_t QnAudioPluginClassCommons::recordCount(const XsControlGroup& group) const {
    return std::clamp<int32_t>(int32_t(group.mCount), 0, kMaxRecords);
}

XsEndpoint* QnAudioPluginClassCommons::getControlsEndpoint(bool isInput) {
    XsControlGroup* group = controlGroup(isInput);
    if (!group || recordCount(*group) <= 0) return nullptr;
    // Mode 1 always uses the first record; any other mode lets the selector pick one.
    if (group->mMode == 1) return &group->mEndpoints[0];
    return &group->mEndpoints[recordForSelector(group->iSelector)];
}

bool QnAudioPluginClassCommons::directionHasChannels(bool isInput) const {
    return (isInput ? mCurrent.InChannels : mCurrent.OutChannels) != 0;
}

void QnAudioPluginClassCommons::savePreviousControls() {
    DriverSM* sm = mHost.hostDriverSM();
    // Copies the whole control area, both directions plus sync, so the kernel can diff against the
    // state just before the edit. It must therefore run before the block changes.
    if (sm) std::memcpy(&sm->mSavedControls, &sm->mControls, sizeof sm->mControls);
}

bool QnAudioPluginClassCommons::isTrunk() const {
    return DeviceFamilies::contains(DeviceFamilies::kTrunk, vendor(), product());
}

bool QnAudioPluginClassCommons::isMonitorModeProduct() const {
    const DeviceFamilyMember& m = DeviceFamilies::kMonoAtHighRate[0];
    return isDevice(m.vendor, m.product);
}

// ---- Data sources

uint32_t QnAudioPluginClassCommons::getNumDataSources(bool isInput) {
    // Checked in this order: no area gives 1, output-only devices report no inputs, trunk inputs
    // report a fixed 3, and otherwise the clamped record count is used, with an empty group still
    // reporting 1.
    XsControlGroup* group = controlGroup(isInput);
    if (!group) return 1;
    if (isInput && isOutputOnly()) return 0;
    if (isInput && isTrunk()) return 3;
    const int32_t count = recordCount(*group);
    return count == 0 ? 1 : uint32_t(count);
}

uint32_t QnAudioPluginClassCommons::getDataSourceID(bool isInput) {
    XsControlGroup* group = controlGroup(isInput);
    // Trunk inputs: selector 2 means source 3; otherwise the sync selection chooses between
    // sources 1 and 2.
    if (isInput && group && isTrunk()) {
        if (group->iSelector == 2) return 3;
        return mHost.hostDriverSM()->mControls.cSync.mSelection == kTrunkSyncDigital ? 2 : 1;
    }
    if (!group || recordCount(*group) == 0 || group->iSelector == 0) return 1;
    // IDs are 1-based bit positions: selector 0x04 gives ID 3, which matches setDataSource's 1 <<
    // (id - 1).
    return uint32_t(std::countr_zero(unsigned(group->iSelector))) + 1;
}

IOReturn QnAudioPluginClassCommons::setDataSource(bool isInput, uint32_t id) {
    XsControlGroup* group = controlGroup(isInput);
    if (!group) return kIOReturnNoDevice;
    Reply reply;
    if (isInput && isTrunk()) {
        savePreviousControls();
        // IDs 1 and 2 both set selector 1 and differ only in sync (2 for IDs 2 and 3, else 1); any
        // other ID acts like 1. The host reconfigures the device only after the request succeeds.
        group->iSelector = id == 3 ? 2 : 1;
        mHost.hostDriverSM()->mControls.cSync.mSelection = id == 3 || id == 2 ? 2 : 1;
        if (!audioRequest(kReqSetDataSource, reply)) return kIOReturnError;
        mHost.hostConfigureDevice();
        return kIOReturnSuccess;
    }
    // Id 0 would shift by -1: only the ids of existing records are taken.
    if (id < 1 || int64_t(id) > recordCount(*group)) return kIOReturnBadArgument;
    savePreviousControls();
    // e.g. ID 3 writes 0x04. IDs are at most recordCount, which is at most 8, so the bit fits in
    // the byte.
    group->iSelector = uint8_t(1u << (id - 1));
    return audioRequest(kReqSetDataSource, reply) ? kIOReturnSuccess : kIOReturnError;
}

OSStatus QnAudioPluginClassCommons::getDataSourcesName(bool isInput, uint32_t id,
                                                       CFStringRef* name) {
    if (!name) return kIOReturnBadArgument;
    XsControlGroup* group = controlGroup(isInput);
    if (!group) {
        *name = makeString("N/A");
    } else if (isInput && isTrunk()) {
        static const char* const kTrunkNames[] = {"Analog", "Analog - Sync Digital", "SPDIF (RCA)"};
        *name = makeString(id >= 1 && id <= 3 ? kTrunkNames[id - 1] : "Input");
    } else if (id >= 1 && int64_t(id) <= recordCount(*group)) {
        // strnlen keeps the read inside the field even when the shared name has no terminator.
        const char* text = group->mEndpoints[id - 1].mName;
        *name = makeString(text, strnlen(text, sizeof group->mEndpoints[0].mName));
    } else {
        *name = makeString(isInput ? "Input" : "Output");
    }
    return kIOReturnSuccess;
}

// ---- Mute

bool QnAudioPluginClassCommons::canMute(bool isInput, uint32_t element) {
    if (!directionHasChannels(isInput)) return false;
    XsEndpoint* e = getControlsEndpoint(isInput);
    // Only the master element (0) can be muted.
    return e && e->mMutePresent != 0 && element == 0;
}

int32_t QnAudioPluginClassCommons::getMute(bool isInput, uint32_t element) {
    if (!canMute(isInput, element)) return -1;
    // canMute has just confirmed that this endpoint exists.
    return getControlsEndpoint(isInput)->mMute;
}

bool QnAudioPluginClassCommons::setMute(bool isInput, uint32_t element, uint32_t value) {
    if (!canMute(isInput, element)) return false;
    XsEndpoint* e = getControlsEndpoint(isInput);
    // If the value is unchanged, no request is sent.
    if (uint8_t(value) != e->mMute) {
        savePreviousControls();
        e->mMute = uint8_t(value);
        Reply reply;
        audioRequest(kReqSetMute, reply);
    }
    return true;
}

// ---- Volume

bool QnAudioPluginClassCommons::canVolume(bool isInput, uint32_t element) {
    if (!directionHasChannels(isInput)) return false;
    XsEndpoint* e = getControlsEndpoint(isInput);
    if (!e || e->mVolumePresent == 0) return false;
    const int32_t count = volumeChannelCount(*e);
    // e.g. count -1 allows only element 0, count 2 allows elements 1 and 2, and count 0 allows
    // none.
    if (count == -1) return element == 0;
    return element >= 1 && int64_t(element) <= count;
}

XsVolumeTriplet* QnAudioPluginClassCommons::volumeEntry(bool isInput, uint32_t element) {
    if (!canVolume(isInput, element)) return nullptr;
    // Element 0 and element 1 both map to index 0, but canVolume never admits both for the same
    // endpoint.
    return &getControlsEndpoint(isInput)->mVolumes[element == 0 ? 0 : element - 1];
}

bool QnAudioPluginClassCommons::getVolumeDB(bool isInput, uint32_t element, float* dB) {
    XsVolumeTriplet* v = volumeEntry(isInput, element);
    // Stored values are in 1/256 dB steps: -256 reads as -1.0 dB.
    if (!v || !dB) return false;
    *dB = float(v->mCur) / 256.0f;
    return true;
}

bool QnAudioPluginClassCommons::getVolumeScalar(bool isInput, uint32_t element, float* scalar) {
    XsVolumeTriplet* v = volumeEntry(isInput, element);
    // e.g. min -100, max 100 and cur 0 give 0.5.
    if (!v || !scalar) return false;
    // An empty range (maximum at or below the minimum) reads as 0.
    *scalar = v->mMax > v->mMin ? float(v->mCur - v->mMin) / float(v->mMax - v->mMin) : 0.0f;
    return true;
}

bool QnAudioPluginClassCommons::setVolumeScalar(bool isInput, uint32_t element, float scalar) {
    XsVolumeTriplet* v = volumeEntry(isInput, element);
    if (!v || v->mMax <= v->mMin) return false;
    // NaN is treated as the minimum, and values outside 0..1 are clamped before scaling.
    if (std::isnan(scalar)) scalar = 0.0f;
    scalar = std::clamp(scalar, 0.0f, 1.0f);
    // Computed in 32 bits because max - min of two int16 values can exceed int16 (e.g.
    // -32768..32767 gives 65535). Scalar 0.5 on -100..100 yields -100 + 100 = 0, truncated toward
    // zero.
    const int32_t span = int32_t(v->mMax) - v->mMin;
    const int32_t value =
        std::clamp<int32_t>(v->mMin + int32_t(double(span) * scalar), v->mMin, v->mMax);
    if (value != v->mCur) {
        savePreviousControls();
        v->mCur = int16_t(value);
        // The request carries one zero word as its payload.
        const uint32_t word = 0;
        Reply reply;
        audioRequest(kReqSetVolume, reply, &word, sizeof word);
    }
    return true;
}

bool QnAudioPluginClassCommons::getVolumeRange(bool isInput, uint32_t element, int16_t* minimum,
                                               int16_t* maximum) {
    XsVolumeTriplet* v = volumeEntry(isInput, element);
    if (!v || !minimum || !maximum) return false;
    *minimum = v->mMin;
    *maximum = v->mMax;
    return true;
}

bool QnAudioPluginClassCommons::setVolumeDB(bool isInput, uint32_t element, float) {
    return canVolume(isInput, element);
}

// ---- Monitoring

bool QnAudioPluginClassCommons::canMonitor(bool isInput, uint32_t element) {
    if (!isInput) return false;
    Reply reply;
    // The kernel must answer this query first; its first reply word decides the result only for
    // products other than the monitor-mode one.
    if (!audioRequest(kReqCanMonitor, reply)) return false;
    if (isMonitorModeProduct()) {
        // The current input channel count is the mode: 4 channels expose elements 1 to 4, while 1
        // or 2 channels expose only the master.
        const uint32_t mode = mCurrent.InChannels;
        if (mode == 4) return element >= 1 && element <= 4;
        return (mode == 2 || mode == 1) && element == 0;
    }
    return reply.word(0) != 0 && element == 0;
}

OSStatus QnAudioPluginClassCommons::getMonitor(bool isInput, uint32_t element, uint32_t* value) {
    if (!value || !canMonitor(isInput, element)) return kIOReturnError;
    *value = 0;
    // A failed read reports monitoring as off but still returns success.
    Reply reply;
    if (!audioRequest(kReqGetMonitor, reply)) return kIOReturnSuccess;
    if (!isMonitorModeProduct()) {
        *value = element == 0 && reply.word(0) != 0;
        return kIOReturnSuccess;
    }
    const uint32_t mode = mCurrent.InChannels;
    uint32_t code = reply.word(0);
    uint32_t corrected = code;
    // A code that does not fit the mode is rewritten, then read back. Mode 2 turns 1 into 12, mode
    // 1 turns 12 into 1, mode 4 turns anything but 12 or 34 into 12, and mode 0 always becomes 0.
    // A failed re-read counts as 0.
    if (mode == 0)
        corrected = 0;
    else if (mode == 2 && code != 12)
        corrected = code == 1 ? 12 : 0;
    else if (mode == 1 && code != 1)
        corrected = code == 12 ? 1 : 0;
    else if (mode == 4 && code != 12 && code != 34)
        corrected = 12;
    if (corrected != code) {
        Reply set;
        audioRequest(kReqSetMonitor, set, &corrected, sizeof corrected);
        Reply again;
        code = audioRequest(kReqGetMonitor, again) ? again.word(0) : 0;
    }
    // Code 12 in mode 4 lights elements 1 and 2, and code 34 lights elements 3 and 4. Code 1
    // lights the master in any mode, and code 12 lights it in mode 2.
    const bool on = (code == 1 && element == 0) || (code == 12 && mode == 2 && element == 0) ||
                    (code == 12 && mode == 4 && (element == 1 || element == 2)) ||
                    (code == 34 && mode == 4 && (element == 3 || element == 4));
    *value = on;
    return kIOReturnSuccess;
}

bool QnAudioPluginClassCommons::setMonitor(bool isInput, uint32_t element, bool on) {
    if (!canMonitor(isInput, element)) return false;
    uint32_t code = 0;
    if (isMonitorModeProduct()) {
        const uint32_t mode = mCurrent.InChannels;
        if (on && element == 0 && mode == 2) code = 12;
        if (on && element == 0 && mode == 1) code = 1;
        // Mode 4 writes 12 for elements 1 and 2 and 34 for elements 3 and 4. Turning any element
        // off writes 0.
        if (on && mode == 4) code = element <= 2 ? 12 : 34;
    } else if (on) {
        code = 1;
    }
    Reply reply;
    return audioRequest(kReqSetMonitor, reply, &code, sizeof code);
}

// ---- The volume curve

float volumeFloatToDB(float x) {
    // Each halving of x costs 6 dB, floored at -72 dB: 0.5 gives -6 dB and 0.25 gives -12 dB.
    if (x == 1.0f) return 0.0f;
    if (x == 0.0f) return -72.0f;
    return -std::min(6.0f * std::log2(1.0f / x), 72.0f);
}

float volumeFloatToScalar(float x) {
    // Maps -72..0 dB linearly onto 0..1: x = 0.125 is -18 dB, which gives 0.75.
    return 1.0f + volumeFloatToDB(x) / 72.0f;
}

float volumeScalarToDB(float s) {
    if (s == 1.0f) return 0.0f;
    // Inverse of that linear map: 0.5 gives -36 dB.
    return (s - 1.0f) * 72.0f;
}

float volumeScalarToFloat(float s) {
    const float d = volumeScalarToDB(s);
    // At 12 or more halvings (-72 dB) the level is 0; otherwise 2^(dB/6), so -12 dB gives 0.25.
    if (d / 6.0f <= -12.0f) return 0.0f;
    return std::pow(2.0f, d / 6.0f);
}

// ---- Requests: a zeroed payload, filled, sent and read back in place.

bool QnAudioPluginClassCommons::audioRequest(uint32_t req, Reply& reply, const void* sent,
                                             uint32_t bytes) {
    // Bytes past the sent data go out as zero, oversized data is cut to the payload size, and the
    // kernel's reply overwrites the same buffer.
    std::memset(reply.payload, 0, sizeof reply.payload);
    if (sent) std::memcpy(reply.payload, sent, std::min<uint32_t>(bytes, sizeof reply.payload));
    return mHost.hostCall(req, reply.payload, sizeof reply.payload);
}

bool QnAudioPluginClassCommons::dispatch(uint32_t code, Reply& reply, const void* sent,
                                         uint32_t bytes) {
    std::memset(reply.payload, 0, sizeof reply.payload);
    // The code fills the first 4 bytes; sent data follows from byte 4 and is cut to fit the rest
    // of the payload.
    std::memcpy(reply.payload, &code, sizeof code);
    if (sent)
        std::memcpy(reply.payload + 4, sent, std::min<uint32_t>(bytes, sizeof reply.payload - 4));
    return mHost.hostCall(kReqDispatch, reply.payload, sizeof reply.payload);
}
