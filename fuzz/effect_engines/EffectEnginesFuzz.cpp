// The effect engines on arbitrary bytes. The input is two parts: a
// property list of preferences, handed to every engine's readPrefsFrom:,
// then a list of steps: knob moves as the effects pane posts them (engine,
// knob, position, text as UTF-8 with replacement), switches, group
// notices, the reverb's type and reset, and direct calls of the DSP
// encoders with fuzzed arguments at a rate index. The engines sit on a
// controller whose USB bridge holds no device.
//
// Oracle: no sanitizer finding; after every step the shared EQ state, the
// engines' stored values and words 36 and 37 of the six blocks are in
// range; every compressor and noise gate code read from preferences is one
// its pane's knob can give (the tables of the shipped panes) or the code at
// creation; saving and reading on fresh engines gives the same state, but
// for a code a knob move outside the pane's table made, and for a
// compressor time made while no unit gave the rate (not stored), which
// read back as the code at creation.
//
// Input: [u16 prefs length][prefs][steps...], each step an op byte and its
// operands (missing bytes read as 0).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "apps/control-panel/core/QnHX5100AppDelegate.h"
#include "apps/control-panel/core/dsp/EqState.h"
#include "apps/control-panel/core/dsp/InsertEncoders.h"
#include "apps/control-panel/core/dsp/QnBlubberData.h"
#include "apps/control-panel/core/dsp/SendEncoders.h"
#include "apps/control-panel/core/engines/QnInsertEngines.h"
#include "apps/control-panel/core/engines/QnSendEngines.h"
#include "platform/appkit/NSControl.h"
#include "platform/appkit/NSNotificationCenter.h"
#include "platform/appkit/NSString.h"
#include "platform/base/testing/TempRoot.h"
#include "platform/cf/CoreFoundation.h"
#include "platform/cf/HXCF.h"
#include "tests/apps/control-panel/engines/EngineKnobs.h"

using namespace hx::panel;
using namespace hx::appkit;
using hx::panel::test::EngineKnobs;
using hx::panel::test::engineKnobs;
using hx::panel::test::resetEqState;

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

class Input {
public:
    Input(const uint8_t* d, size_t n) : mData(d), mSize(n) {}
    bool done() const { return mAt >= mSize; }
    uint8_t byte() { return mAt < mSize ? mData[mAt++] : 0; }
    int32_t word() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i)
            v |= uint32_t(byte()) << (8 * i);
        return int32_t(v);
    }
    std::string bytes(size_t n) {
        std::string s;
        while (n-- && mAt < mSize)
            s.push_back(char(mData[mAt++]));
        return s;
    }

private:
    const uint8_t* mData;
    size_t mSize;
    size_t mAt = 0;
};

// UTF-8 with every malformed sequence replaced by U+FFFD.
std::string validUtf8(const std::string& in) {
    std::string out;
    for (size_t i = 0; i < in.size();) {
        const auto c = uint8_t(in[i]);
        size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        bool ok = len > 0 && i + len <= in.size();
        for (size_t k = 1; ok && k < len; ++k)
            ok = (uint8_t(in[i + k]) & 0xC0) == 0x80;
        if (ok && len > 1) {
            uint32_t cp = c & (0x7F >> len);
            for (size_t k = 1; k < len; ++k)
                cp = (cp << 6) | (uint8_t(in[i + k]) & 0x3F);
            const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
            ok = cp >= least[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
        }
        if (ok) {
            out.append(in, i, len);
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

// By index: compressor, EQ, noise gate, exciter, de-esser, low cut, delay,
// chorus, reverb.
const std::vector<EngineKnobs>& kKinds = engineKnobs();
constexpr int kEngines = 9;

// Engine i sits in the pane with tag i + 1, at local tag 6.
NSInteger engineTag(int i) {
    return NSInteger(i + 1) * 32 + 6;
}

// A knob of a pane as the engines read it: its table of texts.
class FuzzKnob : public NSObject {
    HX_OBJECT(FuzzKnob, NSObject)
public:
    CFArrayRef values() const { return mValues.get(); }
    Ref<CFMutableArrayRef> mValues{CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks)};
};

// The effect pane as the engines see it: its knobs by name.
class FuzzPane : public NSObject {
    HX_OBJECT(FuzzPane, NSObject)
public:
    id objectWithName(CFStringRef name) {
        for (auto& [n, k] : knobs)
            if (utf8String(name) == n) return static_cast<id>(k.get());
        return nullptr;
    }
    // "<first + step x i><unit>" for i below count.
    void knob(const char* name, int first, int step, int count, const char* unit) {
        Ref<FuzzKnob*> k(objectAs<FuzzKnob>(allocInit("FuzzKnob")));
        for (int i = 0; i < count; ++i)
            CFArrayAppendValue(k->mValues.get(),
                               stringWithUTF8(std::to_string(first + step * i) + unit).get());
        knobs.emplace_back(name, std::move(k));
    }
    std::vector<std::pair<std::string, Ref<FuzzKnob*>>> knobs;
};

void registerFuzzClasses() {
    static const ScopedClass knob{
        ClassDef<FuzzKnob>("FuzzKnob", "NSObject").method("values", &FuzzKnob::values)};
    static const ScopedClass pane{ClassDef<FuzzPane>("FuzzPane", "NSObject")
                                      .method("objectWithName:", &FuzzPane::objectWithName)};
}

// The compressor's and the noise gate's panes with the shipped tables.
struct Panes {
    Panes() {
        registerFuzzClasses();
        compressor.reset(objectAs<FuzzPane>(allocInit("FuzzPane")));
        compressor->knob("ThresholdKnob", -32, 1, 33, " dB");
        compressor->knob("RatioKnob", 0, 1, 14, ":1");
        compressor->knob("AttackKnob", 1, 1, 100, " ms");
        compressor->knob("ReleaseKnob", 10, 10, 100, " ms");
        compressor->knob("GainKnob", 0, 1, 25, " dB");
        gate.reset(objectAs<FuzzPane>(allocInit("FuzzPane")));
        gate->knob("ThresholdKnob", -60, 1, 61, " dB");
        gate->knob("SuppressionKnob", 1, 1, 20, ":1");
        gate->knob("AttackKnob", 1, 1, 100, " ms");
        gate->knob("ReleaseKnob", 10, 10, 100, " ms");
    }
    Ref<FuzzPane*> compressor, gate;
};

const Panes& panes() {
    static const Panes p;
    return p;
}

struct Engines {
    explicit Engines(QnHX5100AppDelegate* controller) {
        check(kKinds.size() == size_t(kEngines));
        for (int i = 0; i < kEngines; ++i) {
            QnEffectEngine* e = objectAs<QnEffectEngine>(alloc(classNamed(kKinds[i].cls)));
            check(e && e->initWithTag(engineTag(i)));
            if (i == 0) e->setEffectPane(static_cast<id>(panes().compressor.get()));
            if (i == 2) e->setEffectPane(static_cast<id>(panes().gate.get()));
            e->setDelegate(static_cast<id>(controller));
            all[i].reset(e);
        }
    }
    template <class T> T* as(int i) const { return static_cast<T*>(all[i].get()); }
    Ref<QnEffectEngine*> all[kEngines];
};

bool inRange(int32_t v, int32_t lo, int32_t hi) {
    return v >= lo && v <= hi;
}

void checkState(const Engines& e, const QnHX5100AppDelegate& c) {
    check(inRange(gEqOn, 0, 1));
    check(inRange(gEqLGain, 0, kGainIndexMax) && inRange(gEqMGain, 0, kGainIndexMax) &&
          inRange(gEqHGain, 0, kGainIndexMax));
    check(inRange(gEqLFreq, 0, kFreqTableSize - 1) && inRange(gEqMFreq, 0, kFreqTableSize - 1));
    check(inRange(gEqHFreq, kEqHighFreqOffset, kFreqTableSize - 1));
    check(inRange(gEqMQ, 0, kQTableSize - 1));
    for (int i : {3, 4}) {
        auto* fd = e.as<QnFrequencyDepthEngine>(i);
        check(inRange(fd->iFrequency, 0, QnFrequencyDepthEngine::kFrequencyIndexMax));
        check(inRange(fd->iDepth, 0, QnFrequencyDepthEngine::kDepthMax));
    }
    const int32_t combo = e.as<QnLowcutEngine>(5)->effectEnum();
    check(combo == 0 || combo == 6 || combo == 7 || combo == 8);
    auto* reverb = e.as<QnReverbEngine>(8);
    check(inRange(reverb->_iType, 0, QnReverbEngine::kTypes - 1));
    check(reverb->_reverbParams &&
          CFArrayGetCount(reverb->_reverbParams) == QnReverbEngine::kTypes);
    for (int b = 0; b < kRateCount; ++b) {
        QnBlubberData block;
        std::memcpy(block.bytes, c._reverbBuffers + 256 * b, 256);
        check(inRange(block.word(kWordSendType), 0, 3));
        check(inRange(block.word(kWordInsertType), 0, 8));
    }
}

// The codes the compressor and the noise gate keep, in snapshot order,
// each with what its pane's knob can give and its code at creation.
struct CodeBound {
    int32_t lo, hi, creation;
    bool ratio = false; // one of kCompRatioCodes
};
const CodeBound kCodeBounds[] = {
    {32, 64, QnCompressorEngine::kCreationThreshold},
    {0, 16, 5, true},
    {0, 100, QnCompressorEngine::kCreationAttack},
    {5, 1000, QnCompressorEngine::kCreationRelease},
    {compressorGainCode(0), compressorGainCode(24), QnCompressorEngine::kCreationGain},
    {0, 60, QnNoiseGateEngine::kCreationThreshold},
    {1, 20, QnNoiseGateEngine::kCreationSuppression},
    {1, 100, QnNoiseGateEngine::kCreationAttack},
    {10, 1000, QnNoiseGateEngine::kCreationRelease},
};
constexpr int kBoundedCodes = int(sizeof kCodeBounds / sizeof kCodeBounds[0]);

// The compressor's times, by snapshot index, with their knobs and stored
// keys: the only codes a save leaves out. With no unit the rate is never
// known, so a time a knob move made is provisional and not stored; one at
// creation or read from the preferences is.
struct CompressorTime {
    int index;
    const char* knob;
    CFStringRef key;
};
const CompressorTime kCompressorTimes[] = {{2, "AttackKnob", CFSTR("Attack")},
                                           {3, "ReleaseKnob", CFSTR("Release")}};
constexpr int kCompressorTimeCount = int(sizeof kCompressorTimes / sizeof kCompressorTimes[0]);

// Which compressor times a knob move made since the preferences were read.
struct MovedTimes {
    bool moved[kCompressorTimeCount] = {};
    void knobMoved(int engine, const char* knob) {
        for (int t = 0; t < kCompressorTimeCount; ++t)
            if (engine == 0 && std::strcmp(knob, kCompressorTimes[t].knob) == 0) moved[t] = true;
    }
};

// Whether the save left out code i of the snapshot; only a moved compressor
// time may be, and it must be.
bool leftOut(CFDictionaryRef store, const MovedTimes& times, int i) {
    for (int t = 0; t < kCompressorTimeCount; ++t) {
        if (kCompressorTimes[t].index != i) continue;
        Ref<CFStringRef> tag = stringWithFormat("%d", int(engineTag(0)));
        const auto* comp = static_cast<CFDictionaryRef>(CFDictionaryGetValue(store, tag.get()));
        check(comp != nullptr && CFGetTypeID(comp) == CFDictionaryGetTypeID());
        const bool missing = CFDictionaryGetValue(comp, kCompressorTimes[t].key) == nullptr;
        check(missing == times.moved[t]);
        return missing;
    }
    return false;
}

bool withinBound(int32_t v, const CodeBound& b) {
    if (v == b.creation) return true;
    if (b.ratio)
        return std::find(kCompRatioCodes.begin(), kCompRatioCodes.end(), v) !=
               kCompRatioCodes.end();
    return inRange(v, b.lo, b.hi);
}

void checkBlocks(const DspBlocks& blocks) {
    for (const QnBlubberData& block : blocks) {
        check(inRange(block.word(kWordSendType), 0, 3));
        check(inRange(block.word(kWordInsertType), 0, 8));
    }
}

// What saving keeps of the engines (the EQ's part is the shared state).
struct Saved {
    int32_t codes[32] = {};
    bool on[kEngines] = {};
    Ref<CFArrayRef> reverbParams;
};

Saved snapshot(const Engines& e) {
    Saved s;
    auto* comp = e.as<QnCompressorEngine>(0);
    auto* gate = e.as<QnNoiseGateEngine>(2);
    auto* exc = e.as<QnExciterEngine>(3);
    auto* des = e.as<QnDeEsserEngine>(4);
    auto* low = e.as<QnLowcutEngine>(5);
    auto* rev = e.as<QnReverbEngine>(8);
    const int32_t v[] = {comp->iThreshold,
                         comp->iRatio,
                         comp->iAttack,
                         comp->iRelease,
                         comp->iGain,
                         gate->iThreshold,
                         gate->iSuppression,
                         gate->iAttack,
                         gate->iRelease,
                         exc->iFrequency,
                         exc->iDepth,
                         des->iFrequency,
                         des->iDepth,
                         low->iFrequency,
                         low->effectEnum(),
                         rev->_iType,
                         rev->_iPreDelay,
                         rev->_iReverbTime,
                         gEqLGain,
                         gEqLFreq,
                         gEqMGain,
                         gEqMFreq,
                         gEqMQ,
                         gEqHGain,
                         gEqHFreq};
    std::memcpy(s.codes, v, sizeof v);
    for (int i = 0; i < kEngines; ++i)
        s.on[i] = e.all[i]->on();
    s.reverbParams.reset(CFArrayCreateCopy(nullptr, rev->_reverbParams));
    return s;
}

void postKnob(const Engines&, int engine, const char* knob, int32_t position,
              const std::string& text) {
    Ref<NSControl*> control(objectAs<NSControl>(alloc(classNamed("NSControl"))));
    control->initWithFrame(NSMakeRect(0, 0, 10, 10));
    control->setIntValue(position);
    Ref<CFMutableDictionaryRef> info(CFDictionaryCreateMutable(
        nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
    Ref<CFStringRef> value = stringWithUTF8(validUtf8(text));
    if (value) CFDictionarySetValue(info.get(), CFSTR("Value"), value.get());
    CFRetain(info.get()); // the pane's hand-over, given back by the handler
    const CFIndex before = CFGetRetainCount(info.get());
    Ref<CFStringRef> name = stringWithFormat("%s_%ld", knob, long(engineTag(engine) / 32));
    NSNotificationCenter::defaultCenter().postNotificationName(name.get(), control.get(),
                                                               info.get());
    check(CFGetRetainCount(info.get()) == before - 1);
}

void directEncoder(Input& in) {
    static DspBlocks blocks{};
    static Biquad bqHpf{}, bqMid{}, bqLowHigh{};
    const uint8_t which = in.byte();
    gSampleRate = in.byte() % kRateCount;
    const int32_t slot = in.byte() % 9;
    const int32_t a = in.word(), b = in.word(), c = in.word(), d = in.word(), e = in.word();
    switch (which % 9) {
    case 0:
        encodeCompressor(blocks, slot % 4, a, b, c, d, e);
        break;
    case 1:
        encodeNoiseGate(blocks, slot % 4, a, b, c, d);
        break;
    case 2:
        encodeExciter(blocks, bqHpf, slot % 4, a, b);
        break;
    case 3:
        encodeDeEsser(blocks, bqHpf, slot % 4, a, b);
        break;
    case 4:
        encodeEqualizer(blocks, bqMid, bqLowHigh, slot % 4);
        break;
    case 5:
        encodeLowcut(blocks, a);
        break;
    case 6:
        encodeReverb(blocks, slot, a, b, c);
        break;
    case 7:
        encodeDelay(blocks, slot, a, b, c, d);
        break;
    default:
        encodeChorus(blocks, slot, a, b, c, d);
        break;
    }
    checkBlocks(blocks);
}

void step(Input& in, Engines& engines, MovedTimes& times) {
    const uint8_t op = in.byte();
    const int engine = in.byte() % kEngines;
    QnEffectEngine* e = engines.all[engine].get();
    switch (op % 8) {
    case 0:
    case 1:
    case 2: { // a knob move
        const auto& knobs = kKinds[engine].knobs;
        const char* knob = knobs[in.byte() % knobs.size()];
        const int32_t position = in.word();
        const std::string text = in.bytes(in.byte() % 32);
        postKnob(engines, engine, knob, position, text);
        times.knobMoved(engine, knob);
        break;
    }
    case 3:
        e->start();
        break;
    case 4:
        e->stop();
        break;
    case 5: { // a group notice: none, or another effect switched on
        if (in.byte() & 1) {
            NSNotificationCenter::defaultCenter().postNotificationName(CFSTR("EffectChanged"),
                                                                       nullptr);
        } else {
            e->setOff();
        }
        break;
    }
    case 6: { // the reverb's type (any number) or reset
        auto* reverb = engines.as<QnReverbEngine>(8);
        const int32_t type = in.word();
        if (type & 1)
            reverb->resetEffects();
        else
            reverb->setType(type >> 1);
        break;
    }
    default:
        directEncoder(in);
        break;
    }
}

QnHX5100AppDelegate* controller() {
    return objectAs<QnHX5100AppDelegate>(allocInit("QnHX5100AppDelegate"));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static hx::test::TempRoot root;
    static const bool ready = [] {
        hx::cf::setMainBundleIdentifier("com.korvex.hx5100.control");
        return true;
    }();
    (void)ready;
    resetEqState();

    Input in(data, size);
    const size_t prefsLength = size_t(in.byte()) | size_t(in.byte()) << 8;
    const std::string prefs = in.bytes(prefsLength);

    QnHX5100AppDelegate* c = controller();
    check(c != nullptr);
    {
        Engines engines(c);
        Ref<CFDataRef> bytes(CFDataCreate(nullptr, reinterpret_cast<const UInt8*>(prefs.data()),
                                          CFIndex(prefs.size())));
        Ref<CFPropertyListRef> list(CFPropertyListCreateWithData(
            nullptr, bytes.get(), kCFPropertyListImmutable, nullptr, nullptr));
        if (list && CFGetTypeID(list.get()) == CFDictionaryGetTypeID())
            for (auto& e : engines.all)
                e->readPrefsFrom(static_cast<CFDictionaryRef>(list.get()));
        checkState(engines, *c);
        const Saved read = snapshot(engines);
        for (int i = 0; i < kBoundedCodes; ++i)
            check(withinBound(read.codes[i], kCodeBounds[i]));
        MovedTimes times;
        for (int steps = 0; !in.done() && steps < 4096; ++steps) {
            step(in, engines, times);
            checkState(engines, *c);
        }

        // Saved, then read on fresh engines: the same state.
        Ref<CFMutableDictionaryRef> store(CFDictionaryCreateMutable(
            nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
        for (auto& e : engines.all)
            e->savePrefsTo(store.get());
        const Saved before = snapshot(engines);
        Engines fresh(c);
        for (auto& e : fresh.all)
            e->readPrefsFrom(store.get());
        const Saved after = snapshot(fresh);
        for (int i = 0; i < kBoundedCodes; ++i)
            check(after.codes[i] ==
                  (withinBound(before.codes[i], kCodeBounds[i]) && !leftOut(store.get(), times, i)
                       ? before.codes[i]
                       : kCodeBounds[i].creation));
        check(std::memcmp(before.codes + kBoundedCodes, after.codes + kBoundedCodes,
                          sizeof before.codes - kBoundedCodes * sizeof before.codes[0]) == 0);
        check(std::memcmp(before.on, after.on, sizeof before.on) == 0);
        check(CFEqual(before.reverbParams.get(), after.reverbParams.get()));
        checkState(fresh, *c);
    }
    c->release();
    return 0;
}
