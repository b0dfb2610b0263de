// The device's stream and control objects through the device's property
// entries: presence by scope and element, settability and sizes, reads at
// every room between guard bytes, values, writes and the configuration
// changes and notices they lead to, products with their own rules.
#include <cmath>
#include <future>
#include <set>
#include <string>

#include "plugins/server/CADispatchQueue.h"
#include "tests/plugins/server/ServerDeviceFixture.h"

using namespace servertest;

namespace {

// The order is relied on twice: present() treats every value up to OutStream as a stream, and
// object() passes the enum value straight to subObjectID as the sub-object index, so reordering
// these names changes which object each test reaches.
enum Obj { InStream, OutStream, InVolume, OutVolume, InSource, OutSource, InMute, OutMute };

// Selectors both stream objects answer on top of the base ones; 'pfta' and 'sfma' are the lists
// whose size grows with the stream format count.
const UInt32 kStreamSelectors[] = {fcc("ltnc"), fcc("pft "), fcc("pfta"), fcc("sact"), fcc("schn"),
                                   fcc("sdir"), fcc("sfma"), fcc("sfmt"), fcc("term")};
// Every control selector across all control kinds; present() gives each kind only its own subset,
// so each control is also asked about the other kinds' selectors and must answer false.
const UInt32 kControlSelectors[] = {fcc("celm"), fcc("cscp"), fcc("scai"), fcc("scci"),
                                    fcc("scin"), fcc("lcdr"), fcc("lcds"), fcc("lcdv"),
                                    fcc("lcsd"), fcc("lcsv"), fcc("bcvl")};
// Answered by every object, stream or control alike; present() starts each expected set from these
// four.
const UInt32 kBaseSelectors[] = {fcc("bcls"), fcc("clas"), fcc("stdv"), fcc("ownd")};
// No object may report any of these, including a value that is no four-character code at all, so
// HasProperty has to answer false rather than fall through for selectors the device does not
// serve.
const UInt32 kUnknownSelectors[] = {fcc("fsiz"), fcc("QNrt"), fcc("QnFW"), 0x7A9B3C11};

// What each object has in global scope, element 0 (the fixture: input
// volume per channel, output volume master-only, a mute both ways).
std::set<UInt32> present(Obj o) {
    // Starting from the base set means a stream and a control both expect 'bcls', 'clas', 'stdv'
    // and 'ownd'.
    std::set<UInt32> s(std::begin(kBaseSelectors), std::end(kBaseSelectors));
    // InStream and OutStream are the first two enumerators, so this one comparison covers both,
    // and they return before any control selector is added.
    if (o <= OutStream) {
        s.insert(std::begin(kStreamSelectors), std::end(kStreamSelectors));
        return s;
    }
    // Every control, whatever its kind, reports its element and scope.
    s.insert({fcc("celm"), fcc("cscp")});
    // Item list, current item and item name belong to the data-source controls in both directions.
    if (o == InSource || o == OutSource) s.insert({fcc("scai"), fcc("scci"), fcc("scin")});
    // Only the input volume expects the five level selectors here; the output volume expects none
    // of them at global scope, element 0.
    if (o == InVolume) s.insert({fcc("lcdr"), fcc("lcds"), fcc("lcdv"), fcc("lcsd"), fcc("lcsv")});
    // Mutes in both directions carry the boolean value selector.
    if (o == InMute || o == OutMute) s.insert(fcc("bcvl"));
    return s;
}

class StreamControl : public ServerDevice {
protected:
    // The device numbers its sub-objects in the same order as Obj, so the enum value alone finds
    // the object ID.
    AudioObjectID object(Obj o) const { return device->subObjectID(int(o)); }
};

} // namespace

// The full cross product: 8 objects × 28 selectors (9 + 4 + 4 + 11) × 5 scopes × 3 elements gives
// 3360 HasProperty calls, each checked against the expectation.
TEST_F(StreamControl, EverySelectorIsPresentOnlyInGlobalScopeAtElementZero) {
    // Only 'glob' may answer true; every other scope in this list must answer false, even for a
    // selector the object has.
    const AudioObjectPropertyScope scopes[] = {fcc("glob"), fcc("inpt"), fcc("outp"), fcc("ptru"),
                                               fcc("abcd")};
    // Elements 1 and 5 must answer false too, so no per-channel element is reported through
    // HasProperty on these objects.
    const AudioObjectPropertyElement elements[] = {0, 1, 5};
    // All four arrays are merged so every object is asked about the others' selectors, e.g. a
    // stream must answer false for 'bcvl'.
    std::vector<UInt32> all;
    all.insert(all.end(), std::begin(kStreamSelectors), std::end(kStreamSelectors));
    all.insert(all.end(), std::begin(kBaseSelectors), std::end(kBaseSelectors));
    all.insert(all.end(), std::begin(kUnknownSelectors), std::end(kUnknownSelectors));
    all.insert(all.end(), std::begin(kControlSelectors), std::end(kControlSelectors));
    for (int o = InStream; o <= OutMute; ++o) {
        const std::set<UInt32> has = present(Obj(o));
        for (UInt32 selector : all)
            for (auto scope : scopes)
                for (auto element : elements) {
                    // Presence needs all three conditions at once; InMute 'bcvl' at scope 'inpt',
                    // element 0 is therefore expected false.
                    const bool expected =
                        has.count(selector) && scope == fcc("glob") && element == 0;
                    const AudioObjectPropertyAddress a{selector, scope, element};
                    // std::hex stays on the stream after the selector, so scope and element also
                    // print in hex, which makes a failing four-character code readable in the log.
                    EXPECT_EQ(device->HasProperty(object(Obj(o)), 0, a), expected)
                        << "object " << o << " selector " << std::hex << selector << " scope "
                        << scope << " element " << element;
                }
    }
}

TEST_F(StreamControl, SettabilityAndSizesFollowTheTable) {
    // Shorthand for the unknown-property status; rows carrying it expect both IsPropertySettable
    // and GetPropertyDataSize to end with it, and their flag and size are not compared.
    const OSStatus who = kAudioHardwareUnknownPropertyError;
    struct Row {
        Obj object;
        UInt32 selector;
        OSStatus settableStatus; // 0: the flag below
        bool settable;
        UInt32 size;
    };
    // The output-direction count, matching the OutStream rows; the 'pfta'/'sfma' sizes are 56
    // bytes per entry, so three formats give 168.
    const UInt32 formats = device->logic().getStreamFormatNum(false, true);
    // A zero count would make both list rows expect size 0 and pass without testing anything.
    ASSERT_GT(formats, 0u);
    // Sizes follow the value types: 40 for a basic description, 4 for 32-bit values, 16 for 'lcdr'
    // (two Float64), 8 for the 'scin' string reference, 12 for three input source items against 4
    // for one output item.
    const Row rows[] = {
        {OutStream, fcc("sfmt"), 0, true, 40},
        {OutStream, fcc("pft "), 0, true, 40},
        {InStream, fcc("sact"), 0, true, 4},
        {InStream, fcc("ltnc"), 0, false, 4},
        {InStream, fcc("schn"), 0, false, 4},
        {OutStream, fcc("sdir"), 0, false, 4},
        {OutStream, fcc("term"), 0, false, 4},
        {OutStream, fcc("pfta"), 0, false, 56 * formats},
        {OutStream, fcc("sfma"), 0, false, 56 * formats},
        {OutStream, fcc("clas"), 0, false, 4},
        {OutStream, fcc("ownd"), 0, false, 0},
        {OutStream, fcc("fsiz"), who, false, 0},
        {OutStream, fcc("lcsv"), who, false, 0},
        {InVolume, fcc("lcdr"), 0, true, 16},
        {InVolume, fcc("lcsv"), 0, true, 4},
        {InVolume, fcc("lcdv"), 0, true, 4},
        {InVolume, fcc("lcsd"), 0, true, 4},
        {InVolume, fcc("lcds"), 0, true, 4},
        {OutVolume, fcc("lcsv"), 0, false, 4}, // master-only: no element 1
        {InVolume, fcc("celm"), 0, false, 4},
        {InVolume, fcc("cscp"), 0, false, 4},
        {InVolume, fcc("scci"), who, false, 0},
        {InSource, fcc("scci"), 0, true, 4},
        {InSource, fcc("scai"), 0, true, 12},
        {OutSource, fcc("scai"), 0, true, 4},
        {InSource, fcc("scin"), 0, true, 8},
        {InMute, fcc("bcvl"), 0, true, 4},
        {OutMute, fcc("bcvl"), 0, true, 4},
        {InMute, fcc("lcsv"), who, false, 0},
        {InMute, fcc("QnFW"), who, false, 0},
    };
    // Both calls run for every row, unknown ones included, so settability and size must agree on
    // the status for each address.
    for (const Row& r : rows) {
        const AudioObjectPropertyAddress a = global(r.selector);
        bool settable = false;
        UInt32 size = 0;
        EXPECT_EQ(status([&] { settable = device->IsPropertySettable(object(r.object), 0, a); }),
                  r.settableStatus)
            << std::hex << r.selector;
        EXPECT_EQ(
            status([&] { size = device->GetPropertyDataSize(object(r.object), 0, a, 0, nullptr); }),
            r.settableStatus)
            << std::hex << r.selector;
        // A refused row leaves settable and size at their initial values, so only the status is
        // meaningful for it.
        if (r.settableStatus) continue;
        EXPECT_EQ(settable, r.settable) << std::hex << r.selector;
        EXPECT_EQ(size, r.size) << std::hex << r.selector;
    }
    // No object of this device: '!obj' from all five.
    const AudioObjectPropertyAddress a = global(fcc("clas"));
    // Every entry point, the get and set helpers included, must answer the bad-object status for
    // this ID before looking at the selector, even for 'sact', which a real stream accepts.
    const AudioObjectID stranger = 0x7777;
    UInt32 written = 0, value = 0;
    EXPECT_EQ(status([&] { device->HasProperty(stranger, 0, a); }), kAudioHardwareBadObjectError);
    EXPECT_EQ(status([&] { device->IsPropertySettable(stranger, 0, a); }),
              kAudioHardwareBadObjectError);
    EXPECT_EQ(status([&] { device->GetPropertyDataSize(stranger, 0, a, 0, nullptr); }),
              kAudioHardwareBadObjectError);
    EXPECT_EQ(get(stranger, fcc("clas"), 4, &value, written), kAudioHardwareBadObjectError);
    EXPECT_EQ(set32(stranger, fcc("sact"), 1), kAudioHardwareBadObjectError);
}

// Every readable value at rooms 0, needed - 1, needed and needed + 16
// between guard bytes; with less than needed, '!siz' (the list selectors
// write what fits), never a byte outside the room; a null out is refused.
TEST_F(StreamControl, ReadsAtEveryRoomKeepTheGuardBytes) {
    struct Row {
        Obj object;
        UInt32 selector;
        UInt32 needed;
        bool list; // writes min(room / entry, count) entries
        UInt32 entry;
    };
    // The input-direction count this time, because the list rows below read from InStream.
    const UInt32 formats = device->logic().getStreamFormatNum(true, true);
    // Worked example for InSource 'scai' (needed 12, entry 4): rooms 0, 11, 12 and 28 give 0, 8,
    // 12 and 12 bytes written, since 11 / 4 is 2 entries and 28 / 4 is capped at 3.
    const Row rows[] = {
        {InStream, fcc("clas"), 4, false, 0},
        {InStream, fcc("bcls"), 4, false, 0},
        {InStream, fcc("stdv"), 4, false, 0},
        {InStream, fcc("ltnc"), 4, false, 0},
        {InStream, fcc("sact"), 4, false, 0},
        {InStream, fcc("schn"), 4, false, 0},
        {InStream, fcc("sdir"), 4, false, 0},
        {InStream, fcc("term"), 4, false, 0},
        {InStream, fcc("pft "), 40, false, 0},
        {OutStream, fcc("sfmt"), 40, false, 0},
        {InStream, fcc("pfta"), 56 * formats, true, 56},
        {InStream, fcc("sfma"), 56 * formats, true, 56},
        {InVolume, fcc("lcsv"), 4, false, 0},
        {InVolume, fcc("lcdv"), 4, false, 0},
        {InVolume, fcc("lcsd"), 4, false, 0},
        {InVolume, fcc("lcds"), 4, false, 0},
        {InVolume, fcc("lcdr"), 16, false, 0},
        {InVolume, fcc("celm"), 4, false, 0},
        {OutVolume, fcc("cscp"), 4, false, 0},
        {InSource, fcc("scci"), 4, false, 0},
        {InSource, fcc("scai"), 12, true, 4},
        {InMute, fcc("bcvl"), 4, false, 0},
        {OutMute, fcc("clas"), 4, false, 0},
    };
    // Sixteen bytes of 0xA5 on each side of the room; any changed byte shows a write outside it.
    constexpr size_t kGuard = 16;
    for (const Row& r : rows)
        for (UInt32 room : {0u, r.needed - 1, r.needed, r.needed + 16}) {
            std::vector<uint8_t> buffer(kGuard + room + kGuard, 0xA5);
            // Starting the count at 0xFFFF means a call that never sets it cannot match the
            // expected written sizes by accident.
            UInt32 written = 0xFFFF;
            const OSStatus s =
                get(object(r.object), r.selector, room, buffer.data() + kGuard, written);
            const std::string what =
                "selector " + std::to_string(r.selector) + " room " + std::to_string(room);
            // List selectors never refuse a short room; they succeed and write only whole entries
            // that fit.
            if (r.list) {
                EXPECT_EQ(s, 0) << what;
                EXPECT_EQ(written, std::min(room / r.entry, r.needed / r.entry) * r.entry) << what;
            } else if (room < r.needed) {
                // A fixed-size value refuses any room below its size, room 0 included.
                EXPECT_EQ(s, kAudioHardwareBadPropertySizeError) << what;
            } else {
                EXPECT_EQ(s, 0) << what;
                // A larger room still reports just the value's size, e.g. room 20 for a 4-byte
                // value reports 4.
                EXPECT_EQ(written, r.needed) << what;
            }
            // The count is constrained only on success; a refused read may leave it anywhere.
            const bool writtenFits = s != 0 || written <= room;
            EXPECT_TRUE(writtenFits) << what;
            // ASSERT ends the test at the first damaged guard byte rather than reporting every
            // later one.
            for (size_t i = 0; i < kGuard; ++i) {
                ASSERT_EQ(buffer[i], 0xA5) << what;
                ASSERT_EQ(buffer[kGuard + room + i], 0xA5) << what;
            }
        }
    // A null out pointer with enough room is an illegal-operation error, distinct from the size
    // error, on a stream and on a control alike.
    UInt32 written = 0;
    EXPECT_EQ(get(inStream(), fcc("sdir"), 4, nullptr, written),
              kAudioHardwareIllegalOperationError);
    EXPECT_EQ(get(volume(true), fcc("lcsv"), 4, nullptr, written),
              kAudioHardwareIllegalOperationError);
}

TEST_F(StreamControl, StreamValues) {
    // A stream's class and base class codes.
    EXPECT_EQ(get32(inStream(), fcc("clas")), fcc("astr"));
    EXPECT_EQ(get32(inStream(), fcc("bcls")), fcc("aobj"));
    // The owning device is the fixture's device ID.
    EXPECT_EQ(get32(outStream(), fcc("stdv")), id);
    EXPECT_EQ(get32(outStream(), fcc("schn")), 1u);
    EXPECT_EQ(get32(outStream(), fcc("term")), fcc("spdf"));
    // Direction reads 1 on the input stream and 0 on the output stream.
    EXPECT_EQ(get32(inStream(), fcc("sdir")), 1u);
    EXPECT_EQ(get32(outStream(), fcc("sdir")), 0u);
    EXPECT_EQ(get32(inStream(), fcc("ltnc")), 0u);
    // Physical and virtual format both read back as 48 kHz, 2-channel, 24-bit linear PCM in a
    // 40-byte description.
    for (UInt32 selector : {fcc("pft "), fcc("sfmt")}) {
        AudioStreamBasicDescription f{};
        UInt32 written = 0;
        ASSERT_EQ(get(outStream(), selector, 40, &f, written), 0);
        EXPECT_EQ(f.mFormatID, kAudioFormatLinearPCM);
        EXPECT_EQ(f.mSampleRate, 48000.0);
        EXPECT_EQ(f.mChannelsPerFrame, 2u);
        EXPECT_EQ(f.mBitsPerChannel, 24u);
    }
    // 'pfta' and 'sfma' agree with the device logic's list.
    const UInt32 count = device->logic().getStreamFormatNum(false, true);
    // At least two entries so the comparison covers more than the first one.
    ASSERT_GE(count, 2u);
    std::vector<AudioStreamRangedDescription> expected(count), got(count);
    device->logic().getAvailableFormats(false, expected.data(), count, true, ~0u);
    UInt32 written = 0;
    // 56 bytes per ranged description; count entries must come back exactly as the logic lists
    // them.
    ASSERT_EQ(get(outStream(), fcc("sfma"), 56 * count, got.data(), written), 0);
    // A byte comparison, so every field and any padding must match the logic's own list.
    EXPECT_EQ(std::memcmp(got.data(), expected.data(), 56 * count), 0);
    // The active flags are each stream's own.
    EXPECT_EQ(set32(inStream(), fcc("sact"), 0), 0);
    EXPECT_EQ(get32(inStream(), fcc("sact")), 0u);
    EXPECT_EQ(get32(outStream(), fcc("sact")), 1u);
    // Any non-zero value is stored as 1, so writing 7 reads back 1.
    EXPECT_EQ(set32(inStream(), fcc("sact"), 7), 0);
    EXPECT_EQ(get32(inStream(), fcc("sact")), 1u);
}

TEST_F(StreamControl, FormatWritesQueueAPhysicalFormatChange) {
    serverHost();
    AudioStreamBasicDescription f{};
    UInt32 written = 0;
    // The current format is the base for every refused write, so each differs from a valid one by
    // a single field.
    ASSERT_EQ(get(inStream(), fcc("pft "), 40, &f, written), 0);
    // Refused before anything is queued.
    AudioStreamBasicDescription ac3 = f;
    // A non-PCM format ID is refused as a data error.
    ac3.mFormatID = fcc("cac3");
    EXPECT_EQ(set(inStream(), fcc("pft "), 40, &ac3), OSStatus(fcc("!dat")));
    // 39 bytes is one short of the 40-byte description.
    EXPECT_EQ(set(inStream(), fcc("pft "), 39, &f), kAudioHardwareBadPropertySizeError);
    // Right size with no data yields 0xE00002C9, for the virtual format and for 'sact'.
    EXPECT_EQ(set(inStream(), fcc("sfmt"), 40, nullptr), OSStatus(0xE00002C9));
    EXPECT_EQ(set(inStream(), fcc("sact"), 4, nullptr), OSStatus(0xE00002C9));
    // A 2-byte 'sact' write is refused on its size before the data is read.
    EXPECT_EQ(set(inStream(), fcc("sact"), 2, "\1"), kAudioHardwareBadPropertySizeError);
    // NaN, a negative rate, 400000 and infinity are each refused as data errors.
    for (Float64 rate : {Float64(std::nan("")), -48000.0, 400000.0, Float64(INFINITY)}) {
        AudioStreamBasicDescription bad = f;
        bad.mSampleRate = rate;
        EXPECT_EQ(set(inStream(), fcc("pft "), 40, &bad), OSStatus(fcc("!dat"))) << rate;
    }
    // 'sdir' cannot be written: the answer is unknown-property, not a size or data error.
    EXPECT_EQ(set(inStream(), fcc("sdir"), 4, "\0\0\0"), kAudioHardwareUnknownPropertyError);
    // None of the refusals above may have queued a change.
    EXPECT_TRUE(requestedActions().empty());
    // A good one: action 3 with the input direction, performed by the host.
    EXPECT_EQ(set(inStream(), fcc("pft "), 40, &f), 0);
    // The valid write is performed once as the physical-format change, and the outstanding count
    // returning to 0 shows its record was consumed.
    EXPECT_EQ(performedActions(), std::vector<UInt64>{kQnConfigChangePhysicalFormat});
    EXPECT_EQ(device->outstandingConfigChanges(), 0u);
}

TEST_F(StreamControl, AnInactiveDeviceRefusesReadsDropsStreamWritesAndCarriesControlWrites) {
    serverHost();
    // The base class's Deactivate is called directly to put the device into its inactive state.
    device->QnASPlugInObject::Deactivate();
    UInt32 value = 0, written = 0;
    // Reads are refused with not-running on streams and controls alike.
    EXPECT_EQ(get(inStream(), fcc("clas"), 4, &value, written), kAudioHardwareNotRunningError);
    EXPECT_EQ(get(volume(true), fcc("lcsv"), 4, &value, written), kAudioHardwareNotRunningError);
    // The input format with a linear PCM ID, so the write cannot fail on its data.
    AudioStreamBasicDescription f = device->copyPhysicalFormat(true);
    f.mFormatID = kAudioFormatLinearPCM;
    EXPECT_EQ(set(inStream(), fcc("pft "), 40, &f), 0);
    // Reported as success, yet the stream stays active and nothing is queued: stream writes are
    // dropped while inactive.
    EXPECT_EQ(set32(inStream(), fcc("sact"), 0), 0);
    EXPECT_TRUE(device->streamActive(true));
    // A control write still reaches the shared area: input endpoint 0's mute becomes 1.
    EXPECT_EQ(set32(mute(true), fcc("bcvl"), 1), 0);
    EXPECT_EQ(area->mControls.cIn.mEndpoints[0].mMute, 1);
    EXPECT_TRUE(requestedActions().empty());
}

TEST_F(StreamControl, ProductRules) {
    struct Row {
        uint16_t product;
        bool pftSettable;
        OSStatus pftWrite;
        // How many actions one valid 'pft ' write requests for this product.
        size_t queued;
    };
    const Row rows[] = {
        {kKorvexHX5100ProductID, true, 0, 1},
        {kKorvexLX420ProductID, true, 0, 0}, // accepted and ignored
    };
    for (const Row& r : rows) {
        // The device is rebuilt for each product, so actions requested for the previous row cannot
        // be counted again.
        TearDown();
        host.reset();
        start(kKorvexVendorID, r.product);
        serverHost();
        AudioStreamBasicDescription f{};
        UInt32 written = 0;
        // The format read back is written unchanged, so only the product decides the outcome.
        ASSERT_EQ(get(outStream(), fcc("pft "), 40, &f, written), 0);
        EXPECT_EQ(device->IsPropertySettable(outStream(), 0, global(fcc("pft "))), r.pftSettable);
        EXPECT_EQ(set(outStream(), fcc("pft "), 40, &f), r.pftWrite);
        EXPECT_EQ(requestedActions().size(), r.queued) << r.product;
    }
}

TEST_F(StreamControl, SorvikFarlanePhysicalFormatIsTheKernels) {
    TearDown();
    start(kSorvikVendorID, kSorvikFarlane1ProductIDs[0]);
    // The product must be classified as Farlane by the logic, or the checks below would test the
    // ordinary rules.
    ASSERT_TRUE(device->logic().isSorvikFarlaneDevice());
    serverHost();
    // 'pft ' is not settable here while 'sfmt' stays settable; writing 'pft ', even unchanged, is
    // an unsupported operation and queues nothing.
    EXPECT_FALSE(device->IsPropertySettable(outStream(), 0, global(fcc("pft "))));
    EXPECT_TRUE(device->IsPropertySettable(outStream(), 0, global(fcc("sfmt"))));
    AudioStreamBasicDescription f{};
    UInt32 written = 0;
    ASSERT_EQ(get(outStream(), fcc("pft "), 40, &f, written), 0);
    EXPECT_EQ(set(outStream(), fcc("pft "), 40, &f), kAudioHardwareUnsupportedOperationError);
    EXPECT_TRUE(requestedActions().empty());
}

TEST_F(StreamControl, ControlIdentity) {
    struct Row {
        Obj object;
        UInt32 clas, bcls, scope;
    };
    const Row rows[] = {
        {InVolume, fcc("vlme"), fcc("levl"), fcc("inpt")},
        {OutVolume, fcc("vlme"), fcc("levl"), fcc("outp")},
        {InMute, fcc("mute"), fcc("togl"), fcc("inpt")},
        {OutMute, fcc("mute"), fcc("togl"), fcc("outp")},
        {InSource, fcc("dsrc"), fcc("slct"), fcc("inpt")},
        {OutSource, fcc("dsrc"), fcc("slct"), fcc("outp")},
    };
    // Each control reports element 0 and the fixture's device as owner; its scope follows its
    // direction.
    for (const Row& r : rows) {
        EXPECT_EQ(get32(object(r.object), fcc("clas")), r.clas);
        EXPECT_EQ(get32(object(r.object), fcc("bcls")), r.bcls);
        EXPECT_EQ(get32(object(r.object), fcc("cscp")), r.scope);
        EXPECT_EQ(get32(object(r.object), fcc("celm")), 0u);
        EXPECT_EQ(get32(object(r.object), fcc("stdv")), id);
    }
}

TEST_F(StreamControl, VolumeReadsWritesAndConversions) {
    serverHost();
    // A reference into the shared area, so the values set here are what the device reads and what
    // its writes change.
    XsEndpoint& line = area->mControls.cIn.mEndpoints[0];
    // Values are in 1/256 dB steps: -48 × 256 reads as -48 dB, halfway through -96..0, hence
    // scalar 0.5.
    line.mVolumes[0].mCur = -48 * 256;
    line.mVolumes[1].mCur = -48 * 256;
    Float32 v = 0;
    UInt32 written = 0;
    ASSERT_EQ(get(volume(true), fcc("lcsv"), 4, &v, written), 0);
    EXPECT_FLOAT_EQ(v, 0.5f);
    ASSERT_EQ(get(volume(true), fcc("lcdv"), 4, &v, written), 0);
    EXPECT_FLOAT_EQ(v, -48.0f);
    // A scalar sets both channels.
    const Float32 quarter = 0.25f;
    // One scalar sets both channels: 0.25 gives -96 + 0.25 × 96 = -72 dB, stored as -72 × 256.
    EXPECT_EQ(set(volume(true), fcc("lcsv"), 4, &quarter), 0);
    EXPECT_EQ(line.mVolumes[0].mCur, -72 * 256);
    EXPECT_EQ(line.mVolumes[1].mCur, -72 * 256);
    // Decibels land in element 1's range as a scalar; NaN is the bottom.
    const Float32 dB = -24.0f;
    EXPECT_EQ(set(volume(true), fcc("lcdv"), 4, &dB), 0);
    EXPECT_EQ(line.mVolumes[0].mCur, -24 * 256);
    EXPECT_EQ(line.mVolumes[1].mCur, -24 * 256);
    const Float32 nan = std::nanf("");
    // NaN decibels are written as the bottom of the range, -96 dB.
    EXPECT_EQ(set(volume(true), fcc("lcdv"), 4, &nan), 0);
    EXPECT_EQ(line.mVolumes[0].mCur, -96 * 256);
    EXPECT_EQ(set(volume(true), fcc("lcsv"), 3, &quarter), kAudioHardwareBadPropertySizeError);
    EXPECT_EQ(set(volume(true), fcc("lcsv"), 4, nullptr), OSStatus(0xE00002C9));
    // The range is read-only, so writing 'lcdr' is unknown-property rather than a size error.
    EXPECT_EQ(set(volume(true), fcc("lcdr"), 4, &quarter), kAudioHardwareUnknownPropertyError);
    // Each of the three accepted writes posts both 'lcsv' and 'lcdv'; refused writes post nothing.
    const std::vector<UInt32> expected = {fcc("lcsv"), fcc("lcdv"), fcc("lcsv"),
                                          fcc("lcdv"), fcc("lcsv"), fcc("lcdv")};
    EXPECT_EQ(notices(volume(true)), expected);
    // Conversions in place, clamped, NaN as the lower bound.
    struct Conversion {
        UInt32 selector;
        Float32 in, out;
    };
    // A curve over the same -96..0 dB range, so expected conversions come from the same class the
    // values are checked against.
    CAVolumeCurve curve;
    curve.AddRange(0, 96, -96.0f, 0.0f);
    // Out-of-range inputs clamp: -120 dB converts as -96, scalar 1.5 as 1.0, and NaN as the lower
    // bound of either.
    const Conversion conversions[] = {
        {fcc("lcds"), -120.0f, curve.ConvertDBToScalar(-96.0f)},
        {fcc("lcds"), std::nanf(""), curve.ConvertDBToScalar(-96.0f)},
        {fcc("lcds"), -30.0f, curve.ConvertDBToScalar(-30.0f)},
        {fcc("lcsd"), 1.5f, curve.ConvertScalarToDB(1.0f)},
        {fcc("lcsd"), std::nanf(""), curve.ConvertScalarToDB(0.0f)},
        {fcc("lcsd"), 0.5f, curve.ConvertScalarToDB(0.5f)},
    };
    for (const Conversion& c : conversions) {
        // Conversion selectors read their input from the out buffer and overwrite it, so the input
        // is placed in the same variable.
        Float32 value = c.in;
        ASSERT_EQ(get(volume(true), c.selector, 4, &value, written), 0);
        EXPECT_FLOAT_EQ(value, c.out) << c.in;
    }
    // The range is two Float64 values, minimum first.
    Float64 range[2] = {};
    ASSERT_EQ(get(volume(true), fcc("lcdr"), 16, range, written), 0);
    EXPECT_EQ(range[0], -96.0);
    EXPECT_EQ(range[1], 0.0);
}

TEST_F(StreamControl, MuteLivesOnTheMasterElement) {
    serverHost();
    // Setting the input mute changes only input endpoint 0; the output stays 0 until it is set on
    // its own.
    EXPECT_EQ(get32(mute(true), fcc("bcvl")), 0u);
    EXPECT_EQ(set32(mute(true), fcc("bcvl"), 1), 0);
    EXPECT_EQ(area->mControls.cIn.mEndpoints[0].mMute, 1);
    EXPECT_EQ(get32(mute(true), fcc("bcvl")), 1u);
    EXPECT_EQ(area->mControls.cOut.mEndpoints[0].mMute, 0);
    EXPECT_EQ(set32(mute(false), fcc("bcvl"), 1), 0);
    EXPECT_EQ(area->mControls.cOut.mEndpoints[0].mMute, 1);
    EXPECT_EQ(notices(mute(true)), std::vector<UInt32>{fcc("bcvl")});
    EXPECT_EQ(notices(mute(false)), std::vector<UInt32>{fcc("bcvl")});
    // A mute has no level selector, so 'lcsv' is unknown-property.
    EXPECT_EQ(set32(mute(true), fcc("lcsv"), 1), kAudioHardwareUnknownPropertyError);
}

TEST_F(StreamControl, DataSourceItemsNamesAndSelection) {
    serverHost();
    UInt32 items[4] = {};
    UInt32 written = 0;
    // Room for two entries gets the first two of the three items, numbered from 1.
    ASSERT_EQ(get(source(true), fcc("scai"), 8, items, written), 0);
    EXPECT_EQ(written, 8u);
    EXPECT_EQ(items[0], 1u);
    EXPECT_EQ(items[1], 2u);
    EXPECT_EQ(get32(source(true), fcc("scci")), 1u);
    // Names by item; above the count the last; 0 the product name.
    struct NameRow {
        UInt32 item;
        const char* name;
    };
    // Item 9 is above the count of three and gets the last name; item 0 gets the product name.
    const NameRow names[] = {{1, "Line"}, {2, "Mic"}, {3, "S/PDIF"}, {9, "S/PDIF"}, {0, "HX-5100"}};
    for (const NameRow& n : names) {
        CFStringRef name = nullptr;
        // The qualifier is the 4-byte item number; the returned string is released here, so the
        // caller owns it.
        ASSERT_EQ(get(source(true), fcc("scin"), 8, &name, written, 4, &n.item), 0);
        ASSERT_NE(name, nullptr);
        char text[64] = {};
        CFStringGetCString(name, text, sizeof text, kCFStringEncodingUTF8);
        EXPECT_STREQ(text, n.name);
        CFRelease(name);
    }
    CFStringRef name = nullptr;
    const UInt16 shortItem = 1;
    // A 2-byte qualifier or none at all is a size error and leaves the out string null.
    EXPECT_EQ(get(source(true), fcc("scin"), 8, &name, written, 2, &shortItem),
              kAudioHardwareBadPropertySizeError);
    EXPECT_EQ(get(source(true), fcc("scin"), 8, &name, written, 4, nullptr),
              kAudioHardwareBadPropertySizeError);
    EXPECT_EQ(name, nullptr);
    // Writes: items 1 .. count; the current item requests nothing.
    EXPECT_EQ(set32(source(true), fcc("scci"), 0), kAudioHardwareBadPropertySizeError);
    EXPECT_EQ(set32(source(true), fcc("scci"), 4), kAudioHardwareBadPropertySizeError);
    EXPECT_EQ(set32(source(true), fcc("scai"), 1), kAudioHardwareUnknownPropertyError);
    EXPECT_EQ(set32(source(true), fcc("scin"), 1), kAudioHardwareUnknownPropertyError);
    // Selecting the item already current succeeds but requests no change.
    EXPECT_EQ(set32(source(true), fcc("scci"), 1), 0);
    EXPECT_TRUE(requestedActions().empty());
    // Item 3 is performed as an input data-source change, after which the item reads 3 and the
    // area's selector holds 0x04.
    EXPECT_EQ(set32(source(true), fcc("scci"), 3), 0);
    EXPECT_EQ(performedActions(), std::vector<UInt64>{kQnConfigChangeInputDataSource});
    EXPECT_EQ(get32(source(true), fcc("scci")), 3u);
    EXPECT_EQ(area->mControls.cIn.iSelector, 0x04);
}

TEST_F(StreamControl, TheMenuBarReadsTheProductName) {
    // The 15-character name includes its trailing NUL; the fake process's ID is then passed as the
    // reading client.
    hx::sys::addFakeProcess(
        {4242, std::string("SystemUIServer\0", 15), "SystemUIServer", 'S', 501});
    const UInt32 item = 2;
    CFStringRef name = nullptr;
    UInt32 written = 0;
    // Asked by that process, item 2 returns the product name instead of its own item name.
    ASSERT_EQ(get(source(true), fcc("scin"), 8, &name, written, 4, &item, 4242), 0);
    ASSERT_NE(name, nullptr);
    char text[64] = {};
    CFStringGetCString(name, text, sizeof text, kCFStringEncodingUTF8);
    EXPECT_STREQ(text, "HX-5100");
    CFRelease(name);
    hx::sys::clearFakeProcesses();
}

// Every stream and control write: a wrong size is '!siz' whatever the data,
// the right size with no data 0xE00002C9, and nothing is queued or changed.
TEST_F(StreamControl, NullDataIsRefusedAfterTheSizeCheck) {
    serverHost();
    struct Row {
        Obj object;
        UInt32 selector;
        UInt32 size;
    };
    const Row rows[] = {
        {InStream, fcc("sact"), 4}, {InStream, fcc("pft "), 40}, {OutStream, fcc("sfmt"), 40},
        {InVolume, fcc("lcsv"), 4}, {InVolume, fcc("lcdv"), 4},  {InMute, fcc("bcvl"), 4},
        {InSource, fcc("scci"), 4},
    };
    // A copy of the controls, compared byte for byte at the end.
    const XsDeviceControls before = area->mControls;
    for (const Row& r : rows) {
        // One byte over or under is a size error even with no data, so the size is checked before
        // the data.
        EXPECT_EQ(set(object(r.object), r.selector, r.size + 1, nullptr),
                  kAudioHardwareBadPropertySizeError)
            << std::hex << r.selector;
        EXPECT_EQ(set(object(r.object), r.selector, r.size - 1, nullptr),
                  kAudioHardwareBadPropertySizeError)
            << std::hex << r.selector;
        EXPECT_EQ(set(object(r.object), r.selector, r.size, nullptr), OSStatus(0xE00002C9))
            << std::hex << r.selector;
    }
    // No refused write may have reached the shared controls.
    EXPECT_EQ(std::memcmp(&before, &area->mControls, sizeof before), 0);
    EXPECT_TRUE(device->streamActive(true));
    EXPECT_TRUE(requestedActions().empty());
    EXPECT_TRUE(notices(volume(true)).empty());
}

// A rate, data sources and a format requested before the host performs any
// of them: each request has its own record, so each is performed, in order,
// with its own values (the format with its own rate too) - none takes a
// later request's values.
TEST_F(StreamControl, ChangesQueuedBeforeAnyIsPerformedEachTakeTheirOwnValues) {
    serverHost();
    // What reaches the kernel: request 6's settings (the kernel takes them
    // at once) and the input selector request 19 finds.
    std::vector<QnChannelSettings> configured;
    std::vector<UInt8> selected;
    // The hook records what requests 6 and 19 carry, by reference into the locals above.
    service->script([&](KernelScript& s) {
        s.onRequest = [&](const hx::test::KernelCall& call, ScriptedReply&, uint8_t* driverArea) {
            auto* a = reinterpret_cast<DriverSM*>(driverArea);
            // A payload too short for QnChannelSettings is ignored; otherwise it is stored in the
            // driver area as the kernel would, so later reads see it.
            if (call.request == 6 && call.payload.size() >= sizeof(QnChannelSettings)) {
                QnChannelSettings sent{};
                std::memcpy(&sent, call.payload.data(), sizeof sent);
                configured.push_back(sent);
                a->mChannelSettings = sent;
            }
            if (call.request == 19) selected.push_back(a->mControls.cIn.iSelector);
        };
    });
    AudioStreamBasicDescription format{};
    UInt32 written = 0;
    ASSERT_EQ(get(inStream(), fcc("pft "), 40, &format, written), 0);
    ASSERT_EQ(format.mSampleRate, 48000.0);
    // 88200 differs from 48000, 44100 and 96000, so configured[1] can only match if the format
    // took its own rate.
    format.mSampleRate = 88200; // the format's own rate, neither of the rate writes'

    // The queue the requests reach the host through is held until all are
    // made.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // This block waits on the future and occupies the global serial queue, so the five requests
    // below pile up with none performed.
    CADispatchQueue::GetGlobalSerialQueue().Dispatch(false, [released] {
        hx::clock::Idle idle;
        released.wait();
    });
    const Float64 first = 44100, second = 96000;
    // Request order: rate 44100, source 3, format, source 2, rate 96000.
    ASSERT_EQ(set(id, fcc("nsrt"), 8, &first), 0);
    ASSERT_EQ(set32(source(true), fcc("scci"), 3), 0);
    ASSERT_EQ(set(inStream(), fcc("pft "), 40, &format), 0);
    ASSERT_EQ(set32(source(true), fcc("scci"), 2), 0);
    ASSERT_EQ(set(id, fcc("nsrt"), 8, &second), 0);
    // All five are outstanding while the queue is blocked.
    EXPECT_EQ(device->outstandingConfigChanges(), 5u);
    // Releasing the block lets the queued changes run in request order.
    release.set_value();

    const std::vector<UInt64> expected = {
        kQnConfigChangeSampleRate, kQnConfigChangeInputDataSource, kQnConfigChangePhysicalFormat,
        kQnConfigChangeInputDataSource, kQnConfigChangeSampleRate};
    EXPECT_EQ(performedActions(), expected);
    EXPECT_EQ(device->outstandingConfigChanges(), 0u);
    // The hook is cleared first, since it captures configured and selected by reference and later
    // kernel calls must not record into them.
    service->script([](KernelScript& s) { s.onRequest = nullptr; });
    // Three request 6 calls: 44100 from the first rate, 88200 from the format, 96000 from the
    // second rate, each its own record's value.
    ASSERT_EQ(configured.size(), 3u);
    EXPECT_EQ(configured[0].Frequency, 44100u);
    EXPECT_EQ(configured[1].Frequency, 88200u);
    EXPECT_EQ(configured[2].Frequency, 96000u);
    // 0x04 then 0x02: the selector for item 3, then for item 2, leaving item 2 current.
    EXPECT_EQ(selected, (std::vector<UInt8>{0x04, 0x02}));
    EXPECT_EQ(get32(source(true), fcc("scci")), 2u);
}
