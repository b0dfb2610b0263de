// Device families, the specific-features record and the driver-area words.
#include "abi/DeviceFamilies.h"
#include "abi/VIDPID.h"
#include "device/ProcessNames.h"
#include "device/QnAudioPluginClassCommons.h"
#include "platform/base/HXLog.h"

#include <syslog.h>

#include <cstring>

using namespace DeviceFamilies;

namespace {

// Index into mInfo.mFeatures.mFlags that isOutputOnly tests; setSpecFeature ignores any index at
// or above kSpecFeatureFlagCount.
constexpr unsigned kSpecFeatureOutputOnly = 10;
constexpr unsigned kSpecFeatureAC3 = 15;

// Builds a temporary key from the C string and releases it before returning; the value is not
// retained, so it is valid only while dict is.
CFTypeRef valueForKey(CFDictionaryRef dict, const char* key) {
    CFStringRef k = CFStringCreateWithCString(nullptr, key, kCFStringEncodingUTF8);
    CFTypeRef v = CFDictionaryGetValue(dict, k);
    CFRelease(k);
    return v;
}

} // namespace

// Only references are kept, so host and info must outlive this object.
QnAudioPluginClassCommons::QnAudioPluginClassCommons(QnAudioPluginHost& host, APIDeviceInfo& info)
    : mHost(host), mInfo(info) {}

const char* QnAudioPluginClassCommons::getIDRoot() {
    return ::getIDRoot();
}

void QnAudioPluginClassCommons::setupSpecificFeatures() {
    // Every value borrowed from props below is used before props is released at the end of the
    // method.
    CFDictionaryRef props = mHost.hostCopyServiceProperties();
    CFTypeRef specific = props ? valueForKey(props, "QnSpecific") : nullptr;
    if (specific && CFGetTypeID(specific) == CFDictionaryGetTypeID()) {
        CFDictionaryRef dict = static_cast<CFDictionaryRef>(specific);
        CFTypeRef data = valueForKey(dict, "kConfigurationData");
        // A short record would leave the rest of the features undefined.
        if (data && CFGetTypeID(data) == CFDataGetTypeID() &&
            CFDataGetLength(static_cast<CFDataRef>(data)) >= CFIndex(sizeof(APISpecificFeatures))) {
            // Copies exactly one record, so extra bytes are ignored; mLoaded is set after the copy
            // because the copy overwrites that field too.
            std::memcpy(&mInfo.mFeatures, CFDataGetBytePtr(static_cast<CFDataRef>(data)),
                        sizeof(APISpecificFeatures));
            mInfo.mFeatures.mLoaded = 1;
        }
        CFTypeRef low = valueForKey(dict, "kLowBuffFWVersion");
        // When the key is missing or is not a number that converts to SInt32, mLowBuffFWVersion
        // keeps its previous value.
        SInt32 version = 0;
        if (low && CFGetTypeID(low) == CFNumberGetTypeID() &&
            CFNumberGetValue(static_cast<CFNumberRef>(low), kCFNumberSInt32Type, &version)) {
            syslog(LOG_NOTICE, "setupSpecificFeatures found kLowBuffFWVersion=%08X\n",
                   unsigned(version));
            mLowBuffFWVersion = uint32_t(version);
        }
    }
    if (props) CFRelease(props);
    // These two flags are set whether or not a record was loaded, and after the copy, so the copy
    // cannot clear them.
    setSpecFeature(eSpecFeature_Can192);
    setSpecFeature(eSpecFeature_SetFreqOnOutPipe);
}

void QnAudioPluginClassCommons::setSpecFeature(unsigned feature) {
    // An index out of range is ignored rather than written past the flag array.
    if (feature < kSpecFeatureFlagCount) mInfo.mFeatures.mFlags[feature] = 1;
}

bool QnAudioPluginClassCommons::isMerrowCompatible() const {
    // Without a valid record the device counts as compatible; isAC3compatible does the reverse and
    // answers false.
    return !featuresValid() || mInfo.mFeatures.hasFlag(eSpecFeature_MerrowCompatible);
}

bool QnAudioPluginClassCommons::isMRW192Compatible() const {
    return !featuresValid() || mInfo.mFeatures.hasFlag(eSpecFeature_MRW192Compatible);
}

bool QnAudioPluginClassCommons::isMRW30Compatible() const {
    // Decided by the vendor/product table alone; the feature record is not consulted.
    return contains(kMRW30, vendor(), product());
}

bool QnAudioPluginClassCommons::isAC3compatible() const {
    return featuresValid() && mInfo.mFeatures.hasFlag(kSpecFeatureAC3);
}

bool QnAudioPluginClassCommons::isQuarnelBulkDevice(bool usb2) const {
    // A listed device is bulk exactly when usb2 is true; an unlisted one needs a valid record
    // carrying the flag.
    if (contains(kQuarnelBulk, vendor(), product())) return usb2;
    return featuresValid() && usb2 && mInfo.mFeatures.hasFlag(eSpecFeature_QuarnelBulk);
}

bool QnAudioPluginClassCommons::isQuarnelBulkInIsocOutDevice(bool usb2) const {
    // The precedence is the reverse of isQuarnelBulkDevice: a valid record decides, and the table
    // is used only when there is none.
    if (featuresValid()) return usb2 && mInfo.mFeatures.hasFlag(eSpecFeature_QuarnelBulkInIsocOut);
    return contains(kQuarnelBulkInIsocOut, vendor(), product()) && usb2;
}

bool QnAudioPluginClassCommons::isSorvikFarlane1() const {
    return DeviceFamilies::isSorvikFarlane1(vendor(), product());
}
bool QnAudioPluginClassCommons::isSorvikFarlane2() const {
    return DeviceFamilies::isSorvikFarlane2(vendor(), product());
}

bool QnAudioPluginClassCommons::isDevice(uint16_t v, uint16_t p) const {
    return VIDPID(vendor(), product(), 0, nullptr).isDevice(v, p);
}

bool QnAudioPluginClassCommons::isOutputOnly() const {
    // Unlike the other flag tests, this one does not check featuresValid first.
    return mInfo.mFeatures.hasFlag(kSpecFeatureOutputOnly);
}

bool QnAudioPluginClassCommons::isSixChannelProduct() const {
    return contains(kSixChannel, vendor(), product());
}
bool QnAudioPluginClassCommons::isMonoAtHighRateProduct() const {
    return contains(kMonoAtHighRate, vendor(), product());
}
bool QnAudioPluginClassCommons::isSymmetricProduct() const {
    return contains(kSymmetric, vendor(), product());
}
bool QnAudioPluginClassCommons::isPhonoProduct() const {
    return contains(kPhono, vendor(), product());
}

bool QnAudioPluginClassCommons::isRunningStream() const {
    // A null driver area makes this and the queries below answer false, or fall back to mCurrent
    // for the rate and settings.
    DriverSM* sm = mHost.hostDriverSM();
    if (!sm) return false;
    uint64_t me = mHost.hostClientIdentity();
    for (const ClientData& slot : sm->mClients) {
        uint64_t client = slot.mClient;
        // A zero slot is free, so a zero identity never matches.
        if (client != 0 && client == me) return true;
    }
    return false;
}

bool QnAudioPluginClassCommons::isRunningSomewhere() const {
    DriverSM* sm = mHost.hostDriverSM();
    return sm && sm->mAttachedClients != 0;
}

bool QnAudioPluginClassCommons::isUSB2Device() const {
    DriverSM* sm = mHost.hostDriverSM();
    return sm && sm->mHighSpeed != 0;
}

bool QnAudioPluginClassCommons::isRateLocked() const {
    DriverSM* sm = mHost.hostDriverSM();
    return sm && sm->mAjExtData.mDigitalLock != 0;
}

uint32_t QnAudioPluginClassCommons::kernelRate() const {
    DriverSM* sm = mHost.hostDriverSM();
    // Without a driver area, the rate last accepted by createIOBuffers is returned.
    return sm ? sm->mChannelSettings.Frequency : mCurrent.Frequency;
}

void QnAudioPluginClassCommons::readKernelSettings(QnChannelSettings* settings) const {
    DriverSM* sm = mHost.hostDriverSM();
    // Raw copy from the shared area with no checks; createIOBuffers tests the result with
    // plausibleSettings before using it.
    if (sm)
        std::memcpy(settings, &sm->mChannelSettings, sizeof *settings);
    else
        *settings = mCurrent;
}
