// hxsim's parts that do not need the machine: option parsing and its
// errors, the WAV writer's header and sample packing, the report's lines,
// and progress output.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <vector>
#include <cstring>
#include <string>
#include <filesystem>
#include <functional>
#include <fstream>
#include <initializer_list>
#include <iterator>

#include "platform/base/testing/TempRoot.h"
#include "abi/AudioSM.h"
#include "sim/LossCover.h"
#include "sim/RingWatch.h"
#include "sim/SimOptions.h"
#include "sim/SimProgress.h"
#include "sim/SimReport.h"
#include "sim/WavWriter.h"

using namespace hx::sim;

namespace {

ParseResult parse(std::vector<std::string> args, Options& o, std::string& error) {
    return parseOptions(args, o, error);
}

uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
           uint32_t(b[at + 3]) << 24;
}
uint16_t le16(const std::vector<uint8_t>& b, size_t at) {
    return uint16_t(b[at] | b[at + 1] << 8);
}

// What a progress display writes while a run of total seconds reports
// `updates` evenly spaced positions up to its end.
std::string progressText(double total, bool enabled, bool terminal, int updates) {
    char* buf = nullptr;
    size_t size = 0;
    std::FILE* f = open_memstream(&buf, &size);
    {
        Progress p(total, enabled, f, terminal);
        for (int i = 1; i <= updates; ++i)
            p.update(total * i / updates);
    }
    std::fclose(f);
    std::string text(buf, size);
    free(buf);
    return text;
}

} // namespace

TEST(SimOptions, DefaultsAreTheDefaultScenario) {
    Options o;
    std::string error;
    ASSERT_EQ(parse({}, o, error), ParseResult::Run);
    EXPECT_EQ(o.rate, 48000u);
    EXPECT_EQ(o.speed, Speed::High);
    EXPECT_EQ(o.routing, Routing::Pass);
    EXPECT_EQ(o.ppm, 0);
    EXPECT_EQ(o.clock, Clock::Paced);
    EXPECT_FALSE(o.quiet);
    EXPECT_GT(o.seconds, 0.0);
}

TEST(SimOptions, EveryOptionIsRead) {
    Options o;
    std::string error;
    ASSERT_EQ(parse({"--rate", "96000", "--speed", "full", "--seconds", "1.5", "--ppm", "-200",
                     "--routing", "mix", "--output", "/tmp/x.wav", "--virtual-clock", "--quiet"},
                    o, error),
              ParseResult::Run)
        << error;
    EXPECT_EQ(o.rate, 96000u);
    EXPECT_EQ(o.speed, Speed::Full);
    EXPECT_DOUBLE_EQ(o.seconds, 1.5);
    EXPECT_EQ(o.ppm, -200);
    EXPECT_EQ(o.routing, Routing::Mix);
    EXPECT_EQ(o.output, "/tmp/x.wav");
    EXPECT_EQ(o.clock, Clock::Virtual);
    EXPECT_TRUE(o.quiet);

    Options real;
    ASSERT_EQ(parse({"--real-clock"}, real, error), ParseResult::Run) << error;
    EXPECT_EQ(real.clock, Clock::Real);

    // The shortest run, the model's faults, and a relative output path,
    // which is read from the path root.
    Options more;
    ASSERT_EQ(parse({"--seconds", "0.1", "--drop-frame", "7", "--repeat-frame", "9", "--output",
                     "../../x.wav", "--stall-at", "1.5", "--sleep-at", "2", "--replay-from", "0.5"},
                    more, error),
              ParseResult::Run)
        << error;
    EXPECT_DOUBLE_EQ(more.seconds, 0.1);
    EXPECT_EQ(more.dropFrame, 7u);
    EXPECT_EQ(more.repeatFrame, 9u);
    EXPECT_EQ(more.output, "/../../x.wav");
    EXPECT_DOUBLE_EQ(more.stallAt, 1.5);
    EXPECT_DOUBLE_EQ(more.replayFrom, 0.5);
    EXPECT_LT(o.stallAt, 0.0) << "no stall unless asked";
    EXPECT_LT(o.replayFrom, 0.0) << "no replay unless asked";

    // The replay fault across processes too: the device's model lives in
    // the kernel host child then.
    Options across;
    ASSERT_EQ(
        parse({"--transport", "process", "--sleep-at", "1", "--replay-from", "0.5"}, across, error),
        ParseResult::Run)
        << error;
    EXPECT_DOUBLE_EQ(across.replayFrom, 0.5);
}

TEST(SimOptions, KernelRoadDevicesAndTheirChannels) {
    struct Case {
        const char* name;
        Device device;
        const char* channels; // nullptr: not given
        uint32_t in, out;
    };
    const Case cases[] = {
        {"bulk", Device::Bulk, "18/18", 18, 18},
        {"bulk-int", Device::BulkInterrupt, "2", 2, 2},
        {"feedback", Device::Feedback, nullptr, 0, 0},
        {"interrupt", Device::Interrupt, "4/4", 4, 4},
        {"farlane2", Device::Farlane2, "12/12", 12, 12},
        {"hx5100", Device::HX5100, nullptr, 0, 0},
    };
    for (const Case& c : cases) {
        Options o;
        std::string error;
        std::vector<std::string> args{"--road", "kernel", "--device", c.name};
        if (c.channels) args.insert(args.end(), {"--channels", c.channels});
        ASSERT_EQ(parse(args, o, error), ParseResult::Run) << c.name << ": " << error;
        EXPECT_EQ(o.device, c.device) << c.name;
        EXPECT_EQ(o.inChannels, c.in) << c.name;
        EXPECT_EQ(o.outChannels, c.out) << c.name;
    }
}

TEST(SimOptions, HelpWinsAndListsEveryOption) {
    Options o;
    std::string error;
    EXPECT_EQ(parse({"--rate", "48000", "--help"}, o, error), ParseResult::Help);
    const std::string text = usage();
    for (const char* name : {"--rate",     "--speed",           "--seconds",       "--ppm",
                             "--routing",  "--output",          "--virtual-clock", "--real-clock",
                             "--quiet",    "--drop-frame",      "--repeat-frame",  "--stall-at",
                             "--stall-ms", "--kernel-stall-at", "--replay-from",   "--help",
                             "HX_ROOT",    "--channels",        "bulk-int",        "farlane2"})
        EXPECT_NE(text.find(name), std::string::npos) << name;
}

TEST(SimOptions, BadInputIsAOneLineError) {
    struct Case {
        std::vector<std::string> args;
        const char* mentions;
    };
    const Case cases[] = {
        {{"--bogus"}, "--bogus"},
        {{"--rate"}, "needs a value"},
        {{"--rate", "12345"}, "12345"},
        {{"--rate", "48000x"}, "48000x"},
        {{"--rate", ""}, "--rate"},
        {{"--speed", "super"}, "super"},
        {{"--seconds", "0"}, "--seconds"},
        {{"--stall-ms", "0"}, "--stall-ms"},
        {{"--stall-ms", "5001"}, "5001"},
        {{"--kernel-stall-at", "1"}, "--kernel-stall-at needs --transport process"},
        {{"--kernel-stall-at", "-1", "--transport", "process"}, "-1"},
        {{"--replay-from", "1"}, "--replay-from needs --sleep-at after it"},
        {{"--replay-from", "2", "--sleep-at", "1"}, "--replay-from needs --sleep-at after it"},
        {{"--replay-from", "0.5", "--sleep-at", "1", "--road", "hal"}, "on the server road"},
        {{"--replay-from", "0.5", "--sleep-at", "1", "--road", "kernel", "--transport", "process"},
         "on the server road"},
        {{"--seconds", "-1"}, "--seconds"},
        {{"--seconds", "nan"}, "--seconds"},
        {{"--seconds", "1e9"}, "--seconds"},
        {{"--ppm", "1001"}, "1001"},
        {{"--ppm", "2.5"}, "2.5"},
        {{"--ppm", "99999999999999999999"}, "--ppm"},
        {{"--routing", "swap"}, "swap"},
        {{"--output", ""}, "--output"},
        {{"--output", "out/"}, "not a folder: out/"},
        {{"--output", "/x/.."}, "not a folder"},
        {{"--output", "."}, "not a folder"},
        {{"--seconds", "0.01"}, "from 0.1"},
        {{"--seconds", "0.099"}, "from 0.1"},
        {{"--drop-frame", "0"}, "--drop-frame"},
        {{"--repeat-frame", "x"}, "--repeat-frame"},
        {{"-rate", "48000"}, "-rate"},
        {{"--device", "usb"}, "usb"},
        {{"--device", "bulk"}, "kernel road only"},
        {{"--road", "kernel", "--device", "bulk", "--channels", "3/2"}, "3/2"},
        {{"--road", "kernel", "--device", "bulk", "--channels", "34"}, "34"},
        {{"--road", "kernel", "--device", "bulk", "--channels", "4/"}, "4/"},
        {{"--road", "kernel", "--channels", "4/4"}, "--channels applies"},
        {{"--road", "kernel", "--device", "interrupt", "--channels", "4/2"}, "same count each way"},
        {{"--road", "kernel", "--device", "farlane2", "--channels", "12/4"}, "same count each way"},
    };
    for (const Case& c : cases) {
        Options o;
        std::string error;
        EXPECT_EQ(parse(c.args, o, error), ParseResult::Error) << c.args[0];
        EXPECT_NE(error.find(c.mentions), std::string::npos) << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    }
}

TEST(WavWriter, HeaderFieldsAndSamplePacking) {
    // Two frames of two channels, left-aligned: the low byte is dropped and
    // the sign kept.
    const int32_t samples[] = {0x12345600, int32_t(0xFEDCBA00), int32_t(0x80000000), 0x7FFFFF00};
    const std::vector<uint8_t> b = encodeWav24(96000, 2, samples, 2);
    ASSERT_EQ(b.size(), 44u + 12u);
    EXPECT_EQ(std::memcmp(b.data(), "RIFF", 4), 0);
    EXPECT_EQ(le32(b, 4), 36u + 12u);
    EXPECT_EQ(std::memcmp(b.data() + 8, "WAVEfmt ", 8), 0);
    EXPECT_EQ(le32(b, 16), 16u);
    EXPECT_EQ(le16(b, 20), 1); // integer PCM
    EXPECT_EQ(le16(b, 22), 2);
    EXPECT_EQ(le32(b, 24), 96000u);
    EXPECT_EQ(le32(b, 28), 96000u * 6);
    EXPECT_EQ(le16(b, 32), 6);
    EXPECT_EQ(le16(b, 34), 24);
    EXPECT_EQ(std::memcmp(b.data() + 36, "data", 4), 0);
    EXPECT_EQ(le32(b, 40), 12u);
    const uint8_t data[] = {0x56, 0x34, 0x12, 0xBA, 0xDC, 0xFE, 0x00, 0x00, 0x80, 0xFF, 0xFF, 0x7F};
    EXPECT_EQ(std::vector<uint8_t>(b.begin() + 44, b.end()),
              std::vector<uint8_t>(data, data + sizeof data));
}

TEST(WavWriter, RefusesWhatTheFormatCannotHold) {
    const int32_t s = 0;
    EXPECT_TRUE(encodeWav24(48000, 0, &s, 1).empty());
    EXPECT_TRUE(encodeWav24(0, 2, &s, 0).empty());
    // 2^32 bytes of data do not fit the 32-bit sizes (nothing is read: the
    // size check comes first).
    EXPECT_TRUE(encodeWav24(48000, 2, &s, size_t(1) << 31).empty());
    EXPECT_EQ(encodeWav24(48000, 1, &s, 0).size(), 44u);
}

TEST(WavWriter, WritesTheFileCreatingFolders) {
    hx::test::TempRoot root;
    const std::string path = root.path() + "/a/b/rec.wav";
    const int32_t samples[] = {0x00000100, -256, 0x7FFFFF00};
    std::string error;
    ASSERT_TRUE(writeWav24(path, 44100, 3, samples, 1, error)) << error;
    std::ifstream f(path, std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)),
                                     std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes, encodeWav24(44100, 3, samples, 1));

    EXPECT_FALSE(writeWav24(path + "/under-a-file.wav", 44100, 3, samples, 1, error));
    EXPECT_FALSE(error.empty());
}

TEST(WavWriter, PreparingAnOutputRemovesAnOlderFileAndProvesTheFolderWritable) {
    hx::test::TempRoot root;
    const std::string path = root.path() + "/c/d/loopback.wav";
    std::string error;
    ASSERT_TRUE(writeText(path, "an earlier run's recording", error)) << error;
    ASSERT_TRUE(prepareOutput(path, error)) << error;
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_TRUE(std::filesystem::is_directory(root.path() + "/c/d"));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root.path() + "/c/d"),
                            std::filesystem::directory_iterator()),
              0)
        << "the probe leaves nothing behind";

    // A folder where the file should be, and a folder that is a file.
    EXPECT_FALSE(prepareOutput(root.path() + "/c", error));
    EXPECT_NE(error.find("it is a folder"), std::string::npos) << error;
    ASSERT_TRUE(writeText(root.path() + "/plain", "x", error)) << error;
    EXPECT_FALSE(prepareOutput(root.path() + "/plain/x.wav", error));

    // The previous log is kept once.
    ASSERT_TRUE(writeText(root.path() + "/run.log", "first", error)) << error;
    keepPrevious(root.path() + "/run.log");
    ASSERT_TRUE(writeText(root.path() + "/run.log", "second", error)) << error;
    keepPrevious(root.path() + "/run.log");
    std::ifstream kept(root.path() + "/run.log.1");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), std::istreambuf_iterator<char>()),
              "second");
    EXPECT_FALSE(std::filesystem::exists(root.path() + "/run.log"));
}

// Each of lines appears in the report text.
void expectLines(const std::string& text, std::initializer_list<const char*> lines) {
    for (const char* line : lines)
        EXPECT_NE(text.find(line), std::string::npos) << line << "in\n" << text;
}

TEST(SimReport, OneLinePerItemEndingInTheResult) {
    Report r;
    hx::harness::HarnessReport& m = r.machine;
    m.productName = "HX-5100";
    m.vendorName = "Korvex";
    m.vendorID = 0x1D5A;
    m.productID = 0x5100;
    r.firmware = "1.2.3";
    r.driver = "Drv";
    r.driverVersion = "3.4.13";
    r.askedRate = m.rate = 48000;
    m.inChannels = m.outChannels = 2;
    m.resolution = 24;
    m.inAlternate = m.outAlternate = 2;
    m.outputConverter = "enc";
    m.inputConverter = "dec";
    m.framesOut = 1234;
    m.framesIn = 1200;
    m.fifoLock = 6;
    m.fifoMin = 3;
    m.fifoMax = 9;
    m.fifoSamples = 41;
    m.latencyKnown = true;
    m.latencyFrames = 97;
    m.matched = true;
    m.framesChecked = 1100;
    m.firstCheckedPlayed = 0;
    r.seconds = 0.025;
    r.startupSeconds = 0.051;
    r.clock = Clock::Virtual;
    r.recording = "/root/x.wav";
    r.recordedFrames = 1200;
    r.driverLog = "/root/var/log/hxsim.log";
    std::string text = formatReport(r);
    expectLines(
        text,
        {"device:         HX-5100, Korvex (USB vendor 0x1D5A, product 0x5100)\n",
         "firmware:       1.2.3\n",
         "driver:         version 3.4.13 (the kernel driver's class Drv)\n",
         "rate:           48000 Hz (asked 48000 Hz)\n", "channels:       2 in, 2 out\n",
         "resolution:     24 bit in, 24 bit out\n", "alternates:     in 2, out 2\n",
         "converters:     encode enc, decode dec (the driver's sample converters: encode turns the "
         "client's samples into the device's words, decode turns them back; LSB: least "
         "significant byte first)\n",
         "run:            0.025 s of audio on the virtual clock, after 0.051 s of start-up (from "
         "the device's start to the client's first frame); counted from the client's first "
         "frame to its stop\n",
         "frames out:     1234 (0.026 s at 48000 Hz): the frames the client played, in whole IO "
         "cycles, each given ahead of the clock: 34 frames (0.7 ms) more than the run's 0.025 "
         "s\n",
         "frames in:      1200 (the frames the client recorded, the silence before the played "
         "signal came back included)\n",
         "stream breaks:  0\n", "pattern errors: 0\n",
         "lost frames:    0 (fifo underruns 0, fifo overruns 0, dropped 0, repeated 0, capture "
         "lost 0)\n",
         "fifo fill:      min 3, max 9 frames (0.1 to 0.2 ms at 48000 Hz) waiting in the "
         "device's output buffer (its FIFO), read 41 times (once where the readings began, then "
         "before and after the frames of each of the 20 USB packets of output that came after) "
         "from the client's first sound on; never empty, so it never ran dry\n",
         "latency:        97 frames (2.0 ms at 48000 Hz), from a frame played to the same frame "
         "recorded\n",
         "match:          yes (1100 frames compared, 0 differ: played frames 0 to 1099; the other "
         "134 played were still on their way when the recording stopped)\n",
         "recording:      /root/x.wav (1200 frames)\n",
         "driver log:     /root/var/log/hxsim.log (stamped in seconds on the simulated "
         "machine's clock, a \"v\" after the figure; its last line, written after the machine "
         "stopped, on this computer's clock, without the \"v\")\n"});
    EXPECT_TRUE(text.ends_with("result:         pass\n")) << text;

    EXPECT_EQ(text.find("host pauses:"), std::string::npos)
        << "only the real clock has host pauses";

    // Across processes the kernel host's machine runs paced on the virtual
    // clock too: the report says so.
    r.transport = Transport::Process;
    expectLines(formatReport(r),
                {"run:            0.025 s of audio on the paced clock (--virtual-clock "
                 "runs paced across processes), after 0.051 s of start-up (from the device's "
                 "start to the client's first frame); counted from the client's first frame to "
                 "its stop\n"});
    r.transport = Transport::InProcess;

    // Every kind of lost frame is shown and summed; a signal that did not
    // come back whole says how much of it is missing.
    m.fifoUnderrunFrames = 1;
    m.fifoOverrunFrames = 2;
    m.framesDropped = 3;
    m.framesRepeated = 4;
    m.inFramesLost = 5;
    m.firstCheckedPlayed = 34;
    r.clock = Clock::Real;
    r.hostPauses = 6;
    text = formatReport(r);
    EXPECT_EQ(lostFrames(r), 15u);
    expectLines(text, {"lost frames:    15 (fifo underruns 1, fifo overruns 2, dropped 3, repeated "
                       "4, capture lost 5)\n",
                       "host pauses:    6 (the machine stood still through each)\n",
                       "match:          yes (1100 frames compared, 0 differ: played frames 34 to "
                       "1133; the other 100 played were still on their way when the recording "
                       "stopped, the first 34 never came back)\n"});
    // On the real clock the log's stamps are this computer's throughout.
    EXPECT_NE(text.find("driver log:     /root/var/log/hxsim.log (stamped in seconds on this "
                        "computer's clock, which --real-clock runs the machine on)\n"),
              std::string::npos)
        << text;

    r.driverLog.clear();
    r.driverLogError = "cannot write /x: No space left on device";
    EXPECT_NE(formatReport(r).find(
                  "driver log:     (not written: cannot write /x: No space left on device)\n"),
              std::string::npos);

    r.failure = "rate 96000 not offered at full speed; device configured 44100";
    text = formatReport(r);
    EXPECT_TRUE(text.ends_with(
        "result:         fail: rate 96000 not offered at full speed; device configured 44100\n"));
}

// The output buffer is read before and after each packet's frames go in,
// and once more where the readings begin (the device's start of playing or
// the client's first sound): the count says which, so an odd count adds up.
TEST(SimReport, TheFifoReadingsCountAddsUpToItsPackets) {
    struct Case {
        uint64_t readings;
        const char* words;
    };
    const Case cases[] = {
        {47617, "read 47617 times (once where the readings began, then before and after the "
                "frames of each of the 23808 USB packets of output that came after)"},
        {40, "read 40 times (before and after the frames of each of the 20 USB packets of output "
             "that came)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.readings);
        Report r;
        r.machine.rate = 48000;
        r.machine.fifoMin = 90;
        r.machine.fifoMax = 96;
        r.machine.fifoSamples = c.readings;
        const std::string text = formatReport(r);
        EXPECT_NE(text.find("fifo fill:      min 90, max 96 frames (1.9 to 2.0 ms at 48000 Hz) "
                            "waiting in the device's output buffer (its FIFO), " +
                            std::string(c.words) + " from when the device began playing on"),
                  std::string::npos)
            << text;
    }
}

// Each lost frame of the loopback against its counted causes: the server
// plug-in's underruns (their frames as its log lines give them), the host's
// dropped cycles, the device layer's late cycles and the machine's losses;
// what none covers is unexplained.
TEST(SimReport, LossCausesCountThePlugInsUnderrunFramesFromItsLines) {
    const std::string log =
        "[1.0v] DoIO In @12: UNDERRUN Attempt to read 512 frames at 9000 missed 112 BS 512 (1)\n"
        "other line\n"
        "DoIO Out 5: UNDERRUN serving 512 frames, the system needs 600 frames pos 1 writePos 2 "
        "rtsFramePosOut 3 cycle 4 (1)\n"
        "DoIO In @13: UNDERRUN Attempt to read 512 frames at 9512 missed 512 BS 512 (2)\n";
    const PlugInUnderruns u = plugInUnderruns(log);
    EXPECT_EQ(u.lines, 3u);
    EXPECT_EQ(u.inputFrames, 624u);
    EXPECT_EQ(u.outputFrames, 88u);
    EXPECT_EQ(plugInUnderruns("no underrun here\n").lines, 0u);

    Report r;
    hx::sim::loopback::Result l;
    l.heard = true;
    l.counted = 2000;
    l.silent = 624 + 88 + 10;
    l.matched = l.counted - l.silent;
    r.loopback = l;
    r.plugInInputUnderrunFrames = u.inputFrames;
    r.plugInOutputUnderrunFrames = u.outputFrames;
    r.hostDroppedFrames = 4;
    expectLines(formatReport(r),
                {"loss causes:    host cycles dropped 4 frames, plug-in underruns in 624 out 88 "
                 "frames, device layer late cycles 0 frames, rings: output behind the kernel 0, "
                 "input overwritten 0, input passed over unread (a late cycle read the newest "
                 "buffer instead) 0 frames, stream breaks (the kernel's stream restarts) none, "
                 "machine 0 frames, pacing releases 0, unexplained 6\n"});

    // A stream the kernel broke: the frames lost from the break on are its.
    r.machine.streamBreaks = 2;
    r.streamBreakFrames = 4;
    EXPECT_NE(formatReport(r).find("stream breaks (the kernel's stream restarts) 2, which "
                                   "cover the 4 frames lost from the first of them on, machine 0 "
                                   "frames, pacing releases 0, unexplained 2\n"),
              std::string::npos)
        << formatReport(r);
    // Placed where the recording was, the break covers its 4 frames once;
    // the 718 lost before it only as far as the other causes had counted
    // when the recording was there (700 of their 716), not what they count
    // later among the break's frames.
    r.causesBeforeBreakFrames = 700;
    EXPECT_NE(
        formatReport(r).find(
            "stream breaks (the kernel's stream restarts) 2, which "
            "cover the 4 frames lost from the first of them on, the other "
            "causes 700 frames before the first restart, machine 0 frames, pacing releases 0, "
            "unexplained 18\n"),
        std::string::npos)
        << formatReport(r);
    // More counted before it than was lost there covers no frame twice.
    r.causesBeforeBreakFrames = 5000;
    EXPECT_NE(formatReport(r).find(", unexplained 0\n"), std::string::npos) << formatReport(r);
    r.causesBeforeBreakFrames.reset();
    r.machine.streamBreaks = 0;
    r.streamBreakFrames = 0;

    // Seats the kernel host let go: dropped at the bound, and released
    // because their process ended holding them (killed mid-cycle).
    r.pacingReleases = 1;
    r.pacingEndedHolding = 2;
    EXPECT_NE(
        formatReport(r).find(
            "machine 0 frames, pacing releases 1 (and 2 at a process's end), unexplained 6\n"),
        std::string::npos)
        << formatReport(r);

    // On the real clock the machine stands still through host pauses: the
    // frames it never made while the IO ran are a cause of their own. The
    // plug-in finds that input unwritten: its input underruns and the
    // pauses cover the same frames, the larger count covers them.
    r.clock = Clock::Real;
    r.hostPausedFrames = 628;
    EXPECT_NE(formatReport(r).find("machine 0 frames, host pauses 628 frames, pacing releases 1 "
                                   "(and 2 at a process's end), unexplained 2\n"),
              std::string::npos)
        << formatReport(r);
    // The input no cycle read before the stop, beyond what may be on its
    // way, is shown with the rings' counts when there is any.
    r.ringInputUnreadAtStopFrames = 2;
    EXPECT_NE(formatReport(r).find(
                  "newest buffer instead) 0, unread at the stop 2 frames, stream breaks (the "
                  "kernel's stream restarts) none, machine 0 frames, host pauses 628 "
                  "frames, pacing releases 1 (and 2 at a process's end), "
                  "unexplained 0\n"),
              std::string::npos)
        << formatReport(r);
    // The output the kernel mixed before the layer wrote it that no ring
    // look saw behind: a cause of its own, counted once with the rest.
    r.ringInputUnreadAtStopFrames = 0;
    r.ringMixedUnwrittenFrames = 1;
    EXPECT_NE(formatReport(r).find("input overwritten 0, input passed over unread (a late cycle "
                                   "read the newest buffer instead) 0, mixed before written 1 "
                                   "frames, stream breaks (the kernel's "
                                   "stream restarts) none, "),
              std::string::npos)
        << formatReport(r);
    EXPECT_NE(formatReport(r).find("pacing releases 1 (and 2 at a process's end), unexplained 1\n"),
              std::string::npos)
        << formatReport(r);
    r.ringMixedUnwrittenFrames = 0;
    // Whose seats they were: the kernel host's log names each process.
    r.kernelHostLog = "/root/var/log/hxsim-kernel-host.log";
    expectLines(formatReport(r), {"kernel host log: /root/var/log/hxsim-kernel-host.log\n"});
}

// The unexplained frames the report's loss causes line gives.
uint64_t unexplainedIn(const std::string& report) {
    const size_t at = report.find(", unexplained ");
    if (at == std::string::npos) return UINT64_MAX;
    return std::stoull(report.substr(at + std::strlen(", unexplained ")));
}

// A row of a causes table: the counts a report holds, the frames its
// loopback lost (silent, or differing where a shift follows) and the frames
// no cause may cover.
struct CauseRow {
    const char* name;
    std::function<void(Report&)> causes;
    uint64_t lost;
    uint64_t unexplained;
};

// Each row's report, its causes line and its cover read the row's
// unexplained frames.
void expectUnexplained(const std::vector<CauseRow>& rows, bool differing) {
    for (const CauseRow& row : rows) {
        Report r;
        hx::sim::loopback::Result l;
        l.heard = true;
        l.counted = 100000;
        (differing ? l.differing : l.silent) = row.lost;
        l.matched = l.counted - row.lost;
        r.loopback = l;
        row.causes(r);
        const std::string text = formatReport(r);
        EXPECT_EQ(unexplainedIn(text), row.unexplained) << row.name << "\n" << text;
        EXPECT_EQ(coveredLostFrames(r, row.lost), row.lost - row.unexplained) << row.name;
    }
}

// The loss causes line covers each lost frame at most once. Counts that can
// lose the same frames of the recording cover the larger of them, never
// their sum: the machine's output and capture losses (a bus that missed
// packets loses both up to where it serves again, and the output comes
// back at the machine time it played), the server plug-in's input
// underruns and the input the machine never made or never sent, the device
// layer's late cycles and what the rings show of the same stall. Counts
// that lose different frames add up (a host pause moves the machine's
// frame clock on: its frames are none the FIFO or capture lost). In every
// row one frame was lost to no cause: it must read unexplained 1 (where
// the overlapping counts were summed, it read 0). The last rows show the
// larger count covering all its pair lost.
TEST(SimReport, LossCausesCoverEachLostFrameOnce) {
    using hx::harness::HarnessReport;
    const std::vector<CauseRow> rows = {
        {"FIFO underruns and capture losses over the same stretch",
         [](Report& r) {
             r.machine.fifoUnderrunFrames = 2400;
             r.machine.inFramesLost = 2400;
         },
         2401, 1},
        {"FIFO overruns, dropped and repeated frames against capture losses",
         [](Report& r) {
             r.machine.fifoOverrunFrames = 100;
             r.machine.framesDropped = 1;
             r.machine.framesRepeated = 1;
             r.machine.inFramesLost = 60;
         },
         103, 1},
        {"the FIFO run dry after a stream's last packet, with capture losses",
         [](Report& r) {
             r.machine.fifoDryAtEndFrames = 88;
             r.machine.inFramesLost = 40;
         },
         89, 1},
        {"plug-in input underruns over the machine's FIFO losses",
         [](Report& r) {
             r.plugInInputUnderrunFrames = 512;
             r.machine.fifoUnderrunFrames = 512;
         },
         513, 1},
        {"plug-in input underruns over capture losses",
         [](Report& r) {
             r.plugInInputUnderrunFrames = 300;
             r.machine.inFramesLost = 300;
         },
         301, 1},
        {"host pauses over plug-in input underruns",
         [](Report& r) {
             r.clock = Clock::Real;
             r.hostPausedFrames = 700;
             r.plugInInputUnderrunFrames = 700;
         },
         701, 1},
        {"plug-in input underruns over host pauses and capture losses together",
         [](Report& r) {
             r.clock = Clock::Real;
             r.hostPausedFrames = 400;
             r.machine.inFramesLost = 300;
             r.machine.fifoUnderrunFrames = 200;
             r.plugInInputUnderrunFrames = 700;
         },
         701, 1},
        {"host pauses over the server's IO behind the clock at the stop",
         [](Report& r) {
             r.clock = Clock::Real;
             r.hostPausedFrames = 1000;
             r.ioBehindAtStopFrames = 1000;
         },
         1001, 1},
        {"host pauses over the IO behind the clock and the input underruns together",
         [](Report& r) {
             r.clock = Clock::Real;
             r.hostPausedFrames = 900;
             r.machine.fifoUnderrunFrames = 100;
             r.ioBehindAtStopFrames = 400;
             r.plugInInputUnderrunFrames = 500;
         },
         1001, 1},
        {"the IO behind the clock and the input underruns together over host pauses",
         [](Report& r) {
             r.clock = Clock::Real;
             r.hostPausedFrames = 300;
             r.ioBehindAtStopFrames = 400;
             r.plugInInputUnderrunFrames = 600;
         },
         1001, 1},
        {"the device layer's late cycles over the output the rings show behind",
         [](Report& r) {
             r.layerLateFrames = 256;
             r.ringOutputBehindFrames = 256;
         },
         257, 1},
        {"late cycles over input the rings show overwritten and passed over",
         [](Report& r) {
             r.layerLateFrames = 512;
             r.ringInputOverwrittenFrames = 300;
             r.ringInputPassedOverFrames = 212;
         },
         513, 1},
        // Different frames: each count its own.
        {"host pauses beside FIFO losses",
         [](Report& r) {
             r.clock = Clock::Real;
             r.hostPausedFrames = 1000;
             r.machine.fifoUnderrunFrames = 1000;
         },
         2001, 1},
        {"the server's IO behind the clock at the stop beside its input underruns",
         [](Report& r) {
             r.ioBehindAtStopFrames = 386;
             r.plugInInputUnderrunFrames = 700;
         },
         1087, 1},
        {"plug-in output underruns beside its input underruns and the host's drops",
         [](Report& r) {
             r.plugInOutputUnderrunFrames = 300;
             r.plugInInputUnderrunFrames = 200;
             r.hostDroppedFrames = 512;
         },
         1013, 1},
        {"the host's dropped cycles beside the machine's losses",
         [](Report& r) {
             r.hostDroppedFrames = 512;
             r.machine.fifoUnderrunFrames = 100;
         },
         613, 1},
        {"the rings' own counts",
         [](Report& r) {
             r.ringOutputBehindFrames = 100;
             r.ringInputOverwrittenFrames = 100;
             r.ringInputUnreadAtStopFrames = 50;
         },
         251, 1},
        {"OUT frames sent before the kernel wrote them beside the rings' counts",
         [](Report& r) {
             r.ringOutputBehindFrames = 2864;
             r.ringMixedUnwrittenFrames = 80;
             r.machine.outWrittenLateFrames = 6;
         },
         2950, 0},
        {"OUT frames sent before the kernel wrote them beside the machine's losses",
         [](Report& r) {
             r.machine.fifoUnderrunFrames = 100;
             r.machine.inFramesLost = 100;
             r.machine.outWrittenLateFrames = 12;
         },
         113, 1},
        {"the machine's edge beside the device layer's IO thread",
         [](Report& r) {
             r.machine.inFramesLost = 100;
             r.layerLateFrames = 256;
         },
         357, 1},
        {"the larger of overlapping counts covers all they lost",
         [](Report& r) {
             r.machine.fifoUnderrunFrames = 2400;
             r.machine.inFramesLost = 2000;
             r.plugInInputUnderrunFrames = 1200;
         },
         2400, 0},
        {"no count covers more than was lost",
         [](Report& r) {
             r.hostDroppedFrames = 5000;
             r.layerLateFrames = 5000;
         },
         100, 0},
    };
    expectUnexplained(rows, false);
}

// The server road's real-clock stall on a loaded host (a 2-processor run
// under the sanitizers): the machine stood still through its pauses and the
// host's IO cycles, which go by the device's time stamps, stood still with
// it, so at the stop they were behind the run's clock, and the frames the
// run asked for that no cycle reached came back missing, not as input the
// plug-in found unwritten. Without that count 6,017 of the run's lost
// frames were under no cause; with it every one is, counted once: the IO's
// side (input underruns and the frames behind) is the larger against the
// machine's (its losses and the pauses), not added to it.
TEST(SimReport, TheServersIOBehindTheClockAtTheStopCoversTheFramesNoCycleReached) {
    Report r;
    hx::sim::loopback::Result l;
    l.heard = true;
    l.counted = 89248;
    l.silent = 64980;
    l.missing = 7811;
    l.matched = l.counted - l.silent - l.missing;
    r.loopback = l;
    r.clock = Clock::Real;
    r.hostDroppedFrames = 3072;
    r.plugInInputUnderrunFrames = 63444;
    r.machine.fifoUnderrunFrames = 102;
    r.machine.outWrittenLateFrames = 258;
    r.hostPausedFrames = 17863;
    EXPECT_EQ(unexplainedIn(formatReport(r)), 6017u) << formatReport(r);
    r.ioBehindAtStopFrames = 7811;
    const std::string text = formatReport(r);
    EXPECT_NE(text.find("plug-in underruns in 63444 out 0 frames, IO behind the clock at the stop "
                        "7811 frames, device layer late cycles 0 frames, "),
              std::string::npos)
        << text;
    EXPECT_EQ(unexplainedIn(text), 0u) << text;
    EXPECT_EQ(coveredLostFrames(r, l.lost()), l.lost());
    // 63,444 + 7,811 over 102 + 17,863, and the drops and the output sent
    // before it was written beside them: one frame more lost is unexplained.
    EXPECT_EQ(coveredFrames(lossCauseCounts(r)), 74585u);
    r.loopback->missing = 7811 + 1794;
    r.loopback->matched -= 1794;
    EXPECT_EQ(unexplainedIn(formatReport(r)), 0u);
    r.loopback->missing += 1;
    r.loopback->matched -= 1;
    EXPECT_EQ(unexplainedIn(formatReport(r)), 1u) << formatReport(r);
}

// The machine's losses placed where the recording was at the last look
// before its counters moved: every frame lost from there on is theirs (a
// FIFO run dry shifts the stream, every later frame differs); the frames
// before it only as far as the other causes had counted at that look, not
// the machine's totals, nor what the others count later.
TEST(SimReport, TheMachinesLossCoversFromWhereItIsPlacedAndTheOtherCausesBeforeIt) {
    const std::vector<CauseRow> rows = {
        {"the loss's frames and the causes' before it",
         [](Report& r) {
             r.machineLossFrames = 900;
             r.causesBeforeMachineLossFrames = 100;
         },
         1000, 0},
        {"one frame lost before it to no cause",
         [](Report& r) {
             r.machineLossFrames = 900;
             r.causesBeforeMachineLossFrames = 99;
         },
         1000, 1},
        {"the machine's totals do not reach before its place",
         [](Report& r) {
             r.machine.fifoUnderrunFrames = 5000;
             r.machine.inFramesLost = 5000;
             r.machineLossFrames = 900;
             r.causesBeforeMachineLossFrames = 0;
         },
         1000, 100},
        {"nor what the other causes counted after it",
         [](Report& r) {
             r.clock = Clock::Real;
             r.hostPausedFrames = 3000;
             r.ringOutputBehindFrames = 3000;
             r.machineLossFrames = 900;
             r.causesBeforeMachineLossFrames = 60;
         },
         1000, 40},
        {"more counted before it than was lost there covers no frame twice",
         [](Report& r) {
             r.machineLossFrames = 900;
             r.causesBeforeMachineLossFrames = 5000;
         },
         1000, 0},
        {"a break heard before the loss: the earlier place covers",
         [](Report& r) {
             r.machine.streamBreaks = 1;
             r.streamBreakFrames = 990;
             r.causesBeforeBreakFrames = 10;
             r.machineLossFrames = 500;
             r.causesBeforeMachineLossFrames = 10;
         },
         1000, 0},
        {"a loss before the break: the earlier place covers, the break among its frames",
         [](Report& r) {
             r.machine.streamBreaks = 1;
             r.streamBreakFrames = 500;
             r.causesBeforeBreakFrames = 20;
             r.machineLossFrames = 980;
             r.causesBeforeMachineLossFrames = 19;
         },
         1000, 1},
    };
    expectUnexplained(rows, true);
    // On the causes line, in the break's style, after the machine's total.
    Report r;
    hx::sim::loopback::Result l;
    l.heard = true;
    l.counted = 2000;
    l.differing = 1000;
    l.matched = 1000;
    r.loopback = l;
    r.machine.fifoUnderrunFrames = 5000;
    r.machineLossFrames = 900;
    r.causesBeforeMachineLossFrames = 99;
    EXPECT_NE(
        formatReport(r).find("machine 5000 frames: 900 frames from the first on, the other "
                             "causes 99 frames before it, pacing releases 0, unexplained 1\n"),
        std::string::npos)
        << formatReport(r);
}

// The count a heard break takes for the frames lost before it follows the
// same rule: the roads read the machine's facts and their own counts into
// it at each look.
TEST(SimReport, TheCausesAHeardBreakTakesCoverEachFrameOnce) {
    hx::harness::DeviceFacts f;
    f.fifoUnderrunFrames = 2000;
    f.fifoOverrunFrames = 400;
    f.inFramesLost = 2300;
    LossCauseCounts c = machineCauseCounts(f);
    EXPECT_EQ(c.machineOutput, 2400u);
    EXPECT_EQ(c.machineCapture, 2300u);
    EXPECT_EQ(coveredFrames(c), 2400u);
    c.hostPaused = 600; // frames the machine never made: others
    EXPECT_EQ(coveredFrames(c), 3000u);
    c.plugInInput = 2900; // the input those left unwritten
    EXPECT_EQ(coveredFrames(c), 3000u);
    c.plugInInput = 3100;
    EXPECT_EQ(coveredFrames(c), 3100u);
    c.plugInOutput = 100; // output the kernel mixed unwritten
    EXPECT_EQ(coveredFrames(c), 3200u);
    c.hostDropped = 512;
    EXPECT_EQ(coveredFrames(c), 3712u);
    c.layerLate = 256;
    c.rings = 300;
    EXPECT_EQ(coveredFrames(c), 4012u);
}

// Where a heard break's frames begin: back to the start of the unbroken
// stretch of lost frames that runs through its placement (an outage that
// reached the recording before the look that heard the break), else where
// it was placed. Each row: the recording's frames ('.' matched, 'x' lost,
// ' ' before the first signal), where the look placed the break, where its
// frames begin.
TEST(SimReport, AHeardBreakBeginsWhereTheOutageThroughItBegins) {
    struct Row {
        const char* name;
        const char* frames;
        size_t placed;
        size_t begins;
    };
    const Row rows[] = {
        {"the outage reached the recording before the look", "....xxxxxxxx", 8, 4},
        {"the frame at the placement came back", "....xxxx.xxx", 8, 8},
        {"an earlier loss parted from it by a matched frame", "..xx.xxxxxxx", 8, 5},
        {"lost from the first signal on", "  xxxxxxxxxx", 6, 2},
        {"the outage begins at the placement", "........xxxx", 8, 8},
        {"at the recording's last frame", "........xxxx", 11, 11},
        {"at the recording's first frame", "xxxxxxxxxxxx", 0, 0},
    };
    for (const Row& row : rows) {
        const std::string frames = row.frames;
        size_t calls = 0;
        auto lostBefore = [&](size_t k) {
            ++calls;
            EXPECT_LT(k, frames.size()) << row.name << ": the whole recording was asked for";
            return uint64_t(std::count(frames.begin(), frames.begin() + std::ptrdiff_t(k), 'x'));
        };
        EXPECT_EQ(breakBegins(row.placed, frames.size(), lostBefore), row.begins) << row.name;
        EXPECT_LE(calls, 8u) << row.name << ": the search classifies the recording a few times";
    }
}

// With the break's frames moved back over the outage, the frames before it
// keep only their own losses: each lost frame is covered once, and what
// no cause counted before the break stays unexplained.
TEST(SimReport, AnOutageRunningIntoABreakIsTheBreaksOnce) {
    // 12 lost before the placement: 4 (counted by a host pause) apart,
    // then 8 of the outage that ran into the break; 100 lost after it.
    const std::string frames = "..xxxx....xxxxxxxx" + std::string(100, 'x') + "....";
    auto lostBefore = [&](size_t k) {
        return uint64_t(std::count(frames.begin(), frames.begin() + std::ptrdiff_t(k), 'x'));
    };
    const size_t begins = breakBegins(18, frames.size(), lostBefore);
    ASSERT_EQ(begins, 10u);
    const uint64_t lost = lostBefore(frames.size());
    Report r;
    r.streamBreakFrames = lost - lostBefore(begins);
    r.causesBeforeBreakFrames = 4; // the pause, as the look read it
    EXPECT_EQ(coveredLostFrames(r, lost), lost);
    r.causesBeforeBreakFrames = 3; // one frame no cause counted
    EXPECT_EQ(coveredLostFrames(r, lost), lost - 1);
    r.causesBeforeBreakFrames = 50; // never more than the frames before it
    EXPECT_EQ(coveredLostFrames(r, lost), lost);
}

// The FIFO run dry after the host's last packet of a stream (the stream
// being stopped, its capture outlasting its output) is no loss of the
// machine's: a run with it and nothing lost passes. It stays a cause for
// silence a recording hears where a stream ends.
TEST(SimReport, TheFifoRunDryAtAStreamsEndIsACauseButNoLoss) {
    Report r;
    r.machine.fifoDryAtEndFrames = 88;
    EXPECT_EQ(lostFrames(r), 0u);
    EXPECT_EQ(lossCauseCounts(r).machineOutput, 88u);
    hx::harness::DeviceFacts f;
    f.fifoDryAtEndFrames = 88;
    f.fifoUnderrunFrames = 12;
    EXPECT_EQ(machineCauseCounts(f).machineOutput, 100u);
    r.machine.fifoUnderrunFrames = 12;
    EXPECT_EQ(lostFrames(r), 12u);
}

namespace {

// An input ring of 4,096 frames and a running output ring, as words.
struct WatchedRings {
    std::vector<uint8_t> inBytes = std::vector<uint8_t>(sizeof(AudioSM));
    std::vector<uint8_t> outBytes = std::vector<uint8_t>(sizeof(AudioSM));
    AudioSM* in = reinterpret_cast<AudioSM*>(inBytes.data());
    AudioSM* out = reinterpret_cast<AudioSM*>(outBytes.data());
    WatchedRings() {
        set(in, offsetof(AudioSM, mMaxFrames), 4096);
        audiosm::store32(reinterpret_cast<char*>(out) + offsetof(AudioSM, mAttachState), 1);
    }
    static void set(AudioSM* ring, size_t offset, uint64_t v) {
        audiosm::store64(reinterpret_cast<char*>(ring) + offset, v);
    }
};

} // namespace

// The rings as the harness sees them: the kernel's output position past the
// client ring's written end counts the frames it reached first, the input
// position more than a ring ahead of the client's counts the frames
// overwritten; each frame once, however often it is looked at; a ring not
// running counts nothing.
TEST(RingWatch, CountsOutputBehindAndInputOverwrittenOnce) {
    WatchedRings rings;
    AudioSM* in = rings.in;
    AudioSM* out = rings.out;
    auto set = &WatchedRings::set;
    struct Step {
        uint64_t kernelOut, framePos, writeOffset, clientRead, inPos;
        uint64_t behind, overwritten;
    };
    const Step steps[] = {
        {1000, 1000, 64, 1000, 1200, 0, 0},                // in time both ways
        {1100, 1000, 64, 1000, 1200, 36, 0},               // the kernel 36 past the written end
        {1100, 1000, 64, 1000, 1200, 36, 0},               // looked at again: once
        {1200, 1000, 64, 1000, 1200, 136, 0},              // 100 more
        {1300, 1300, 64, 1000, 1000 + 4096 + 50, 136, 50}, // written again; 50 overwritten
        {1400, 1400, 64, 1000, 1000 + 4096 + 50, 136, 50}, // looked at again: once
    };
    hx::sim::RingWatch watch;
    for (const Step& s : steps) {
        set(out, offsetof(AudioSM, mKernelOutFramePos), s.kernelOut);
        set(out, offsetof(AudioSM, mFramePos), s.framePos);
        set(out, offsetof(AudioSM, mWriteOffset), s.writeOffset);
        set(out, offsetof(AudioSM, mClientFramePos), s.clientRead);
        set(in, offsetof(AudioSM, mFramePos), s.inPos);
        watch.look(in, out);
        EXPECT_EQ(watch.outputBehindFrames, s.behind) << "kernel at " << s.kernelOut;
        EXPECT_EQ(watch.inputOverwrittenFrames, s.overwritten) << "input at " << s.inPos;
    }
    // Not running: nothing is looked at.
    audiosm::store32(reinterpret_cast<char*>(out) + offsetof(AudioSM, mAttachState), 0);
    set(out, offsetof(AudioSM, mKernelOutFramePos), 5000);
    watch.look(in, out);
    EXPECT_EQ(watch.outputBehindFrames, 136u);
}

// A layer that fell more than a ring behind reads again from the newest
// buffer: its read position moves on by more than the buffer the cycle
// reads, and what lies between (less what was already counted overwritten)
// was passed over unread, counted once; a cycle that reads its buffer
// counts nothing, nor one whose frames are not known.
TEST(RingWatch, CountsInputPassedOverOnceWhenTheLayerReadsAgainFromTheNewestBuffer) {
    WatchedRings rings;
    AudioSM* in = rings.in;
    AudioSM* out = rings.out;
    auto set = &WatchedRings::set;
    // The output written 600 ahead of the read position, the kernel 200
    // behind its written end while in time.
    struct Step {
        uint64_t clientRead, inPos, kernelOut;
        uint32_t cycleFrames;
        uint64_t overwritten, passedOver, behind;
    };
    const Step steps[] = {
        {1256, 1300, 1656, 256, 0, 0, 0},                // the first look
        {1512, 1600, 1912, 256, 0, 0, 0},                // one buffer on
        {1512, 1512 + 4096 + 100, 2112, 256, 100, 0, 0}, // stalled: 100 overwritten
        // Read again at 8744, the output moved on as far: 1612..8744 passed
        // over (1512..1612 was counted overwritten), and the kernel reached
        // 9000 of an output written to 2112 at the last look.
        {9000, 9100, 9000, 256, 100, 7132, 6888},
        {9000, 9100, 9000, 256, 100, 7132, 6888},  // looked at again: once
        {9256, 9300, 9656, 256, 100, 7132, 6888},  // one buffer on
        {20000, 20100, 20400, 0, 100, 7132, 6888}, // frames not known: nothing counted
    };
    hx::sim::RingWatch watch;
    for (const Step& s : steps) {
        set(out, offsetof(AudioSM, mKernelOutFramePos), s.kernelOut);
        set(out, offsetof(AudioSM, mFramePos), s.clientRead + 600);
        set(out, offsetof(AudioSM, mClientFramePos), s.clientRead);
        set(in, offsetof(AudioSM, mFramePos), s.inPos);
        watch.look(in, out, s.cycleFrames);
        EXPECT_EQ(watch.inputOverwrittenFrames, s.overwritten) << "read at " << s.clientRead;
        EXPECT_EQ(watch.inputPassedOverFrames, s.passedOver) << "read at " << s.clientRead;
        EXPECT_EQ(watch.outputBehindFrames, s.behind) << "read at " << s.clientRead;
    }
}

// Where the run stops the IO, the input the kernel wrote that no cycle had
// read is counted beyond what the run lets be on its way: a layer still
// catching up after a stall (its read position behind the input's end by
// less than a ring, so no look counted it overwritten or passed over) had
// those frames missing from its recording. What a look counted already is
// not counted again; a run whose IO never ran a look counts nothing.
TEST(RingWatch, CountsTheInputNoCycleReadByTheStopBeyondWhatIsOnItsWay) {
    struct Case {
        const char* name;
        uint64_t readAtLook, inAtLook, readAtStop, inAtStop, writeOffset, onTheirWay;
        uint64_t unread;
    } cases[] = {
        {"in time", 1000, 1256, 2000, 2256, 0, 300, 0},
        {"within what is on its way", 1000, 1256, 2000, 2300, 0, 300, 0},
        // 3000 frames behind an input end of 5000 + 64, 300 on their way.
        {"catching up after a stall", 1000, 1256, 2000, 5000, 64, 300, 2764},
        // Overwritten at the look: 1000..(9000 - 4096) counted there.
        {"overwritten before", 1000, 9000, 1000, 9000, 0, 300, 3796},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WatchedRings rings;
        auto set = &WatchedRings::set;
        hx::sim::RingWatch watch;
        watch.lookAtStop(rings.in, rings.out, c.onTheirWay); // no look yet: nothing
        EXPECT_EQ(watch.inputUnreadAtStopFrames, 0u);
        set(rings.out, offsetof(AudioSM, mFramePos), c.readAtLook + 600);
        set(rings.out, offsetof(AudioSM, mKernelOutFramePos), c.readAtLook + 400);
        set(rings.out, offsetof(AudioSM, mClientFramePos), c.readAtLook);
        set(rings.in, offsetof(AudioSM, mFramePos), c.inAtLook);
        watch.look(rings.in, rings.out);
        set(rings.out, offsetof(AudioSM, mClientFramePos), c.readAtStop);
        set(rings.in, offsetof(AudioSM, mFramePos), c.inAtStop);
        set(rings.in, offsetof(AudioSM, mWriteOffset), c.writeOffset);
        watch.lookAtStop(rings.in, rings.out, c.onTheirWay);
        EXPECT_EQ(watch.inputUnreadAtStopFrames, c.unread);
    }
}

TEST(SimProgress, ShortOrQuietRunsShowNothing) {
    for (auto [seconds, enabled] : {std::pair{1.0, true}, std::pair{60.0, false}})
        EXPECT_EQ(progressText(seconds, enabled, false, 10).size(), 0u);
}

TEST(SimProgress, LongRunsShowEachTenthOnceOrEachSecondInPlace) {
    std::string text = progressText(10.0, true, false, 100);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 10) << text;
    EXPECT_NE(text.find("streaming 100% (10.0 s of 10 s)\n"), std::string::npos) << text;

    text = progressText(6.0, true, true, 60);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\r'), 6) << text;
    EXPECT_TRUE(text.ends_with("\rstreaming 6 s of 6 s\n")) << text;
}

// The kernel's own count of output it mixed past the layer's written end
// covers the frames the looks saw behind and those mixed inside a service
// after the position the kernel had published: the latter count as mixed
// before written, so the two causes together are the kernel's count, each
// frame once (and so while the IO runs); no more than the kernel mixed
// counts as output behind. Counted between the start and the stop only; a count that
// went back (another machine) counts nothing.
TEST(RingWatch, TheKernelsCountOfOutputMixedBeforeItWasWrittenAddsWhatNoLookSaw) {
    struct Case {
        const char* name;
        uint64_t atStart, atStop, behindSeen; // behindSeen: the kernel 1000 + it at the look
        uint64_t behind, mixedUnwritten;
    } cases[] = {
        {"in time", 500, 500, 0, 0, 0},
        // A stalled layer: the look saw 2,144 behind, the kernel mixed 96
        // more of the window the layer wrote as the service ran.
        {"stall", 500, 500 + 2144 + 96, 2144, 2144, 96},
        // Only inside a service: no look saw any behind.
        {"inside a service", 0, 48, 0, 0, 48},
        {"all seen by the looks", 7, 7 + 300, 300, 300, 0},
        // A position the kernel published before it mixed there (the
        // machine stood still): what it mixed bounds the looks' count.
        {"the looks saw more than the kernel mixed", 0, 100, 300, 100, 0},
        {"a count that went back", 900, 100, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WatchedRings rings;
        auto set = &WatchedRings::set;
        hx::sim::RingWatch watch;
        watch.kernelCountAtStart(c.atStart);
        set(rings.out, offsetof(AudioSM, mFramePos), 1000);
        set(rings.out, offsetof(AudioSM, mKernelOutFramePos), 900);
        watch.look(rings.in, rings.out); // the first look
        set(rings.out, offsetof(AudioSM, mKernelOutFramePos), 1000 + c.behindSeen);
        watch.look(rings.in, rings.out);
        // As another thread reads them while the IO runs (a stream break's
        // placing): the same frames, each once.
        EXPECT_EQ(watch.countedSoFar(c.atStop), c.behind + c.mixedUnwritten);
        watch.kernelCountAtStop(c.atStop);
        EXPECT_EQ(watch.outputBehindFrames, c.behind);
        EXPECT_EQ(watch.mixedUnwrittenFrames, c.mixedUnwritten);
    }
    // No count at the start: nothing.
    hx::sim::RingWatch watch;
    watch.kernelCountAtStop(1000);
    EXPECT_EQ(watch.mixedUnwrittenFrames, 0u);
}
