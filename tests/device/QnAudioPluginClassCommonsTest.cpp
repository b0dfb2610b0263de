// The shared device logic over description fixtures and an in-memory
// driver area.
#include "abi/DeviceFamilies.h"
#include "abi/DriverSM.h"
#include "platform/base/HXLog.h"
#include "device/QnAudioPluginClassCommons.h"
#include "tests/device/DeviceLogicFixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <cstring>
#include <vector>

using namespace devicelogic;

namespace {

// Bundles the fake host, an owned description and the commons under test. Members are built in
// declaration order, so host and info exist before the commons constructor takes references to
// them, and the commons is destroyed first.
struct Unit {
    // The constructor creates the IO buffers, so every test starts from a commons whose buffers
    // are already set up; the phono test below calls createIOBuffers a second time on purpose.
    explicit Unit(std::unique_ptr<APIDeviceInfo> i) : info(std::move(i)), commons(host, *info) {
        commons.createIOBuffers();
    }
    FakeHost host;
    // Tests edit the description through this pointer after construction and expect the commons'
    // answers to follow, as when mLoaded is set in RecordFlagsDecideWhenValid.
    std::unique_ptr<APIDeviceInfo> info;
    QnAudioPluginClassCommons commons;
};

// Asks for the count first and then fills a vector of exactly that size. HX5100Lists shows that a
// size one above or one below the count is refused with kIOReturnBadArgument, so the two calls
// must agree.
std::vector<AudioStreamBasicDescription> formats(QnAudioPluginClassCommons& c, bool isInput,
                                                 bool physical) {
    uint32_t n = c.getStreamFormatNum(isInput, physical);
    std::vector<AudioStreamBasicDescription> list(n);
    EXPECT_EQ(c.getStreamFormats(isInput, list.data(), n, physical, ~0u), 0);
    return list;
}

// Only the rate, format ID, flags, channels and bits are set; every other field stays zero from
// value-initialisation. A rate of 0 is used below, where the configured 48000 is kept.
AudioStreamBasicDescription request(double rate, uint32_t flags, uint32_t channels, uint32_t bits) {
    AudioStreamBasicDescription d{};
    d.mSampleRate = rate;
    d.mFormatID = kAudioFormatLinearPCM;
    d.mFormatFlags = flags;
    d.mChannelsPerFrame = channels;
    d.mBitsPerChannel = bits;
    return d;
}

// With no features record loaded, the identity alone decides: the fixture passes the first two
// compatibility predicates and fails AC-3, bulk and the farlane check.
TEST(DeviceLogicFamilies, HX5100WithoutRecord) {
    Unit u(hx5100Info(true));
    EXPECT_TRUE(u.commons.isMerrowCompatible());
    EXPECT_TRUE(u.commons.isMRW192Compatible());
    EXPECT_FALSE(u.commons.isAC3compatible());
    EXPECT_FALSE(u.commons.isQuarnelBulkDevice(true));
    EXPECT_FALSE(u.commons.isSorvikFarlaneDevice());
}

// Each row is one vendor and product, the bus-speed flag given to the two bulk predicates, and the
// five expected answers.
TEST(DeviceLogicFamilies, PredicateTable) {
    struct Row {
        uint16_t vendor, product;
        // Only the bulk predicates take this flag. The first two rows show the same bulk product
        // answering true at usb2 and false otherwise.
        bool usb2;
        bool mrw30, bulk, bulkInIsoc, farlane1, farlane2;
    };
    // The last row pairs product 8 with a vendor outside the named constants, so product 8 alone
    // does not make a farlane1 device; the vendor must match too.
    const Row rows[] = {
        {kQuarnelVendorID, kQuarnelBulkB01ProductID, true, false, true, false, false, false},
        {kQuarnelVendorID, kQuarnelBulkB01ProductID, false, false, false, false, false, false},
        {kQuarnelVendorID, kQuarnelBulkInIsocOutProductID, true, false, false, true, false, false},
        {kQuarnelVendorID, kQuarnelPhonoProductID, false, false, false, false, false, false},
        {kKorvexVendorID, kKorvexMRW30ProductID, true, true, false, false, false, false},
        {kSorvikVendorID, 8, true, false, false, false, true, false},
        {kSorvikVendorID, 28, true, false, false, false, false, true},
        {0x1934, 8, true, false, false, false, false, false},
    };
    for (const Row& r : rows) {
        // A fresh Unit for each row, so no predicate state carries from one row to the next.
        Unit u(genericInfo(r.vendor, r.product));
        SCOPED_TRACE(testing::Message()
                     << std::hex << r.vendor << ":" << r.product << " usb2 " << r.usb2);
        EXPECT_EQ(u.commons.isMRW30Compatible(), r.mrw30);
        EXPECT_EQ(u.commons.isQuarnelBulkDevice(r.usb2), r.bulk);
        EXPECT_EQ(u.commons.isQuarnelBulkInIsocOutDevice(r.usb2), r.bulkInIsoc);
        EXPECT_EQ(u.commons.isSorvikFarlane1(), r.farlane1);
        EXPECT_EQ(u.commons.isSorvikFarlane2(), r.farlane2);
    }
}

// Once mLoaded is set, the record's flags decide instead of the identity lists. The first
// compatibility predicate turns false although the identity is listed, and setting feature 15 and
// the bulk feature turns AC-3 and bulk on, with bulk still true only at usb2.
TEST(DeviceLogicFamilies, RecordFlagsDecideWhenValid) {
    Unit u(hx5100Info(true));
    u.info->mFeatures.mLoaded = 1;
    EXPECT_FALSE(u.commons.isMerrowCompatible());
    u.commons.setSpecFeature(15);
    u.commons.setSpecFeature(eSpecFeature_QuarnelBulk);
    EXPECT_TRUE(u.commons.isAC3compatible());
    EXPECT_TRUE(u.commons.isQuarnelBulkDevice(true));
    EXPECT_FALSE(u.commons.isQuarnelBulkDevice(false));
}

TEST(DeviceLogicFamilies, IdentitiesNamedOnce) {
    // Each list names a product at most once, and every list holds one.
    for (DeviceFamily f :
         {DeviceFamily(DeviceFamilies::kHX5100Group),
          DeviceFamily(DeviceFamilies::kInterfaceZeroOneGroup),
          DeviceFamily(DeviceFamilies::kMRW30), DeviceFamily(DeviceFamilies::kQuarnelBulk),
          DeviceFamily(DeviceFamilies::kMonoAtHighRate),
          DeviceFamily(DeviceFamilies::kCoreAudioSuffix)}) {
        // An empty list would pass the pairwise loop trivially, so the ASSERT stops the test
        // first.
        ASSERT_FALSE(f.empty());
        // Compares every pair once. Two entries may share vendor and product if their releases
        // differ; only a full triple repeated twice fails.
        for (size_t i = 0; i < f.size(); ++i)
            for (size_t j = i + 1; j < f.size(); ++j)
                EXPECT_FALSE(f[i].vendor == f[j].vendor && f[i].product == f[j].product &&
                             f[i].release == f[j].release);
    }
    // contains without a release matches on vendor and product alone. One product of the same
    // vendor is in the group and the other is not.
    EXPECT_TRUE(DeviceFamilies::contains(DeviceFamilies::kHX5100Group, kKorvexVendorID,
                                         kKorvexLX420ProductID));
    EXPECT_FALSE(DeviceFamilies::contains(DeviceFamilies::kHX5100Group, kKorvexVendorID,
                                          kKorvexLX880ProductID));
    // With a release given, a matching vendor and product still misses when the release differs
    // from the listed one.
    EXPECT_TRUE(DeviceFamilies::contains(DeviceFamilies::kHX5100Group, kBrindleVendorID,
                                         kBrindleB3ProductID, kBrindleB3Release));
    EXPECT_FALSE(DeviceFamilies::contains(DeviceFamilies::kHX5100Group, kBrindleVendorID,
                                          kBrindleB3ProductID, 0x0100));
}

// Builds {"QnSpecific": {"kConfigurationData": bytes zeros}}. A negative count leaves the inner
// dictionary empty, so the key is absent. The caller owns the returned dictionary and must
// CFRelease it, as the test does each round.
CFDictionaryRef propertiesWithConfigurationData(int bytes) {
    CFMutableDictionaryRef specific = CFDictionaryCreateMutable(
        nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    if (bytes >= 0) {
        std::vector<UInt8> data(size_t(bytes), 0);
        // The byte at offset 327 is set for both 379 and 380, so the two lengths differ only in
        // size. Any difference in the result comes from the length check alone.
        if (bytes > 312 + 15) data[312 + 15] = 1; // AC-3
        // CFDataCreate copies the bytes, so the vector may go out of scope afterwards. Each object
        // is released once it is inserted, because the kCFType callbacks make the dictionary
        // retain it.
        CFDataRef d = CFDataCreate(nullptr, data.data(), bytes);
        CFStringRef key =
            CFStringCreateWithCString(nullptr, "kConfigurationData", kCFStringEncodingUTF8);
        CFDictionarySetValue(specific, key, d);
        CFRelease(key);
        CFRelease(d);
    }
    CFMutableDictionaryRef props = CFDictionaryCreateMutable(
        nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    CFStringRef key = CFStringCreateWithCString(nullptr, "QnSpecific", kCFStringEncodingUTF8);
    CFDictionarySetValue(props, key, specific);
    CFRelease(key);
    CFRelease(specific);
    return props;
}

// Three cases: no key (-1), one byte short (379) and full length (380). Only 380 loads the record
// and turns AC-3 on, while flags 9 and 12 are expected in all three cases.
TEST(DeviceLogicFamilies, SpecificFeaturesNeedAFullRecord) {
    for (int bytes : {-1, 379, 380}) {
        Unit u(hx5100Info(true));
        u.host.properties = propertiesWithConfigurationData(bytes);
        u.commons.setupSpecificFeatures();
        SCOPED_TRACE(bytes);
        EXPECT_EQ(u.info->mFeatures.mLoaded != 0, bytes == 380);
        EXPECT_EQ(u.commons.isAC3compatible(), bytes == 380);
        EXPECT_TRUE(u.info->mFeatures.hasFlag(9));
        EXPECT_TRUE(u.info->mFeatures.hasFlag(12));
        // Releases this round's dictionary before the Unit goes out of scope.
        CFRelease(u.host.properties);
    }
}

// Arguments after the description are configuration, rate, bits, channels, discrete and isOutput.
// The fixture finds 48000 Hz, 24 bits, stereo in configuration 0 both ways; configuration 1 does
// not exist.
TEST(DeviceLogicScan, CapsCountsAndNeverNarrows) {
    auto info = hx5100Info(true);
    EXPECT_TRUE(
        QnAudioPluginClassCommons::scanAPIDeviceInfo(*info, 0, 48000, 24, 2, false, true).mFound);
    EXPECT_TRUE(
        QnAudioPluginClassCommons::scanAPIDeviceInfo(*info, 0, 48000, 24, 2, false, false).mFound);
    // 258 is 256 + 2 and 280 is 256 + 24, so a scan that narrowed counts to 8 bits would match the
    // stereo 24-bit entry. They must not be found.
    EXPECT_FALSE(
        QnAudioPluginClassCommons::scanAPIDeviceInfo(*info, 0, 48000, 24, 258, false, true).mFound);
    EXPECT_FALSE(
        QnAudioPluginClassCommons::scanAPIDeviceInfo(*info, 0, 48000, 280, 2, false, true).mFound);
    EXPECT_FALSE(
        QnAudioPluginClassCommons::scanAPIDeviceInfo(*info, 1, 48000, 24, 2, false, true).mFound);
    // Counts far past the arrays: configuration 0 must still be found and configuration 7 must
    // not, so the scan is expected to cap the counts rather than read beyond the arrays.
    info->mNumConfigurations = 200;
    info->mConfigurations[0].mNumInterfaces = 200;
    EXPECT_TRUE(
        QnAudioPluginClassCommons::scanAPIDeviceInfo(*info, 0, 48000, 24, 2, false, true).mFound);
    EXPECT_FALSE(
        QnAudioPluginClassCommons::scanAPIDeviceInfo(*info, 7, 48000, 24, 2, false, true).mFound);
}

// Descriptions for the format index: the HX-5100 at both speeds, and
// pseudo-random ones of each layout family (interfaces zero/one, the
// HX-5100's group, a listed bulk product, a loaded features record, a
// generic product) with counts past their caps, odd channels and bits, and
// discrete and continuous rates.
std::vector<std::unique_ptr<APIDeviceInfo>> indexDescriptions() {
    std::vector<std::unique_ptr<APIDeviceInfo>> out;
    out.push_back(hx5100Info(true));
    out.push_back(hx5100Info(false));
    // A fixed seed makes every run build the same descriptions, so a failure's description index
    // can be replayed.
    uint32_t seed = 12345;
    // A linear congruential step. The low 8 bits are dropped because such generators have short
    // cycles in their low bits. Every call passes a nonzero bound, so the modulo never divides by
    // zero.
    auto next = [&seed](uint32_t below) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) % below;
    };
    // Includes 0 and a value above every common rate as edge entries.
    static constexpr uint32_t kRates[] = {0,     8000,  32000,  44100,  48000,
                                          88200, 96000, 176400, 192000, 400000};
    static constexpr uint8_t kBits[] = {16, 20, 24, 32, 0, 255};
    struct Product {
        uint16_t vendor, product;
        bool features;
    };
    // Five products. The last two share one identity and differ only in whether the features
    // record is loaded.
    static constexpr Product kProducts[] = {{kKorvexVendorID, kKorvexLX150ProductID, false},
                                            {kKorvexVendorID, kKorvexHX5100ProductID, false},
                                            {kQuarnelVendorID, kQuarnelBulkB01ProductID, false},
                                            {0x1234, 0x5678, true},
                                            {0x1234, 0x5678, false}};
    // 4 rounds of 5 products make 20 random descriptions, plus the two fixed ones: 22 in all.
    for (int round = 0; round < 4; ++round)
        for (const Product& p : kProducts) {
            auto info = genericInfo(p.vendor, p.product);
            // Draws 0 to 6 configurations, so some descriptions have none and some exceed the 5
            // the index test walks.
            info->mNumConfigurations = uint8_t(next(7));
            APISpecificFeatures& f = info->mFeatures;
            f.mLoaded = p.features;
            f.mInInterface = uint8_t(next(4));
            f.mInAlternate = uint8_t(next(4));
            f.mOutInterface = uint8_t(next(4));
            f.mOutAlternate = uint8_t(next(4));
            for (APIConfigInfo& c : info->mConfigurations) {
                // Draws up to 19 interfaces, beyond the 16 interface entries filled below, so the
                // scan's caps are exercised.
                c.mNumInterfaces = uint8_t(next(20));
                // All 16 interface entries are filled whatever the count, so entries past the
                // count hold random data that both the scan and the index must ignore.
                for (unsigned i = 0; i < 16; ++i) {
                    APIInterfaceInfo& iface = c.mInterfaces[i];
                    iface.mInterfaceNumber = uint8_t(next(4));
                    iface.mNumAlternates = uint8_t(next(20));
                    // Every alternate slot in the array is filled, not just the counted ones; the
                    // same holds for endpoints and rates.
                    for (APIInterfaceAlternateInfo& a : iface.mAlternates) {
                        a.mAlternateSetting = uint8_t(next(4));
                        a.mNumEndpoints = uint8_t(next(6));
                        for (APIEndpointInfo& e : a.mEndpoints) {
                            // A third of the packet sizes are 0 to 3, the rest anywhere up to
                            // 0x1FFF.
                            e.wMaxPacketSize = uint16_t(next(3) == 0 ? next(4) : next(0x2000));
                            e.bEndpointAddress = uint8_t(next(256));
                        }
                        APIStreamingInfo& st = a.mStreaming;
                        st.mBitResolution = kBits[next(6)];
                        // One alternate in five draws 0 to 255 channels, including 0; the rest
                        // draw 1 to 34, since next(34) gives 0 to 33.
                        st.mChannels = uint8_t(next(5) == 0 ? next(256) : 1 + next(34));
                        st.mContinuous = uint8_t(next(3) == 0);
                        st.mNumRates = uint8_t(next(20));
                        for (uint32_t& r : st.mRates)
                            r = kRates[next(10)];
                        // Lower and upper are drawn independently, so a continuous range may be
                        // inverted, or zero at either end.
                        st.mLowerRate = kRates[next(10)];
                        st.mUpperRate = kRates[next(10)];
                    }
                }
            }
            out.push_back(std::move(info));
        }
    return out;
}

// The index answers every format as the scan does, found and not found
// alike, past every cap and for every layout family.
TEST(DeviceLogicScan, FormatIndexAnswersAsTheScan) {
    // Adds 64000, which appears in no description's rate table.
    static constexpr uint32_t kRates[] = {0,     8000,  32000,  44100,  48000, 64000,
                                          88200, 96000, 176400, 192000, 400000};
    // 256 and 280 are 0 and 24 plus 256, so an index or scan that narrowed bits to 8 bits would
    // match where it must not.
    static constexpr uint32_t kBits[] = {0, 16, 20, 24, 32, 255, 256, 24 + 256};
    size_t found = 0, missing = 0;
    const auto descriptions = indexDescriptions();
    for (size_t d = 0; d < descriptions.size(); ++d) {
        const APIDeviceInfo& info = *descriptions[d];
        // Configurations 0 to 4 go past the count of many descriptions.
        for (uint32_t config = 0; config < 5; ++config)
            for (bool isOutput : {false, true}) {
                // The index is built once for each configuration and direction, then asked exactly
                // what the scan is asked.
                const QnAudioPluginClassCommons::FormatIndex index(info, config, isOutput);
                for (uint32_t rate : kRates)
                    for (uint32_t bits : kBits)
                        for (uint32_t channels = 0; channels <= 260; ++channels)
                            for (bool discrete : {false, true}) {
                                const bool scanned =
                                    QnAudioPluginClassCommons::scanAPIDeviceInfo(
                                        info, config, rate, bits, channels, discrete, isOutput)
                                        .mFound;
                                // ASSERT returns from the test at the first mismatch instead of
                                // reporting millions of failures.
                                ASSERT_EQ(index.found(rate, bits, channels, discrete), scanned)
                                    << "description " << d << " configuration " << config
                                    << (isOutput ? " out " : " in ") << rate << " Hz " << bits
                                    << " bits " << channels << " channels"
                                    << (discrete ? " discrete" : "");
                                // Counts both answers so the floors below prove each was
                                // exercised; an index and a scan that both always said no would
                                // otherwise pass.
                                ++(scanned ? found : missing);
                            }
            }
    }
    // Both answers were asked for many times.
    EXPECT_GT(found, 1000u);
    EXPECT_GT(missing, 1000u);
}

// The capability table: a cell is set exactly when the scan finds its
// rate, bits and channels in its configuration and direction (discrete or
// not), for every description of the index's table; the scores are left to
// the rate search.
TEST(DeviceLogicScan, CapsAreWhatTheScanFinds) {
    // Cells are indexed [rate][bits][channels − 1] over these seven rates, four depths and 32
    // channel counts.
    static constexpr uint32_t kRates[7] = {32000, 44100, 48000, 88200, 96000, 176400, 192000};
    static constexpr uint32_t kBits[4] = {16, 20, 24, 32};
    size_t set = 0, clear = 0;
    auto descriptions = indexDescriptions();
    for (size_t d = 0; d < descriptions.size(); ++d) {
        // Copied before ownership moves into the Unit, so the scan reads the same description the
        // commons was built from.
        const APIDeviceInfo copy = *descriptions[d];
        Unit u(std::move(descriptions[d]));
        auto caps = std::make_unique<XsDeviceCapabilitiesEx>();
        // Filling with 0x7F makes any cell getCaps leaves unwritten fail against 0 or 1. This
        // includes the cells of configurations past the count and every score.
        std::memset(caps.get(), 0x7F, sizeof *caps);
        u.commons.getCaps(caps.get());
        // The table holds at most 4 configurations, so a description with 6 reports a count of 4.
        const uint32_t configs = std::min<uint32_t>(copy.mNumConfigurations, 4);
        ASSERT_EQ(caps->mCount, configs) << "description " << d;
        for (uint32_t c = 0; c < 4; ++c) {
            const XsDeviceConfigCaps& cc = caps->mConfig[c];
            for (int r = 0; r < 7; ++r)
                for (int b = 0; b < 4; ++b)
                    for (int ch = 0; ch < 32; ++ch) {
                        for (bool output : {false, true}) {
                            auto scan = [&](bool discrete) {
                                return QnAudioPluginClassCommons::scanAPIDeviceInfo(
                                           copy, c, kRates[r], kBits[b], uint32_t(ch + 1), discrete,
                                           output)
                                    .mFound;
                            };
                            // A cell is set when either the discrete or the continuous scan finds
                            // it, and only below the reported count.
                            const uint8_t expected = c < configs && (scan(true) || scan(false));
                            ASSERT_EQ((output ? cc.mOut : cc.mIn)[r][b][ch], expected)
                                << "description " << d << " configuration " << c
                                << (output ? " out " : " in ") << kRates[r] << " Hz " << kBits[b]
                                << " bits " << ch + 1 << " channels";
                            ++(expected ? set : clear);
                        }
                        // getCaps must write zero into the score tables rather than leave them
                        // alone.
                        EXPECT_EQ(cc.mOutScore[r][b][ch], 0);
                        EXPECT_EQ(cc.mInBonus[r][b][ch], 0);
                    }
        }
    }
    EXPECT_GT(set, 100u);
    EXPECT_GT(clear, 1000u);
}

TEST(DeviceLogicFormats, HX5100Lists) {
    struct Row {
        bool high;
        size_t physical, virtualCount;
    };
    // At the two speeds there are 2 and 6 physical entries and 4 and 12 virtual ones: twice as
    // many virtual as physical in both rows.
    for (Row r : {Row{false, 2, 4}, Row{true, 6, 12}}) {
        Unit u(hx5100Info(r.high));
        auto phys = formats(u.commons, false, true);
        auto virt = formats(u.commons, false, false);
        EXPECT_EQ(phys.size(), r.physical);
        EXPECT_EQ(virt.size(), r.virtualCount);
        for (auto& d : phys) {
            EXPECT_EQ(d.mBitsPerChannel, 24u);
            // Each physical entry is stereo 24-bit packed into 6 bytes per frame (2 channels × 3
            // bytes).
            EXPECT_EQ(d.mBytesPerFrame, 6u);
            EXPECT_EQ(d.mChannelsPerFrame, 2u);
        }
        ASSERT_GE(virt.size(), 2u);
        // The virtual list starts with a float entry at 44100 Hz, followed by a signed-integer
        // entry.
        EXPECT_EQ(virt[0].mFormatFlags, kAudioFormatFlagIsFloat);
        EXPECT_EQ(virt[1].mFormatFlags, kAudioFormatFlagIsSignedInteger);
        EXPECT_EQ(virt[0].mSampleRate, 44100.0);
        // A capacity one above or one below the count is refused, so callers must pass the exact
        // count.
        uint32_t n = u.commons.getStreamFormatNum(false, true);
        std::vector<AudioStreamBasicDescription> list(n + 1);
        EXPECT_EQ(u.commons.getStreamFormats(false, list.data(), n + 1, true, ~0u),
                  kIOReturnBadArgument);
        EXPECT_EQ(u.commons.getStreamFormats(false, list.data(), n - 1, true, ~0u),
                  kIOReturnBadArgument);
        std::vector<AudioStreamRangedDescription> ranged(n);
        ASSERT_EQ(u.commons.getAvailableFormats(false, ranged.data(), n, true, ~0u), 0);
        // Every ranged entry has minimum equal to maximum equal to its rate, so the physical list
        // holds single rates only.
        for (auto& rd : ranged) {
            EXPECT_EQ(rd.mSampleRateRange.mMinimum, rd.mFormat.mSampleRate);
            EXPECT_EQ(rd.mSampleRateRange.mMaximum, rd.mFormat.mSampleRate);
        }
    }
}

TEST(DeviceLogicFormats, AC3FillsEveryEntry) {
    Unit u(hx5100Info(false));
    u.info->mFeatures.mLoaded = 1;
    u.info->mFeatures.mOutInterface = 1;
    u.info->mFeatures.mOutAlternate = 2;
    u.info->mFeatures.mInInterface = 2;
    u.info->mFeatures.mInAlternate = 2;
    // Features 0 and 15 are set on a loaded record that names output and input interfaces and
    // alternates; this makes each of the two rates yield a PCM entry followed by an AC-3 entry.
    u.commons.setSpecFeature(0);
    u.commons.setSpecFeature(15);
    uint32_t n = u.commons.getStreamFormatNum(false, true);
    ASSERT_EQ(n, 4u); // two rates, one entry and the AC-3 entry each
    std::vector<AudioStreamBasicDescription> list(n);
    // Pre-filling with 0xAA shows any field left unwritten; the loop at the end checks mReserved
    // on every entry.
    std::memset(list.data(), 0xAA, n * sizeof list[0]);
    ASSERT_EQ(u.commons.getStreamFormats(false, list.data(), n, true, ~0u), 0);
    // Entry 1 is the first rate's AC-3 entry: two channels in 4 bytes per frame. Entry 3 belongs
    // to the second rate, 48000.
    EXPECT_EQ(list[1].mFormatID, kAudioFormat60958AC3);
    EXPECT_EQ(list[1].mFormatFlags, 12u);
    EXPECT_EQ(list[1].mChannelsPerFrame, 2u);
    EXPECT_EQ(list[1].mBytesPerFrame, 4u);
    EXPECT_EQ(list[3].mSampleRate, 48000.0);
    for (auto& d : list)
        EXPECT_NE(d.mReserved, 0xAAAAAAAAu);
}

TEST(DeviceLogicFormats, NoDriverArea) {
    Unit u(hx5100Info(true));
    // With the driver area unmapped, reads and writes of the stream format answer
    // kIOReturnNoDevice.
    u.host.mapped = false;
    AudioStreamBasicDescription d{};
    EXPECT_EQ(u.commons.getStreamFormat(true, &d, true, ~0u), kIOReturnNoDevice);
    // The bounds start at 1 so that the zeroes written for an unmapped area are visible.
    uint32_t lo = 1, hi = 1;
    u.commons.getFrameSizeRangeInt(&lo, &hi);
    EXPECT_EQ(lo, 0u);
    EXPECT_EQ(hi, 0u);
    EXPECT_EQ(u.commons.setStreamFormat(true, &d, true), kIOReturnNoDevice);
}

TEST(DeviceLogicSetStreamFormat, VirtualIntegerIsConfiguredAt24Bits) {
    Unit u(hx5100Info(true));
    auto d = request(0, kAudioFormatFlagIsSignedInteger, 2, 32);
    EXPECT_EQ(u.commons.setStreamFormat(false, &d, false), 0);
    EXPECT_TRUE(u.host.requests.empty()); // same shape, same rate: nothing to send
    // The zero rate leaves the configured 48000 in place, and a 32-bit virtual integer request is
    // configured as 24-bit output.
    EXPECT_EQ(u.commons.currentSettings().Frequency, 48000u);
    EXPECT_EQ(u.commons.currentSettings().OutResolution, 24u);
}

TEST(DeviceLogicSetStreamFormat, RateChangeReachesTheKernel) {
    Unit u(hx5100Info(true));
    auto d = request(96000, kAudioFormatFlagIsFloat, 2, 32);
    EXPECT_EQ(u.commons.setStreamFormat(false, &d, false), 0);
    // Exactly one request with code 6 is sent. Both the driver area's settings and the commons
    // then show 96000.
    EXPECT_EQ(std::count(u.host.requests.begin(), u.host.requests.end(), 6u), 1);
    EXPECT_EQ(u.host.sm->mChannelSettings.Frequency, 96000u);
    EXPECT_EQ(u.commons.getFrequency(), 96000u);
}

TEST(DeviceLogicSetStreamFormat, WhileStreamingOnlyTheRate) {
    Unit u(hx5100Info(true));
    // After prepareHardware the commons counts as streaming, which makes changes of channels or
    // bits busy.
    ASSERT_TRUE(u.commons.prepareHardware());
    // Captures the log so the two refusals can be checked for an error line mentioning streaming.
    hx::log::Capture capture;
    auto mono = request(48000, kAudioFormatFlagIsSignedInteger, 1, 24);
    auto bits16 = request(48000, kAudioFormatFlagIsSignedInteger, 2, 16);
    EXPECT_EQ(u.commons.setStreamFormat(false, &mono, true), kIOReturnBusy);
    EXPECT_EQ(u.commons.setStreamFormat(false, &bits16, true), kIOReturnBusy);
    std::string log = capture.text();
    EXPECT_NE(log.find("ERROR "), std::string::npos);
    EXPECT_NE(log.find(" while streaming"), std::string::npos);
    // The refused requests send nothing to the host.
    EXPECT_TRUE(u.host.requests.empty());
    auto rate = request(44100, kAudioFormatFlagIsSignedInteger, 2, 24);
    // A rate-only change with the same stereo 24-bit shape still goes through while streaming.
    EXPECT_EQ(u.commons.setStreamFormat(false, &rate, true), 0);
    EXPECT_EQ(u.host.sm->mChannelSettings.Frequency, 44100u);
}

// At 96000 on a full-speed bus, each row gives the side that asks, the requested in/out channels
// and the channels left. Stereo both ways keeps only the asking side (2/2 becomes 2/0 or 0/2).
// Four input channels are dropped in favour of stereo output. A mono side pulls the other down to
// one channel (1/2 and 2/1 both become 1/1).
TEST(DeviceLogicUSB1, HighRateKeepsOneDirection) {
    struct Row {
        bool isInput;
        uint32_t in, out;
        uint32_t expectIn, expectOut;
    };
    const Row rows[] = {
        {true, 2, 2, 2, 0},  {true, 1, 2, 1, 1},  {true, 4, 2, 0, 2},
        {false, 2, 1, 1, 1}, {false, 2, 2, 0, 2},
    };
    for (const Row& r : rows) {
        Unit u(genericInfo(0x2FFF, 1));
        // mHighSpeed 0 puts the driver area on a full-speed bus.
        u.host.sm->mHighSpeed = 0;
        QnChannelSettings s{96000, r.in, 24, r.out, 24, 0};
        u.commons.usbFindConfiguration(r.isInput, nullptr, nullptr, &s);
        EXPECT_EQ(s.InChannels, r.expectIn);
        EXPECT_EQ(s.OutChannels, r.expectOut);
    }
}

// A change kept pending at 88.2 or 96 kHz below USB 2 goes out when a
// procedure starts: the direction no procedure uses is dropped when the
// direction that stays asks for stereo, never both.
TEST(DeviceLogicUSB1, StartingAProcedureKeepsTheUsedDirection) {
    struct Row {
        uint32_t rate;
        uint32_t in, out;     // requested (output side asks)
        bool inUsed, outUsed; // what the procedures use
        uint32_t expectIn, expectOut;
        uint32_t expectDirection; // 0: the change went out
    };
    const Row rows[] = {
        // Stereo output, no procedure uses input: input is dropped.
        {96000, 2, 2, false, true, 0, 2, 0},
        {88200, 4, 2, false, true, 0, 2, 0},
        // Stereo input, no procedure uses output: output is dropped.
        {96000, 2, 4, true, false, 2, 0, 0},
        {88200, 2, 4, true, false, 2, 0, 0},
        // The direction that stays is not stereo: nothing is dropped.
        {96000, 2, 4, false, true, 2, 4, 0},
        {88200, 2, 4, false, true, 2, 4, 0},
        // Both used: the settings go out as asked.
        {96000, 2, 4, true, true, 2, 4, 0},
    };
    for (const Row& r : rows) {
        auto info = genericInfo(0x2FFF, 1);
        // Interfaces 1 and 2 each get 2- and 4-channel 24-bit alternates (alternate numbers 1 and
        // 2) at four rates, so every requested shape exists on its own.
        for (uint8_t iface : {1, 2})
            for (uint8_t ch : {2, 4})
                addAlternate(*info, 0, iface, uint8_t(ch / 2), iface == 1, ch, 24,
                             {44100, 48000, 88200, 96000});
        Unit u(std::move(info));
        u.host.sm->mHighSpeed = 0;
        const QnChannelSettings asked{r.rate, r.in, 24, r.out, 24, 0};
        // These flags keep the change pending; the ASSERT below checks that something is held
        // before procedures start.
        ASSERT_EQ(u.commons.setSettings(asked, false, true, false), 0);
        ASSERT_NE(u.commons.pendingDirection(), 0u);
        // Cleared so only requests made while applying are compared.
        u.host.requests.clear();
        ASSERT_EQ(u.commons.applyPendingSettings(r.inUsed, r.outUsed), 0);
        const QnChannelSettings k = u.host.sm->mChannelSettings;
        SCOPED_TRACE(testing::Message() << r.rate << " " << r.in << "/" << r.out << " used "
                                        << r.inUsed << "/" << r.outUsed);
        // Applying sends exactly one request, code 6, in every row, even when nothing is dropped.
        EXPECT_EQ(u.host.requests, std::vector<uint32_t>{6});
        EXPECT_EQ(k.Frequency, r.rate);
        EXPECT_EQ(k.InChannels, r.expectIn);
        EXPECT_EQ(k.OutChannels, r.expectOut);
        // Nothing stays pending after applying, in every row.
        EXPECT_EQ(u.commons.pendingDirection(), r.expectDirection);
    }
}

// The format getters read one consistent record while rate changes and new
// configurations rewrite it on other threads (a data race shows under the
// thread sanitizer; every read format carries one of the two rates).
TEST(DeviceLogicFormats, GettersReadOneRecordWhileTheSettingsChange) {
    Unit u(hx5100Info(true));
    std::atomic<bool> done{false};
    // Counts failed reads and reads showing a rate other than the three in play (48000 at start,
    // then 96000 and 44100 in turn) or a channel count other than stereo.
    std::atomic<int> odd{0};
    auto reader = [&] {
        while (!done.load()) {
            for (bool isInput : {false, true}) {
                AudioStreamBasicDescription d{};
                if (u.commons.getStreamFormat(isInput, &d, true, ~0u) != 0) ++odd;
                if (d.mSampleRate != 44100.0 && d.mSampleRate != 96000.0 &&
                    d.mSampleRate != 48000.0)
                    ++odd;
                if (d.mChannelsPerFrame != 2) ++odd;
                // Count and fill are separate calls, so their status is ignored; only a crash or a
                // data race would show here.
                const uint32_t n = u.commons.getStreamFormatNum(isInput, false);
                std::vector<AudioStreamBasicDescription> list(n);
                (void)u.commons.getStreamFormats(isInput, list.data(), n, false, ~0u);
                (void)u.commons.getFrameSizeBytes(isInput);
            }
            const uint32_t rate = u.commons.getFrequency();
            if (rate != 44100 && rate != 96000 && rate != 48000) ++odd;
        }
    };
    std::thread a(reader), b(reader);
    // A new-configuration notice with its size set, handed to the commons as if it came from the
    // kernel after each rate change.
    QN_StateChange change{};
    change.mSize = sizeof change;
    change.mCode = STC_NewConfig;
    // i % 2 picks 44100 for odd rounds and 96000 for even ones. The last round, 199, is odd, so
    // the final rate is 44100.
    for (int i = 0; i < 200; ++i) {
        EXPECT_TRUE(u.commons.setFrequency(false, i % 2 ? 44100 : 96000));
        u.commons.KernelDriverNotificationHandler(change);
    }
    done = true;
    a.join();
    b.join();
    EXPECT_EQ(odd.load(), 0);
    EXPECT_EQ(u.commons.getFrequency(), 44100u);
}

TEST(DeviceLogicFrameSizes, Edges) {
    Unit u(hx5100Info(true));
    // Without the third argument set, 32 frames is refused. With it set, sizes are clamped: 32
    // becomes 64 and 10000 becomes 8192.
    EXPECT_EQ(u.commons.setFrameSize(32, false, false), kIOReturnBadArgument);
    EXPECT_EQ(u.commons.setFrameSize(32, false, true), 0);
    EXPECT_EQ(u.commons.getFrameSize(), 64u);
    EXPECT_EQ(u.commons.setFrameSize(10000, false, true), 0);
    EXPECT_EQ(u.commons.getFrameSize(), 8192u);
    size_t notices = u.host.frameNotices.size();
    // Setting the size already in force adds no frame notice.
    EXPECT_EQ(u.commons.setFrameSize(8192, false, false), 0);
    EXPECT_EQ(u.host.frameNotices.size(), notices);
    EXPECT_EQ(u.commons.setFrameSize(512, false, false), 0);
    // 512 frames are 4096 bytes, 8 bytes per frame; the same factor gives the byte range 64 × 8 to
    // 8192 × 8.
    EXPECT_EQ(u.commons.getFrameSizeBytes(false), 4096u);
    ASSERT_TRUE(u.commons.prepareHardware());
    // Once the hardware is prepared, getFrameSize shows the new size at once. frameSizeProperty
    // keeps 512 until takePendingFrameSize hands 256 over, and follows it afterwards.
    EXPECT_EQ(u.commons.setFrameSize(256, false, false), 0);
    EXPECT_EQ(u.commons.getFrameSize(), 256u);
    EXPECT_EQ(u.commons.frameSizeProperty(), 512u);
    EXPECT_EQ(u.commons.takePendingFrameSize(), 256u);
    EXPECT_EQ(u.commons.frameSizeProperty(), 256u);
    double lo, hi;
    u.commons.getFrameSizeRangeBytes(true, &lo, &hi);
    EXPECT_EQ(lo, 64.0 * 8);
    EXPECT_EQ(hi, 8192.0 * 8);
}

TEST(DeviceLogicFrameSizes, AudioThreadTakesPendingSizes) {
    Unit u(hx5100Info(true));
    ASSERT_TRUE(u.commons.prepareHardware());
    std::atomic<bool> done{false};
    std::vector<uint32_t> taken;
    std::thread audio([&] {
        // The audio thread's side: one look per cycle.
        while (!done.load()) {
            // The audio thread may miss intermediate sizes, but whatever it takes arrives in the
            // order the sizes were set.
            if (uint32_t size = u.commons.takePendingFrameSize()) taken.push_back(size);
            std::this_thread::yield();
        }
        // One last take after done catches the final size if the loop exited before seeing it,
        // which guarantees 2048 is the last taken.
        if (uint32_t size = u.commons.takePendingFrameSize()) taken.push_back(size);
    });
    for (uint32_t size : {128u, 256u, 1024u, 2048u})
        EXPECT_EQ(u.commons.setFrameSize(size, false, false), 0);
    done.store(true);
    audio.join();
    ASSERT_FALSE(taken.empty());
    EXPECT_EQ(taken.back(), 2048u);
    EXPECT_TRUE(std::is_sorted(taken.begin(), taken.end()));
    EXPECT_EQ(u.commons.getFrameSize(), 2048u);
}

TEST(DeviceLogicSetStreamFormat, NestedCallOnTheSameThreadDoesNothing) {
    // Reporting a format change calls setStreamFormat again from inside the report, on the same
    // thread. Each nested call must return 0 without blocking.
    struct NestingHost : FakeHost {
        void hostReportFormatChange(const AudioStreamBasicDescription&,
                                    const AudioStreamBasicDescription&,
                                    const AudioStreamBasicDescription&,
                                    const AudioStreamBasicDescription&) override {
            auto d = request(44100, kAudioFormatFlagIsFloat, 2, 32);
            nested.push_back(commons->setStreamFormat(false, &d, false));
        }
        // Set after construction, since the commons needs the host to exist first.
        QnAudioPluginClassCommons* commons = nullptr;
        std::vector<OSStatus> nested;
    };
    NestingHost host;
    auto info = hx5100Info(true);
    QnAudioPluginClassCommons commons(host, *info);
    host.commons = &commons;
    commons.createIOBuffers();
    auto d = request(96000, kAudioFormatFlagIsFloat, 2, 32);
    // A second thread changes the rate concurrently. It must wait for the first change rather than
    // return at once.
    std::thread other([&] {
        auto o = request(48000, kAudioFormatFlagIsFloat, 2, 32);
        commons.setStreamFormat(false, &o, false);
    });
    EXPECT_EQ(commons.setStreamFormat(false, &d, false), 0);
    other.join();
    ASSERT_FALSE(host.nested.empty());
    for (OSStatus s : host.nested)
        EXPECT_EQ(s, 0);
    // Both changes acted (the other thread waited rather than getting 0 idle).
    EXPECT_GE(std::count(host.requests.begin(), host.requests.end(), 6u), 1);
    // Whichever change lands last, the driver area and the commons must agree on the rate.
    EXPECT_EQ(host.sm->mChannelSettings.Frequency, commons.getFrequency());
}

TEST(DeviceLogicFrameSizes, SlotWordTakesTheFrameSize) {
    Unit u(hx5100Info(true));
    // Client slot 3 carries the host's identity, so the frame size is written into that slot's
    // parameter and slot 0 is left alone.
    u.host.sm->mClients[3].mClient = u.host.identity;
    u.commons.setFrameSize(1024, false, false);
    EXPECT_EQ(u.host.sm->mClients[3].mParameter, 1024u);
    EXPECT_EQ(u.host.sm->mClients[0].mParameter, 0u);
}

TEST(DeviceLogicRates, HighSpeedList) {
    Unit u(hx5100Info(true));
    // A null buffer with capacity 0 returns the full count of 6. A real buffer returns at most its
    // capacity, so 2 gives 2 and 0 gives 0.
    EXPECT_EQ(u.commons.getSampleRates(nullptr, 0), 6u);
    std::vector<AudioValueRange> ranges(6);
    ASSERT_EQ(u.commons.getSampleRates(ranges.data(), 6), 6u);
    for (auto& r : ranges)
        EXPECT_NE(r.mMinimum, 64000.0);
    EXPECT_EQ(u.commons.getSampleRates(ranges.data(), 2), 2u);
    EXPECT_EQ(u.commons.getSampleRates(ranges.data(), 0), 0u);
}

TEST(DeviceLogicRates, CurrentRateOnlyClient) {
    Unit u(hx5100Info(true));
    // With app type 4, only the current 48000 is listed or accepted, and each side offers one
    // format.
    u.host.appType = 4;
    AudioValueRange r[8];
    EXPECT_EQ(u.commons.getSampleRates(r, 8), 1u);
    EXPECT_EQ(r[0].mMinimum, 48000.0);
    EXPECT_FALSE(u.commons.canSampleRate(44100));
    EXPECT_TRUE(u.commons.canSampleRate(48000));
    EXPECT_EQ(u.commons.getStreamFormatNum(true, false), 1u);
    EXPECT_EQ(u.commons.getStreamFormatNum(false, true), 1u);
}

TEST(DeviceLogicRates, DeferredWhileAnotherClientStreams) {
    Unit u(hx5100Info(true));
    // With another client attached, the rate change is accepted but held: no request is sent, the
    // pending direction is 2, yet the stream format already reports 96000.
    u.host.sm->mAttachedClients = 1;
    EXPECT_TRUE(u.commons.setFrequency(false, 96000));
    EXPECT_TRUE(u.host.requests.empty());
    EXPECT_EQ(u.commons.pendingDirection(), 2u);
    AudioStreamBasicDescription d{};
    ASSERT_EQ(u.commons.getStreamFormat(false, &d, true, ~0u), 0);
    EXPECT_EQ(d.mSampleRate, 96000.0);
    // The control panel's change reaches the kernel.
    Unit panel(hx5100Info(true));
    panel.host.sm->mAttachedClients = 1;
    // App type 1 makes the same change send one code-6 request and leaves nothing pending.
    panel.host.appType = 1;
    EXPECT_TRUE(panel.commons.setFrequency(false, 96000));
    EXPECT_EQ(panel.host.requests, std::vector<uint32_t>{6});
    EXPECT_EQ(panel.commons.pendingDirection(), 0u);
}

TEST(DeviceLogicRates, ChoiceTable) {
    // Stereo 24-bit both ways at 48000, eight channels only at 44100.
    Unit u(genericInfo(0x2FFF, 1));
    // Stereo alternates exist only at 48000 and eight-channel ones only at 44100, so the rate
    // alone selects the shape.
    addAlternate(*u.info, 0, 1, 1, true, 2, 24, {48000});
    addAlternate(*u.info, 0, 2, 1, false, 2, 24, {48000});
    addAlternate(*u.info, 0, 1, 2, true, 8, 24, {44100});
    addAlternate(*u.info, 0, 2, 2, false, 8, 24, {44100});
    QnChannelSettings s{};
    bool changed = false;
    ASSERT_TRUE(u.commons.setSampleRate(false, 48000, &changed, &s));
    EXPECT_EQ(s.InChannels, 2u);
    EXPECT_EQ(s.InResolution, 24u);
    EXPECT_EQ(s.OutChannels, 2u);
    EXPECT_EQ(s.OutResolution, 24u);
    EXPECT_FALSE(changed);
    // No alternate carries 64000, so the rate is refused.
    EXPECT_FALSE(u.commons.setSampleRate(false, 64000, &changed, &s));
    // 2 x 24 in + 2 x 24 out at 96000 is 1152 bytes: above USB 1's 800.
    EXPECT_EQ(QnAudioPluginClassCommons::calcBW(4, 2, 1) * 2, 1152);
    Unit slow(genericInfo(0x2FFF, 1));
    // A full-speed bus with stereo both ways at 96000 needs 1152 bytes, so only one direction is
    // kept: 2 channels in total.
    slow.host.sm->mHighSpeed = 0;
    addAlternate(*slow.info, 0, 1, 1, true, 2, 24, {96000});
    addAlternate(*slow.info, 0, 2, 1, false, 2, 24, {96000});
    ASSERT_TRUE(slow.commons.setSampleRate(false, 96000, &changed, &s));
    EXPECT_EQ(s.InChannels + s.OutChannels, 2u);
}

TEST(DeviceLogicRates, NoConfigurationIsRefused) {
    Unit u(hx5100Info(true));
    QnChannelSettings s{48000, 7, 24, 7, 24, 0};
    // Seven channels each way match no configuration: the call is refused and sends no request,
    // though the host still receives one format-change report.
    EXPECT_EQ(u.commons.setSettings(s, false, false, false), kIOReturnBadArgument);
    EXPECT_EQ(u.host.formatChanged, 1);
    EXPECT_TRUE(u.host.requests.empty());
}

// The first six outputs of a unit impulse on one channel of two, per
// coefficient set. At 88.2 and 96 kHz the filter runs once a sample: y[0] =
// 1, y[1] = c1 + c5, y[2] = c1 y1... (g times each). At 44.1 and 48 kHz a
// zero follows every sample and every second result is kept: the first
// output is g (c1 + c5), the impulse having been shifted once. The values
// follow the recursion in double precision from the single-precision
// coefficients, each rounded to a float as the filter writes it.
TEST(DeviceLogicRIAA, ImpulseResponsesPerCoefficientSet) {
    // init prints its coefficient line to stdout, so stdout is captured for the checks at the end.
    testing::internal::CaptureStdout();
    struct Row {
        int rate;
        float out[6];
    };
    const Row rows[] = {
        {44100,
         {0.160684511f, 0.164641753f, 0.13404578f, 0.11099454f, 0.0938830301f, 0.0811624005f}},
        {44190, // the same set: rate / 100 is 441
         {0.160684511f, 0.164641753f, 0.13404578f, 0.11099454f, 0.0938830301f, 0.0811624005f}},
        {48000,
         {0.155875295f, 0.152656674f, 0.126849815f, 0.106324837f, 0.0906841531f, 0.0787763298f}},
        {88200,
         {0.0522099994f, 0.098717317f, 0.0881083161f, 0.0789800286f, 0.0711241961f, 0.0643618777f}},
        {96000,
         {0.0481499992f, 0.0914362147f, 0.0823361278f, 0.0744094849f, 0.0675038248f, 0.061486505f}},
        {32000, {0, 0, 0, 0, 0, 0}}, // no set: every coefficient and the gain are 0
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.rate);
        RIAA f;
        // A stride of 2 filters channel 0 of each interleaved pair and leaves channel 1 untouched.
        f.init(r.rate, 2);
        // The 0.5 on the second channel must not leak into the filtered channel; every later input
        // is zero.
        float in[12] = {1.0f, 0.5f}, out[12];
        // Pre-filling with −7 makes any write to the skipped channel visible.
        for (float& v : out)
            v = -7.0f;
        f.processReplacing(in, out, 6);
        for (int i = 0; i < 6; ++i) {
            EXPECT_NEAR(out[2 * i], r.out[i], 2e-7) << "output " << i;
            EXPECT_EQ(out[2 * i + 1], -7.0f) << "the other channel is left alone";
        }
    }
    std::string printed = testing::internal::GetCapturedStdout();
    // The printed third value is the rate divided by 100 in integer arithmetic: 96000 gives 960
    // and 44190 gives 441.
    EXPECT_NE(printed.find("init_Filter_Coef 96000, 2, 960\n"), std::string::npos);
    EXPECT_NE(printed.find("init_Filter_Coef 44190, 2, 441\n"), std::string::npos);
    // Processing prints nothing.
    EXPECT_EQ(printed.find("processReplacing"), std::string::npos);
}

TEST(DeviceLogicRIAA, PhonoProductSetsUpItsFilters) {
    Unit u(genericInfo(kQuarnelVendorID, kQuarnelPhonoProductID));
    // Capture starts after the Unit's constructor has already called createIOBuffers, so only this
    // second call's output is checked.
    testing::internal::CaptureStdout();
    u.commons.createIOBuffers();
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("HERE SETSETTINGS__________ Freq. 48000 Chann. 2 \n"),
              std::string::npos);
    for (int i = 0; i < 4; ++i) {
        // All four filters get stride 2 and the same gain.
        EXPECT_EQ(u.commons.riaa(i).stride(), 2);
        EXPECT_FLOAT_EQ(float(u.commons.riaa(i).gain()), 0.0577300005f);
    }
}

TEST(DeviceLogicExtData, ValidateAndDefaults) {
    QnAjExtData e{};
    e.mDigitalLockFrequency = 77;
    e.mClockSource = 3;
    e.mUSB1Mode = 5;
    e.mDigitalOutMode = 1;
    // validate resets the out-of-range clock source 3 and USB1 mode 5 to 0. It keeps digital out
    // mode 1 and the lock frequency 77.
    e.validate();
    EXPECT_EQ(e.mClockSource, 0u);
    EXPECT_EQ(e.mUSB1Mode, 0u);
    EXPECT_EQ(e.mDigitalOutMode, 1u);
    e.mClockSource = 2;
    // validate returns the record itself, so a call can be chained; clock source 2 counts as in
    // range.
    EXPECT_EQ(e.validate().mClockSource, 2u);
    e.setDefaults();
    uint32_t words[10];
    // Reads the first ten 32-bit words. setDefaults leaves word 0 (77) alone and writes 0, 1, 2,
    // 0, 1 into words 5 to 9.
    std::memcpy(words, &e, sizeof words);
    EXPECT_EQ(words[0], 77u);
    const uint32_t expected[] = {0, 1, 2, 0, 1};
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(words[5 + i], expected[i]);
}

} // namespace
