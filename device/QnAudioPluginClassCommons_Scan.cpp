// The user-space scan of the device description: which alternate setting of
// a configuration carries a format in one direction. The description comes
// from another process, so every count is capped.
#include <algorithm>

#include "abi/DeviceFamilies.h"
#include "device/QnAudioPluginClassCommons.h"

using namespace DeviceFamilies;

namespace {

// True when the vendor and product pair is listed, or when loaded per-device features set the bulk
// flag; the flag is read only once mLoaded is set.
bool isListedBulk(const APIDeviceInfo& info) {
    if (contains(kQuarnelBulk, info.mVendor, info.mProduct)) return true;
    return info.mFeatures.mLoaded && info.mFeatures.hasFlag(eSpecFeature_QuarnelBulk);
}

// -1: the setting does not carry the direction (rules 1 to 3 decide by the
// setting alone), 0: this endpoint does not, 1: it does.
int fixedLayout(const APIDeviceInfo& info, const APIInterfaceInfo& iface,
                const APIInterfaceAlternateInfo& alt, bool isOutput) {
    // Loaded features take precedence over both family tables. With mOutInterface 2 and
    // mOutAlternate 1, an output query gives 1 only for interface 2 alternate 1 and 0 elsewhere,
    // so no endpoint is examined.
    const APISpecificFeatures& f = info.mFeatures;
    if (f.mLoaded)
        return isOutput ? iface.mInterfaceNumber == f.mOutInterface &&
                              alt.mAlternateSetting == f.mOutAlternate
                        : iface.mInterfaceNumber == f.mInInterface &&
                              alt.mAlternateSetting == f.mInAlternate;
    // Output on interface 0, input on interface 1, both on alternate setting 1.
    if (contains(kInterfaceZeroOneGroup, info.mVendor, info.mProduct, info.mRelease))
        return iface.mInterfaceNumber == (isOutput ? 0 : 1) && alt.mAlternateSetting == 1;
    // Output needs interface 1 (1 + 1 == 2) and input interface 2 (2 + 0 == 2), both on alternate
    // setting 2.
    if (contains(kHX5100Group, info.mVendor, info.mProduct, info.mRelease))
        return iface.mInterfaceNumber + (isOutput ? 1 : 0) == 2 && alt.mAlternateSetting == 2;
    return -1;
}

bool endpointMatches(const APIDeviceInfo& info, const APIInterfaceInfo& iface,
                     const APIEndpointInfo& ep, bool isOutput) {
    // Per the USB descriptor layout, the low 11 bits of wMaxPacketSize give the packet size
    // (0x1400 gives 1024) and bit 7 of bEndpointAddress marks an IN endpoint.
    unsigned packet = ep.wMaxPacketSize & 0x7FF;
    bool in = (ep.bEndpointAddress & 0x80) != 0;
    // Listed bulk devices take input only on interface number 1; elsewhere the size is forced to 0
    // so the check below rejects it.
    if (!isOutput && iface.mInterfaceNumber != 1 && isListedBulk(info)) packet = 0;
    if (packet < 4) return false;
    return isOutput ? !in : in;
}

// Whether the setting carries the direction on one of its endpoints.
bool carries(const APIDeviceInfo& info, const APIInterfaceInfo& iface,
             const APIInterfaceAlternateInfo& alt, bool isOutput) {
    unsigned endpoints = alt.mNumEndpoints < 4 ? alt.mNumEndpoints : 4;
    int layout = fixedLayout(info, iface, alt, isOutput);
    // A fixed layout answers only inside the loop, so a setting with no endpoints never carries
    // even when the layout says 1.
    for (unsigned e = 0; e < endpoints; ++e)
        if (layout >= 0 ? layout == 1 : endpointMatches(info, iface, alt.mEndpoints[e], isOutput))
            return true;
    return false;
}

// stable_sort in the constructor and lower_bound in found must share this ordering for the lookup
// to work.
bool byChannelsAndBits(const APIStreamingInfo* a, const APIStreamingInfo* b) {
    return a->mChannels != b->mChannels ? a->mChannels < b->mChannels
                                        : a->mBitResolution < b->mBitResolution;
}

} // namespace

// Keeps a pointer to the streaming info of each carrying setting plus a 256-bit set of channel
// counts, so found need not rescan. The pointers refer into info, which must outlive the index.
QnAudioPluginClassCommons::FormatIndex::FormatIndex(const APIDeviceInfo& info,
                                                    uint32_t configuration, bool isOutput) {
    unsigned configs = info.mNumConfigurations < 4 ? info.mNumConfigurations : 4;
    // An out-of-range configuration leaves the index empty; found then returns false.
    if (configuration >= configs) return;
    const APIConfigInfo& config = info.mConfigurations[configuration];
    unsigned interfaces = config.mNumInterfaces < 16 ? config.mNumInterfaces : 16;
    for (unsigned i = 0; i < interfaces; ++i) {
        const APIInterfaceInfo& iface = config.mInterfaces[i];
        unsigned alternates = iface.mNumAlternates < 16 ? iface.mNumAlternates : 16;
        for (unsigned a = 0; a < alternates; ++a)
            if (carries(info, iface, iface.mAlternates[a], isOutput)) {
                const APIStreamingInfo& format = iface.mAlternates[a].mStreaming;
                mCarriers[mCount++] = &format;
                // For example, 66 channels sets bit 2 of mChannels[1].
                mChannels[format.mChannels / 64] |= uint64_t(1) << (format.mChannels % 64);
            }
    }
    // Equal keys keep scan order, so found tries them in the order scanAPIDeviceInfo would meet
    // them.
    std::stable_sort(mCarriers, mCarriers + mCount, byChannelsAndBits);
}

// The bitmap rejects an absent count at once; otherwise lower_bound finds the first carrier with
// the same channels and bits, and the loop asks each equal entry whether it takes the rate. A
// 2-channel query checks bit 2 of mChannels[0].
bool QnAudioPluginClassCommons::FormatIndex::found(uint32_t rate, uint32_t resolution,
                                                   uint32_t channels, bool discreteOnly) const {
    // Never narrowed, as in the scan.
    if (resolution > 255 || channels > 255) return false;
    if (!(mChannels[channels / 64] >> (channels % 64) & 1)) return false;
    APIStreamingInfo key{};
    key.mChannels = uint8_t(channels);
    key.mBitResolution = uint8_t(resolution);
    const auto* end = mCarriers + mCount;
    for (const auto* c = std::lower_bound(mCarriers, end, &key, byChannelsAndBits);
         c != end && !byChannelsAndBits(&key, *c); ++c)
        if ((*c)->can(uint8_t(channels), uint8_t(resolution), rate, discreteOnly)) return true;
    return false;
}

APIDeviceInfoScanResult
QnAudioPluginClassCommons::scanAPIDeviceInfo(const APIDeviceInfo& info, uint32_t configuration,
                                             uint32_t rate, uint32_t resolution, uint32_t channels,
                                             bool discreteOnly, bool isOutput) {
    // The request is echoed back even when nothing matches; mFound stays 0.
    APIDeviceInfoScanResult result{};
    result.mRate = rate;
    result.mBits = uint8_t(resolution);
    result.mChannels = uint8_t(channels);
    // Never narrowed: 258 channels must not match stereo.
    if (resolution > 255 || channels > 255) return result;
    unsigned configs = info.mNumConfigurations < 4 ? info.mNumConfigurations : 4;
    if (configuration >= configs) return result;
    const APIConfigInfo& config = info.mConfigurations[configuration];
    unsigned interfaces = config.mNumInterfaces < 16 ? config.mNumInterfaces : 16;
    for (unsigned i = 0; i < interfaces; ++i) {
        const APIInterfaceInfo& iface = config.mInterfaces[i];
        unsigned alternates = iface.mNumAlternates < 16 ? iface.mNumAlternates : 16;
        for (unsigned a = 0; a < alternates; ++a) {
            const APIInterfaceAlternateInfo& alt = iface.mAlternates[a];
            if (!alt.mStreaming.can(uint8_t(channels), uint8_t(resolution), rate, discreteOnly))
                continue;
            unsigned endpoints = alt.mNumEndpoints < 4 ? alt.mNumEndpoints : 4;
            int layout = fixedLayout(info, iface, alt, isOutput);
            for (unsigned e = 0; e < endpoints; ++e) {
                bool match = layout >= 0
                                 ? layout == 1
                                 : endpointMatches(info, iface, alt.mEndpoints[e], isOutput);
                if (!match) continue;
                // First match wins; the result holds array positions i and a, not mInterfaceNumber
                // or mAlternateSetting.
                result.mFound = 1;
                result.mConfiguration = uint16_t(configuration);
                result.mInterface = uint16_t(i);
                result.mAlternate = uint16_t(a);
                return result;
            }
        }
    }
    return result;
}
