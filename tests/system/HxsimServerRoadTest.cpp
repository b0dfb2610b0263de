// hxsim's default road, the audio server host on the server plug-in, run as
// a user runs it: exit code, what the host read, the cycles and frames, the
// bit-exact loopback of the float client, and the recording.
#include "tests/system/HxsimRun.h"

#include "platform/base/testing/TempRoot.h"
#include "sim/LoopbackCheck.h"
#include "sim/LossCover.h"
#include "sim/SimServerInput.h"
#include "sim/SimServerRestarts.h"
#include "sim/WavReader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace hx::test::hxsim;

struct Case {
    const char* args;
    unsigned rate;
    unsigned framesPerCycle;
    const char* latency; // 'ltnc' of both scopes as the plug-in computes them
    const char* safety;  // 'saft' likewise
};

// The report's probe line ("words count (name), ...") as a map by name.
std::map<std::string, unsigned long long> probeCounts(const std::string& line) {
    std::map<std::string, unsigned long long> counts;
    std::istringstream in(line);
    std::string item;
    while (std::getline(in, item, ',')) {
        const size_t open = item.rfind(" (");
        const size_t close = item.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close < open) continue;
        const size_t number = item.rfind(' ', open - 1);
        if (number == std::string::npos) continue;
        counts[item.substr(open + 2, close - open - 2)] =
            leadingNumber(item.substr(number + 1, open - number - 1));
    }
    return counts;
}

// Every probe point of the plug-in is listed; the input and output monitors
// fire once per IO cycle, the latency and zero-stamp monitors at least once.
void expectProbes(const std::string& line, unsigned long long cycles) {
    const auto counts = probeCounts(line);
    for (const char* name :
         {"latencyMonitor", "zeroTimeStampMonitor", "inputMonitor", "outputMonitor",
          "inputOverloadMonitor", "driftCorrectionMonitor", "lrMonitor"})
        EXPECT_EQ(counts.count(name), 1u) << name << " missing: " << line;
    if (counts.size() != 7) return;
    EXPECT_EQ(counts.at("inputMonitor"), cycles) << line;
    EXPECT_EQ(counts.at("outputMonitor"), cycles) << line;
    EXPECT_GE(counts.at("zeroTimeStampMonitor"), 1u) << line;
    EXPECT_GE(counts.at("latencyMonitor"), 1u) << line;
}

// The state changes the kernel sent: 52 after the client's request 1, and
// never the sleep's 13 on a run without one.
void expectStateChanges(const std::string& line, bool slept) {
    const std::string codes = " " + line + " ";
    EXPECT_NE(codes.find(" 52 "), std::string::npos) << line;
    EXPECT_EQ(codes.find(" 13 ") != std::string::npos, slept) << line;
}

// The report's state-change line: one glance long, its counts by name
// adding up to the changes the driver log lists, the total first; each
// kind named, on the line and in the log.
// A run of many kinds may count the last ones together ("N more of K
// other kinds", named in the log); `allOnTheLine` says it must not.
void expectStateChangeLine(const std::string& line, const std::string& logged,
                           const std::string& log, bool allOnTheLine = true) {
    if (allOnTheLine)
        EXPECT_EQ(line.find(" more of "), std::string::npos) << "a kind left unnamed: " << line;
    EXPECT_EQ(line.find("unnamed"), std::string::npos) << line;
    const size_t list = log.find("the state changes the kernel sent its clients, ");
    ASSERT_NE(list, std::string::npos);
    EXPECT_EQ(log.substr(list, log.find('\n', list) - list).find("unnamed ["), std::string::npos)
        << "a code without a name in the driver log";
    EXPECT_LT(line.size() + 16, 200u) << line;
    std::istringstream words(logged);
    unsigned long long listed = 0;
    for (std::string w; words >> w;)
        ++listed;
    ASSERT_GT(listed, 0u) << "no state changes in the driver log";
    EXPECT_EQ(leadingNumber(line), listed) << line;
    // "N: name count, name count, ..." up to the note on the log.
    unsigned long long counted = 0;
    std::istringstream items(line.substr(line.find(": ") + 2));
    // Each kind's count is its item's last number; the kinds that did not
    // fit are counted together ("N more of K kinds").
    for (std::string item; std::getline(items, item, ',');) {
        const size_t more = item.find(" more of ");
        counted += more != std::string::npos ? leadingNumber(item.substr(1))
                                             : std::stoull(item.substr(item.rfind(' ') + 1));
    }
    EXPECT_EQ(counted, listed) << line;
}

// The recording: 24-bit stereo at the rate, as many frames as the report's
// line says.
void expectRecording(const std::string& root, const std::string& line, unsigned rate) {
    hx::sim::WavSound wav;
    std::string error;
    ASSERT_TRUE(hx::sim::readWav(root + "/Users/Shared/hxsim/loopback.wav", wav, error)) << error;
    EXPECT_EQ(wav.rate, rate);
    EXPECT_EQ(wav.channels, 2u);
    EXPECT_EQ(wav.bits, 24u);
    EXPECT_NE(line.find("(" + std::to_string(wav.frames()) + " frames"), std::string::npos) << line;
}

TEST(HxsimServerRoad, TheDefaultRoadPlaysAFloatClientBitExact) {
    const Case cases[] = {
        {"--virtual-clock --seconds 1", 48000, 512, "in 192, out 629 frames",
         "in 209, out 48 frames"},
        {"--road server --virtual-clock --seconds 1 --rate 192000", 192000, 512,
         "in 365, out 514 frames", "in 814, out 192 frames"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        hx::test::TempRoot root;
        const CommandRun run = runCommand(hxsimAsGiven(root.path(), c.args));
        ASSERT_EQ(run.status, 0) << run.out;
        auto f = fields(run.out);
        const std::string rate = std::to_string(c.rate);
        EXPECT_EQ(f["server plug-in"], "loaded") << run.out;
        EXPECT_EQ(f["server device"].rfind("object ID ", 0), 0u) << run.out;
        EXPECT_GT(leadingNumber(f["server device"].substr(10)), 0u) << run.out;
        EXPECT_EQ(f["server name"].rfind("\"HX-5100", 0), 0u) << run.out;
        EXPECT_GT(f["server uid"].size(), 2u) << run.out;
        EXPECT_EQ(f["server rate"], rate + " Hz; asked through the rate property 'nsrt': accepted")
            << run.out;
        EXPECT_EQ(f["server routing"], "asked through the routing property 'QnRM': accepted")
            << run.out;
        for (const char* key : {"server pft in", "server pft out"})
            EXPECT_EQ(f[key].rfind(rate + " Hz, signed integer (flags 0x4), ", 0), 0u)
                << key << ": " << f[key];
        EXPECT_EQ(f["server ltnc"].rfind(std::string(c.latency) + " (", 0), 0u) << run.out;
        EXPECT_EQ(f["server saft"].rfind(std::string(c.safety) + " (", 0), 0u) << run.out;
        EXPECT_EQ(f["server ring"].rfind("65536 frames (", 0), 0u) << run.out;
        // One cycle per 512 frames of the second, each way.
        const std::string io = f["server io"];
        const unsigned long long cycles = leadingNumber(io);
        EXPECT_GE(cycles, c.rate / c.framesPerCycle * 9 / 10) << io;
        const std::string frames = std::to_string(cycles * c.framesPerCycle);
        EXPECT_NE(io.find(", " + frames + " frames out, " + frames + " frames in"),
                  std::string::npos)
            << io;
        EXPECT_EQ(f["server timing"].rfind("0 stamp errors, 0 drops, 0 canary hits (", 0), 0u)
            << run.out;
        expectProbes(f["server probes"], cycles);
        EXPECT_EQ(f["server power"].rfind("none (", 0), 0u) << run.out;
        expectStateChanges(stateChangeCodes(root.path()), false);
        expectStateChangeLine(f["state changes"], stateChangeCodes(root.path()),
                              fileText(root.path() + "/var/log/hxsim.log"));
        EXPECT_EQ(f.count("wake stream"), 0u) << run.out;
        // The system's own suffixes, said in words.
        EXPECT_NE(f["server name"].find(" (Core Audio)\" (the name programs see in their device "
                                        "lists: "),
                  std::string::npos)
            << f["server name"];
        // The DJ programs' exception, worded as the HAL road words its own.
        EXPECT_NE(f["server name"].find("for every program but three DJ programs, which see "
                                        "\"_CoreAudio\" in its place;"),
                  std::string::npos)
            << f["server name"];
        // No restart here: the asked frames count from the first cycle.
        EXPECT_EQ(loopbackArithmetic(f["loopback"], leadingNumber(f["frames in"]),
                                     leadingNumber(f["latency"]), 1),
                  "")
            << f["loopback"];
        // The input latency on its way at the stop is the plug-in's latency
        // and safety offset, each the figure its own line shows.
        const unsigned long long inLatency = leadingNumber(f["server ltnc"].substr(3));
        const unsigned long long inSafety = leadingNumber(f["server saft"].substr(3));
        EXPECT_NE(f["loopback"].find("(the input latency " + std::to_string(inLatency + inSafety) +
                                     " as the host counts it: the plug-in's " +
                                     std::to_string(inLatency) + " + its safety offset " +
                                     std::to_string(inSafety) + " + two cycles of "),
                  std::string::npos)
            << f["loopback"] << "\n"
            << f["server ltnc"] << "\n"
            << f["server saft"];
        EXPECT_NE(f["loss causes"].find("stream breaks (the kernel's stream restarts) none, "),
                  std::string::npos)
            << f["loss causes"];
        EXPECT_NE(f["server uid"].find("_CA\" (the kernel driver's unique ID of the device"),
                  std::string::npos)
            << f["server uid"];
        // The configuration changes before and while the IO ran add up; no
        // restart, so none while it ran and nothing mixed past the written
        // end in one.
        EXPECT_NE(io.find(" configuration change(s) (the host stopped the IO and read the device "
                          "again): " +
                          std::to_string(leadingNumber(io.substr(io.find("; ") + 2))) +
                          " before the IO started, 0 while it ran"),
                  std::string::npos)
            << io;
        EXPECT_NE(f["server output"].find(": 0 while the IO restarted (inside the declared "
                                          "breaks: silence, not loss), "),
                  std::string::npos)
            << f["server output"];
        EXPECT_TRUE(framesOutSaysItsDifference(f)) << f["frames out"] << "\n" << f["run"];
        // Every message the device layer and the plug-ins printed is on a
        // line of its own.
        EXPECT_EQ(lineWithTwoMessages(fileText(root.path() + "/var/log/hxsim.log.stdout")), "");
        EXPECT_EQ(f["lost frames"],
                  "0 (fifo underruns 0, fifo overruns 0, dropped 0, repeated 0, capture lost 0)");
        EXPECT_EQ(f["match"].rfind("yes (", 0), 0u) << f["match"];
        EXPECT_NE(f["match"].find(", 0 differ"), std::string::npos) << f["match"];
        EXPECT_GT(leadingNumber(f["match"].substr(5)), c.rate / 2) << f["match"];
        EXPECT_EQ(f["result"], "pass");

        expectRecording(root.path(), f["recording"], c.rate);
    }
}

// Across processes: the machine in a kernel host child, the server host and
// the plug-in here on the machine's paced clock, the host's IO thread
// taking part in its pacing. Data, not timing: every frame after the first
// cycle is the played one at the one latency, however busy the machine.
TEST(HxsimServerRoad, AcrossProcessesTheLoopbackIsBitExact) {
    hx::test::TempRoot root;
    const CommandRun run =
        runCommand(hxsimAsGiven(root.path(), "--virtual-clock --transport process --seconds 2"));
    ASSERT_EQ(run.status, 0) << run.out;
    auto f = fields(run.out);
    EXPECT_EQ(f["transport"], "process");
    EXPECT_NE(f["run"].find(" on the paced clock (--virtual-clock runs paced across processes)"),
              std::string::npos)
        << f["run"];
    EXPECT_EQ(f["server plug-in"], "loaded") << run.out;
    EXPECT_EQ(f["server rate"], "48000 Hz; asked through the rate property 'nsrt': accepted")
        << run.out;
    EXPECT_EQ(f["server ltnc"].rfind("in 192, out 629 frames (", 0), 0u) << run.out;
    EXPECT_EQ(f["server saft"].rfind("in 209, out 48 frames (", 0), 0u) << run.out;
    EXPECT_EQ(f["server ring"].rfind("65536 frames (", 0), 0u) << run.out;
    EXPECT_NE(f["server timing"].find(", 0 canary hits"), std::string::npos) << run.out;
    expectProbes(f["server probes"], leadingNumber(f["server io"]));
    EXPECT_EQ(f["server power"].rfind("none (", 0), 0u) << run.out;
    expectStateChanges(stateChangeCodes(root.path()), false);
    EXPECT_EQ(f["match"].rfind("yes (", 0), 0u) << f["match"];
    EXPECT_NE(f["match"].find(", 0 differ"), std::string::npos) << f["match"];
    EXPECT_GT(loopbackCounts(f["loopback"]).counted, 0u) << f["loopback"];
    EXPECT_GE(loopbackCounts(f["loopback"]).asked, leastAsked(48000, 2)) << f["loopback"];
    EXPECT_EQ(loopbackCounts(f["loopback"]).matched, loopbackCounts(f["loopback"]).counted)
        << f["loopback"];
    EXPECT_NE(f["loopback"].find("; lost 0: none"), std::string::npos) << f["loopback"];
    EXPECT_NE(f["loss causes"].find(", unexplained 0"), std::string::npos) << f["loss causes"];
    EXPECT_EQ(pacingReleases(f["loss causes"]), 0u) << f["loss causes"];
    EXPECT_EQ(f["result"], "pass") << run.out;

    expectRecording(root.path(), f["recording"], 48000);
}

// Mixing: no routing, the mixer's fractions written through 'QnMF' put
// playback 1 and 2 on the first output pair; the loopback matches as the
// mixer rounds it.
TEST(HxsimServerRoad, MixingSetsTheMixerFractions) {
    hx::test::TempRoot root;
    const CommandRun run =
        runCommand(hxsimAsGiven(root.path(), "--virtual-clock --seconds 1 --routing mix"));
    ASSERT_EQ(run.status, 0) << run.out;
    auto f = fields(run.out);
    EXPECT_EQ(f["server routing"], "asked through the routing property 'QnMF': accepted")
        << run.out;
    EXPECT_EQ(f["match"].rfind("yes (", 0), 0u) << f["match"];
    EXPECT_GT(leadingNumber(f["match"].substr(5)), 24000u) << f["match"];
    EXPECT_EQ(f["result"], "pass") << run.out;
}

// The plug-in's notices of a wake, in the order the kernel sent them:
// will-power-on, the driver's wake notice (code 13, heard as a broken
// stream, whose wake-up change restarts the IO at once) and only then
// has-powered-on, whose callback waits 5 s of the machine's time before its
// own wake-up change. Heard the other way round, the wake notice would wait
// behind those 5 s and the audio come back that much later. The host
// performs a requested change on a thread of its own, so the first change
// may be logged after has-powered-on's notice; what shows the order is the
// machine's time from the wake notice's change to has-powered-on's, its
// wait.
void expectTheWakeNoticeBeforeHasPoweredOn(const std::string& log) {
    const std::string heard = "IOServiceInterestHandler theObject=1, theService=";
    std::vector<size_t> power;
    for (size_t at = log.find(heard); at != std::string::npos; at = log.find(heard, at + 1))
        power.push_back(at);
    ASSERT_EQ(power.size(), 3u) << log;
    const size_t notice = log.find("QnASPlugInDevice received STC_STREAM_BROKEN\n", power[1]);
    ASSERT_NE(notice, std::string::npos) << log;
    EXPECT_LT(notice, power[2]);
    // "@<machine ms> PerformConfigChange received kQnConfigWakeUp"
    const std::string performed = " PerformConfigChange received kQnConfigWakeUp";
    std::vector<long long> ms;
    for (size_t at = log.find(performed, notice); at != std::string::npos;
         at = log.find(performed, at + 1)) {
        const size_t stamp = log.rfind('@', at);
        ASSERT_NE(stamp, std::string::npos) << log;
        ms.push_back(std::stoll(log.substr(stamp + 1, at - stamp - 1)));
    }
    ASSERT_GE(ms.size(), 2u) << log;
    // The wake notice's change came at once, not behind has-powered-on's
    // five seconds (it would then come with the last, at its time).
    EXPECT_GE(ms.back() - ms.front(), 4000) << log;
}

// The machine sleeps a second in and wakes two seconds later: the plug-in
// hears will-sleep through its system power registration and sends request
// 43 before the kernel driver sleeps; after the wake it hears will-power-on
// and has-powered-on, and once its wake-up change was performed the loopback
// is bit exact again: every frame before the sleep and after each restart is
// checked, and each timeline goes on after the audio heard before it.
TEST(HxsimServerRoad, ASleepAndWakeReachThePlugInAndTheAudioComesBack) {
    hx::test::TempRoot root;
    const CommandRun run = runCommand(
        hxsimAsGiven(root.path(), "--virtual-clock --seconds 12 --sleep-at 1 --sleep-for 2"));
    ASSERT_EQ(run.status, 0) << run.out;
    auto f = fields(run.out);
    EXPECT_EQ(f["wake stream"], "came back") << run.out;
    EXPECT_EQ(f["wake match"].rfind("yes (", 0), 0u) << f["wake match"];
    EXPECT_GT(leadingNumber(f["wake match"].substr(5)), 48000u) << f["wake match"];
    EXPECT_EQ(f.count("server replay"), 0u) << run.out;
    EXPECT_GE(leadingNumber(f["server sleep"]), 2u) << f["server sleep"];
    EXPECT_NE(f["server sleep"].find(", 0 frames lost"), std::string::npos) << f["server sleep"];
    EXPECT_NE(f["loopback"].find("; lost 0: none"), std::string::npos) << f["loopback"];
    // The machine lost nothing while the IO ran, and the sleep's silence is
    // no loss: the plug-in's underruns through it (two seconds' input it
    // zero-filled while the kernel slept) are the declared breaks', never a
    // cause of a lost frame.
    EXPECT_NE(f["loss causes"].find(", machine 0 frames, "), std::string::npos) << f["loss causes"];
    EXPECT_NE(f["loss causes"].find("plug-in underruns in 0 out 0 frames, "), std::string::npos)
        << f["loss causes"];
    EXPECT_NE(f["loss causes"].find(", unexplained 0"), std::string::npos) << f["loss causes"];
    const std::string& inBreaks = f["server breaks"];
    const std::string key = "; the plug-in's underruns inside them in ";
    const size_t underrunsAt = inBreaks.find(key);
    ASSERT_NE(underrunsAt, std::string::npos) << inBreaks;
    EXPECT_GE(leadingNumber(inBreaks.substr(underrunsAt + key.size())), 48000u * 2) << inBreaks;
    EXPECT_EQ(f["result"], "pass") << run.out;
    // Will-sleep before the kernel sleeps, will-power-on before it wakes,
    // has-powered-on after; the kernel's code 13 among its state changes.
    EXPECT_EQ(f["server power"],
              "will sleep (0xE0000280), will power on (0xE0000320), has powered on (0xE0000300)")
        << run.out;
    expectStateChanges(stateChangeCodes(root.path()), true);
    expectProbes(f["server probes"], leadingNumber(f["server io"]));

    // The driver log: the plug-in's power messages and requests in order.
    std::ifstream in(pathOf(f["driver log"]));
    ASSERT_TRUE(in.good()) << f["driver log"];
    const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string heard = "IOServiceInterestHandler theObject=1, theService=";
    const size_t willSleep = log.find(heard);
    const size_t request43 = log.find("USB: Power OFF(sleep)\n");
    const size_t driverSleeps = log.find("powerStateWillChangeTo pmFlags:4 ");
    const size_t driverWakes = log.find("powerStateWillChangeTo pmFlags:32898 ");
    ASSERT_NE(willSleep, std::string::npos) << log;
    ASSERT_NE(request43, std::string::npos);
    ASSERT_NE(driverSleeps, std::string::npos);
    ASSERT_NE(driverWakes, std::string::npos);
    EXPECT_LT(willSleep, request43);
    EXPECT_LT(request43, driverSleeps);
    // Will-sleep, will-power-on and has-powered-on: three messages, one sleep.
    size_t messages = 0;
    for (size_t at = log.find(heard); at != std::string::npos; at = log.find(heard, at + 1))
        ++messages;
    EXPECT_EQ(messages, 3u);
    EXPECT_GT(log.find(heard, driverWakes), driverWakes);
    EXPECT_NE(log.find("PerformConfigChange received kQnConfigWakeUp", driverWakes),
              std::string::npos);
    // The kernel told its clients of the sleep (54) and then of the wake
    // (13), and the plug-in took the wake as a broken stream after the
    // driver woke.
    std::vector<std::string> codes;
    const std::string logged = stateChangeCodes(root.path());
    {
        std::istringstream words(logged);
        for (std::string w; words >> w;)
            codes.push_back(w);
    }
    const auto sleep54 = std::find(codes.begin(), codes.end(), "54");
    ASSERT_NE(sleep54, codes.end()) << logged;
    EXPECT_EQ(std::count(codes.begin(), codes.end(), "13"), 1) << logged;
    EXPECT_NE(std::find(sleep54, codes.end(), "13"), codes.end()) << logged;
    expectStateChangeLine(f["state changes"], logged, log, false);
    EXPECT_NE(log.find("QnASPlugInDevice received STC_STREAM_BROKEN\n", driverWakes),
              std::string::npos);
    expectTheWakeNoticeBeforeHasPoweredOn(log);
    // Three timelines: before the sleep, from the wake's restart, and from
    // has-powered-on's wake-up change 5 s later; each goes on after the audio
    // heard before it.
    EXPECT_EQ(f["server sleep"], "3 timelines of audio, 0 frames lost") << run.out;

    hx::sim::WavSound wav;
    std::string error;
    ASSERT_TRUE(hx::sim::readWav(root.path() + "/Users/Shared/hxsim/loopback.wav", wav, error))
        << error;
    EXPECT_EQ(wav.channels, 2u);
    EXPECT_GT(wav.frames(), 48000u * 10);
}

// The same sleep with the replay fault: at the wake the device's capture
// goes back to where it was half a second into the run and goes on from
// there (the audio after the wake replays what was heard before). The
// sleep road checks every run after the wake: the replayed frames are
// differing, never a timeline of its own that passes, and the run fails.
// The run's own arguments come first.
void expectTheReplayedAudioDiffers(const std::string& args) {
    hx::test::TempRoot root;
    const CommandRun run = runCommand(hxsimAsGiven(
        root.path(), args + " --seconds 12 --sleep-at 1 --sleep-for 2 --replay-from 0.5"));
    ASSERT_EQ(run.status, 1) << run.out;
    auto f = fields(run.out);
    const std::string replay = f["server replay"];
    const std::string wentBack = "the device's capture went back at the wake: ";
    ASSERT_EQ(replay.rfind(wentBack, 0), 0u) << run.out;
    EXPECT_GT(leadingNumber(replay.substr(wentBack.size())), 0u) << replay;
    EXPECT_EQ(f["wake stream"], "came back") << run.out;
    // "lost N: ... D differing (R replayed)"
    const std::string& line = f["loopback"];
    const std::string differingWord = " differing (";
    const size_t d = line.find(differingWord);
    ASSERT_NE(d, std::string::npos) << line;
    const unsigned long long differing = leadingNumber(line.substr(line.rfind(' ', d - 1) + 1));
    const unsigned long long replayed = leadingNumber(line.substr(d + differingWord.size()));
    EXPECT_GT(replayed, 48000u / 4) << line;
    EXPECT_GE(differing, replayed) << line;
    const std::string& sleep = f["server sleep"];
    const std::string timelines = "3 timelines of audio, ";
    ASSERT_EQ(sleep.rfind(timelines, 0), 0u) << sleep;
    EXPECT_GE(leadingNumber(sleep.substr(timelines.size())), differing) << sleep;
    EXPECT_EQ(f["result"].rfind("fail: looped-back audio lost ", 0), 0u) << f["result"];
    EXPECT_NE(f["result"].find(" differing ("), std::string::npos) << f["result"];
}

// In process (the row above is the same run without the fault: 0 lost).
TEST(HxsimServerRoad, AWakeWhoseCaptureReplaysOlderAudioFailsWithTheFramesDiffering) {
    expectTheReplayedAudioDiffers("--virtual-clock");
}

// Across processes: the device's model is in the kernel host child, and
// machine control marks its capture and sends it back (the row below is the
// same run without the fault: 0 lost).
TEST(HxsimServerRoad,
     AcrossProcessesAWakeWhoseCaptureReplaysOlderAudioFailsWithTheFramesDiffering) {
    expectTheReplayedAudioDiffers("--virtual-clock --transport process");
}

// The same sleep across processes: the machine (its kernel, root domain and
// driver) in a kernel host child, machine control sleeping and waking it;
// every run after the wake continues the client's timeline, none lost. The
// root domain's port and the device's hear their records in the order the
// host sent them, as in process: the wake notice restarts the IO at the
// wake, before has-powered-on, so three timelines, as in process.
TEST(HxsimServerRoad, AcrossProcessesASleepAndWakeReachThePlugInAndTheAudioComesBack) {
    hx::test::TempRoot root;
    const CommandRun run = runCommand(hxsimAsGiven(
        root.path(),
        "--virtual-clock --transport process --seconds 12 --sleep-at 1 --sleep-for 2"));
    ASSERT_EQ(run.status, 0) << run.out;
    auto f = fields(run.out);
    EXPECT_EQ(f["transport"], "process");
    EXPECT_EQ(f.count("server replay"), 0u) << run.out;
    EXPECT_EQ(f["server power"],
              "will sleep (0xE0000280), will power on (0xE0000320), has powered on (0xE0000300)")
        << run.out;
    EXPECT_EQ(f["wake stream"], "came back") << run.out;
    EXPECT_EQ(f["wake match"].rfind("yes (", 0), 0u) << f["wake match"];
    EXPECT_EQ(f["server sleep"], "3 timelines of audio, 0 frames lost") << run.out;
    EXPECT_NE(f["loopback"].find("; lost 0: none"), std::string::npos) << f["loopback"];
    EXPECT_NE(f["loss causes"].find(", unexplained 0"), std::string::npos) << f["loss causes"];
    EXPECT_EQ(f["result"], "pass") << run.out;
    std::ifstream in(pathOf(f["driver log"]));
    ASSERT_TRUE(in.good()) << f["driver log"];
    expectTheWakeNoticeBeforeHasPoweredOn(
        std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
}

// The server road's break bookkeeping: each restart the host made (its
// output sample time going back) ends one declared break, in order; the
// frames recorded at the restarted IO's first cycle are where the IO
// stopped and where it came back. Breaks declared at once (changes begun
// in one slice) that the IO saw come back once share that restart; a break
// no restart followed is one the IO did not come back from; the machine's
// sleep, which the IO runs on through, ends at the next restart without
// taking it from the change that made it.
namespace loopback = hx::sim::loopback;

struct RestartsRow {
    const char* name;
    std::vector<size_t> declared; // each break's frame, in order
    size_t ranOn;                 // the sleep's break (SIZE_MAX: none)
    std::vector<size_t> restarts; // each restart's first cycle's frame
    std::vector<size_t> back;     // each break's return (SIZE_MAX: the IO did not come back)
};

class ServerRestartsRows : public ::testing::TestWithParam<RestartsRow> {};

TEST_P(ServerRestartsRows, EachBreakTakesItsOwnRestart) {
    const RestartsRow c = GetParam();
    hx::sim::ServerRestarts restarts;
    for (const size_t frame : c.restarts)
        restarts.add(frame, frame + 7, 1000 + frame);
    std::vector<loopback::Options::Break> breaks;
    for (const size_t frame : c.declared)
        breaks.push_back({frame, frame});
    restarts.markBack(breaks, c.ranOn);
    ASSERT_EQ(breaks.size(), c.back.size());
    for (size_t b = 0; b < breaks.size(); ++b) {
        SCOPED_TRACE(b);
        EXPECT_EQ(breaks[b].back, c.back[b]);
        EXPECT_EQ(breaks[b].ioEnded, c.back[b] == SIZE_MAX);
        // The IO stopped where it came back (no cycle between); the sleep
        // gives no stop: the IO ran on through it.
        EXPECT_EQ(breaks[b].stop, b == c.ranOn ? SIZE_MAX : c.back[b]);
        EXPECT_EQ(breaks[b].backNanos, c.back[b] == SIZE_MAX ? 0 : 1000 + c.back[b]);
    }
}

constexpr size_t kNone = SIZE_MAX;
INSTANTIATE_TEST_SUITE_P(
    Rows, ServerRestartsRows,
    ::testing::Values(
        // Two breaks before the first restart: the second's IO came back at
        // the next one.
        RestartsRow{"TwoBreaksBeforeOneRestartEachTakeTheirOwn",
                    {1000, 1500},
                    kNone,
                    {2000, 6000},
                    {2000, 6000}},
        RestartsRow{
            "ABreakNoRestartFollowedIsTheIOsEnd", {1000, 5000}, kNone, {2000}, {2000, kNone}},
        RestartsRow{"ARestartBeforeTheBreakEndsNoBreak", {5000}, kNone, {2000, 6000}, {6000}},
        RestartsRow{"ABurstDeclaredAtOnceEachItsOwn",
                    {1000, 1000, 1000},
                    kNone,
                    {2000, 3000, 4000},
                    {2000, 3000, 4000}},
        // Changes performed with no cycle between them: one restart seen,
        // and the next declaration's restart is its own.
        RestartsRow{"ABurstTheIOSawComeBackOnceSharesIt",
                    {1000, 1000, 5000},
                    kNone,
                    {2000, 6000},
                    {2000, 2000, 6000}},
        RestartsRow{"TheSleepEndsAtTheWakeChangesRestart", {1000, 3000}, 0, {4000}, {4000, 4000}},
        // A burst whose second change was declared in a slice of its own,
        // no cycle recorded since the first's IO came back: the IO saw one
        // restart for both, and the next declaration's restart is its own
        // (not the IO's end).
        RestartsRow{"ABreakDeclaredWhereTheLastCameBackSharesItsRestart",
                    {1000, 2000, 5000},
                    kNone,
                    {2000, 6000},
                    {2000, 2000, 6000}},
        RestartsRow{"ABreakDeclaredWhereTheLastCameBackTakesARestartBeforeTheNext",
                    {1000, 2000, 5000},
                    kNone,
                    {2000, 3000, 6000},
                    {2000, 3000, 6000}},
        // The sleep and wake under load: the wake-up burst's changes
        // declared in two slices, the second where the first's IO came back.
        RestartsRow{"TheWakeBurstDeclaredInTwoSlicesSharesTheWakeRestart",
                    {49152, 190464, 190976, 427008},
                    0,
                    {190976, 431104},
                    {190976, 190976, 190976, 431104}}),
    [](const auto& info) { return std::string(info.param.name); });

// A 200-frame dropout between a change's declaration and the server road's
// stop (the IO running on in step), its restart's counter exact: lost,
// where without the stop it passed as the change's break, what followed it
// taken for audio on its way when the IO stopped.
TEST(ServerRestarts, ADropoutBetweenAChangesDeclarationAndItsStopIsLost) {
    constexpr size_t kLatency = 500, kFrames = 200000, kAt = 100000, kStop = 110000;
    constexpr size_t kDropoutAt = 102000, kDropout = 200;
    // The ramp at one latency; the stop loses what was on its way (a
    // latency of silence), and the client plays on from the restart.
    std::vector<int64_t> heard(kFrames, loopback::kSilent);
    for (size_t i = kLatency; i < kFrames; ++i)
        if (i < kStop || i >= kStop + kLatency) heard[i] = int64_t(i - kLatency);
    for (size_t i = kDropoutAt; i < kDropoutAt + kDropout; ++i)
        heard[i] = loopback::kSilent;
    hx::sim::ServerRestarts restarts;
    restarts.add(kStop, kStop, 1);
    std::vector<loopback::Options::Break> breaks{{kAt, kAt}};
    restarts.settle(breaks, 0);
    restarts.markBack(breaks);
    ASSERT_EQ(breaks[0].stop, kStop);
    EXPECT_TRUE(breaks[0].exactFirst);
    EXPECT_EQ(breaks[0].firstCounter, kStop);
    loopback::Options o;
    o.breaks = breaks;
    o.firstPlayed = 0;
    o.expectedFrames = kFrames;
    const loopback::Result r = loopback::classify(heard, o);
    EXPECT_EQ(r.silent, kDropout) << r.lostText();
    EXPECT_EQ(r.lost(), kDropout) << r.lostText();
    EXPECT_EQ(r.firstLost, int64_t(kDropoutAt));
    EXPECT_EQ(r.timelines, 2u);
    o.breaks[0].stop = SIZE_MAX;
    const loopback::Result before = loopback::classify(heard, o);
    EXPECT_TRUE(before.pass()) << before.failure();
    // Without the dropout the stop's silence is the break's.
    for (size_t i = kDropoutAt; i < kDropoutAt + kDropout; ++i)
        heard[i] = int64_t(i - kLatency);
    o.breaks[0].stop = kStop;
    const loopback::Result clean = loopback::classify(heard, o);
    EXPECT_TRUE(clean.pass()) << clean.failure();
    EXPECT_EQ(clean.matched, clean.counted);
}

// The frames the run asked for that no IO cycle reached by the stop are
// missing past the recording's end, and the stop's count gives them as the
// IO behind the clock: from the first cycle on, and from the restarted IO's
// first cycle on where the host restarted the IO (a change the run declared,
// as the control panel's clock source makes). Each row's recording ends
// `behind` frames short of what was asked: the classifier's missing frames
// are the count's, none unexplained.
TEST(ServerRestarts, FramesNoCycleReachedByTheStopAreTheIOBehindTheClockAfterARestartToo) {
    constexpr size_t kLatency = 500, kAt = 100000, kStop = 110000, kAsked = 150000;
    constexpr double kInputAtStart = 7000, kInputAtRestart = 20000;
    for (const bool restarted : {false, true})
        for (const size_t behind : {size_t(0), size_t(512), size_t(3463), size_t(40000)}) {
            SCOPED_TRACE(std::to_string(restarted) + " " + std::to_string(behind));
            hx::sim::ServerRestarts restarts;
            std::vector<loopback::Options::Break> breaks;
            loopback::Options o;
            o.firstPlayed = 0;
            // The recording: the ramp at one latency, the stop's silence and,
            // restarted, the ramp again from the counter the restart played.
            const size_t from = restarted ? kStop : 0;
            const size_t end = from + kAsked - behind;
            std::vector<int64_t> heard(end, loopback::kSilent);
            for (size_t i = kLatency; i < end; ++i)
                if (!restarted || i < kStop || i >= kStop + kLatency)
                    heard[i] = int64_t(i - kLatency);
            double first = kInputAtStart, inputEnd = kInputAtStart + double(end);
            if (restarted) {
                restarts.add(kStop, kStop, 1, kInputAtRestart);
                breaks.push_back({kAt, kAt});
                restarts.settle(breaks, 0);
                restarts.markBack(breaks);
                // What the run's clock asked for from the return to the stop.
                breaks[0].askedFromBack = kAsked;
                o.breaks = breaks;
                inputEnd = kInputAtRestart + double(end - kStop);
            } else {
                o.expectedFrames = kAsked;
            }
            const loopback::Result r = loopback::classify(heard, o);
            EXPECT_EQ(r.missing, behind) << r.lostText();
            EXPECT_EQ(r.lost(), behind) << r.lostText();
            hx::sim::LossCauseCounts c;
            c.ioBehindAtStop =
                hx::sim::ioBehindAtStop(restarts, breaks, o.expectedFrames, first, inputEnd);
            EXPECT_EQ(c.ioBehindAtStop, behind);
            const uint64_t covered = std::min<uint64_t>(r.lost(), hx::sim::coveredFrames(c));
            EXPECT_EQ(r.lost() - covered, 0u) << "unexplained";
        }
}

// A cycle that reads again the sample times the last one read: the client
// was given both reads. A frame both reads gave as the ramp is matched. A
// frame the two reads gave differently is lost, and the run fails, whichever
// read was right; it is classed by the wrong read (silent, late by a lap,
// or differing by one frame), whether that read came first or second. Each
// row but the first loses its cycle's frames: the row gives how many are
// lost in each class, and the check asserts those counts and the failure.
TEST(ServerInputRecord, AFrameTwoReadsOfTheSameTimesGaveDifferentlyIsLost) {
    constexpr UInt32 kCycle = 512, kLatency = 300;
    constexpr uint32_t kChannels = 2;
    constexpr int64_t kLap = 65536;
    // What each read of the third cycle gives: the ramp shifted by a number
    // of frames, or silence.
    struct Read {
        bool silent = false;
        int64_t shift = 0;
    };
    struct Row {
        const char* name;
        Read first, second;
        // The frames lost, by class: any of them fails the run.
        uint64_t silent, late, differing;
    };
    const Row rows[] = {
        {"read twice with the ramp", {}, {}, 0, 0, 0},
        {"read silent first", {true, 0}, {}, kCycle, 0, 0},
        {"read a lap late first", {false, -kLap}, {}, 0, kCycle, 0},
        {"read one frame off first", {false, 1}, {}, 0, 0, kCycle},
        {"read one frame off second", {}, {false, 1}, 0, 0, kCycle},
        {"read a lap late second", {}, {false, -kLap}, 0, kCycle, 0},
        {"read silent second", {}, {true, 0}, kCycle, 0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        hx::devroad::RampProc ramp;
        hx::sim::ServerInputRecord input(ramp);
        std::vector<float> in(kCycle * kChannels), out(kCycle * kChannels);
        int readsOfTheThird = 0;
        // The third cycle's input sample times read twice.
        for (const int64_t cycle : {0, 1, 2, 2, 3, 4, 5}) {
            const int64_t t = cycle * kCycle;
            Read read;
            if (cycle == 2) read = readsOfTheThird++ == 0 ? row.first : row.second;
            for (UInt32 f = 0; f < kCycle; ++f)
                for (uint32_t c = 0; c < kChannels; ++c)
                    in[f * kChannels + c] =
                        t + f < kLatency || read.silent
                            ? 0.0f
                            : hx::devroad::RampProc::ringToFloat(
                                  int32_t(uint32_t(hx::devroad::RampProc::rampValue(
                                              uint64_t(t + f - kLatency + read.shift), c))
                                          << 8));
            EXPECT_EQ(input.before(Float64(1000 + t), kCycle, kChannels), 0u);
            AudioBufferList inList{}, outList{};
            inList.mNumberBuffers = outList.mNumberBuffers = 1;
            inList.mBuffers[0] = {kChannels, UInt32(in.size() * 4), in.data()};
            outList.mBuffers[0] = {kChannels, UInt32(out.size() * 4), out.data()};
            hx::devroad::RampProc::proc(1, nullptr, &inList, nullptr, &outList, nullptr, &ramp);
            input.after();
        }
        // Six cycles of the timeline, each frame once.
        ASSERT_EQ(ramp.framesRecorded.load(), 6u * kCycle);
        ASSERT_EQ(ramp.recorded.size(), 6u * kCycle * kChannels);
        ramp.expectedFrames = 6 * kCycle;
        const loopback::Result r = ramp.classify();
        const uint64_t lost = row.silent + row.late + row.differing;
        EXPECT_EQ(r.counted, 6 * kCycle - kLatency);
        EXPECT_EQ(r.silent, row.silent) << r.lostText();
        EXPECT_EQ(r.late, row.late) << r.lostText();
        EXPECT_EQ(r.differing, row.differing) << r.lostText();
        EXPECT_EQ(r.lost(), lost) << r.lostText();
        EXPECT_EQ(r.firstLost, lost ? int64_t(2 * kCycle) : -1);
        EXPECT_EQ(r.pass(), lost == 0) << r.failure();
    }
}

// A cycle the host skipped leaves silence in the place of its frames, and
// the frames recorded count them (the breaks' places are in those frames):
// the recording stays on the device's timeline.
TEST(ServerInputRecord, ASkippedCycleLeavesSilenceInItsPlace) {
    constexpr UInt32 kCycle = 512;
    constexpr uint32_t kChannels = 2;
    hx::devroad::RampProc ramp;
    ramp.recorded.reserve(8 * kCycle * kChannels);
    hx::sim::ServerInputRecord input(ramp);
    EXPECT_EQ(input.before(0, kCycle, kChannels), 0u);
    ramp.recorded.resize(kCycle * kChannels, 0.5f);
    ramp.framesRecorded = kCycle;
    input.after();
    EXPECT_EQ(input.before(3 * kCycle, kCycle, kChannels), 2u * kCycle);
    EXPECT_EQ(ramp.framesRecorded.load(), 3u * kCycle);
    ASSERT_EQ(ramp.recorded.size(), 3u * kCycle * kChannels);
    EXPECT_TRUE(std::all_of(ramp.recorded.begin() + kCycle * kChannels, ramp.recorded.end(),
                            [](float v) { return v == 0.0f; }));
}

} // namespace
