// The family record the latency rules read. The device logic (descriptor
// patch, firmware check, state-change handler, routing and hog id) is the
// shared unit's, which the device carries.
#include <cstring>

#include "abi/DeviceFamilies.h"
#include "device/ZrOSXDevice.h"

// A device has routing when the kernel's conversions read the routing words
// of its settings: the LX150's and LX610's, and those of any product whose
// features name the LX150's encoders.
bool ZrOSXDevice::hasRouting() const {
    const APIDeviceInfo& info = *mDeviceInfoRecord;
    return isDevice(kKorvexVendorID, kKorvexLX150ProductID) ||
           isDevice(kKorvexVendorID, kKorvexLX610ProductID) ||
           (info.mFeatures.mLoaded && info.mFeatures.mFlags[eSpecFeature_LX150Encoders]);
}

ZrDeviceFamily ZrOSXDevice::family() const {
    ZrDeviceFamily f;
    const bool usb2 = isUSB2Device();
    f.merrowCompatible = isMerrowCompatible();
    f.mrw30Compatible = isMRW30Compatible();
    f.quarnelBulk = isQuarnelBulkDevice(usb2);
    f.quarnelBulkInIsocOut = isQuarnelBulkInIsocOutDevice(usb2);
    f.sorvikFarlane1 = isSorvikFarlane1();
    f.sorvikFarlane2 = isSorvikFarlane2();
    const APIDeviceInfo& info = *mDeviceInfoRecord;
    f.hx5100Range =
        DeviceFamilies::contains(DeviceFamilies::kMixerMode, info.mVendor, info.mProduct);
    f.otherVendorListed =
        DeviceFamilies::contains(DeviceFamilies::kCoreAudioSuffix, info.mVendor, info.mProduct);
    // The second generation's listed products and their input extra.
    static const uint16_t kSorvik2Listed[] = {10, 12, 14, 16};
    static const uint32_t kSorvik2Extra[] = {15, 48, 52, 79};
    for (size_t i = 0; i < 4; ++i)
        if (isDevice(kSorvikVendorID, kSorvik2Listed[i])) f.sorvik2InputExtra = kSorvik2Extra[i];
    return f;
}

// ---- Latencies: the rules by family, rate and frame size.
ZrLatencies computeLatencies(const ZrDeviceFamily& f, uint32_t rate, uint32_t frameSize,
                             bool highSpeed) {
    const int64_t R = timingRate(rate);
    const int64_t F = frameSize;
    const int64_t k = f.quarnelBulk && R < 88200 ? 3 : 4;
    int64_t L = R * (k + F / 64 + (f.mrw30Compatible ? 4 : 0)) / 1000;
    int64_t W = L + 2 * F;
    int64_t I = 150;
    if (f.mrw30Compatible)
        I = R * 3 / 1000;
    else if (f.quarnelBulk || f.quarnelBulkInIsocOut)
        I = 68;
    else if (f.merrowCompatible)
        I = highSpeed ? R / 4000 + 119 : 119;
    if (f.quarnelBulk) L -= 24;
    if (!f.quarnelBulkInIsocOut && !f.merrowCompatible)
        L += (R - 60000) / 500; // signed: truncates toward zero below 60 kHz
    const int64_t X = f.hx5100Range ? 150 : 0;
    const int64_t r = R / 1000;
    if (f.hx5100Range || f.sorvikFarlane1) {
        W += r;
        L += r;
    } else if (f.sorvikFarlane2) {
        W += 15 * r;
        L += 15 * r;
    } else if (f.otherVendorListed) {
        const int64_t extra = F < 128 ? 2 * r : r;
        W += extra;
        L += extra;
    }
    if (f.sorvikFarlane1) {
        L = F >= 1024  ? F + 523
            : F >= 512 ? F + 651
            : F >= 256 ? F + 715
            : F >= 128 ? F + 747
                       : F + 763;
        if (F < 64) L += 2;
        W += 48;
        L -= 91;
        I = 91;
    } else {
        L += X / 2;
        I += X / 2;
    }
    if (f.sorvikFarlane2) {
        int64_t G = F >= 1024  ? F + 206
                    : F >= 512 ? F + 334
                    : F >= 256 ? F + 398
                    : F >= 128 ? F + 430
                               : F + 446;
        if (F < 64) G += 2;
        L = G - 35;
        W -= 604;
        I = 35 + f.sorvik2InputExtra;
    }
    // The kernel's isochronous input comes in blocks of 4 ms. When a cycle
    // takes a block, the kernel's output may already run 4 ms past the
    // block's end (the packets due up to two bus frames on, the block's end
    // a bus frame old), and it mixes a bus frame more while the cycle works
    // through the block: a buffer read at a block's first frame must be
    // written 9 ms of frames on or more, or the kernel mixes its place
    // before it is written. The rules give less with the smallest buffers
    // (1,280 frames at 192 kHz and 64, where a tenth of the output was
    // lost); the shortfall goes to the write-ahead and to the output
    // latency alike, so the latency still says when the output is heard.
    const int64_t floor = R * 9 / 1000;
    if (W < floor) {
        L += floor - W;
        W = floor;
    }
    return {I, L, W};
}
