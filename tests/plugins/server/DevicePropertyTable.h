// The device's property table: where each selector of the device is
// present, whether it is settable, the size it answers by scope, and how
// each readable one answers at every room. The answers do not depend on the
// kernel behind the device, so the unit tests over the scripted service and
// the whole-stack tests through the server host check the same table.
#pragma once

#include <set>

#include "platform/coreaudio/AudioServerPlugIn.h"

namespace devicetable {

constexpr UInt32 fcc(const char (&c)[5]) {
    return hx::coreaudio::fourCC(c);
}

// A selector from a table of texts.
inline UInt32 code(const char* s) {
    return UInt32(uint8_t(s[0])) << 24 | UInt32(uint8_t(s[1])) << 16 | UInt32(uint8_t(s[2])) << 8 |
           uint8_t(s[3]);
}

constexpr AudioObjectPropertyScope kGlob = fcc("glob"), kInpt = fcc("inpt"), kOutp = fcc("outp"),
                                   kPtru = fcc("ptru"), kOther = fcc("zzzz");

// Where a selector is present.
enum class Where { Any, DirectionMain, DirectionAny, GlobalMain, Nowhere };

struct Row {
    const char* sel;
    Where where;
    bool settable;
    // Size by scope: glob, inpt, outp, other (-1: fails 'who?').
    int size[4];
};

inline constexpr int kWho = -1;

// The device's table (HX-5100, not output-only), the base object's four and
// unknown codes.
inline const Row kTable[] = {
    {"akin", Where::Any, false, {4, 4, 4, 4}},
    {"capp", Where::Any, false, {8, 8, 8, 8}},
    {"clkd", Where::Any, false, {4, 4, 4, 4}},
    {"csc#", Where::Any, false, {4, 4, 4, 4}},
    {"cscn", Where::Any, false, {32, 32, 32, 32}},
    {"csrc", Where::Any, true, {4, 4, 4, 4}},
    {"ctrl", Where::Any, false, {24, 24, 24, 24}},
    {"cust", Where::Any, false, {384, 384, 384, 384}},
    {"dch2", Where::DirectionMain, false, {8, 8, 8, 8}},
    {"dflt", Where::DirectionMain, false, {4, 4, 4, 4}},
    {"goin", Where::Any, false, {4, 4, 4, 4}},
    {"hidn", Where::Any, false, {4, 4, 4, 4}},
    {"icon", Where::Any, false, {8, 8, 8, 8}},
    {"lchn", Where::DirectionAny, false, {8, 8, 8, 8}},
    {"livn", Where::Any, false, {4, 4, 4, 4}},
    {"lmak", Where::Any, false, {8, 8, 8, 8}},
    {"lnam", Where::Any, false, {8, 8, 8, 8}},
    {"ltnc", Where::DirectionMain, false, {4, 4, 4, 4}},
    {"muid", Where::Any, false, {8, 8, 8, 8}},
    {"nsrt", Where::Any, true, {8, 8, 8, 8}},
    {"ownd", Where::Any, false, {32, 16, 16, 0}},
    {"ring", Where::Any, false, {4, 4, 4, 4}},
    {"saft", Where::DirectionMain, false, {4, 4, 4, 4}},
    {"sflt", Where::DirectionMain, false, {4, 4, 4, 4}},
    {"srnd", Where::DirectionAny, false, {52, 52, 52, 52}},
    {"stm#", Where::Any, false, {8, 4, 4, 0}},
    {"tran", Where::Any, false, {4, 4, 4, 4}},
    {"uid ", Where::Any, false, {8, 8, 8, 8}},
    {"bcls", Where::GlobalMain, false, {4, 4, 4, 4}},
    {"clas", Where::GlobalMain, false, {4, 4, 4, 4}},
    {"stdv", Where::GlobalMain, false, {4, 4, 4, 4}},
    {"fsiz", Where::Nowhere, false, {kWho, kWho, kWho, kWho}},
    {"QNrt", Where::Nowhere, false, {kWho, kWho, kWho, kWho}},
    {"QnFW", Where::Nowhere, false, {kWho, kWho, kWho, kWho}},
    {"x7q!", Where::Nowhere, false, {kWho, kWho, kWho, kWho}},
};

inline bool presentAt(Where w, AudioObjectPropertyScope scope, UInt32 element) {
    const bool direction = scope == kInpt || scope == kOutp;
    switch (w) {
    case Where::Any:
        return true;
    case Where::DirectionMain:
        return direction && element == 0;
    case Where::DirectionAny:
        return direction;
    case Where::GlobalMain:
        return scope == kGlob && element == 0;
    case Where::Nowhere:
        return false;
    }
    return false;
}

inline int scopeIndex(AudioObjectPropertyScope scope) {
    return scope == kGlob ? 0 : scope == kInpt ? 1 : scope == kOutp ? 2 : 3;
}

inline const AudioObjectPropertyScope kScopes[] = {kGlob, kInpt, kOutp, kPtru, kOther};
inline const UInt32 kElements[] = {0, 1, 5};

// Object-valued answers the reader must release.
inline const std::set<UInt32> kObjectAnswers = {
    code("capp"), code("icon"), code("lchn"), code("lmak"), code("lnam"),
    code("muid"), code("uid "), code("QnCS"), code("QnDM"), code("QnDS"),
    code("QnDV"), code("QnFV"), code("QnIL"), code("QnOL"), code("QnIO"),
    code("QnMM"), code("QnOS"), code("QnPC"), code("QnPD"), code("QnVD"),
    code("QnRM"), code("QnSN"), code("QnSV"), code("QnSW"), code("QnU1")};

// How each readable selector answers at rooms 0, needed - 1, needed and
// needed + 16 in the scope named.
struct ReadRow {
    const char* sel;
    AudioObjectPropertyScope scope;
    UInt32 needed;
    enum { Fixed, List, Quiet } shortRoom; // '!siz'; cut list; size 0 without error
};
inline const ReadRow kReadRows[] = {
    {"akin", kGlob, 4, ReadRow::Quiet},   {"capp", kGlob, 8, ReadRow::Fixed},
    {"clkd", kGlob, 4, ReadRow::Fixed},   {"csc#", kGlob, 4, ReadRow::Fixed},
    {"csrc", kGlob, 4, ReadRow::Fixed},   {"ctrl", kGlob, 24, ReadRow::List},
    {"cust", kGlob, 384, ReadRow::Quiet}, {"dch2", kOutp, 8, ReadRow::Fixed},
    {"dflt", kInpt, 4, ReadRow::Fixed},   {"goin", kGlob, 4, ReadRow::Fixed},
    {"hidn", kGlob, 4, ReadRow::Fixed},   {"icon", kGlob, 8, ReadRow::Fixed},
    {"lchn", kInpt, 8, ReadRow::Fixed},   {"livn", kGlob, 4, ReadRow::Fixed},
    {"lmak", kGlob, 8, ReadRow::Fixed},   {"lnam", kGlob, 8, ReadRow::Fixed},
    {"ltnc", kOutp, 4, ReadRow::Fixed},   {"muid", kGlob, 8, ReadRow::Fixed},
    {"nsrt", kGlob, 8, ReadRow::Fixed},   {"ownd", kGlob, 32, ReadRow::List},
    {"ownd", kOutp, 16, ReadRow::List},   {"ring", kGlob, 4, ReadRow::Fixed},
    {"saft", kInpt, 4, ReadRow::Fixed},   {"sflt", kOutp, 4, ReadRow::Fixed},
    {"srnd", kOutp, 52, ReadRow::Fixed},  {"stm#", kGlob, 8, ReadRow::List},
    {"tran", kGlob, 4, ReadRow::Fixed},   {"uid ", kGlob, 8, ReadRow::Fixed},
    {"nsr#", kGlob, 32, ReadRow::List},   {"bcls", kGlob, 4, ReadRow::Fixed},
    {"QnCS", kGlob, 8, ReadRow::Fixed},   {"QnDM", kGlob, 8, ReadRow::Fixed},
    {"QnDS", kGlob, 8, ReadRow::Fixed},   {"QnDV", kGlob, 8, ReadRow::Fixed},
    {"QnFV", kGlob, 8, ReadRow::Fixed},   {"QnIL", kGlob, 8, ReadRow::Fixed},
    {"QnOL", kGlob, 8, ReadRow::Fixed},   {"QnIO", kGlob, 8, ReadRow::Fixed},
    {"QnMM", kGlob, 8, ReadRow::Fixed},   {"QnOS", kGlob, 8, ReadRow::Fixed},
    {"QnPC", kGlob, 8, ReadRow::Fixed},   {"QnPD", kGlob, 8, ReadRow::Fixed},
    {"QnVD", kGlob, 8, ReadRow::Fixed},   {"QnRM", kGlob, 8, ReadRow::Fixed},
    {"QnSN", kGlob, 8, ReadRow::Fixed},   {"QnSV", kGlob, 8, ReadRow::Fixed},
    {"QnSW", kGlob, 8, ReadRow::Fixed},   {"QnTy", kGlob, 8, ReadRow::Fixed},
    {"QnU1", kGlob, 8, ReadRow::Fixed},   {"QnFM", kGlob, 8, ReadRow::Fixed},
    {"QnSt", kGlob, 8, ReadRow::Fixed},
};

// How the device answers by the reader's process name: the status of a
// read, then (when it succeeds) the device's name and transport type.
struct ReaderRow {
    const char* name; // "": a pid of no process
    OSStatus status;
    const char* lnam;
    UInt32 tran;
};
inline const ReaderRow kReaders[] = {
    {"xplatterx", kAudioHardwareNotRunningError, nullptr, 0},
    {"MixDeck", 0, "HX-5100_CoreAudio", fcc("usb ")},
    {"TrackStudio Express", 0, "HX-5100_CoreAudio", fcc("usb ")},
    {"Vinylo DJ", 0, "HX-5100_CoreAudio", fcc("usb ")},
    {"Cubase 12", 0, "HX-5100 (Core Audio)", fcc("othr")},
    {"cubase", 0, "HX-5100 (Core Audio)", fcc("usb ")},
    {"SystemUIServer", 0, "HX-5100 (Core Audio)", fcc("usb ")},
    {"", 0, "HX-5100 (Core Audio)", fcc("usb ")},
};
// The selectors a refused reader is refused on as well.
inline const char* const kRefusedReaderSelectors[] = {"tran", "nsrt", "QnTy", "cust"};

} // namespace devicetable
