// The settings store: keys in the product's preference domain, typed values,
// blocks, the Sorvik records and the legacy file's migration.
#include "device/OSXAsioRegistry.h"

#include "platform/base/HXLog.h"
#include "platform/base/HXPath.h"
#include "platform/base/testing/TempRoot.h"
#include "platform/cf/HXCF.h"
#include "tests/platform/cf/CFTestSupport.h"
#include "tests/platform/cf/FifoWatch.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <sys/wait.h>
#include <unistd.h>

using namespace hx::cftest;
namespace fs = std::filesystem;

namespace {

// The store opened below with the domain com.korvex.hx5100 is expected to write under this domain,
// so stored() and keys() read it straight through CFPreferences and check what was persisted, not
// what the store reports.
const CFStringRef kDomain = CFSTR("com.korvex.hx5100.hal");

// Each test starts and ends with the preference state reset, so no value set by one test can leak
// into the next.
class Store : public ::testing::Test {
protected:
    Store() { hx::cf::resetPreferences(); }
    ~Store() override {
        // The write failure hook is cleared before the reset, so a test that stops midway cannot
        // leave later tests with failing writes.
        hx::cf::setWriteFailureHook(nullptr);
        hx::cf::resetPreferences();
    }
    // Maps a path in the preferences folder to the path the host file system uses; the test's own
    // fstream reads and writes need the mapped form, while the store's log lines name the unmapped
    // one.
    static std::string prefsFile(const std::string& name) {
        return hx::path::map(hx::path::userPreferencesFolder() + "/" + name);
    }
    static std::string domainFile() { return prefsFile("com.korvex.hx5100.hal.plist"); }
    static void writeFile(const std::string& path, const std::string& bytes) {
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path, std::ios::binary) << bytes;
    }
    static std::string readFile(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // CFPreferencesCopyValue follows the Copy rule, so the caller owns the result, which is handed
    // to Ref here; a key that is absent yields a null Ref.
    static Ref<CFPropertyListRef> stored(const char* key) {
        return Ref<CFPropertyListRef>(CFPreferencesCopyValue(
            str(key), kDomain, kCFPreferencesCurrentUser, kCFPreferencesAnyHost));
    }
    // The key list can be null when the domain holds nothing, hence the check on every pass;
    // sorting makes the comparisons independent of the order CFPreferences returns.
    static std::vector<std::string> keys() {
        std::vector<std::string> out;
        Ref<CFArrayRef> list(
            CFPreferencesCopyKeyList(kDomain, kCFPreferencesCurrentUser, kCFPreferencesAnyHost));
        for (CFIndex i = 0; list.get() && i < CFArrayGetCount(list.get()); ++i)
            out.push_back(text(CFArrayGetValueAtIndex(list.get(), i)));
        std::sort(out.begin(), out.end());
        return out;
    }
    hx::test::TempRoot mRoot;
};

TEST_F(Store, FreshDomainWithoutLegacyFileGetsOnlyTheVersion) {
    hx::log::Capture log;
    {
        // The name-based constructor runs the legacy migration; with no HX5100Settings.xml it
        // reports not valid, writes only the version marker and logs the file name it looked for.
        OSXAsioRegistry migrate("HX5100Settings");
        EXPECT_FALSE(migrate.isValid());
    }
    EXPECT_EQ(keys(), std::vector<std::string>{"Version"});
    EXPECT_EQ(text(stored("Version").get()), "1.0");
    EXPECT_NE(log.text().find("HX5100Settings.xml"), std::string::npos);
    OSXAsioRegistry store(CFSTR("com.korvex.hx5100"));
    EXPECT_TRUE(store.isValid());
    // A null domain falls back to com.quarnel.hal, and such a store is not valid.
    OSXAsioRegistry other(CFStringRef(nullptr));
    EXPECT_EQ(text(other.getDomain()), "com.quarnel.hal");
    EXPECT_FALSE(other.isValid());
}

TEST_F(Store, LegacyFileAttributesBecomeStringKeysOnce) {
    // ISO-8859-1, as the writer's header says: 0xE9 is e-acute.
    writeFile(prefsFile("HX5100Settings.xml"),
              "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<Settings>\n"
              "  <Device a=\"1\" b=\"2\"/>\n  <Mixer Name=\"Caf\xE9 &amp; Bar\"/>\n</Settings>\n");
    // The legacy file is read before migrating so the test can show the migration leaves it byte
    // for byte unchanged.
    const std::string before = readFile(prefsFile("HX5100Settings.xml"));
    { OSXAsioRegistry migrate("HX5100Settings"); }
    // Attributes from every element become top-level keys; the element names Device and Mixer do
    // not appear.
    EXPECT_EQ(keys(), (std::vector<std::string>{"Name", "Version", "a", "b"}));
    EXPECT_EQ(text(stored("a").get()), "1");
    EXPECT_EQ(text(stored("b").get()), "2");
    // The ISO-8859-1 byte 0xE9 arrives as its UTF-8 form C3 A9, and the &amp; entity is decoded to
    // a plain ampersand.
    EXPECT_EQ(text(stored("Name").get()), "Caf\xC3\xA9 & Bar");
    EXPECT_EQ(readFile(prefsFile("HX5100Settings.xml")), before); // only read

    // With "Version" present, nothing migrates again.
    writeFile(prefsFile("HX5100Settings.xml"), "<Settings><D c=\"3\"/></Settings>");
    { OSXAsioRegistry migrate("HX5100Settings"); }
    // The new file holds c="3", but because Version was written by the first run the second
    // migration reads nothing, so c stays absent.
    EXPECT_EQ(stored("c").get(), nullptr);
}

TEST_F(Store, LegacyFileWithoutSettingsMigratesNothing) {
    // The root element is Other rather than Settings, so its attributes are not migrated and only
    // the version marker is written.
    writeFile(prefsFile("HX5100Settings.xml"), "<Other><D a=\"1\"/></Other>");
    hx::log::Capture log;
    { OSXAsioRegistry migrate("HX5100Settings"); }
    EXPECT_EQ(keys(), std::vector<std::string>{"Version"});
    EXPECT_NE(log.text().find("no Settings"), std::string::npos);
}

// A FIFO where the legacy file belongs: the migration returns at once (the
// open never waits for a writer), migrates nothing, and the failed open's
// line names the file.
TEST_F(Store, AFifoAtTheLegacyFileMigratesNothingAndNamesTheFile) {
    const std::string virtualPath = hx::path::userPreferencesFolder() + "/HX5100Settings.xml";
    const std::string host = prefsFile("HX5100Settings.xml");
    makeFifo(host);
    // The watch reports whether anything blocked opening the FIFO; stop() returning false means
    // the migration never waited for a writer.
    FifoWatch watch(host);
    hx::log::Capture log;
    { OSXAsioRegistry migrate("HX5100Settings"); }
    EXPECT_FALSE(watch.stop()) << "the migration waited on the FIFO";
    EXPECT_EQ(keys(), std::vector<std::string>{"Version"});
    const std::string lines = log.text();
    // The open fails with notAFileErr, and both log lines carry that code; the second names the
    // unmapped preferences path rather than the host path.
    EXPECT_NE(lines.find("getStorageFile: openFork returns " + std::to_string(notAFileErr) + "\n"),
              std::string::npos)
        << lines;
    EXPECT_NE(lines.find("getStorageFile: could not open the file at path " + virtualPath + " (" +
                         std::to_string(notAFileErr) + ")\n"),
              std::string::npos)
        << lines;
    struct stat st;
    // lstat examines the FIFO entry itself, showing the migration neither replaced nor removed it.
    ASSERT_EQ(::lstat(host.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the FIFO is left where it was";
}

TEST_F(Store, TypedRoundTripsAndMissingKeys) {
    OSXAsioRegistry s(CFSTR("com.korvex.hx5100"));
    ASSERT_TRUE(s.setBoolValue(true, "B"));
    // 0x1FF & 0xFF is 0xFF, so the truncation happens in the test before the call and 0xFF is what
    // must come back.
    ASSERT_TRUE(s.setUInt8Value(0x1FF & 0xFF, "U8"));
    ASSERT_TRUE(s.setUInt16Value(0xBEEF, "U16"));
    ASSERT_TRUE(s.setUInt32Value(0xFFFFFFF0u, "U32"));
    ASSERT_TRUE(s.setUInt64Value(0x0123456789ABCDEFull, "U64"));
    ASSERT_TRUE(s.setStringValue(CFSTR("text"), "S"));
    // Numbers are stored as decimal text: 0xBEEF is 48879, and true is stored as 1.
    EXPECT_EQ(text(stored("U16").get()), "48879"); // decimal text
    EXPECT_EQ(text(stored("B").get()), "1");
    bool b = false;
    uint8_t u8 = 0;
    uint16_t u16 = 0;
    uint32_t u32 = 0;
    uint64_t u64 = 0;
    CFStringRef str = nullptr;
    EXPECT_TRUE(s.getBoolValue(b, "B"));
    EXPECT_TRUE(b);
    EXPECT_TRUE(s.getUInt8Value(u8, "U8"));
    EXPECT_EQ(u8, 0xFF);
    EXPECT_TRUE(s.getUInt16Value(u16, "U16"));
    EXPECT_EQ(u16, 0xBEEF);
    EXPECT_TRUE(s.getUInt32Value(u32, "U32"));
    EXPECT_EQ(u32, 0xFFFFFFF0u);
    EXPECT_TRUE(s.getUInt64Value(u64, "U64"));
    EXPECT_EQ(u64, 0x0123456789ABCDEFull);
    EXPECT_TRUE(s.getStringValue(&str, "S"));
    EXPECT_EQ(text(str), "text");
    // The string getter hands back a reference the caller releases.
    CFRelease(str);

    // Seeding 7 makes visible that a missing uint32 key both returns false and resets the output
    // to 0; a missing string instead returns true with a null result.
    u32 = 7;
    EXPECT_FALSE(s.getUInt32Value(u32, "Missing"));
    EXPECT_EQ(u32, 0u);
    EXPECT_FALSE(s.getUInt64Value(u64, "Missing"));
    EXPECT_TRUE(s.getStringValue(&str, "Missing"));
    EXPECT_EQ(str, nullptr);

    ASSERT_TRUE(s.setForceInternal(1));
    EXPECT_TRUE(s.getForceInternal(u32));
    EXPECT_EQ(u32, 1u);
    ASSERT_TRUE(s.setRouting(1, 3, 9));
    EXPECT_TRUE(s.getRouting(1, 3, u32));
    EXPECT_EQ(u32, 9u);
    // Indexed setters build their key from the name and indices joined by underscores, as
    // Routing_1_3 and WolfsonRegister_0_12 show.
    EXPECT_TRUE(stored("Routing_1_3").get());
    ASSERT_TRUE(s.setWolfsonRegister(0, 12, 0x1F));
    EXPECT_TRUE(stored("WolfsonRegister_0_12").get());
    int32_t mode = 0;
    // An absent mixer mode reads as false; the stored value is signed, so -3 round-trips.
    EXPECT_FALSE(s.getMixerMode(mode));
    ASSERT_TRUE(s.setMixerMode(-3));
    EXPECT_TRUE(s.getMixerMode(mode));
    EXPECT_EQ(mode, -3);
    EXPECT_EQ(s.getClockSource(), 0u);
    EXPECT_EQ(s.getDigitalOutMode(), 0u);
}

TEST_F(Store, BlocksOfTheWrongLengthOrTypeReadAsMissing) {
    OSXAsioRegistry s(CFSTR("com.korvex.hx5100"));
    uint8_t matrix[OSXAsioRegistry::kRoutingMatrixSize];
    for (int i = 0; i < OSXAsioRegistry::kRoutingMatrixSize; ++i)
        matrix[i] = uint8_t(i * 3);
    ASSERT_TRUE(s.setRoutingMatrix(matrix));
    uint8_t out[OSXAsioRegistry::kRoutingMatrixSize] = {};
    EXPECT_TRUE(s.getRoutingMatrix(out));
    EXPECT_EQ(std::memcmp(out, matrix, sizeof out), 0);

    // Another writer left 31 bytes, a string, and a 4-byte 64-bit value.
    ASSERT_TRUE(s.setBlockValue(matrix, 31, "RoutingMatrix"));
    ASSERT_TRUE(s.setStringValue(CFSTR("x"), "MixerBuffer"));
    ASSERT_TRUE(s.setBlockValue(matrix, 4, "U64"));
    ASSERT_TRUE(s.setBlockValue(matrix, 4, "ClockSource"));
    hx::log::Capture log;
    // Filling with 0xAA lets the loops below prove that a rejected block copies nothing, not even
    // a prefix.
    std::memset(out, 0xAA, sizeof out);
    EXPECT_FALSE(s.getRoutingMatrix(out));
    uint8_t mixer[OSXAsioRegistry::kMixerBufferSize];
    std::memset(mixer, 0xAA, sizeof mixer);
    EXPECT_FALSE(s.getMixerBuffer(mixer));
    uint64_t u64 = 5;
    // Unlike a missing key, a 4-byte block under a 64-bit key leaves the output untouched at 5.
    EXPECT_FALSE(s.getUInt64Value(u64, "U64"));
    // ClockSource stored as data rather than number text reads as the default 0.
    EXPECT_EQ(s.getClockSource(), 0u);
    for (uint8_t b : out)
        EXPECT_EQ(b, 0xAA); // nothing half-copied
    for (uint8_t b : mixer)
        EXPECT_EQ(b, 0xAA);
    EXPECT_EQ(u64, 5u);
    const std::string t = log.text();
    EXPECT_NE(t.find("RoutingMatrix holds 31 bytes instead of 32"), std::string::npos);
    EXPECT_NE(t.find("MixerBuffer is not data"), std::string::npos);
    EXPECT_NE(t.find("U64 holds 4 bytes instead of 8"), std::string::npos);
    EXPECT_NE(t.find("ClockSource is not a number text"), std::string::npos);

    uint8_t reverb[OSXAsioRegistry::kReverbBuffersSize];
    std::memset(reverb, 0x5A, sizeof reverb);
    ASSERT_TRUE(s.setReverbBuffers(reverb));
    uint8_t back[OSXAsioRegistry::kReverbBuffersSize] = {};
    EXPECT_TRUE(s.getReverbBuffers(back));
    EXPECT_EQ(std::memcmp(back, reverb, sizeof back), 0);
    uint8_t fractions[OSXAsioRegistry::kMixerFractionsSize] = {};
    // Mixer fractions were never written, so the read reports them missing.
    EXPECT_FALSE(s.getMixerFractions(fractions));
}

TEST_F(Store, LoadAjExtDefaultsThenStoredValues) {
    OSXAsioRegistry s(CFSTR("com.korvex.hx5100"));
    QnAjExtData record;
    // Filling the record with 0x77 shows which fields loadAjExt writes: with nothing stored it
    // sets the four modes to 0 and routing entry 1 to 1, logs no Reading line, and leaves
    // mDigitalLockFrequency alone.
    std::memset(&record, 0x77, sizeof record);
    {
        hx::log::Capture log;
        s.loadAjExt(record);
        EXPECT_EQ(log.text().find("Reading"), std::string::npos);
    }
    EXPECT_EQ(record.mClockSource, 0u);
    EXPECT_EQ(record.mUSB1Mode, 0u);
    EXPECT_EQ(record.mDigitalOutMode, 0u);
    EXPECT_EQ(record.mDigitalOutSelector, 0u);
    EXPECT_EQ(record.mRoutingIn[1], 1u);
    EXPECT_EQ(record.mRoutingOut[1], 1u);
    EXPECT_EQ(record.mDigitalLockFrequency, 0x77777777u); // left as it was

    s.setClockSource(2);
    s.setUSB1Mode(1);
    s.setDigitalOutMode(3);
    s.setDigitalOutSelector(4);
    hx::log::Capture log;
    s.loadAjExt(record);
    EXPECT_EQ(record.mClockSource, 2u);
    EXPECT_EQ(record.mUSB1Mode, 1u);
    EXPECT_EQ(record.mDigitalOutMode, 3u);
    EXPECT_EQ(record.mDigitalOutSelector, 4u);
    // Stored values are logged in this fixed order, one line each.
    EXPECT_NE(log.text().find(
                  "Reading clock source: 2\nReading mUSB1Mode: 1\nReading mDigitalOutMode: 3\n"
                  "Reading mDigitalOutSelector: 4\n"),
              std::string::npos);
}

TEST_F(Store, SorvikRecordsDefaultsAndPerDeviceKey) {
    OSXAsioRegistry s(CFSTR("com.korvex.hx5100"));
    QN_Sorvik_ConfigAndMap r;
    std::memset(&r, 0, sizeof r);
    // A missing record returns false yet fills defaults: 48 kHz, two 16-bit inputs and outputs,
    // and 255 in every map slot.
    EXPECT_FALSE(s.getSorvikConfigAndMapping(r));
    EXPECT_EQ(r.cConfig.samplerate, 48000u);
    EXPECT_EQ(r.cConfig.numInputs, 2u);
    EXPECT_EQ(r.cConfig.bitsInput, 16u);
    EXPECT_EQ(r.cConfig.numOutputs, 2u);
    EXPECT_EQ(r.cConfig.bitsOutput, 16u);
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(r.cMap.mEInputMap[i], 255);
        EXPECT_EQ(r.cMap.mEOutputMap[i], 255);
    }
    // The aggregate order is samplerate, numInputs, bitsInput, numOutputs, bitsOutput, matching
    // the default checks above.
    r.cConfig = {96000, 4, 24, 6, 24};
    for (int i = 0; i < 8; ++i) {
        r.cMap.mEInputMap[i] = i;
        r.cMap.mEOutputMap[i] = 7 - i;
    }
    ASSERT_TRUE(s.setSorvikConfigAndMapping(r));
    QN_Sorvik_ConfigAndMap back;
    EXPECT_TRUE(s.getSorvikConfigAndMapping(back));
    EXPECT_EQ(std::memcmp(&back, &r, sizeof r), 0);
    // Each map slot also has its own key: output slot 7 holds 7 - 7 = 0.
    EXPECT_EQ(text(stored("Sorvik_OutputMap_7").get()), "0");

    // The per-device key is the literal format: space-padded below 2^60.
    ASSERT_TRUE(s.setSorvikConfigAndMapping(r, 0xABCDEFull));
    // The id is written as upper-case hex right-aligned in 16 characters: ABCDEF has six digits,
    // so ten spaces precede it.
    EXPECT_TRUE(stored("SORVIK_          ABCDEF").get());
    ASSERT_TRUE(s.setSorvikConfigAndMapping(r, 0xF123456789ABCDEFull));
    EXPECT_TRUE(stored("SORVIK_F123456789ABCDEF").get());
    std::memset(&back, 0, sizeof back);
    EXPECT_TRUE(s.getSorvikConfigAndMapping(back, 0xABCDEFull));
    EXPECT_EQ(std::memcmp(&back, &r, sizeof r), 0);
    hx::log::Capture log;
    // An unknown device id returns false, and the log pads the id the same way, 42 after fourteen
    // spaces.
    EXPECT_FALSE(s.getSorvikConfigAndMapping(back, 0x42));
    EXPECT_NE(log.text().find("getSorvikConfigAndMapping No prefs for device               42"),
              std::string::npos);
}

TEST_F(Store, TwoProcessesSynchronisingDifferentKeysKeepBoth) {
    OSXAsioRegistry s(CFSTR("com.korvex.hx5100"));
    // The child writes only the sample rate and this process only the clock source; each process
    // must then see both, so neither write drops the other's key.
    ASSERT_TRUE(inOtherProcess([] {
        OSXAsioRegistry other(CFSTR("com.korvex.hx5100"));
        return other.setSampleRate(96000);
    }));
    ASSERT_TRUE(s.setClockSource(1));
    uint32_t rate = 0;
    EXPECT_TRUE(s.getSampleRate(rate));
    EXPECT_EQ(rate, 96000u);
    EXPECT_TRUE(inOtherProcess([] {
        OSXAsioRegistry other(CFSTR("com.korvex.hx5100"));
        uint32_t r = 0;
        return other.getClockSource() == 1 && other.getSampleRate(r) && r == 96000;
    }));
}

TEST_F(Store, TruncatedDomainFileGivesDefaultsAndALogLine) {
    {
        OSXAsioRegistry s(CFSTR("com.korvex.hx5100"));
        s.setClockSource(3);
    }
    // The process's preference state is dropped so the next store has to read the cut file rather
    // than values already held.
    hx::cf::resetPreferences();
    const std::string whole = readFile(domainFile());
    writeFile(domainFile(), whole.substr(0, whole.size() / 2));
    hx::log::Capture log;
    OSXAsioRegistry s(CFSTR("com.korvex.hx5100"));
    EXPECT_FALSE(s.isValid());
    EXPECT_EQ(s.getClockSource(), 0u);
    EXPECT_NE(log.text().find("com.korvex.hx5100.hal.plist"), std::string::npos);
}

TEST_F(Store, FailedWriteKeepsTheEarlierFile) {
    OSXAsioRegistry s(CFSTR("com.korvex.hx5100"));
    ASSERT_TRUE(s.setClockSource(1));
    const std::string before = readFile(domainFile());
    hx::cf::setWriteFailureHook(
        [](const std::string& p) { return p.find("hx5100.hal") != std::string::npos; });
    EXPECT_FALSE(s.setClockSource(2));
    EXPECT_EQ(readFile(domainFile()), before);
    hx::cf::setWriteFailureHook(nullptr);
    // Another process, reading only the file, still sees the value from before the failed write.
    EXPECT_TRUE(inOtherProcess([] {
        OSXAsioRegistry other(CFSTR("com.korvex.hx5100"));
        return other.getClockSource() == 1;
    }));
}

TEST_F(Store, StorageFileOpensCreatesAndReads) {
    hx::log::Capture log;
    // With no preferences folder the lookup fails at path creation; with the folder present but
    // the file absent and creation off, it fails when building the FSRef.
    EXPECT_EQ(OSXAsioRegistry::getStorageFile("absent.xml", false, false), -1);
    EXPECT_NE(log.text().find("Could not create path for file absent.xml\n"), std::string::npos);
    fs::create_directories(prefsFile(""));
    EXPECT_EQ(OSXAsioRegistry::getStorageFile("absent.xml", false, false), -1);
    EXPECT_NE(log.text().find("getStorageFile: could not create FSRef for path"),
              std::string::npos);
    // With creation on, the file is made and a fork of 0 or more is returned, which the caller
    // must close.
    FSIORefNum fork = OSXAsioRegistry::getStorageFile("made.xml", true, true);
    ASSERT_GE(fork, 0);
    EXPECT_EQ(FSCloseFork(fork), noErr);
    EXPECT_TRUE(fs::exists(prefsFile("made.xml")));
    writeFile(prefsFile("made.xml"), "abc");
    fork = OSXAsioRegistry::getStorageFile("made.xml", false, false);
    ASSERT_GE(fork, 0);
    char buf[8] = {};
    UInt32 got = 0;
    // Asking for 8 bytes of a 3-byte file returns eofErr while still reporting the 3 bytes read.
    EXPECT_EQ(FSReadFork(fork, fsAtMark, 0, sizeof buf, buf, &got), eofErr);
    EXPECT_EQ(std::string(buf, got), "abc");
    FSCloseFork(fork);
    OSXAsioRegistry s(CFSTR("com.korvex.hx5100"));
    // The test expects no Settings node from a domain-based store, even when asked to create one.
    EXPECT_EQ(s.getSettingNode("Settings", true), nullptr);
}

} // namespace
