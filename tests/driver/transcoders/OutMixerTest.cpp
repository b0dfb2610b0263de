// Output mixers: the documented frames, the zero-denominator rule, and random
// fractions and routing bytes against a 64-bit model (run under the
// address+undefined sanitizers, this also proves no trap and no signed
// overflow); the reciprocal division against the division, exhaustively
// over 24-bit inputs for the fractions that matter.
#include "driver/transcoders/OutMixer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <numeric>
#include <random>
#include <set>
#include <vector>

namespace {

using Mixer = u_int32_t (*)(u_int32_t*, u_int32_t, QN_Fraction*, QN_Fraction*, char*);

struct Fractions {
    QN_Fraction left[32];
    QN_Fraction right[32];
};

Fractions gains(std::vector<QN_Fraction> l, std::vector<QN_Fraction> r) {
    Fractions f{};
    for (int i = 0; i < 32; ++i)
        f.left[i] = f.right[i] = QN_Fraction{0, 1};
    for (std::size_t i = 0; i < l.size(); ++i)
        f.left[i] = l[i];
    for (std::size_t i = 0; i < r.size(); ++i)
        f.right[i] = r[i];
    return f;
}

std::vector<u_int32_t> mixOne(Mixer m, std::vector<u_int32_t> frame, Fractions f,
                              std::vector<char> routing) {
    routing.resize(32, 0);
    m(frame.data(), 1, f.left, f.right, routing.data());
    return frame;
}

TEST(OutMixer, DocumentedFrames) {
    EXPECT_EQ(mixOne(outMixer2CH, {0x00000580, 0xFFFFFA80},
                     gains({{1, 1}, {0, 1}}, {{0, 1}, {1, 1}}), {0}),
              (std::vector<u_int32_t>{0x00000400, 0xFFFFFA00}));
    EXPECT_EQ(mixOne(outMixer2CH, {0x00000A00, 0x00000700},
                     gains({{3, 4}, {1, 2}}, {{1, 3}, {2, 1}}), {0}),
              (std::vector<u_int32_t>{0x00000800, 0x00001000}));
    EXPECT_EQ(mixOne(outMixer2CH, {0x7FFFFF00, 0x7FFFFF00}, gains({{1, 1}, {1, 1}}, {}), {0})[0],
              0xFFFFFC00u);
    EXPECT_EQ(mixOne(outMixer2CH, {0x12345678, 0x9ABCDEF0}, gains({}, {}), {7}),
              (std::vector<u_int32_t>{0x12345600, 0x9ABCDE00}));
    const auto four = mixOne(outMixer4CH, {0x100, 0x200, 0x300, 0x400}, gains({}, {}), {2, 5});
    EXPECT_EQ(four, (std::vector<u_int32_t>{0x300, 0x400, 0, 0}));
    const auto six = mixOne(outMixer6CH, {0x100, 0x200, 0x300, 0x400, 0x500, 0x600},
                            gains({{1, 1}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, {1, 1}}, {}), {0, 3, 9});
    EXPECT_EQ(six, (std::vector<u_int32_t>{0x1200, 0, 0x500, 0x600, 0, 0}));
}

TEST(OutMixer, ZeroDenominatorContributesNothing) {
    EXPECT_EQ(mixOne(outMixer2CH, {0x00000A00, 0x00000700},
                     gains({{1, 0}, {1, 1}}, {{0, 1}, {0, 1}}), {0}),
              (std::vector<u_int32_t>{0x00000600, 0}));
}

TEST(OutMixer, CountZeroTouchesNothing) {
    for (Mixer m : {outMixer2CH, outMixer4CH, outMixer6CH}) {
        std::vector<u_int32_t> frames(6, 0x12345678);
        Fractions f = gains({}, {});
        char routing[32] = {};
        m(frames.data(), 0, f.left, f.right, routing);
        EXPECT_EQ(frames, std::vector<u_int32_t>(6, 0x12345678));
    }
}

// The mixing rule in 64-bit arithmetic, wrapped to 32 bits where the device
// wraps.
std::vector<u_int32_t> model(unsigned channels, const u_int32_t* in, const Fractions& f,
                             const char* routing) {
    std::vector<int64_t> x(channels);
    for (unsigned i = 0; i < channels; ++i)
        x[i] = int64_t(int32_t(in[i])) / 256 -
               ((int32_t(in[i]) % 256 != 0 && int32_t(in[i]) < 0) ? 1 : 0);
    auto side = [&](const QN_Fraction* g) {
        int64_t sum = 0;
        for (unsigned i = 0; i < channels; ++i) {
            if (g[i].nDenominator == 0) continue;
            const int64_t q = x[i] / g[i].nDenominator;
            const int64_t product = int64_t(int32_t(uint32_t(uint64_t(q * g[i].nNumerator))));
            sum += product / 2;
        }
        return uint32_t(uint64_t(sum) * 2);
    };
    const uint32_t mixL = side(f.left), mixR = side(f.right);
    std::vector<u_int32_t> out(channels);
    for (unsigned k = 0; k < channels / 2; ++k) {
        unsigned sel = static_cast<unsigned char>(routing[k]);
        if (channels == 2 && sel != 0) sel = 1;
        uint32_t l = 0, r = 0;
        if (sel == 0)
            l = mixL, r = mixR;
        else if (sel <= channels / 2)
            l = uint32_t(x[2 * (sel - 1)]), r = uint32_t(x[2 * (sel - 1) + 1]);
        out[2 * k] = l << 8;
        out[2 * k + 1] = r << 8;
    }
    return out;
}

TEST(OutMixer, RandomFractionsAndRoutingMatchTheModelWithoutTrapping) {
    std::mt19937 rng(2024);
    const int32_t special[] = {0, 0, 1, -1, INT_MIN, INT_MAX, 2, -2};
    auto pick = [&]() -> int32_t { return rng() % 2 ? special[rng() % 8] : int32_t(rng()); };
    const struct {
        Mixer fn;
        unsigned channels;
    } mixers[] = {{outMixer2CH, 2}, {outMixer4CH, 4}, {outMixer6CH, 6}};
    for (const auto& m : mixers) {
        for (int round = 0; round < 2000; ++round) {
            Fractions f{};
            for (int i = 0; i < 32; ++i) {
                f.left[i] = {pick(), pick()};
                f.right[i] = {pick(), pick()};
            }
            char routing[32];
            for (char& r : routing)
                r = char(rng() % 3 ? rng() % 5 : rng());
            // 1 to 13 frames: the four-frame steps and every remainder.
            const unsigned count = 1 + unsigned(round) % 13;
            std::vector<u_int32_t> frames(count * m.channels);
            for (auto& s : frames)
                s = rng() % 4 ? u_int32_t(rng()) : u_int32_t(special[rng() % 8]);
            const std::vector<u_int32_t> original = frames;
            m.fn(frames.data(), count, f.left, f.right, routing);
            for (unsigned fr = 0; fr < count; ++fr) {
                const auto want = model(m.channels, original.data() + fr * m.channels, f, routing);
                for (unsigned c = 0; c < m.channels; ++c)
                    ASSERT_EQ(frames[fr * m.channels + c], want[c])
                        << "mixer " << m.channels << " round " << round << " frame " << fr << " ch "
                        << c;
            }
        }
    }
}

// The reciprocal division against the division itself. The quotient
// depends on the denominator alone (the numerator multiplies it after), so
// each distinct denominator is checked once over every 24-bit input.
constexpr int32_t kLowest = -(1 << 23), kHighest = (1 << 23) - 1;

// The first x of [kLowest, kHighest] whose quotients differ, or kHighest + 1.
int64_t firstDifference(int32_t d) {
    const OutMixerDivisor divisor = OutMixerDivisor::of(d);
    for (int32_t x = kLowest; x <= kHighest; ++x) {
        const int32_t want = d == 0 ? 0 : x / d;
        if (divisor.divide(x) != want) return x;
    }
    return int64_t(kHighest) + 1;
}

std::set<int32_t> denominatorsOf(const std::vector<QN_Fraction>& fractions) {
    std::set<int32_t> d;
    for (const QN_Fraction& f : fractions)
        d.insert(f.nDenominator);
    return d;
}

TEST(OutMixerDivisor, EqualsTheDivisionForEvery24BitInputOnTheMixerTablesFractions) {
    // The fractions the output-mixer tables are tested with (centred pan,
    // panel sets, the gains of a landing request) and the defaults.
    const std::vector<QN_Fraction> tables = {{204, 577}, {0, 1},  {3, 5}, {2, 7},
                                             {115, 649}, {9, 11}, {1, 3}, {2, 3},
                                             {5, 7},     {1, 1},  {1, 2}, {3, 4}};
    for (int32_t d : denominatorsOf(tables))
        EXPECT_EQ(firstDifference(d), int64_t(kHighest) + 1) << "denominator " << d;
}

TEST(OutMixerDivisor, EqualsTheDivisionForEvery24BitInputOnARampsSixteenFractions) {
    // A fader ramp from 0 to 1 in sixteen steps: i/16 as sent, and reduced.
    std::vector<QN_Fraction> ramp;
    for (int32_t i = 1; i <= 16; ++i) {
        ramp.push_back({i, 16});
        const int32_t g = std::gcd(i, 16);
        ramp.push_back({i / g, 16 / g});
    }
    for (int32_t d : denominatorsOf(ramp))
        EXPECT_EQ(firstDifference(d), int64_t(kHighest) + 1) << "denominator " << d;
}

TEST(OutMixerDivisor, EqualsTheDivisionForEvery24BitInputOnTheEdgeDenominators) {
    // 0 gives 0, as the mixer's zero-denominator rule does.
    for (int32_t d : {0, 1, -1, 2, -2, INT32_MIN, INT32_MAX, 8388608, -8388608, 8388607, 3, -3})
        EXPECT_EQ(firstDifference(d), int64_t(kHighest) + 1) << "denominator " << d;
}

TEST(OutMixerDivisor, EqualsTheDivisionOnAMillionRandomPairs) {
    std::mt19937 rng(83);
    std::uniform_int_distribution<int32_t> sample(kLowest, kHighest);
    for (int i = 0; i < 1000000; ++i) {
        const int32_t x = sample(rng);
        // Every magnitude of denominator equally often, and any bit pattern.
        int32_t d = int32_t(rng());
        if (i % 2) d >>= rng() % 32;
        const int32_t want = d == 0 ? 0 : x / d;
        ASSERT_EQ(OutMixerDivisor::of(d).divide(x), want) << x << " / " << d;
    }
}

// Every kind of term (skipped, unit, power of two, general; negative and
// extreme denominators), on one side, the other or both alike, and every
// kind of route, over more frames than one block, against the model.
TEST(OutMixer, EachKindOfGainAndRouteMatchesTheModelAcrossBlocks) {
    const QN_Fraction kinds[] = {
        {0, 1},      {1, 1},         {-1, 1},        {1, -1},
        {7, 1},      {1, 2},         {3, 16},        {5, -8},
        {1, 0},      {0, 0},         {204, 577},     {-204, 577},
        {204, -577}, {1, INT32_MIN}, {INT32_MAX, 3}, {INT32_MIN, INT32_MAX},
        {3, 1 << 30}};
    constexpr size_t kKinds = sizeof kinds / sizeof kinds[0];
    const struct {
        Mixer fn;
        unsigned channels;
    } mixers[] = {{outMixer2CH, 2}, {outMixer4CH, 4}, {outMixer6CH, 6}};
    std::mt19937 rng(5100);
    constexpr unsigned kFrames = 150; // more than two blocks of the mixer
    for (const auto& m : mixers) {
        for (size_t round = 0; round < 8 * kKinds; ++round) {
            Fractions f{};
            // Every other round both sides of a channel share its gain.
            for (unsigned i = 0; i < 32; ++i) {
                f.left[i] = kinds[(round + i) % kKinds];
                f.right[i] = round % 2 ? kinds[(round * 7 + i * 3 + 1) % kKinds] : f.left[i];
            }
            char routing[32] = {};
            for (unsigned k = 0; k < 32; ++k)
                routing[k] = char((round + k) % 5 == 4 ? 0x80 : (round + k) % 5);
            std::vector<u_int32_t> frames(kFrames * m.channels);
            for (auto& s : frames)
                s = u_int32_t(rng());
            const std::vector<u_int32_t> original = frames;
            m.fn(frames.data(), kFrames, f.left, f.right, routing);
            for (unsigned fr = 0; fr < kFrames; ++fr) {
                const auto want = model(m.channels, original.data() + fr * m.channels, f, routing);
                for (unsigned c = 0; c < m.channels; ++c)
                    ASSERT_EQ(frames[fr * m.channels + c], want[c])
                        << "mixer " << m.channels << " round " << round << " frame " << fr << " ch "
                        << c;
            }
        }
    }
}

// The stereo mixer's mix runs on the interleaved frames, each lane with
// its own side's gain and the other side's crossed over: every class of
// gain set it tells apart (nothing, the sample or nothing per lane, any
// fraction; each channel's sides alike or not), on even and odd frame
// counts, against the model.
TEST(OutMixer, StereoMixOfEachGainClassMatchesTheModel) {
    const struct {
        const char* name;
        QN_Fraction l0, r0, l1, r1;
    } cases[] = {
        {"identity", {1, 1}, {0, 1}, {0, 1}, {1, 1}},
        {"centred pan at 0 dB", {204, 577}, {204, 577}, {204, 577}, {204, 577}},
        {"crossed over", {0, 1}, {1, 1}, {1, 1}, {0, 1}},
        {"one lane inverted, one silent", {1, -1}, {0, 1}, {0, 0}, {0, 5}},
        {"both sides unity", {1, 1}, {1, 1}, {1, 1}, {1, 1}},
        {"straight fractions, nothing across", {3, 5}, {0, 1}, {1, 0}, {-7, 16}},
        {"unity straight, fractions across", {1, 1}, {2, 7}, {115, 649}, {1, 1}},
        {"channel 1 alone, both sides", {0, 1}, {0, 1}, {9, 11}, {9, 11}},
        {"extremes", {INT32_MAX, INT32_MIN}, {INT32_MIN, 3}, {-1, 1}, {7, 1 << 30}},
        {"all silent", {0, 1}, {0, 0}, {5, 0}, {0, -3}},
    };
    std::mt19937 rng(2);
    const int32_t special[] = {0, -1, 1, INT32_MIN, INT32_MAX, 0x7FFFFF00, -256, 255};
    for (const auto& c : cases) {
        Fractions f = gains({c.l0, c.l1}, {c.r0, c.r1});
        char routing[32] = {};
        for (unsigned count : {1u, 2u, 3u, 64u, 192u, 193u}) {
            std::vector<u_int32_t> frames(2 * count);
            for (size_t i = 0; i < frames.size(); ++i)
                frames[i] = i < 8 ? u_int32_t(special[i]) : u_int32_t(rng());
            const std::vector<u_int32_t> original = frames;
            outMixer2CH(frames.data(), count, f.left, f.right, routing);
            for (unsigned fr = 0; fr < count; ++fr) {
                const auto want = model(2, original.data() + 2 * fr, f, routing);
                ASSERT_EQ(frames[2 * fr], want[0]) << c.name << ", " << count << " frames, " << fr;
                ASSERT_EQ(frames[2 * fr + 1], want[1])
                    << c.name << ", " << count << " frames, " << fr;
            }
        }
    }
}

} // namespace
