/*
 * Holds the driver's per-product knowledge as one constant table of rows, keyed by USB vendor and
 * product, and answers lookups on it. A product's configuration flags, descriptor quirks, names
 * and other fields come from the row that names its exact vendor and product. Its list membership
 * is instead the union of that row and every vendor-wide row of the same vendor. The traits reader
 * combines both lookups with the device release into one record that points back at the row, and
 * the string helper uses the row's names to replace the device's own vendor and product strings. A
 * product without an exact row gets a default row, so no lookup comes back empty.
 */
#include "driver/engine/ZrProductTable.h"

#include <cstring>

#include "abi/DeviceFamilies.h"
#include "driver/engine/ZrDeviceTraits.h"

namespace {

using enum ZrProductList;
using R = ZrCountsRule;

// The Sorvik generations' rows: every product of a generation differs in
// the same way, the second's by its channel pair too.
constexpr ZrProductRow farlane1(uint16_t product) {
    // First-generation rows carry only the vendor, the product and the SorvikFarlane1 list; every
    // other field keeps its default, so these products get the default configuration flags and
    // descriptor quirks.
    return {.vendor = kSorvikVendorID, .product = product, .lists = ZrLists({SorvikFarlane1})};
}
// Second-generation rows add the kZrProductSorvikFarlane configuration flag. The channel pair is
// optional: the last two second-generation products in the table pass none and keep a null
// pointer.
constexpr ZrProductRow farlane2(uint16_t product, const ZrChannelPair* pair = nullptr) {
    // The stored pointer is an address inside a table of static storage, which a
    // constant-initialized row may hold and which stays valid for as long as the driver is loaded.
    return {.vendor = kSorvikVendorID,
            .product = product,
            .lists = ZrLists({SorvikFarlane2}),
            .configFlags = kZrProductSorvikFarlane,
            .channelPair = pair};
}

// The brand's bulk-in/isochronous-out interfaces: output on interface 0,
// input on 1, alternate 1 each; `channels` each way at high speed, 2 at
// full speed.
constexpr ZrFixedAlternates kLXBulkInIsocOut(int8_t channels) {
    // Only the channel count differs between callers. The LX150 passes 4 and the LX610 passes 6,
    // so at high speed they stream 4 or 6 channels each way; both fall back to 2 at full speed,
    // and the interface and alternate numbers are the same for both.
    return {.present = true,
            .outInterface = 0,
            .outAlternate = 1,
            .inInterface = 1,
            .inAlternate = 1,
            .highSpeedChannels = channels,
            .fullSpeedChannels = 2};
}

// One row per product, written by field; a field a row does not name is
// the default (nothing differs). The matched rows come in the order the
// personalities are loaded: the HX-5100 first.
constexpr ZrProductRow kProductRows[] = {
    // ---- The hardware brand. Its interfaces are matched as vendor-specific.
    {.vendor = kKorvexVendorID, .lists = ZrLists({KorvexInterfaces})},
    // HX-5100: settings and interfaces from its descriptors (its
    // personality has no overrides); formats synthesized up to 192 kHz.
    {.vendor = kKorvexVendorID,
     .product = kKorvexHX5100ProductID,
     .lists = ZrLists({FirmwareVersionText, MixerModeFirst, KorvexFamily, Korvex192}),
     .configFlags = kZrProductHX5100,
     .descriptorQuirks = kQuirkSynthesized,
     .korvexMeters = ZrKorvexMeters::FourInputs,
     .productName = "HX-5100",
     .vendorName = "Korvex",
     .matched = true},
    // Rack sibling: same interfaces and rates.
    {.vendor = kKorvexVendorID,
     .product = kKorvexHX5100SiblingProductID,
     .lists = ZrLists({KorvexFamily, Korvex192}),
     .descriptorQuirks = kQuirkSynthesized,
     .korvexMeters = ZrKorvexMeters::ByCount},
    // Four-by-four sibling: the second product with a mixer mode.
    {.vendor = kKorvexVendorID,
     .product = kKorvexFourByFourProductID,
     .lists = ZrLists({MixerModeSecond})},
    {.vendor = kKorvexVendorID,
     .product = kKorvexLX880ProductID,
     .lists = ZrLists({RegularMidi, FirmwareVersionText, KorvexFamily}),
     .configFlags = kZrProductLX880,
     .descriptorQuirks = kQuirkSynthesized,
     .korvexMeters = ZrKorvexMeters::SixInputs},
    // LX310: no digital port; its synthesized formats log its counts.
    {.vendor = kKorvexVendorID,
     .product = kKorvexLX310ProductID,
     .lists = ZrLists({RegularMidi, LXNoDigital, KorvexFamily}),
     .descriptorQuirks = kQuirkSynthesized | kQuirkLogsCounts},
    {.vendor = kKorvexVendorID,
     .product = kKorvexMRW30ProductID,
     .lists = ZrLists({MRW30}),
     .descriptorQuirks = kQuirkMRW30,
     .mrw30StreamingSubclass = 2},
    // The brand's older interfaces. The LX150 and the LX610 deliver their
    // input over bulk and take their output isochronously: interface 0
    // (output) and 1 (input), alternate 1 each, synthesized at their
    // channel counts.
    {.vendor = kKorvexVendorID,
     .product = kKorvexLX150ProductID,
     .lists = ZrLists({RegularMidi, QuarnelBulkInIsocOut}),
     .configFlags = kZrProductLX150,
     .fixedAlternates = kLXBulkInIsocOut(4)},
    {.vendor = kKorvexVendorID,
     .product = kKorvexLX220ProductID,
     .lists = ZrLists({NeverReEnumeratedFromFirmware}),
     .noReEnumerateFirmware = 0x01050100},
    {.vendor = kKorvexVendorID,
     .product = kKorvexLX420ProductID,
     .lists = ZrLists({RegularMidi, FirmwareVersionText}),
     .configFlags = kZrProductLX420},
    {.vendor = kKorvexVendorID,
     .product = kKorvexLX430ProductID,
     .lists = ZrLists({FirmwareVersionText}),
     .configFlags = kZrProductLX4xxFurther},
    {.vendor = kKorvexVendorID,
     .product = kKorvexLX440ProductID,
     .configFlags = kZrProductLX4xxFixed18},
    {.vendor = kKorvexVendorID,
     .product = kKorvexLX610ProductID,
     .lists = ZrLists({QuarnelBulkInIsocOut}),
     .configFlags = kZrProductLX610,
     .fixedAlternates = kLXBulkInIsocOut(6)},

    // ---- Class-compliant products the device controls know.
    {.vendor = kCadenzaVendorID,
     .product = kCadenzaTypicalProductID,
     .matched = true,
     .controlsLayout = ZrControlsLayout::Typical},
    {.vendor = kCadenzaVendorID,
     .product = kCadenzaSelectorProductID,
     .matched = true,
     .controlsLayout = ZrControlsLayout::InputSelector},
    {.vendor = kCadenzaVendorID,
     .product = kCadenzaSyncProductID,
     .matched = true,
     .controlsLayout = ZrControlsLayout::SyncSources},
    {.vendor = kCadenzaVendorID,
     .product = kCadenzaVendorControlProductID,
     .matched = true,
     .controlsLayout = ZrControlsLayout::VendorControl},
    {.vendor = kCadenzaVendorID,
     .product = kCadenzaInterfaceSelectorProductID,
     .lists = ZrLists({InterfaceSelectorControls}),
     .matched = true,
     .controlsLayout = ZrControlsLayout::InterfaceSelector},
    {.vendor = kCadenzaVendorID,
     .product = kCadenzaMeterProductID,
     .classMeters = ZrClassMeters::TwoChannel,
     .matched = true,
     .controlsLayout = ZrControlsLayout::Meter},
    {.vendor = kOstravVendorID,
     .product = kOstravSixEightProductID,
     .lists = ZrLists({ReselectOutAlternate}),
     .classMeters = ZrClassMeters::SixEight,
     .matched = true},
    {.vendor = kOstravVendorID,
     .product = kOstravSixteenProductID,
     .classMeters = ZrClassMeters::EightSixteen,
     .matched = true},
    {.vendor = kOstravVendorID,
     .product = kOstravSixteenBProductID,
     .classMeters = ZrClassMeters::EightSixteen,
     .matched = true},
    {.vendor = kOstravVendorID,
     .product = kOstravEighteenProductID,
     .classMeters = ZrClassMeters::EightEighteen,
     .matched = true},
    // The Halvard Trunk pair: synthesized fixed alternates, their own
    // start-ups, count defaults, further attempts and final-search starts.
    {.vendor = kTrunkVendorID,
     .product = kTrunkProductID,
     .lists = ZrLists({NeverReEnumerated, HalvardTrunk, HalvardControls}),
     .configFlags = kZrProductTUSB2ch,
     .descriptorQuirks = kQuirkSynthesized,
     .countsRule = R::HighSpeedDefaults,
     .counts = {.ins = 16, .outs = 8, .inBits = 24, .outBits = 24},
     .furtherAttempt = {.rate = 44100, .ins = 8, .outs = 8, .bits = 24},
     .finalSearchStart = {.ins = 16, .outs = 8},
     .fixedAlternates = {.present = true,
                         .outInterface = 1,
                         .outAlternate = 2,
                         .inInterface = 2,
                         .inAlternate = 2,
                         .clearAlternate = 1,
                         .highSpeedChannels = 6,
                         .fullSpeedChannels = 2},
     .matched = true,
     .controlsLayout = ZrControlsLayout::Trunk,
     .matchedAsVendorSpecific = true},
    {.vendor = kTrunkVendorID,
     .product = kTrunk2ProductID,
     .lists = ZrLists({NeverReEnumerated, Trunk2, HalvardControls}),
     .configFlags = kZrProductTUSB2ch,
     .descriptorQuirks = kQuirkSynthesized,
     .countsRule = R::HighSpeedDefaults,
     .counts = {.ins = 16, .outs = 10, .inBits = 24, .outBits = 24},
     .furtherAttempt = {.rate = 88200, .ins = 10, .outs = 10, .bits = 24},
     .finalSearchStart = {.ins = 16, .outs = 10},
     .fixedAlternates = {.present = true,
                         .outInterface = 1,
                         .outAlternate = 2,
                         .inInterface = 2,
                         .inAlternate = 2,
                         .clearAlternate = 1,
                         .highSpeedChannels = 4,
                         .fullSpeedChannels = 2,
                         .secondFormat192 = true},
     .matched = true,
     .controlsLayout = ZrControlsLayout::Trunk},

    // ---- The driver maker's own devices.
    {.vendor = kQuarnelVendorID,
     .product = kQuarnelBulkB01ProductID,
     .lists = ZrLists({QuarnelBulk, FirmwareVersionAlways}),
     .configFlags = kZrProductMerrowBulk},
    {.vendor = kQuarnelVendorID,
     .product = kQuarnelBulkB02ProductID,
     .lists = ZrLists({QuarnelBulk, FirmwareVersionAlways}),
     .configFlags = kZrProductMerrowBulk},
    // The bulk start clears both pipes' stalls before its first transfers.
    {.vendor = kQuarnelVendorID,
     .product = kQuarnelBulkGoProductID,
     .lists = ZrLists({QuarnelBulk, BulkGoClearStall})},
    // 10 outputs through the fifth-lane encoder.
    {.vendor = kQuarnelVendorID,
     .product = kQuarnelKX1ProductID,
     .lists = ZrLists({QuarnelBulk, BulkEncoderKX})},
    {.vendor = kQuarnelVendorID,
     .product = kQuarnelKX2ProductID,
     .lists = ZrLists({QuarnelBulk, BulkEncoderKX})},
    {.vendor = kQuarnelVendorID,
     .product = kQuarnelBulkInIsocOutProductID,
     .lists = ZrLists({QuarnelBulkInIsocOut})},
    {.vendor = kQuarnelVendorID,
     .product = kQuarnelPhonoProductID,
     .lists = ZrLists({QuarnelBulkInIsocOut})},
    {.vendor = kQuarnelVendorID,
     .product = kQuarnelNoDigitalProductID,
     .lists = ZrLists({MakerNoDigital}),
     .configFlags = kZrProductSelectorNonMerrow | kZrProductLock44k},
    // Rate list of its device information in place of the descriptor's; MIDI
    // on interface 3.
    {.vendor = kPellixVendorID,
     .product = kPellixProductID,
     .configFlags = kZrProductPellix | kZrProductSelectorNonMerrow | kZrProductLock44k |
                    kZrProductSelectorRateRead,
     .descriptorQuirks = kQuirkRates32k44k48k | kQuirkMidiOn3},

    // ---- Sorvik: first generation (fixed 48 kHz alternates built by the
    // driver, a channel map) and the second (formats from interrupt packet
    // sizes, five with their own channel pair).
    farlane1(kSorvikFarlane1ProductIDs[0]),
    farlane1(kSorvikFarlane1ProductIDs[1]),
    farlane1(kSorvikFarlane1ProductIDs[2]),
    farlane1(kSorvikFarlane1ProductIDs[3]),
    farlane2(kSorvikFarlane2ProductIDs[0], &kSorvikFarlane2ChannelPairs[0]),
    farlane2(kSorvikFarlane2ProductIDs[1], &kSorvikFarlane2ChannelPairs[1]),
    farlane2(kSorvikFarlane2ProductIDs[2], &kSorvikFarlane2ChannelPairs[2]),
    farlane2(kSorvikFarlane2ProductIDs[3], &kSorvikFarlane2ChannelPairs[3]),
    farlane2(kSorvikFarlane2ProductIDs[4], &kSorvikFarlane2ChannelPairs[4]),
    farlane2(kSorvikFarlane2ProductIDs[5]),
    farlane2(kSorvikFarlane2ProductIDs[6]),

    // ---- Other makers.
    // Streaming on interface 2; SET_INTERFACE(0) on it before binding.
    {.vendor = kBrindleVendorID,
     .product = kBrindleB1ProductID,
     .lists = ZrLists({SetInterfaceBeforeBind}),
     .descriptorQuirks = kQuirkStreamingOn2},
    {.vendor = kBrindleVendorID,
     .product = kBrindleB2ProductID,
     .lists = ZrLists({SetInterfaceBeforeBind}),
     .descriptorQuirks = kQuirkStreamingOn2},
    {.vendor = kBrindleVendorID,
     .product = kBrindleB3ProductID,
     .descriptorQuirks = kQuirkStreamingOn2},
    // The Olvq products: a CPLD byte, their own selector layout; two with
    // the device information's rate list and counts of 2 (4 at high speed).
    {.vendor = kOlvqVendorID,
     .product = kOlvq186ProductID,
     .configFlags = kZrProductOlvq | kZrProductOlvqSelector | kZrProductOlvqCodec,
     .descriptorQuirks = kQuirkRates44k48k,
     .countsRule = R::TwoPlusUSB2,
     .counts = {.inBits = 24, .outBits = 24}},
    {.vendor = kOlvqVendorID,
     .product = kOlvq187ProductID,
     .configFlags = kZrProductOlvq | kZrProductOlvqSelector,
     .descriptorQuirks = kQuirkRates44k48k,
     .countsRule = R::TwoPlusUSB2,
     .counts = {.inBits = 24, .outBits = 24}},
    {.vendor = kOlvqVendorID,
     .product = kOlvq188ProductID,
     .configFlags = kZrProductOlvq | kZrProductOlvqSelector},
    // The Olvq product of the earlier vendor identifier: 8-channel bulk
    // protocol, one of four output pairs chosen by its digital-out selector.
    {.vendor = kBulkSelectorVendorID,
     .product = kBulkSelectorProductID,
     .lists = ZrLists({QuarnelBulk, BulkSelectorEncoder}),
     .configFlags = kZrProductOlvq},
    {.vendor = kTeslinVendorID,
     .product = kTeslinT10ProductID,
     .lists = ZrLists({StartSetCur02FF}),
     .configFlags = kZrProductTUSBMSB},
    {.vendor = kTeslinVendorID,
     .product = kTeslinT11ProductID,
     .lists = ZrLists({ControlSetCurAfterConfig})},
    {.vendor = kTeslinVendorID,
     .product = kTeslinT12ProductID,
     .lists = ZrLists({ControlSetInterfaceAfterConfig})},
    // Every Kestrel device takes the start's SET_CUR 0x02FF; input found by
    // its endpoint on interface 1.
    {.vendor = kKestrelVendorID, .lists = ZrLists({StartSetCur02FF})},
    {.vendor = kKestrelVendorID,
     .product = kKestrelProductID,
     .lists = ZrLists({NeverReEnumerated}),
     .configFlags = kZrProductKestrel,
     .descriptorQuirks = kQuirkInputOn1,
     .countsRule = R::Fixed,
     .counts = {.ins = 2, .outs = 2, .inBits = 24, .outBits = 24}},
    {.vendor = kKestrelVendorID,
     .product = kKestrelK2ProductID,
     .configFlags = kZrProductKestrelLike,
     .descriptorQuirks = kQuirkInputOn1,
     .furtherAttempt = {.rate = 44100, .ins = 8, .outs = 8, .bits = 24},
     .finalSearchStart = {.ins = 16, .outs = 8}},
    {.vendor = kKestrelVendorID,
     .product = kKestrelK3ProductID,
     .configFlags = kZrProductKestrelLike,
     .descriptorQuirks = kQuirkInputOn1,
     .furtherAttempt = {.ins = 2, .outs = 4, .bits = 16}},
    // Raw descriptor fix-ups before parsing.
    {.vendor = kMaravelVendorID,
     .product = kMaravelM1ProductID,
     .lists = ZrLists({NeverReEnumerated}),
     .descriptorQuirks = kQuirkRawByte164},
    {.vendor = kMaravelVendorID,
     .product = kMaravelM2ProductID,
     .lists = ZrLists({AlwaysReEnumerated}),
     .descriptorQuirks = kQuirkRawClassACASAS},
    {.vendor = kMaravelVendorID,
     .product = kMaravelM3ProductID,
     .descriptorQuirks = kQuirkRawClassAS},
    {.vendor = kMaravelVendorID,
     .product = kMaravelM4ProductID,
     .descriptorQuirks = kQuirkRaw24Bits},
    {.vendor = kGarnetoVendorID,
     .product = kGarnetoProductID,
     .lists = ZrLists({ConfigureWaits}),
     .configFlags = kZrProductGarneto,
     .descriptorQuirks = kQuirkOutOn1},
    // Brava: MIDI on alternate 1 of interface 0 without a MIDI interface.
    {.vendor = kBravaVendorID, .lists = ZrLists({BravaMaker})},
    {.vendor = kBravaVendorID,
     .product = kBravaB1ProductID,
     .lists = ZrLists({QuarnelBulk, BulkBravaLayout}),
     .configFlags = kZrProductBrava,
     .descriptorQuirks = kQuirkMidiOn0Alt1},
    {.vendor = kBravaVendorID,
     .product = kBravaB2ProductID,
     .lists = ZrLists({NoFrequencyReading}),
     .descriptorQuirks = kQuirkMidiOn0Alt1},
    {.vendor = kBravaVendorID,
     .product = kBravaB3ProductID,
     .lists = ZrLists({NeverReEnumerated}),
     .descriptorQuirks = kQuirkMidiOn0Alt1},
    // Without the double rates; at release 3.00 isochronous both ways.
    {.vendor = kKsvVendorID,
     .product = kKsv0ProductID,
     .lists = ZrLists({IsocInIsocOutAtRelease}),
     .configFlags = kZrProductKSV0,
     .descriptorQuirks = kQuirkNo88k96k,
     .countsRule = R::Fixed,
     .counts = {.ins = 2, .outs = 2, .inBits = 32, .outBits = 32},
     .isocBothWaysRelease = 0x0300},
    // Corrections after parsing.
    {.vendor = kQuellVendorID,
     .product = kQuellQ8ProductID,
     .descriptorQuirks = kQuirkEightChannels},
    {.vendor = kQuellVendorID,
     .product = kQuellQ16ProductID,
     .descriptorQuirks = kQuirkNo16BitWith24},
    {.vendor = kQuellVendorID,
     .product = kQuellQ3ProductID,
     .descriptorQuirks = kQuirkNoMidiNoMulti},
    {.vendor = kQuellVendorID,
     .product = kQuellQ32ProductID,
     .descriptorQuirks = kQuirkSynthesized | kQuirkSynthesizedTwiceNo32k,
     .fixedAlternates = {.present = true,
                         .outInterface = 1,
                         .outAlternate = 1,
                         .inInterface = 2,
                         .inAlternate = 1,
                         .highSpeedChannels = 2,
                         .fullSpeedChannels = 2}},
    // Chip-based interface with selectable rate sets.
    {.vendor = kVelmarVendorID,
     .product = kVelmarV4ProductID,
     .lists = ZrLists({NeverReEnumerated, StartSetCur0201}),
     .configFlags = kZrProductStreamingSetCur,
     .descriptorQuirks = kQuirkSynthesized | kQuirkXmos,
     .countsRule = R::OutsByRate,
     .fixedAlternates = {.present = true,
                         .outInterface = 1,
                         .outAlternate = 1,
                         .inInterface = 2,
                         .inAlternate = 1,
                         .highSpeedChannels = 4,
                         .fullSpeedChannels = 2,
                         .secondFormat192 = true,
                         .rateSets = true}},
    // MIDI on the interface below the one found, 4-channel input on 10.
    {.vendor = kDarrowVendorID,
     .product = kDarrowD1ProductID,
     .lists = ZrLists({StartSetCur0A00}),
     .configFlags = kZrProductMI4,
     .descriptorQuirks = kQuirkMidiBelow},
    {.vendor = kDarrowVendorID,
     .product = kDarrowD2ProductID,
     .lists = ZrLists({NeverReEnumerated}),
     .descriptorQuirks = kQuirkMidiBelow},
    // Output 2, input 4 (5 by the selector), control 1; a routing value.
    {.vendor = kTolvaneVendorID,
     .product = kTolvaneProductID,
     .lists = ZrLists({Tolvane}),
     .configFlags = kZrProductTolvane,
     .descriptorQuirks = kQuirkLayoutOut2In4},
    {.vendor = kSetFreqVendorID,
     .product = kSetFreqS1ProductID,
     .lists = ZrLists({SetFrequencyRepeats}),
     .configFlags = kZrProductSelectorFree},
    {.vendor = kSetFreqVendorID,
     .product = kSetFreqS2ProductID,
     .lists = ZrLists({SetFrequencyRepeats})},
    {.vendor = kPelgraneVendorID,
     .product = kPelgranePicProductID,
     .lists = ZrLists({PicCommands})},
    {.vendor = kPelgraneVendorID,
     .product = kPelgraneCountsProductID,
     .lists = ZrLists({FirmwareChannelCounts})},
    {.vendor = kPelgraneVendorID,
     .product = kPelgraneStereo16ProductID,
     .lists = ZrLists({Stereo16Only})},
    {.vendor = kHarlowVendorID,
     .product = kHarlowExactClockProductID,
     .lists = ZrLists({ExactClock})},
    {.vendor = kHarlowVendorID,
     .product = kHarlowStrictInputH2ProductID,
     .lists = ZrLists({InputErrorsBreak})},
    {.vendor = kHarlowVendorID,
     .product = kHarlowStrictInputH3ProductID,
     .lists = ZrLists({InputErrorsBreak})},
};

// Returned by reference for any vendor and product pair without an exact row. It lives at
// namespace scope so that the reference, and the row pointer kept in ZrDeviceTraits, stay valid.
// Every field is its default.
constexpr ZrProductRow kUnlistedRow{};

// Copies a C string into a caller's buffer, which must hold at least 256 bytes: at most 255
// characters are copied and byte 255 is always written. A 300-character source is cut to its first
// 255 characters; a 10-character one is copied whole, and strncpy fills the rest of the first 255
// bytes with zeros.
void copyBounded(char* dst, const char* src) {
    std::strncpy(dst, src, 255);
    // strncpy leaves the result unterminated when the source has 255 or more characters, so the
    // last byte is terminated here.
    dst[255] = 0;
}

} // namespace

// Exposes the whole table in its written order, vendor-wide rows included. The span refers to the
// constant array, so it never dangles.
std::span<const ZrProductRow> ZrProductRows() {
    return kProductRows;
}

// Finds the row that names this exact product; a vendor-wide row never counts as a match here.
const ZrProductRow& ZrProductRowFor(uint16_t vendor, uint16_t product) {
    for (const ZrProductRow& row : kProductRows)
        if (row.vendor == vendor && row.product == product && product != kZrAnyProduct) return row;
    return kUnlistedRow;
}

uint64_t ZrProductListsFor(uint16_t vendor, uint16_t product) {
    // Unlike ZrProductRowFor, this scan does not stop at the first match: it ORs the lists of the
    // exact row and of every vendor-wide row of the vendor. For kKestrelProductID, the vendor-wide
    // Kestrel row contributes StartSetCur02FF and the exact row contributes NeverReEnumerated, so
    // the result holds both. An unlisted Korvex product still gets KorvexInterfaces; a vendor with
    // no rows at all gives 0.
    uint64_t lists = 0;
    for (const ZrProductRow& row : kProductRows)
        if (row.vendor == vendor && (row.product == product || row.product == kZrAnyProduct))
            lists |= row.lists;
    return lists;
}

bool ZrIsListedProduct(ZrProductList list, uint16_t vendor, uint16_t product) {
    // The list's enumerator value serves as a bit index into the combined mask, so membership may
    // come from a vendor-wide row alone. For example, every Brava product tests true for
    // BravaMaker, including one the table does not name.
    return (ZrProductListsFor(vendor, product) >> unsigned(list)) & 1;
}

uint32_t ZrConfigProductFlagsFor(uint16_t vendor, uint16_t product) {
    // Reads only the exact row, so configuration flags are never inherited from a vendor-wide row;
    // a product without an exact row gets the unlisted row's default flags.
    return ZrProductRowFor(vendor, product).configFlags;
}

void driverOverwriteProductVendorStrings(char* vendorString, char* productString, uint16_t vendor,
                                         uint16_t product) {
    // Nothing is written unless both buffers are given. Each must be a writable buffer of at least
    // 256 bytes, because copyBounded writes byte 255.
    if (!vendorString || !productString) return;
    // Empty strings get generic names before the lookup, so an unlisted device with blank strings
    // still ends up named.
    if (vendorString[0] == 0) copyBounded(vendorString, "Unknown vendor");
    if (productString[0] == 0) copyBounded(productString, "USB Device");
    const ZrProductRow& row = ZrProductRowFor(vendor, product);
    // Only a row that names a product overrides anything, and among these rows only the HX-5100
    // does. For every other device, the strings the device reported, or the generic ones above,
    // stay as they are.
    if (!row.productName) return;
    // A listed product name replaces the device's string even when that string was not empty; for
    // the HX-5100 the strings become "HX-5100" and "Korvex" whatever the device reported.
    copyBounded(productString, row.productName);
    // The vendor string is replaced only together with a product name, so a row with a vendor name
    // but no product name changes nothing.
    if (row.vendorName) copyBounded(vendorString, row.vendorName);
}

ZrDeviceTraits ZrReadDeviceTraits(uint16_t vendor, uint16_t product, uint16_t release) {
    // Configuration flags and descriptor quirks come from the exact row only, while the lists come
    // from the union that includes vendor-wide rows; a row's descriptor quirks never spread to the
    // vendor's other products.
    const ZrProductRow& row = ZrProductRowFor(vendor, product);
    ZrDeviceTraits t;
    t.products = row.configFlags;
    // For the HX-5100 this gives KorvexInterfaces from the vendor-wide Korvex row, plus its own
    // FirmwareVersionText, MixerModeFirst, KorvexFamily and Korvex192.
    t.lists = ZrProductListsFor(vendor, product);
    t.descriptorQuirks = row.descriptorQuirks;
    t.release = release;
    // The pointer refers either to the table or to the unlisted row, both of static storage.
    // Holders of the traits can therefore read the row's remaining fields, such as counts and
    // fixed alternates, for as long as the driver is loaded.
    t.row = &row;
    return t;
}
