// The reverb's parameter record and its tables.
#include "apps/control-panel/core/dsp/FxCtrlReverb.h"

#include "apps/control-panel/core/dsp/DspConvert.h"

namespace hx::panel {

namespace {

struct TypeConstants {
    uint32_t inputFilter[2][5]; // by family: a0, a1, a2, b1, b2
    uint16_t level[3];          // A, B, C
    int32_t spread;             // c
};

// The input filters, each in the block's word order (a listing by
// coefficient name would run a0 / a2 / a1 / b2 / b1).
constexpr TypeConstants kTypes[5] = {
    {{{0x2B36F88E, 0xB323DFA5, 0x21F0C0AF, 0x364EFF7A, 0xE94637DA},
      {0x2B5C4EA1, 0xB2267A74, 0x22BDBA18, 0x37064B0B, 0xE89E94A1}},
     {0, 0, 0},
     0},
    {{{0x1939C103, 0xDF3270F4, 0x07D93FCF, 0x2E6E5517, 0xF1608135},
      {0x190B6E59, 0xDE506468, 0x08DF8A63, 0x2FAA1548, 0xF02BE3F6}},
     {0x3200, 0x2000, 0x1800},
     20},
    {{{0x191A5638, 0xDF46ABC5, 0x07D5FE6A, 0x2E394ACC, 0xF1790416},
      {0x18EEC051, 0xDE64202A, 0x08DC272A, 0x2F794BA0, 0xF04445E4}},
     {0x1800, 0x1000, 0x0D00},
     100},
    {{{0x1963F99D, 0xDEF09C7D, 0x08D2690A, 0x2F3946FE, 0xF032DFC8},
      {0x19310604, 0xDE0B9D7F, 0x09BFC386, 0x30695547, 0xEF182A7D}},
     {0x1000, 0x1000, 0x0D00},
     20},
    {{{0x16EDAC78, 0xD60C189F, 0x13233554, 0x3B42848A, 0xE4948CAB},
      {0x16E85AE9, 0xD5C89FB2, 0x13679C6E, 0x3BA1D319, 0xE43B70EB}},
     {0x1B00, 0x1800, 0x1380},
     70},
};

// The output filter by family, in word order.
constexpr uint32_t kOutputFilter[2][5] = {
    {0x01D495E0, 0x03A92BBF, 0x01D495E0, 0x27010F2F, 0xF1AC9948},
    {0x01956BF5, 0x032AD7EA, 0x01956BF5, 0x28F2BF9E, 0xF0B7907D},
};

constexpr int32_t kBaseRate[2] = {44100, 48000};

// One early-reflection pattern: the tap of each side is f - f x X / 12000 + Y
// (+ c x Z / 50 on one side of the second and third taps).
struct TapPattern {
    int32_t x1, y1;     // L1 = R1
    int32_t x2, y2, z2; // L2 adds c x z2 / 50, R2 does not
    int32_t x3, y3, z3; // R3 = L3 + c x z3 / 50
};
constexpr TapPattern kTaps[5] = {
    {0, 0, 0, 0, 0, 0, 0, 0}, // type 0: no taps
    {4800, 0, 3200, 1598, 14, 2000, 1998, 18},
    {5490, 610, 4100, 1908, 46, 3000, 2898, 49},
    {4260, 213, 3645, 1811, 14, 3030, 3011, 18},
    {5850, 0, 4570, 1580, 14, 3040, 2790, 18},
};

CombTables buildCombTables() {
    CombTables t{{{
                     {0.0f, 0.0474999f, 0.0549341f, 0.03062f, 0.0115404f, 0.0035511f, 0.0009855f},
                     {0.0f, 0.0578996f, 0.0579844f, 0.029881f, 0.0108089f, 0.0032568f, 0.0008943f},
                     {0.0f, 0.062415f, 0.0590408f, 0.0294989f, 0.0104999f, 0.0031378f, 0.0008581f},
                     {0.0f, 0.0795528f, 0.0617587f, 0.0277432f, 0.0093443f, 0.002715f, 0.0007319f},
                     {0.0f, 0.0916732f, 0.062483f, 0.0261871f, 0.0085097f, 0.0024278f, 0.0006486f},
                     {0.0f, 0.1107066f, 0.061084f, 0.0228999f, 0.0070273f, 0.0019476f, 0.0005127f},
                 }},
                 {{
                     {0.000128f, 0.0113f, 0.106299f, 0.326036f, 0.570995f, 0.755642f, 0.869277f},
                     {0.000319f, 0.017867f, 0.133666f, 0.365603f, 0.604651f, 0.777593f, 0.881813f},
                     {0.000457f, 0.021376f, 0.146206f, 0.382369f, 0.61836f, 0.786359f, 0.886769f},
                     {0.001553f, 0.039407f, 0.198513f, 0.445548f, 0.667494f, 0.817003f, 0.903882f},
                     {0.00342f, 0.05848f, 0.241826f, 0.491758f, 0.701255f, 0.83741f, 0.915101f},
                     {0.011993f, 0.109511f, 0.330924f, 0.57526f, 0.758459f, 0.870895f, 0.933218f},
                 }},
                 {},
                 {}};
    for (int time = 0; time <= 100; ++time) {
        int s = 0;
        while ((2 << s) <= time)
            ++s;
        t.segment[time] = uint8_t(s);
        t.segmentStart[time] = time == 0 ? 0 : uint8_t(1 << s);
    }
    return t;
}

// The all-pass gain: g, h = g^10 and 1 - h in single precision (a double
// 1 - h would leave 0x59FF for long times, where the gain is meant to be
// full), the product in double.
int32_t allpassGain(int32_t time) {
    const float g = 1.0f - float(time) / 100.0f;
    float h = g;
    for (int i = 0; i < 9; ++i)
        h *= g;
    const float oneMinusH = 1.0f - h;
    return truncateToWord(double(oneMinusH) * 1509949440.0);
}

} // namespace

const CombTables& combTables() {
    static const CombTables tables = buildCombTables();
    return tables;
}

FxReverbParams FxCtrlReverb(int32_t type, int32_t preDelayMs, int32_t reverbTime, int family) {
    type = clampIndex(type, 0, kReverbTypeMax);
    const int32_t p = clampIndex(preDelayMs, kReverbPreDelayMin, kReverbPreDelayMax);
    const int32_t t = clampIndex(reverbTime, kReverbTimeMin, kReverbTimeMax);
    family = family == 0 ? 0 : 1;
    const TypeConstants& k = kTypes[type];
    const TapPattern& tp = kTaps[type];
    FxReverbParams r{};

    const int32_t f = p * kBaseRate[family] / 1000; // at most 12,096
    r.predelayEnd = uint16_t(2 * f + 4);

    if (type != 0) {
        const int32_t c = k.spread;
        const int32_t l1 = f - f * tp.x1 / 12000 + tp.y1;
        const int32_t r2 = f - f * tp.x2 / 12000 + tp.y2;
        const int32_t l2 = r2 + c * tp.z2 / 50;
        const int32_t l3 = f - f * tp.x3 / 12000 + tp.y3;
        const int32_t r3 = l3 + c * tp.z3 / 50;
        r.tapLeft[0] = uint16_t(2 * l1);
        r.tapLeft[1] = uint16_t(2 * l2);
        r.tapLeft[2] = uint16_t(2 * l3);
        r.tapRight[0] = uint16_t(2 * l1);
        r.tapRight[1] = uint16_t(2 * r2);
        r.tapRight[2] = uint16_t(2 * r3);
    }
    for (int i = 0; i < 3; ++i)
        r.level[i] = k.level[i];
    for (int i = 0; i < 5; ++i) {
        r.inputFilter[i] = k.inputFilter[family][i];
        r.outputFilter[i] = kOutputFilter[family][i];
    }

    const CombTables& ct = combTables();
    const int s = ct.segment[t];
    const int32_t sinceStart = t - ct.segmentStart[t];
    for (int n = 0; n < 6; ++n)
        r.combGain[n] = truncateToWord(
            (double(ct.kCFB_A[n][s]) * sinceStart + double(ct.kCFB_B[n][s])) * 2147483648.0);
    r.allpassGain = allpassGain(t);
    return r;
}

} // namespace hx::panel
