/*
 * Times the shared device logic's capability fill, sample-rate count, sample-rate list and rate
 * proposal on a one- or four-configuration description. It also times the in-place packing and
 * unpacking of interleaved 32-bit channel buffers, through the class entry points and through the
 * scalar loops, beside a memcpy of the same byte count. Each device case builds its Bench fixture
 * once, before the timed loop, so only the queried call is measured. The registrations pass either
 * the configuration count or the channel count as the single argument, and main hands the run to
 * hxbench::runBenchmarks under the program's name.
 */
#include <cstring>
#include <vector>
// The rate list and the rate proposal of the shared device logic, on the
// HX-5100's description and on a four-configuration one, beside one fill of
// the capability record (one rate-list answer should cost at most two).
#include <benchmark/benchmark.h>

#include "bench/BenchGoals.h"

#include "tests/device/DeviceLogicFixtures.h"
#include "device/SorvikPacking.h"

using namespace devicelogic;

namespace {

// With 1 the fixture description is returned as it is. Otherwise each configuration c from 1 to
// configurations - 1 gets four alternates with 2 * (c + 1) channels. For 4 configurations that is
// c = 1, 2, 3, giving 4, 6 and 8 channels. Two of the four alternates use 24 with four rates, and
// two use 16 with 44100 and 48000.
std::unique_ptr<APIDeviceInfo> describe(int configurations) {
    auto info = hx5100Info(true);
    if (configurations == 1) return info;
    info->mVendor = 0x2FFF; // endpoint-directed, four configurations
    for (unsigned c = 1; c < unsigned(configurations); ++c) {
        uint8_t channels = uint8_t(2 * (c + 1));
        addAlternate(*info, c, 1, 1, true, channels, 24, {44100, 48000, 88200, 96000});
        addAlternate(*info, c, 2, 1, false, channels, 24, {44100, 48000, 88200, 96000});
        addAlternate(*info, c, 1, 2, true, channels, 16, {44100, 48000});
        addAlternate(*info, c, 2, 2, false, channels, 16, {44100, 48000});
    }
    return info;
}

struct Bench {
    // info is declared before commons, so it is built first and *info is valid when commons takes
    // it. The IO buffers are created once here, outside any timed loop.
    explicit Bench(int configurations) : info(describe(configurations)), commons(host, *info) {
        commons.createIOBuffers();
    }
    FakeHost host;
    std::unique_ptr<APIDeviceInfo> info;
    QnAudioPluginClassCommons commons;
};

void BM_getCaps(benchmark::State& state) {
    Bench b(int(state.range(0)));
    // The capability record is allocated once and refilled on every iteration. Reading mCount
    // through DoNotOptimize keeps the fill from being discarded.
    auto caps = std::make_unique<XsDeviceCapabilitiesEx>();
    for (auto _ : state) {
        b.commons.getCaps(caps.get());
        benchmark::DoNotOptimize(caps->mCount);
    }
}

void BM_getSampleRatesCount(benchmark::State& state) {
    Bench b(int(state.range(0)));
    // Each call passes a null array with zero capacity, and only the returned value is kept live.
    for (auto _ : state)
        benchmark::DoNotOptimize(b.commons.getSampleRates(nullptr, 0));
}

void BM_getSampleRatesList(benchmark::State& state) {
    Bench b(int(state.range(0)));
    // Eight ranges are the capacity handed to every call.
    AudioValueRange ranges[8];
    for (auto _ : state)
        benchmark::DoNotOptimize(b.commons.getSampleRates(ranges, 8));
}

void BM_setSampleRate(benchmark::State& state) {
    Bench b(int(state.range(0)));
    // Every iteration repeats the same proposal of 96000, with false as the first argument,
    // writing into the same zeroed settings and flag.
    QnChannelSettings s{};
    bool changed = false;
    for (auto _ : state)
        benchmark::DoNotOptimize(b.commons.setSampleRate(false, 96000, &changed, &s));
}

// Sorvik packing of one cycle (12 output, 10 input channels, 512 frames,
// alternate channels in use) against a memcpy of the same bytes.
constexpr uint32_t kPackFrames = 512;
// True at even indices. The 16 entries cover both the 12 and the 10 channels that the packing
// cases pass.
const bool kAlternateUsage[16] = {true, false, true, false, true, false, true, false,
                                  true, false, true, false, true, false, true, false};

void BM_packSorvikOutput(benchmark::State& state) {
    const uint32_t channels = uint32_t(state.range(0));
    // The buffer holds channels × 512 samples, all set to 1. For 12 channels that is 6,144 values.
    std::vector<int32_t> samples(size_t(channels) * kPackFrames, 1);
    for (auto _ : state) {
        QnAudioPluginClassCommons::packSorvikOutput(samples.data(), channels, kPackFrames,
                                                    kAlternateUsage, 4);
        benchmark::DoNotOptimize(samples.data());
    }
}

void BM_unpackSorvikInput(benchmark::State& state) {
    const uint32_t channels = uint32_t(state.range(0));
    std::vector<int32_t> samples(size_t(channels) * kPackFrames, 1);
    for (auto _ : state) {
        QnAudioPluginClassCommons::unpackSorvikInput(samples.data(), channels, kPackFrames,
                                                     kAlternateUsage);
        benchmark::DoNotOptimize(samples.data());
    }
}

// The same with the plain loops, where the processor has the shuffles the
// two rows above use.
void BM_packSorvikOutputLoops(benchmark::State& state) {
    const uint32_t channels = uint32_t(state.range(0));
    std::vector<int32_t> samples(size_t(channels) * kPackFrames, 1);
    for (auto _ : state) {
        // Path::Scalar selects the plain loops instead of the shuffle path that the class entry
        // point may take.
        sorvikpacking::pack(samples.data(), channels, kPackFrames, kAlternateUsage,
                            sorvikpacking::Path::Scalar);
        benchmark::DoNotOptimize(samples.data());
    }
}

void BM_unpackSorvikInputLoops(benchmark::State& state) {
    const uint32_t channels = uint32_t(state.range(0));
    std::vector<int32_t> samples(size_t(channels) * kPackFrames, 1);
    for (auto _ : state) {
        sorvikpacking::unpack(samples.data(), channels, kPackFrames, kAlternateUsage,
                              sorvikpacking::Path::Scalar);
        benchmark::DoNotOptimize(samples.data());
    }
}

void BM_memcpyCycle(benchmark::State& state) {
    // The byte count matches the int32 sample buffers of the packing cases: 12 × 512 × 4 = 24,576
    // bytes, and 10 × 512 × 4 = 20,480 bytes.
    const size_t bytes = size_t(state.range(0)) * kPackFrames * 4;
    std::vector<uint8_t> from(bytes, 1), to(bytes);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), bytes);
        benchmark::DoNotOptimize(to.data());
    }
}

} // namespace

BENCHMARK(BM_packSorvikOutput)->Arg(12)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_unpackSorvikInput)->Arg(10)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_packSorvikOutputLoops)->Arg(12)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_unpackSorvikInputLoops)->Arg(10)->Unit(benchmark::kMicrosecond);
// Both channel counts are registered so that each packing case has a memcpy row of equal size.
BENCHMARK(BM_memcpyCycle)->Arg(12)->Arg(10)->Unit(benchmark::kMicrosecond);

// Each device-logic case runs on the one-configuration and the four-configuration description.
BENCHMARK(BM_getCaps)->Arg(1)->Arg(4)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_getSampleRatesCount)->Arg(1)->Arg(4)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_getSampleRatesList)->Arg(1)->Arg(4)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_setSampleRate)->Arg(1)->Arg(4)->Unit(benchmark::kMicrosecond);
int main(int argc, char** argv) {
    return hxbench::runBenchmarks(argc, argv, "hx_bench_device_logic");
}
