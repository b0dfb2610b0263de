/*
 * Builds a simulated machine around the driver and reports what it did. boot() loads the driver
 * personalities, installs an observer that counts the OSXDispatch requests the driver's user
 * clients receive, plugs a device model onto a simulated USB bus and finds the driver service that
 * started on it. replug() keeps the bus and port and swaps the model, and the destructor undoes
 * boot in reverse order. facts() gathers the driver's, the model's and the bus's statistics into
 * MachineFacts. formatMachineFacts and parseMachineFacts turn those into "key value" lines and
 * back through one shared field table.
 */
#include "sim/harness/kernel/HarnessMachine.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>

#include "abi/APIDeviceInfo.h"
#include "abi/DeviceFamilies.h"
#include "abi/DriverSM.h"
#include "abi/QN_Dispatch.h"
#include "abi/QN_RequestCodes.h"
#include "abi/VIDPID.h"
#include "driver/clients/ZrUserClients.h"
#include "driver/engine/ZrDevice.h"
#include "driver/engine/ZrKernelDeviceKorvexHX5100.h"
#include "driver/engine/ZrProductTable.h"
#include "driver/engine/desc/ZrInterfaceDescriptor.h"
#include "driver/engine/stream/DriverData.h"
#include "driver/transcoders/OutMixer.h"
#include "driver/transcoders/PCMConverters.h"
#include "platform/base/HXClock.h"
#include "platform/kern/IOLib.h"
#include "platform/kern/IOService.h"
#include "platform/kern/IOUserClient.h"
#include "platform/kern/IOUserConnection.h"
#include "platform/usb/USBBus.h"
#include "platform/usb/devices/BulkProtocolModel.h"
#include "platform/usb/devices/ClassAudioModel.h"
#include "platform/usb/devices/Farlane2Model.h"
#include "platform/usb/devices/FeedbackModel.h"
#include "platform/usb/devices/InterruptPcmModel.h"
#include "platform/usb/devices/HX5100Model.h"
#include "platform/usb/devices/SorvikModel.h"

namespace {

// Returns the converter table's name when it has one, "other" for a non-null function it cannot
// name, and "none" for a null function.
const char* decoderName(USB_DEC_FNC f) {
    const char* name = pcmConverterName(f);
    return name ? name : f ? "other" : "none";
}

const char* encoderName(USB_ENC_FNC f) {
    const char* name = pcmConverterName(f);
    return name ? name : f ? "other" : "none";
}

// Reads at most `size` bytes and stops at the first NUL, so a fixed field with no terminator is
// never read past its end (the firmware text passes 11).
std::string cString(const char* p, size_t size) {
    return std::string(p, strnlen(p, size));
}

} // namespace

namespace hx::harness {

// The same record is both the struct input and the struct output, so the driver's reply overwrites
// it in place. outSize starts at the full record size, and the result is the connection call's own
// IOReturn.
IOReturn callDriver(uint32_t connect, uint32_t req, OSXDispatch& rec, uint32_t selector) {
    rec.iReq = req;
    size_t outSize = sizeof rec;
    hx::kern::ConnectionCall call;
    call.structInput = &rec;
    call.structInputSize = sizeof rec;
    call.structOutput = &rec;
    call.structOutputSize = &outSize;
    return hx::kern::connectionCall(connect, selector, call);
}

// ---- Facts as text

namespace {

// The facts' fields by key, read and written through one table.
template <typename Visit> void visitFacts(MachineFacts& f, Visit&& v) {
    // Each line here both writes and parses one field, so a new field needs only one entry. Keys
    // need not match field names (inFramesSent for deviceFramesIn, outFrames for deviceFramesOut).
    // Text that still uses an older key matches nothing, and that field stays at its default.
    v("driverClass", f.driverClass);
    v("firmwareVersion", f.firmwareVersion);
    v("firmwareVersionText", f.firmwareVersionText);
    v("driverVersion", f.driverVersion);
    v("highSpeed", f.highSpeed);
    v("configured", f.configured);
    v("rate", f.rate);
    v("inChannels", f.inChannels);
    v("outChannels", f.outChannels);
    v("resolution", f.resolution);
    v("inAlternate", f.inAlternate);
    v("outAlternate", f.outAlternate);
    v("inputConverter", f.inputConverter);
    v("outputConverter", f.outputConverter);
    v("inFramesSent", f.deviceFramesIn);
    v("outFrames", f.deviceFramesOut);
    v("playedFrames", f.playedFrames);
    v("patternErrors", f.patternErrors);
    v("fifoMin", f.fifoMin);
    v("fifoMax", f.fifoMax);
    v("fifoSamples", f.fifoSamples);
    v("fifoLock", f.fifoLock);
    v("fifoUnderrunFrames", f.fifoUnderrunFrames);
    v("fifoOverrunFrames", f.fifoOverrunFrames);
    v("framesDropped", f.framesDropped);
    v("framesRepeated", f.framesRepeated);
    v("inFramesLost", f.inFramesLost);
    v("fifoDryAtEndFrames", f.fifoDryAtEndFrames);
    v("outWrittenLateFrames", f.outWrittenLateFrames);
    v("hostPauses", f.hostPauses);
    v("hostPausedNanos", f.hostPausedNanos);
    v("hostStandStillNanos", f.hostStandStillNanos);
    v("pacingReleases", f.pacingReleases);
    v("endedHolding", f.endedHolding);
    v("kernelHeldMs", f.kernelHeldMs);
    v("captureReplayedBytes", f.captureReplayedBytes);
    v("mixedUnwrittenFrames", f.mixedUnwrittenFrames);
    v("failedInputEnd", f.failedInputEnd);
    v("failedInputFrames", f.failedInputFrames);
    v("rampFrames", f.rampFrames);
    v("silentFrames", f.silentFrames);
    v("corruptFrames", f.corruptFrames);
    v("discontinuities", f.discontinuities);
    v("dropouts", f.dropouts);
    v("bulkTransport", f.bulkTransport);
    v("keepAlivePackets", f.keepAlivePackets);
    v("keepAliveGaps", f.keepAliveGaps);
    v("guardInserts", f.guardInserts);
    v("underruns", f.underruns);
    v("requestsServed", f.requestsServed);
    v("fractionRequests", f.fractionRequests);
    v("mixerTablesLost", f.mixerTablesLost);
    // The key is singular because each record gets its own "mixerTable" line, and the parser
    // appends one record per line.
    v("mixerTable", f.mixerTables);
}

// Writes one line per field as "key value". The field's type picks the overload, and the template
// covers anything with an operator<<.
struct Writer {
    std::ostringstream& out;
    template <typename T> void operator()(const char* key, const T& value) {
        out << key << ' ' << value << '\n';
    }
    // A bool is written as 1 or 0 because the parser reads it back as an int.
    void operator()(const char* key, bool value) { out << key << ' ' << (value ? 1 : 0) << '\n'; }
    // An empty optional writes no line at all, so the parsed facts keep that field's default.
    void operator()(const char* key, const std::optional<int64_t>& value) {
        if (value) out << key << ' ' << *value << '\n';
    }
    // "key code:count,code:count"
    void operator()(const char* key, const std::map<uint32_t, uint64_t>& value) {
        // For example, {3:7, 30:1} becomes "requestsServed 3:7,30:1". An empty map writes the key
        // alone, and parsing that reads no pair.
        out << key << ' ';
        const char* sep = "";
        for (const auto& [code, n] : value) {
            out << sep << code << ':' << n;
            sep = ",";
        }
        out << '\n';
    }
    // One line a channel: "key channel count", then the first and the
    // last request's fractions, "leftN leftD rightN rightD" each.
    void operator()(const char* key, const std::map<uint32_t, FractionRequests>& value) {
        // An empty map writes no line, so the parsed map stays empty.
        for (const auto& [channel, r] : value) {
            out << key << ' ' << channel << ' ' << r.count;
            // This order (first left, first right, last left, last right) must match the parser's
            // read order for fraction requests.
            for (const QN_Fraction& q : {r.firstLeft, r.firstRight, r.lastLeft, r.lastRight})
                out << ' ' << q.nNumerator << ' ' << q.nDenominator;
            out << '\n';
        }
    }
    // One line a record: "key frame generation channels", per channel
    // "leftN leftD rightN rightD", then a routing byte per pair.
    void operator()(const char* key, const std::vector<MixerTableRecord>& value) {
        for (const MixerTableRecord& r : value) {
            out << key << ' ' << r.firstFrame << ' ' << r.generation << ' ' << r.channels;
            // The full channel count is written, but fractions exist only for the first
            // kMixerLogChannels. The parser applies the same min to know how many numbers follow.
            const uint32_t kept = std::min(r.channels, kMixerLogChannels);
            for (uint32_t c = 0; c < kept; ++c)
                out << ' ' << r.left[c].nNumerator << ' ' << r.left[c].nDenominator << ' '
                    << r.right[c].nNumerator << ' ' << r.right[c].nDenominator;
            // There is one routing byte per channel pair, so for example kept = 5 gives 2 bytes
            // and the odd last channel gets none.
            for (uint32_t k = 0; k < kept / 2; ++k)
                out << ' ' << unsigned(r.routing[k]);
            out << '\n';
        }
    }
};

// Visited once per field for one line. Only the field whose key equals the line's key reads the
// rest of the line, and `matched` makes every later field skip. A malformed value leaves the field
// unchanged.
struct Parser {
    const std::string& key;
    std::istringstream& rest;
    bool matched = false;
    template <typename T> void operator()(const char* name, T& value) {
        if (matched || key != name) return;
        matched = true;
        // Reading into a temporary means a failed extraction never overwrites the current value.
        T v{};
        if (rest >> v) value = v;
    }
    void operator()(const char* name, std::string& value) {
        if (matched || key != name) return;
        matched = true;
        // Takes the rest of the line after the leading whitespace, so values with spaces (class
        // names, firmware text) come back whole, and an empty value gives an empty string.
        std::getline(rest >> std::ws, value);
    }
    void operator()(const char* name, bool& value) {
        if (matched || key != name) return;
        matched = true;
        int v = 0;
        // Any nonzero number counts as true.
        if (rest >> v) value = v != 0;
    }
    void operator()(const char* name, std::optional<int64_t>& value) {
        if (matched || key != name) return;
        matched = true;
        int64_t v = 0;
        if (rest >> v) value = v;
    }
    void operator()(const char* name, std::map<uint32_t, uint64_t>& value) {
        if (matched || key != name) return;
        matched = true;
        uint32_t code = 0;
        uint64_t n = 0;
        char colon = 0;
        // Pairs are read until one fails, the separator is not ':' or no comma follows; pairs read
        // before that stay. A repeated line merges into the map, with the later count winning for
        // the same code.
        while (rest >> code >> colon >> n && colon == ':') {
            value[code] = n;
            char comma = 0;
            if (!(rest >> comma) || comma != ',') break;
        }
    }
    void operator()(const char* name, std::map<uint32_t, FractionRequests>& value) {
        if (matched || key != name) return;
        matched = true;
        uint32_t channel = 0;
        FractionRequests r;
        // A line with too few numbers adds nothing for that channel, unlike the code:count map,
        // which keeps the pairs read before a failure.
        if (!(rest >> channel >> r.count)) return;
        for (QN_Fraction* q : {&r.firstLeft, &r.firstRight, &r.lastLeft, &r.lastRight})
            if (!(rest >> q->nNumerator >> q->nDenominator)) return;
        // When a channel appears twice, the later line wins.
        value[channel] = r;
    }
    void operator()(const char* name, std::vector<MixerTableRecord>& value) {
        if (matched || key != name) return;
        matched = true;
        MixerTableRecord r;
        // A short record line is dropped whole, because the record is pushed only after every
        // number was read.
        if (!(rest >> r.firstFrame >> r.generation >> r.channels)) return;
        const uint32_t kept = std::min(r.channels, kMixerLogChannels);
        for (uint32_t c = 0; c < kept; ++c)
            if (!(rest >> r.left[c].nNumerator >> r.left[c].nDenominator >> r.right[c].nNumerator >>
                  r.right[c].nDenominator))
                return;
        for (uint32_t k = 0; k < kept / 2; ++k) {
            unsigned byte = 0;
            if (!(rest >> byte)) return;
            r.routing[k] = uint8_t(byte);
        }
        // Records come back in line order, which is the order the writer emitted them.
        value.push_back(r);
    }
};

} // namespace

std::string formatMachineFacts(const MachineFacts& facts) {
    std::ostringstream out;
    // The copy is needed because visitFacts takes a non-const reference so the same table can
    // serve the parser.
    MachineFacts f = facts;
    visitFacts(f, Writer{out});
    return out.str();
}

MachineFacts parseMachineFacts(const std::string& text) {
    MachineFacts f;
    std::istringstream lines(text);
    // Blank lines are skipped, unknown keys match no field and are ignored, and a repeated scalar
    // key keeps its last value.
    for (std::string line; std::getline(lines, line);) {
        std::istringstream rest(line);
        std::string key;
        if (!(rest >> key)) continue;
        visitFacts(f, Parser{key, rest});
    }
    return f;
}

void applyMachineFacts(const MachineFacts& f, HarnessReport& r) {
    // Assigns only the DeviceFacts base of the facts into the report; the report's own fields are
    // left as they were.
    static_cast<DeviceFacts&>(r) = f;
}

// ---- The machine

struct Machine::Impl {
    // A writeAheadFrames of 0 means "the default for this rate". It is resolved once here, so
    // options() returns the resolved value.
    explicit Impl(const HarnessOptions& o) : options(o) {
        if (options.writeAheadFrames == 0)
            options.writeAheadFrames = defaultWriteAheadFrames(options.rate);
    }
    HarnessOptions options;
    std::string error;
    // Present only when boot made a virtual clock; without one, runUntil and runFor sleep on the
    // platform clock.
    std::optional<hx::clock::VirtualClock> clock;
    // The destructor unloads personalities only when this is true.
    bool personalitiesLoaded = false;
    std::unique_ptr<hx::usb::Bus> bus;
    std::shared_ptr<hx::usb::devices::HX5100Model> model;
    // 0 means no device is plugged; replug also treats a 0 from plug as failure.
    uint8_t port = 0;
    // Retained by findService and released by replug and the destructor.
    ZrKernelDeviceKorvexHX5100* service = nullptr;
    // OSXDispatch requests the driver's clients received, by code.
    struct Requests {
        // Mutable so the const readers facts() and requestsServed() can lock it.
        mutable std::mutex lock;
        std::map<uint32_t, uint64_t> served;
        std::map<uint32_t, FractionRequests> fractions;
    };
    // Shared so the observer lambda holds its own reference to the counts rather than a pointer
    // into Impl.
    std::shared_ptr<Requests> requests = std::make_shared<Requests>();
    // The observer is process-wide in the kernel layer, so the destructor clears it only when this
    // machine installed it.
    bool countingRequests = false;

    // Stores the message and returns false so callers can write `return fail(...)`.
    bool fail(const std::string& e) {
        error = e;
        return false;
    }
    void loadPersonalities();
    void makeModel();
    bool findService();
};

Machine::Machine(const HarnessOptions& options) : mImpl(std::make_unique<Impl>(options)) {}

// Teardown runs in reverse of boot. The observer is removed first so no call counts into a dying
// machine. Streaming stops before the service is released. The device is unplugged and kernel work
// is awaited before the bus goes, and again before the personalities are unloaded. The model and
// clock are dropped last.
Machine::~Machine() {
    Impl& m = *mImpl;
    if (m.countingRequests) hx::kern::setConnectionCallObserver(nullptr);
    if (m.service && m.service->getDevice()) m.service->getDevice()->stopStreaming(true);
    if (m.service) {
        m.service->release();
        m.service = nullptr;
    }
    if (m.bus) {
        if (m.port) m.bus->unplug(m.port);
        hx::kern::waitQuiet();
        m.bus.reset();
    }
    if (m.personalitiesLoaded) {
        hx::kern::waitQuiet();
        ZrUnloadDriverPersonalities();
    }
    m.model.reset();
    m.clock.reset();
}

namespace {

// Where a multi-channel model plugs: its listed identity.
struct ModelIdentity {
    uint16_t vendor;
    uint16_t product;
};

// Chooses the vendor and product to plug for the device kinds that use a multi-channel model.
// Every other kind gets nullopt, which makes loadPersonalities and makeModel take their
// single-model paths.
std::optional<ModelIdentity> multiChannelIdentity(const HarnessOptions& o) {
    switch (o.device) {
    case DeviceKind::Bulk:
    case DeviceKind::BulkInterrupt:
        // Another listed bulk-protocol product when the caller names one.
        if (!DeviceFamilies::isKorvexVendor(o.vendorID))
            return ModelIdentity{o.vendorID, o.productID};
        return ModelIdentity{kQuarnelVendorID, kQuarnelBulkB01ProductID};
    case DeviceKind::Feedback:
        return ModelIdentity{kQuarnelVendorID, kQuarnelBulkInIsocOutProductID};
    case DeviceKind::Interrupt:
        return ModelIdentity{kKorvexVendorID, kKorvexMRW30ProductID};
    case DeviceKind::Farlane2:
        // Uses the listed product whose input and output counts both match the options; with no
        // match it falls back to one fixed entry of the product list.
        for (const ZrChannelPair& pair : kSorvikFarlane2ChannelPairs)
            if (pair.ins == inputChannels(o) && pair.outs == outputChannels(o))
                return ModelIdentity{kSorvikVendorID, pair.product};
        return ModelIdentity{kSorvikVendorID, kSorvikFarlane2ProductIDs[5]};
    default:
        return std::nullopt;
    }
}

std::shared_ptr<hx::usb::devices::HX5100Model> makeMultiChannelModel(const HarnessOptions& o,
                                                                     const ModelIdentity& at) {
    using namespace hx::usb::devices;
    // A release of 0 in the options becomes 0x0100. Every kind built here shares the same identity
    // strings.
    const HX5100Identity id{at.vendor, at.product, uint16_t(o.release ? o.release : 0x0100),
                            "QUARNEL", "MULTI",    "SN0002"};
    const uint32_t n = inputChannels(o), m = outputChannels(o);
    switch (o.device) {
    case DeviceKind::Bulk:
    case DeviceKind::BulkInterrupt: {
        // The maker's two products whose 10 outputs take the fifth-lane layout.
        const bool kx = ZrIsListedProduct(ZrProductList::BulkEncoderKX, at.vendor, at.product);
        const bool brava = ZrIsListedProduct(ZrProductList::BulkBravaLayout, at.vendor, at.product);
        return std::make_shared<BulkProtocolModel>(
            id, BulkProtocolLayout{n, m, o.device == DeviceKind::BulkInterrupt, kx, brava});
    }
    case DeviceKind::Feedback:
        return std::make_shared<FeedbackModel>(id, FeedbackLayout{n, m, o.feedbackInterval});
    case DeviceKind::Interrupt:
        // This model takes only the input count; `m` is not used for it.
        return std::make_shared<InterruptPcmModel>(id, InterruptPcmLayout{{n}, 16});
    default:
        // Reached only for Farlane2, since every other kind that reaches this function is handled
        // above.
        return std::make_shared<Farlane2Model>(id, std::array<uint8_t, 8>{0x5F, 2}, "Farlane2", n,
                                               m);
    }
}

// "QnSpecific" with a loaded features record that sets `flags`.
OSDictionary* featuresSpecific(const std::vector<uint8_t>& flags) {
    // Flag numbers at or above kSpecFeatureFlagCount are ignored, and a repeated number just sets
    // the same flag. The caller owns the returned dictionary, and the data is released here once
    // the dictionary holds it.
    APISpecificFeatures f{};
    f.mLoaded = 1;
    for (uint8_t n : flags)
        if (n < kSpecFeatureFlagCount) f.mFlags[n] = 1;
    OSDictionary* s = OSDictionary::withCapacity(1);
    OSData* d = OSData::withBytes(&f, sizeof f);
    s->setObject("kConfigurationData", d);
    d->release();
    return s;
}

} // namespace

void Machine::Impl::loadPersonalities() {
    const HarnessOptions& o = options;
    const std::optional<ModelIdentity> multi = multiChannelIdentity(o);
    // The identity to match is the multi-channel one, else the Farlane1 product, else the options'
    // own IDs.
    const ModelIdentity at = multi ? *multi
                             : o.device == DeviceKind::Farlane1
                                 ? ModelIdentity{kSorvikVendorID, kSorvikFarlane1ProductIDs[0]}
                                 : ModelIdentity{o.vendorID, o.productID};
    // Set before any path is taken, so the destructor's unload runs whichever of the three paths
    // below loaded personalities.
    personalitiesLoaded = true;
    // Feature flags take precedence over a caller's specific dictionary, and each gives the device
    // a single personality.
    if (o.featureFlags) {
        // The device's only personality: the one with the record.
        OSDictionary* specific = featuresSpecific(*o.featureFlags);
        OSDictionary* p = ZrMakeDriverPersonality(at.vendor, at.product, specific);
        hx::kern::addPersonality(p);
        p->release();
        specific->release();
        return;
    }
    if (o.specific) {
        OSDictionary* specific = o.specific();
        OSDictionary* p = ZrMakeDriverPersonality(at.vendor, at.product, specific);
        hx::kern::addPersonality(p);
        p->release();
        // The caller's function may return null, in which case the personality is made without a
        // specific dictionary.
        if (specific) specific->release();
        return;
    }
    ZrLoadDriverPersonalities();
    const bool otherMaker = !DeviceFamilies::isKorvexVendor(o.vendorID);
    // The standard set is followed by an extra personality for the exact identity when it is
    // Farlane1, a vendor isKorvexVendor rejects, or any multi-channel identity. The brand's own
    // vendor relies on the standard set alone.
    if (o.device == DeviceKind::Farlane1 || otherMaker || multi) {
        OSDictionary* p = ZrMakeDriverPersonality(at.vendor, at.product, nullptr);
        hx::kern::addPersonality(p);
        p->release();
    }
}

void Machine::Impl::makeModel() {
    const HarnessOptions& o = options;
    const uint8_t speed = o.highSpeed ? kUSBHostConnectionSpeedHigh : kUSBHostConnectionSpeedFull;
    // A caller-supplied model wins over every built one, and replug plugs that same object again.
    if (o.model) {
        model = o.model;
    } else if (const std::optional<ModelIdentity> multi = multiChannelIdentity(o)) {
        model = makeMultiChannelModel(o, *multi);
    } else if (o.device == DeviceKind::Farlane1) {
        hx::usb::devices::HX5100Identity id{kSorvikVendorID,
                                            kSorvikFarlane1ProductIDs[0],
                                            uint16_t(o.release ? o.release : 3),
                                            "SORVIK",
                                            "FARLANE",
                                            ""};
        model = std::make_shared<hx::usb::devices::SorvikModel>(
            speed, id, std::array<uint8_t, 8>{0x5F, 1}, "Farlane",
            hx::usb::devices::SorvikLayout::Farlane1);
    } else {
        hx::usb::devices::HX5100Identity id{
            o.vendorID,     o.productID,  uint16_t(o.release ? o.release : 0x0100),
            "KORVEX AUDIO", "HX5100 USB", "SN0001"};
        if (o.device == DeviceKind::ClassCompliant)
            model = std::make_shared<hx::usb::devices::ClassAudioModel>(
                speed, id, hx::usb::devices::ClassAudioLayout{});
        else
            // The LX-420 declares its streaming formats; the brand's others
            // leave them to the driver.
            model = std::make_shared<hx::usb::devices::HX5100Model>(
                speed, id, hx::usb::devices::HX5100Firmware{},
                VIDPID(o.vendorID, o.productID, 0, nullptr)
                        .isDevice(kKorvexVendorID, kKorvexLX420ProductID)
                    ? hx::usb::devices::HX5100Layout::LX420
                    : hx::usb::devices::HX5100Layout::HX5100);
    }
    // Stream settings go to every model, including a caller's, so each replug reapplies the
    // options. The drop and repeat positions are set only here, not in the channel-stream config
    // below.
    hx::usb::devices::HX5100StreamConfig sc;
    sc.ppm = o.ppm;
    sc.jitterNanos = o.jitterNanos;
    sc.source = o.loopback ? hx::usb::devices::HX5100Source::Loopback
                           : hx::usb::devices::HX5100Source::Ramp;
    sc.loopbackDelayFrames = o.loopbackDelayFrames;
    sc.dropFrameAt = o.dropFrameAt;
    sc.repeatFrameAt = o.repeatFrameAt;
    model->setStreamConfig(sc);
    // Multi-channel models read their own config, so the shared fields are repeated there.
    if (auto* cm = dynamic_cast<hx::usb::devices::ChannelStreamDevice*>(model.get())) {
        hx::usb::devices::ChannelStreamConfig cc;
        cc.ppm = o.ppm;
        cc.jitterNanos = o.jitterNanos;
        cc.source = sc.source;
        cc.loopbackDelayFrames = o.loopbackDelayFrames;
        cm->configureChannels(cc);
    }
}

// Copies the device at the port, takes the first client of the driver's service class and retains
// it. The iterator and the device are released on every path once the copy succeeded.
bool Machine::Impl::findService() {
    IOUSBHostDevice* dev = bus->copyDevice(port);
    if (!dev) return fail("the device is not on the bus");
    OSIterator* it = dev->getClientIterator();
    // A null iterator ends the loop at once, leaving no service.
    while (OSObject* obj = it ? it->getNextObject() : nullptr)
        if (auto* s = OSDynamicCast(ZrKernelDeviceKorvexHX5100, obj)) {
            s->retain();
            service = s;
            break;
        }
    if (it) it->release();
    dev->release();
    // Fails when no service matched or when it has no ZrDevice.
    if (!service || !service->getDevice()) return fail("the driver did not start on the device");
    return true;
}

bool Machine::boot() {
    Impl& m = *mImpl;
    const HarnessOptions& o = m.options;
    // The driver's user clients must be there for any client to open.
    if (!ZrUserClientsRegistered()) return m.fail("the user-client classes are not registered");
    // A booted machine stays as it is: a second bus would unplug the first
    // device (its service terminated, another published) and the service
    // held here would never be released.
    if (m.bus) return m.service || m.findService();
    // A virtual clock is made only when the mode is not Real and no virtual clock is already
    // running in the process; otherwise that clock or the platform's is used. A start of 0 means
    // the default start, and Paced mode paces it to the wall clock.
    if (o.clockMode != ClockMode::Real && !hx::clock::isVirtual())
        m.clock.emplace(
            o.clockStartNanos ? o.clockStartNanos : hx::clock::VirtualClock::kDefaultStart, true,
            o.clockMode == ClockMode::Paced ? hx::clock::Pacing::WallClock
                                            : hx::clock::Pacing::None);
    // Personalities are loaded before the device is plugged, so the driver can match it when it
    // appears.
    m.loadPersonalities();
    // Every OSXDispatch request a client of the driver receives is counted
    // by its code: selector 0 of the audio and MIDI clients, 6 of the
    // audio-server client. The control clients' requests 55 (the control
    // panel's) are counted by channel, with their first and last fractions.
    hx::kern::setConnectionCallObserver([requests = m.requests](IOUserClient* client,
                                                                uint32_t selector, const void* in,
                                                                size_t size, IOReturn) {
        // The observer runs on connection threads, hence the lock. A control-client record counts
        // only as a mixer-fraction request for channel 0 to 31; any other control-client record is
        // dropped and never reaches the served counts.
        if (size == sizeof(QN_Dispatch) && OSDynamicCast(CtrlUserClientKorvexHX5100, client)) {
            QN_Dispatch record;
            // The record is copied out because the input buffer's alignment is unknown.
            std::memcpy(&record, in, sizeof record);
            const QN_MixerFraction& f = record.data.cMixerFraction;
            if (record.code != EQN_SetMixerFraction || f.nChannel < 0 || f.nChannel > 31) return;
            std::lock_guard<std::mutex> g(requests->lock);
            FractionRequests& r = requests->fractions[uint32_t(f.nChannel)];
            // For example, three requests on channel 2 give count 3, with the first fractions from
            // the first request and the last from the third.
            if (r.count++ == 0) {
                r.firstLeft = f.nFractionLeft;
                r.firstRight = f.nFractionRight;
            }
            r.lastLeft = f.nFractionLeft;
            r.lastRight = f.nFractionRight;
            return;
        }
        const bool dispatch =
            (selector == 0 && (OSDynamicCast(AudioUserClientKorvexHX5100, client) ||
                               OSDynamicCast(MidiUserClientKorvexHX5100, client))) ||
            (selector == 6 && OSDynamicCast(ASClientKorvexHX5100, client));
        // A record shorter than its code is not counted; otherwise the code is read from its first
        // four bytes.
        if (!dispatch || size < sizeof(uint32_t)) return;
        uint32_t code = 0;
        std::memcpy(&code, in, sizeof code);
        std::lock_guard<std::mutex> g(requests->lock);
        ++requests->served[code];
    });
    m.countingRequests = true;
    m.bus = std::make_unique<hx::usb::Bus>(hx::usb::BusOptions{o.firstBusFrame, 4, 2});
    m.makeModel();
    m.port = m.bus->plug(m.model);
    // Matching and driver start finish before the service is looked for.
    hx::kern::waitQuiet();
    return m.findService();
}

// Boots when there is no bus yet. Otherwise it stops and releases the service, unplugs the device,
// builds the model again and plugs it at the same port, failing if that port does not come free.
bool Machine::replug() {
    Impl& m = *mImpl;
    if (!m.bus) return boot();
    if (m.service) {
        if (ZrDevice* d = m.service->getDevice()) d->stopStreaming(true);
        m.service->release();
        m.service = nullptr;
    }
    const uint8_t port = m.port;
    if (port) m.bus->unplug(port);
    hx::kern::waitQuiet();
    m.makeModel();
    m.port = m.bus->plug(m.model, port);
    if (!m.port) return m.fail("the device's port did not come free");
    hx::kern::waitQuiet();
    return m.findService();
}

// `due` is in nanoseconds on the platform clock. A virtual clock is run forward to it; otherwise
// the thread sleeps until it.
void Machine::runUntil(uint64_t due) {
    if (mImpl->clock)
        mImpl->clock->runUntil(due);
    else
        hx::clock::sleepUntil(due);
}

void Machine::runFor(uint64_t nanos) {
    if (mImpl->clock)
        mImpl->clock->runFor(nanos);
    else
        hx::clock::sleepFor(nanos);
}

// Forwards the system sleep notice to the kernel layer; systemWakeUp forwards the wake.
void Machine::systemSleep() {
    hx::kern::systemWillSleep();
}

void Machine::systemWakeUp() {
    hx::kern::systemDidWake();
}

// A code that was never seen gives 0.
uint64_t Machine::requestsServed(uint32_t code) const {
    std::lock_guard<std::mutex> g(mImpl->requests->lock);
    auto it = mImpl->requests->served.find(code);
    return it == mImpl->requests->served.end() ? 0 : it->second;
}

// The request counts are copied under their own lock, and the device fields under the dispatch
// lock. The model and bus statistics are read after that lock is released.
MachineFacts Machine::facts() const {
    const Impl& m = *mImpl;
    MachineFacts f;
    {
        std::lock_guard<std::mutex> g(m.requests->lock);
        f.requestsServed = m.requests->served;
        f.fractionRequests = m.requests->fractions;
    }
    // Taken from the options, then replaced by the device's own speed whenever the device can be
    // read.
    f.highSpeed = m.options.highSpeed;
    if (m.service) f.driverClass = m.service->getMetaClass()->getClassName();
    // The device's configuration changes under the dispatch lock (a client's
    // request reconfigures it on its connection's thread): read it under the
    // same lock, and not at all once the service is being torn down.
    std::optional<CriticalSection> dispatch;
    if (m.service && !m.service->dispatchLock().isPreparingToRelease())
        dispatch.emplace(m.service->dispatchLock(), "Machine::facts");
    // When the lock is not taken or is not held, every device field keeps its default.
    ZrDevice* dev = dispatch && dispatch->isLocked() ? m.service->getDevice() : nullptr;
    if (dev && dev->getDriverSM()) {
        f.highSpeed = dev->isUSB2Device();
        f.firmwareVersion = dev->getFirmwareVersion();
        f.firmwareVersionText = cString(dev->getFirmwareVersionText(), 11);
        f.driverVersion = ZrDevice::getUSBVersion();
        f.configured = dev->isConfigured();
        const QnChannelSettings& cs = dev->getCurrentSettings();
        f.rate = cs.Frequency;
        f.inChannels = cs.InChannels;
        f.outChannels = cs.OutChannels;
        f.resolution = cs.InResolution;
        const ZrDeviceConfigurations& cfg = dev->getConfigurations();
        if (cfg.mpInInterface) f.inAlternate = cfg.mpInInterface->getAlternateNumber();
        if (cfg.mpOutInterface) f.outAlternate = cfg.mpOutInterface->getAlternateNumber();
        f.inputConverter = decoderName(dev->getInputConverter());
        // The kernel's share of the output sent before it was written (the
        // machine's share is added below).
        f.outWrittenLateFrames = dev->getIsocStreaming().outMixedAfterSent();
        if (DriverData* dd = dev->getDriverData()) {
            f.outputConverter = encoderName(dd->converter());
            f.mixerTables = dd->mixerTableLog();
            f.mixerTablesLost = dd->mixerTableLogLost();
            f.mixedUnwrittenFrames = dd->mixedUnwrittenFrames();
        }
        const auto failed = dev->getIsocStreaming().failedInputRun();
        f.failedInputEnd = failed.end;
        f.failedInputFrames = failed.frames;
        if (dev->getBulkStreaming().isConfigured()) {
            f.guardInserts = dev->getBulkStreaming().guardInserts();
            f.underruns = dev->getBulkStreaming().underruns();
        }
    }
    // The dispatch lock is released before the model and bus are read, since it does not cover
    // them.
    dispatch.reset();
    if (auto* bm = dynamic_cast<hx::usb::devices::BulkProtocolModel*>(m.model.get())) {
        const hx::usb::devices::BulkProtocolStats s = bm->stats();
        // Set only when the model is a bulk-protocol model.
        f.bulkTransport = true;
        f.keepAlivePackets = s.keepAlivePackets;
        f.keepAliveGaps = s.keepAliveGaps;
    }
    // Channel-stream models fill fewer fields; the ramp, pattern, drop and repeat counts stay at
    // their defaults for them.
    if (auto* cm = dynamic_cast<hx::usb::devices::ChannelStreamDevice*>(m.model.get())) {
        const hx::usb::devices::ChannelStreamStats s = cm->channelStreamStats();
        f.deviceFramesIn = s.inFramesSent;
        f.deviceFramesOut = s.outFrames;
        f.playedFrames = s.playedFrames;
        f.fifoMin = s.fifoMin;
        f.fifoMax = s.fifoMax;
        f.fifoSamples = s.fifoSamples;
        f.fifoLock = s.fifoLockLevel;
        f.fifoUnderrunFrames = s.fifoUnderrunFrames;
        f.fifoOverrunFrames = s.fifoOverflowFrames;
        f.inFramesLost = s.inFramesLost;
    } else if (m.model) {
        const hx::usb::devices::HX5100StreamStats s = m.model->streamStats();
        f.deviceFramesIn = s.inFramesSent;
        f.deviceFramesOut = s.outFrames;
        f.playedFrames = s.playedFrames;
        f.patternErrors = s.outSizeAnomalies;
        f.rampFrames = s.rampFrames;
        f.silentFrames = s.silentFrames;
        f.corruptFrames = s.corruptFrames;
        f.discontinuities = s.discontinuities;
        f.dropouts = s.dropouts;
        f.fifoMin = s.fifoMin;
        f.fifoMax = s.fifoMax;
        f.fifoSamples = s.fifoSamples;
        f.fifoLock = s.fifoLockLevel;
        f.fifoUnderrunFrames = s.fifoUnderrunFrames;
        f.fifoOverrunFrames = s.fifoOverflowFrames;
        f.framesDropped = s.framesDropped;
        f.framesRepeated = s.framesRepeated;
        f.inFramesLost = s.inFramesLost;
        f.fifoDryAtEndFrames = s.fifoDryAfterLastPacketFrames;
        f.outWrittenLateFrames += s.outFramesWrittenLate;
    }
    if (m.bus) {
        f.hostPauses = m.bus->hostPausesAbsorbed();
        f.hostPausedNanos = m.bus->hostPausedNanos();
        f.hostStandStillNanos = m.bus->hostStandStillNanos();
    }
    return f;
}

const HarnessOptions& Machine::options() const {
    return mImpl->options;
}
const std::string& Machine::lastError() const {
    return mImpl->error;
}
hx::usb::Bus* Machine::bus() {
    return mImpl->bus.get();
}
uint8_t Machine::port() const {
    return mImpl->port;
}
std::shared_ptr<hx::usb::devices::HX5100Model> Machine::model() {
    return mImpl->model;
}
ZrKernelDeviceKorvexHX5100* Machine::service() {
    return mImpl->service;
}
ZrDevice* Machine::device() {
    return mImpl->service ? mImpl->service->getDevice() : nullptr;
}
DriverData* Machine::driverData() {
    ZrDevice* d = device();
    return d ? d->getDriverData() : nullptr;
}

// Finds the service's first user client owned by `task` with this type and retains it for the
// caller to release. It returns null when there is no service, the task is null or nothing
// matches, and the loop condition stops the walk once one is found.
IOUserClient* Machine::userClientOf(task_t task, uint32_t type) {
    if (!mImpl->service || task == MACH_PORT_NULL) return nullptr;
    IOUserClient* found = nullptr;
    OSIterator* it = mImpl->service->getClientIterator();
    while (OSObject* obj = it && !found ? it->getNextObject() : nullptr)
        if (auto* c = OSDynamicCast(IOUserClient, obj))
            if (c->getOwningTask() == task && c->getType() == type) {
                c->retain();
                found = c;
            }
    if (it) it->release();
    return found;
}

} // namespace hx::harness
