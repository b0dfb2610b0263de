/*
 * HalSession boots a device road (machine and harness options taken from the setup), installs and
 * loads the built HAL plug-in in a host, and then polls the device list for the device whose
 * identity properties match. The other members work only after start() has succeeded, because they
 * use the host and the booted road. The destructor unloads the plug-in, then drops the host and
 * then the road. The free functions wrap the AudioDevice property calls: they read fixed-size
 * values, CF strings, C strings and any CF value as text, write the routing matrix and mixer
 * fractions, convert four-character selectors to and from text, and reach an IO proc's output
 * samples.
 */
#include "sim/SimHal.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

#include "abi/ProductIdentities.h"
#include "abi/VIDPID.h"
#include "platform/base/HXClock.h"
#include "platform/base/HXPath.h"
#include "platform/cf/CoreFoundation.h"
#include "platform/kern/IOService.h"
#include "sim/SimReport.h"

#ifndef HX_HAL_PLUGIN_BUNDLE
#error "HX_HAL_PLUGIN_BUNDLE must name the built HAL plug-in bundle"
#endif

namespace hx::sim {

namespace {

using hx::coreaudio::fourCC;

// These are custom selectors the plug-in answers; the routing matrix is written as 32 bytes, and
// the mixer fractions are set for 32 channels.
constexpr uint32_t kSelVendor = fourCC("QnVD");
constexpr uint32_t kSelProduct = fourCC("QnPD");
constexpr uint32_t kSelRoutingMatrix = fourCC("QnRM");
constexpr uint32_t kSelMixerFraction = fourCC("QnMF");
constexpr size_t kRoutingMatrixBytes = 32;
constexpr int kMixerChannels = 32;

// How long a device's publication may take: the manager's pause and the
// device's opening, in steps of the machine's time.
constexpr int kPublishSteps = 300;
// This allows up to 301 tries, with 10 ms of machine time run after each empty answer: about 3 s
// in all.
constexpr uint64_t kPublishStepMicros = 10000;

// Any clock other than Virtual or Real maps to Paced.
hx::harness::ClockMode harnessClock(Clock c) {
    return c == Clock::Virtual ? hx::harness::ClockMode::Virtual
           : c == Clock::Real  ? hx::harness::ClockMode::Real
                               : hx::harness::ClockMode::Paced;
}

std::string cfStringText(CFStringRef s) {
    const CFIndex length = CFStringGetLength(s);
    // The buffer holds the worst-case UTF-8 size plus a terminator; a failed conversion yields an
    // empty string.
    std::vector<char> buf(size_t(CFStringGetMaximumSizeForEncoding(length, kCFStringEncodingUTF8)) +
                          1);
    if (!CFStringGetCString(s, buf.data(), CFIndex(buf.size()), kCFStringEncodingUTF8)) return {};
    return buf.data();
}

// A number of a custom identity property as an int (SInt16 on the device's
// side; the vendor and product identifiers are read as unsigned 16 bits).
bool identityNumber(AudioDeviceID device, uint32_t selector, uint32_t& value) {
    CFTypeRef object = nullptr;
    UInt32 size = sizeof object;
    // The property hands back a CF object that this function releases.
    if (AudioDeviceGetProperty(device, 0, false, selector, &size, &object) != 0 || !object)
        return false;
    int32_t n = 0;
    const bool ok = CFGetTypeID(object) == CFNumberGetTypeID() &&
                    CFNumberGetValue(CFNumberRef(object), kCFNumberSInt32Type, &n);
    CFRelease(object);
    // The number is read as SInt32 and masked to 16 bits, so -1 becomes 0xFFFF; value is written
    // even when the type check fails, so only the returned flag says whether it is valid.
    value = uint32_t(n) & 0xFFFF;
    return ok;
}

CFNumberRef makeNumber(int32_t v) {
    // The caller owns the returned number and must release it.
    return CFNumberCreate(nullptr, kCFNumberSInt32Type, &v);
}

} // namespace

HalSession::HalSession(const HalSetup& setup) : mSetup(setup) {
    hx::devroad::RoadOptions ro;
    ro.rate = setup.rate;
    ro.highSpeed = setup.highSpeed;
    ro.routing =
        setup.routing == Routing::Mix ? hx::harness::Routing::Mix : hx::harness::Routing::Pass;
    ro.clock = harnessClock(setup.clock);
    ro.machineHere = setup.machineHere;
    ro.routeFirst = setup.routeFirst;
    // Nothing boots here; start() does that.
    mRoad = std::make_unique<hx::devroad::DeviceRoad>(ro);
}

HalSession::~HalSession() {
    // The plug-in is unloaded first, then the host is destroyed, then the road.
    unload();
    mHost.reset();
    mRoad.reset();
}

bool HalSession::start(std::string& error) {
    std::error_code ec;
    // A failure to create the directory is ignored here.
    std::filesystem::create_directories(hx::path::map("/tmp"), ec);
    if (!mRoad->boot()) {
        error = mRoad->error();
        return false;
    }
    if (!hx::coreaudio::HALHost::installBundle(HX_HAL_PLUGIN_BUNDLE)) {
        error = "the HAL plug-in could not be installed under the path root";
        return false;
    }
    mHost = std::make_unique<hx::coreaudio::HALHost>();
    mLoadStatus = mHost->load();
    if (mLoadStatus != 0) {
        // A status text longer than the 96-byte buffer is cut off.
        char why[96];
        std::snprintf(why, sizeof why, "the HAL plug-in did not load: status %s",
                      statusText(mLoadStatus).c_str());
        error = why;
        return false;
    }
    // The host runs the program's main loop on a thread of its own now: the
    // machine's client hears the kernel's state changes (a stream break) on
    // this thread, where the road looks for them.
    if (!mRoad->routingClient().listenHere()) {
        error = mRoad->routingClient().lastError();
        return false;
    }
    return true;
}

AudioObjectID HalSession::plugInID() const {
    // Before start() there is no host, and 0 is returned.
    return mHost ? mHost->plugInObjectID() : 0;
}

OSStatus HalSession::deviceList(std::vector<AudioDeviceID>& out) {
    const AudioObjectPropertyAddress address{kAudioHardwarePropertyDevices,
                                             kAudioObjectPropertyScopeGlobal, 0};
    UInt32 size = 0;
    // The size is queried first, then the data; the list is resized to the size the second call
    // returned, or emptied on failure.
    OSStatus s =
        AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &address, 0, nullptr, &size);
    if (s != 0) return s;
    out.assign(size / sizeof(AudioDeviceID), 0);
    s = AudioObjectGetPropertyData(kAudioObjectSystemObject, &address, 0, nullptr, &size,
                                   out.data());
    out.resize(s == 0 ? size / sizeof(AudioDeviceID) : 0);
    return s;
}

AudioDeviceID HalSession::findHX5100(std::string& why) {
    std::vector<AudioDeviceID> list;
    // Each try lets the machine go quiet (only when it runs here) and the host settle before
    // asking; an error answer ends the search at once without retrying.
    for (int step = 0; step <= kPublishSteps; ++step) {
        if (mSetup.machineHere) hx::kern::waitQuiet();
        mHost->settle();
        const OSStatus s = deviceList(list);
        if (s != 0) {
            why = "the device list answered " + statusText(s);
            return 0;
        }
        if (!list.empty()) break;
        run(kPublishStepMicros);
    }
    if (list.empty()) {
        why = "the HAL plug-in published no device";
        return 0;
    }
    // The first device whose two identity numbers both read and match the expected vendor and
    // product wins; a device whose properties fail is skipped.
    for (AudioDeviceID d : list) {
        uint32_t vendor = 0, product = 0;
        if (identityNumber(d, kSelVendor, vendor) && identityNumber(d, kSelProduct, product) &&
            vendor <= 0xFFFF && product <= 0xFFFF &&
            VIDPID(uint16_t(vendor), uint16_t(product), 0, nullptr)
                .isDevice(kKorvexVendorID, kKorvexHX5100ProductID))
            return d;
    }
    why = "no device of the list (" + std::to_string(list.size()) +
          ") answered 'QnVD' and 'QnPD' as an HX-5100";
    return 0;
}

void HalSession::run(uint64_t micros) {
    mRoad->run(micros);
}

void HalSession::unload() {
    if (mHost) mHost->unload();
}

hx::harness::HarnessReport HalSession::machineReport() {
    // The harness's report is used when the road has one, otherwise the routing client's.
    if (mRoad->harness()) return mRoad->harness()->report();
    return mRoad->routingClient().report();
}

OSStatus halGet(AudioDeviceID device, bool isInput, uint32_t selector, void* value, uint32_t size,
                uint32_t element) {
    // The scratch buffer keeps value untouched on failure; on success all size bytes are copied,
    // whatever size the call reported.
    std::vector<uint8_t> buf(size);
    UInt32 io = size;
    const OSStatus s = AudioDeviceGetProperty(device, element, isInput, selector, &io, buf.data());
    if (s == 0) std::memcpy(value, buf.data(), size);
    return s;
}

OSStatus halGetCFString(AudioDeviceID device, bool isInput, uint32_t selector, std::string& out) {
    CFTypeRef object = nullptr;
    UInt32 size = sizeof object;
    const OSStatus s = AudioDeviceGetProperty(device, 0, isInput, selector, &size, &object);
    if (s != 0) return s;
    // A string comes back without quotes; any other object is rendered by cfText, and a null
    // object becomes "(null)".
    if (object && CFGetTypeID(object) == CFStringGetTypeID())
        out = cfStringText(CFStringRef(object));
    else
        out = cfText(object);
    if (object) CFRelease(object);
    return s;
}

OSStatus halGetCString(AudioDeviceID device, bool isInput, uint32_t selector, std::string& out) {
    UInt32 size = 0;
    Boolean writable = false;
    OSStatus s = AudioDeviceGetPropertyInfo(device, 0, isInput, selector, &size, &writable);
    if (s != 0) return s;
    // The extra zero byte guarantees a terminator, so strnlen stops inside the buffer.
    std::vector<char> buf(size_t(size) + 1, 0);
    s = AudioDeviceGetProperty(device, 0, isInput, selector, &size, buf.data());
    if (s == 0) out.assign(buf.data(), strnlen(buf.data(), buf.size()));
    return s;
}

OSStatus halGetCFText(AudioDeviceID device, bool isInput, uint32_t selector, std::string& out) {
    CFTypeRef object = nullptr;
    UInt32 size = sizeof object;
    const OSStatus s = AudioDeviceGetProperty(device, 0, isInput, selector, &size, &object);
    if (s != 0) return s;
    out = cfText(object);
    if (object) CFRelease(object);
    return s;
}

OSStatus halSet(AudioDeviceID device, bool isInput, uint32_t selector, const void* value,
                uint32_t size, uint32_t element) {
    return AudioDeviceSetProperty(device, nullptr, element, isInput, selector, size, value);
}

OSStatus halStartFromProgramThread(AudioDeviceID device, AudioDeviceIOProcID id) {
    std::atomic<OSStatus> started{0};
    // The clock seat is reserved here, before the thread runs, and the thread joins the clock with
    // it; this thread is marked idle while it waits in join.
    std::thread program([&, seat = hx::clock::Reservation()]() mutable {
        hx::clock::Participant p(std::move(seat));
        started = AudioDeviceStart(device, id);
    });
    {
        hx::clock::Idle idle;
        program.join();
    }
    return started.load();
}

std::string cfText(const void* object) {
    // Text forms are "(null)", quoted strings, numbers as %g or as integers, data as lowercase hex
    // in angle brackets, and dictionaries as key-sorted "k = v" pairs; anything else uses the CF
    // description.
    if (!object) return "(null)";
    CFTypeRef o = object;
    const CFTypeID type = CFGetTypeID(o);
    if (type == CFStringGetTypeID()) return "\"" + cfStringText(CFStringRef(o)) + "\"";
    if (type == CFNumberGetTypeID()) {
        if (CFNumberIsFloatType(CFNumberRef(o))) {
            double d = 0;
            CFNumberGetValue(CFNumberRef(o), kCFNumberFloat64Type, &d);
            char buf[40];
            std::snprintf(buf, sizeof buf, "%g", d);
            return buf;
        }
        long long n = 0;
        CFNumberGetValue(CFNumberRef(o), kCFNumberLongLongType, &n);
        return std::to_string(n);
    }
    if (type == CFDataGetTypeID()) {
        const CFIndex n = CFDataGetLength(CFDataRef(o));
        const UInt8* p = CFDataGetBytePtr(CFDataRef(o));
        std::string s = "<";
        // Four bytes hold two hex digits and the terminator.
        char hex[4];
        for (CFIndex i = 0; i < n; ++i) {
            std::snprintf(hex, sizeof hex, "%02x", unsigned(p[i]));
            s += hex;
        }
        return s + ">";
    }
    if (type == CFDictionaryGetTypeID()) {
        const CFIndex n = CFDictionaryGetCount(CFDictionaryRef(o));
        std::vector<const void*> keys(static_cast<size_t>(n)), values(static_cast<size_t>(n));
        CFDictionaryGetKeysAndValues(CFDictionaryRef(o), keys.data(), values.data());
        std::vector<std::pair<std::string, std::string>> items;
        for (CFIndex i = 0; i < n; ++i)
            items.emplace_back(cfText(keys[size_t(i)]), cfText(values[size_t(i)]));
        // Sorting makes the text independent of the dictionary's order; for example, b=1 and a=2
        // give {"a" = 2; "b" = 1}.
        std::sort(items.begin(), items.end());
        std::string s = "{";
        for (const auto& [k, v] : items)
            s += (s.size() > 1 ? "; " : "") + k + " = " + v;
        return s + "}";
    }
    if (CFStringRef d = CFCopyDescription(o)) {
        std::string s = cfStringText(d);
        CFRelease(d);
        return s;
    }
    return "(object)";
}

OSStatus halSetRouting(AudioDeviceID device, Routing routing, uint32_t* failedSelector) {
    // Pass: output pair 0 carries playback pair 0 unchanged. Mix: no
    // routing, each output from the mixer, whose fractions put playback 1
    // on the left and playback 2 on the right at unity.
    uint8_t matrix[kRoutingMatrixBytes] = {};
    // Pass sets only the first byte; Mix writes an all-zero matrix.
    if (routing == Routing::Pass) matrix[0] = 1;
    CFDataRef data = CFDataCreate(nullptr, matrix, sizeof matrix);
    // The property value is the CFDataRef itself, passed by address, and it is released after the
    // call.
    OSStatus s = halSet(device, false, kSelRoutingMatrix, &data, sizeof data);
    CFRelease(data);
    if (failedSelector) *failedSelector = s ? kSelRoutingMatrix : 0;
    if (s != 0 || routing == Routing::Pass) return s;
    // One dictionary is written per channel, and the loop stops at the first failure; channel 0
    // gets left 1/1 and right 0/1, channel 1 gets left 0/1 and right 1/1, and the rest get 0/1 on
    // both sides.
    for (int c = 0; c < kMixerChannels && s == 0; ++c) {
        const int32_t values[5] = {c, c == 0 ? 1 : 0, 1, c == 1 ? 1 : 0, 1};
        const char* names[5] = {"MixerFractionChannel", "MixerFractionLNumerator",
                                "MixerFractionLDenominator", "MixerFractionRNumerator",
                                "MixerFractionRDenominator"};
        const void* keys[5];
        const void* numbers[5];
        for (int k = 0; k < 5; ++k) {
            keys[k] = CFStringCreateWithCString(nullptr, names[k], kCFStringEncodingASCII);
            numbers[k] = makeNumber(values[k]);
        }
        CFDictionaryRef dict =
            CFDictionaryCreate(nullptr, keys, numbers, 5, &kCFTypeDictionaryKeyCallBacks,
                               &kCFTypeDictionaryValueCallBacks);
        for (int k = 0; k < 5; ++k) {
            CFRelease(keys[k]);
            CFRelease(numbers[k]);
        }
        s = halSet(device, false, kSelMixerFraction, &dict, sizeof dict);
        CFRelease(dict);
    }
    // On a mixer failure the reported selector is the mixer fraction's, replacing the 0 written
    // above.
    if (failedSelector && s) *failedSelector = kSelMixerFraction;
    return s;
}

std::string selectorText(uint32_t selector) {
    std::string s = "'";
    // The high byte comes first, so 0x61626364 becomes "'abcd'".
    for (int shift = 24; shift >= 0; shift -= 8)
        s += char((selector >> shift) & 0xFF);
    return s + "'";
}

bool parseSelector(const std::string& text, uint32_t& selector) {
    std::string t = text;
    // Text is accepted with or without surrounding quotes, must be four printable ASCII
    // characters, and is packed high byte first, the inverse of selectorText.
    if (t.size() == 6 && t.front() == '\'' && t.back() == '\'') t = t.substr(1, 4);
    if (t.size() != 4) return false;
    selector = 0;
    for (char c : t) {
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E)
            return false;
        selector = (selector << 8) | static_cast<unsigned char>(c);
    }
    return true;
}

float* outputFrames(AudioBufferList* out, uint32_t& channels, uint32_t& frames) {
    channels = frames = 0;
    // Only the first buffer is used, as interleaved 4-byte floats.
    if (!out || !out->mNumberBuffers || !out->mBuffers[0].mData) return nullptr;
    channels = out->mBuffers[0].mNumberChannels;
    if (!channels) return nullptr;
    // For example, 4096 bytes across 2 channels give 512 frames; a remainder that does not fill a
    // whole frame is dropped.
    frames = out->mBuffers[0].mDataByteSize / (4 * channels);
    return static_cast<float*>(out->mBuffers[0].mData);
}

} // namespace hx::sim
