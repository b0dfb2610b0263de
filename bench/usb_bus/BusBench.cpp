// What streamed virtual time costs on the simulated bus: a configured
// HX-5100 at high speed on the virtual clock, its playback and capture pipes
// each kept two transfers ahead (each completion queues the next one, as a
// driver's streaming does), and its status pipe with an interrupt transfer
// the device NAKs. Each row runs 100 ms of virtual time and reports, per
// virtual ms, the process's processor time and its threads' voluntary
// switches (each hand-off between the bus and the completion threads is at
// least one). The row's argument is the frames each transfer covers.
//
// BM_PacketStreamedVirtualTime: the same for the devices whose audio moves
// in bulk or interrupt packets, the path every packet of their streams takes
// through the bus and the model (0: the bulk-protocol device with 8 channels
// each way over bulk endpoints, 1: the second-generation Farlane with 4 over
// interrupt endpoints), each pipe kept two transfers of 8 packets ahead.
#include "bench/BenchClocks.h"
#include "platform/base/HXClock.h"
#include "platform/kern/IOMemoryDescriptor.h"
#include "platform/usb/USBBus.h"
#include "platform/usb/devices/BulkProtocolModel.h"
#include "platform/usb/devices/Farlane2Model.h"
#include "platform/usb/devices/HX5100Model.h"

#include <benchmark/benchmark.h>

#include "bench/BenchGoals.h"

#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <vector>

namespace {

constexpr uint64_t kRunNanos = 100000000; // 100 ms of virtual time a run
constexpr uint32_t kAhead = 2;            // transfers queued on each pipe

using hxbench::voluntarySwitches;
double cpuNanos() {
    return hxbench::processCpuNanos();
}

// One streaming pipe: kAhead transfers of `frames` frames (8 packets each),
// each queued again from its completion after the last one queued.
struct Stream {
    IOUSBHostPipe* pipe = nullptr;
    uint32_t frames = 1;
    uint32_t packetBytes = 0;
    std::mutex m;
    bool stopping = false;
    uint64_t nextFrame = 0;
    uint64_t completions = 0;
    struct Slot {
        Stream* stream = nullptr;
        IOBufferMemoryDescriptor* md = nullptr;
        std::vector<IOUSBHostIsochronousFrame> list;
        IOUSBHostIsochronousCompletion completion{};
    };
    Slot slots[kAhead];

    static void done(void* owner, void*, IOReturn, IOUSBHostIsochronousFrame*) {
        auto* slot = static_cast<Slot*>(owner);
        Stream* s = slot->stream;
        std::lock_guard<std::mutex> g(s->m);
        ++s->completions;
        if (!s->stopping) s->submit(*slot);
    }
    // Under m.
    void submit(Slot& slot) {
        for (auto& f : slot.list)
            f.requestCount = packetBytes;
        if (pipe->io(slot.md, slot.list.data(), uint32_t(slot.list.size()), nextFrame,
                     &slot.completion) == kIOReturnSuccess)
            nextFrame += frames;
    }
    void start(IOUSBHostPipe* p, uint32_t f, uint32_t bytes) {
        pipe = p;
        frames = f;
        packetBytes = bytes;
        std::lock_guard<std::mutex> g(m);
        nextFrame = pipe->getFrameNumber() + 2;
        for (Slot& slot : slots) {
            slot.stream = this;
            slot.md = IOBufferMemoryDescriptor::withCapacity(8 * frames * bytes, kIODirectionInOut);
            slot.list.resize(8 * frames);
            slot.completion = {&slot, &Stream::done, nullptr};
            submit(slot);
        }
    }
    void stop() {
        {
            std::lock_guard<std::mutex> g(m);
            stopping = true;
        }
        pipe->abort(kAbortSynchronous, kIOReturnAborted);
        for (Slot& slot : slots)
            OSSafeReleaseNULL(slot.md);
        OSSafeReleaseNULL(pipe);
    }
};

void statusDone(void*, void*, IOReturn, uint32_t) {}

// The model plugged into port 1 and configured, or null (the benchmark is
// then skipped with the reason).
IOUSBHostDevice* plugConfigured(hx::usb::Bus& bus, std::shared_ptr<hx::usb::DeviceModel> model,
                                benchmark::State& state) {
    bus.plug(std::move(model), 1);
    IOUSBHostDevice* device = bus.copyDevice(1);
    if (!device || device->setConfiguration(1, false) != kIOReturnSuccess) {
        state.SkipWithError("the device did not configure");
        OSSafeReleaseNULL(device);
    }
    return device;
}

// The processor, voluntary switches and wall time of the streamed stretches
// a benchmark runs, and the virtual time they covered.
struct StreamedTally {
    double cpu = 0, switches = 0, wall = 0, virtualMs = 0;

    // Runs the clock one stretch; its wall time is the iteration's time.
    void run(hx::clock::VirtualClock& clock, benchmark::State& state) {
        const double c0 = cpuNanos(), s0 = voluntarySwitches();
        const auto w0 = std::chrono::steady_clock::now();
        clock.runFor(kRunNanos);
        const double ns = double(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now() - w0)
                                     .count());
        cpu += cpuNanos() - c0;
        switches += voluntarySwitches() - s0;
        wall += ns;
        virtualMs += double(kRunNanos) / 1e6;
        state.SetIterationTime(ns / 1e9);
    }

    void report(benchmark::State& state) const {
        state.counters["cpu us per virtual ms"] = cpu / 1e3 / virtualMs;
        state.counters["switches per virtual ms"] = switches / virtualMs;
    }
};

void BM_StreamedVirtualTime(benchmark::State& state) {
    const uint32_t frames = uint32_t(state.range(0));
    StreamedTally tally;
    for (auto _ : state) {
        hx::clock::VirtualClock clock;
        auto model = std::make_shared<hx::usb::devices::HX5100Model>(
            kUSBHostConnectionSpeedHigh, hx::usb::devices::hx5100Identity());
        hx::usb::Bus bus{hx::usb::BusOptions{0x2000, 1, 2}};
        IOUSBHostDevice* device = plugConfigured(bus, model, state);
        if (!device) break;
        std::vector<IOUSBHostInterface*> interfaces;
        OSIterator* it = device->getClientIterator();
        while (OSObject* o = it->getNextObject())
            if (auto* i = OSDynamicCast(IOUSBHostInterface, o)) interfaces.push_back(i);
        it->release();
        if (interfaces.size() < 4 || interfaces[1]->selectAlternateSetting(1) != kIOReturnSuccess ||
            interfaces[2]->selectAlternateSetting(1) != kIOReturnSuccess) {
            state.SkipWithError("the streaming interfaces did not open");
            device->release();
            break;
        }
        Stream out, in;
        out.start(interfaces[1]->copyPipe(0x01), frames, 36);
        in.start(interfaces[2]->copyPipe(0x82), frames, 156);
        IOUSBHostPipe* status = interfaces[3]->copyPipe(0x83);
        IOBufferMemoryDescriptor* statusBuffer =
            IOBufferMemoryDescriptor::withCapacity(64, kIODirectionInOut);
        IOUSBHostCompletion statusCompletion{nullptr, &statusDone, nullptr};
        if (status) status->io(statusBuffer, 64, &statusCompletion, 0);

        tally.run(clock, state);

        out.stop();
        in.stop();
        if (status) {
            status->abort(kAbortSynchronous, kIOReturnAborted);
            status->release();
        }
        statusBuffer->release();
        device->release();
        bus.unplug(1);
    }
    if (tally.virtualMs > 0) {
        tally.report(state);
        state.counters["virtual ms per wall ms"] = tally.virtualMs * 1e6 / tally.wall;
    }
}
BENCHMARK(BM_StreamedVirtualTime)
    ->Arg(1)
    ->Arg(4)
    ->Arg(8)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// One bulk or interrupt pipe kept kAhead transfers of 8 packets ahead, each
// queued again from its completion.
struct PacketStream {
    IOUSBHostPipe* pipe = nullptr;
    uint32_t bytes = 0;
    std::mutex m;
    bool stopping = false;
    uint64_t completions = 0;
    struct Slot {
        PacketStream* stream = nullptr;
        IOBufferMemoryDescriptor* md = nullptr;
        IOUSBHostCompletion completion{};
    };
    Slot slots[kAhead];

    static void done(void* owner, void*, IOReturn, uint32_t) {
        auto* slot = static_cast<Slot*>(owner);
        PacketStream* s = slot->stream;
        std::lock_guard<std::mutex> g(s->m);
        ++s->completions;
        if (!s->stopping) s->pipe->io(slot->md, s->bytes, &slot->completion, 0);
    }
    void start(IOUSBHostPipe* p, uint32_t packetBytes) {
        pipe = p;
        bytes = 8 * packetBytes;
        std::lock_guard<std::mutex> g(m);
        for (Slot& slot : slots) {
            slot.stream = this;
            slot.md = IOBufferMemoryDescriptor::withCapacity(bytes, kIODirectionInOut);
            slot.completion = {&slot, &PacketStream::done, nullptr};
            pipe->io(slot.md, bytes, &slot.completion, 0);
        }
    }
    void stop() {
        {
            std::lock_guard<std::mutex> g(m);
            stopping = true;
        }
        if (pipe) pipe->abort(kAbortSynchronous, kIOReturnAborted);
        for (Slot& slot : slots)
            OSSafeReleaseNULL(slot.md);
        OSSafeReleaseNULL(pipe);
    }
};

void BM_PacketStreamedVirtualTime(benchmark::State& state) {
    const bool farlane = state.range(0) == 1;
    StreamedTally tally;
    uint64_t packets = 0;
    for (auto _ : state) {
        hx::clock::VirtualClock clock;
        std::shared_ptr<hx::usb::DeviceModel> model;
        // {interface, alternate, pipe} of the output and the input stream,
        // and their packet sizes.
        uint8_t outInterface = 0, inInterface = 1, outAddress = 0x05, inAddress = 0x86;
        uint32_t outBytes = 512, inBytes = 512;
        if (farlane) {
            model = std::make_shared<hx::usb::devices::Farlane2Model>(
                hx::usb::devices::HX5100Identity{0x1935, 10, 0x0100, "Sorvik", "F2", ""},
                std::array<uint8_t, 8>{0x5F, 2}, "Farlane2", 4, 4);
            outInterface = 2;
            inInterface = 1;
            outAddress = hx::usb::devices::Farlane2Model::kOut;
            inAddress = hx::usb::devices::Farlane2Model::kIn;
            outBytes = inBytes = 32 + 28 * 4;
        } else {
            model = std::make_shared<hx::usb::devices::BulkProtocolModel>(
                hx::usb::devices::HX5100Identity{0x0763, 0x2080, 0x0100, "Maker", "Bulk", ""},
                hx::usb::devices::BulkProtocolLayout{8, 8});
        }
        hx::usb::Bus bus{hx::usb::BusOptions{0x2000, 1, 2}};
        IOUSBHostDevice* device = plugConfigured(bus, model, state);
        if (!device) break;
        IOUSBHostInterface* out = nullptr;
        IOUSBHostInterface* in = nullptr;
        OSIterator* it = device->getClientIterator();
        while (OSObject* o = it->getNextObject())
            if (auto* i = OSDynamicCast(IOUSBHostInterface, o)) {
                const uint8_t n = i->getInterfaceDescriptor()->bInterfaceNumber;
                if (n == outInterface) out = i;
                if (n == inInterface) in = i;
            }
        it->release();
        if (!out || !in || out->selectAlternateSetting(1) != kIOReturnSuccess ||
            in->selectAlternateSetting(1) != kIOReturnSuccess) {
            state.SkipWithError("the streaming interfaces did not open");
            device->release();
            break;
        }
        PacketStream outStream, inStream;
        outStream.start(out->copyPipe(outAddress), outBytes);
        inStream.start(in->copyPipe(inAddress), inBytes);

        tally.run(clock, state);

        outStream.stop();
        inStream.stop();
        packets += 8 * (outStream.completions + inStream.completions);
        device->release();
        bus.unplug(1);
    }
    if (tally.virtualMs > 0) {
        tally.report(state);
        state.counters["packets per virtual ms"] = double(packets) / tally.virtualMs;
    }
}
BENCHMARK(BM_PacketStreamedVirtualTime)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    return hxbench::runBenchmarks(argc, argv, "hx_bench_usb_bus");
}
