// The device's property table and reads: presence, settability and size of
// every selector in every scope and element, reads at every room between
// guard bytes, answers by product and by the reading process's name, the
// inactive device, and the device's own client operations.
#include "tests/plugins/server/DevicePropertyFixture.h"

#include <map>
#include <set>

#include "plugins/server/QnASCustomProperties.h"
#include "tests/plugins/server/DevicePropertyTable.h"
#include "tests/plugins/server/ServerDriverReference.h"

using namespace hx::test;

namespace {

using DeviceProperties = DevicePropertyFixture;

using namespace devicetable;

} // namespace

// Every row of kTable is checked at every combination of kScopes and kElements, so a row added to
// the table is covered in all of them without more code. The trace names the selector, scope and
// element of any failure, since one row produces many checks.
TEST_F(DeviceProperties, TheTableAnswersPresenceSettabilityAndSizeEverywhere) {
    for (const Row& row : kTable)
        for (AudioObjectPropertyScope scope : kScopes)
            for (UInt32 element : kElements) {
                SCOPED_TRACE(std::string(row.sel) + " scope " + std::to_string(scope) +
                             " element " + std::to_string(element));
                const AudioObjectPropertyAddress a{code(row.sel), scope, element};
                EXPECT_EQ(device->HasProperty(id, kReaderPid, a),
                          presentAt(row.where, scope, element));
                bool settable = false;
                // IsPropertySettable returns a bool, so its error status is taken through statusOf
                // around a lambda; settable stays false when the call fails, which is why it is
                // compared only for rows that are present somewhere.
                const OSStatus s =
                    statusOf([&] { settable = device->IsPropertySettable(id, kReaderPid, a); });
                // The expected size is the row's entry for this scope, picked by scopeIndex. A
                // kWho entry marks a scope where the size call must fail with the unknown-property
                // status instead of returning a size.
                const int size = row.size[scopeIndex(scope)];
                // A row present nowhere must refuse the settability question outright. Rows
                // present in some scopes answer 0 in every scope and element, even where
                // HasProperty is false.
                if (row.where == Where::Nowhere) {
                    EXPECT_EQ(s, kAudioHardwareUnknownPropertyError);
                } else {
                    EXPECT_EQ(s, 0);
                    EXPECT_EQ(settable, row.settable);
                }
                UInt32 got = 0;
                const OSStatus z = statusOf(
                    [&] { got = device->GetPropertyDataSize(id, kReaderPid, a, 0, nullptr); });
                // The size answer is judged by the row's size entry alone, not by presence, so a
                // selector can be absent at an address yet still report a size there.
                if (size == kWho) {
                    EXPECT_EQ(z, kAudioHardwareUnknownPropertyError);
                } else {
                    EXPECT_EQ(z, 0);
                    EXPECT_EQ(got, UInt32(size));
                }
            }
}

// The set lists every custom code expected to be settable. Every other custom code must report not
// settable, so making a custom property settable means adding its code to this set too.
TEST_F(DeviceProperties, All31CustomCodesArePresentEverywhereAndTheListedOnesSettable) {
    const std::set<UInt32> settable = {code("QnCS"), code("QnDM"), code("QnFM"), code("QnFP"),
                                       code("QnMB"), code("QnMF"), code("QnMM"), code("QnOS"),
                                       code("QnRB"), code("QnRM"), code("QnRo"), code("QnSt"),
                                       code("QnSV"), code("QnU1"), code("DbSI"), code("DbSO"),
                                       code("DbLI"), code("DbLO"), code("DbWA")};
    // Checking the count first makes a change to the custom table fail here, rather than letting
    // the loop below check more or fewer entries than the property list test further down assumes.
    ASSERT_EQ(qnas::kCustomPropertyCount, 31u);
    for (const auto& entry : qnas::QnASCustomProperties)
        for (AudioObjectPropertyScope scope : kScopes)
            for (UInt32 element : kElements) {
                const AudioObjectPropertyAddress a{entry.mSelector, scope, element};
                EXPECT_TRUE(device->HasProperty(id, kReaderPid, a));
                EXPECT_EQ(device->IsPropertySettable(id, kReaderPid, a),
                          settable.count(entry.mSelector) == 1)
                    << entry.mSelector;
                // Every custom value has the same data size of 8 bytes at every scope and element,
                // matching the 8-byte object reads used for custom values elsewhere in this file.
                EXPECT_EQ(device->GetPropertyDataSize(id, kReaderPid, a, 0, nullptr), 8u);
            }
}

TEST_F(DeviceProperties, AnIDOfNoObjectOfTheDeviceFailsAllFiveOperations) {
    // The ID is 100 past subObjectID(7) and is treated as belonging to no object of the device.
    // Each of has, settable, size, get and set must answer the bad-object status for it.
    const AudioObjectID stranger = device->subObjectID(7) + 100;
    const AudioObjectPropertyAddress a{fcc("nsrt"), kGlob, 0};
    UInt32 size = 0;
    Float64 rate = 48000;
    // HasProperty returns a bool, so its status, like the next two, is caught through statusOf;
    // the bool itself is discarded.
    EXPECT_EQ(statusOf([&] { device->HasProperty(stranger, 0, a); }), kAudioHardwareBadObjectError);
    EXPECT_EQ(statusOf([&] { device->IsPropertySettable(stranger, 0, a); }),
              kAudioHardwareBadObjectError);
    EXPECT_EQ(statusOf([&] { device->GetPropertyDataSize(stranger, 0, a, 0, nullptr); }),
              kAudioHardwareBadObjectError);
    EXPECT_EQ(get(fcc("nsrt"), kGlob, 0, 8, size, &rate, kReaderPid, stranger),
              kAudioHardwareBadObjectError);
    EXPECT_EQ(statusOf([&] { device->SetPropertyData(stranger, 0, a, 0, nullptr, 8, &rate); }),
              kAudioHardwareBadObjectError);
    // The sub-objects are the device's: their identity answers.
    const AudioObjectPropertyAddress cls{fcc("clas"), kGlob, 0};
    // Sub-object IDs 0 through 7 do belong to the device: each answers the class selector. So the
    // refusals above are specific to the stranger, not a refusal of every ID other than the
    // device's own.
    for (int i = 0; i < 8; ++i)
        EXPECT_TRUE(device->HasProperty(device->subObjectID(i), 0, cls));
}

// Every readable selector at rooms 0, needed - 1, needed and needed + 16,
// written between guard bytes; null data 'nope'.
TEST_F(DeviceProperties, ReadsAtEveryRoomStayInsideTheirRoom) {
    // Each buffer gets 32 guard bytes of 0xA5 on both sides of the room; any byte written before
    // the room or past its end changes a guard and fails the checks below.
    constexpr UInt32 kGuard = 32;
    for (const ReadRow& row : kReadRows) {
        const UInt32 sel = code(row.sel);
        // For a row needing 8 bytes the rooms are 0, 7, 8 and 24: empty, one byte short, exact,
        // and generous.
        for (UInt32 room : {0u, row.needed - 1, row.needed, row.needed + 16}) {
            SCOPED_TRACE(std::string(row.sel) + " room " + std::to_string(room));
            std::vector<uint8_t> buffer(room + 2 * kGuard, 0xA5);
            // The size starts at 0x7777 so that a read which reports nothing, or leaves the size
            // untouched, cannot pass as a correct answer by accident.
            UInt32 size = 0x7777;
            const OSStatus s = get(sel, row.scope, 0, room, size, buffer.data() + kGuard);
            const bool enough = room >= row.needed;
            if (enough) {
                EXPECT_EQ(s, 0);
                // With enough room the reported size is the row's needed size, except for 'cust',
                // which reports the 372 bytes it writes while needing a room of 384, as a later
                // test traces.
                EXPECT_EQ(size, sel == code("cust") ? 372u : row.needed);
            } else if (row.shortRoom == ReadRow::Fixed) {
                EXPECT_EQ(s, kAudioHardwareBadPropertySizeError);
            } else {
                EXPECT_EQ(s, 0);
                EXPECT_LE(size, room);
                if (row.shortRoom == ReadRow::Quiet) {
                    EXPECT_EQ(size, 0u);
                }
            }
            EXPECT_TRUE(std::all_of(buffer.begin(), buffer.begin() + kGuard,
                                    [](uint8_t b) { return b == 0xA5; }));
            EXPECT_TRUE(std::all_of(buffer.end() - kGuard, buffer.end(),
                                    [](uint8_t b) { return b == 0xA5; }));
            // A successful 8-byte read of a selector in kObjectAnswers leaves a reference the
            // reader owns inside the room. It is copied out with memcpy and released, so the loop
            // leaks no object for any room.
            if (s == 0 && size == 8 && kObjectAnswers.count(sel)) {
                CFTypeRef o;
                std::memcpy(&o, buffer.data() + kGuard, sizeof o);
                if (o) CFRelease(o);
            }
        }
        // A null data pointer with a large enough room is refused with the illegal-operation
        // status rather than a size answer.
        UInt32 size = 0;
        EXPECT_EQ(get(sel, row.scope, 0, row.needed, size, nullptr),
                  kAudioHardwareIllegalOperationError)
            << row.sel;
    }
}

TEST_F(DeviceProperties, TheWriteOnlyAndUnreadableCodes) {
    UInt32 size = 1234;
    uint8_t room[16] = {};
    // The read succeeds, but it writes no size: the 1234 placed beforehand comes back unchanged.
    EXPECT_EQ(get(fcc("QnRo"), kGlob, 0, 16, size, room), 0);
    EXPECT_EQ(size, 1234u); // left as it came
    // Each of these codes answers the unknown-property status on a read, including the debug codes
    // that the custom list counts as settable.
    for (const char* dbg : {"DbSI", "DbSO", "DbLI", "DbLO", "DbWA", "QNrt", "QnFW", "fsiz"})
        EXPECT_EQ(get(code(dbg), kGlob, 0, 16, size, room), kAudioHardwareUnknownPropertyError)
            << dbg;
    for (const char* wo : {"QnFP", "QnMB", "QnMF", "QnRB"}) {
        // The reference starts as the nonzero value 1 so that a read writing null is visible. It
        // is never dereferenced or released, since these write-only codes must hand back null.
        CFTypeRef o = reinterpret_cast<CFTypeRef>(uintptr_t(1));
        EXPECT_EQ(get(code(wo), kGlob, 0, 8, size, &o), 0);
        EXPECT_EQ(o, nullptr) << wo;
    }
}

TEST_F(DeviceProperties, ValuesOfTheStandardSelectors) {
    EXPECT_EQ(word(fcc("akin")), id);
    EXPECT_EQ(text(fcc("capp")), "com.korvex.hx5100.control");
    EXPECT_EQ(text(fcc("lmak")), "Korvex");
    EXPECT_EQ(text(fcc("uid ")), "KERNEL-UID_CA");
    EXPECT_EQ(text(fcc("muid")), "KERNEL-UID_CA");
    EXPECT_EQ(word(fcc("livn")), 1u);
    EXPECT_EQ(word(fcc("hidn")), 0u);
    EXPECT_EQ(word(fcc("clkd")), 0u);
    EXPECT_EQ(word(fcc("tran")), fcc("usb "));
    EXPECT_EQ(word(fcc("dflt"), kInpt), 1u);
    EXPECT_EQ(word(fcc("sflt"), kOutp), 1u);
    EXPECT_EQ(word(fcc("ring")), device->ringFrames());
    EXPECT_EQ(word(fcc("ltnc"), kOutp), device->getLatency(false));
    EXPECT_EQ(word(fcc("ltnc"), kInpt), device->getLatency(true));
    EXPECT_EQ(word(fcc("saft"), kInpt), device->getSafetyOffset(true));
    EXPECT_EQ(word(fcc("saft"), kOutp), device->getSafetyOffset(false));
    // The stored clock source is 0 after start-up. Storing -1 then reads back as 0xFFFFFFFF, the
    // signed value seen as an unsigned 32-bit word.
    EXPECT_EQ(word(fcc("csrc")), 0u); // read from the kernel at start-up
    device->storeClockSource(-1);
    EXPECT_EQ(word(fcc("csrc")), 0xFFFFFFFFu);
    Float64 rate = 0;
    UInt32 size = 0;
    ASSERT_EQ(get(fcc("nsrt"), kGlob, 0, 8, size, &rate), 0);
    EXPECT_EQ(rate, 48000.0);
    UInt32 pair[2] = {};
    ASSERT_EQ(get(fcc("dch2"), kOutp, 0, 8, size, pair), 0);
    EXPECT_EQ(pair[0], 1u);
    EXPECT_EQ(pair[1], 2u);
    // Two channel descriptions, left and right.
    uint8_t layout[52];
    // The 52 bytes are a 12-byte head and two 20-byte channel descriptions (12 + 2 × 20). The
    // labels sit at offsets 12 and 32, the start of each description, and head[2] is the
    // description count, 2.
    ASSERT_EQ(get(fcc("srnd"), kOutp, 0, 52, size, layout), 0);
    UInt32 head[3], label1, label2;
    std::memcpy(head, layout, 12);
    std::memcpy(&label1, layout + 12, 4);
    std::memcpy(&label2, layout + 32, 4);
    EXPECT_EQ(head[0], 0u);
    EXPECT_EQ(head[2], 2u);
    EXPECT_EQ(label1, 1u);
    EXPECT_EQ(label2, 2u);
    // The icon is a URL.
    CFTypeRef icon = object(fcc("icon"));
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(CFGetTypeID(icon), CFURLGetTypeID());
    CFRelease(icon);
}

TEST_F(DeviceProperties, ListsInTheirOrderCutToTheRoom) {
    UInt32 ids[8] = {}, size = 0;
    // 'ownd' in global scope with room for three.
    ASSERT_EQ(get(fcc("ownd"), kGlob, 0, 12, size, ids), 0);
    EXPECT_EQ(size, 12u);
    EXPECT_EQ(ids[0], device->streamID(true));
    EXPECT_EQ(ids[1], device->streamID(false));
    EXPECT_EQ(ids[2], device->subObjectID(2)); // input volume
    // 'ctrl': volumes, mutes, data sources.
    ASSERT_EQ(get(fcc("ctrl"), kGlob, 0, 32, size, ids), 0);
    EXPECT_EQ(size, 24u);
    const UInt32 controls[6] = {device->subObjectID(2), device->subObjectID(3),
                                device->subObjectID(6), device->subObjectID(7),
                                device->subObjectID(4), device->subObjectID(5)};
    EXPECT_EQ(std::memcmp(ids, controls, 24), 0);
    // Output scope lists the output-side objects only: sub-objects 1, 3, 7 and 5, in that order.
    ASSERT_EQ(get(fcc("ownd"), kOutp, 0, 32, size, ids), 0);
    const UInt32 output[4] = {device->subObjectID(1), device->subObjectID(3),
                              device->subObjectID(7), device->subObjectID(5)};
    EXPECT_EQ(size, 16u);
    EXPECT_EQ(std::memcmp(ids, output, 16), 0);
    ASSERT_EQ(get(fcc("stm#"), kGlob, 0, 4, size, ids), 0);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(ids[0], device->streamID(true));
    // kPtru scope reports no streams at all, even with room for eight.
    ASSERT_EQ(get(fcc("stm#"), kPtru, 0, 32, size, ids), 0);
    EXPECT_EQ(size, 0u);
    // 'csc#' on a one-clock device: the words after the first stay 0xFFFFFFFF.
    ASSERT_EQ(get(fcc("csc#"), kGlob, 0, 16, size, ids), 0);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(ids[0], 0u);
    EXPECT_EQ(ids[1], 0xFFFFFFFFu);
    EXPECT_EQ(ids[3], 0xFFFFFFFFu);
}

// The list is 31 entries of 12 bytes, 372 in all, yet a room of 383 gives success with size 0 and
// nothing written. A room of 384 receives the full list.
TEST_F(DeviceProperties, TheCustomPropertyListNeedsRoomFor384Bytes) {
    std::vector<uint8_t> room(400, 0xA5);
    UInt32 size = 99;
    ASSERT_EQ(get(fcc("cust"), kGlob, 0, 383, size, room.data()), 0);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(room[0], 0xA5);
    ASSERT_EQ(get(fcc("cust"), kGlob, 0, 384, size, room.data()), 0);
    EXPECT_EQ(size, 372u);
    AudioServerPlugInCustomPropertyInfo last;
    // The last entry starts at 30 × 12 = 360. room[372] keeps its 0xA5, so nothing is written past
    // the 372 bytes reported.
    std::memcpy(&last, room.data() + 360, 12);
    EXPECT_EQ(last.mSelector, fcc("DbWA"));
    EXPECT_EQ(last.mPropertyDataType, fcc("plst"));
    EXPECT_EQ(last.mQualifierDataType, 0u);
    EXPECT_EQ(room[372], 0xA5);
}

TEST_F(DeviceProperties, ChannelNamesAndClockSourceNames) {
    EXPECT_EQ(text(fcc("lchn"), kInpt, 1), "Analog 1"); // the product's own names
    EXPECT_EQ(text(fcc("lchn"), kOutp, 0), "Master OUT");
    // After the identity changes, the same channel addresses answer the generic names of the other
    // product instead of the product's own names.
    setIdentity(kTrunkVendorID, kTrunk2ProductID);
    EXPECT_EQ(text(fcc("lchn"), kInpt, 1), "IN 1");
    EXPECT_EQ(text(fcc("lchn"), kOutp, 5), "OUT 5");
    struct Case {
        bool trunk2;
        UInt32 source;
        UInt32 outSize;
        const char* expect; // the output's bytes up to outSize
    };
    const Case cases[] = {
        {false, 0, 32, "Hardware"}, {false, 1, 32, "internal"}, {false, 1, 4, "inte"},
        {false, 0, 4, "Har"},       {false, 7, 32, ""},         {true, 0, 32, "Internal"},
        {true, 1, 32, "S/PDIF"},
    };
    // Each case sets the identity itself, so the cases can come in any order. The output is
    // pre-filled with 0x5A, and strnlen is bounded by outSize, so an output cut without a
    // terminator, such as 'inte', still compares. A source with no name, 7, yields an empty
    // string.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.source) + (c.trunk2 ? " trunk2" : ""));
        setIdentity(c.trunk2 ? kTrunkVendorID : kKorvexVendorID,
                    c.trunk2 ? kTrunk2ProductID : kKorvexHX5100ProductID);
        char out[40];
        std::memset(out, 0x5A, sizeof out);
        UInt32 source = c.source;
        // The record is an input pointer and size followed by an output pointer and size. On a
        // 64-bit build, with padding, it is 32 bytes, which is the room passed for it; the
        // reported size is also 32.
        struct {
            void* in;
            UInt32 inSize;
            void* out;
            UInt32 outSize;
        } t{&source, 4, out, c.outSize};
        UInt32 size = 0;
        ASSERT_EQ(get(fcc("cscn"), kGlob, 0, 32, size, &t), 0);
        EXPECT_EQ(size, 32u);
        EXPECT_EQ(std::string(out, strnlen(out, c.outSize)), c.expect);
        EXPECT_EQ(out[c.outSize], 0x5A); // nothing past the output
    }
    // Trunk2 lists two clock sources.
    UInt32 ids[2] = {}, size = 0;
    // The identity is still the Trunk2 one from the last loop case. Its list needs 8 bytes, and a
    // room of 4 is refused, unlike the one-clock list that was cut to fit.
    ASSERT_EQ(get(fcc("csc#"), kGlob, 0, 8, size, ids), 0);
    EXPECT_EQ(size, 8u);
    EXPECT_EQ(ids[1], 1u);
    EXPECT_EQ(get(fcc("csc#"), kGlob, 0, 4, size, ids), kAudioHardwareBadPropertySizeError);
    // A short record, a null input or a short input: '!siz'.
    UInt32 source = 0;
    struct {
        void* in;
        UInt32 inSize;
        void* out;
        UInt32 outSize;
    } bad[] = {{nullptr, 4, nullptr, 0}, {&source, 3, nullptr, 0}};
    for (auto& t : bad)
        EXPECT_EQ(get(fcc("cscn"), kGlob, 0, 32, size, &t), kAudioHardwareBadPropertySizeError);
    // A room of 31, one byte short of the record, is refused as well.
    EXPECT_EQ(get(fcc("cscn"), kGlob, 0, 31, size, &bad[0]), kAudioHardwareBadPropertySizeError);
}

TEST_F(DeviceProperties, ReadersByName) {
    for (const ReaderRow& c : kReaders) {
        SCOPED_TRACE(c.name);
        // A row with an empty name reads as kUnknownPid, and any other row reads through a process
        // registered under its name.
        const pid_t pid = *c.name ? reader(c.name) : kUnknownPid;
        CFTypeRef name = nullptr;
        UInt32 size = 0;
        ASSERT_EQ(get(fcc("lnam"), kGlob, 0, 8, size, &name, pid), c.status);
        // A refused reader gets the same status from every selector in kRefusedReaderSelectors,
        // even with a 400-byte room, so no answer slips past the name check.
        if (c.status) {
            UInt32 w = 0;
            for (const char* sel : kRefusedReaderSelectors)
                EXPECT_EQ(get(code(sel), kGlob, 0, 400, size, &w, pid), c.status) << sel;
            continue;
        }
        char buffer[64] = {};
        CFStringGetCString(static_cast<CFStringRef>(name), buffer, sizeof buffer,
                           kCFStringEncodingUTF8);
        CFRelease(name);
        EXPECT_STREQ(buffer, c.lnam);
        EXPECT_EQ(word(fcc("tran"), kGlob, pid), c.tran);
    }
}

TEST_F(DeviceProperties, AnswersByProduct) {
    // A product of the CoreAudio-suffix list: "_CoreAudio" for every reader.
    const DeviceFamilyMember suffixed = DeviceFamilies::kCoreAudioSuffix[0];
    setIdentity(suffixed.vendor, suffixed.product);
    EXPECT_EQ(text(fcc("lnam"), kGlob, 0, reader("SomeApp")), "HX-5100_CoreAudio");
    CFTypeRef n = object(fcc("QnPD"));
    SInt32 product = 0;
    CFNumberGetValue(static_cast<CFNumberRef>(n), kCFNumberSInt32Type, &product);
    CFRelease(n);
    // The product ID comes back as a signed 16-bit value widened to 32 bits, so a product above
    // 0x7FFF reads as negative.
    EXPECT_EQ(product, SInt32(SInt16(suffixed.product)));
    // Trunk2: two clock sources.
    setIdentity(kTrunkVendorID, kTrunk2ProductID);
    const AudioObjectPropertyAddress a{fcc("csc#"), kGlob, 0};
    EXPECT_EQ(device->GetPropertyDataSize(id, kReaderPid, a, 0, nullptr), 8u);
    // Output-only: no input stream, input not the default.
    setIdentity(kKorvexVendorID, kKorvexHX5100ProductID);
    // Feature 10 puts the logic into output-only mode, which the next line asserts before any
    // answer is checked.
    device->logic().setSpecFeature(10);
    ASSERT_TRUE(device->logic().isOutputOnly());
    EXPECT_EQ(word(fcc("dflt"), kInpt), 0u);
    EXPECT_EQ(word(fcc("dflt"), kOutp), 1u);
    for (const char* sel : {"stm#", "ownd"}) {
        const AudioObjectPropertyAddress in{code(sel), kInpt, 0};
        EXPECT_EQ(device->GetPropertyDataSize(id, kReaderPid, in, 0, nullptr), 0u) << sel;
        UInt32 ids[4], size = 77;
        ASSERT_EQ(get(code(sel), kInpt, 0, 16, size, ids), 0);
        EXPECT_EQ(size, 0u) << sel;
    }
    // The global stream list still reports 8 bytes while the input scope reports none.
    const AudioObjectPropertyAddress g{fcc("stm#"), kGlob, 0};
    EXPECT_EQ(device->GetPropertyDataSize(id, kReaderPid, g, 0, nullptr), 8u);
}

TEST_F(DeviceProperties, CustomValuesAreNewObjectsTheReaderOwns) {
    CFTypeRef type = object(fcc("QnTy"));
    ASSERT_NE(type, nullptr);
    char buffer[64] = {};
    CFStringGetCString(static_cast<CFStringRef>(type), buffer, sizeof buffer,
                       kCFStringEncodingUTF8);
    EXPECT_STREQ(buffer, "QuarnelAudioServerPluginType");
    CFRelease(type);
    // The firmware dictionary holds both keys, also without a version string.
    CFTypeRef fv = object(fcc("QnFV"));
    ASSERT_NE(fv, nullptr);
    ASSERT_EQ(CFGetTypeID(fv), CFDictionaryGetTypeID());
    EXPECT_NE(CFDictionaryGetValue(static_cast<CFDictionaryRef>(fv), CFSTR("versionString")),
              nullptr);
    EXPECT_NE(CFDictionaryGetValue(static_cast<CFDictionaryRef>(fv), CFSTR("versionNumber")),
              nullptr);
    CFRelease(fv);
    // Sample width: the larger resolution.
    CFTypeRef sw = object(fcc("QnSW"));
    SInt32 width = 0;
    CFNumberGetValue(static_cast<CFNumberRef>(sw), kCFNumberSInt32Type, &width);
    CFRelease(sw);
    EXPECT_EQ(width, 24);
    // 'QnIO': each read hands out its own reference; releasing it leaves
    // later reads intact.
    for (int i = 0; i < 3; ++i) {
        CFTypeRef io = object(fcc("QnIO"));
        if (io) {
            EXPECT_EQ(CFGetTypeID(io), CFDictionaryGetTypeID());
            EXPECT_GE(CFDictionaryGetCount(static_cast<CFDictionaryRef>(io)), 1);
            CFRelease(io);
        }
    }
    CFTypeRef again = object(fcc("QnIO"));
    ASSERT_NE(again, nullptr);
    EXPECT_NE(CFDictionaryGetValue(static_cast<CFDictionaryRef>(again), CFSTR("deviceUID")),
              nullptr);
    CFRelease(again);
}

TEST_F(DeviceProperties, AnInactiveDeviceAnswersTheTableButNoReads) {
    device->Deactivate();
    ASSERT_FALSE(device->IsActive());
    const AudioObjectPropertyAddress a{fcc("nsrt"), kGlob, 0};
    // The property table still answers for an inactive device: presence, settability and size come
    // back as when active. Only data reads are refused.
    EXPECT_TRUE(device->HasProperty(id, kReaderPid, a));
    EXPECT_TRUE(device->IsPropertySettable(id, kReaderPid, a));
    EXPECT_EQ(device->GetPropertyDataSize(id, kReaderPid, a, 0, nullptr), 8u);
    hx::log::Capture log;
    UInt32 size = 0;
    uint8_t room[16];
    // The device, an output stream and a sub-object all answer the not-running status, and the
    // capture must show the inactive log line.
    for (AudioObjectID object : {id, device->streamID(false), device->subObjectID(3)})
        EXPECT_EQ(get(fcc("clas"), kGlob, 0, 16, size, room, kReaderPid, object),
                  kAudioHardwareNotRunningError);
    EXPECT_NE(log.text().find("Device inactive, returning\n"), std::string::npos);
    // Writes are dropped without an error.
    service->clearCalls();
    const Float64 rate = 12345;
    // Both a valid write and a 2-byte null write return 0, yet no config change is queued and the
    // kernel sees no call.
    EXPECT_EQ(set(fcc("nsrt"), 8, &rate), 0);
    EXPECT_EQ(set(fcc("nsrt"), 2, nullptr), 0);
    EXPECT_EQ(device->outstandingConfigChanges(), 0u);
    EXPECT_TRUE(service->calls().empty());
}

// The driver's frame in front of every set: an inactive object answers
// 'stop' before anything else is asked, so an unknown property and one
// that is not settable answer 'stop' too; active, they answer 'who?' and
// 'unop'. Nothing reaches the kernel either way.
TEST_F(DeviceProperties, TheFrameAnswersStopToEverySetOnAnInactiveObject) {
    AudioServerPlugInDriverRef driver = serverDriverReference();
    ASSERT_NE(driver, nullptr);
    struct Case {
        const char* name;
        AudioObjectPropertySelector selector;
        OSStatus active;
    };
    const Case cases[] = {
        {"unknown", fcc("QNrt"), kAudioHardwareUnknownPropertyError},
        {"random", 0x1F2E3D4C, kAudioHardwareUnknownPropertyError},
        {"not settable", fcc("lnam"), kAudioHardwareUnsupportedOperationError},
    };
    const UInt32 value = 0;
    // Each set passes a 4-byte zero value through the driver's function table, the way the host
    // calls it, rather than calling the device directly.
    auto setThroughFrame = [&](AudioObjectPropertySelector selector) {
        const AudioObjectPropertyAddress a{selector, kGlob, 0};
        return (*driver)->SetPropertyData(driver, id, kReaderPid, &a, 0, nullptr, sizeof value,
                                          &value);
    };
    service->clearCalls();
    for (const Case& c : cases)
        EXPECT_EQ(setThroughFrame(c.selector), c.active) << c.name;
    EXPECT_TRUE(service->calls().empty());
    device->Deactivate();
    ASSERT_FALSE(device->IsActive());
    service->clearCalls();
    // Once inactive, unknown, random and non-settable selectors all answer not running, and so
    // does the settable sample rate. The kernel still sees no call.
    for (const Case& c : cases)
        EXPECT_EQ(setThroughFrame(c.selector), kAudioHardwareNotRunningError) << c.name;
    EXPECT_EQ(setThroughFrame(fcc("nsrt")), kAudioHardwareNotRunningError);
    EXPECT_EQ(device->outstandingConfigChanges(), 0u);
    EXPECT_TRUE(service->calls().empty());
}

TEST_F(DeviceProperties, AddDeviceClientTakesTheTypeFromTheOwnProcessName) {
    struct Case {
        const char* own;
        int type;
    };
    const Case cases[] = {
        {"coreaudiod", 5},
        {"Audio MIDI Setup", 2},
        {"Korvex LX-420 Control", 7},
        {"Audacity", 9},
        {"SystemUIServer", 8},
        {"iTunes", 3},
        {"Digital Performer", 4},
        {"iChat", 6},
    };
    // Replaces the fake process list with a single entry for this process, so the device reads its
    // own name as given.
    const auto runAs = [](const std::string& name) {
        hx::sys::clearFakeProcesses();
        hx::sys::addFakeProcess({getpid(), name, name, 'S', 501});
    };
    for (const Case& c : cases) {
        runAs(c.own);
        device->AddDeviceClient(nullptr);
        EXPECT_EQ(device->clientAppType(), c.type) << c.own;
    }
    // No match, or no name at all, leaves the type as it was; Remove does nothing.
    runAs("Unlisted");
    device->AddDeviceClient(nullptr);
    device->RemoveDeviceClient(nullptr);
    EXPECT_EQ(device->clientAppType(), 6);
    hx::sys::clearFakeProcesses();
    device->AddDeviceClient(nullptr);
    EXPECT_EQ(device->clientAppType(), 6);
}

TEST(ProcessNames, AGoneProcessGivesFalseAndAnEmptyNameALongNameIsCut) {
    char name[24];
    std::memset(name, 'x', sizeof name);
    // The buffer starts as all 'x', so the empty string written at name[0] on failure is visible.
    EXPECT_FALSE(GetProcessNameFromPID(987655, name));
    EXPECT_EQ(name[0], 0);
    hx::sys::addFakeProcess({4712, "TrackStudio Express", "TrackStudio Express", 'S', 501});
    ASSERT_TRUE(GetProcessNameFromPID(4712, name));
    // The 19-character name comes back cut to its first 16 characters and terminated, well inside
    // the 24-byte buffer.
    EXPECT_STREQ(name, "TrackStudio Expr"); // the first 16
    // A null buffer makes the call fail even for a known process.
    EXPECT_FALSE(GetProcessNameFromPID(4712, nullptr));
    hx::sys::clearFakeProcesses();
}
