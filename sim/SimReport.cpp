/*
 * Turns a finished run's Report into the text report that hxsim prints, one "key: value" line per
 * fact, and also exports the helpers that word the report's parts: status codes, format flags,
 * state-change kinds, lost and underrun counts, and the files a run wrote. Every line goes through
 * line(), which pads the key to 16 columns, and most values are built from fmt() pieces joined
 * into one string. formatReport is the entry point; it reads only the Report passed in, plus the
 * filesystem check for a previous driver log. writtenFileLines walks the filesystem on its own and
 * returns ready-made key and value pairs for the caller to add. No state is shared between calls
 * apart from the constant tables.
 */
#include "sim/SimReport.h"

#include "sim/LossCover.h"

#include "abi/QN_StateChange.h"
#include "driver/engine/ZrIOReturnNames.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>

namespace hx::sim {

namespace {

// Writes one report line: the key and a colon padded to 16 columns, then the value and a newline.
// A key whose colon brings it to 16 characters or more gets a single space instead of padding;
// "kernel host log:" is exactly 16, so it comes out as "kernel host log: " followed by its value.
// The 32-byte key buffer cuts any key longer than 30 characters.
void line(std::string& out, const char* key, const std::string& value) {
    char k[32];
    std::snprintf(k, sizeof k, "%s:", key);
    char buf[48];
    // At least one space after the key.
    std::snprintf(buf, sizeof buf, "%-16s%s", k, std::strlen(k) >= 16 ? " " : "");
    out += buf;
    out += value;
    out += '\n';
}

// printf-style formatting into a std::string. snprintf stops at the 256-byte buffer, so one call
// yields at most 255 characters, and the longer values below are joined from several calls.
std::string fmt(const char* f, auto... args) {
    char buf[256];
    std::snprintf(buf, sizeof buf, f, args...);
    return buf;
}

// An empty field shows as "(unknown)" instead of leaving the value blank.
std::string orUnknown(const std::string& s) {
    return s.empty() ? "(unknown)" : s;
}

// Spells a four-character code high byte first, between single quotes. The bytes are taken as they
// are, so a non-printable byte goes into the text raw; that is why statusText checks printableCode
// before using it.
std::string fourCC(uint32_t code) {
    std::string s = "'";
    for (int shift = 24; shift >= 0; shift -= 8)
        s += char((code >> shift) & 0xFF);
    return s + "'";
}

// True only when all four bytes lie in printable ASCII (0x20 to 0x7E). A single control byte, or
// any byte above 0x7E, sends statusText to the IOReturn name instead.
bool printableCode(uint32_t code) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        const unsigned c = (code >> shift) & 0xFF;
        if (c < 0x20 || c > 0x7E) return false;
    }
    return true;
}

// A value read through the HAL, or the status its call answered instead.
std::string orStatus(const Report::Hal::Status& status, const std::string& value) {
    // An unset status means the HAL call was never made. Status 0 shows the value; any other
    // status shows its code through statusText, e.g. "(status 'abcd')".
    if (!status) return "(not read)";
    return *status == 0 ? value : "(status " + statusText(*status) + ")";
}

// A set's answer in words, or that it was not sent.
std::string setText(const Report::Hal::Status& status) {
    // The same three cases as orStatus, worded for a property set: not sent, accepted on 0, or
    // refused with the status in words.
    if (!status) return "not sent";
    return *status == 0 ? std::string("accepted") : "refused (status " + statusText(*status) + ")";
}

std::string formatText(const Report::Hal::Format& f) {
    // A format that was never read, or whose read failed, shows only "(not read)" or its status
    // through orStatus. A readable format gets the words "linear PCM " before its quoted ID when
    // that ID is 'lpcm'.
    if (f.status != 0) return orStatus(f.status, "");
    const std::string id = fourCC(f.formatID);
    return fmt("%.0f Hz, %s%s, %s, %u channels, %u bit, %u bytes per frame", f.rate,
               id == "'lpcm'" ? "linear PCM " : "", id.c_str(), formatFlagsText(f.flags).c_str(),
               unsigned(f.channels), unsigned(f.bits), unsigned(f.bytesPerFrame));
}

// The output frames the kernel mixed before the layer wrote them that no
// ring look saw behind (its own count less the looks'): a cause of its own
// on the rings' part of the causes line, shown once there are any.
struct MixedUnwritten {
    uint64_t frames = 0;
    std::string text;
};
MixedUnwritten mixedUnwrittenCause(const Report& r) {
    // When there are no such frames the cause is empty, so the causes line says nothing of them.
    // Otherwise its text goes after the rings' other counts.
    if (!r.ringMixedUnwrittenFrames) return {};
    return {r.ringMixedUnwrittenFrames,
            fmt(", mixed before written %llu", (unsigned long long)r.ringMixedUnwrittenFrames)};
}

// " = 1281 (words) + 500 (words) ..." when the parts add up to the stated
// figure; "" otherwise.
std::string roundTripPartsText(const std::vector<Report::RoundTripPart>& parts, int64_t stated) {
    // Sums the parts while writing each one as its frame count and words. The text is kept only
    // when there is at least one part and the sum equals the stated figure: parts 1281 and 500
    // against a stated 1781 give " = 1281 words + 500 words"; against a stated 1780 they give
    // nothing.
    int64_t sum = 0;
    std::string out;
    for (const Report::RoundTripPart& p : parts) {
        sum += p.frames;
        out += fmt("%s%lld %s", out.empty() ? " = " : " + ", (long long)p.frames, p.words.c_str());
    }
    return !parts.empty() && sum == stated ? out : std::string();
}

// What the device layer's name for the device is: the system's own
// suffix, said in words.
const char* const kLayerNameWords =
    " (the name programs see in their device lists: the product's name, and \" (Bit Accurate)\" "
    "that the device layer adds, on this road as in the HAL plug-in, which is made of it, for "
    "every program but four DJ programs, which see the name without it; the audio server "
    "plug-in's name for the same device ends in \" (Core Audio)\")";

// The device layer's type for the program it runs in, which it takes from
// the program's name, in words: not the kernel driver's client type.
std::string layerClientText(int type, uint32_t frameSize) {
    // Type 18 is worded as a program missing from the layer's list; every other type is worded as
    // one on it.
    return fmt("program type %d (the device layer's type for the program it runs in, by the "
               "program's name: %s; not the kernel driver's client type, on the client line), "
               "frame size %u",
               type,
               type == 18 ? "18, a program not on its list of known programs"
                          : "a program on its list of known programs",
               unsigned(frameSize));
}

} // namespace

// Names each set bit of the low seven flag bits in bit order, then gives the raw flags in hex.
// Flags 0x9 (bits 0 and 3) give "float, packed (flags 0x9)", and 0 gives "no format flags (flags
// 0x0)". Bits above the seventh get no name but still show in the hex.
std::string formatFlagsText(uint32_t flags) {
    static const std::pair<uint32_t, const char*> kNames[] = {
        {1u << 0, "float"},      {1u << 1, "big-endian"},   {1u << 2, "signed integer"},
        {1u << 3, "packed"},     {1u << 4, "aligned high"}, {1u << 5, "non-interleaved"},
        {1u << 6, "not mixable"}};
    std::string out;
    for (const auto& [bit, name] : kNames)
        if (flags & bit) out += (out.empty() ? "" : ", ") + std::string(name);
    return (out.empty() ? std::string("no format flags") : out) + fmt(" (flags 0x%X)", flags);
}

namespace {
// Whether the text names the path itself, not a longer one it begins.
bool namesPath(const std::string& text, const std::string& path) {
    // Tries every occurrence of path in text, stepping one character past each start. An
    // occurrence counts when it ends the text, or when the character after it cannot continue a
    // path; a "." counts only as a full stop, followed by the end, a space or a newline. In "wrote
    // /r/a.wav." the path "/r/a.wav" is named, but "/r/a" is not, because ".w" continues it.
    for (size_t at = text.find(path); at != std::string::npos; at = text.find(path, at + 1)) {
        const size_t end = at + path.size();
        if (end == text.size()) return true;
        const unsigned char next = text[end];
        if (!std::isalnum(next) && next != '.' && next != '-' && next != '_' && next != '/')
            return true;
        // A sentence's full stop after the path.
        if (next == '.' &&
            (end + 1 == text.size() || text[end + 1] == ' ' || text[end + 1] == '\n'))
            return true;
    }
    return false;
}
} // namespace

// Lists the regular files under root last written at or after since, leaving out any that named
// already mentions. They come back as report lines grouped into installed bundles, preferences
// files and everything else; a group with no files gives no line.
std::vector<std::pair<std::string, std::string>>
writtenFileLines(const std::string& root, std::filesystem::file_time_type since,
                 const std::string& named) {
    namespace fs = std::filesystem;
    std::set<std::string> bundles, preferences, locks, others;
    std::error_code ec;
    // The walk stops at the first error the iterator reports and keeps what it found so far. An
    // error while reading one entry's type or time skips only that entry.
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
        std::error_code e;
        if (!it->is_regular_file(e) || it->last_write_time(e) < since || e) continue;
        const std::string path = it->path().string();
        if (namesPath(named, path)) continue;
        // A file inside a .app, .plugin or .driver directory is gathered under the bundle's own
        // path, cut at the earliest such extension, so a plug-in nested in an app counts as the
        // app. ".../X.app/Contents/PlugIns/Y.plugin/Z" becomes ".../X.app".
        size_t bundleEnd = std::string::npos;
        for (const char* ext : {".app/", ".plugin/", ".driver/"})
            if (const size_t at = path.find(ext); at != std::string::npos)
                bundleEnd = std::min(bundleEnd, at + std::strlen(ext) - 1);
        // Outside bundles, files under a Library/Preferences directory are split by a ".lock"
        // suffix. The size check keeps the suffix comparison from reading before the start of a
        // short path.
        if (bundleEnd != std::string::npos)
            bundles.insert(path.substr(0, bundleEnd));
        else if (path.find("/Library/Preferences/") != std::string::npos)
            (path.size() > 5 && path.compare(path.size() - 5, 5, ".lock") == 0 ? locks
                                                                               : preferences)
                .insert(path);
        else
            others.insert(path);
    }
    // A lock beside its preferences file is said with it, whenever it was
    // written.
    auto list = [](const std::set<std::string>& paths, auto&& each) {
        // Joins the set's paths, already in std::set's sorted order, with ", ", passing each
        // through the given wording.
        std::string out;
        for (const std::string& p : paths)
            out += (out.empty() ? "" : ", ") + each(p);
        return out;
    };
    std::vector<std::pair<std::string, std::string>> lines;
    if (!bundles.empty())
        lines.emplace_back("installed", list(bundles, [](const std::string& p) { return p; }) +
                                            "; copied from the build at each run");
    // A preferences file gets "(and its .lock)" when its lock was written during the run or just
    // exists on disk, so an older lock is still mentioned beside it.
    if (!preferences.empty())
        lines.emplace_back("preferences",
                           list(preferences, [&](const std::string& p) {
                               std::error_code e;
                               return p + (locks.count(p + ".lock") || fs::exists(p + ".lock", e)
                                               ? " (and its .lock)"
                                               : "");
                           }) + "; the plug-ins' and the panel's stored settings");
    // A lock whose preferences file was not itself written during the run moves to the other
    // files, under its own path; its preferences path is the lock's path minus its five-character
    // ".lock".
    for (const std::string& p : locks)
        if (!preferences.count(p.substr(0, p.size() - 5))) others.insert(p);
    if (!others.empty())
        lines.emplace_back("also written", list(others, [](const std::string& p) { return p; }));
    return lines;
}

std::string statusText(int32_t status) {
    // Zero shows as "0". A status whose four bytes are all printable shows as its quoted code. Any
    // other status goes by the text ZrIOReturnText gives for it.
    if (status == 0) return "0";
    const uint32_t code = uint32_t(status);
    if (printableCode(code)) return fourCC(code);
    return ZrIOReturnText(IOReturn(code));
}

std::string stateChangeName(uint32_t code) {
    // Short words, so that every kind of a run fits the report's one line;
    // the README's legend says what each is.
    switch (code) {
    case STC_STREAM_BROKEN:
        return "stream broken";
    case STC_NewConfig:
        return "new format";
    case STC_VolumeChanged:
        return "volume";
    case STC_MuteChanged:
        return "mute";
    case STC_MonitorChanged:
        return "monitor";
    case STC_ChangeWolfson:
        return "converter settings";
    case STC_ChangeDataSource:
        return "data source";
    case STC_ClientAttached:
        return "client came";
    case STC_ClientDetached:
        return "client left";
    case STC_SystemWakeUp:
        return "wake-up";
    case STC_ConfigurationDone:
        return "configured";
    case STC_FirmwareUpdateMode:
        return "firmware update mode";
    case STC_HogOwnerChanged:
        return "hog owner";
    case STC_ChannelModeChanged:
        return "channel mode";
    case STC_LAUNCHCONTROLPANEL:
        return "open the control panel";
    case STC_DeviceStatusChanged:
        return "device status";
    case STC_FootswitchModeStored:
        return "foot switch mode";
    case STC_FootswitchProtocolStored:
        return "foot switch protocol";
    case STC_MixerFractionsStored:
        return "mixer gains";
    case STC_RoutingMatrixStored:
        return "routing";
    case STC_ReverbBuffersStored:
        return "DSP parameters";
    case STC_MixerValuesChanged:
        return "mixer values";
    case STC_DigiOutModeChanged:
        return "digital output mode";
    case STC_SampleCkSrcChanged:
        return "clock source";
    case STC_MixerModeChanged:
        return "mixer mode";
    case STC_ConfiguredByClient:
        return "client configured";
    case STC_MixerBufferStored:
        return "mixer buffer";
    case STC_SystemSleep:
        return "sleep";
    case STC_StreamRestartedAfterWake:
        return "stream restarted after wake";
    case STC_SorvikChannelMapChanged:
        return "channel map";
    case STC_SorvikNameChanged:
        return "name";
    case STC_ServiceTerminates:
        return "service terminates";
    // A code with no name shows its number, so a code missing from this list is still visible in
    // the report.
    default:
        return "unnamed [" + std::to_string(code) + "]";
    }
}

std::string stateChangeCounts(const std::vector<uint32_t>& codes, size_t width) {
    // An empty list gives "none". Otherwise each kind is counted in the order it first appears,
    // found by a linear search of the kinds seen so far.
    if (codes.empty()) return "none";
    std::vector<std::pair<uint32_t, uint64_t>> counts; // in order of first appearance
    for (const uint32_t code : codes) {
        auto it = std::find_if(counts.begin(), counts.end(),
                               [code](const auto& c) { return c.first == code; });
        if (it == counts.end())
            counts.emplace_back(code, 1);
        else
            ++it->second;
    }
    // The head is the total, e.g. "12: ". The whole list is built first and returned as it is when
    // it fits within width characters.
    std::string out = std::to_string(codes.size()) + ": ";
    std::string whole = out;
    for (size_t i = 0; i < counts.size(); ++i)
        whole += (i ? ", " : "") + stateChangeName(counts[i].first) + " " +
                 std::to_string(counts[i].second);
    if (whole.size() <= width) return whole;
    // Otherwise kinds are added one at a time, and while kinds remain after the current one, 48
    // characters are kept free for a summary. At the first kind that does not fit, its count and
    // every later one are summed: with counts 7, 3 and 2 where the second does not fit, the line
    // ends ", 5 more of 2 other kinds (named in the driver log)".
    for (size_t i = 0; i < counts.size(); ++i) {
        const std::string item = (i ? ", " : "") + stateChangeName(counts[i].first) + " " +
                                 std::to_string(counts[i].second);
        // What does not fit is counted together (room kept for that while
        // kinds are left): the driver log has it all.
        const size_t left = counts.size() - i - 1;
        if (out.size() + item.size() + (left ? 48 : 0) > width) {
            uint64_t rest = 0;
            for (size_t k = i; k < counts.size(); ++k)
                rest += counts[k].second;
            out += ", " + std::to_string(rest) + " more of " + std::to_string(counts.size() - i) +
                   " other kinds (named in the driver log)";
            break;
        }
        out += item;
    }
    return out;
}

// Lists the codes in order and collapses runs of the same code next to each other: three of one
// code in a row, then another code, gives the first's name with "[code] 3 times", then the
// second's. A code that repeats later, not next to itself, is listed again.
std::string stateChangeCodes(const std::vector<uint32_t>& codes) {
    std::string out;
    for (size_t i = 0; i < codes.size();) {
        size_t run = 1;
        while (i + run < codes.size() && codes[i + run] == codes[i])
            ++run;
        // A named code adds its number in brackets. An unnamed one already carries its number in
        // "unnamed [n]", so the number is not written twice.
        out += (out.empty() ? "" : ", ") + stateChangeName(codes[i]);
        // A name without a code of its own says it already.
        if (stateChangeName(codes[i]).rfind("unnamed [", 0) != 0)
            out += " [" + std::to_string(codes[i]) + "]";
        if (run > 1) out += " " + std::to_string(run) + " times";
        i += run;
    }
    return out;
}

// The machine's own losses: the device FIFO's underrun and overrun frames, frames dropped, frames
// repeated and capture frames lost, added together as they are.
uint64_t lostFrames(const Report& r) {
    const hx::harness::HarnessReport& m = r.machine;
    return m.fifoUnderrunFrames + m.fifoOverrunFrames + m.framesDropped + m.framesRepeated +
           m.inFramesLost;
}

// Tallies the plug-in's underrun lines in a log text. Each "UNDERRUN" found is read to the end of
// its line. A line with " missed N" adds N input frames; otherwise a line of the form "UNDERRUN
// serving S frames, the system needs N" adds N - S output frames, or 0 when S is not below N
// (serving 256 with needs 512 adds 256). A line matching neither form is not counted.
PlugInUnderruns plugInUnderruns(const std::string& log) {
    PlugInUnderruns u;
    size_t at = 0;
    while ((at = log.find("UNDERRUN", at)) != std::string::npos) {
        // With no newline after it, the line runs to the log's end. The search resumes from the
        // line's end, so a line holding "UNDERRUN" twice is read only once.
        const size_t end = std::min(log.find('\n', at), log.size());
        const std::string line = log.substr(at, end - at);
        at = end;
        unsigned long long serving = 0, needs = 0, missed = 0;
        if (const size_t m = line.find(" missed ");
            m != std::string::npos && std::sscanf(line.c_str() + m, " missed %llu", &missed) == 1) {
            ++u.lines;
            u.inputFrames += missed;
        } else if (std::sscanf(line.c_str(), "UNDERRUN serving %llu frames, the system needs %llu",
                               &serving, &needs) == 2) {
            ++u.lines;
            u.outputFrames += needs > serving ? needs - serving : 0;
        }
    }
    return u;
}

namespace {

// How the frames the client played stand against the run's length: whole
// IO cycles, so a few more or fewer than the run's seconds make.
std::string framesOutAgainstRun(const Report& r) {
    const hx::harness::HarnessReport& m = r.machine;
    // Gives nothing when there is no rate or the run length is not positive. The run's frames are
    // its seconds times the rate, rounded: 10 s at 48000 Hz is 480000, and 480512 frames played
    // reads "512 frames (10.7 ms) more than the run's 10.000 s".
    if (!m.rate || r.seconds <= 0) return "";
    const long long runFrames = std::llround(r.seconds * m.rate);
    const long long diff = (long long)m.framesOut - runFrames;
    const double ms = 1000.0 * double(diff < 0 ? -diff : diff) / m.rate;
    if (diff > 0)
        return fmt(", in whole IO cycles, each given ahead of the clock: %lld frames (%.1f ms) "
                   "more than the run's %.3f s",
                   diff, ms, r.seconds);
    if (diff < 0) {
        std::string out = fmt(", in whole IO cycles: %lld frames (%.1f ms) fewer than the run's "
                              "%.3f s",
                              -diff, ms, r.seconds);
        // Made of the late first cycle and the cycles given ahead of the
        // clock from there, when the loopback line's clock counts from
        // that first cycle.
        const auto& p = r.askedParts;
        // Too few frames are split into a late start and cycles played ahead only under three
        // conditions: the asked parts count from the first cycle, not from a return after a
        // restart; they share the run's rate; and their clock does not exceed the run's frames.
        // For a run of 480000, a clock of 479000 and 479800 played, the first cycle came 1000
        // frames (20.8 ms) late and played 800 more than the clock.
        if (p && !p->fromReturn && p->rate == m.rate && uint64_t(runFrames) >= p->clockFrames) {
            const long long late = runFrames - (long long)p->clockFrames;
            const long long ahead = (long long)m.framesOut - (long long)p->clockFrames;
            out += fmt(": the client's first cycle came %lld frames (%.1f ms) after the IO's "
                       "start, and from there to the stop (%llu frames of the run's clock, as "
                       "the loopback line counts them) it played %lld frames %s, its cycles "
                       "given ahead of the clock",
                       late, 1000.0 * double(late) / m.rate, (unsigned long long)p->clockFrames,
                       ahead < 0 ? -ahead : ahead, ahead < 0 ? "fewer" : "more");
            return out;
        }
        return out + ", as the client's first cycle came after the IO's start (the loopback "
                     "line counts every frame the run asked for)";
    }
    return fmt(", as many as the run's %.3f s", r.seconds);
}

// The device's output buffer: its least and most, in frames and time,
// and when and how often it was read.
std::string fifoFillText(const hx::harness::HarnessReport& m) {
    // A negative least or most fill is shown as 0. The times use the machine's rate and are left
    // out when the rate is 0.
    const unsigned low = unsigned(std::max<int64_t>(m.fifoMin, 0));
    const unsigned high = unsigned(std::max<int64_t>(m.fifoMax, 0));
    std::string out = fmt("min %u, max %u frames", low, high);
    if (m.rate)
        out += fmt(" (%.1f to %.1f ms at %u Hz)", 1000.0 * low / m.rate, 1000.0 * high / m.rate,
                   unsigned(m.rate));
    // Each packet is read before and after its frames go in; the reading
    // where the readings begin (the device's start of playing, or the
    // client's first sound) is one of its own, so an odd count has it.
    const unsigned long long readings = m.fifoSamples, packets = readings / 2;
    // Each packet is read twice, so the packet count is half the readings. An odd count such as
    // 2001 is worded as the first reading plus 1000 packets.
    out += fmt(" waiting in the device's output buffer (its FIFO), read %llu times (", readings) +
           (readings % 2 ? fmt("once where the readings began, then before and after the frames "
                               "of each of the %llu USB packets of output that came after",
                               packets)
                         : fmt("before and after the frames of each of the %llu USB packets of "
                               "output that came",
                               packets)) +
           ") ";
    // fifoLock decides where the readings are said to begin: the client's first sound, or the
    // device's start of playing.
    out += m.fifoLock ? "from the client's first sound on"
                      : "from when the device began playing on (this road's client does not tell "
                        "the device when its first sound goes out, so the silence before it is "
                        "read too)";
    // A least fill above zero adds that the buffer never ran dry. At zero nothing is added either
    // way.
    return out + (low > 0 ? "; never empty, so it never ran dry" : "");
}

// The kernel's stream restarts as a cause of loss: the frames lost from
// the first restart on are its.
std::string streamBreaksCause(uint32_t breaks, uint64_t frames) {
    // With no restarts the cause reads "none". Otherwise it gives the count of restarts and the
    // frames the caller passes in, which formatReport takes from streamBreakFrames.
    if (!breaks) return "stream breaks (the kernel's stream restarts) none, ";
    return fmt("stream breaks (the kernel's stream restarts) %u, which cover the %llu frames lost "
               "from the first of them on, ",
               unsigned(breaks), (unsigned long long)frames);
}

// How the loopback's count joins frames in: every recorded frame but the
// round trip's silence at the start of each timeline, when it adds up.
std::string countedText(const hx::sim::loopback::Result& l, const hx::harness::HarnessReport& m,
                        uint32_t writeAhead) {
    // Says nothing unless a positive round trip is known and there is at least one timeline. With
    // a client write-ahead and a single timeline, frames in must equal counted plus round trip
    // plus write-ahead: 480000 in, a round trip of 1781 and a write-ahead of 512 fit a count of
    // 477707.
    if (!m.latencyKnown || m.latencyFrames <= 0 || !l.timelines) return "";
    if (writeAhead && l.timelines == 1 &&
        m.framesIn == l.counted + uint64_t(m.latencyFrames) + writeAhead)
        return fmt(" (frames in %llu less the silence before it came back: the client's "
                   "write-ahead %u and the round trip %lld)",
                   (unsigned long long)m.framesIn, unsigned(writeAhead),
                   (long long)m.latencyFrames);
    // Otherwise each timeline is taken to begin with one round trip of silence: two timelines, a
    // round trip of 1781 and 480000 in fit a count of 476438. The first check keeps the unsigned
    // subtraction from wrapping, and a mismatch gives "".
    const uint64_t silence = uint64_t(m.latencyFrames) * l.timelines;
    if (m.framesIn < silence || m.framesIn - silence != l.counted) return "";
    if (l.timelines == 1)
        return fmt(" (frames in %llu less the round trip's silence before it came back, %lld)",
                   (unsigned long long)m.framesIn, (long long)m.latencyFrames);
    return fmt(" (frames in %llu less a round trip's silence, %lld, at the start of each of "
               "the %u timelines)",
               (unsigned long long)m.framesIn, (long long)m.latencyFrames, unsigned(l.timelines));
}

// The frames the recording had to hold, and what the figure is made of.
std::string askedText(size_t asked, const std::optional<hx::sim::loopback::AskedParts>& parts,
                      uint64_t framesIn) {
    // An asked count of 0 is reported as not known.
    if (!asked) return "asked: not known";
    std::string out =
        fmt("asked %llu recorded frames (what the run's length asks the recording to hold",
            (unsigned long long)asked);
    // The parts are spelled out only when they add up to the same asked figure. The plug-in's own
    // input latency is the host's figure less the safety offset: 300 with a safety offset of 100
    // reads "the plug-in's 200 + its safety offset 100".
    if (parts && parts->asked() == asked) {
        const hx::sim::loopback::AskedParts& p = *parts;
        out += " = " +
               (p.fromReturn ? fmt("%llu recorded when the IO came back after its last restart "
                                   "+ %llu of the run's clock from there to the stop",
                                   (unsigned long long)p.from, (unsigned long long)p.clockFrames)
                             : fmt("%llu of the run's clock from the first cycle to the stop",
                                   (unsigned long long)p.clockFrames)) +
               fmt(" (%.3f s at %u Hz) - %llu still on their way at the stop (", p.seconds,
                   unsigned(p.rate), (unsigned long long)p.onTheirWay()) +
               (p.inputSafety
                    ? fmt("the input latency %u as the host counts it: the plug-in's %u + its "
                          "safety offset %u",
                          unsigned(p.inputLatency), unsigned(p.inputLatency - p.inputSafety),
                          unsigned(p.inputSafety))
                    : fmt("the input latency %u", unsigned(p.inputLatency))) +
               fmt(" + two cycles of %u)", unsigned(p.cycle));
    }
    // Closes the bracket with whether frames in reached the asked count, or by how much they fell
    // short: asked 480000 with 479000 in reads "fell short by 1000".
    return out + (framesIn >= asked
                      ? fmt("; frames in, %llu, reached it)", (unsigned long long)framesIn)
                      : fmt("; frames in, %llu, fell short by %llu)", (unsigned long long)framesIn,
                            (unsigned long long)(asked - framesIn)));
}

// What the code in hxsim's process printed to its standard output on the
// road the report is of: the ring library's "AudioSM::init" line for each
// ring it lays out on every road, and beside it the lines of the plug-in or
// device layer the road loads.
std::string printedLinesWords(const Report& r) {
    // The server road is checked first, then the HAL, then the layer. A road with none of them
    // says it loads no plug-in and that the ring lines are the client's own.
    const char* loaded = r.server  ? "the server plug-in's lines"
                         : r.hal   ? "the HAL plug-in's device layer's lines and its notices"
                         : r.layer ? "the device layer's lines"
                                   : nullptr;
    return std::string(" (what the code in hxsim's process printed: ") +
           (loaded ? std::string(loaded) + ", and " : std::string()) +
           "the ring library's \"AudioSM::init\" line for each audio ring laid out in this "
           "process" +
           (loaded ? "" : ", the client's own; this road loads no plug-in") + ")";
}

} // namespace

// Writes the lines in a fixed order: the device and its setup; the road's own sections (layer,
// server, HAL) when present; the run and its counts, match and loopback; then state changes, wake,
// helper, panel, MIDI and the files; and last the result. Each optional section appears only when
// its part of the Report is set.
std::string formatReport(const Report& r) {
    const hx::harness::HarnessReport& m = r.machine;
    std::string out;
    line(out, "device",
         fmt("%s, %s (USB vendor 0x%04X, product 0x%04X)", orUnknown(m.productName).c_str(),
             orUnknown(m.vendorName).c_str(), m.vendorID, m.productID));
    line(out, "firmware", orUnknown(r.firmware));
    line(out, "driver",
         "version " + orUnknown(r.driverVersion) + " (the kernel driver's class " +
             orUnknown(r.driver) + ")");
    line(out, "speed", fmt("%s, device clock %+d ppm", speedName(r.speed), int(r.ppm)));
    line(out, "rate", fmt("%u Hz (asked %u Hz)", unsigned(m.rate), unsigned(r.askedRate)));
    line(out, "channels", fmt("%u in, %u out", unsigned(m.inChannels), unsigned(m.outChannels)));
    // The single resolution field is shown for both directions.
    line(out, "resolution",
         fmt("%u bit in, %u bit out", unsigned(m.resolution), unsigned(m.resolution)));
    line(out, "alternates", fmt("in %d, out %d", m.inAlternate, m.outAlternate));
    line(out, "converters",
         fmt("encode %s, decode %s (the driver's sample converters: encode turns the client's "
             "samples into the device's words, decode turns them back; LSB: least significant "
             "byte first)",
             orUnknown(m.outputConverter).c_str(), orUnknown(m.inputConverter).c_str()));
    // The routing the run began with. When a panel step changed it, the new routing follows after
    // "then".
    line(out, "routing",
         std::string(r.routing == Routing::Mix
                         ? "mix: output pair 0 plays the output mixer (each playback channel at "
                           "its mixer gain, summed)"
                         : "pass: output pair 0 plays playback 1-2 unchanged") +
             (r.panelRouting.empty() ? "" : "; then " + r.panelRouting));
    // Client type 0 is worded as an audio client. A negative slot means the client has no ring of
    // its own.
    line(out, "client",
         fmt("%s client (type %u) that configured the device; ",
             m.clientType == 0 ? "an audio" : "a", unsigned(m.clientType)) +
             (m.slot >= 0 ? fmt("its ring in mixing slot %d", m.slot)
                          : std::string("no ring of its own (mixing slot -1)")) +
             fmt("; identity 0x%016llX (the driver's number for it)",
                 (unsigned long long)m.identity));
    line(out, "transport", transportName(r.transport));
    // The layer's lines appear only for roads that report a device layer.
    if (r.layer) {
        const Report::Layer& l = *r.layer;
        line(out, "layer device",
             fmt("\"%s\", UID \"%s\"", l.deviceName.c_str(), l.uid.c_str()) + kLayerNameWords);
        line(out, "layer client", layerClientText(l.clientType, l.frameSize));
        line(out, "layer latency",
             fmt("in %u, out %u frames, write-ahead %llu", unsigned(l.inputLatency),
                 unsigned(l.outputLatency), (unsigned long long)l.writeAhead) +
                 " (the latency the layer tells programs; the write-ahead: how far ahead of the "
                 "input it writes each cycle's output)");
        line(out, "io cycles",
             fmt("%llu, overloads %llu", (unsigned long long)l.ioCycles,
                 (unsigned long long)l.overloads));
        line(out, "layer breaks",
             fmt("heard %llu of the %llu made once its IO attached",
                 (unsigned long long)l.breaksHeard, (unsigned long long)l.breaksMade));
    }
    // A server road's lines are written in the order its list holds them, with key and value taken
    // from the list.
    if (r.server)
        for (const auto& [name, value] : r.server->lines)
            line(out, name.c_str(), value);
    if (r.hal) {
        const Report::Hal& h = *r.hal;
        line(out, "hal plug-in",
             (h.loadStatus == 0 ? std::string("loaded")
                                : "not loaded (status " + statusText(h.loadStatus) + ")") +
                 fmt(", object ID %u", unsigned(h.plugInID)));
        // A device ID of 0 means no HAL device was found, and then its streams are not shown.
        if (!h.deviceID)
            line(out, "hal device", "(not found)");
        else
            line(out, "hal device",
                 fmt("object ID %u; its streams' object IDs: in ", unsigned(h.deviceID)) +
                     orStatus(h.inStreamStatus, fmt("%u", unsigned(h.inStreamID))) + ", out " +
                     orStatus(h.outStreamStatus, fmt("%u", unsigned(h.outStreamID))));
        line(out, "hal name", orStatus(h.nameStatus, "\"" + h.name + "\"" + kLayerNameWords));
        line(out, "hal uid",
             orStatus(h.uidStatus, "\"" + h.uid + "\"") +
                 " (the kernel driver's unique ID of the device: its USB vendor and product and "
                 "its place on the bus)");
        line(out, "hal rate",
             orStatus(h.rateStatus, fmt("%.0f Hz", h.rate)) +
                 "; asked through the rate property 'nsrt': " + setText(h.rateSetStatus));
        line(out, "hal routing",
             "asked through the routing property 'QnRM': " + setText(h.routingStatus));
        line(out, "hal frame size",
             orStatus(h.frameSizeStatus, fmt("%u frames", unsigned(h.frameSize))) +
                 (h.frameSizeAsked ? "; asked through the frame size property 'fsiz': " +
                                         setText(h.frameSizeSetStatus)
                                   : std::string(", the plug-in's default (not asked)")));
        line(out, "hal format in", formatText(h.inFormat));
        line(out, "hal format out", formatText(h.outFormat));
        line(out, "hal latency",
             "in " + orStatus(h.inLatencyStatus, fmt("%u", unsigned(h.inLatency))) + ", out " +
                 orStatus(h.outLatencyStatus, fmt("%u", unsigned(h.outLatency))) +
                 " frames (what the plug-in tells programs of the device's latency; not a part "
                 "of the round trip below)");
        line(out, "hal io",
             fmt("%llu IO cycles, %llu frames out, %llu frames in", (unsigned long long)h.ioCycles,
                 (unsigned long long)h.framesOut, (unsigned long long)h.framesIn));
    }
    // Across processes the kernel host's machine runs paced on the virtual
    // clock too, and the user side's time is its.
    const bool pacedAcross = r.clock == Clock::Virtual && r.transport == Transport::Process;
    // A virtual-clock run across processes names the paced clock, with the option's effect said in
    // brackets.
    line(out, "run",
         fmt("%.3f s of audio on the %s clock%s", r.seconds,
             clockName(pacedAcross ? Clock::Paced : r.clock),
             pacedAcross ? " (--virtual-clock runs paced across processes)" : "") +
             (r.startupSeconds
                  ? fmt(", after %.3f s of start-up (from the device's start to the client's "
                        "first frame)",
                        *r.startupSeconds)
                  : std::string()) +
             // A road that measures no start-up counts from the IO's start,
             // before its client's first cycle.
             (r.startupSeconds ? "; counted from the client's first frame to its stop"
                               : "; counted from the IO's start to its stop"));
    // The stall line appears only when a stall was asked for; a wall time of 0 means the sleep was
    // never reached. The clock's movement is the difference of its two stamps: from 2.000000 s to
    // 2.000500 s reads 500000 ns.
    if (r.procedureStall.asked) {
        const Report::ProcedureStall& s = r.procedureStall;
        // The wall time it slept and how far the procedure's clock moved
        // meanwhile: on the paced clock the machine stands for it (0).
        if (s.wallNanos)
            line(out, "procedure stall",
                 fmt("slept %.3f ms of wall time once, at %.6f s of its clock; its clock "
                     "moved %llu ns meanwhile",
                     double(s.wallNanos) / 1e6, double(s.clockFrom) / 1e9,
                     (unsigned long long)(s.clockTo - s.clockFrom)));
        else
            line(out, "procedure stall", "never reached");
    }
    // A negative hold gives no kernel stall line.
    if (r.kernelHeldMs >= 0)
        line(out, "kernel stall",
             fmt("the bus scheduler held %lld ms once (machine control)",
                 (long long)r.kernelHeldMs));
    // Seconds are frames over the rate, and 0 when the rate is unknown, so nothing divides by
    // zero.
    line(out, "frames out",
         fmt("%llu (%.3f s at %u Hz)", (unsigned long long)m.framesOut,
             m.rate ? double(m.framesOut) / m.rate : 0.0, unsigned(m.rate)) +
             ": the frames the client played" + framesOutAgainstRun(r));
    line(out, "frames in",
         fmt("%llu (the frames the client recorded, the silence before the played signal came "
             "back included)",
             (unsigned long long)m.framesIn));
    line(out, "stream breaks", fmt("%u", unsigned(m.streamBreaks)));
    // Pattern errors are capped at UINT32_MAX so the count fits the %u format.
    line(out, "pattern errors",
         fmt("%u", unsigned(std::min<uint64_t>(m.patternErrors, UINT32_MAX))));
    // The host pauses line appears only on the real clock.
    if (r.clock == Clock::Real)
        line(out, "host pauses",
             fmt("%llu (the machine stood still through each)", (unsigned long long)r.hostPauses));
    line(out, "lost frames",
         fmt("%llu (fifo underruns %llu, fifo overruns %llu, dropped %llu, repeated %llu, capture "
             "lost %llu)",
             (unsigned long long)lostFrames(r), (unsigned long long)m.fifoUnderrunFrames,
             (unsigned long long)m.fifoOverrunFrames, (unsigned long long)m.framesDropped,
             (unsigned long long)m.framesRepeated, (unsigned long long)m.inFramesLost));
    // The keep-alive and guard counts belong to the bulk transport and are shown only for it.
    if (m.bulkTransport) {
        line(out, "keep-alive",
             fmt("%llu packets, %llu gaps", (unsigned long long)m.keepAlivePackets,
                 (unsigned long long)m.keepAliveGaps));
        line(out, "bulk output",
             fmt("%llu guard inserts, %llu underruns", (unsigned long long)m.guardInserts,
                 (unsigned long long)m.underruns));
    }
    // No FIFO readings at all is said as a converter that never started, instead of zero counts.
    if (m.fifoSamples)
        line(out, "fifo fill", fifoFillText(m));
    else
        line(out, "fifo fill", "none: the device's converter never started playing");
    // With a client write-ahead, the latency is restated as the client hears it: a round trip of
    // 1781 and a write-ahead of 512 come back 2293 frames after the input it read.
    line(out, "latency",
         m.latencyKnown
             ? fmt("%lld frames (%.1f ms at %u Hz), from a frame played to the same frame "
                   "recorded",
                   (long long)m.latencyFrames,
                   m.rate ? 1000.0 * double(m.latencyFrames) / m.rate : 0.0, unsigned(m.rate)) +
                   (r.clientWriteAheadFrames
                        ? std::string(" (on the kernel's positions, from output to input; "
                                      "the client writes ") +
                              fmt("%u frames ahead of the kernel's output, so in its recording "
                                  "a frame comes back ",
                                  unsigned(r.clientWriteAheadFrames)) +
                              fmt("%lld frames (%u + %lld) after the input it read as it wrote "
                                  "that frame)",
                                  (long long)(m.latencyFrames + r.clientWriteAheadFrames),
                                  unsigned(r.clientWriteAheadFrames), (long long)m.latencyFrames)
                        : std::string())
             : std::string("(none found)"));
    std::string compared =
        fmt("%llu frames compared, %llu differ", (unsigned long long)m.framesChecked,
            (unsigned long long)m.mismatches);
    // The compared range is given only when frames were checked and the first checked played frame
    // is known (not negative). First 0 with 478219 checked reads "played frames 0 to 478218".
    if (m.firstCheckedPlayed >= 0 && m.framesChecked) {
        const unsigned long long first = (unsigned long long)m.firstCheckedPlayed;
        compared += fmt(": played frames %llu to %llu", first, first + m.framesChecked - 1);
        // Each IO restart ends a timeline with the frames it had on their
        // way, as the stop does.
        const unsigned restarts =
            r.loopback && r.loopback->timelines > 1 ? r.loopback->timelines - 1 : 0;
        // Frames played after the checked range are explained when they equal one round trip per
        // timeline, or, on a single timeline, the write-ahead plus the round trip. 480000 played,
        // 478219 checked from frame 0 and a round trip of 1781 leave exactly one round trip.
        if (m.framesOut > first + m.framesChecked) {
            const unsigned long long other = m.framesOut - first - m.framesChecked;
            const unsigned timelines = restarts + 1;
            compared +=
                fmt("; the other %llu played", other) +
                (m.latencyKnown && m.latencyFrames > 0 &&
                         other == uint64_t(m.latencyFrames) * timelines
                     ? (timelines == 1 ? fmt(" (a round trip, %lld)", (long long)m.latencyFrames)
                                       : fmt(" (%u x the round trip of %lld: one at the end of "
                                             "each timeline)",
                                             timelines, (long long)m.latencyFrames))
                 : r.clientWriteAheadFrames && timelines == 1 && m.latencyKnown &&
                         other == uint64_t(m.latencyFrames) + r.clientWriteAheadFrames
                     ? fmt(" (the client's write-ahead %u + the round trip %lld)",
                           unsigned(r.clientWriteAheadFrames), (long long)m.latencyFrames)
                     : std::string()) +
                " were still on their way when the recording stopped" +
                (restarts ? fmt(" and at the %u IO restart(s)", restarts) : std::string());
        }
        // Played frames before the first checked one are said never to have come back.
        if (first > 0) compared += fmt(", the first %llu never came back", first);
    }
    line(out, "match", fmt("%s (%s)", m.matched ? "yes" : "no", compared.c_str()));
    // The loopback, round trip and loss causes lines need the loopback result and are left out
    // without it.
    if (r.loopback) {
        const hx::sim::loopback::Result& l = *r.loopback;
        // What the run asked for is in recorded frames, from the first
        // cycle's on (the round trip's frames before the first signal
        // included).
        line(out, "loopback",
             fmt("%llu frames from the first signal on", (unsigned long long)l.counted) +
                 countedText(l, m, r.clientWriteAheadFrames) +
                 fmt(", %llu matched, %u timeline(s) (unbroken stretches of recording: one, "
                     "and one more after each IO restart); ",
                     (unsigned long long)l.matched, unsigned(l.timelines)) +
                 askedText(l.asked, r.askedParts, m.framesIn) +
                 fmt("; lost %llu: ", (unsigned long long)l.lost()) + l.lostText() +
                 (l.tail ? fmt("; %llu played before a break came back inside it",
                               (unsigned long long)l.tail)
                         : std::string()));
        // The round trip found against the one the road's figures state.
        if (l.heard)
            line(out, "round trip",
                 l.roundTripChecked()
                     ? fmt("found %lld frames, stated %lld", (long long)l.roundTrip,
                           (long long)l.expectedRoundTrip) +
                           roundTripPartsText(r.roundTripParts, l.expectedRoundTrip) +
                           fmt(" (checked on %u of %u timeline(s)", unsigned(l.roundTripTimelines),
                               unsigned(l.timelines)) +
                           (l.shiftedTimelines
                                ? fmt("): %u off the stated figure", unsigned(l.shiftedTimelines))
                                : std::string("): as stated on each"))
                     : fmt("found %lld frames (none stated: not checked)", (long long)l.roundTrip));
        // Each lost frame against what counted it, each at most once: what
        // no count covers is unexplained.
        const uint64_t machine = lostFrames(r);
        // The covered count comes from coveredLostFrames. What is lost beyond it is reported as
        // unexplained, and as 0 when the covered count is the larger, so the subtraction never
        // wraps.
        const uint64_t counted = coveredLostFrames(r, l.lost());
        line(out, "loss causes",
             fmt("host cycles dropped %llu frames, plug-in underruns in %llu out %llu frames, ",
                 (unsigned long long)r.hostDroppedFrames,
                 (unsigned long long)r.plugInInputUnderrunFrames,
                 (unsigned long long)r.plugInOutputUnderrunFrames) +
                 (r.ioBehindAtStopFrames ? fmt("IO behind the clock at the stop %llu frames, ",
                                               (unsigned long long)r.ioBehindAtStopFrames)
                                         : std::string()) +
                 fmt("device layer late cycles %llu frames, ",
                     (unsigned long long)r.layerLateFrames) +
                 fmt("rings: output behind the kernel %llu, input overwritten %llu, input "
                     "passed over unread (a late cycle read the newest buffer instead) %llu",
                     (unsigned long long)r.ringOutputBehindFrames,
                     (unsigned long long)r.ringInputOverwrittenFrames,
                     (unsigned long long)r.ringInputPassedOverFrames) +
                 mixedUnwrittenCause(r).text +
                 (r.ringInputUnreadAtStopFrames
                      ? fmt(", unread at the stop %llu",
                            (unsigned long long)r.ringInputUnreadAtStopFrames)
                      : std::string()) +
                 " frames, " + streamBreaksCause(m.streamBreaks, r.streamBreakFrames) +
                 (r.causesBeforeBreakFrames
                      ? fmt("the other causes %llu frames before the first restart, ",
                            (unsigned long long)*r.causesBeforeBreakFrames)
                      : std::string()) +
                 fmt("machine %llu frames", (unsigned long long)machine) +
                 (r.causesBeforeMachineLossFrames
                      ? fmt(": %llu frames from the first on, the other causes %llu frames "
                            "before it",
                            (unsigned long long)r.machineLossFrames,
                            (unsigned long long)*r.causesBeforeMachineLossFrames)
                      : std::string()) +
                 (m.outWrittenLateFrames ? fmt(", sent before the kernel wrote them %llu frames",
                                               (unsigned long long)m.outWrittenLateFrames)
                                         : std::string()) +
                 ", " +
                 // Only the real clock's bus rides over host pauses.
                 (r.clock == Clock::Real
                      ? fmt("host pauses %llu frames, ", (unsigned long long)r.hostPausedFrames)
                      : std::string()) +
                 fmt("pacing releases %llu", (unsigned long long)r.pacingReleases) +
                 (r.pacingEndedHolding ? fmt(" (and %llu at a process's end)",
                                             (unsigned long long)r.pacingEndedHolding)
                                       : std::string()) +
                 fmt(", unexplained %llu",
                     (unsigned long long)(l.lost() > counted ? l.lost() - counted : 0)));
    }
    // State changes are listed only for runs that slept or go through the server or the HAL,
    // within kStateChangesWidth characters by way of stateChangeCounts.
    if (r.slept || r.server || r.hal)
        line(out, "state changes", stateChangeCounts(m.stateChanges, kStateChangesWidth));
    // The wake lines appear only for a run that slept; the match counts only the frames compared
    // after the stream recovered.
    if (r.slept) {
        line(out, "wake stream", m.streamRecovered ? "came back" : "did not come back");
        line(out, "wake match",
             fmt("%s (%llu frames compared)", m.matchedAfterRecovery ? "yes" : "no",
                 (unsigned long long)m.framesCheckedAfterRecovery));
    }
    // The helper's connections are joined with spaces and its panel items with commas. The helper
    // panel line is left out when there are no items, while the connections line always appears,
    // saying so when there are none.
    if (r.helper) {
        std::string connections;
        for (const std::string& c : r.helperConnections)
            connections += (connections.empty() ? "" : " ") + c;
        line(out, "helper",
             connections.empty() ? std::string("(no connection lines)") : connections);
        for (const std::string& l : r.helperLaunches)
            line(out, "helper launch", l);
        std::string panel;
        for (const std::string& p : r.helperPanel)
            panel += (panel.empty() ? "" : ", ") + p;
        if (!panel.empty()) line(out, "helper panel", panel);
        line(out, "helper log", r.helperLog);
    }
    // A reason for leaving out the panel step comes first, then the step's own lines in their
    // stored order.
    if (!r.panelLeftOut.empty()) line(out, "panel", r.panelLeftOut);
    for (const auto& [key, value] : r.panelLines)
        line(out, key.c_str(), value);
    // The MIDI lines appear only when MIDI was checked. A loop run reports its input ring; any
    // other run reports its status changes and launches.
    if (r.midiChecked) {
        line(out, "midi",
             fmt("%u bytes sent, %s, latency %lld bus frames", unsigned(r.midiBytes),
                 r.midiMatched ? "received in order" : "NOT received in order",
                 (long long)r.midiLatencyFrames));
        if (r.midiLoop)
            line(out, "midi loop",
                 r.midiLoopMatched ? "input ring: received in order, stamps in order"
                                   : "input ring: NOT received in order");
        else
            line(out, "midi status",
                 fmt("%u status change(s), %u launch(es) after one press",
                     unsigned(r.statusChanges), unsigned(r.launches)));
    }
    // Frames in beyond the recorded frames are explained as those before the played signal came
    // back. They are named as the write-ahead plus the round trip when they equal that sum, e.g.
    // 2293 with a write-ahead of 512 and a round trip of 1781.
    if (r.recording.empty())
        line(out, "recording", "(not written)");
    else
        line(out, "recording",
             fmt("%s (%llu frames", r.recording.c_str(), (unsigned long long)r.recordedFrames) +
                 (m.framesIn > r.recordedFrames
                      ? fmt(": frames in from where the played signal came back, %llu frames "
                            "in",
                            (unsigned long long)(m.framesIn - r.recordedFrames)) +
                            (r.clientWriteAheadFrames && m.latencyKnown &&
                                     m.framesIn - r.recordedFrames ==
                                         uint64_t(m.latencyFrames) + r.clientWriteAheadFrames
                                 ? fmt(": the client's write-ahead %u + the round trip %lld)",
                                       unsigned(r.clientWriteAheadFrames),
                                       (long long)m.latencyFrames)
                                 : std::string(")"))
                      : std::string(")")));
    // ec only absorbs a failed existence check, which then counts as no earlier log.
    std::error_code ec;
    // The wording of the stamps follows the clock. A ".1" file beside the log is named as the
    // previous run's log.
    if (!r.driverLog.empty())
        line(out, "driver log",
             r.driverLog +
                 (r.clock == Clock::Real
                      ? std::string(" (stamped in seconds on this computer's clock, which "
                                    "--real-clock runs the machine on")
                      : std::string(" (stamped in seconds on the simulated machine's clock, a "
                                    "\"v\" after the figure; its last line, written after the "
                                    "machine stopped, on this computer's clock, without the "
                                    "\"v\"")) +
                 (std::filesystem::exists(r.driverLog + ".1", ec)
                      ? "; the run before's is now " + r.driverLog + ".1)"
                      : std::string(")")));
    else if (!r.driverLogError.empty())
        line(out, "driver log", "(not written: " + r.driverLogError + ")");
    // The printed lines' file is followed by the words for what the road's code in hxsim's process
    // printed.
    if (!r.printedLines.empty()) line(out, "printed lines", r.printedLines + printedLinesWords(r));
    if (!r.kernelHostLog.empty()) line(out, "kernel host log", r.kernelHostLog);
    for (const auto& [key, value] : r.otherFiles)
        line(out, key.c_str(), value);
    // The last line is the verdict: "pass" when no failure was recorded, otherwise "fail: " and
    // the failure.
    line(out, "result", r.failure.empty() ? std::string("pass") : "fail: " + r.failure);
    return out;
}

} // namespace hx::sim
