// hxsim across processes (--transport process): it starts a kernel host as
// its child and its road's user side reaches the kernel over the host's
// sockets. Data, not timing: on the kernel and device roads every frame
// after the first cycle is the played one at the one latency (the kernel
// road's client cycle and the device layer's audio thread hold seats of the
// kernel host's pacing), through the one loopback check: none lost, none
// unexplained.
#include "tests/system/HxsimRun.h"

#include "platform/base/testing/TempRoot.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using namespace hx::test::hxsim;

void expectTheLayerHeardEveryBreak(const std::string& road, const std::string& out);

TEST(HxsimProcess, TheKernelRoadAgainstAKernelHostChild) {
    hx::test::TempRoot root;
    const CommandRun run = runCommand(hxsim(root.path(), "--transport process --seconds 2"));
    ASSERT_EQ(run.status, 0) << run.out;
    auto f = fields(run.out);
    EXPECT_EQ(f["transport"], "process");
    EXPECT_EQ(f["device"], "HX-5100, Korvex (USB vendor 0x2F4B, product 0x5100)") << run.out;
    EXPECT_EQ(f["rate"], "48000 Hz (asked 48000 Hz)");
    EXPECT_EQ(f["converters"].rfind("encode pcmTo24LSB, decode pcmFrom24LSB (", 0), 0u) << run.out;
    EXPECT_NE(f["client"].find("(type 0) that configured the device; its ring in mixing slot 0"),
              std::string::npos)
        << f["client"];
    EXPECT_EQ(f["stream breaks"], "0");
    EXPECT_EQ(f["match"].rfind("yes (", 0), 0u) << f["match"];
    EXPECT_GT(loopbackCounts(f["loopback"]).counted, 0u) << f["loopback"];
    EXPECT_GE(loopbackCounts(f["loopback"]).asked, leastAsked(48000, 2)) << f["loopback"];
    EXPECT_EQ(loopbackCounts(f["loopback"]).matched, loopbackCounts(f["loopback"]).counted)
        << f["loopback"];
    EXPECT_NE(
        f["loopback"].find(
            " 1 timeline(s) (unbroken stretches of recording: one, and one more after each IO "
            "restart); asked "),
        std::string::npos)
        << f["loopback"];
    EXPECT_NE(f["loopback"].find("; lost 0: none"), std::string::npos) << f["loopback"];
    EXPECT_NE(f["loss causes"].find(", unexplained 0"), std::string::npos) << f["loss causes"];
    EXPECT_EQ(pacingReleases(f["loss causes"]), 0u) << f["loss causes"];
    EXPECT_EQ(f["result"], "pass");
    // The kernel host's own log beside the driver's: its kernel's lines (and
    // any seat it released from pacing, with the process).
    EXPECT_EQ(f["kernel host log"], root.path() + "/var/log/hxsim-kernel-host.log");
    EXPECT_FALSE(fileText(f["kernel host log"]).empty());
}

TEST(HxsimProcess, TheDeviceRoadAgainstAKernelHostChild) {
    hx::test::TempRoot root;
    const CommandRun run =
        runCommand(hxsimAsGiven(root.path(), "--road device --transport process --seconds 2"));
    ASSERT_EQ(run.status, 0) << run.out;
    auto f = fields(run.out);
    EXPECT_EQ(f["transport"], "process");
    EXPECT_NE(f["layer device"].find(" (Bit Accurate)\", UID \""), std::string::npos) << run.out;
    EXPECT_EQ(f["layer client"].rfind("program type 18 (", 0), 0u) << run.out;
    EXPECT_TRUE(f["layer client"].ends_with("), frame size 256")) << run.out;
    EXPECT_EQ(f["match"].rfind("yes (", 0), 0u) << f["match"];
    EXPECT_GT(loopbackCounts(f["loopback"]).counted, 0u) << f["loopback"];
    EXPECT_GE(loopbackCounts(f["loopback"]).asked, leastAsked(48000, 2)) << f["loopback"];
    EXPECT_EQ(loopbackCounts(f["loopback"]).matched, loopbackCounts(f["loopback"]).counted)
        << f["loopback"];
    EXPECT_NE(f["loopback"].find("; lost 0: none"), std::string::npos) << f["loopback"];
    EXPECT_NE(f["loss causes"].find(", unexplained 0"), std::string::npos) << f["loss causes"];
    EXPECT_EQ(pacingReleases(f["loss causes"]), 0u) << f["loss causes"];
    EXPECT_EQ(f["result"], "pass");
}

// Stalls on purpose: the road's IO procedure (the kernel road's client
// cycle) sleeps 50 ms once, and a machine-control fault holds the kernel
// host's bus scheduler (a kernel participant) 50 ms once. The procedure's
// thread holds its seat of the kernel host's pacing meanwhile, and the
// holder is a participant of the machine there, so on the paced clock the
// machine waits for each: the kernel, device and server roads lose no frame
// and nothing is unexplained. Both
// stalls happened: the report says so, the procedure's with the wall time it
// slept and how far its clock (the machine's) moved meanwhile: not at all.
// The run took longer on the wall clock: the paced machine never runs ahead
// of the wall clock and stood through each stall (it may catch up at most
// a few milliseconds after one), so the run's 2 s of audio took at least
// 2 s and one stall's 50 ms of wall time. Orders only, no upper bound.
TEST(HxsimProcess, AStalledProcedureHoldsThePacedMachineAndLosesNothing) {
    for (const char* road : {"kernel", "device", "server"}) {
        hx::test::TempRoot root;
        const auto wallFrom = std::chrono::steady_clock::now();
        const CommandRun run = runCommand(hxsimAsGiven(
            root.path(),
            std::string("--road ") + road +
                " --transport process --seconds 2 --stall-at 1 --kernel-stall-at 1.5"));
        const auto wall = std::chrono::steady_clock::now() - wallFrom;
        ASSERT_EQ(run.status, 0) << road << "\n" << run.out;
        auto f = fields(run.out);
        EXPECT_EQ(f["kernel stall"], "the bus scheduler held 50 ms once (machine control)")
            << road << "\n"
            << run.out;
        const std::string& stall = f["procedure stall"];
        double sleptMs = 0;
        char clockMoved[32] = {};
        ASSERT_EQ(std::sscanf(stall.c_str(),
                              "slept %lf ms of wall time once, at %*f s of its clock; its clock "
                              "moved %31s",
                              &sleptMs, clockMoved),
                  2)
            << road << ": the procedure never stalled\n"
            << run.out;
        EXPECT_GE(sleptMs, 50.0) << road << ": " << stall;
        EXPECT_STREQ(clockMoved, "0")
            << road << ": the machine ran on while the procedure slept: " << stall;
        EXPECT_GE(wall, std::chrono::milliseconds(2050)) << road;
        EXPECT_NE(
            f["loopback"].find(
                " 1 timeline(s) (unbroken stretches of recording: one, and one more after each IO "
                "restart); asked "),
            std::string::npos)
            << road << ": " << f["loopback"];
        EXPECT_NE(f["loopback"].find("; lost 0: none"), std::string::npos)
            << road << ": " << f["loopback"];
        // The stalls held the machine: the run still asked for its whole
        // length, with nothing on its way past the cycles at the stop.
        EXPECT_GE(loopbackCounts(f["loopback"]).asked, leastAsked(48000, 2))
            << road << ": " << f["loopback"];
        EXPECT_NE(f["loss causes"].find(", unexplained 0"), std::string::npos)
            << road << ": " << f["loss causes"];
        EXPECT_EQ(f["result"], "pass") << road;
    }
}

// A stall no ring covers, on the real clock: the procedure sleeps 1.5 s,
// longer than a lap of the client ring (65,536 frames at 48 kHz, 1.37 s), so
// the kernel reaches output the procedure never wrote, whatever it had
// written ahead. The kernel host runs on the real clock too: nothing waits
// for the stall. The run reports the frames lost (or the stream the kernel
// broke over them) and fails with exit 1; it never passes. Every lost frame
// is tied to a counted cause, and the audio comes back after the stall: on
// the device and HAL roads the device layer, more than a ring behind the
// input after it, reads again from the newest buffer (before, it found no
// input from then on: the IO stopped for good without a declared break,
// its frames "missing" and unexplained). On a host too busy to run the
// kernel host's bus on time (two processors and other work beside), the
// machine stands still through host pauses and makes fewer frames than the
// wall clock gives, even during the stall (the layer may then find itself
// less than a ring behind and read its way back, slower than the kernel
// runs on a host that does not run it): the frames the machine never made
// while the IO ran, and the input no cycle had read by the stop, are
// counted causes of the frames "missing" too.
TEST(HxsimProcess, AStallNoRingCoversIsLostOnTheRealClockAndFails) {
    for (const char* road : {"device", "hal", "server"}) {
        hx::test::TempRoot root;
        const CommandRun run = runCommand(
            hxsimAsGiven(root.path(), std::string("--road ") + road +
                                          " --transport process --seconds 4 --real-clock "
                                          "--stall-at 1 --stall-ms 1500"));
        EXPECT_EQ(run.status, 1) << road << "\n" << run.out;
        auto f = fields(run.out);
        EXPECT_NE(f["run"].find("on the real clock"), std::string::npos) << f["run"];
        const bool lost = f["loopback"].find("; lost 0: none") == std::string::npos;
        const bool broke = f["stream breaks"] != "0";
        // A kernel host the host did not run on time may lose the stream on
        // the machine's side (its FIFO ran dry, its capture lost frames), so
        // much that the played signal never comes back: the machine's losses
        // are the run's failure then.
        const bool machineLost = leadingNumber(f["lost frames"]) != 0;
        EXPECT_TRUE(lost || broke || machineLost)
            << road << ": " << f["loopback"] << "; breaks " << f["stream breaks"] << "; machine "
            << f["lost frames"];
        EXPECT_EQ(f["result"].rfind("fail: ", 0), 0u) << road << ": " << f["result"];
        // When the kernel kept up (it broke no stream, its machine lost no
        // frame), the procedure plays on after the stall: more than the
        // 48,000 frames before it and a few cycles, and every lost frame is
        // under a counted cause. (A loaded kernel's breaks and losses are
        // causes of their own, named in the result; the frames after them
        // may come back at another latency, or only after the run.)
        const std::string log = fileText(pathOf(f["driver log"]));
        const bool heardBreak = log.find("received STC_STREAM_BROKEN") != std::string::npos;
        if (!broke && !heardBreak && !machineLost) {
            EXPECT_GT(leadingNumber(f["frames out"]), 48000u + 4096u)
                << road << ": the IO never came back after the stall\n"
                << run.out;
            EXPECT_NE(f["loss causes"].find(", unexplained 0"), std::string::npos)
                << road << ": " << f["loss causes"];
        }
        // On the device road, every break the kernel made over the stall
        // once the layer's IO attached reaches the device layer (on the main run
        // loop the program serves, until the layer heard each one the run
        // made, one made in the run's last moments among them), which
        // restarts the stream; before, the break never reached it and the IO
        // stopped at the stall for good. A break a loaded host's stream made
        // before the layer's IO attached (before it subscribed, it may not
        // hear it) is not asked of it.
        // (Whether the kernel breaks the stream, and how much comes back
        // after a restart, depend on the machine's load on the real clock.)
        if (std::string(road) == "device") expectTheLayerHeardEveryBreak(road, run.out);
    }
}

// Every break the kernel made once the layer's IO attached, as the road's
// client heard them, reached the device layer's state-change handler, each with its
// log line. (The layer may hear one the client has yet to read.)
void expectTheLayerHeardEveryBreak(const std::string& road, const std::string& out) {
    auto f = fields(out);
    const std::string& line = f["layer breaks"];
    const std::string key = " of the ";
    ASSERT_EQ(line.rfind("heard ", 0), 0u) << road << "\n" << out;
    ASSERT_NE(line.find(key), std::string::npos) << road << ": " << line;
    const unsigned long long heard = leadingNumber(line.substr(6));
    const unsigned long long made = leadingNumber(line.substr(line.find(key) + key.size()));
    EXPECT_GE(heard, made) << road << ": the device layer never heard a stream break\n" << out;
    const std::string log = fileText(pathOf(f["driver log"]));
    size_t logged = 0;
    for (size_t at = log.find("received STC_STREAM_BROKEN"); at != std::string::npos;
         at = log.find("received STC_STREAM_BROKEN", at + 1))
        ++logged;
    // Each break the layer served before the report was read is logged; one
    // served after it (the program serves its run loop until it ends) is
    // logged but not in the report's count.
    EXPECT_GE(logged, heard) << road << ": " << line << "\n" << out;
}

// The kernel participant's 50 ms hold on the real clock breaks the stream
// where it lands: in the run, or in its last moments, after the program's
// last slice of it. The device layer hears every break made once its IO
// attached either way, and every frame lost is under its cause.
TEST(HxsimProcess, TheDeviceLayerHearsEveryBreakMadeOnceItsIOAttached) {
    for (const char* at : {"1", "1.99"}) {
        hx::test::TempRoot root;
        const CommandRun run = runCommand(
            hxsimAsGiven(root.path(), std::string("--road device --transport process --seconds 2 "
                                                  "--real-clock --kernel-stall-at ") +
                                          at));
        auto f = fields(run.out);
        EXPECT_EQ(f["kernel stall"], "the bus scheduler held 50 ms once (machine control)")
            << at << "\n"
            << run.out;
        expectTheLayerHeardEveryBreak(std::string("device, hold at ") + at, run.out);
        // (A loaded host's stream may break before the IO starts: the run
        // stops there, with no loss causes to place.)
        if (f["run"].rfind("2.000 s of audio", 0) == 0) {
            EXPECT_NE(f["loss causes"].find(", unexplained 0"), std::string::npos)
                << at << ": " << f["loss causes"];
        }
    }
}

// The kernel participant's 50 ms stall of the paced row above, on the real
// clock: nothing waits for it. The bus scheduler's hold misses 50 ms of the
// controller's packets: the device's FIFOs run dry (the machine counts what
// they lost) and the driver breaks the stream; the frames lost from the
// break on are the break's. On the HAL road the report counts the break the
// plug-in heard (the machine's client hears it on the road's thread, though
// the HAL host made another thread the program's main one; before, the
// report read no break there and placed none). On the kernel road the
// client hears the break and recovers the stream. On a loaded host the real clock loses more on
// its own (stream breaks, FIFO underruns, a stream that breaks before the IO
// starts): each is a named cause too. Every run that lost frames fails with
// exit 1 and leaves no lost frame unexplained, host pauses or not. (The
// procedure's 50 ms stall is the row after this one.)
// The frames of the host's pauses on a report's causes line (0 when none).
unsigned long long hostPausedFrames(const std::string& causes) {
    const std::string key = "host pauses ";
    const size_t at = causes.find(key);
    return at == std::string::npos ? 0 : leadingNumber(causes.substr(at + key.size()));
}

TEST(HxsimProcess, AFiftyMillisecondKernelHoldOnTheRealClockLosesFramesUnderTheirCauses) {
    for (const char* road : {"server", "device", "hal", "kernel"}) {
        hx::test::TempRoot root;
        const CommandRun run = runCommand(
            hxsimAsGiven(root.path(), std::string("--road ") + road +
                                          " --transport process --seconds 2 --real-clock "
                                          "--kernel-stall-at 1"));
        auto f = fields(run.out);
        EXPECT_NE(f["run"].find("on the real clock"), std::string::npos) << f["run"];
        // A host that paused the whole machine across the hold (the bus
        // woke late and the machine stood still through it) loses nothing
        // to it: the run then passes on a loopback that matched every frame,
        // with the pause counted. Every other run fails.
        const bool riddenOver = f["loopback"].find("; lost 0: none") != std::string::npos &&
                                f["lost frames"].rfind("0 ", 0) == 0 && f["stream breaks"] == "0" &&
                                leadingNumber(f["host pauses"]) > 0;
        if (riddenOver) {
            EXPECT_EQ(run.status, 0) << road << "\n" << run.out;
            EXPECT_EQ(f["result"], "pass") << road << "\n" << run.out;
            EXPECT_EQ(f["kernel stall"], "the bus scheduler held 50 ms once (machine control)")
                << road << "\n"
                << run.out;
            continue;
        }
        EXPECT_EQ(run.status, 1) << road << "\n" << run.out;
        EXPECT_EQ(f["result"].rfind("fail: ", 0), 0u) << road << ": " << f["result"];
        // A loaded host's real clock may break the stream before the IO
        // starts: the run then fails with that reason and plays nothing.
        if (f["run"].rfind("2.000 s of audio", 0) != 0) {
            EXPECT_TRUE(f["loss causes"].empty() && f["stream breaks"] != "0")
                << road << ": the run stopped early with no break\n"
                << run.out;
            continue;
        }
        EXPECT_EQ(f["kernel stall"], "the bus scheduler held 50 ms once (machine control)")
            << road << "\n"
            << run.out;
        // The packets the held controller missed: the device's FIFOs lost
        // frames, or the driver broke the stream over them (a loaded host's
        // stream may be down already when the hold comes).
        EXPECT_TRUE(leadingNumber(f["lost frames"]) > 0 || f["stream breaks"] != "0")
            << road << "\n"
            << run.out;
        // A break the road's user side heard is one the report counts.
        const bool heardBreak =
            fileText(pathOf(f["driver log"])).find("received STC_STREAM_BROKEN") !=
            std::string::npos;
        if (std::string(road) != "server" && std::string(road) != "kernel" && heardBreak) {
            EXPECT_NE(f["stream breaks"], "0") << road << "\n" << run.out;
        }
        // The kernel road's client hears the break the hold made and places
        // it where its recording was: the frames lost from there on are the
        // break's (the stream stopped while the client recovered it), and
        // before it only what the other causes had counted by then. Left
        // unplaced, the recovery's frames were under no cause.
        if (std::string(road) == "kernel" && f["stream breaks"] != "0" &&
            f["loopback"].find("; lost 0:") == std::string::npos) {
            EXPECT_NE(f["loss causes"].find(" frames before the first restart, "),
                      std::string::npos)
                << road << ": " << f["loss causes"] << "\n"
                << run.out;
        }
        // Every lost frame is under its cause, host pauses among them (the
        // machine's stand-still counts a pause still going on at the stop,
        // and its losses cover from where the outage running into their
        // place began).
        EXPECT_NE(f["loss causes"].find(", unexplained 0"), std::string::npos)
            << road << ": " << f["loss causes"] << "\n"
            << run.out;
    }
}

// The procedure's 50 ms stall of the paced row above, on the real clock,
// on the kernel, device, HAL and server roads (the kernel road's procedure
// is its client's cycle): nothing waits for it, so frames are lost, and the
// row asserts that the run fails (exit 1, the result names the loss): the
// kernel mixes the client's output ring on past the end the stalled
// procedure had written, and the loopback classes each of those frames lost
// (silent, or late by the laps the ring still held). No lost frame passes,
// whatever its cause.
// On the kernel, device and HAL roads the rings show the frames the kernel
// reached before the client or the layer wrote them (the stalled call's own
// window among them: the harness looks after the stall), never more than
// the loopback heard lost, and the kernel's own count adds those it mixed
// inside a service after the position it had published. On the server
// road the plug-in counts the output the kernel needed before it wrote it. A loaded host's
// own causes (a stream break, the machine's losses, its pauses) are placed
// in the recording where they began. A kernel the loaded host ran late
// may fill an output packet after the controller fetched it: the machine
// counts those frames sent stale. No road leaves a frame unexplained in
// any run, where the stream broke or the machine's FIFOs lost frames on
// top of the stall as well.
TEST(HxsimProcess, AFiftyMillisecondProcedureStallOnTheRealClockLosesFramesEachUnderACause) {
    for (const char* road : {"kernel", "device", "hal", "server"}) {
        hx::test::TempRoot root;
        const CommandRun run = runCommand(
            hxsimAsGiven(root.path(), std::string("--road ") + road +
                                          " --transport process --seconds 2 --real-clock "
                                          "--stall-at 1"));
        EXPECT_EQ(run.status, 1) << road << "\n" << run.out;
        auto f = fields(run.out);
        EXPECT_EQ(f["result"].rfind("fail: ", 0), 0u) << road << ": " << f["result"];
        EXPECT_NE(f["run"].find("on the real clock"), std::string::npos) << f["run"];
        // A host too loaded to run the user side or the kernel host on time
        // may fail the run before anything came back (no IO cycle ran, the
        // played signal never came back, the IO did not start): the result
        // names that failure, and there is no frame to classify.
        const std::string& loopback = f["loopback"];
        const bool heard = loopback.find(" 0 timeline(s)") == std::string::npos;
        if (loopback.empty() || !heard) {
            EXPECT_TRUE(f["result"].find("ran no IO cycle") != std::string::npos ||
                        f["result"].find("never came back") != std::string::npos ||
                        f["result"].find("did not start") != std::string::npos ||
                        leadingNumber(f["lost frames"]) != 0)
                << road << ": " << f["result"] << "\n"
                << run.out;
            // Whatever was lost before it failed is under its cause.
            if (!f["loss causes"].empty()) {
                EXPECT_NE(f["loss causes"].find(", unexplained 0"), std::string::npos)
                    << road << ": " << f["loss causes"] << "\n"
                    << run.out;
            }
            continue;
        }
        const size_t lost = loopback.find("; lost ");
        ASSERT_NE(lost, std::string::npos) << road << ": " << loopback << "\n" << run.out;
        EXPECT_GT(leadingNumber(loopback.substr(lost + 7)), 0u) << road << ": " << loopback;
        const std::string& causes = f["loss causes"];
        // Every frame lost is under a cause on every road, whatever the
        // loaded host added: host pauses (the machine's stand-still counts a
        // pause still going on at the stop), a stream break (the HAL road's
        // too: the machine's client hears it), the machine's losses,
        // output the kernel wrote after the controller fetched it (counted
        // until the transfer's completion runs), and on the server road the
        // frames its IO cycles had not reached at the stop (they go by the
        // device's time stamps, which stood still with the machine).
        EXPECT_NE(causes.find(", unexplained 0"), std::string::npos)
            << road << ": " << loopback << "\n"
            << causes << "\n"
            << run.out;
        // The server road states its round trip on the real clock as on the
        // paced one, and the loopback checks it.
        if (std::string(road) == "server") {
            EXPECT_NE(f["round trip"].find(", stated "), std::string::npos)
                << road << ": " << f["round trip"] << "\n"
                << run.out;
        }
        const bool stallAlone = f["stream breaks"] == "0" && leadingNumber(f["lost frames"]) == 0 &&
                                hostPausedFrames(causes) == 0;
        // A number on the causes line after its key (0 when not shown).
        auto cause = [&](const std::string& key) -> unsigned long long {
            const size_t at = causes.find(key);
            return at == std::string::npos ? 0 : leadingNumber(causes.substr(at + key.size()));
        };
        // The lost frames of a class ("N silent", "N late (up to 1 lap)").
        auto ofClass = [&](const char* name) -> unsigned long long {
            const size_t at = loopback.find(std::string(" ") + name, lost);
            if (at == std::string::npos) return 0;
            return leadingNumber(loopback.substr(loopback.rfind(' ', at - 1) + 1));
        };
        // What the stall alone shows, where a loaded host's real clock added
        // no cause of its own (a stream break, the machine's losses).
        if (!stallAlone) continue;
        const unsigned long long silentOrLate = ofClass("silent") + ofClass("late");
        EXPECT_GT(ofClass("silent"), 0u) << road << ": " << loopback;
        if (std::string(road) == "server") {
            // The stall's frames less what the plug-in had written ahead: the
            // server host dropped the cycles it was late for, and the
            // plug-in's underrun lines count the output the kernel needed
            // before it wrote it.
            EXPECT_GT(cause("host cycles dropped ") + cause(" out "), 0u) << road << ": " << causes;
            continue;
        }
        // The stall's 2,400 frames less what the client or the layer had
        // written ahead (the kernel road's 880 frames; one cycle of 256 at
        // least), as the rings' looks saw them, never
        // more than the frames the loopback classed lost as silent, late or
        // missing (a frame the
        // kernel mixed before it was written comes back silent or a lap
        // late where a cycle read it, missing where none did: a user side
        // still behind at the stop).
        const unsigned long long ringBehind = cause("output behind the kernel ");
        EXPECT_GT(ringBehind, 256u) << road << ": " << causes;
        EXPECT_LE(ringBehind, silentOrLate + ofClass("missing")) << road << ": " << loopback << "\n"
                                                                 << causes;
    }
}

TEST(HxsimProcess, TheReportNamesTheTransportAndRefusesWhatOnlyRunsInProcess) {
    hx::test::TempRoot root;
    const CommandRun here = runCommand(hxsim(root.path(), "--virtual-clock --seconds 0.3"));
    ASSERT_EQ(here.status, 0) << here.out;
    EXPECT_EQ(fields(here.out)["transport"], "in-process");
    const CommandRun sleep =
        runCommand(hxsim(root.path(), "--transport process --sleep-at 0.1") + " 2>&1");
    EXPECT_EQ(sleep.status, 2) << sleep.out;
    EXPECT_NE(sleep.out.find("--sleep-at needs --transport in-process"), std::string::npos);
    const CommandRun bad = runCommand(hxsim(root.path(), "--transport pipes") + " 2>&1");
    EXPECT_EQ(bad.status, 2) << bad.out;
    EXPECT_NE(bad.out.find("--transport must be in-process or process, not pipes"),
              std::string::npos);
}

} // namespace
