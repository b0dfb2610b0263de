// User defaults over the main bundle's preference domain, bundle resources
// and the property-list and text files of the other system's paths.
#include "platform/appkit/NSBundle.h"
#include "platform/appkit/NSString.h"
#include "platform/appkit/NSUserDefaults.h"

#include "platform/base/HXLog.h"
#include "platform/base/HXPath.h"
#include "platform/base/testing/TempRoot.h"
#include "platform/cf/HXCF.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

using namespace hx::appkit;

namespace {

// Set as the main bundle identifier in SetUp, so it names the preference domain and its file.
const char* kDomain = "com.korvex.hx5100.panel.test";

// Writes bytes to the host file that a path of the other system maps to, creating its folders
// first; tests use it to plant files that the code under test then reads.
void writeHostFile(const std::string& otherPath, const std::string& bytes) {
    std::string host = hx::path::map(otherPath);
    std::filesystem::create_directories(std::filesystem::path(host).parent_path());
    std::ofstream(host, std::ios::binary) << bytes;
}

// Reads the whole mapped file as raw bytes.
std::string readHostFile(const std::string& otherPath) {
    std::ifstream in(hx::path::map(otherPath), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The domain's file: the user preferences folder, the domain, then .plist.
std::string domainFile() {
    return hx::path::userPreferencesFolder() + "/" + kDomain + ".plist";
}

// An empty mutable dictionary whose keys and values are retained and released by the standard CF
// callbacks.
Ref<CFMutableDictionaryRef> mutableDictionary() {
    return Ref<CFMutableDictionaryRef>(CFDictionaryCreateMutable(
        nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
}

class DefaultsTest : public ::testing::Test {
protected:
    // Preferences are reset before the identifier is set, so no values from an earlier test
    // remain.
    void SetUp() override {
        hx::cf::resetPreferences();
        hx::cf::setMainBundleIdentifier(kDomain);
    }
    void TearDown() override {
        // Reset again and the identifier emptied, so the next test starts without this domain.
        hx::cf::resetPreferences();
        hx::cf::setMainBundleIdentifier("");
    }
    // The domain as the file holds it, read as another process would.
    Ref<CFDictionaryRef> onDisk() {
        return dictionaryWithContentsOfFile(stringWithUTF8(domainFile()));
    }
    // One pass of the default run loop mode with a zero timeout; the test below shows that a
    // pending set reaches the file here.
    void loopPass() { CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, false); }

    // Constructed with each fixture, before SetUp runs.
    hx::test::TempRoot root;
    // Taken once at construction; the tests rely on this same object reading the reset state after
    // resetPreferences.
    NSUserDefaults& defaults = NSUserDefaults::standardUserDefaults();
};

} // namespace

TEST_F(DefaultsTest, EveryPropertyListTypeRoundTripsThroughTheFile) {
    Ref<CFMutableDictionaryRef> d = mutableDictionary();
    const UInt8 bytes[] = {0, 1, 2, 0xFF};
    Ref<CFDataRef> data(CFDataCreate(nullptr, bytes, 4));
    Ref<CFNumberRef> minusFive = numberWithInt(-5);
    const void* items[] = {CFSTR("x"), minusFive.get()};
    Ref<CFArrayRef> array(CFArrayCreate(nullptr, items, 2, &kCFTypeArrayCallBacks));
    CFDictionarySetValue(d, CFSTR("String"), CFSTR("20130911"));
    // 1 << 40 does not fit in 32 bits, so the integer must keep 64 bits through the file.
    CFDictionarySetValue(d, CFSTR("Integer"), numberWithInt(1LL << 40));
    // 0.125 is exact in binary, so CFEqual can compare it after the round trip.
    CFDictionarySetValue(d, CFSTR("Real"), numberWithDouble(0.125));
    CFDictionarySetValue(d, CFSTR("Bool"), kCFBooleanTrue);
    CFDictionarySetValue(d, CFSTR("Data"), data);
    CFDictionarySetValue(d, CFSTR("Array"), array);
    // One nested dictionary holds every property-list type under a single key.
    defaults.setObject(d, CFSTR("General"));
    defaults.setObject(CFSTR("20130911"), CFSTR("Version"));
    // Writes now rather than waiting for a run loop pass.
    EXPECT_TRUE(defaults.synchronize());
    hx::cf::resetPreferences(); // as if the program started again
    // After the reset, this value can only come from the file written above.
    Ref<CFDictionaryRef> back = defaults.dictionaryForKey(CFSTR("General"));
    ASSERT_TRUE(back);
    EXPECT_TRUE(CFEqual(back, d));
    EXPECT_TRUE(CFEqual(defaults.stringForKey(CFSTR("Version")), CFSTR("20130911")));
    defaults.removeObjectForKey(CFSTR("Version"));
    EXPECT_FALSE(defaults.objectForKey(CFSTR("Version")));
}

TEST_F(DefaultsTest, ASetReachesTheFileAfterOneLoopPass) {
    defaults.setObject(CFSTR("1"), CFSTR("24"));
    // onDisk reads the file directly, not through defaults, so it sees only what has been written.
    EXPECT_FALSE(onDisk()); // not yet written
    loopPass();
    Ref<CFDictionaryRef> disk = onDisk();
    ASSERT_TRUE(disk);
    EXPECT_TRUE(CFEqual(CFDictionaryGetValue(disk, CFSTR("24")), CFSTR("1")));
}

TEST_F(DefaultsTest, AChangeToTheCallersDictionaryAfterTheSetLeavesTheStoredValueAlone) {
    Ref<CFMutableDictionaryRef> d = mutableDictionary();
    CFDictionarySetValue(d, CFSTR("Value"), CFSTR("before"));
    // The stored value must be a copy taken at the set; the later change to d must not show in it.
    defaults.setObject(d, CFSTR("35"));
    CFDictionarySetValue(d, CFSTR("Value"), CFSTR("after"));
    Ref<CFDictionaryRef> stored = defaults.dictionaryForKey(CFSTR("35"));
    ASSERT_TRUE(stored);
    EXPECT_TRUE(CFEqual(CFDictionaryGetValue(stored, CFSTR("Value")), CFSTR("before")));
}

TEST_F(DefaultsTest, ATypedGetterAnswersNilForAnotherType) {
    defaults.setObject(CFSTR("text"), CFSTR("General"));
    // With text under the key, the dictionary and array getters answer nil while the string getter
    // finds it.
    EXPECT_FALSE(defaults.dictionaryForKey(CFSTR("General")));
    EXPECT_FALSE(defaults.arrayForKey(CFSTR("General")));
    EXPECT_TRUE(defaults.stringForKey(CFSTR("General")));
    defaults.setObject(numberWithInt(3), CFSTR("n"));
    // A number is not turned into text.
    EXPECT_FALSE(defaults.stringForKey(CFSTR("n")));
    EXPECT_FALSE(defaults.objectForKey(CFSTR("missing")));
}

TEST_F(DefaultsTest, ADamagedFileReadsAsEmptyAndIsRewrittenWhole) {
    // Truncated XML that cannot be parsed.
    writeHostFile(domainFile(), "<?xml version=\"1.0\"?><plist><dict><key>Ver");
    // Captures log output so the test can check that the failed read was logged with the domain.
    hx::log::Capture log;
    EXPECT_FALSE(defaults.objectForKey(CFSTR("Version")));
    EXPECT_NE(log.text().find(kDomain), std::string::npos) << log.text(); // logged
    defaults.setObject(CFSTR("20130911"), CFSTR("Version"));
    EXPECT_TRUE(defaults.synchronize());
    Ref<CFDictionaryRef> disk = onDisk();
    ASSERT_TRUE(disk);
    // Only the new key: nothing of the damaged file survives the rewrite.
    EXPECT_EQ(CFDictionaryGetCount(disk), 1);
    EXPECT_TRUE(CFEqual(CFDictionaryGetValue(disk, CFSTR("Version")), CFSTR("20130911")));
}

class FilesTest : public ::testing::Test {
protected:
    // Cleared in TearDown so a forced write failure cannot carry into the next test, even if a
    // test stops early.
    void TearDown() override { hx::cf::setWriteFailureHook(nullptr); }
    hx::test::TempRoot root;
};

TEST_F(FilesTest, AResourceIsFoundInATestBundleUnderATemporaryRoot) {
    // A bundle path of the other system; writeHostFile maps it to the host.
    const std::string app = "/Applications/HX5100 Test.app";
    writeHostFile(app + "/Contents/Info.plist",
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                  "<key>CFBundleIdentifier</key><string>com.korvex.hx5100.resources.test</string>"
                  "</dict></plist>\n");
    writeHostFile(app + "/Contents/Resources/HX5100Controls.plist",
                  "<?xml version=\"1.0\"?><plist version=\"1.0\"><array><string>a</string>"
                  "</array></plist>");
    // Registers the bundle at that path; a null answer means it could not be read.
    CFBundleRef cf = hx::cf::registerBundle(app);
    ASSERT_NE(cf, nullptr);
    // Made the main bundle so NSBundle::mainBundle answers it.
    setMainBundle(cf);
    NSBundle* bundle = NSBundle::mainBundle();
    EXPECT_TRUE(CFEqual(bundle->bundleIdentifier(), CFSTR("com.korvex.hx5100.resources.test")));
    Ref<CFStringRef> path = bundle->pathForResource(CFSTR("HX5100Controls"), CFSTR("plist"));
    EXPECT_EQ(utf8String(path), app + "/Contents/Resources/HX5100Controls.plist");
    Ref<CFArrayRef> content = arrayWithContentsOfFile(path);
    ASSERT_TRUE(content);
    EXPECT_EQ(CFArrayGetCount(content), 1);
    // A missing resource answers nil.
    EXPECT_FALSE(bundle->pathForResource(CFSTR("HX5100Missing"), CFSTR("plist")));
    // A name that climbs out with .. is refused, even though Contents/Info.plist exists at that
    // place.
    EXPECT_FALSE(bundle->pathForResource(CFSTR("../Info"), CFSTR("plist")));
    EXPECT_FALSE(bundle->pathForResource(CFSTR("HX5100Controls"), CFSTR("../../Info.plist")));
    // Leaves no main bundle set for later tests.
    setMainBundle(nullptr);
}

TEST_F(FilesTest, TheOtherRootTypeAMalformedOrMissingFileReadAsNil) {
    writeHostFile("/tmp/list.plist", "<?xml version=\"1.0\"?><plist version=\"1.0\"><array>"
                                     "<integer>1</integer></array></plist>");
    writeHostFile("/tmp/bad.plist", "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>");
    EXPECT_TRUE(arrayWithContentsOfFile(CFSTR("/tmp/list.plist")));
    // The file holds an array, so reading it as a dictionary answers nil.
    EXPECT_FALSE(dictionaryWithContentsOfFile(CFSTR("/tmp/list.plist")));
    EXPECT_FALSE(dictionaryWithContentsOfFile(CFSTR("/tmp/bad.plist")));
    EXPECT_FALSE(arrayWithContentsOfFile(CFSTR("/tmp/bad.plist")));
    EXPECT_FALSE(arrayWithContentsOfFile(CFSTR("/tmp/none.plist")));
    // A null path answers nil.
    EXPECT_FALSE(arrayWithContentsOfFile(nullptr));
}

TEST_F(FilesTest, WritesAreAtomicAndAFailedOneAnswersNoKeepingTheOldFile) {
    const void* k[] = {CFSTR("Block")};
    const void* v[] = {CFSTR("old")};
    Ref<CFDictionaryRef> old(CFDictionaryCreate(nullptr, k, v, 1, &kCFTypeDictionaryKeyCallBacks,
                                                &kCFTypeDictionaryValueCallBacks));
    CFStringRef path = CFSTR("/Users/user/Desktop/dsp.plist");
    // Creates the Desktop folder so the first write has somewhere to go.
    writeHostFile("/Users/user/Desktop/.keep", "");
    ASSERT_TRUE(writePropertyListToFile(old, path));
    // A hook answering true makes every write fail.
    hx::cf::setWriteFailureHook([](const std::string&) { return true; });
    // Neither a property-list write nor a text write replaces the file.
    EXPECT_FALSE(writePropertyListToFile(numberWithInt(1), path));
    EXPECT_FALSE(writeStringToFile(CFSTR("new"), path));
    hx::cf::setWriteFailureHook(nullptr);
    // The first dictionary is still there, unchanged.
    EXPECT_TRUE(CFEqual(dictionaryWithContentsOfFile(path), old));
    // Non-ASCII bytes in the text are written through unchanged, as the byte-for-byte compare
    // below shows.
    EXPECT_TRUE(
        writeStringToFile(CFSTR("Gain \xC2\xB1 3 dB\n"), CFSTR("/Users/user/Desktop/dsp.txt")));
    EXPECT_EQ(readHostFile("/Users/user/Desktop/dsp.txt"), "Gain \xC2\xB1 3 dB\n");
    EXPECT_TRUE(fileExistsAtPath(CFSTR("/Users/user/Desktop/dsp.txt")));
    EXPECT_FALSE(fileExistsAtPath(CFSTR("/Users/user/Desktop/none.txt")));
}

TEST_F(FilesTest, PathExtensionsAndTheHomeFolder) {
    // The home folder as the other system's paths see it.
    EXPECT_EQ(utf8String(NSHomeDirectory()), "/Users/user");
    Ref<CFStringRef> bare = stringByDeletingPathExtension(CFSTR("a/b.txt"));
    EXPECT_EQ(utf8String(bare), "a/b");
    EXPECT_EQ(utf8String(stringByAppendingPathExtension(bare, CFSTR("plist"))), "a/b.plist");
    EXPECT_EQ(utf8String(stringByAppendingPathExtension(bare, CFSTR("csv"))), "a/b.csv");
    EXPECT_EQ(utf8String(pathExtension(CFSTR("a/b.txt"))), "txt");
    // A dot in a folder name is not an extension of the last component.
    EXPECT_EQ(utf8String(pathExtension(CFSTR("a.d/b"))), "");
    // A leading dot marks a hidden name, not an extension, so nothing is removed.
    EXPECT_EQ(utf8String(stringByDeletingPathExtension(CFSTR("a/.hidden"))), "a/.hidden");
    EXPECT_EQ(utf8String(stringByAppendingPathComponent(CFSTR("/Users/user"), CFSTR("x.txt"))),
              "/Users/user/x.txt");
    // The same on URLs, as the save panel hands them out.
    Ref<CFURLRef> url(CFURLCreateWithFileSystemPath(nullptr, CFSTR("/Users/user/b.txt"),
                                                    kCFURLPOSIXPathStyle, false));
    Ref<CFStringRef> ext(CFURLCopyPathExtension(url));
    EXPECT_EQ(utf8String(ext), "txt");
    Ref<CFURLRef> noExt(CFURLCreateCopyDeletingPathExtension(nullptr, url));
    Ref<CFURLRef> csv(CFURLCreateCopyAppendingPathExtension(nullptr, noExt, CFSTR("csv")));
    Ref<CFStringRef> csvPath(CFURLCopyFileSystemPath(csv, kCFURLPOSIXPathStyle));
    EXPECT_EQ(utf8String(csvPath), "/Users/user/b.csv");
    Ref<CFURLRef> folder(
        CFURLCreateWithFileSystemPath(nullptr, CFSTR("/Users/user.d"), kCFURLPOSIXPathStyle, true));
    // For a folder URL, the dot in the last component still gives an extension.
    EXPECT_EQ(utf8String(Ref<CFStringRef>(CFURLCopyPathExtension(folder))), "d");
    Ref<CFURLRef> none(CFURLCreateWithFileSystemPath(nullptr, CFSTR("/Users/.profile"),
                                                     kCFURLPOSIXPathStyle, false));
    // A leading-dot file name has no extension, answered as null.
    EXPECT_EQ(CFURLCopyPathExtension(none), nullptr);
    // An extension containing a slash is refused, answered as null.
    EXPECT_EQ(CFURLCreateCopyAppendingPathExtension(nullptr, url, CFSTR("a/b")), nullptr);
}
