// The export of the live DSP block and the mixer buffer: the three files,
// byte-exact, through the save panel; the place and name kept for the next
// export; a file that cannot be written beeps and the others are written.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "apps/control-panel/core/dsp/QnBlubberData.h"
#include "platform/appkit/NSAlert.h"
#include "platform/appkit/NSBundle.h"
#include "platform/base/HXPath.h"
#include "tests/apps/control-panel/controller/ControllerFixture.h"

namespace hx::panel::test {
namespace {

using namespace hx::appkit;

class Export : public ControllerAlone {
protected:
    // Fixture for the export tests: the modal script starts empty, and the home directory and an
    // "Exports" directory under it are set up so that scripted save paths have somewhere to land.
    void SetUp() override {
        ControllerAlone::SetUp();
        ModalResponder::reset();
        // Any modal request that no scripted answer covers is recorded as a test failure under its
        // name, so an unexpected panel or alert cannot pass unnoticed.
        ModalResponder::setUnscriptedHook(
            [](const ModalRequest& r) { ADD_FAILURE() << "unscripted modal " << r.name; });
        // The save panel is expected to open at this directory the first time, and after a cancel.
        home = utf8String(NSHomeDirectory().get());
        dir = home + "/Exports";
        // hx::path::map turns a panel path into the host filesystem path. Creating the directory
        // first means a save answer under dir names a writable place.
        std::filesystem::create_directories(hx::path::map(dir));
    }
    void TearDown() override {
        // The hook is cleared before the reset so that it does not carry over into the next test.
        ModalResponder::setUnscriptedHook({});
        ModalResponder::reset();
        ControllerAlone::TearDown();
    }
    // The file is read in binary so the comparisons are byte-exact, line endings included. A
    // missing file gives an empty string, not an error.
    static std::string read(const std::string& path) {
        std::ifstream in(hx::path::map(path), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static bool exists(const std::string& path) {
        return std::filesystem::exists(hx::path::map(path));
    }
    // One save-panel answer is scripted and then the export runs. The .plist and .csv are written
    // next to the chosen .txt under the same base name (zero.txt gives zero.plist and zero.csv).
    void exportTo(const std::string& path) {
        ModalResponder::script(ModalAnswer::path(path));
        c->doExport(nullptr);
    }
    // Word w is stored big-endian at byte 4*w. For example, w = 8 covers bytes 32..35, which the
    // text dump prints on its "20: " row.
    void setLiveWord(int w, uint32_t v) { storeBE32(c->_reverbBuffer + 4 * w, v); }

    std::string home, dir;
};

// Only newline characters are counted. A csv with 66 entries, each ending in "\n", gives 66.
size_t lines(const std::string& text) {
    return size_t(std::count(text.begin(), text.end(), '\n'));
}

// Builds the expected hex dump, 32 bytes per row. Each byte is written as "00 " with its trailing
// space, and rows are joined by "\n" with no final newline. Eight rows cover 256 bytes and two
// cover 64; heads only goes up to eight rows.
std::string zeroRows(int rows) {
    std::string t;
    static const char* heads[] = {"00: ", "20: ", "40: ", "60: ", "80: ", "A0: ", "C0: ", "E0: "};
    for (int r = 0; r < rows; ++r) {
        if (r) t += "\n";
        t += heads[r];
        for (int i = 0; i < 32; ++i)
            t += "00 ";
    }
    return t;
}

TEST_F(Export, AZeroedBlockGivesThreeExactFiles) {
    exportTo(dir + "/zero.txt");
    ASSERT_EQ(ModalResponder::seen().size(), 1u);
    const ModalRequest& panel = ModalResponder::seen()[0];
    EXPECT_EQ(panel.kind, ModalRequest::Kind::SavePanel);
    EXPECT_EQ(panel.directory, home);
    EXPECT_EQ(panel.name, "exportBlubber.txt");
    EXPECT_EQ(panel.types, std::vector<std::string>{"txt"});

    // The text file is a "Reverberation:" header with eight rows, then "Mixer:" with two rows, and
    // no newline at the end.
    EXPECT_EQ(read(dir + "/zero.txt"),
              "Reverberation:\n" + zeroRows(8) + "\nMixer:\n" + zeroRows(2));

    Ref<CFDictionaryRef> plist = dictionaryWithContentsOfFile(stringWithUTF8(dir + "/zero.plist"));
    ASSERT_TRUE(plist);
    EXPECT_EQ(CFDictionaryGetCount(plist.get()), 66);
    std::string csv;
    for (const BlubberWordName& e : kBlubberWordNames) {
        auto n =
            static_cast<CFNumberRef>(CFDictionaryGetValue(plist.get(), stringWithCString(e.name)));
        // v starts at -1 so that a number which fails to convert cannot pass as 0.
        int64_t v = -1;
        ASSERT_NE(n, nullptr) << e.name;
        CFNumberGetValue(n, kCFNumberSInt64Type, &v);
        EXPECT_EQ(v, 0) << e.name;
        csv += std::string(e.name) + ";\"0x00000000\"\n";
    }
    // In the word table's order.
    EXPECT_EQ(read(dir + "/zero.csv"), csv);
    EXPECT_EQ(lines(read(dir + "/zero.csv")), 66u);
}

// 0x7FFF7FFF reads back as 2147450879. 0xB323DFA5 has its top bit set, so the plist holds it
// signed: 3005472677 - 2^32 = -1289494619. Word 21 is split into halves: comb3 = 0x6000 = 24576
// and comb4 = 0x8042 = 32834.
TEST_F(Export, WordsAndHalvesCarryTheirValues) {
    setLiveWord(0, 0x7FFF7FFF);
    setLiveWord(8, 0xB323DFA5);
    setLiveWord(21, 0x60008042);
    setLiveWord(36, 0x11111111); // the slot words are not exported
    // Byte 63 is the last byte of the 64-byte mixer dump, so the file must end in "00 AB ".
    c->_mixBuffer[63] = 0xAB;
    exportTo(dir + "/words.txt");
    Ref<CFDictionaryRef> plist = dictionaryWithContentsOfFile(stringWithUTF8(dir + "/words.plist"));
    ASSERT_TRUE(plist);
    EXPECT_EQ(CFDictionaryGetCount(plist.get()), 66);
    struct Case {
        const char* name;
        int64_t value;
        const char* csv;
    } cases[] = {
        {"vol_rv_leftright", 2147450879, "vol_rv_leftright;\"0x7FFF7FFF\"\n"},
        {"biquad0_a0", -1289494619, "biquad0_a0;\"0xB323DFA5\"\n"},
        {"comb3", 24576, "comb3;\"0x00006000\"\n"},
        {"comb4", 32834, "comb4;\"0x00008042\"\n"},
    };
    const std::string csv = read(dir + "/words.csv");
    for (const Case& k : cases) {
        int64_t v = 0;
        auto n =
            static_cast<CFNumberRef>(CFDictionaryGetValue(plist.get(), stringWithCString(k.name)));
        ASSERT_NE(n, nullptr) << k.name;
        CFNumberGetValue(n, kCFNumberSInt64Type, &v);
        EXPECT_EQ(v, k.value) << k.name;
        EXPECT_NE(csv.find(k.csv), std::string::npos) << k.name;
    }
    const std::string text = read(dir + "/words.txt");
    // 15 characters of header, 4 of row head and 12 for "7F FF 7F FF " make 31.
    EXPECT_EQ(text.substr(0, 31), "Reverberation:\n00: 7F FF 7F FF ");
    EXPECT_NE(text.find("\n20: B3 23 DF A5 "), std::string::npos);
    // Row "40: " starts at byte 64, which is word 16. Word 21 starts at byte 84, so twenty zero
    // bytes come before "60 00 80 42".
    EXPECT_NE(text.find("\n40: 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 60 00 "
                        "80 42 "),
              std::string::npos);
    EXPECT_EQ(text.substr(text.size() - 6), "00 AB ");
}

TEST_F(Export, CancelWritesNothingAndTheNextExportStartsAtTheLastPlace) {
    ModalResponder::script(ModalAnswer::cancel());
    // The baseline is taken here so that only beeps caused by this test are counted.
    const long beeps = beepCount();
    c->doExport(nullptr);
    EXPECT_FALSE(exists(home + "/exportBlubber.txt"));
    EXPECT_EQ(beepCount(), beeps);

    exportTo(dir + "/first.txt");
    EXPECT_TRUE(exists(dir + "/first.txt"));
    ModalResponder::script(ModalAnswer::cancel());
    c->doExport(nullptr);
    // Three panels were shown: the first cancel, first.txt, and the second cancel.
    ASSERT_EQ(ModalResponder::seen().size(), 3u);
    EXPECT_EQ(ModalResponder::seen()[1].directory, home); // the cancel kept nothing
    EXPECT_EQ(ModalResponder::seen()[2].directory, dir);
    EXPECT_EQ(ModalResponder::seen()[2].name, "first.txt");
}

TEST_F(Export, AFileThatCannotBeWrittenBeepsTheOthersAreWritten) {
    // A directory where the property list would go.
    std::filesystem::create_directories(hx::path::map(dir + "/blocked.plist"));
    const long beeps = beepCount();
    exportTo(dir + "/blocked.txt");
    // Exactly one beep for the plist that failed. The text file and csv still come out complete,
    // and the blocking directory is left in place.
    EXPECT_EQ(beepCount(), beeps + 1);
    EXPECT_EQ(read(dir + "/blocked.txt").substr(0, 15), "Reverberation:\n");
    EXPECT_EQ(lines(read(dir + "/blocked.csv")), 66u);
    EXPECT_TRUE(std::filesystem::is_directory(hx::path::map(dir + "/blocked.plist")));
}

} // namespace
} // namespace hx::panel::test
