// Channel names and Sorvik channel packing. Names come from the kernel
// service's "QnSpecific" properties when it publishes them, else from the
// built-in rules. First-generation Sorvik devices carry only the channels
// their channel map marks in use, packed together on the wire: the audio
// thread packs output and unpacks input around the IO procedures.
#include "device/QnAudioPluginClassCommons.h"

#include <array>
#include <bit>
#include <cstdio>
#include <cstring>
#include <utility>

#include "abi/DeviceFamilies.h"
#include "abi/ProductIdentities.h"
#include "device/QnAudioPluginClassCommons_Requests.h"
#include "device/SorvikPacking.h"

namespace {

// Selectors for dispatch(), which writes them into the first four payload bytes; both replies are
// then copied out of reply.unionBytes() as raw bytes.
constexpr uint32_t kGetSorvikChannelMap = 65;
constexpr uint32_t kGetSorvikConfigAndMap = 69;
// Every loop over the 16-slot usage arrays also stops at this bound, so channels past it count as
// unused.
constexpr uint32_t kUsageEntries = QN_Sorvik_ChannelMap::kUsageEntries;

// One device's fixed names, matched by vendor and product; the arrays never hold element 0, which
// builtInChannelName names before it reads any table.
struct NameTable {
    uint16_t vendor;
    uint16_t product;
    const char* const* inputs; // element n at index n - 1
    uint32_t inputCount;
    const char* const* outputs;
    uint32_t outputCount;
};

constexpr const char* kHX5100In[] = {"Analog 1", "Analog 2", "Digital 1", "Digital 2"};
constexpr const char* kHX5100Out[] = {"Computer 1", "Computer 2", "Computer 3", "Computer 4"};
constexpr const char* kSorvikIn[] = {"Main L", "Main R", "Track1",  "Track2",
                                     "Track3", "Track4", "Input L", "Input R"};
constexpr const char* kSorvikOut[] = {"Main L", "Main R", "Track1", "Track2", "Track3", "Track4"};
constexpr const char* kSorvik8In[] = {"Main L", "Main R", "BD 1",      "SD 2",       "RS/CP 3/4",
                                      "BT 5",   "LT 6",   "MT/HT 7/8", "CH/OH 9/10", "CY/CB 11/12"};
constexpr const char* kSorvik8Out[] = {"Main L", "Main R",    "Main FX L",  "Main FX R",
                                       "BD 1",   "SD 2",      "RS/CP 3/4",  "BT 5",
                                       "LT 6",   "MT/HT 7/8", "CH/OH 9/10", "CY/CB 11/12"};
constexpr const char* kMixerIn[] = {"MAS-L", "MAS-R", "AUX", "MON"};
constexpr const char* kMixerOut[] = {"USB 1", "USB 2", "USB 3", "USB 4"};

// Takes both counts from the array lengths, so a table's counts always agree with its arrays; e.g.
// kSorvik8Out gives outputCount 12.
template <size_t I, size_t O>
constexpr NameTable table(uint16_t vendor, uint16_t product, const char* const (&in)[I],
                          const char* const (&out)[O]) {
    return {vendor, product, in, uint32_t(I), out, uint32_t(O)};
}

// builtInChannelName searches these in order. The first entry that matches the device and whose
// count for that direction covers the element wins, so a matching table that is too short falls
// through to later entries and then to the generic name. Products 4 and 6 share one pair of
// arrays.
const NameTable kNameTables[] = {
    table(kKorvexVendorID, kKorvexHX5100ProductID, kHX5100In, kHX5100Out),
    table(kSorvikVendorID, 4, kSorvikIn, kSorvikOut),
    table(kSorvikVendorID, 6, kSorvikIn, kSorvikOut),
    table(kSorvikVendorID, 8, kSorvik8In, kSorvik8Out),
    table(DeviceFamilies::kFourChannelMixer[0].vendor, DeviceFamilies::kFourChannelMixer[0].product,
          kMixerIn, kMixerOut),
};

// Created under the Create rule, so the caller owns the result; every text passed here is an ASCII
// literal or a formatted number.
CFStringRef makeName(const char* text) {
    return CFStringCreateWithCString(nullptr, text, kCFStringEncodingASCII);
}

// Rule 1: the published array's entry, retained; null when the properties
// give none for the element (or give something that is not a string).
CFStringRef publishedName(CFDictionaryRef properties, bool isInput, uint32_t element) {
    if (!properties) return nullptr;
    CFTypeRef specific = CFDictionaryGetValue(properties, CFSTR("QnSpecific"));
    if (!specific || CFGetTypeID(specific) != CFDictionaryGetTypeID()) return nullptr;
    // Inputs and outputs use separate arrays, each indexed directly by element, so index 0 holds
    // the master's published name.
    CFTypeRef names = CFDictionaryGetValue(
        CFDictionaryRef(specific), isInput ? CFSTR("kInChannelNames") : CFSTR("kOutChannelNames"));
    if (!names || CFGetTypeID(names) != CFArrayGetTypeID()) return nullptr;
    if (CFIndex(element) >= CFArrayGetCount(CFArrayRef(names))) return nullptr;
    CFTypeRef entry = CFArrayGetValueAtIndex(CFArrayRef(names), CFIndex(element));
    if (!entry || CFGetTypeID(entry) != CFStringGetTypeID()) return nullptr;
    return CFStringRef(CFRetain(entry));
}

// The indices of the channels in use, in channel order.
uint32_t usedChannels(const bool usage[16], uint32_t channels, uint32_t used[16]) {
    // Example: 6 channels with usage true at 0, 1 and 4 fill used with 0, 1, 4 and return 3. Those
    // entries stay in increasing order, which packSorvikOutput relies on.
    uint32_t count = 0;
    for (uint32_t c = 0; c < channels && c < kUsageEntries; ++c)
        if (usage[c]) used[count++] = c;
    return count;
}

} // namespace

// A published name wins over the built-in one. The copied property dictionary is released on both
// paths, while the returned name is either retained by publishedName or newly created, so the
// caller owns the result.
CFStringRef QnAudioPluginClassCommons::getChannelName(bool isInput, uint32_t element) {
    CFDictionaryRef properties = mHost.hostCopyServiceProperties();
    CFStringRef published = publishedName(properties, isInput, element);
    if (properties) CFRelease(properties);
    return published ? published : builtInChannelName(isInput, element);
}

CFStringRef QnAudioPluginClassCommons::builtInChannelName(bool isInput, uint32_t element) const {
    // Element 0 is the master for every device, whether or not it has a table.
    if (element == 0) return makeName(isInput ? "Master IN" : "Master OUT");
    for (const NameTable& t : kNameTables) {
        if (!isDevice(t.vendor, t.product)) continue;
        const uint32_t count = isInput ? t.inputCount : t.outputCount;
        // Element is at least 1 here, so element - 1 cannot wrap; e.g. output element 3 on product
        // 8 reads kSorvik8Out[2], "Main FX L".
        if (element <= count) return makeName((isInput ? t.inputs : t.outputs)[element - 1]);
    }
    // Used for devices with no table, or for elements past the end of their table: input 5 becomes
    // "IN 5". 32 bytes hold the prefix plus any int value.
    char text[32];
    std::snprintf(text, sizeof text, isInput ? "IN %d" : "OUT %d", int(element));
    return makeName(text);
}

// ---- Packing

void QnAudioPluginClassCommons::packSorvikOutput(void* samples, uint32_t channels, uint32_t frames,
                                                 const bool usage[16], uint32_t sampleBytes) {
    // 32-bit samples go to the shared packer; every other width is packed here, byte by byte.
    if (sampleBytes == 4)
        return sorvikpacking::pack(static_cast<int32_t*>(samples), channels, frames, usage);
    uint32_t used[16];
    const uint32_t count = usedChannels(usage, channels, used);
    const size_t stride = size_t(channels) * sampleBytes;
    auto* frame = static_cast<uint8_t*>(samples);
    // Within each frame, the used channels move down to the front in channel order and the
    // remaining slots are zeroed. For example, 4 channels of 3 bytes with usage at 0 and 2 move
    // slot 2 into slot 1 and zero slots 2 and 3. This works in place because used[k] >= k, so each
    // source slot is read before any later step writes over it.
    for (uint32_t f = 0; f < frames; ++f, frame += stride) {
        for (uint32_t k = 0; k < count; ++k)
            std::memmove(frame + k * sampleBytes, frame + used[k] * sampleBytes, sampleBytes);
        std::memset(frame + count * sampleBytes, 0, (channels - count) * sampleBytes);
    }
}

// Input only goes through the shared unpacker, which takes 32-bit samples.
void QnAudioPluginClassCommons::unpackSorvikInput(int32_t* samples, uint32_t channels,
                                                  uint32_t frames, const bool usage[16]) {
    sorvikpacking::unpack(samples, channels, frames, usage);
}

// ---- Description and maps

void QnAudioPluginClassCommons::patchDescriptor() {
    // Only first-generation Sorvik descriptors are rewritten.
    if (!isSorvikFarlane1()) return;
    // Both directions default to 2 channels. A device listed in both families ends up with the
    // later ten-in, twelve-out counts.
    uint8_t in = 2, out = 2;
    if (DeviceFamilies::contains(DeviceFamilies::kSorvikEightInSixOut, vendor(), product()))
        in = 8, out = 6;
    if (DeviceFamilies::contains(DeviceFamilies::kSorvikTenInTwelveOut, vendor(), product()))
        in = 10, out = 12;
    // Ensures at least one configuration with two interfaces. Interface 0 carries the input count
    // and interface 1 the output count, each with a 16-bit alternate 0 and a 24-bit alternate 1.
    APIConfigInfo& config = mInfo.mConfigurations[0];
    if (config.mNumInterfaces < 2) config.mNumInterfaces = 2;
    if (mInfo.mNumConfigurations < 1) mInfo.mNumConfigurations = 1;
    for (int block = 0; block < 2; ++block) {
        APIInterfaceInfo& iface = config.mInterfaces[block];
        iface.mNumAlternates = 2;
        for (int a = 0; a < 2; ++a) {
            iface.mAlternates[a].mStreaming.mBitResolution = a == 0 ? 16 : 24;
            iface.mAlternates[a].mStreaming.setChannels(block == 0 ? in : out);
        }
    }
}

// Input k goes to bit k and output k to bit 16 + k, so one release store publishes both lists
// together; e.g. input 0 plus output 1 gives 0x00020001.
void QnAudioPluginClassCommons::storeUsage(const bool inputs[16], const bool outputs[16]) {
    uint32_t bits = 0;
    for (uint32_t k = 0; k < kUsageEntries; ++k)
        bits |= (inputs[k] ? 1u << k : 0) | (outputs[k] ? 1u << (16 + k) : 0);
    mSorvikUsage.store(bits, std::memory_order_release);
}

void QnAudioPluginClassCommons::getSorvikUsage(bool inputs[16], bool outputs[16]) const {
    // Pairs with storeUsage's release store, so a reader gets both lists from the same stored map,
    // never inputs from one and outputs from another.
    const uint32_t bits = mSorvikUsage.load(std::memory_order_acquire);
    for (uint32_t k = 0; k < kUsageEntries; ++k) {
        inputs[k] = bits >> k & 1;
        outputs[k] = bits >> (16 + k) & 1;
    }
}

// If the dispatch fails, the usage stored earlier stays in effect.
void QnAudioPluginClassCommons::updateSorvikChannelMap() {
    if (!isSorvikFarlane1()) return;
    Reply reply;
    if (!dispatch(kGetSorvikChannelMap, reply)) return;
    QN_Sorvik_ChannelMap map;
    std::memcpy(&map, reply.unionBytes(), sizeof map);
    bool inputs[16], outputs[16];
    map.getUsageList(inputs, outputs, vendor(), product());
    storeUsage(inputs, outputs);
}

void QnAudioPluginClassCommons::updateSorvikConfigAndMap() {
    if (!isSorvikFarlane1()) return;
    Reply reply;
    if (!dispatch(kGetSorvikConfigAndMap, reply)) return;
    // Unlike updateSorvikChannelMap, the whole reply is kept in the member; usage is then read
    // from the map inside it.
    std::memcpy(&mSorvikConfigAndMap, reply.unionBytes(), sizeof mSorvikConfigAndMap);
    bool inputs[16], outputs[16];
    mSorvikConfigAndMap.cMap.getUsageList(inputs, outputs, vendor(), product());
    storeUsage(inputs, outputs);
}
