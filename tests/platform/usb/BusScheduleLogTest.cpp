// The bus's schedule as a driver and its device see it, held to a recorded
// log: an HX-5100 streaming through isochronous frame lists (a driver's
// shape: 4 ms transfers, three in flight on each pipe, each resubmitted from
// its completion) with interrupt reads pending, bulk writes the device takes
// only in some (micro)frames, control requests in the middle (one answered
// late, its waiter timing out at a time off the microframe grid) and a
// watcher that wakes at times off that grid.
//
// Each line is one completion (isochronous: every packet's status, length
// and time stamp, and what the capture brought; bulk, interrupt, control:
// status, length and bytes) or one look of the watcher (the frame number,
// the packets served so far in the transfers still in flight, what the
// device has taken and sent), each with the virtual time it ran at and
// what the device had been served by then. Lines are ordered by that time;
// at one time, by endpoint and then by the order of the pipe's transfers
// (completions of different pipes due together run on different threads).
//
// The log must equal the fixture (fixtures/<case>.log): the time and order
// of every completion, and what could be seen when, are the bus's contract
// with the driver. On a difference the test writes the log it got to its
// working folder (<case>.actual.log) and names the first line that differs.
#include "platform/base/HXClock.h"
#include "platform/kern/IOMemoryDescriptor.h"
#include "platform/usb/USBBus.h"
#include "platform/usb/devices/HX5100Model.h"
#include "platform/usb/devices/RequestTypes.h"
#include "tests/support/ConfiguredBusDevice.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace StandardUSB;
using namespace hx::usb::devices;
using hx::usb::Bus;
using hx::usb::BusOptions;
using hx::usb::IsochResult;
using hx::usb::IsochSlot;

constexpr uint64_t kMs = 1000000;

uint64_t fnv(uint64_t h, const void* data, size_t n) {
    const auto* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < n; ++i) {
        h ^= p[i];
        h *= 0x100000001b3ull;
    }
    return h;
}
constexpr uint64_t kFnvStart = 0xcbf29ce484222325ull;

template <class T> uint64_t fnvValue(uint64_t h, T v) {
    return fnv(h, &v, sizeof v);
}

// An HX-5100 that keeps a running digest of everything it was served on
// each streaming and MIDI endpoint (the (micro)frame, the time it read
// then, the length, the bytes), and whose MIDI OUT endpoint takes a packet only in every fifth
// (micro)frame: the bulk writes end at (micro)frames inside a bus frame.
class WitnessModel : public HX5100Model {
public:
    using HX5100Model::HX5100Model;

    // What the device has been served so far, one field per endpoint.
    std::string digest() const {
        std::lock_guard<std::mutex> g(mLock);
        char text[160];
        std::snprintf(text, sizeof text,
                      "dev out=%" PRIu64 ":%016" PRIx64 " in=%" PRIu64 ":%016" PRIx64
                      " midi=%" PRIu64 ":%016" PRIx64 " nak=%" PRIu64,
                      mOut.count, mOut.hash, mIn.count, mIn.hash, mMidi.count, mMidi.hash,
                      mMidiNaks);
        return text;
    }

protected:
    IsochResult streamOut(uint8_t address, const IsochSlot& slot, const uint8_t* data,
                          uint32_t length) override {
        const IsochResult r = HX5100Model::streamOut(address, slot, data, length);
        mOut.add(slot.unit, r, data, length);
        return r;
    }
    IsochResult streamIn(uint8_t address, const IsochSlot& slot, uint8_t* data,
                         uint32_t capacity) override {
        const IsochResult r = HX5100Model::streamIn(address, slot, data, capacity);
        mIn.add(slot.unit, r, data, r.length);
        return r;
    }
    IsochResult bulkOut(uint8_t address, uint64_t frame, const uint8_t* data,
                        uint32_t length) override {
        const uint64_t slot = speed() >= kUSBHostConnectionSpeedHigh ? transferUnit() : frame;
        if (address == HX5100Midi::kOutEndpoint && slot % 5 != 2) {
            ++mMidiNaks;
            return {kIOReturnNotReady, 0};
        }
        const IsochResult r = HX5100Model::bulkOut(address, frame, data, length);
        mMidi.add(slot, r, data, length);
        return r;
    }

private:
    struct Digest {
        uint64_t count = 0;
        uint64_t hash = kFnvStart;
        void add(uint64_t unit, const IsochResult& r, const uint8_t* data, uint32_t length) {
            ++count;
            hash = fnvValue(hash, unit);
            // The time the device reads while it is served.
            hash = fnvValue(hash, hx::clock::nowNanos());
            hash = fnvValue(hash, r.status);
            hash = fnvValue(hash, r.length);
            if (r.status == kIOReturnSuccess && length) hash = fnv(hash, data, length);
        }
    };
    Digest mOut, mIn, mMidi; // under the model's lock
    uint64_t mMidiNaks = 0;
};

// One scenario of the table.
struct Case {
    const char* name; // the fixture's name
    uint8_t speed;
    uint32_t rate;
    uint64_t lookEvery; // the watcher's period (ns); its looks fall off the microframe grid
};

// The lines of the log, each with the virtual time it was made at and its
// place among lines of the same time.
class Log {
public:
    explicit Log(uint64_t start) : mStart(start) {}
    uint64_t rel(uint64_t t) const { return t - mStart; }
    void add(uint64_t at, uint32_t place, std::string text) {
        std::lock_guard<std::mutex> g(mLock);
        mLines.push_back(Line{at, place, mLines.size(), std::move(text)});
    }
    std::string text() {
        std::lock_guard<std::mutex> g(mLock);
        std::vector<Line> lines = mLines;
        std::sort(lines.begin(), lines.end(), [](const Line& a, const Line& b) {
            if (a.at != b.at) return a.at < b.at;
            if (a.place != b.place) return a.place < b.place;
            return a.seq < b.seq;
        });
        std::string out;
        for (const Line& l : lines) {
            char head[40];
            std::snprintf(head, sizeof head, "%10" PRIu64 " ", l.at - mStart);
            out += head;
            out += l.text;
            out += '\n';
        }
        return out;
    }

private:
    struct Line {
        uint64_t at;
        uint32_t place;
        size_t seq;
        std::string text;
    };
    const uint64_t mStart;
    std::mutex mLock;
    std::vector<Line> mLines;
};

// An isochronous pipe driven as the driver drives one: `depth` transfers of
// `packets` packets in flight, back to back, each resubmitted from its
// completion at the frame after the last one queued; OUT payload written in
// the completion, well ahead of its fetch.
struct IsochStream {
    struct Slot {
        IsochStream* stream = nullptr;
        IOBufferMemoryDescriptor* md = nullptr;
        std::vector<IOUSBHostIsochronousFrame> frames;
        uint64_t number = 0; // the transfer's place on its pipe
        bool queued = false;
    };
    IOUSBHostPipe* pipe = nullptr;
    bool in = false;
    uint32_t packets = 0;
    uint32_t request = 0;       // bytes a packet
    uint32_t framesPerTransfer; // bus frames a transfer spans
    Log* log = nullptr;
    WitnessModel* model = nullptr;
    uint64_t start = 0; // the scenario's start (time stamps are logged from it)
    std::mutex m;
    uint64_t nextFrame = 0;
    uint64_t nextNumber = 0;
    uint64_t outCounter = 0; // the OUT payload's running byte value
    std::atomic<bool> stopped{false};
    std::vector<std::unique_ptr<Slot>> slots;

    void startAt(uint64_t firstFrame, unsigned depth) {
        nextFrame = firstFrame;
        for (unsigned i = 0; i < depth; ++i) {
            auto s = std::make_unique<Slot>();
            s->stream = this;
            s->md = IOBufferMemoryDescriptor::withCapacity(packets * request, kIODirectionInOut);
            s->frames.resize(packets);
            slots.push_back(std::move(s));
        }
        for (auto& s : slots)
            submit(*s);
    }
    // Under m, or before anything completes.
    void submit(Slot& s) {
        for (auto& f : s.frames)
            f.requestCount = request;
        auto* bytes = static_cast<uint8_t*>(s.md->getBytesNoCopy());
        if (in) {
            std::memset(bytes, 0xEE, packets * request);
        } else {
            for (uint32_t i = 0; i < packets * request; ++i)
                bytes[i] = uint8_t(outCounter++);
        }
        s.number = nextNumber++;
        IOUSBHostIsochronousCompletion c{this, &IsochStream::done, &s};
        const IOReturn r = pipe->io(s.md, s.frames.data(), packets, nextFrame, &c);
        EXPECT_EQ(r, kIOReturnSuccess) << "pipe 0x" << std::hex << int(address());
        s.queued = r == kIOReturnSuccess;
        nextFrame += framesPerTransfer;
    }
    uint8_t address() const { return pipe->getEndpointDescriptor()->bEndpointAddress; }

    static void done(void* owner, void* parameter, IOReturn status,
                     IOUSBHostIsochronousFrame* frames) {
        auto* stream = static_cast<IsochStream*>(owner);
        auto* slot = static_cast<Slot*>(parameter);
        const uint64_t now = hx::clock::nowNanos();
        std::ostringstream line;
        line << "iso " << std::hex << int(stream->address()) << std::dec << " #" << slot->number
             << " st=" << std::hex << status << std::dec << " [";
        uint64_t capture = kFnvStart;
        const auto* bytes = static_cast<const uint8_t*>(slot->md->getBytesNoCopy());
        for (uint32_t k = 0; k < stream->packets; ++k) {
            const IOUSBHostIsochronousFrame& f = frames[k];
            line << (k ? " " : "") << std::hex << f.status << std::dec << ':' << f.completeCount
                 << '@' << (hx::clock::ticksToNanos(f.timeStamp) - stream->start) / 1000;
            if (stream->in && f.status == kIOReturnSuccess)
                capture = fnv(capture, bytes + k * stream->request, f.completeCount);
        }
        line << "]";
        if (stream->in) line << " capture=" << std::hex << capture << std::dec;
        line << ' ' << stream->model->digest();
        stream->log->add(now, uint32_t(stream->address()) << 20 | uint32_t(slot->number),
                         line.str());
        std::lock_guard<std::mutex> g(stream->m);
        slot->queued = false;
        if (status == kIOReturnSuccess && !stream->stopped) stream->submit(*slot);
    }
    // The packets served so far in the transfers still in flight (each
    // packet's status stays kIOReturnNotReady until the bus serves it).
    uint32_t servedInFlight() {
        std::lock_guard<std::mutex> g(m);
        uint32_t n = 0;
        for (auto& s : slots)
            if (s->queued)
                for (const auto& f : s->frames)
                    n += f.status != kIOReturnNotReady;
        return n;
    }
    ~IsochStream() {
        for (auto& s : slots)
            OSSafeReleaseNULL(s->md);
    }
};

// A bulk or interrupt pipe: each transfer logged as it completes, with
// the bytes it brought in; `chained` transfers are queued again.
struct BulkStream {
    struct Slot {
        BulkStream* stream = nullptr;
        IOBufferMemoryDescriptor* md = nullptr;
        uint64_t number = 0;
    };
    IOUSBHostPipe* pipe = nullptr;
    uint32_t length = 0;
    bool in = false;
    bool chained = false;
    Log* log = nullptr;
    WitnessModel* model = nullptr;
    std::mutex m;
    uint64_t nextNumber = 0;
    std::atomic<bool> stopped{false};
    std::vector<std::unique_ptr<Slot>> slots;

    uint8_t address() const { return pipe->getEndpointDescriptor()->bEndpointAddress; }
    void add(unsigned count) {
        std::lock_guard<std::mutex> g(m);
        for (unsigned i = 0; i < count; ++i) {
            auto s = std::make_unique<Slot>();
            s->stream = this;
            s->md = IOBufferMemoryDescriptor::withCapacity(length, kIODirectionInOut);
            slots.push_back(std::move(s));
            submit(*slots.back());
        }
    }
    void submit(Slot& s) {
        auto* bytes = static_cast<uint8_t*>(s.md->getBytesNoCopy());
        s.number = nextNumber++;
        for (uint32_t i = 0; i < length; ++i)
            bytes[i] = in ? 0xEE : uint8_t(s.number * 31 + i);
        IOUSBHostCompletion c{this, &BulkStream::done, &s};
        EXPECT_EQ(pipe->io(s.md, length, &c, 0), kIOReturnSuccess);
    }
    static void done(void* owner, void* parameter, IOReturn status, uint32_t transferred) {
        auto* stream = static_cast<BulkStream*>(owner);
        auto* slot = static_cast<Slot*>(parameter);
        std::ostringstream line;
        line << (stream->in ? "int " : "bulk ") << std::hex << int(stream->address()) << std::dec
             << " #" << slot->number << " st=" << std::hex << status << std::dec
             << " len=" << transferred;
        if (stream->in) {
            const auto* bytes = static_cast<const uint8_t*>(slot->md->getBytesNoCopy());
            line << " bytes=" << std::hex;
            for (uint32_t i = 0; i < transferred && i < stream->length; ++i)
                line << (bytes[i] < 16 ? "0" : "") << int(bytes[i]);
            line << std::dec;
        }
        line << ' ' << stream->model->digest();
        stream->log->add(hx::clock::nowNanos(),
                         uint32_t(stream->address()) << 20 | uint32_t(slot->number), line.str());
        std::lock_guard<std::mutex> g(stream->m);
        if (status == kIOReturnSuccess && stream->chained && !stream->stopped)
            stream->submit(*slot);
    }
    ~BulkStream() {
        for (auto& s : slots)
            OSSafeReleaseNULL(s->md);
    }
};

// An asynchronous control request, logged as it completes.
struct ControlCall {
    Log* log = nullptr;
    WitnessModel* model = nullptr;
    uint32_t place = 0;
    IOBufferMemoryDescriptor* md = nullptr;
    static void done(void* owner, void*, IOReturn status, uint32_t transferred) {
        auto* call = static_cast<ControlCall*>(owner);
        std::ostringstream line;
        line << "ctl async st=" << std::hex << status << std::dec << " len=" << transferred
             << " bytes=" << std::hex;
        const auto* bytes = static_cast<const uint8_t*>(call->md->getBytesNoCopy());
        for (uint32_t i = 0; i < transferred; ++i)
            line << (bytes[i] < 16 ? "0" : "") << int(bytes[i]);
        line << std::dec << ' ' << call->model->digest();
        call->log->add(hx::clock::nowNanos(), call->place, line.str());
    }
};

std::string runScenario(const Case& c) {
    hx::clock::VirtualClock clock;
    auto model = std::make_shared<WitnessModel>(c.speed, hx5100Identity());
    Bus bus(BusOptions{0x5000, 1, 2});
    const bool high = c.speed >= kUSBHostConnectionSpeedHigh;
    hxtest::ConfiguredBusDevice d = hxtest::plugConfigured(bus, model);
    if (!d || d.interfaces.size() < 4) {
        ADD_FAILURE() << "the device did not configure";
        OSSafeReleaseNULL(d.device);
        return {};
    }
    EXPECT_EQ(d.interfaces[1]->selectAlternateSetting(1), kIOReturnSuccess);
    EXPECT_EQ(d.interfaces[2]->selectAlternateSetting(1), kIOReturnSuccess);
    // The rate, as the driver sets it before streaming.
    uint8_t rate[3] = {uint8_t(c.rate), uint8_t(c.rate >> 8), uint8_t(c.rate >> 16)};
    DeviceRequest setRate{requests::kClassEndpointOut, requests::kSetCur,
                          requests::kSamplingFrequencyControl, 0x01, 3};
    uint32_t moved = 0;
    EXPECT_EQ(d.device->deviceRequest(nullptr, setRate, rate, moved), kIOReturnSuccess);

    IOUSBHostPipe* outPipe = d.interfaces[1]->copyPipe(0x01);
    IOUSBHostPipe* inPipe = d.interfaces[2]->copyPipe(0x82);
    IOUSBHostPipe* midiOut = d.interfaces[3]->copyPipe(0x03);
    IOUSBHostPipe* midiIn = d.interfaces[3]->copyPipe(0x83);
    if (!outPipe || !inPipe || !midiOut || !midiIn) {
        ADD_FAILURE() << "a pipe is missing";
        OSSafeReleaseNULL(outPipe);
        OSSafeReleaseNULL(inPipe);
        OSSafeReleaseNULL(midiOut);
        OSSafeReleaseNULL(midiIn);
        OSSafeReleaseNULL(d.device);
        return {};
    }

    const uint64_t start = clock.now();
    Log log(start);
    // Frames of 6 bytes (two 24-bit channels); a packet as the driver asks
    // for one: the period's frames, and one more on capture.
    const uint32_t periodsPerSecond = high ? 8000 : 1000;
    const uint32_t frames = c.rate / periodsPerSecond;
    IsochStream out, in;
    for (IsochStream* s : {&out, &in}) {
        s->in = s == &in;
        s->pipe = s->in ? inPipe : outPipe;
        s->packets = high ? 32 : 4;
        s->framesPerTransfer = 4;
        s->request = (frames + (s->in ? 1 : 0)) * 6;
        s->log = &log;
        s->model = model.get();
        s->start = start;
    }
    const uint64_t first = outPipe->getFrameNumber() + 2;
    out.startAt(first, 3);
    in.startAt(first, 3);

    BulkStream events; // interrupt reads, pending until the device has words
    events.pipe = midiIn;
    events.length = 64;
    events.in = true;
    events.chained = true;
    events.log = &log;
    events.model = model.get();
    events.add(2);
    BulkStream writes; // bulk writes the device takes in some (micro)frames only
    writes.pipe = midiOut;
    writes.length = high ? 1200 : 150;
    writes.log = &log;
    writes.model = model.get();

    // The first request of this kind is answered 5 ms late; the waiter
    // gives up after 2 ms, at a time off the microframe grid.
    hx::usb::RequestMatch lateMatch;
    lateMatch.requestType = requests::kClassEndpointIn;
    lateMatch.request = requests::kGetCur;
    lateMatch.index = 0x01;
    bus.addFault(1, lateMatch, hx::usb::Fault::delay(5), 1);

    ControlCall call{&log, model.get(), 1,
                     IOBufferMemoryDescriptor::withCapacity(3, kIODirectionIn)};

    // What the test thread does, at times off the microframe grid.
    struct Action {
        uint64_t at;
        std::function<void()> run;
    };
    std::vector<Action> actions;
    actions.push_back({30 * kMs + 11300, [&] { writes.add(3); }});
    actions.push_back({60 * kMs + 51700, [&] {
                           model->queueEventWords({0x4A3C900B, 0x7F11B00B});
                       }});
    actions.push_back({100 * kMs + 30100, [&] {
                           DeviceRequest r{requests::kClassEndpointIn, requests::kGetCur,
                                           requests::kSamplingFrequencyControl, 0x82, 3};
                           IOUSBHostCompletion comp{&call, &ControlCall::done, nullptr};
                           EXPECT_EQ(d.device->deviceRequest(nullptr, r, call.md, &comp, 0),
                                     kIOReturnSuccess);
                       }});
    actions.push_back({150 * kMs + 90700, [&] { model->queueEventWords({0x0102B00B}); }});
    if (c.lookEvery)
        for (uint64_t t = 3 * kMs + 43700; t < 200 * kMs; t += c.lookEvery)
            actions.push_back({t, [&] {
                                   std::ostringstream line;
                                   line << "look frame=" << bus.frameNumber() - first
                                        << " served out=" << out.servedInFlight()
                                        << " in=" << in.servedInFlight() << ' ' << model->digest();
                                   log.add(hx::clock::nowNanos(), 0, line.str());
                               }});
    std::stable_sort(actions.begin(), actions.end(),
                     [](const Action& a, const Action& b) { return a.at < b.at; });

    // A second participant sends a control request the bus answers late;
    // its 2 ms time-out ends the wait.
    hx::clock::Reservation seat;
    std::thread late([&, seat = std::move(seat)]() mutable {
        hx::clock::Participant p(std::move(seat));
        hx::clock::sleepUntil(start + 141 * kMs + 537100);
        DeviceRequest r{requests::kClassEndpointIn, requests::kGetCur,
                        requests::kSamplingFrequencyControl, 0x01, 3};
        uint8_t reply[3] = {};
        uint32_t got = 0;
        const IOReturn st = d.device->deviceRequest(nullptr, r, reply, got, 2);
        std::ostringstream line;
        line << "ctl sync st=" << std::hex << st << std::dec << " len=" << got << ' '
             << model->digest();
        log.add(hx::clock::nowNanos(), 2, line.str());
    });

    for (const Action& a : actions) {
        clock.runUntil(start + a.at);
        a.run();
    }
    clock.runUntil(start + 200 * kMs);
    // The streams stop: what is in flight completes, nothing more goes.
    out.stopped = in.stopped = events.stopped = writes.stopped = true;
    // Its participant ended at 143.5 ms: joining holds no time back.
    late.join();
    clock.runUntil(start + 220 * kMs);
    // The reads still pending end with the abort, at its time.
    midiIn->abort(kAbortSynchronous, kIOReturnAborted);
    midiOut->abort(kAbortSynchronous, kIOReturnAborted);
    clock.runUntil(start + 222 * kMs);

    OSSafeReleaseNULL(outPipe);
    OSSafeReleaseNULL(inPipe);
    OSSafeReleaseNULL(midiOut);
    OSSafeReleaseNULL(midiIn);
    OSSafeReleaseNULL(call.md);
    OSSafeReleaseNULL(d.device);
    return log.text();
}

std::string readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return {};
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream s(text);
    for (std::string l; std::getline(s, l);)
        lines.push_back(l);
    return lines;
}

class BusScheduleLog : public ::testing::TestWithParam<Case> {};

TEST_P(BusScheduleLog, CompletionsComeAtTheirTimesInTheirOrderAsRecorded) {
    const Case& c = GetParam();
    const std::string got = runScenario(c);
    ASSERT_FALSE(got.empty());
    const std::string path = std::string(HX_BUS_LOG_DIR) + "/" + c.name + ".log";
    const std::string want = readFile(path);
    if (got == want) return;
    const std::string actual = std::string(c.name) + ".actual.log";
    std::ofstream(actual, std::ios::binary) << got;
    const std::vector<std::string> a = linesOf(want), b = linesOf(got);
    size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i])
        ++i;
    ADD_FAILURE() << "the log differs from " << path << " (" << a.size() << " lines recorded, "
                  << b.size() << " now; the log got is in " << actual << ") at line " << i + 1
                  << ":\n  recorded: " << (i < a.size() ? a[i] : "(end)")
                  << "\n  now:      " << (i < b.size() ? b[i] : "(end)");
}

// The watcher's periods fall off the microframe grid (125 us).
const Case kCases[] = {
    {"hs_48k", kUSBHostConnectionSpeedHigh, 48000, 9 * kMs + 43700},
    {"hs_192k", kUSBHostConnectionSpeedHigh, 192000, 23 * kMs + 41100},
    {"hs_48k_unwatched", kUSBHostConnectionSpeedHigh, 48000, 0},
    {"fs_48k", kUSBHostConnectionSpeedFull, 48000, 9 * kMs + 43700},
};

INSTANTIATE_TEST_SUITE_P(Cases, BusScheduleLog, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
