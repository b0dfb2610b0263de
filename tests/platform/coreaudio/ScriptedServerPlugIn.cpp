/*
 * Implements every entry of the driver interface as a free function that finds the scripted object
 * through the driver reference, records what it was asked, and answers from the script fields the
 * test set beforehand. The constructor puts these entries in a table that the host reaches through
 * the driver reference. Load-time entries (QueryInterface, Release, Initialize) and IO entries
 * (StartIO, GetZeroTimeStamp, WillDo, DoIO) all add to one call log under the mutex. The per-cycle
 * counters and the start anchor tie the timestamps and buffer fills to the scripted fault cycles.
 */
#include "tests/platform/coreaudio/ScriptedServerPlugIn.h"

#include <cmath>
#include <cstring>

#include "platform/base/HXClock.h"
#include "platform/cf/CoreFoundation.h"

namespace hx::coreaudio::test {

namespace {

using P = ScriptedServerPlugIn;

// Answers the size error and copies nothing when the caller's buffer is too small: for example,
// the Float64 sample rate with a 4-byte buffer.
template <class T> OSStatus put(const T& value, UInt32 size, UInt32* outSize, void* out) {
    if (size < sizeof(T)) return kAudioHardwareBadPropertySizeError;
    std::memcpy(out, &value, sizeof(T));
    *outSize = sizeof(T);
    return 0;
}

// Must agree with the sizes getData writes. Unlisted selectors fall to 4 bytes, which fits the
// UInt32 answers (period, safety offset, latency) and the stream ID. Object 0 gets 0 bytes.
UInt32 sizeOf(P& p, AudioObjectID object, const AudioObjectPropertyAddress* a) {
    switch (a->mSelector) {
    case kAudioPlugInPropertyDeviceList:
        // One AudioObjectID when the device is listed; none when the script hides it.
        return p.listDevice ? 4 : 0;
    case kAudioDevicePropertyStreams:
        return 4;
    case kAudioDevicePropertyDeviceUID:
        return sizeof(CFStringRef);
    case kAudioDevicePropertyNominalSampleRate:
        return 8;
    case kAudioStreamPropertyPhysicalFormat:
        return sizeof(AudioStreamBasicDescription);
    default:
        return object ? 4 : 0;
    }
}

HRESULT queryInterface(void* driver, REFIID uuid, LPVOID* out) {
    P* p = P::from(driver);
    p->record("QueryInterface");
    // Records the query before checking the ID, so the log shows every query, including refused
    // ones.
    if (!(uuid == uuidBytes(kAudioServerPlugInDriverInterfaceUUIDText))) return E_NOINTERFACE;
    // Counts the reference handed out: from the initial 1, a query makes 2 and the host's Release
    // brings it back to 1, as the load tests expect.
    p->mRefCount++;
    *out = driver;
    return 0;
}

ULONG addRef(void* driver) {
    return ++P::from(driver)->mRefCount;
}

ULONG release(void* driver) {
    P* p = P::from(driver);
    p->record("Release");
    // Only counts down: the object outlives every reference, since the factory keeps it for the
    // process.
    return --p->mRefCount;
}

OSStatus initialize(AudioServerPlugInDriverRef driver, AudioServerPlugInHostRef host) {
    P* p = P::from(driver);
    p->record("Initialize");
    // Kept so a test can compare it with the host's own interface.
    p->mHost = host;
    return 0;
}

OSStatus createDevice(AudioServerPlugInDriverRef, CFDictionaryRef,
                      const AudioServerPlugInClientInfo*, AudioObjectID*) {
    return kAudioHardwareUnsupportedOperationError;
}

OSStatus destroyDevice(AudioServerPlugInDriverRef, AudioObjectID) {
    return kAudioHardwareUnsupportedOperationError;
}

OSStatus addClient(AudioServerPlugInDriverRef driver, AudioObjectID,
                   const AudioServerPlugInClientInfo* info) {
    P::from(driver)->record("AddDeviceClient " + std::to_string(info->mClientID));
    return 0;
}

OSStatus removeClient(AudioServerPlugInDriverRef driver, AudioObjectID,
                      const AudioServerPlugInClientInfo* info) {
    P::from(driver)->record("RemoveDeviceClient " + std::to_string(info->mClientID));
    return 0;
}

OSStatus perform(AudioServerPlugInDriverRef driver, AudioObjectID, UInt64 action, void* info) {
    P* p = P::from(driver);
    p->record("Perform " + std::to_string(action));
    // Keeps the pointer the host passed, so a test can check it came back unchanged.
    p->mChangeInfo = info;
    return 0;
}

OSStatus abortChange(AudioServerPlugInDriverRef driver, AudioObjectID, UInt64 action, void*) {
    P::from(driver)->record("Abort " + std::to_string(action));
    return 0;
}

Boolean hasProperty(AudioServerPlugInDriverRef, AudioObjectID, pid_t,
                    const AudioObjectPropertyAddress*) {
    return true;
}

OSStatus isSettable(AudioServerPlugInDriverRef, AudioObjectID, pid_t,
                    const AudioObjectPropertyAddress*, Boolean* out) {
    *out = false;
    return 0;
}

OSStatus getSize(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t,
                 const AudioObjectPropertyAddress* a, UInt32, const void*, UInt32* out) {
    *out = sizeOf(*P::from(driver), object, a);
    return 0;
}

OSStatus getData(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t,
                 const AudioObjectPropertyAddress* a, UInt32, const void*, UInt32 size,
                 UInt32* outSize, void* out) {
    P* p = P::from(driver);
    // Index 0 of the scripted pairs is input; any other scope, global included, reads index 1.
    // With safetyOffset {16, 24}, input scope answers 16 and all others 24.
    const bool input = a->mScope == kAudioDevicePropertyScopeInput;
    switch (a->mSelector) {
    case kAudioPlugInPropertyDeviceList:
        if (!p->listDevice) {
            *outSize = 0;
            return 0;
        }
        return put(P::kDevice, size, outSize, out);
    case kAudioDevicePropertyDeviceUID:
        p->record("read uid");
        // Each read creates a new string, and its reference is what gets copied out.
        return put(CFStringCreateWithCString(nullptr, "HX5100-SCRIPTED", kCFStringEncodingUTF8),
                   size, outSize, out);
    case kAudioDevicePropertyNominalSampleRate:
        return put(p->sampleRate, size, outSize, out);
    case kAudioDevicePropertyZeroTimeStampPeriod:
        return put(p->ringPeriod, size, outSize, out);
    case kAudioDevicePropertyStreams:
        return put(input ? P::kInputStream : P::kOutputStream, size, outSize, out);
    case kAudioDevicePropertySafetyOffset:
        return put(p->safetyOffset[input ? 0 : 1], size, outSize, out);
    case kAudioDevicePropertyLatency:
        return put(p->latency[input ? 0 : 1], size, outSize, out);
    case kAudioStreamPropertyPhysicalFormat: {
        AudioStreamBasicDescription f{};
        f.mSampleRate = p->sampleRate;
        f.mFormatID = kAudioFormatLinearPCM;
        f.mFormatFlags = kAudioFormatFlagIsSignedInteger;
        f.mBytesPerPacket = p->bytesPerFrame;
        f.mFramesPerPacket = 1;
        f.mBytesPerFrame = p->bytesPerFrame;
        f.mChannelsPerFrame = p->channels;
        // Six bytes over two channels gives 24 bits. Zero channels answers 0 rather than dividing
        // by zero.
        f.mBitsPerChannel = p->channels ? 8 * p->bytesPerFrame / p->channels : 0;
        return put(f, size, outSize, out);
    }
    default:
        (void)object;
        return kAudioHardwareUnknownPropertyError;
    }
}

OSStatus setData(AudioServerPlugInDriverRef, AudioObjectID, pid_t,
                 const AudioObjectPropertyAddress*, UInt32, const void*, UInt32, const void*) {
    return kAudioHardwareUnsupportedOperationError;
}

OSStatus startIO(AudioServerPlugInDriverRef driver, AudioObjectID, UInt32) {
    P* p = P::from(driver);
    p->record("StartIO");
    // Only the first of nested starts sets the anchor, so stamps keep counting from it until every
    // start is stopped.
    if (p->mStarts++ == 0) p->mAnchorHost = mach_absolute_time();
    return 0;
}

OSStatus stopIO(AudioServerPlugInDriverRef driver, AudioObjectID, UInt32) {
    P* p = P::from(driver);
    p->record("StopIO");
    p->mStarts--;
    return 0;
}

// Stamps every ring period from the first start, on the platform clock.
OSStatus zeroTimeStamp(AudioServerPlugInDriverRef driver, AudioObjectID, UInt32, Float64* sample,
                       UInt64* host, UInt64* seed) {
    P* p = P::from(driver);
    // Counts calls from 0, so the default script value -1 never matches a call.
    const int call = p->mStampCalls++;
    // Treats the host clock as nanoseconds: at 48000 Hz one frame is about 20833.3 ticks.
    const Float64 ticksPerFrame = 1e9 / p->sampleRate;
    const Float64 elapsed = Float64(mach_absolute_time() - p->mAnchorHost) / ticksPerFrame;
    // Rounds down to a whole ring period: 1200 frames elapsed with a 512 period stamps 1024. The
    // offset call then gives 1280 and the back call 512.
    Float64 s = std::floor(elapsed / p->ringPeriod) * p->ringPeriod;
    if (call == p->stampOffsetOnCall) s += p->ringPeriod / 2.0;
    if (call == p->stampBackOnCall) s -= p->ringPeriod;
    *sample = s;
    *host = p->mAnchorHost + UInt64(std::llround(s * ticksPerFrame));
    *seed = 1;
    return 0;
}

OSStatus willDo(AudioServerPlugInDriverRef driver, AudioObjectID, UInt32, UInt32 op,
                Boolean* willDo, Boolean* inPlace) {
    // Any operation other than reading input is logged as a write.
    P::from(driver)->record(op == kAudioServerPlugInIOOperationReadInput ? "WillDo read"
                                                                         : "WillDo rite");
    *willDo =
        op == kAudioServerPlugInIOOperationReadInput || op == kAudioServerPlugInIOOperationWriteMix;
    *inPlace = true;
    return 0;
}

OSStatus beginIO(AudioServerPlugInDriverRef, AudioObjectID, UInt32, UInt32, UInt32,
                 const AudioServerPlugInIOCycleInfo*) {
    return 0;
}

OSStatus doIO(AudioServerPlugInDriverRef driver, AudioObjectID, AudioObjectID, UInt32, UInt32 op,
              UInt32 frames, const AudioServerPlugInIOCycleInfo* cycle, void* main, void*) {
    P* p = P::from(driver);
    // 512 frames of 6-byte frames is 3072 bytes, logged for the test to compare with the buffer it
    // gave.
    const UInt32 bytes = frames * p->bytesPerFrame;
    {
        std::lock_guard<std::mutex> lock(p->mMutex);
        p->mCalls.push_back(op == kAudioServerPlugInIOOperationReadInput ? "Do read" : "Do rite");
        p->mDoBytes.push_back(bytes);
        if (op == kAudioServerPlugInIOOperationReadInput)
            p->mInputTimes.push_back(cycle->mInputTime.mSampleTime);
        else
            p->mOutputTimes.push_back(cycle->mOutputTime.mSampleTime);
    }
    if (op == kAudioServerPlugInIOOperationReadInput) {
        // The failing read returns before the fill, so that buffer stays as the host left it.
        if (p->mReadCycle++ == p->failReadOnCycle) return 0x73746F70; // 'stop'
        std::memset(main, 0x3C, bytes);
        return 0;
    }
    // Write cycles and read cycles are counted apart, so the scripted cycle numbers refer to Do
    // calls of that kind only.
    const int n = p->mCycle++;
    const bool past = n == p->writePastOnCycle;
    std::memset(main, 0x5A, bytes + (past ? 1 : 0));
    // Sleeps 3.5 periods of this cycle's frames: 512 frames at 48000 Hz sleep about 37.3 ms.
    if (n == p->sleepOnCycle) hx::clock::sleepFor(UInt64(3.5 * frames * 1e9 / p->sampleRate));
    return 0;
}

OSStatus endIO(AudioServerPlugInDriverRef, AudioObjectID, UInt32, UInt32, UInt32,
               const AudioServerPlugInIOCycleInfo*) {
    return 0;
}

} // namespace

// The table's order must match the fields of the driver interface, led by its reserved null slot.
// mInterfacePtr only takes the table's address, so it may be set before the table is filled.
ScriptedServerPlugIn::ScriptedServerPlugIn()
    : mInterfacePtr(&mInterface), mInterface{
                                      nullptr,       &queryInterface, &addRef,        &release,
                                      &initialize,   &createDevice,   &destroyDevice, &addClient,
                                      &removeClient, &perform,        &abortChange,   &hasProperty,
                                      &isSettable,   &getSize,        &getData,       &setData,
                                      &startIO,      &stopIO,         &zeroTimeStamp, &willDo,
                                      &beginIO,      &doIO,           &endIO} {}

// Works because mInterfacePtr is the first member, so the driver reference and the object share an
// address.
ScriptedServerPlugIn* ScriptedServerPlugIn::from(void* driver) {
    return reinterpret_cast<ScriptedServerPlugIn*>(driver);
}

void ScriptedServerPlugIn::record(const std::string& call) {
    std::lock_guard<std::mutex> lock(mMutex);
    mCalls.push_back(call);
}

// Returns a copy under the lock, so a test can read while the IO thread keeps appending.
std::vector<std::string> ScriptedServerPlugIn::calls() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mCalls;
}

std::vector<Float64> ScriptedServerPlugIn::outputTimes() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mOutputTimes;
}

std::vector<Float64> ScriptedServerPlugIn::inputTimes() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mInputTimes;
}

std::vector<UInt32> ScriptedServerPlugIn::doBytes() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mDoBytes;
}

} // namespace hx::coreaudio::test
