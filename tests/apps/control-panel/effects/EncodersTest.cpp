// The controller's encoder operations on the connected controller: the
// golden words as the kernel driver stored them (its "ReverbBuffers"
// property, equal to the settings registry's copy and the controller's six
// blocks), against the tests' own reference; the shared word 40's log line.
#include <climits>

#include "apps/control-panel/core/dsp/EqState.h"
#include "platform/base/HXLog.h"
#include "tests/apps/control-panel/dsp/DspReference.h"
#include "tests/apps/control-panel/effects/EffectsFixture.h"

namespace hx::panel::test {
namespace {

// The process-wide DSP settings put back after each case.
class Encoders : public EffectsController {
protected:
    void SetUp() override {
        saved = {gSampleRate, gCutFrequency, gEqOn, gEqLGain, gEqLFreq,
                 gEqMGain,    gEqMFreq,      gEqMQ, gEqHGain, gEqHFreq};
        static_assert(sizeof saved == 10 * sizeof(int32_t));
        EffectsController::SetUp();
        // An insert channel chosen: the blocks carry the insert type.
        if (c) c->_currentEffectChannel = 3;
    }
    void TearDown() override {
        EffectsController::TearDown();
        gSampleRate = saved[0], gCutFrequency = saved[1], gEqOn = saved[2];
        gEqLGain = saved[3], gEqLFreq = saved[4], gEqMGain = saved[5], gEqMFreq = saved[6];
        gEqMQ = saved[7], gEqHGain = saved[8], gEqHFreq = saved[9];
    }
    // The six blocks the kernel driver stored, checked against both other
    // copies first.
    DspBlocks stored(const std::string& where) {
        expectStored(where);
        DspBlocks b{};
        const std::vector<uint8_t> k = kernelBlocks();
        if (k.size() == sizeof b) std::memcpy(b.data(), k.data(), sizeof b);
        return b;
    }
    template <class F> void run(F f) { printed(f); }

    std::array<int32_t, 10> saved{};
};

TEST_F(Encoders, DelayAndChorusWordsByRate) {
    run([&] { c->setDelayForType(1, 100, 20, 16383); });
    const DspBlocks d = stored("delay");
    const int32_t pre[6] = {4410, 4800, 8820, 9600, 17640, 19200};
    const int32_t fb[6] = {882, 960, 1764, 1920, 3528, 3840};
    for (int r = 0; r < kRateCount; ++r) {
        EXPECT_EQ(d[r].word(0), 1) << r;
        EXPECT_EQ(d[r].word(3), pre[r]) << r;
        EXPECT_EQ(d[r].word(40), fb[r]) << r;
        EXPECT_EQ(d[r].word(4), 16383) << r;
        EXPECT_EQ(d[r].word(kWordSendType), kSendDelay) << r;
    }
    run([&] { c->setChorusForRate(3, 100, 20, 16383); });
    const DspBlocks ch = stored("chorus");
    for (int r = 0; r < kRateCount; ++r) {
        EXPECT_EQ(ch[r].word(0), 3) << r;
        EXPECT_EQ(ch[r].word(3), 32767) << r;
        EXPECT_EQ(ch[r].word(4), 5368217) << r; // the level scaled once more
        EXPECT_EQ(ch[r].word(40), fb[r]) << r;
        EXPECT_EQ(ch[r].word(kWordSendType), kSendChorus) << r;
    }
}

TEST_F(Encoders, ExciterAndDeEsserWords) {
    gSampleRate = 2;
    run([&] { c->setExciterForFrequency(0, 50); });
    const DspBlocks e = stored("exciter");
    const uint32_t golden[5] = {0x1CEED0A0, 0xC6225EC0, 0x1CEED0A0, 0x399232C0, 0xE5D6F040};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(e[0].uword(38 + i), golden[i]) << i;
        EXPECT_EQ(e[0].uword(50 + i), golden[i]) << i;
    }
    for (int r = 0; r < kRateCount; ++r) {
        EXPECT_EQ(e[r].uword(49), 0x40000000u) << r;
        EXPECT_EQ(e[r].word(kWordInsertType), kInsertExciter) << r;
        // The highest rates repeat the 96 kHz entry.
        if (r >= 4) {
            EXPECT_EQ(e[r].uword(61), 0x079B6E28u) << r;
            EXPECT_EQ(e[r].uword(62), 0x079B6E28u) << r;
        }
    }
    EXPECT_EQ(gSampleRate, 5); // the exciter leaves it there

    gSampleRate = 2;
    run([&] { c->setDeEsserForFrequency(7, 50); });
    const DspBlocks s = stored("de-esser");
    for (int r = 0; r < kRateCount; ++r) {
        const dspref::Coefs k = dspref::highPass(r, 7);
        const double ref[5] = {k.a0, k.a1, k.a2, k.b1, k.b2};
        for (int i = 0; i < 5; ++i) {
            EXPECT_TRUE(dspref::nearWord("de-esser", s[r].word(38 + i), dspref::word(ref[i], 29)))
                << r << " " << i;
            for (int copy : {44, 50, 56})
                EXPECT_EQ(s[r].word(copy + i), s[r].word(38 + i)) << r << " " << copy;
        }
        EXPECT_EQ(s[r].uword(43), 0x0CCCCCCCu) << r;
        EXPECT_EQ(s[r].word(kWordInsertType), kInsertDeEsser) << r;
    }
    EXPECT_EQ(gSampleRate, 2); // restored
}

TEST_F(Encoders, LowCutAndCompressorWordsAtAnyDeviceRate) {
    const uint32_t b0[6] = {0x1FDF0DD8, 0x1FE1B9CC, 0x1FEF82CD, 0x1FF0D94C, 0x1FF7C039, 0x1FF86BBB};
    // Block i gets rate i's row whatever the device runs at, also when its
    // rate cannot be read.
    for (int step = 0; step < 3; ++step) {
        if (step == 1) rateTo(96000);
        if (step == 2) _ioDevice->close();
        hx::log::Capture log;
        run([&] { c->setLowcutForFrequency(40, 6); });
        const DspBlocks& b = controllerBlocks();
        for (int r = 0; r < kRateCount; ++r) {
            EXPECT_EQ(b[r].uword(40), b0[r]) << step << " " << r;
            EXPECT_EQ(b[r].word(38), int32_t(b0[r]) / 2) << step << " " << r;
            EXPECT_EQ(b[r].word(kWordInsertType), kInsertLowcut) << step << " " << r;
        }
        if (step < 2) stored("low cut");
        run([&] { c->setCompressorForThreshold(-20, 4, 7, 150, 3); });
        for (const QnBlubberData& x : controllerBlocks()) {
            EXPECT_EQ(x.word(40), 7) << step;
            EXPECT_EQ(x.word(41), 150) << step;
        }
        if (step < 2) stored("compressor");
    }
    ASSERT_TRUE(_ioDevice->open(false));

    // 60 Hz is encoded as 40 Hz; the mid sections are zero. The six blocks
    // go to the driver through setEffect only.
    mark();
    run([&] { c->setLowcutForFrequency(60, 6); });
    EXPECT_EQ(sixSendsSinceMark(), 1u);
    const DspBlocks b = stored("60 Hz");
    const uint32_t golden[5] = {0x0FEF86EC, 0xE020F228, 0x1FDF0DD8, 0x3FBDF9BD, 0xE041C267};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(b[0].uword(38 + i), golden[i]) << i;
        EXPECT_EQ(b[0].uword(50 + i), golden[i]) << i;
        EXPECT_EQ(b[0].word(44 + i), 0) << i;
        EXPECT_EQ(b[0].word(56 + i), 0) << i;
    }
    // A type other than the three low cuts is refused.
    const DspBlocks before = controllerBlocks();
    hx::log::Capture log;
    run([&] { c->setLowcutForFrequency(40, 3); });
    EXPECT_NE(log.text().find("setLowcutForFrequency: effect 3 refused"), std::string::npos);
    EXPECT_EQ(std::memcmp(controllerBlocks().data(), before.data(), sizeof before), 0);
    EXPECT_EQ(c->_currentEffect, kInsertLowcut);
}

TEST_F(Encoders, ReverbWordsByFamily) {
    // Word 35 is never written.
    for (int r = 0; r < kRateCount; ++r)
        c->_reverbBuffers[256 * r + 4 * 35] = 0x5A;
    run([&] { c->setReverbForType(4, 42, 27); });
    const DspBlocks b = stored("reverb");
    struct Family {
        uint32_t w2, w7, w13;
    } fam[2] = {{0x076C1574, 0x20CC1380, 0xFF000E7C}, {0x08141640, 0x21C21380, 0xFF000FC4}};
    const uint16_t combs[6] = {0x5956, 0x5C9D, 0x5DEF, 0x6298, 0x65BE, 0x6AFA};
    const int combWords[6] = {15, 17, 19, 22, 23, 24};
    for (int r = 0; r < kRateCount; ++r) {
        const Family& f = fam[r % 2];
        EXPECT_EQ(b[r].uword(2), f.w2) << r;
        EXPECT_EQ(b[r].uword(7), f.w7) << r;
        EXPECT_EQ(b[r].uword(3), 0x1B001800u) << r;
        EXPECT_EQ(b[r].uword(13), f.w13) << r;
        for (int n = 0; n < 6; ++n) {
            EXPECT_EQ(b[r].upperHalf(combWords[n]), combs[n]) << r << " " << n;
            EXPECT_EQ(b[r].lowerHalf(combWords[n]), 0x4000) << r << " " << n;
        }
        EXPECT_EQ(b[r].uword(26), 0x56215621u) << r;
        EXPECT_EQ(b[r].uword(28), 0x56215621u) << r;
        EXPECT_EQ(b[r].bytes[4 * 35], 0x5A) << r;
        EXPECT_EQ(b[r].word(kWordSendType), kSendReverb) << r;
        // The 88.2 and 176.4 kHz blocks are the 44.1 kHz block's, the 96
        // and 192 kHz blocks the 48 kHz block's.
        EXPECT_EQ(std::memcmp(b[r].bytes, b[r % 2].bytes, 4 * 35), 0) << r;
    }

    run([&] { c->setReverbForType(0, 0, 100); });
    const DspBlocks z = stored("type 0");
    const uint32_t in[5] = {0x2B36F88E, 0xB323DFA5, 0x21F0C0AF, 0x364EFF7A, 0xE94637DA};
    const uint32_t out[5] = {0x01D495E0, 0x03A92BBF, 0x01D495E0, 0x27010F2F, 0xF1AC9948};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(z[0].uword(8 + i), in[i]) << i;
        EXPECT_EQ(z[0].uword(30 + i), out[i]) << i;
    }
    for (int w : {2, 3, 5, 6})
        EXPECT_EQ(z[0].word(w), 0) << w;
    EXPECT_EQ(z[0].lowerHalf(13), 92); // pre-delay 0 taken as 1 ms
    EXPECT_EQ(z[0].upperHalf(26), 0x5A00);

    // Reverb times against the reference; a pre-delay of 300 ms is clamped
    // and stays below the first comb.
    for (int t : {1, 50, 90, 100}) {
        run([&] { c->setReverbForType(2, 300, t); });
        const DspBlocks x = stored("time");
        EXPECT_EQ(x[0].upperHalf(26), dspref::allpassHalf(t)) << t;
        for (int n = 0; n < 6; ++n)
            EXPECT_EQ(x[0].upperHalf(combWords[n]), dspref::combHalf(n, t)) << t << " " << n;
        EXPECT_EQ(x[1].lowerHalf(13), 24196) << t;
    }
}

TEST_F(Encoders, TheEqualizerSendsThroughSetEffectOnly) {
    gEqOn = 0;
    const DspBlocks before = controllerBlocks();
    mark();
    run([&] { c->setEqualizer(); });
    EXPECT_EQ(std::memcmp(controllerBlocks().data(), before.data(), sizeof before), 0);
    EXPECT_EQ(sixSendsSinceMark(), 0u);
    EXPECT_TRUE(slotsSent().empty());
    EXPECT_EQ(c->_currentEffect, 0);

    // 0 dB everywhere.
    gEqOn = 1;
    gEqLGain = gEqMGain = gEqHGain = 12;
    gEqLFreq = 10, gEqMFreq = 30, gEqMQ = 2, gEqHFreq = 50;
    mark();
    run([&] { c->setEqualizer(); });
    EXPECT_EQ(sixSendsSinceMark(), 1u);
    const DspBlocks b = stored("EQ");
    for (int r = 0; r < kRateCount; ++r) {
        EXPECT_EQ(b[r].uword(38), 0x10000000u) << r;
        EXPECT_EQ(b[r].uword(44), 0x20000000u) << r;
        EXPECT_EQ(b[r].word(42), -b[r].word(40)) << r; // shelves: b2 = -a2
        EXPECT_EQ(b[r].word(47), -b[r].word(45)) << r; // mid band: b1 = -a1
        EXPECT_EQ(b[r].word(48), -b[r].word(46)) << r; // b2 = -a2
        EXPECT_EQ(b[r].word(kWordInsertType), kInsertEqualizer) << r;
    }
    // Both shelves boosting with a high low-shelf corner leave the fixed
    // format: the words saturate (+12 dB at 18 kHz and at 1,700 Hz).
    gEqLGain = 24, gEqLFreq = 63, gEqHGain = 24, gEqHFreq = 32;
    run([&] { c->setEqualizer(); });
    const DspBlocks s = stored("EQ saturated");
    EXPECT_EQ(s[0].uword(38), 0x7FFFFFFFu);
    EXPECT_EQ(s[0].uword(40), 0x80000000u);
}

TEST_F(Encoders, SharedWord40LogsEachPassBetweenInsertAndSend) {
    auto lines = [](const std::string& t) {
        return count(t, "Shared DSP word 40 passes from the ");
    };
    hx::log::Capture log;
    run([&] { c->setCompressorForThreshold(-20, 4, 7, 150, 3); });
    EXPECT_EQ(controllerBlocks()[0].word(40), 7);
    EXPECT_EQ(lines(log.text()), 0u);
    run([&] { c->setDelayForType(1, 100, 20, 16383); });
    EXPECT_EQ(controllerBlocks()[0].word(40), 882);
    EXPECT_EQ(lines(log.text()), 1u);
    EXPECT_NE(log.text().find("Shared DSP word 40 passes from the compressor to the delay"),
              std::string::npos)
        << log.text();
    run([&] { c->setDelayForType(1, 100, 30, 16383); });
    run([&] { c->setChorusForRate(1, 50, 20, 100); });
    EXPECT_EQ(lines(log.text()), 1u);
    run([&] { c->setCompressorForThreshold(-20, 4, 7, 150, 3); });
    EXPECT_EQ(controllerBlocks()[0].word(40), 7);
    EXPECT_EQ(lines(log.text()), 2u);
    run([&] { c->setExciterForFrequency(3, 20); });
    run([&] { c->setReverbForType(1, 20, 20); }); // the reverb leaves word 40 alone
    EXPECT_EQ(lines(log.text()), 2u);
}

TEST_F(Encoders, ExtremeArgumentsStayInsideTheTablesAndWords) {
    const int32_t values[] = {INT32_MIN, -1, 0, 99, INT32_MAX};
    for (int32_t v : values) {
        run([&] {
            c->setCompressorForThreshold(v, v, v, v, v);
            c->setNoiseGateForThreshold(v, v, v, v);
            c->setExciterForFrequency(v, v);
            c->setDeEsserForFrequency(v, v);
            c->setLowcutForFrequency(v, 8);
            c->setDelayForType(v, v, v, v);
            c->setChorusForRate(v, v, v, v);
            c->setReverbForType(v, v, v);
        });
        const DspBlocks b = stored(std::to_string(v));
        for (const QnBlubberData& x : b) {
            // Every delay-line position stays below the first comb.
            EXPECT_LT(x.lowerHalf(13), 24200) << v;
            EXPECT_EQ(x.word(kWordSendType), kSendReverb) << v;
        }
    }
}

} // namespace
} // namespace hx::panel::test
