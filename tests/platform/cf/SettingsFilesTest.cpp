// Settings and bundle files someone else can put in place: a FIFO (or any
// other non-regular file) at the path reads as unreadable at once, never
// holding the reader (and the preferences lock) until a writer comes.
#include "tests/platform/cf/CFTestSupport.h"
#include "tests/platform/cf/FifoWatch.h"

#include "platform/base/HXLog.h"
#include "platform/base/HXPath.h"
#include "platform/base/testing/TempRoot.h"
#include "platform/cf/HXCF.h"
#include "platform/sys/Files.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace hx::cftest;
namespace fs = std::filesystem;

namespace {

// Counts newline characters, so a final line without a newline is not counted.
std::size_t lineCount(const std::string& text) {
    return std::size_t(std::count(text.begin(), text.end(), '\n'));
}

TEST(SettingsFiles, AFifoAtASettingsOrInfoPathReadsAsUnreadableAtOnce) {
    const struct Row {
        const char* name;
        std::string otherPath; // where the FIFO goes
        // Reads through the stand-in; answers whether the outcome is "read
        // as empty" (or refused) as it should be.
        std::function<bool()> read;
        bool logs; // one line naming the file
    } rows[] = {
        {"preferences domain", hx::sys::userPreferencesFolder() + "/com.korvex.hx5100.hal.plist",
         [] {
             hx::cf::resetPreferences();
             CFPropertyListRef v =
                 CFPreferencesCopyValue(CFSTR("SampleRate"), CFSTR("com.korvex.hx5100.hal"),
                                        kCFPreferencesCurrentUser, kCFPreferencesAnyHost);
             Ref<CFArrayRef> keys(CFPreferencesCopyKeyList(
                 CFSTR("com.korvex.hx5100.hal"), kCFPreferencesCurrentUser, kCFPreferencesAnyHost));
             // Read as empty means both no value and no key list.
             const bool empty = v == nullptr && keys.get() == nullptr;
             CFRelease(v);
             return empty;
         },
         true},
        {"bundle Info file", "/Library/Audio/Plug-Ins/HAL/Fifo.plugin/Contents/Info.plist",
         [] {
             Ref<CFURLRef> url(CFURLCreateWithFileSystemPath(
                 nullptr, CFSTR("/Library/Audio/Plug-Ins/HAL/Fifo.plugin"), kCFURLPOSIXPathStyle,
                 true));
             Ref<CFBundleRef> b(CFBundleCreate(nullptr, url));
             // The bundle is still made, but with an empty Info dictionary.
             return b.get() && CFDictionaryGetCount(CFBundleGetInfoDictionary(b)) == 0;
         },
         true},
        {"resource read", "/Library/Audio/Plug-Ins/HAL/Other.plugin/Contents/Info.plist",
         [] {
             Ref<CFURLRef> url(CFURLCreateWithFileSystemPath(
                 nullptr, CFSTR("/Library/Audio/Plug-Ins/HAL/Other.plugin/Contents/Info.plist"),
                 kCFURLPOSIXPathStyle, false));
             CFDataRef data = nullptr;
             SInt32 error = 0;
             const bool ok = CFURLCreateDataAndPropertiesFromResource(nullptr, url, &data, nullptr,
                                                                      nullptr, &error);
             CFRelease(data);
             // Failure must come with no data and kCFURLUnknownError.
             return !ok && data == nullptr && error == kCFURLUnknownError;
         },
         false},
        {"legacy settings file", hx::sys::userPreferencesFolder() + "/HX5100Settings.xml",
         [] {
             const std::string p = hx::sys::userPreferencesFolder() + "/HX5100Settings.xml";
             FSRef ref;
             // Making the ref must succeed. Then both read and read-write opens must be refused
             // with notAFileErr.
             if (FSPathMakeRef(reinterpret_cast<const UInt8*>(p.c_str()), &ref, nullptr) != noErr)
                 return false;
             FSIORefNum fork = -1;
             return FSOpenFork(&ref, 0, nullptr, fsRdPerm, &fork) == notAFileErr &&
                    FSOpenFork(&ref, 0, nullptr, fsRdWrPerm, &fork) == notAFileErr;
         },
         false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        hx::test::TempRoot root;
        // The host path where the FIFO is made; the log line is expected to name it.
        const std::string host = hx::path::map(row.otherPath);
        makeFifo(host);
        // The watch starts before the read, so a read that blocks is let go after 20 seconds
        // instead of hanging.
        FifoWatch watch(host);
        hx::log::Capture log;
        EXPECT_TRUE(row.read());
        // stop() answers true only if the watch had to open the writing end, which means the read
        // waited.
        EXPECT_FALSE(watch.stop()) << "the read waited on the FIFO";
        const std::string lines = log.text();
        // Logging rows expect exactly one line naming the FIFO's host path; the others expect no
        // log output.
        if (row.logs) {
            EXPECT_EQ(lineCount(lines), 1u) << lines;
            EXPECT_NE(lines.find(host), std::string::npos) << lines;
        } else {
            EXPECT_EQ(lines, "");
        }
    }
    hx::cf::resetPreferences();
}

TEST(SettingsFiles, AFifoAtTheDomainIsSetAsideAndTheSaveGoesThrough) {
    hx::test::TempRoot root;
    hx::cf::resetPreferences();
    const std::string host =
        hx::path::map(hx::sys::userPreferencesFolder() + "/com.example.hx.fifo.plist");
    makeFifo(host);
    FifoWatch watch(host);
    CFPreferencesSetValue(CFSTR("Version"), CFSTR("1"), CFSTR("com.example.hx.fifo"),
                          kCFPreferencesCurrentUser, kCFPreferencesAnyHost);
    // The save must succeed even though a FIFO sits at the domain's path.
    EXPECT_TRUE(CFPreferencesSynchronize(CFSTR("com.example.hx.fifo"), kCFPreferencesCurrentUser,
                                         kCFPreferencesAnyHost));
    EXPECT_FALSE(watch.stop()) << "the save waited on the FIFO";
    struct stat st;
    // lstat does not follow links. The FIFO is expected moved aside to the ".bad" name, and a
    // regular file written where it was.
    ASSERT_EQ(::lstat((host + ".bad").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    ASSERT_EQ(::lstat(host.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    hx::cf::resetPreferences();
}

} // namespace
