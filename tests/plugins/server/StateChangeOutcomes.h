// What the audio server device does with a kernel state change, as the
// tables over the scripted kernel service and over the whole stack both
// expect it: the kernel requests it sends (of those watched), the
// configuration changes it asks the host for, the notices the host hears
// (of those watched), the line it logs and the values it stores.
#pragma once

#include <algorithm>
#include <iterator>
#include <optional>
#include <vector>

#include "device/QnAudioPluginClassCommons.h"
#include "platform/coreaudio/AudioServerPlugIn.h"
#include "plugins/server/OSXAsioRegistry.h"
#include "plugins/server/QnASPlugInDevice.h"

namespace servertest {

inline constexpr UInt32 kWatchedRequests[] = {31, 32, 33, 35};
inline constexpr UInt32 kWatchedNotices[] = {
    hx::coreaudio::fourCC("QvRC"), hx::coreaudio::fourCC("QvLC"), hx::coreaudio::fourCC("QvFC"),
    hx::coreaudio::fourCC("QvMC"), hx::coreaudio::fourCC("QnOS"), hx::coreaudio::fourCC("QvRt"),
    hx::coreaudio::fourCC("csrc"), hx::coreaudio::fourCC("goin")};

inline bool isWatchedRequest(UInt32 request) {
    return std::find(std::begin(kWatchedRequests), std::end(kWatchedRequests), request) !=
           std::end(kWatchedRequests);
}
inline bool isWatchedNotice(UInt32 selector) {
    return std::find(std::begin(kWatchedNotices), std::end(kWatchedNotices), selector) !=
           std::end(kWatchedNotices);
}

struct StateOutcome {
    std::vector<UInt32> requests;
    std::vector<UInt64> actions;
    std::vector<UInt32> notices;
    const char* line = nullptr; // a line the handling logs (null: none asked for)
};

// A value the device stored in its preference domain.
inline std::optional<UInt32> storedValue(const char* key) {
    CFStringRef idRoot = CFStringCreateWithCString(nullptr, QnAudioPluginClassCommons::getIDRoot(),
                                                   kCFStringEncodingUTF8);
    qnas::OSXAsioRegistry registry(idRoot);
    CFRelease(idRoot);
    UInt32 value = 0;
    if (!registry.getUInt32Value(value, key)) return std::nullopt;
    return value;
}

namespace outcome {

// 2, and 13 when not suspended: 31, 100 ms, 32, then a wake-up.
inline StateOutcome streamBroken() {
    return {{31, 32}, {kQnConfigWakeUp}, {}, "QnASPlugInDevice received STC_STREAM_BROKEN\n"};
}
// 34: the user configuration read (33) and told.
inline StateOutcome userConfiguration() {
    return {{33}, {}, {hx::coreaudio::fourCC("QvRC")}, "Req_UserConfigChanged configPending"};
}
// A change the control panel only hears of.
inline StateOutcome noticeOnly(const char (&selector)[5]) {
    return {{}, {}, {hx::coreaudio::fourCC(selector)}, nullptr};
}
// Settings the kernel stored (40, 41, 42, 53): nothing but the preferences.
inline StateOutcome settingsStored() {
    return {{}, {}, {}, nullptr};
}
// 49 from another client: change 8, then the mode read (35).
inline StateOutcome digitalOutModeFromAnother() {
    return {{35}, {kQnConfigChangeDigitalOutMode}, {}, "Plugin received STC_DigiOutModeChanged\n"};
}
// 50 from another client, rates equal: the source read (35), change 9
// carrying it, whose perform reads it again and tells 'csrc'; the
// preferences read it once more.
inline StateOutcome clockSourceFromAnother() {
    return {{35, 35, 35, 35},
            {kQnConfigChangeClockSource},
            {hx::coreaudio::fourCC("csrc")},
            "STC_SampleCkSrcChanged\n"};
}
// 50 from another client with request 35 failing: no change 9.
inline StateOutcome clockSourceUnread() {
    return {{35, 35}, {}, {}, nullptr};
}
// 52: the start-up finished (the clock source read), then change 4.
inline StateOutcome initComplete() {
    return {
        {35, 33}, {kQnConfigChangeNewConfig}, {}, "QnASPlugInDevice received STC_INITCOMPLETE\n"};
}

} // namespace outcome
} // namespace servertest
