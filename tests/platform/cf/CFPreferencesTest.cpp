// Preference domains: one file per domain under the root, shared between
// processes through Synchronize's lock, re-read and rename.
#include "tests/platform/cf/CFTestSupport.h"

#include "platform/base/HXLog.h"
#include "platform/base/HXPath.h"
#include "platform/base/testing/TempRoot.h"
#include "platform/cf/HXCF.h"
#include "platform/sys/Files.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace hx::cftest;
namespace fs = std::filesystem;

namespace {

// The domain that set, copy and sync use unless a test names another. domainFile's default spells
// the same name and must change along with it.
const CFStringRef kDomain = CFSTR("com.example.hx.test");

// An integer value, or -1 for anything else.
long long number(CFTypeRef v) {
    // n starts at -1. A value that is not a number, or one CFNumberGetValue cannot give as a long
    // long, also returns -1, so tests compare directly with the value they expect. A stored -1
    // would look the same as a failure; the tests here only expect positive values.
    long long n = -1;
    if (CFGetTypeID(v) != CFNumberGetTypeID() ||
        !CFNumberGetValue(static_cast<CFNumberRef>(v), kCFNumberLongLongType, &n))
        return -1;
    return n;
}

// Each test runs under its own temporary root with preference state emptied at both ends.
class Preferences : public ::testing::Test {
protected:
    // mRoot is constructed before this body runs, so the reset already happens under the test's
    // own root.
    Preferences() { hx::cf::resetPreferences(); }
    ~Preferences() override {
        // Both failure hooks are global. Clearing them here keeps a test that stopped early from
        // failing reads or writes in the next test. The destructor body runs before mRoot is
        // destroyed, so this cleanup still sees the test's root.
        hx::cf::setWriteFailureHook(nullptr);
        hx::cf::setReadFailureHook(nullptr);
        hx::cf::resetPreferences();
    }

    // The path is rebuilt on every call from the user Preferences folder and domain + ".plist",
    // mapped through hx::path::map. After a root change it therefore names the new root's file,
    // which the root-switching test depends on.
    std::string domainFile(const std::string& domain = "com.example.hx.test") const {
        return hx::path::map(hx::sys::userPreferencesFolder() + "/" + domain + ".plist");
    }
    // A missing or unopenable file reads as an empty string rather than an error.
    static std::string readAll(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Parent folders are made first, so a test can plant a damaged or foreign file before any save
    // has created the Preferences folder. The bytes are written exactly as given.
    static void writeAll(const std::string& path, const std::string& bytes) {
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path, std::ios::binary) << bytes;
    }
    // Always the current user and any host, the only pair the library keeps. A null value removes
    // the key.
    static void set(const char* key, CFPropertyListRef value, CFStringRef domain = kDomain) {
        CFPreferencesSetValue(str(key), value, domain, kCFPreferencesCurrentUser,
                              kCFPreferencesAnyHost);
    }
    // CFPreferencesCopyValue follows the Copy rule, so its result is handed to Ref. A missing key
    // gives a Ref holding null, which tests check through get().
    static Ref<CFPropertyListRef> copy(const char* key, CFStringRef domain = kDomain) {
        return Ref<CFPropertyListRef>(CFPreferencesCopyValue(
            str(key), domain, kCFPreferencesCurrentUser, kCFPreferencesAnyHost));
    }
    // Returns false whenever nothing was saved: a failed read or write, a file where the folder
    // should be, an unsupported user, or a domain name that leaves the folder. In each of these
    // tests the pending change stays for a later call.
    static bool sync(CFStringRef domain = kDomain) {
        return CFPreferencesSynchronize(domain, kCFPreferencesCurrentUser, kCFPreferencesAnyHost);
    }

    // Gives every test its own root, so files written by one test never reach another.
    hx::test::TempRoot mRoot;
};

TEST_F(Preferences, SynchronizeWritesOneFilePerDomainThatPlistlibReads) {
    set("ClockSource", CFSTR("2"));
    set("Blob",
        Ref<CFDataRef>(CFDataCreate(nullptr, reinterpret_cast<const UInt8*>("\x01\x02"), 2)));
    set("Gone", CFSTR("x"));
    set("Gone", nullptr);
    EXPECT_EQ(text(copy("ClockSource")), "2"); // this process sees its own change at once
    // Setting a value alone writes nothing; the file appears only at the sync.
    EXPECT_FALSE(fs::exists(domainFile()));
    ASSERT_TRUE(sync());
    // The save leaves a separate .lock file beside the domain file. The held-lock test below takes
    // its lock on that file.
    EXPECT_TRUE(fs::exists(domainFile() + ".lock"));
    struct stat st;
    ASSERT_EQ(stat(domainFile().c_str(), &st), 0);
    // Only the permission bits are compared; the file-type bits of st_mode are masked off.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    int status = -1;
    // plistlib is an independent reader. Sorting the items gives a stable order, the removed key
    // Gone is absent, and Blob comes back as bytes while ClockSource comes back as str, so each
    // value kept its type.
    std::string seen = python(
        "import plistlib, sys\nprint(sorted(plistlib.load(open(sys.argv[1], 'rb')).items()))\n",
        domainFile(), &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(seen, "[('Blob', b'\\x01\\x02'), ('ClockSource', '2')]\n");

    set("ClockSource", nullptr);
    ASSERT_TRUE(sync());
    // A synced removal stays removed, and the untouched Blob survives the rewrite with its 2
    // bytes.
    EXPECT_EQ(copy("ClockSource").get(), nullptr);
    EXPECT_EQ(CFDataGetLength(static_cast<CFDataRef>(copy("Blob").get())), 2);
}

// A save makes the Preferences folder when it is missing: the first save
// under a new root, and one after the folder was removed behind the
// process's back (a save does not look at the folder while it is there).
TEST_F(Preferences, ASaveMakesTheFolderWhenItIsMissingFirstOrLater) {
    const fs::path folder = fs::path(domainFile()).parent_path();
    // A fresh TempRoot has no Preferences folder, so the first save must create it.
    ASSERT_FALSE(fs::exists(folder));
    set("MixerBuffer", CFSTR("0x2D41"));
    ASSERT_TRUE(sync());
    ASSERT_TRUE(fs::exists(domainFile()));
    // The folder is removed after a save, so the next save has to notice its absence and make it
    // again.
    fs::remove_all(folder);
    set("MixerBuffer", CFSTR("0x16AE"));
    ASSERT_TRUE(sync());
    ASSERT_TRUE(fs::exists(domainFile()));
    EXPECT_TRUE(fs::exists(domainFile() + ".lock"));
    // Another process checks what is on disk, not this process's pending state.
    EXPECT_TRUE(inOtherProcess([] { return text(copy("MixerBuffer")) == "0x16AE"; }));
    // Where the folder should be lies a file: nothing is written, and the
    // change stays for a save that can write it.
    fs::remove_all(folder);
    writeAll(folder.string() + ".tmp", "x");
    fs::rename(folder.string() + ".tmp", folder);
    set("MixerBuffer", CFSTR("0x0000"));
    // The save fails because no folder can be made where a file stands.
    EXPECT_FALSE(sync());
    fs::remove(folder);
    // No new set comes between the failed save and this one, so the change written here is the one
    // the failed sync kept.
    EXPECT_TRUE(sync());
    EXPECT_TRUE(inOtherProcess([] { return text(copy("MixerBuffer")) == "0x0000"; }));
}

TEST_F(Preferences, StoresACopyOfWhatItIsGiven) {
    Ref<CFMutableDictionaryRef> d(CFDictionaryCreateMutable(
        nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
    // d holds exactly one entry when it is stored.
    CFDictionarySetValue(d, CFSTR("a"), CFSTR("1"));
    set("Dict", d);
    // A change to d after the set must not reach the stored value, so the copy still counts 1
    // entry.
    CFDictionarySetValue(d, CFSTR("b"), CFSTR("2"));
    EXPECT_EQ(CFDictionaryGetCount(static_cast<CFDictionaryRef>(copy("Dict").get())), 1);
    // What is not a property list is not stored.
    Ref<CFURLRef> url(
        CFURLCreateWithFileSystemPath(nullptr, CFSTR("/x"), kCFURLPOSIXPathStyle, false));
    set("Url", url);
    // The URL is refused at set time, so copy finds nothing without any sync.
    EXPECT_EQ(copy("Url").get(), nullptr);
}

TEST_F(Preferences, AnotherProcessSeesASynchronisedChange) {
    set("Mine", CFSTR("1"));
    ASSERT_TRUE(sync());
    // Before the other process writes, Theirs is unknown here.
    EXPECT_EQ(copy("Theirs").get(), nullptr);
    ASSERT_TRUE(inOtherProcess([] {
        set("Theirs", CFSTR("2"));
        return sync();
    }));
    // This process does not sync between the other process's save and this copy, so a plain copy
    // re-reads a file another process replaced. Mine survives that re-read.
    EXPECT_EQ(text(copy("Theirs")), "2");
    EXPECT_EQ(text(copy("Mine")), "1");
}

// A value stored again as the file already holds it needs no new file (the
// file is replaced by a rename, so a new file is a new inode); a change does.
TEST_F(Preferences, AValueStoredAgainAsItWasWritesNoNewFile) {
    set("MixerBuffer", CFSTR("0x2D41"));
    ASSERT_TRUE(sync());
    struct stat first, again, changed;
    ASSERT_EQ(stat(domainFile().c_str(), &first), 0);
    set("MixerBuffer", CFSTR("0x2D41"));
    ASSERT_TRUE(sync());
    ASSERT_EQ(stat(domainFile().c_str(), &again), 0);
    // The same inode and the same nanosecond mtime show the file was neither replaced nor
    // rewritten in place.
    EXPECT_EQ(again.st_ino, first.st_ino);
    EXPECT_EQ(again.st_mtim.tv_nsec, first.st_mtim.tv_nsec);
    set("MixerBuffer", CFSTR("0x16AE"));
    ASSERT_TRUE(sync());
    ASSERT_EQ(stat(domainFile().c_str(), &changed), 0);
    // A changed value gives a new inode, because the new file is renamed over the old one.
    EXPECT_NE(changed.st_ino, first.st_ino);
    EXPECT_TRUE(inOtherProcess([] { return text(copy("MixerBuffer")) == "0x16AE"; }));
}

// The file this process wrote is not parsed again while it holds those
// bytes; one another process replaced with the same size is.
TEST_F(Preferences, AFileAnotherProcessReplacedWithTheSameSizeIsReadAgain) {
    set("Fader", CFSTR("1"));
    ASSERT_TRUE(sync());
    // Kept only for its size.
    const std::string mine = readAll(domainFile());
    EXPECT_EQ(text(copy("Fader")), "1");
    ASSERT_TRUE(inOtherProcess([] {
        set("Fader", CFSTR("2"));
        return sync();
    }));
    // The other process's value has the same length, so the file size alone cannot reveal that it
    // changed. The re-read must notice the replacement by other means.
    EXPECT_EQ(readAll(domainFile()).size(), mine.size());
    EXPECT_EQ(text(copy("Fader")), "2");
    set("Pan", CFSTR("0"));
    ASSERT_TRUE(sync());
    // This later save merges Pan into the file the other process wrote, keeping Fader at 2 instead
    // of writing back the 1 this process first read.
    EXPECT_TRUE(
        inOtherProcess([] { return text(copy("Fader")) == "2" && text(copy("Pan")) == "0"; }));
}

// A domain follows the path root at every call: under another root it is
// that machine's file, and back under the first root the first file again.
TEST_F(Preferences, ADomainFollowsThePathRootAtEveryCall) {
    // Kept so the test can switch back with hx::path::setRoot.
    const std::string first = hx::path::root();
    set("Fader", CFSTR("1"));
    ASSERT_TRUE(sync());
    const std::string firstFile = domainFile();
    const std::string firstBytes = readAll(firstFile);
    std::string secondFile;
    {
        // A second TempRoot moves the root for as long as it lives.
        hx::test::TempRoot other;
        ASSERT_NE(hx::path::root(), first);
        secondFile = domainFile();
        ASSERT_NE(secondFile, firstFile);
        // The value set under the first root is not visible here, so preference state is held per
        // root.
        EXPECT_EQ(copy("Fader").get(), nullptr);
        set("Fader", CFSTR("2"));
        ASSERT_TRUE(sync());
        EXPECT_EQ(text(copy("Fader")), "2");
        EXPECT_NE(readAll(secondFile).find("<string>2</string>"), std::string::npos);
        // Switching back mid-scope makes copy read the first root's file again: the domain is
        // looked up at each call.
        hx::path::setRoot(first);
        EXPECT_EQ(text(copy("Fader")), "1");
        set("Pan", CFSTR("0"));
        // Pan goes into the first root's file, the root current at this set and sync.
        ASSERT_TRUE(sync());
        hx::path::setRoot(other.path());
        // Back under the second root, Pan is absent and Fader keeps this root's 2.
        EXPECT_EQ(copy("Pan").get(), nullptr);
        EXPECT_EQ(text(copy("Fader")), "2");
    }
    hx::path::setRoot(first); // the other root's end left none set
    EXPECT_EQ(text(copy("Fader")), "1");
    EXPECT_EQ(text(copy("Pan")), "0");
    // The first file changed on disk since firstBytes, and now holds Pan.
    EXPECT_NE(readAll(firstFile), firstBytes);
    EXPECT_NE(readAll(firstFile).find("<key>Pan</key>"), std::string::npos);
}

TEST_F(Preferences, TwoProcessesSynchronisingDifferentKeysKeepBoth) {
    set("Routing_0_1", CFSTR("5")); // pending here while the other process writes
    ASSERT_TRUE(inOtherProcess([] {
        set("Routing_1_0", CFSTR("7"));
        set("Shared", CFSTR("theirs"));
        return sync();
    }));
    set("Shared", CFSTR("mine"));
    ASSERT_TRUE(sync());
    // All three keys land in one file, so the save merged the other process's keys instead of
    // overwriting them with this process's view.
    EXPECT_TRUE(inOtherProcess([] {
        return text(copy("Routing_0_1")) == "5" && text(copy("Routing_1_0")) == "7" &&
               text(copy("Shared")) == "mine";
    }));
    // A removal here does not undo the other process's later set.
    set("Routing_1_0", nullptr);
    ASSERT_TRUE(sync());
    EXPECT_EQ(copy("Routing_1_0").get(), nullptr);
    // Removing Routing_1_0 leaves this process's own Routing_0_1 in place.
    EXPECT_EQ(text(copy("Routing_0_1")), "5");
}

TEST_F(Preferences, UnreadableFileIsReadAsEmptyLoggedOnceAndSetAsideBeforeTheNextWrite) {
    std::string deep;
    // The loop runs from 0 to kHXPropertyListMaxDepth inclusive, giving MaxDepth + 1 opening tags.
    // That is one level past the largest depth the parser accepts.
    for (int i = 0; i <= kHXPropertyListMaxDepth; ++i)
        deep += "<array>";
    // Each case damages the file in a different way, and all must be handled alike. The parser
    // reads XML only, so a binary list counts as unreadable too.
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"truncated", "<plist><dict><key>ClockSource</key><string>3</str"},
        {"binary", std::string("bplist00\xD1\x01\x02\x51\x61", 13)},
        {"integer out of range",
         "<plist><dict><key>n</key><integer>99999999999999999999</integer></dict></plist>"},
        {"nested too deep", "<plist><dict><key>d</key>" + deep + "</dict></plist>"},
        {"not a dictionary", "<plist><array><string>x</string></array></plist>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The reset makes each case read its file as if for the first time, so the one log line is
        // expected again.
        hx::cf::resetPreferences();
        // Removing the previous case's copy lets this case's copy take the plain .bad name again
        // rather than .bad.2.
        fs::remove(domainFile() + ".bad");
        writeAll(domainFile(), c.bytes);
        hx::log::Capture log;
        // The same damaged file is consulted twice, for two different keys.
        EXPECT_EQ(copy("ClockSource").get(), nullptr);
        EXPECT_EQ(copy("n").get(), nullptr);
        const std::string lines = log.text();
        // Exactly one newline: the damage is logged once even though the file was consulted twice.
        EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1) << lines;
        EXPECT_NE(lines.find(domainFile()), std::string::npos) << lines;

        set("ClockSource", CFSTR("1"));
        ASSERT_TRUE(sync());
        // The save moved the damaged bytes aside unchanged before writing its own file.
        EXPECT_EQ(readAll(domainFile() + ".bad"), c.bytes);
        EXPECT_EQ(text(copy("ClockSource")), "1");
        // Another process reads the new file, not the damaged one.
        EXPECT_TRUE(inOtherProcess([] { return text(copy("ClockSource")) == "1"; }));
    }
}

// The program is told of each unreadable file once, with the name its copy
// takes at the next write: the name the write then gives it, a later
// damage the next name.
TEST_F(Preferences, AProgramIsToldOfAnUnreadableFileAndWhereItsCopyGoes) {
    std::vector<hx::cf::PreferencesSetAside> told;
    // The handler is global state. This test removes it at its end; the fixture's destructor does
    // not.
    hx::cf::setPreferencesSetAsideHandler(
        [&told](const hx::cf::PreferencesSetAside& f) { told.push_back(f); });
    // On the first pass no copy exists, so the name is .bad. That pass's sync leaves .bad on disk,
    // so on the second pass the next free name is .bad.2.
    for (const char* aside : {".bad", ".bad.2"}) {
        SCOPED_TRACE(aside);
        // The reset makes the damaged file new to this process, so the program is told again on
        // this pass.
        hx::cf::resetPreferences();
        told.clear();
        writeAll(domainFile(), "<plist><dict><key>Mode</key><integer>1</int");
        hx::log::Capture log;
        EXPECT_EQ(copy("Mode").get(), nullptr);
        EXPECT_EQ(copy("Other").get(), nullptr); // the same file: told once
        ASSERT_EQ(told.size(), 1u);
        EXPECT_EQ(told[0].file, domainFile());
        // The copy's name is known before any write takes place.
        EXPECT_EQ(told[0].copy, domainFile() + aside);
        EXPECT_FALSE(told[0].why.empty());
        // The log names the same path, ahead of the write that will use it.
        EXPECT_NE(log.text().find("set aside as " + domainFile() + aside + " by the next write"),
                  std::string::npos)
            << log.text();
        set("Mode", CFSTR("2"));
        ASSERT_TRUE(sync());
        EXPECT_TRUE(fs::exists(domainFile() + aside));
        // The write that sets the copy aside does not tell the handler a second time.
        EXPECT_EQ(told.size(), 1u);
    }
    // A readable file tells nothing.
    hx::cf::resetPreferences();
    told.clear();
    // The last write left a readable document holding Mode 2, so reading it afresh tells nothing.
    EXPECT_EQ(text(copy("Mode")), "2");
    EXPECT_TRUE(told.empty());
    hx::cf::setPreferencesSetAsideHandler(nullptr);
}

TEST_F(Preferences, FailedWriteKeepsThePreviousFileAndTheChange) {
    set("Version", CFSTR("1.0"));
    ASSERT_TRUE(sync());
    const std::string before = readAll(domainFile());
    const std::string target = domainFile();
    // The hook answers true only for the domain file's path, so only that write fails.
    hx::cf::setWriteFailureHook([target](const std::string& path) { return path == target; });
    set("Version", CFSTR("2.0"));
    EXPECT_FALSE(sync());
    EXPECT_EQ(readAll(domainFile()), before);
    // Only the domain file and its lock remain: the failed write leaves no temporary file in the
    // folder.
    for (const auto& e : fs::directory_iterator(fs::path(target).parent_path()))
        EXPECT_TRUE(e.path() == target || e.path() == target + ".lock") << e.path();
    // Nothing new reached disk, so another process still reads 1.0.
    EXPECT_TRUE(inOtherProcess([] { return text(copy("Version")) == "1.0"; }));

    hx::cf::setWriteFailureHook(nullptr);
    EXPECT_TRUE(sync()); // the change was kept for the next try
    EXPECT_TRUE(inOtherProcess([] { return text(copy("Version")) == "2.0"; }));
}

TEST_F(Preferences, AppValueFormsUseTheMainBundleIdentifier) {
    // An empty identifier means there is no app domain: set, synchronize and copy for the current
    // application all fail or find nothing.
    hx::cf::setMainBundleIdentifier("");
    CFPreferencesSetAppValue(CFSTR("Level"), CFSTR("3"), kCFPreferencesCurrentApplication);
    EXPECT_FALSE(CFPreferencesAppSynchronize(kCFPreferencesCurrentApplication));
    EXPECT_EQ(CFPreferencesCopyAppValue(CFSTR("Level"), kCFPreferencesCurrentApplication), nullptr);

    hx::cf::setMainBundleIdentifier("com.example.hx.app");
    EXPECT_EQ(text(CFBundleGetIdentifier(CFBundleGetMainBundle())), "com.example.hx.app");
    CFPreferencesSetAppValue(CFSTR("Level"), CFSTR("3"), kCFPreferencesCurrentApplication);
    CFPreferencesSetAppValue(CFSTR("On"), kCFBooleanTrue, kCFPreferencesCurrentApplication);
    CFPreferencesSetAppValue(CFSTR("Word"), CFSTR("many"), kCFPreferencesCurrentApplication);
    ASSERT_TRUE(CFPreferencesAppSynchronize(kCFPreferencesCurrentApplication));
    EXPECT_TRUE(fs::exists(domainFile("com.example.hx.app")));
    // The app domain is the domain named by the identifier, so copying by that explicit name finds
    // Level.
    Ref<CFPropertyListRef> byName(
        CFPreferencesCopyAppValue(CFSTR("Level"), CFSTR("com.example.hx.app")));
    EXPECT_EQ(text(byName), "3");

    Boolean valid = false;
    // Level is stored as the string "3" yet reads as integer 3 with valid true. "many" is not a
    // number, so the result is 0 with valid false.
    EXPECT_EQ(
        CFPreferencesGetAppIntegerValue(CFSTR("Level"), kCFPreferencesCurrentApplication, &valid),
        3);
    EXPECT_TRUE(valid);
    EXPECT_EQ(
        CFPreferencesGetAppIntegerValue(CFSTR("Word"), kCFPreferencesCurrentApplication, &valid),
        0);
    EXPECT_FALSE(valid);
    EXPECT_TRUE(
        CFPreferencesGetAppBooleanValue(CFSTR("On"), kCFPreferencesCurrentApplication, &valid));
    EXPECT_TRUE(valid);
    // A missing key also reads false, so only valid tells false apart from absent.
    EXPECT_FALSE(CFPreferencesGetAppBooleanValue(CFSTR("Missing"), kCFPreferencesCurrentApplication,
                                                 &valid));
    EXPECT_FALSE(valid);
    // The identifier is global; it is cleared so later tests see none.
    hx::cf::setMainBundleIdentifier("");
}

TEST_F(Preferences, OnlyTheCurrentUserForAnyHostAndPlainDomainNamesAreKept) {
    CFPreferencesSetValue(CFSTR("k"), CFSTR("v"), kDomain, kCFPreferencesAnyUser,
                          kCFPreferencesAnyHost);
    CFPreferencesSetValue(CFSTR("k"), CFSTR("v"), kDomain, kCFPreferencesCurrentUser,
                          kCFPreferencesCurrentHost);
    // Neither the any-user set nor the current-host set is kept, so nothing is found under current
    // user and any host.
    EXPECT_EQ(copy("k").get(), nullptr);
    // Synchronizing for any user is refused outright.
    EXPECT_FALSE(CFPreferencesSynchronize(kDomain, kCFPreferencesAnyUser, kCFPreferencesAnyHost));
    // A domain name cannot reach outside the Preferences folder.
    set("k", CFSTR("v"), CFSTR("../escape"));
    // A domain name containing ".." is refused at the save.
    EXPECT_FALSE(sync(CFSTR("../escape")));
    // No file appears one level above the Preferences folder.
    EXPECT_FALSE(fs::exists(hx::path::map(hx::sys::userPreferencesFolder() + "/../escape.plist")));
}

TEST_F(Preferences, EachUnreadableFileIsKeptAsideUnderItsOwnNameUpToTheNewestEight) {
    // A document cut off mid-element.
    const std::string first = "<plist><dict><key>MonMixPos</key><integer>1234</integer>"
                              "<key>SampleRate</key><integer>96000</int";
    writeAll(domainFile(), first);
    set("Version", CFSTR("1"));
    {
        hx::log::Capture log;
        ASSERT_TRUE(sync());
        // The file was damaged before any read, so the sync itself finds the damage, sets the file
        // aside as .bad and logs that name at the end of a line.
        EXPECT_NE(log.text().find(domainFile() + ".bad\n"), std::string::npos) << log.text();
    }
    const std::string second = "<plist><dict><key>Mode</key><data>@@</data></dict></plist>";
    writeAll(domainFile(), second);
    // The reset makes this second damaged file read afresh, rather than relying on what the
    // previous save left in memory.
    hx::cf::resetPreferences();
    set("Version", CFSTR("2"));
    {
        hx::log::Capture log;
        ASSERT_TRUE(sync());
        // .bad is already taken, so this copy becomes .bad.2.
        EXPECT_NE(log.text().find(domainFile() + ".bad.2\n"), std::string::npos) << log.text();
    }
    EXPECT_EQ(readAll(domainFile() + ".bad"), first);
    EXPECT_EQ(readAll(domainFile() + ".bad.2"), second);
    EXPECT_EQ(text(copy("Version")), "2");

    // Eight more: the two oldest go, each later one keeps its own name.
    for (int i = 3; i <= 10; ++i) {
        // Each damaged text differs, so each copy can be matched to its pass.
        writeAll(domainFile(), "broken " + std::to_string(i));
        hx::cf::resetPreferences();
        set("Version", CFSTR("x"));
        ASSERT_TRUE(sync());
    }
    // Ten copies were made: .bad, .bad.2 and .bad.3 to .bad.10. Keeping the newest eight drops the
    // two oldest, and no copy is renumbered to fill the gap.
    EXPECT_FALSE(fs::exists(domainFile() + ".bad"));
    EXPECT_FALSE(fs::exists(domainFile() + ".bad.2"));
    for (int i = 3; i <= 10; ++i)
        EXPECT_EQ(readAll(domainFile() + ".bad." + std::to_string(i)),
                  "broken " + std::to_string(i));
}

TEST_F(Preferences, AForeignFileWithADateReadsWholeAndKeepsItsDateThroughASave) {
    // The document is laid out as another writer would write it, with a declaration, a version
    // attribute and a date among the integers.
    writeAll(domainFile(), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                           "<plist version=\"1.0\"><dict>"
                           "<key>MonMixPos</key><integer>1234</integer>"
                           "<key>Installed</key><date>2024-02-29T23:59:58Z</date>"
                           "<key>SampleRate</key><integer>96000</integer>"
                           "</dict></plist>");
    // The capture spans both the read and the save, so any complaint from either would show.
    hx::log::Capture log;
    EXPECT_EQ(number(copy("MonMixPos")), 1234);
    EXPECT_EQ(number(copy("SampleRate")), 96000);
    Ref<CFPropertyListRef> date = copy("Installed");
    ASSERT_EQ(CFGetTypeID(date), CFDateGetTypeID());
    // 2024-02-29T23:59:58Z, counted from 2001-01-01T00:00:00Z.
    EXPECT_EQ(CFDateGetAbsoluteTime(static_cast<CFDateRef>(date.get())), 730943998.0);
    set("Version", CFSTR("1"));
    ASSERT_TRUE(sync());
    // An empty log means the file was read whole and nothing was judged damaged.
    EXPECT_EQ(log.text(), "");
    EXPECT_FALSE(fs::exists(domainFile() + ".bad"));
    const std::string saved = readAll(domainFile());
    // The date goes back out in the same text form, alongside the file's other keys.
    EXPECT_NE(saved.find("<date>2024-02-29T23:59:58Z</date>"), std::string::npos) << saved;
    EXPECT_TRUE(inOtherProcess([] {
        return number(copy("MonMixPos")) == 1234 && text(copy("Version")) == "1" &&
               CFGetTypeID(copy("Installed")) == CFDateGetTypeID();
    }));
}

TEST_F(Preferences, AFailedReadIsNoBadFileTheSaveFailsAndBothFileAndChangeStay) {
    set("Version", CFSTR("1.0"));
    set("MonMixPos", CFSTR("1234"));
    ASSERT_TRUE(sync());
    const std::string before = readAll(domainFile());
    hx::cf::resetPreferences(); // a new process: nothing of the file read yet
    const std::string target = domainFile();
    // These errno values stand for access denied, an I/O error and too many open files. Each must
    // fail the save without the file being treated as damaged.
    for (int error : {EACCES, EIO, EMFILE}) {
        SCOPED_TRACE(error);
        // The hook returns the errno to report for the domain file, and 0, meaning no failure, for
        // every other path.
        hx::cf::setReadFailureHook(
            [target, error](const std::string& path) { return path == target ? error : 0; });
        set("Version", CFSTR("2.0"));
        hx::log::Capture log;
        // The save reads the file first so it can merge, so a failed read fails the save instead
        // of writing over contents it could not see.
        EXPECT_FALSE(sync());
        EXPECT_NE(log.text().find(target), std::string::npos) << log.text();
        // The log carries strerror's text for the error.
        EXPECT_NE(log.text().find(std::strerror(error)), std::string::npos) << log.text();
        EXPECT_EQ(readAll(target), before);
        // No .bad copy: an error while reading is not damage in the file.
        EXPECT_FALSE(fs::exists(target + ".bad"));
        EXPECT_EQ(text(copy("Version")), "2.0"); // still pending here
    }
    hx::cf::setReadFailureHook(nullptr);
    // Once reads work, the pending 2.0 is saved. MonMixPos, which this process did not set after
    // the reset, is kept from the file.
    ASSERT_TRUE(sync());
    EXPECT_TRUE(inOtherProcess(
        [] { return text(copy("Version")) == "2.0" && text(copy("MonMixPos")) == "1234"; }));
}

TEST_F(Preferences, AValueNoFileCanHoldIsRefusedAndLaterSavesGoThrough) {
    // deep starts as one array and the loop nests MaxDepth - 1 more, so the value alone is exactly
    // at the limit. With a limit of 3, for example, i takes 1 and 2, giving three arrays; inside
    // the domain's dictionary that becomes four.
    Ref<CFMutableArrayRef> deep(CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks));
    // Legal alone, one level too deep once it sits in the domain.
    CFMutableArrayRef inner = deep;
    for (int i = 1; i < kHXPropertyListMaxDepth; ++i) {
        Ref<CFMutableArrayRef> next(CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks));
        // inner is only borrowed. The array stays alive after next's Ref ends because the outer
        // array retained it through kCFTypeArrayCallBacks.
        CFArrayAppendValue(inner, next);
        inner = next;
    }
    // On its own, the value passes CFPropertyListIsValid.
    ASSERT_TRUE(CFPropertyListIsValid(deep, kCFPropertyListXMLFormat_v1_0));
    // A string holding U+0000, which no XML document can carry.
    const UniChar withNul[] = {'a', 0, 'b'};
    Ref<CFStringRef> nul(CFStringCreateWithCharacters(nullptr, withNul, 3));
    const struct {
        const char* name;
        CFPropertyListRef value;
    } cases[] = {{"text holding U+0000", nul.get()}, {"nesting at the limit", deep.get()}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hx::log::Capture log;
        set("Bad", c.value);
        const std::string lines = log.text();
        // The refusal is reported at set time, as one log line naming the key.
        EXPECT_NE(lines.find("Bad"), std::string::npos) << lines;
        EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1) << lines;
        EXPECT_EQ(copy("Bad").get(), nullptr);
        set("Good", CFSTR("kept"));
        ASSERT_TRUE(sync());
        EXPECT_TRUE(inOtherProcess([] { return text(copy("Good")) == "kept"; }));
        set("Good", nullptr);
        ASSERT_TRUE(sync());
    }
}

// Another process holding the domain's file lock holds only the save that
// waits for it: this process's other preferences calls go on meanwhile.
TEST_F(Preferences, AHeldFileLockHoldsOnlyTheSaveThatWaitsForIt) {
    set("Version", CFSTR("1"));
    ASSERT_TRUE(sync());
    // O_CLOEXEC keeps this descriptor out of any process started while it is open.
    const int held = ::open((domainFile() + ".lock").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0); // another open file: excludes this process too
    set("Version", CFSTR("2"));
    std::atomic<bool> saved{false};
    // The save runs on its own thread because it blocks until the lock is let go.
    std::thread saver([&] { saved = sync(); });
    // The save is waiting once the kernel lists a blocked lock on the file.
    struct stat st;
    ASSERT_EQ(::fstat(held, &st), 0);
    // /proc/locks shows the inode as major:minor:inode followed by a space, and a blocked request
    // is marked "->". The leading colon and trailing space keep inode 12 from matching 123.
    const std::string inode = ":" + std::to_string(st.st_ino) + " ";
    const auto waiting = [&] {
        std::ifstream locks("/proc/locks");
        for (std::string line; std::getline(locks, line);)
            if (line.find("->") != std::string::npos && line.find(inode) != std::string::npos)
                return true;
        return false;
    };
    // Polls for up to 2000 × 10 ms, about 20 seconds.
    for (int i = 0; i < 2000 && !waiting(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // If the save never blocked, the lock is closed first so the saver can finish and be joined
    // before the test fails.
    if (!waiting()) {
        ::close(held);
        saver.join();
        FAIL() << "the save never waited for the lock";
    }
    // A look at any domain answers while the save waits; should it hang,
    // the lock is let go after a long while so the test fails instead.
    std::atomic<bool> looked{false};
    // Reads an unrelated domain and this domain's pending value. Both must answer without waiting
    // on the held lock.
    std::thread looker([&] {
        Ref<CFPropertyListRef> other(copy("Other", CFSTR("com.example.hx.other")));
        Ref<CFPropertyListRef> mine(copy("Version"));
        looked = other.get() == nullptr && text(mine) == "2";
    });
    bool letGo = false;
    // Again up to about 20 seconds.
    for (int i = 0; i < 2000 && !looked; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!looked) {
        letGo = true;
        ::flock(held, LOCK_UN);
    }
    looker.join();
    EXPECT_FALSE(letGo) << "a look waited for the file lock";
    EXPECT_TRUE(looked);
    // The save is still blocked after the looks have finished.
    EXPECT_FALSE(saved);
    ::flock(held, LOCK_UN);
    ::close(held);
    // Joined only after unlocking, when the save can complete.
    saver.join();
    EXPECT_TRUE(saved);
    EXPECT_TRUE(inOtherProcess([] { return text(copy("Version")) == "2"; }));
}

} // namespace
