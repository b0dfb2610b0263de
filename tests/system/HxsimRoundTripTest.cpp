// The round trip every road states, as hxsim runs it: on each road, in
// process and across processes, the loopback comes back at exactly the
// round trip the road's own figures give (the writers' write-aheads, the
// host's stamps, the kernel's rings, the device's clock on or off nominal),
// and a ramp played a buffer or a frame late, otherwise perfect, fails with
// every frame lost, late by that much.
#include <gtest/gtest.h>

#include <string>

#include "platform/base/testing/TempRoot.h"
#include "tests/system/HxsimRun.h"

using namespace hx::test::hxsim;

namespace {

struct RoundTripCase {
    const char* name;
    const char* road;
    const char* transport;
    unsigned rate;
    unsigned lateFrames; // 0: the ordinary run
    const char* extra;   // more options (the device's clock off nominal)
};

// "found X frames, stated Y (checked on ...): ..." as its two numbers.
struct RoundTripLine {
    long long found = -1, stated = -1;
};
RoundTripLine roundTripLine(const std::string& line) {
    RoundTripLine l;
    const std::string found = "found ", stated = "stated ";
    const size_t f = line.find(found);
    const size_t s = line.find(stated);
    if (f != std::string::npos) l.found = std::stoll(line.substr(f + found.size()));
    if (s != std::string::npos) l.stated = std::stoll(line.substr(s + stated.size()));
    return l;
}

// The parts the stated round trip is made of ("stated Y = a words + b
// words ... (checked"), summed; -1 when the line gives none.
long long partsSum(const std::string& line) {
    const size_t from = line.find(" = ");
    const size_t end = line.find(" (checked on ");
    if (from == std::string::npos || end == std::string::npos || end < from) return -1;
    long long sum = 0;
    const std::string parts = line.substr(from + 3, end - from - 3);
    for (size_t at = 0; at != std::string::npos;) {
        sum += std::stoll(parts.substr(at));
        at = parts.find(" + ", at);
        if (at != std::string::npos) at += 3;
    }
    return sum;
}

class HxsimRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(HxsimRoundTrip, TheLoopbackComesBackAtTheStatedRoundTripOrTheRunFails) {
    const RoundTripCase c = GetParam();
    hx::test::TempRoot root;
    std::string args = std::string("--road ") + c.road + " --transport " + c.transport +
                       " --rate " + std::to_string(c.rate) + " --virtual-clock --seconds 1";
    if (c.lateFrames) args += " --late-frames " + std::to_string(c.lateFrames);
    if (*c.extra) args += std::string(" ") + c.extra;
    const CommandRun run = runCommand(hxsimAsGiven(root.path(), args));
    auto f = fields(run.out);
    const RoundTripLine trip = roundTripLine(f["round trip"]);
    ASSERT_GT(trip.stated, 0) << "the road states its round trip\n" << run.out;
    // The user-space roads show the figures it is made of, adding up to it.
    if (std::string(c.road) != "kernel") {
        EXPECT_EQ(partsSum(f["round trip"]), trip.stated) << f["round trip"];
    }
    const LoopbackCounts counts = loopbackCounts(f["loopback"]);
    ASSERT_GT(counts.counted, 0u) << run.out;
    // Every timeline is checked: the one stream, or the streams before and
    // after a sleep.
    const std::string timelines =
        std::string(c.extra).find("--sleep-at") != std::string::npos ? "2" : "1";
    EXPECT_NE(
        f["round trip"].find("(checked on " + timelines + " of " + timelines + " timeline(s)"),
        std::string::npos)
        << f["round trip"];
    if (!c.lateFrames) {
        EXPECT_EQ(run.status, 0) << run.out;
        EXPECT_EQ(trip.found, trip.stated) << f["round trip"];
        EXPECT_NE(f["round trip"].find("): as stated on each"), std::string::npos)
            << f["round trip"];
        EXPECT_EQ(counts.matched, counts.counted) << f["loopback"];
        EXPECT_EQ(f["result"], "pass") << run.out;
        return;
    }
    // A buffer late: in step, every frame, and every frame lost.
    EXPECT_EQ(run.status, 1) << run.out;
    EXPECT_EQ(trip.found, trip.stated + c.lateFrames) << f["round trip"];
    // Each stream off by it, the one after a sleep too.
    EXPECT_NE(f["round trip"].find("): " + timelines + " off"), std::string::npos)
        << f["round trip"];
    EXPECT_EQ(counts.matched, 0u) << f["loopback"];
    const std::string late = std::to_string(counts.counted) + " late by " +
                             std::to_string(c.lateFrames) +
                             (c.lateFrames == 1 ? " frame" : " frames");
    EXPECT_NE(f["loopback"].find("lost " + std::to_string(counts.counted) + ": " + late),
              std::string::npos)
        << f["loopback"];
    EXPECT_EQ(f["result"].rfind("fail: ", 0), 0u) << run.out;
    EXPECT_NE(f["result"].find("round trip expected " + std::to_string(trip.stated) +
                               " frames, found " + std::to_string(trip.found)),
              std::string::npos)
        << f["result"];
}

#define HX_ROUND_TRIP_ROWS(road, Road)                                                             \
    RoundTripCase{Road "InProcess48k", road, "in-process", 48000, 0, ""},                          \
        RoundTripCase{Road "InProcess192k", road, "in-process", 192000, 0, ""},                    \
        RoundTripCase{Road "AcrossProcesses48k", road, "process", 48000, 0, ""},                   \
        RoundTripCase{Road "AcrossProcesses192k", road, "process", 192000, 0, ""},                 \
        RoundTripCase{Road "InProcessABufferLate", road, "in-process", 48000, 256, ""},            \
        RoundTripCase {                                                                            \
        Road "AcrossProcessesABufferLate", road, "process", 192000, 256, ""                        \
    }

// The kernel road with the device's clock off nominal: the kernel's part is
// the loopback delay and the frames that clock makes in its first 2 ms (a
// frame fewer than on nominal at -200 ppm); and after a sleep, whose wake
// starts the device's clock and the kernel's positions again, the stream
// after it comes back at the same round trip. The first-generation Farlane's
// isochronous path is the HX-5100's.
#define HX_ROUND_TRIP_KERNEL_ROWS                                                                  \
    RoundTripCase{"KernelClockSlow48k", "kernel", "in-process", 48000, 0, "--ppm -200"},           \
        RoundTripCase{"KernelClockSlowest192k", "kernel", "process", 192000, 0, "--ppm -1000"},    \
        RoundTripCase{"KernelClockFastest44k", "kernel", "in-process", 44100, 0, "--ppm 1000"},    \
        RoundTripCase{"KernelClockSlowFullSpeed", "kernel", "in-process", 48000, 0,                \
                      "--ppm -200 --speed full"},                                                  \
        RoundTripCase{"KernelClockSlowAFrameLate", "kernel", "process", 48000, 1, "--ppm -200"},   \
        RoundTripCase{"KernelAfterASleep48k", "kernel", "in-process", 48000, 0, "--sleep-at 0.5"}, \
        RoundTripCase{"KernelAfterASleepClockSlow192k", "kernel", "in-process", 192000, 0,         \
                      "--sleep-at 0.5 --ppm -200"},                                                \
        RoundTripCase{                                                                             \
            "KernelAfterASleepAFrameLate", "kernel", "in-process", 48000, 1, "--sleep-at 0.5"},    \
        RoundTripCase{"KernelFarlane1ClockSlow",     "kernel", "in-process", 48000, 0,             \
                      "--device farlane1 --ppm -200"},                                             \
        RoundTripCase {                                                                            \
        "KernelFarlane1AFrameLate", "kernel", "in-process", 48000, 1, "--device farlane1"          \
    }

// Two programs run the rows, each a CTest test of its own, so neither takes
// the whole time-out on a loaded machine: the four roads' rows, and the
// kernel road's clock, sleep and device rows (built with
// HX_ROUND_TRIP_KERNEL_ROWS_ONLY).
#ifdef HX_ROUND_TRIP_KERNEL_ROWS_ONLY
INSTANTIATE_TEST_SUITE_P(KernelRoad, HxsimRoundTrip, ::testing::Values(HX_ROUND_TRIP_KERNEL_ROWS),
                         [](const ::testing::TestParamInfo<RoundTripCase>& i) {
                             return std::string(i.param.name);
                         });
#else
INSTANTIATE_TEST_SUITE_P(Roads, HxsimRoundTrip,
                         ::testing::Values(HX_ROUND_TRIP_ROWS("kernel", "Kernel"),
                                           HX_ROUND_TRIP_ROWS("device", "Device"),
                                           HX_ROUND_TRIP_ROWS("hal", "Hal"),
                                           HX_ROUND_TRIP_ROWS("server", "Server")),
                         [](const ::testing::TestParamInfo<RoundTripCase>& i) {
                             return std::string(i.param.name);
                         });
#endif

} // namespace
