// Speed of every portable transcoder at the block it handles on the
// real-time thread. Each converter runs beside two anchors of its own block:
// memcpy copying (input + output) bytes, and, for the bit-sliced DMA
// converters, the reference bit loop. A summary table at the end gives each
// converter's time and that time as a multiple of memcpy's and the loop's.
#include "bench/BenchSummary.h"
#include "bench/transcoders/ReferenceBitLoop.h"
#include "driver/transcoders/DMAConvert.h"
#include "driver/transcoders/OutMixer.h"
#include "driver/transcoders/PCMConverters.h"
#include "driver/transcoders/PostProcess.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bench/transcoders/BenchBuffers.h"

namespace {

using hxbench::Buffers;

// Converters in registration order, for the summary.
std::vector<std::string> gConverters;

// Registers up to three benchmarks for one converter, each counting inBytes + outBytes a call, so
// the summary's multiples compare equal byte counts; the name also goes into gConverters, which
// Finalize walks. The memcpy anchor copies that sum from the 4096-byte input to the 4096-byte
// output, so the sum must stay within 4096.
void registerTrio(const std::string& name, std::size_t inBytes, std::size_t outBytes,
                  std::function<void(Buffers&)> convert, std::function<void(Buffers&)> reference) {
    gConverters.push_back(name);
    const std::size_t bytes = inBytes + outBytes;
    hxbench::registerOne("convert/" + name, bytes, convert);
    hxbench::registerOne("memcpy/" + name, bytes,
                         [bytes](Buffers& b) { std::memcpy(b.out.data(), b.in.data(), bytes); });
    if (reference) hxbench::registerOne("reference/" + name, bytes, reference);
}

// Wraps a conversion function as a benchmark body. The data block is zeroed and then pointed at
// the run's own blocks; carry points into Buffers, so it carries over from one call to the next
// within a run.
std::function<void(Buffers&)> dma(DMA_CONVERT_FNC fn) {
    return [fn](Buffers& b) {
        DMA_CONVERT_DATA d{};
        d.src = b.in.data();
        d.dst = b.out.data();
        d.carry = &b.carry;
        fn(&d);
    };
}

// Registers every decoder and encoder with the sizes its block handles; bit-sliced entries also
// get the reference loop as a third anchor.
void registerDma() {
    struct Dec {
        const char* name;
        DMA_CONVERT_FNC fn;
        unsigned channels;
        bool bitSliced;
    };
    const Dec decoders[] = {
        {"dmaDecode16To02At32Bit_C", dmaDecode16To02At32Bit_C, 2, true},
        {"dmaDecode16To04At32Bit_C", dmaDecode16To04At32Bit_C, 4, true},
        {"dmaDecode16To06At32Bit_C", dmaDecode16To06At32Bit_C, 6, true},
        {"dmaDecode16To08At32Bit_C", dmaDecode16To08At32Bit_C, 8, true},
        {"dmaDecode16To10At32Bit_C", dmaDecode16To10At32Bit_C, 10, true},
        {"dmaDecode16To12At32Bit_C", dmaDecode16To12At32Bit_C, 12, true},
        {"dmaDecode16To14At32Bit_C", dmaDecode16To14At32Bit_C, 14, true},
        {"dmaDecode16To16At32Bit_C", dmaDecode16To16At32Bit_C, 16, true},
        {"dmaDecode32To18At32Bit_C", dmaDecode32To18At32Bit_C, 18, true},
        {"dmaDecode32To20At32Bit_C", dmaDecode32To20At32Bit_C, 20, true},
        {"dmaDecode32To22At32Bit_C", dmaDecode32To22At32Bit_C, 22, true},
        {"dmaDecode32To24At32Bit_C", dmaDecode32To24At32Bit_C, 24, true},
        {"dmaDecode32To26At32Bit_C", dmaDecode32To26At32Bit_C, 26, true},
        {"dmaDecode32To28At32Bit_C", dmaDecode32To28At32Bit_C, 28, true},
        {"dmaDecode32To30At32Bit_C", dmaDecode32To30At32Bit_C, 30, true},
        {"dmaDecode32To32At32Bit_C", dmaDecode32To32At32Bit_C, 32, true},
        {"dmaDecode16To08At32Bit_Brava_C", dmaDecode16To08At32Bit_Brava_C, 32, false},
        {"dmaDecode16To16At32Bit_Brava_C", dmaDecode16To16At32Bit_Brava_C, 32, false},
        {"dmaDecode16To32At32Bit_Brava_C", dmaDecode16To32At32Bit_Brava_C, 32, false},
        {"dmaDecode32To32At32Bit_NoPuzzle_C", dmaDecode32To32At32Bit_NoPuzzle_C, 32, false},
    };
    // Each decoder reads 512 input bytes. A lane is 1 byte up to 16 channels and 2 above, which
    // gives channels × 512 / (64 × lane) samples. For example, 2 channels give 16 samples (64
    // output bytes) and 18 channels give 72 samples (288 bytes).
    for (const Dec& d : decoders) {
        const unsigned unitBytes = d.channels <= 16 ? 1 : 2;
        const std::size_t samples = std::size_t(d.channels) * (512 / (64 * unitBytes));
        std::function<void(Buffers&)> ref;
        if (d.bitSliced)
            ref = [=](Buffers& b) {
                hx::bench::referenceDecode(d.channels, unitBytes, b.in.data(),
                                           reinterpret_cast<int32_t*>(b.out.data()));
            };
        // Decoders that are not bit-sliced are counted as 512 bytes out.
        registerTrio(d.name, 512, d.bitSliced ? samples * 4 : 512, dma(d.fn), ref);
    }

    struct Enc {
        const char* name;
        DMA_CONVERT_FNC fn;
        unsigned channels, frames, pairLanes;
        int skewA;
        bool bitSliced;
    };
    const Enc encoders[] = {
        {"dmaEncode02_C", dmaEncode02_C, 2, 10, 1, -1, true},
        {"dmaEncode04_C", dmaEncode04_C, 4, 10, 2, -1, true},
        {"dmaEncode06_C", dmaEncode06_C, 6, 10, 3, -1, true},
        {"dmaEncode08_C", dmaEncode08_C, 8, 10, 4, -1, true},
        {"dmaEncode10_C", dmaEncode10_C, 10, 10, 5, -1, true},
        {"dmaEncode12_C", dmaEncode12_C, 12, 10, 6, -1, true},
        {"dmaEncode14_C", dmaEncode14_C, 14, 10, 7, -1, true},
        {"dmaEncode16_C", dmaEncode16_C, 16, 10, 8, -1, true},
        {"dmaEncode10_12_C", dmaEncode10_12_C, 8, 10, 4, 0, true},
        {"dmaEncode10_34_C", dmaEncode10_34_C, 8, 10, 4, 2, true},
        {"dmaEncode10_56_C", dmaEncode10_56_C, 8, 10, 4, 4, true},
        {"dmaEncode10_78_C", dmaEncode10_78_C, 8, 10, 4, 6, true},
        {"dmaEncode10_KX_C", dmaEncode10_KX_C, 10, 10, 4, 8, true},
        {"dmaEncode06_Int964_C", dmaEncode06_Int964_C, 6, 20, 3, -1, true},
        {"dmaEncode08_Int964_C", dmaEncode08_Int964_C, 8, 20, 4, -1, true},
        {"dmaEncode16_Int964_C", dmaEncode16_Int964_C, 16, 20, 8, -1, true},
        {"dmaEncode10_KX_Int964_C", dmaEncode10_KX_Int964_C, 10, 20, 4, 8, true},
        {"dmaEncode08_Brava_C", dmaEncode08_Brava_C, 8, 20, 0, -1, false},
        {"dmaEncode16_Brava_C", dmaEncode16_Brava_C, 16, 10, 0, -1, false},
        {"dmaEncode32_Brava_C", dmaEncode32_Brava_C, 32, 5, 0, -1, false},
    };
    // The PCM side is channels × 4 bytes × frames, and the wire side is 960 bytes for bit-sliced
    // 20-frame encoders and 480 otherwise. For example, dmaEncode16_Int964_C counts 1280 + 960
    // bytes, and dmaEncode32_Brava_C counts 640 + 480.
    for (const Enc& e : encoders) {
        const std::size_t pcmBytes = std::size_t(e.channels) * 4 * e.frames;
        const std::size_t wireBytes = e.bitSliced && e.frames == 20 ? 960 : 480;
        std::function<void(Buffers&)> ref;
        if (e.bitSliced)
            ref = [=](Buffers& b) {
                hx::bench::referenceEncode(e.channels, e.frames, e.pairLanes, e.skewA,
                                           reinterpret_cast<const int32_t*>(b.in.data()),
                                           b.out.data(), &b.carry);
            };
        registerTrio(e.name, pcmBytes, wireBytes, dma(e.fn), ref);
    }
}

// One millisecond of a 4-channel 24-bit stream: 576 wire bytes, rounded
// down to the member's whole units.
void registerPcm() {
    // 576 is rounded down to whole units; a 5-byte unit, for instance, gives 575 bytes, or 115
    // units. The other side is units × unitSamples × 4 bytes, so a 6-byte unit of 2 samples gives
    // 96 units, 192 samples and 768 bytes.
    for (const auto& u : kPcmUnpackers) {
        const u_int32_t bytes = 576 / u.unitBytes * u.unitBytes;
        const std::size_t outBytes = std::size_t(bytes / u.unitBytes) * u.unitSamples * 4;
        // Unpackers and packers get no reference loop, so their summary column is -1.
        registerTrio(
            u.name, bytes, outBytes,
            [=](Buffers& b) {
                USB_DEC_DATA d{reinterpret_cast<int32_t*>(b.out.data()),
                               reinterpret_cast<const char*>(b.in.data()), bytes};
                u.function(&d);
            },
            nullptr);
    }
    for (const auto& p : kPcmPackers) {
        const u_int32_t bytes = 576 / p.unitBytes * p.unitBytes;
        const std::size_t inBytes = std::size_t(bytes / p.unitBytes) * p.unitSamples * 4;
        registerTrio(
            p.name, inBytes, bytes,
            [=](Buffers& b) {
                p.function(reinterpret_cast<char*>(b.out.data()),
                           reinterpret_cast<const int32_t*>(b.in.data()), bytes);
            },
            nullptr);
    }
}

// In place on one millisecond of 48 frames.
void registerInPlace() {
    // The mixers work in place on the zeroed output block, not on the pseudo-random input.
    struct Mixer {
        const char* name;
        OUT_MIXER_FNC fn;
        unsigned channels;
    };
    const Mixer mixers[] = {{"outMixer2CH", outMixer2CH, 2},
                            {"outMixer4CH", outMixer4CH, 4},
                            {"outMixer6CH", outMixer6CH, 6}};
    // Set once, outside the timed calls.
    static QN_Fraction left[32], right[32];
    // The routing entries past the third are zero. These tables are static because the bodies use
    // them at run time, long after this function has returned.
    static char routing[32] = {0, 1, 3};
    // left gets {1, 1} at even indices and {0, 1} at odd ones; right gets the opposite.
    for (int i = 0; i < 32; ++i)
        left[i] = {i % 2 ? 0 : 1, 1}, right[i] = {i % 2 ? 1 : 0, 1};
    for (const Mixer& m : mixers) {
        // 48 frames × channels × 4 bytes, counted once as input and once as output, so 6 channels
        // count 1152 + 1152.
        const std::size_t bytes = std::size_t(48) * m.channels * 4;
        registerTrio(
            m.name, bytes, bytes,
            [=](Buffers& b) {
                m.fn(reinterpret_cast<u_int32_t*>(b.out.data()), 48, left, right, routing);
            },
            nullptr);
    }
    struct Post {
        const char* name;
        INPUT_POSTPROCESS_FNC fn;
        u_int32_t count;
        unsigned samples;
    };
    const Post posts[] = {
        {"postprocessLX610_201", postprocessLX610_201, 288, 288},
        {"postprocessLX610_000", postprocessLX610_000, 288, 288},
        {"postprocessLX150_10", postprocessLX150_10, 192, 192},
        {"postprocessPellixBugFix", postprocessPellixBugFix, 288, 288},
        {"postprocessKSV0BugFix", postprocessKSV0BugFix, 192, 192},
        {"postprocessLX420_4_BugFix", postprocessLX420_4_BugFix, 48, 192},
        {"postprocessLX420_6_BugFix", postprocessLX420_6_BugFix, 48, 288},
    };
    // The count passed to the function and the counted samples can differ.
    // postprocessLX420_4_BugFix is called with 48 but counted as 192 samples, which is 768 bytes
    // each way.
    for (const Post& p : posts) {
        const std::size_t bytes = std::size_t(p.samples) * 4;
        registerTrio(
            p.name, bytes, bytes,
            [=](Buffers& b) { p.fn(reinterpret_cast<int32_t*>(b.out.data()), p.count); }, nullptr);
    }
}

// Prints the summary table after the runs.
class SummaryReporter : public hxbench::TimingReporter {
public:
    // Runs after every benchmark has been reported, so ns holds each run's time per call under its
    // full name.
    void Finalize() override {
        hxbench::TimingReporter::Finalize();
        std::vector<hxbench::SummaryRow> rows;
        for (const std::string& name : gConverters) {
            // Converters excluded by the benchmark filter have no convert or memcpy time and get
            // no row.
            if (!ns.count("convert/" + name) || !ns.count("memcpy/" + name))
                continue; // filtered out
            const auto ref = ns.find("reference/" + name);
            // The row holds the name, an empty second field, the converter's time, memcpy's time
            // and the reference loop's time, or -1 when there is no reference run.
            rows.push_back({name, "", ns["convert/" + name], ns["memcpy/" + name],
                            ref != ns.end() ? ref->second : -1.0});
        }
        hxbench::printSummary("hx_bench_transcoders", rows);
    }
};

} // namespace

int main(int argc, char** argv) {
    // Registration has to come before RunSpecifiedBenchmarks, and it also fills gConverters, which
    // the reporter's Finalize depends on.
    registerDma();
    registerPcm();
    registerInPlace();
    // Initialize consumes the benchmark library's own flags; any argument left over ends the
    // program with status 1.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    // The exit status comes from the reporter's record of the runs.
    return hxbench::exitStatus(reporter, "hx_bench_transcoders");
}
