// What hxsim prints after a run: one "key: value" line per item, so people
// read it and tests parse it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "sim/harness/kernel/HarnessTypes.h"
#include "sim/LoopbackCheck.h"
#include "sim/SimOptions.h"

namespace hx::sim {

struct Report {
    // What the machine, the driver and the client showed: the harness's
    // record, carried whole (a road that checks the audio itself writes its
    // counts and check into it).
    hx::harness::HarnessReport machine;

    // The device's firmware and the driver as text, from the machine's words
    // ("" until the machine reported).
    std::string firmware;
    std::string driver;
    std::string driverVersion;

    // Asked for, and what the driver configured.
    uint32_t askedRate = 0;
    Speed speed = Speed::High;
    int32_t ppm = 0;
    Routing routing = Routing::Pass;
    Transport transport = Transport::InProcess;

    // The run.
    double seconds = 0; // audio played, from the client's first frame
    // From the device's start to the client's first frame; only the roads
    // that measure it.
    std::optional<double> startupSeconds;
    Clock clock = Clock::Paced;
    // Host stalls on the real clock that the simulated machine stood still
    // through (its audio time is then shorter than the wall time).
    uint64_t hostPauses = 0;
    // The frames those pauses left the machine without while the IO ran:
    // frames no cycle could read (a counted cause of missing frames).
    uint64_t hostPausedFrames = 0;
    // The MIDI and status port (--midi).
    bool midiChecked = false;
    uint32_t midiBytes = 0;
    bool midiMatched = false;
    int64_t midiLatencyFrames = -1;
    uint32_t statusChanges = 0; // state changes 48 after the device's status events
    uint32_t launches = 0;      // state changes 35 after a press and release
    // The device loops MIDI back (bulk-protocol, Farlane-2): the sequence was
    // checked in the client's input ring; no status events.
    bool midiLoop = false;
    bool midiLoopMatched = false;
    // Sleep and wake-up (when asked for).
    bool slept = false;

    // The recording.
    std::string recording; // empty when none was written
    uint64_t recordedFrames = 0;
    std::string driverLog;      // where the kernel's log went; empty: stderr only
    std::string driverLogError; // why the log file could not be written
    std::string kernelHostLog;  // the kernel host child's log (across processes)
    // Where the lines the device layer printed during the run went; empty:
    // to standard output.
    std::string printedLines;

    // The device road: what the user-space device layer showed.
    struct Layer {
        std::string deviceName;
        std::string uid;
        int clientType = 0;
        uint32_t frameSize = 0;
        uint32_t inputLatency = 0;
        uint32_t outputLatency = 0;
        uint64_t writeAhead = 0;
        uint64_t ioCycles = 0;
        uint64_t overloads = 0;
        // The stream breaks the kernel made once the layer's client attached
        // (its IO's start; as the road's client heard them) and those the
        // layer's state-change handler served.
        uint64_t breaksMade = 0;
        uint64_t breaksHeard = 0;
    };
    std::optional<Layer> layer;

    // HXHelper beside the run (--helper): its connection lines in order,
    // each launch command it recorded, where its log went.
    bool helper = false;
    std::vector<std::string> helperConnections;
    std::vector<std::string> helperLaunches;
    // The control panel the launch started: its connection lines, the
    // helper's running check, its end.
    std::vector<std::string> helperPanel;
    std::string helperLog;

    // The control panel's step: why the run left it out ("" when it ran or
    // --no-panel left it out), its lines in order, and the routing the
    // panel set (named on the routing line).
    std::string panelLeftOut;
    std::vector<std::pair<std::string, std::string>> panelLines;
    std::string panelRouting;

    // The HAL road: what the HAL plug-in answered through the HAL host. A
    // property call's status is kept beside its value; a value is shown
    // only when its call answered 0.
    struct Hal {
        // A call's status; empty while the call was not made.
        using Status = std::optional<int32_t>;
        int32_t loadStatus = 0; // InitializeWithObjectID's status
        uint32_t plugInID = 0;
        uint32_t deviceID = 0;
        Status inStreamStatus, outStreamStatus; // 'stm#'
        uint32_t inStreamID = 0;
        uint32_t outStreamID = 0;
        Status nameStatus;
        std::string name;
        Status uidStatus;
        std::string uid;
        Status rateSetStatus; // 'nsrt' set
        Status rateStatus;    // 'nsrt' get
        double rate = 0;
        Status routingStatus;      // 'QnRM' set (and 'QnMF' for the mix)
        Status frameSizeSetStatus; // 'fsiz' set; 0 when not asked
        bool frameSizeAsked = false;
        Status frameSizeStatus; // 'fsiz' get
        uint32_t frameSize = 0;
        struct Format {
            Status status;
            double rate = 0;
            uint32_t formatID = 0;
            uint32_t flags = 0;
            uint32_t bytesPerFrame = 0;
            uint32_t channels = 0;
            uint32_t bits = 0;
        };
        Format inFormat, outFormat;               // 'sfmt'
        Status inLatencyStatus, outLatencyStatus; // 'ltnc'
        uint32_t inLatency = 0, outLatency = 0;
        uint64_t ioCycles = 0;
        uint64_t framesOut = 0;
        uint64_t framesIn = 0;
    };
    std::optional<Hal> hal;

    // The server road: what the server host read, as named lines.
    struct Server {
        std::vector<std::pair<std::string, std::string>> lines;
    };
    std::optional<Server> server;

    // The figures the stated round trip is made of, in words, each with its
    // frames (empty: none stated, or the road gives no parts); the round
    // trip line shows them when they add up to the stated figure.
    struct RoundTripPart {
        std::string words;
        int64_t frames = 0;
    };
    std::vector<RoundTripPart> roundTripParts;
    // The kernel road's client writes its output this far ahead of the
    // kernel's output position (0: the road's client writes none ahead of
    // the positions the round trip is found on): its own recording gets the
    // played signal back this much later than the round trip.
    uint32_t clientWriteAheadFrames = 0;

    // The loopback of the played ramp as the one check classified it (the
    // roads whose client plays through a float procedure).
    std::optional<hx::sim::loopback::Result> loopback;
    // What the loopback's asked frames are made of (none: not known).
    std::optional<hx::sim::loopback::AskedParts> askedParts;
    // Counted causes of lost frames besides the machine's own: the server
    // host's dropped cycles (in frames: the output the client never wrote
    // for them and the input it never read, as its record has them) and
    // the device layer's late cycles (in frames of its frame size).
    uint64_t hostDroppedFrames = 0;
    uint64_t layerLateFrames = 0;
    // The server plug-in's underruns, in frames, as its "UNDERRUN" lines
    // give them: input frames it zero-filled (the kernel had not written
    // them when it read) and output frames the kernel mixed before the
    // plug-in wrote them.
    uint64_t plugInInputUnderrunFrames = 0;
    uint64_t plugInOutputUnderrunFrames = 0;
    // The server road's frames the run asked for by its stop (its clock's
    // span from the first cycle on, less what was still on its way) that
    // the host's IO cycles had not reached, by their own sample times: the
    // IO behind the clock at the stop (a pause it waited through, an IO
    // thread the loaded host ran late). Frames no cycle read.
    uint64_t ioBehindAtStopFrames = 0;
    // The device road's rings as the harness saw them (RingWatch): output
    // frames the kernel reached before the device layer wrote them, input
    // frames overwritten before it read them, and input frames it passed
    // over unread (it read again from the newest buffer), and input frames
    // no cycle had read when the run stopped the IO, beyond those on their
    // way.
    uint64_t ringOutputBehindFrames = 0;
    uint64_t ringInputOverwrittenFrames = 0;
    uint64_t ringInputPassedOverFrames = 0;
    uint64_t ringInputUnreadAtStopFrames = 0;
    // Output frames the kernel mixed past the end the layer had written
    // that the looks did not see behind (the kernel's count less those).
    uint64_t ringMixedUnwrittenFrames = 0;
    // The frames lost from the first stream break the kernel declared on
    // (the road's client heard it; counted from the last look before it,
    // once a slice): the stream stopped there, and what came back after
    // the driver restarted it came at another latency, if at all.
    uint64_t streamBreakFrames = 0;
    // The other causes' frames as counted when the recording was where the
    // break is placed (empty: no break placed). They alone can cover the
    // frames lost before the break: each lost frame is covered once.
    std::optional<uint64_t> causesBeforeBreakFrames;
    // The frames lost from where the recording was at the last look before
    // the machine's loss counters first moved during the IO (FIFO under- and
    // overruns, dropped, repeated, capture lost) on: a loss shifts the
    // stream, and every later frame may come back differing. With it, the
    // other causes' frames as counted at that look (empty: the machine lost
    // nothing while the IO ran, or its loss is not placed). Those alone can
    // cover the frames lost before it, each frame once.
    uint64_t machineLossFrames = 0;
    std::optional<uint64_t> causesBeforeMachineLossFrames;
    // The kernel host's seats dropped from pacing (across processes): held
    // too long, and released because their process ended holding them.
    uint64_t pacingReleases = 0;
    uint64_t pacingEndedHolding = 0;
    // The IO procedure's stall on purpose (--stall-at): the wall time it
    // slept (0: it never ran) and its clock's time before and after.
    struct ProcedureStall {
        bool asked = false;
        uint64_t wallNanos = 0;
        uint64_t clockFrom = 0;
        uint64_t clockTo = 0;
    } procedureStall;
    // The kernel host's bus scheduler held on purpose (--kernel-stall-at),
    // in ms of wall time; negative: not asked for.
    int64_t kernelHeldMs = -1;

    // The files the run wrote that no other line names (bundles installed,
    // preferences, logs): "key: value" lines for the report's end
    // (writtenFileLines).
    std::vector<std::pair<std::string, std::string>> otherFiles;

    // The failure is an option the run cannot have (exit code 2).
    bool optionError = false;

    // Empty when the scenario passed; else the one-line reason.
    std::string failure;
};

// The full report, one line per item, ending with "result: pass" or
// "result: fail: <reason>".
std::string formatReport(const Report& r);

// A status as people read it: 0, a four-character code in quotes ('who?')
// when its four bytes are printable, else 0x%08X.
std::string statusText(int32_t status);

// The state-change codes' names in a few words ("mixer gains"), "unnamed
// [N]" for one without.
std::string stateChangeName(uint32_t code);
// The state changes by name and count, in the order each name first came:
// "921: client attached 2, mixer gains 900, ...", at most `width`
// characters (the kinds that do not fit are counted together at the end:
// "5 more of 3 other kinds (named in the driver log)").
std::string stateChangeCounts(const std::vector<uint32_t>& codes, size_t width);
// The report's line of them fits one glance with its key.
inline constexpr size_t kStateChangesWidth = 200 - 16;
// The changes in order, as the driver log keeps them: each name with its
// code in brackets, a run of one kind once with its length: "configured
// [14], configured by a client [52], ..., mixer gains [40] 27 times".
std::string stateChangeCodes(const std::vector<uint32_t>& codes);

// The audio format flags in words: "float", "signed integer", "packed",
// ..., each once, then the word itself: "signed integer (flags 0x4)".
std::string formatFlagsText(uint32_t flags);

// The regular files under `root` written at or after `since` that `named`
// (the report's text so far) does not name, as report lines: "installed"
// (each bundle's folder once), "preferences" (each file, its ".lock" said
// with it) and "also written" (the rest), in path order; none when nothing
// is left.
std::vector<std::pair<std::string, std::string>>
writtenFileLines(const std::string& root, std::filesystem::file_time_type since,
                 const std::string& named);

// Every frame lost or made up on the way (FIFO underruns and overruns,
// dropped and repeated frames, capture frames never sent).
uint64_t lostFrames(const Report& r);

// The frames the server plug-in's "UNDERRUN" lines in a log give: input
// frames zero-filled ("missed N") and output frames the kernel needed
// before the plug-in wrote them ("serving N frames, the system needs M
// frames": M - N).
struct PlugInUnderruns {
    uint64_t lines = 0;
    uint64_t inputFrames = 0;
    uint64_t outputFrames = 0;
};
PlugInUnderruns plugInUnderruns(const std::string& log);

} // namespace hx::sim
