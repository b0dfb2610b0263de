// The status display and the information display, built from a
// description, fed as the controller feeds them, with a controller
// stand-in answering the product identifier.

#include "tests/apps/control-panel/ui/UiFixture.h"

#include "abi/ProductIdentities.h"
#include "apps/control-panel/ui/QnStatusDisplay.h"

#include <sstream>

namespace uitest {
namespace {

// Registered in the fixture constructor as DisplaysTestController with productID as its only
// method. Set as the loader's delegate before the load, so the loaded displays can ask it for an
// identifier.
struct ProductController : NSObject {
    // Starts at the family identifier. Tests may change it between updates;
    // StatusDisplayForAProductOutsideTheFamily sets 0x1234 before its second update.
    std::uint32_t pid = kKorvexHX5100ProductID;
    std::uint32_t productID() { return pid; }
};

// Builds one Type 1 entry of the plist description: x 100, width 200, height 16, with only y
// varying. An empty text leaves the String key out, so the mutable labels load with no string. For
// example, label("QnLabel", "sampleRateCaption", 11, 10, "sampleRate:") gives a caption at y 10
// with tag 11.
std::string label(const std::string& cls, const std::string& name, int tag, int y,
                  const std::string& text) {
    std::ostringstream s;
    s << "<dict><key>Type</key><integer>1</integer><key>Class</key><string>" << cls
      << "</string><key>Name</key><string>" << name << "</string><key>Tag</key><integer>" << tag
      << "</integer><key>Size</key><dict><key>x</key><real>100</real><key>y</key><real>" << y
      << "</real><key>width</key><real>200</real><key>height</key><real>16</real></dict>";
    if (!text.empty()) s << "<key>String</key><string>" << text << "</string>";
    s << "</dict>";
    return s.str();
}

// The loop bound of 8 in displaysDescription and the walk in DisablingEmptiesOnlyTheMutableLabels
// both cover exactly these eight names. A ninth name needs that bound raised too.
const char* const kFields[] = {"sampleRate",        "sampleWidth",     "digitalInputStatus",
                               "sampleClockSource", "firmwareVersion", "driverVersion",
                               "connectionType",    "device"};

// Returns two top-level entries: the status display (tag 3) in the top 110 points, and the
// information display (tag 4) at y 120. Mutable label i gets tag i+1 and its caption tag i+11,
// both at y 10+20i. For example, firmwareVersion (i = 4) has tags 5 and 15 at y 90.
std::string displaysDescription() {
    std::string infos;
    for (int i = 0; i < 8; ++i) {
        infos += label("QnMutableLabel", kFields[i], i + 1, 10 + 20 * i, "");
        infos += label("QnLabel", std::string(kFields[i]) + "Caption", i + 11, 10 + 20 * i,
                       std::string(kFields[i]) + ":");
    }
    return "<dict><key>Type</key><integer>0</integer><key>Class</key><string>QnStatusDisplay"
           "</string><key>Name</key><string>statusDisplay</string><key>Tag</key><integer>3"
           "</integer><key>Size</key><dict><key>x</key><real>0</real><key>y</key><real>0</real>"
           "<key>width</key><real>200</real><key>height</key><real>110</real></dict></dict>"
           "<dict><key>Type</key><integer>0</integer><key>Class</key><string>QnInfosDisplay"
           "</string><key>Name</key><string>infosDisplay</string><key>Tag</key><integer>4"
           "</integer><key>Size</key><dict><key>x</key><real>0</real><key>y</key><real>120"
           "</real><key>width</key><real>400</real><key>height</key><real>200</real></dict>"
           "<key>Content</key><array>" +
           infos + "</array></dict>";
}

class DisplaysTest : public UiFixture {
protected:
    // The order matters. The class is registered in the member initializer before allocInit names
    // it, and the delegate is set before load so the loaded objects see the controller. Only then
    // are the two displays looked up by name.
    DisplaysTest()
        : productClass(ClassDef<ProductController>("DisplaysTestController", "NSObject")
                           .method("productID", &ProductController::productID)) {
        product.reset(static_cast<ProductController*>(allocInit("DisplaysTestController")));
        loader->setDelegate(product.get());
        load(description(displaysDescription()));
        status = objectAs<QnStatusDisplay>(loader->objectNamed(CFSTR("statusDisplay")));
        infos = objectAs<QnInfosDisplay>(loader->objectNamed(CFSTR("infosDisplay")));
    }
    // A missing label records a failure naming the field and returns "?". The caller's comparison
    // then fails too, without dereferencing null.
    std::string field(const std::string& name) {
        auto* l =
            objectAs<NSTextField>(infos->objectWithNameText(stringWithCString(name.c_str()).get()));
        EXPECT_NE(l, nullptr) << name;
        return l ? utf8String(l->stringValue().get()) : "?";
    }
    // Flattens the status display's lines into "y text|" pieces, with y cut to an int, so one
    // string pins both layout and wording. For example, "95 Sample Rate: |".
    std::string drawn() const {
        std::string s;
        for (const QnStatusDisplay::Line& l : status->lines())
            s += std::to_string(int(l.y)) + " " + l.text + "|";
        return s;
    }

    // Declared before product. Members are destroyed in reverse order, so the instance is released
    // while its class is still registered.
    ScopedClass productClass;
    Ref<ProductController*> product;
    // Plain pointers to objects made by the load; the fixture never releases them.
    QnStatusDisplay* status = nullptr;
    QnInfosDisplay* infos = nullptr;
};

// Only the nine listed rates have text. A near miss (44056), zero, negatives and the largest int
// all give empty text.
TEST(DisplayTexts, RateWidthAndInputStatusTables) {
    const std::pair<std::int32_t, const char*> rates[] = {
        {32000, "32kHz"},   {44100, "44.1kHz"}, {48000, "48kHz"}, {64000, "64kHz"},
        {72000, "72kHz"},   {88200, "88.2kHz"}, {96000, "96kHz"}, {176400, "176.4kHz"},
        {192000, "192kHz"}, {44056, ""},        {0, ""},          {-1, ""},
        {2147483647, ""}};
    for (auto [rate, text] : rates)
        EXPECT_EQ(panel::sampleRateText(rate), text) << rate;
    EXPECT_EQ(panel::sampleWidthText(24), "24bit");
    EXPECT_EQ(panel::sampleWidthText(-1), "");
    // Only -1 maps to empty width text. The most negative int still formats with "bit", so the
    // special case is an equality, not a sign test.
    EXPECT_EQ(panel::sampleWidthText(-2147483647 - 1), "-2147483648bit");
    // Statuses 2, 3 and -1 have their own text; every other value tried reads "No valid signal".
    const std::pair<std::int32_t, const char*> statuses[] = {
        {2, "Valid signal"},    {3, "Muted signal"},    {-1, "Unavailable"},
        {0, "No valid signal"}, {1, "No valid signal"}, {4, "No valid signal"}};
    for (auto [s, text] : statuses)
        EXPECT_EQ(panel::digitalInputStatusText(s), text) << s;
}

// Before any update there is no line at y 75. The digital input line appears only once an update
// has fetched a family identifier.
TEST_F(DisplaysTest, StatusDisplayLinesForTheFamily) {
    ASSERT_NE(status, nullptr);
    // No product identifier taken before the first update: no input line.
    EXPECT_EQ(drawn(), "95 Sample Rate: |55 Sample Width: |35 Mixer Mode: |");
    // The arguments are rate, width and input status: 176400 gives 176.4kHz, 24 gives 24bit and 2
    // gives Valid signal. Mixer mode 1 reads Stereo Mix.
    status->updateSampleRate(176400, 24, 2);
    status->setMixerMode(1);
    EXPECT_EQ(drawn(), "95 Sample Rate: 176.4kHz|75 Digital Input Status: Valid signal|55 Sample "
                       "Width: 24bit|35 Mixer Mode: Stereo Mix|");
    // An unlisted rate, width -1 and mixer mode 2 each give empty text. Status 3 still reads Muted
    // signal.
    status->updateSampleRate(44056, -1, 3);
    status->setMixerMode(2);
    EXPECT_EQ(status->sampleRate(), "");
    EXPECT_EQ(status->sampleWidth(), "");
    EXPECT_EQ(status->digitalInStatus(), "Muted signal");
    EXPECT_EQ(status->mixerMode(), "");
    status->setMixerMode(0);
    EXPECT_EQ(status->mixerMode(), "Multitrack");
    // With mode 0 showing Multitrack, GPIO config 4 and then 3 replace the mode text with Coaxial
    // and then Optical.
    status->updateGpioConfig(4);
    EXPECT_EQ(status->mixerMode(), "Coaxial");
    status->updateGpioConfig(3);
    EXPECT_EQ(status->mixerMode(), "Optical");
    status->reset();
    EXPECT_EQ(status->sampleRate() + status->digitalInStatus() + status->mixerMode(), "");
}

TEST_F(DisplaysTest, StatusDisplayForAProductOutsideTheFamily) {
    status->updateSampleRate(48000, 16, 2);
    // The identifier is changed between the two updates. The display reads it again on the second
    // update, drops the y 75 line and stops taking the input status.
    product->pid = 0x1234;
    status->updateSampleRate(96000, 24, 3);
    EXPECT_EQ(status->productPID(), 0x1234u);
    EXPECT_EQ(status->digitalInStatus(), "Valid signal"); // not updated
    EXPECT_EQ(drawn(), "95 Sample Rate: 96kHz|55 Sample Width: 24bit|35 Mixer Mode: |");
    // For this identifier, mode 0 followed by GPIO config 4 leaves the mode text empty, where the
    // family test gets Coaxial.
    status->setMixerMode(0);
    status->updateGpioConfig(4);
    EXPECT_EQ(status->mixerMode(), "");
}

TEST_F(DisplaysTest, InformationDisplayFields) {
    ASSERT_NE(infos, nullptr);
    struct Row {
        std::int32_t rate, width, status, clock;
        const char *rateText, *widthText, *statusText, *source;
    };
    // The status and source texts depend on both numbers. Clock 1 reads internal and shows
    // Unavailable whatever the status is. Clock 0 with status 0 reads internal. Clock 0 or 2 with
    // status 2 or 3 reads digital input. Clock 5 reads unknown but keeps the status text.
    for (Row r : {Row{44100, 16, 2, 1, "44.1kHz", "16bit", "Unavailable", "internal"},
                  Row{48000, 24, 2, 0, "48kHz", "24bit", "Valid signal", "digital input"},
                  Row{48000, 24, 0, 0, "48kHz", "24bit", "No valid signal", "internal"},
                  Row{96000, 24, 3, 2, "96kHz", "24bit", "Muted signal", "digital input"},
                  Row{44056, -1, 2, 5, "", "", "Valid signal", "unknown"}}) {
        infos->updateFields(r.rate, r.width, r.status, r.clock);
        EXPECT_EQ(field("sampleRate"), r.rateText);
        EXPECT_EQ(field("sampleWidth"), r.widthText);
        EXPECT_EQ(field("digitalInputStatus"), r.statusText) << r.status << " " << r.clock;
        EXPECT_EQ(field("sampleClockSource"), r.source) << r.status << " " << r.clock;
    }
    // Only 1 and 0 have text, and the 0 text ends with a space. Both 2 and -1 give empty text.
    for (auto [usb, text] : {std::pair{1, "USB 2.0"}, std::pair{0, "USB 1.1 (unsupported) "},
                             std::pair{2, ""}, std::pair{-1, ""}}) {
        infos->setUSBConnection(usb);
        EXPECT_EQ(field("connectionType"), text) << usb;
    }
    infos->setFirmwareVersion(CFSTR("1.02"));
    infos->setDriverVersion(CFSTR("2.1.0"));
    infos->setProductString(CFSTR("HX-5100"));
    EXPECT_EQ(field("firmwareVersion") + field("driverVersion") + field("device"),
              "1.022.1.0HX-5100");
    // A null string clears the field rather than keeping the earlier text.
    infos->setFirmwareVersion(nullptr);
    infos->setProductString(nullptr);
    EXPECT_EQ(field("firmwareVersion") + field("device"), "");
}

TEST_F(DisplaysTest, DisablingEmptiesOnlyTheMutableLabels) {
    // Fields are filled first, so the check below shows that disabling actually clears them and
    // not just that they started empty.
    infos->updateFields(48000, 24, 2, 0);
    infos->setDriverVersion(CFSTR("2.1.0"));
    infos->setEnabled(false);
    // Every mutable label ends empty, while every caption keeps its "name:" text.
    for (const char* f : kFields) {
        EXPECT_EQ(field(f), "") << f;
        EXPECT_EQ(field(std::string(f) + "Caption"), std::string(f) + ":");
    }
}

} // namespace
} // namespace uitest
