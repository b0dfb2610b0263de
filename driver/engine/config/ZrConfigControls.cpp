/*
 * Runs the vendor and class control exchanges that finish a device configuration: the input
 * selector with its clock source and digital lock, the LX4xx port register and mixer buffer, the
 * digital-out codec registers and selector, and the Olvq CPLD byte. Every request goes through the
 * request hook, mostly via vendor(), which fixes type and recipient and reports the transferred
 * length. Settings come from the currentSettings hook or a local copy, and the extended data from
 * the shared area or a local copy. Methods that change settings hold a PublishOnReturn, so
 * publishSettings runs once as they return. updateAjInputSelector runs readSettledSelector,
 * applySelectorPortModes, applySelectorClock and adoptDeviceRate in that order, while Olvq
 * selector products take their own path.
 */
#include "driver/engine/config/ZrConfigControls.h"
#include "driver/engine/ZrDeviceRequests.h"

#include <algorithm>
#include <cstring>

#include "driver/engine/config/ZrFrequencyRequests.h"
#include "driver/engine/stream/DriverData.h"
#include "platform/base/HXLog.h"
#include "platform/base/MacErrors.h"
#include "platform/kern/IOLib.h"

namespace {

// The three fields of a USB control request type, handed to the request hook separately:
// direction, request type and recipient.
constexpr uint8_t kIn = 0x80, kOut = 0x00;
constexpr uint8_t kStandard = 0x00, kClass = 0x20, kVendor = 0x40;
constexpr uint8_t kDevice = 0, kInterface = 1, kEndpoint = 2;

// The wIndex that every codec request (kReqCodec) in this file carries.
constexpr uint16_t kTransmitterIndex = 0x101;

// The mixer buffer of a device that never had one: two gain blocks, the
// monitor levels, and the routing byte 0x34 (pairs 0, 1, 3).
constexpr uint8_t kDefaultMixer[64] = {
    0x2D, 0x41, 0x2D, 0x41, 0x2D, 0x41, 0x2D, 0x41, 0x2D, 0x41, 0x2D, 0x41, 0, 0, 0, 0,
    0x2D, 0x41, 0x2D, 0x41, 0x2D, 0x41, 0x2D, 0x41, 0x2D, 0x41, 0x2D, 0x41, 0, 0, 0, 0,
    0x7F, 0xFF, 0x7F, 0xFF, 0x10, 0x40, 0x10, 0x40, 0x40, 0x00, 0x40, 0x00, 0, 0, 0, 0,
    0,    0,    0,    0,    0,    0,    0,    0,    0x34, 0,    0,    0,    0, 0, 0, 0,
};
// The routing part when the port runs without the device's mixer.
constexpr uint8_t kBypassRouting[16] = {0x2D, 0x41, 0x2D, 0x41, 0x2D, 0x41, 0x2D, 0x41,
                                        0x10, 0,    0,    0,    0,    0,    0,    0};
// Offsets into mMixerBuffer. The routing part is bytes 48..63, so the routing byte at 56 lies
// inside it; a memset of the routing part clears it, and the routing byte is therefore set after
// each memset.
constexpr int kRoutingByte = 56;
constexpr int kRoutingPart = 48;

} // namespace

// Traits are copied into mTraits, while driverData is held by reference and must outlive this
// object. A null sharedArea makes ajExt() fall back to the local copy.
ZrConfigControls::ZrConfigControls(const ZrDeviceTraits& traits, DriverSM* sharedArea,
                                   DriverData& driverData, ZrConfigHooks hooks)
    : mTraits(traits), mpDriverSM(sharedArea), mDriverData(driverData), mHooks(std::move(hooks)) {}

// A missing hook reads as not busy and not started, so the exchanges go ahead.
bool ZrConfigControls::busy() const {
    return mHooks.streamingBusy && mHooks.streamingBusy();
}
bool ZrConfigControls::started() const {
    return mHooks.streamingStarted && mHooks.streamingStarted();
}

// Returns kIOReturNotAttached without a request hook. n carries the length in and the transferred
// count out, and *transferred gets that count even when the status is a failure.
IOReturn ZrConfigControls::vendor(bool in, uint8_t request, uint16_t value, uint16_t index,
                                  void* data, uint32_t length, int tries, uint32_t* transferred) {
    if (!mHooks.request) return kIOReturnNotAttached;
    uint32_t n = length;
    IOReturn st =
        mHooks.request(in ? kIn : kOut, kVendor, kDevice, request, value, index, data, n, tries);
    if (transferred) *transferred = n;
    return st;
}

// The read counts only with success and exactly one byte; on failure byte keeps its old value.
bool ZrConfigControls::readSelector(uint8_t& byte) {
    uint8_t b = 0;
    uint32_t n = 0;
    if (vendor(true, kReqRegister, 0, kRegSelector, &b, 1, 2, &n) != kIOReturnSuccess || n != 1)
        return false;
    byte = b;
    return true;
}

// The byte travels in wValue, with no data stage.
IOReturn ZrConfigControls::writeSelector(uint8_t byte) {
    return vendor(false, kReqRegister, byte, kRegSelector, nullptr, 0, 2);
}

// Class GET_CUR to the endpoint recipient, three bytes little-endian: 0x44, 0xAC, 0x00 gives
// 0xAC44 = 44100. On any failure rate is left unchanged.
bool ZrConfigControls::readSamplingFrequency(uint32_t& rate) {
    if (!mHooks.request) return false;
    uint8_t b[3] = {};
    uint32_t n = sizeof b;
    if (mHooks.request(kIn, kClass, kEndpoint, kZrGetCur, kZrSamplingFrequencyControl, 0, b, n,
                       2) != kIOReturnSuccess ||
        n != 3)
        return false;
    const uint32_t r = b[0] | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16;
    if (!ZrRateInRange(r)) return false;
    rate = r;
    return true;
}

// ---- transcoder choices -------------------------------------------------

void ZrConfigControls::setReadChannels(int in, int out) {
    const PublishOnReturn publish{*this};
    mInChannels = uint32_t(in);
    mOutChannels = uint32_t(out);
    // The out-mixer choice runs on the new output count, and its returned function is not kept
    // here.
    chooseOutMixer();
    settings().InChannels = uint32_t(in);
    settings().OutChannels = uint32_t(out);
    // While the stream runs, the change is only marked pending; completeConfiguration later brings
    // the counts back in line with the settings.
    if (started() && mHooks.setPendingChange) mHooks.setPendingChange();
}

OUT_MIXER_FNC ZrConfigControls::chooseOutMixer() {
    return ZrChooseOutMixer(mOutChannels, mDriverData);
}

INPUT_POSTPROCESS_FNC ZrConfigControls::chooseInputPostprocessor() {
    // Stored, so inputPostProcessor() returns the last choice.
    mInputPostProcessor = ZrChooseInputPostprocessor(mTraits, mInChannels, ajExt());
    return mInputPostProcessor;
}

INPUT_POSTPROCESS_FNC ZrConfigControls::choose6InputPostprocessor() {
    mInputPostProcessor = ZrChoose6InputPostprocessor(mTraits, ajExt());
    return mInputPostProcessor;
}

USB_ENC_FNC ZrConfigControls::chooseISOOutEncoder() {
    // Without a shared area the encoder gets null, not the local extended data.
    return ZrChooseISOOutEncoder(mTraits, mOutChannels, settings(),
                                 mpDriverSM ? &mpDriverSM->mAjExtData : nullptr, mDriverData);
}

// The order matters: the counts come first so the mixer and encoder see them, the lock frequency
// is cleared before the second selector update sets it afresh, and the mixer is chosen again after
// that update.
void ZrConfigControls::completeConfiguration(uint32_t msWait) {
    const PublishOnReturn publish{*this};
    IOLog("ZrDevice::configurationDone()\n");
    // Counts asked for while streaming that the interface choice could not
    // give: the configuration's are what the stream carries, and the output
    // mixer must fold into those.
    if (mInChannels != settings().InChannels || mOutChannels != settings().OutChannels) {
        mInChannels = settings().InChannels;
        mOutChannels = settings().OutChannels;
        chooseOutMixer();
    }
    // The first selector pass runs only for devices with digital input, and its result is ignored.
    if (!mTraits.noDigital) {
        uint32_t result = 0;
        updateAjInputSelector(&result);
    }
    ajExt().mDigitalLockFrequency = 0;
    // The wait is capped at one second: msWait 2500 sleeps 1000 ms.
    if (msWait > 0) IOSleep(std::min<uint32_t>(msWait, 1000));
    // LX610 takes the six-input post-processor whatever the input count.
    if (mTraits.is(kZrProductLX610))
        choose6InputPostprocessor();
    else
        chooseInputPostprocessor();
    ajExt().mDigitalLock = 0;
    // This sends the same codec request as sendOlvqARequest(1): wValue 0x348 | 1 = 0x349, with
    // five tries.
    if (mTraits.is(kZrProductOlvqCodec))
        vendor(false, kReqCodec, 0x349, kTransmitterIndex, nullptr, 0, 5);
    chooseISOOutEncoder();
    // Sets mDigitalLock again from the selector byte after it was cleared above.
    updateAjInputSelector(nullptr);
    IOLog("configurationDone After updateAjInputSelector\n");
    // A mixer mode is nonzero only once readLX4XXChannelConfig has chosen a mixer.
    if (mMixerMode != 0) chooseOutMixer();
    writeDigitalOutSelector();
}

// ---- input selector -----------------------------------------------------

void ZrConfigControls::lockRounds(QnChannelSettings& s, QnAjExtData& aj) {
    // Lock44k products get their input pipe set to 44100 before the lock rounds read the rate.
    if (mTraits.is(kZrProductLock44k) && mHooks.setFrequency) mHooks.setFrequency(true, 44100);
    lockRateLoop(s, aj, true);
}

// Runs at most 20 rounds 10 ms apart, so about 200 ms of sleep before giving up on a 192 kHz rate.
void ZrConfigControls::lockRateLoop(QnChannelSettings& s, QnAjExtData& aj, bool searchAlternates) {
    bool taken = false;
    for (int round = 0; round < 20; ++round) {
        uint32_t rate = 0;
        const bool ok = readSamplingFrequency(rate);
        aj.mDigitalLockFrequency = ok ? rate : 0;
        IOLog("cAjExt.mDigitalLockFrequency: %d\n", int(aj.mDigitalLockFrequency));
        // A failed read falls back to the configured rate and leaves the settings as they are.
        if (!ok) {
            aj.mDigitalLockFrequency = s.Frequency;
            return;
        }
        // Any rate other than 192000 is taken in the first round; for example 96000 sets
        // s.Frequency to 96000. 192000 is taken at once only when the device can run it or no
        // alternate search is asked for.
        if (rate != 192000 || mTraits.can192k || !searchAlternates) {
            taken = true;
            break;
        }
        // A device that cannot run 192 kHz with these formats may still have
        // an alternate setting for it.
        if (mHooks.findAlternate && mHooks.findAlternate(true, 192000)) {
            IOLog("...found in 192k\n");
            taken = true;
            break;
        }
        // The output alternate is tried only when no input alternate was found.
        if (mHooks.findAlternate && mHooks.findAlternate(false, 192000)) {
            IOLog("...found out 192k\n");
            taken = true;
            break;
        }
        IOSleep(10);
    }
    // After 20 rounds of 192000 with no alternate found, the lock frequency goes back to the
    // configured rate.
    if (taken)
        s.Frequency = aj.mDigitalLockFrequency;
    else
        aj.mDigitalLockFrequency = s.Frequency;
}

// Returns 1 when the selector read and the rate reads all succeed, otherwise 0. *result holds the
// selector byte once the full path runs.
uint32_t ZrConfigControls::updateAjInputSelector(uint32_t* result) {
    const PublishOnReturn publish{*this};
    if (mTraits.is(kZrProductOlvqSelector)) return updateAjInputSelector_Olvq186(result);
    // The value stays in *result on each early return below.
    if (result) *result = 18;
    // Selector-free products report success without any request.
    if (mTraits.is(kZrProductSelectorFree)) return 1;
    if (!mTraits.merrowCompatible && !mTraits.is(kZrProductSelectorNonMerrow)) return 0;
    IOSleep(5);
    // Nothing is read while the stream cannot take requests.
    if (busy()) return 0;

    QnChannelSettings& s = settings();
    QnAjExtData& aj = ajExt();
    uint8_t byte = 0;
    bool good = readSettledSelector(byte, aj);
    if (good) applySelectorPortModes(byte, s);

    // One product settles its clock only after its rate has been read.
    if (good && mTraits.is(kZrProductSelectorRateRead) &&
        !mTraits.hasFeature(eSpecFeature_NoDigital)) {
        uint32_t rate = 0;
        readSamplingFrequency(rate);
        IOSleep(100);
        uint8_t again = 0;
        if (readSelector(again)) byte = again;
    }

    // After a failed read the clock step is skipped, yet the call still returns 0 through good.
    const bool rateOk = good ? applySelectorClock(byte, s, aj) : true;

    IOLog("cAjExt.mDigitalLockFrequency: %d\n", int(aj.mDigitalLockFrequency));
    // This is 0 when the selector read failed.
    if (result) *result = byte;
    // Runs even after a failed selector read, so a rate mismatch is still resent.
    const bool lastRead = adoptDeviceRate(s, aj);
    // A failed selector read reports failure whatever the rate read gave.
    return good && rateOk && lastRead ? 1 : 0;
}

// The port mode bits come from the port register, so the selector follows
// the mode the port was read in. Until the register has been read the word
// is all ones, which would force both mode bits on: the device's own bits
// stay then.
void ZrConfigControls::applySelectorPortModes(uint8_t& byte, QnChannelSettings& s) {
    // LX4xxFixed18 has fixed mode bits and needs no port read; other products wait until the port
    // word has been read.
    const bool portKnown = mTraits.is(kZrProductLX4xxFixed18) || mPortWord != kZrPortWordUnset;
    if (portKnown && mTraits.is(kZrProductLX4xxFamily | kZrProductHX5100 | kZrProductLX880)) {
        // The device's keep bits stay, and the mode bits are replaced.
        uint8_t wanted = uint8_t(byte & kSelKeepBits);
        wanted |= mTraits.is(kZrProductLX4xxFixed18) ? kSelFixedPortModes
                                                     : uint8_t(mPortWord & kSelPortModes);
        // After a write, byte keeps its first value if the read-back fails.
        if (wanted != byte) {
            writeSelector(wanted);
            uint8_t back = 0;
            if (readSelector(back)) byte = back;
            // A mode change resets the settings' channel counts to the controls' own counts.
            s.InChannels = mInChannels;
            s.OutChannels = mOutChannels;
        }
    }
}

// Writes the clock source (and, where the selector carries it, the USB 1
// mode) and adopts what the device then shows; false when the rate could
// not be read after the write.
bool ZrConfigControls::applySelectorClock(uint8_t& byte, QnChannelSettings& s, QnAjExtData& aj) {
    bool rateOk = true;
    const bool usb1Bit = mTraits.hasFeature(eSpecFeature_USB1ModeInSelector) ||
                         mTraits.is(kZrProductHX5100 | kZrProductLX420);
    // Only clock source 0 sets the internal bit; any other value, the unset one included, clears
    // it.
    uint8_t wanted = aj.mClockSource == 0 ? uint8_t(byte | kSelInternalClock)
                                          : uint8_t(byte & ~kSelInternalClock);
    if (usb1Bit)
        wanted =
            aj.mUSB1Mode == 1 ? uint8_t(wanted | kSelUSB1Mode) : uint8_t(wanted & ~kSelUSB1Mode);
    IOLog("updateAjInputSelector byte should be %02X\n", unsigned(wanted));
    if (wanted != byte) {
        uint32_t rate = 0;
        // The 40 ms settle wait follows only a write that succeeded.
        if (writeSelector(wanted) == kIOReturnSuccess) IOSleep(40);
        // The selector is read back only if a rate read succeeds, and rateOk comes from a second
        // rate read.
        if (readSamplingFrequency(rate)) {
            uint8_t back = 0;
            if (readSelector(back)) byte = back;
        }
        rateOk = readSamplingFrequency(rate);
    }
    // State is taken from the byte only when the rate could be read: internal bit set gives source
    // 0, clear gives 1.
    if (rateOk) {
        aj.mClockSource = (byte & kSelInternalClock) ? 0 : 1;
        if (usb1Bit) aj.mUSB1Mode = byte & kSelUSB1Mode;
        aj.mDigitalLock = (byte & kSelDigitalLock) ? 1 : 0;
        // noDigital forces the lock flag off, so the lock rounds never run.
        if (mTraits.noDigital)
            aj.mDigitalLock = 0;
        else if (aj.mDigitalLock)
            lockRounds(s, aj);
    }
    return rateOk;
}

// Reads the device's rate: two products take their digital lock's rate and
// the channels it allows; others get the configured rate sent again when
// they run another. False when the rate could not be read.
bool ZrConfigControls::adoptDeviceRate(QnChannelSettings& s, QnAjExtData& aj) {
    uint32_t rate = 0;
    const bool lastRead = readSamplingFrequency(rate);
    if (aj.mDigitalLockFrequency != 0 && lastRead && mTraits.is(kZrProductGarneto)) {
        IOLog("***** PROD_GARNETO_QKD dlf:%d freq:%d in:%d out:%d \n",
              int(aj.mDigitalLockFrequency), int(rate), int(s.InChannels), int(s.OutChannels));
        s.Frequency = aj.mDigitalLockFrequency;
        // Example: a lock at 96000 gives 6 outputs, and 192000 gives 4.
        s.OutChannels = aj.mDigitalLockFrequency <= 96000 ? 6 : 4;
    } else if (aj.mDigitalLockFrequency != 0 && lastRead && mTraits.is(kZrProductBrava)) {
        IOLog("***** Brava dlf:%d freq:%d in:%d out:%d \n", int(aj.mDigitalLockFrequency),
              int(rate), int(s.InChannels), int(s.OutChannels));
        s.Frequency = aj.mDigitalLockFrequency;
        // Example: 44100 gives 32 channels each way, 88200 gives 16, and 176400 gives 8.
        const uint32_t n = aj.mDigitalLockFrequency <= 48000   ? 32
                           : aj.mDigitalLockFrequency <= 96000 ? 16
                                                               : 8;
        s.InChannels = n;
        s.OutChannels = n;
    } else if (lastRead && s.Frequency != rate) {
        resendFrequency(s, rate);
    }
    return lastRead;
}

// The device runs another rate than the configured one: the configured rate
// goes out again (on the output endpoint too where the device takes it).
void ZrConfigControls::resendFrequency(const QnChannelSettings& s, uint32_t rate) {
    // Sleeps 50 ms before setting the rate again.
    IOSleep(50);
    IOLog("***** Device Frequency mismatch expected:%d current:%d \n", int(s.Frequency), int(rate));
    if (mHooks.setFrequency) {
        mHooks.setFrequency(true, s.Frequency);
        // The output pipe is also set when the traits list no features at all or include
        // SetFreqOnOutPipe.
        if (!mTraits.hasFeatures() || mTraits.hasFeature(eSpecFeature_SetFreqOnOutPipe))
            mHooks.setFrequency(false, s.Frequency);
    }
}

// Reads the selector byte, once more after 20 ms while the device still
// reports its lock bit, and adopts the clock source the byte shows when none
// has been chosen yet.
bool ZrConfigControls::readSettledSelector(uint8_t& byte, QnAjExtData& aj) {
    bool good = readSelector(byte);
    if (good && (byte & kSelDigitalLock)) {
        IOSleep(20);
        good = readSelector(byte);
    }
    // An unset clock source becomes 0 when bits 1 and 2 of the byte are both set.
    if (good && aj.mClockSource == kZrClockSourceUnset && (byte & 0x06) == 0x06)
        aj.mClockSource = 0;
    return good;
}

// The Olvq family's selector byte: bit 7 set means the clock source is
// chosen by bit 1 (internal when set), clear means the third source; the
// clock choice also goes out as the A-request.
uint32_t ZrConfigControls::updateAjInputSelector_Olvq186(uint32_t* result) {
    // The value stays in *result if the call returns while busy.
    if (result) *result = 50;
    if (busy()) return 0;
    QnChannelSettings& s = settings();
    QnAjExtData& aj = ajExt();
    uint8_t byte = 0;
    bool good = readSettledSelector(byte, aj);

    bool rateOk = true;
    if (good) {
        // Bits 0x4C come from the device and the rest from the source. Example: byte 0x4F with
        // source 1 gives 0x4C | 0xB0 = 0xFC.
        const uint8_t sourceBits = aj.mClockSource == 2 ? 0x32 : aj.mClockSource == 1 ? 0xB0 : 0xB2;
        const uint8_t wanted = uint8_t((byte & 0x4C) | sourceBits);
        // Sent after every good read, even when the selector needs no write: 1 for source 1, 0
        // otherwise.
        sendOlvqARequest(aj.mClockSource == 1 ? 1 : 0);
        if (wanted != byte) {
            uint32_t rate = 0;
            // The settle wait here is 200 ms, and it follows only a successful write.
            if (writeSelector(wanted) == kIOReturnSuccess) IOSleep(200);
            // The byte is read back only after a good rate read, and rateOk is decided by the
            // second rate read.
            rateOk = readSamplingFrequency(rate);
            if (rateOk) {
                uint8_t back = 0;
                if (readSelector(back)) byte = back;
                rateOk = readSamplingFrequency(rate);
            }
        }
        if (rateOk) {
            // With kSelDigitalPresent clear the source is 2, whatever the internal bit shows.
            aj.mClockSource =
                (byte & kSelDigitalPresent) ? ((byte & kSelInternalClock) ? 0 : 1) : 2;
            aj.mDigitalLock = (byte & kSelDigitalLock) ? 1 : 0;
            // No alternate search here, so a 192 kHz lock is taken in the first round.
            if (aj.mDigitalLock) lockRateLoop(s, aj, false);
        }
    }

    IOLog("cAjExt.mDigitalLockFrequency: %d\n", int(aj.mDigitalLockFrequency));
    if (result) *result = byte;
    uint32_t rate = 0;
    const bool lastRead = readSamplingFrequency(rate);
    // The configured rate goes out again when the device runs another.
    if (lastRead && s.Frequency != rate) resendFrequency(s, rate);
    return good && rateOk && lastRead ? 1 : 0;
}

IOReturn ZrConfigControls::sendOlvqARequest(uint8_t value) {
    // Only the low three bits count: value 1 gives wValue 0x349.
    IOLog("WRITE OLVQ A-Request value: %d\n", int(value & 7));
    return vendor(false, kReqCodec, uint16_t(0x348 | (value & 7)), kTransmitterIndex, nullptr, 0,
                  5);
}

// ---- LX4xx port register and mixer buffer -------------------------------

IOReturn ZrConfigControls::readLX4XXChannelConfig() {
    const PublishOnReturn publish{*this};
    uint8_t* m = mMixerBuffer;
    // Read before the default fill, so r is 0 for a buffer that was all zero. The log splits it
    // into three 2-bit fields.
    const uint8_t r = m[kRoutingByte];
    IOLog("ReadLX4XX Routing  %02X, 0=%X 1=%X 2=%X", unsigned(r), unsigned(r & 3),
          unsigned((r >> 2) & 3), unsigned((r >> 4) & 3));
    // An all-zero buffer is replaced by the defaults before any routing change.
    if (std::all_of(m, m + 64, [](uint8_t b) { return b == 0; }))
        std::memcpy(m, kDefaultMixer, sizeof kDefaultMixer);

    if (mTraits.is(kZrProductLX4xxFamily | kZrProductHX5100 | kZrProductLX880)) {
        // HX5100 and LX880 read the port register only while the port word is unset, and later
        // calls reuse it.
        const bool onceOnly = mTraits.is(kZrProductHX5100 | kZrProductLX880);
        const char* name = mTraits.is(kZrProductLX880) ? "PROD_VORA_LX880" : "PROD_VORA_HX5100";
        if (onceOnly) {
            if (mPortWord == kZrPortWordUnset) {
                IOLog("%s LX420Registers[2] Uninitilized\n", name);
                uint8_t b = 0;
                uint32_t n = 0;
                if (vendor(true, kReqRegister, 0, kRegPort2, &b, 1, 5, &n) == kIOReturnSuccess &&
                    n == 1)
                    mPortWord = b & ~unsigned(kPortMixerOff);
                IOLog("%s LX420Registers[2]=0x%02X \n", name, unsigned(b));
            }
        } else if (mTraits.is(kZrProductLX420 | kZrProductLX4xxFurther)) {
            if (mTraits.is(kZrProductLX420)) IOSleep(50);
            uint8_t b = 0;
            uint32_t n = 0;
            if (vendor(true, kReqRegister, 0, kRegPort2, &b, 1, 5, &n) == kIOReturnSuccess &&
                n == 1)
                mPortWord = b;
        }

        // With the mixer off there is no output mixer and mode 0. The bypass routing is copied
        // only when the routing part's first byte is 0.
        if (mPortWord & kPortMixerOff) {
            IOLog("Set outMixer NULL \n");
            mDriverData.setOutMixer(nullptr);
            mMixerMode = 0;
            if (m[kRoutingPart] == 0)
                std::memcpy(m + kRoutingPart, kBypassRouting, sizeof kBypassRouting);
        } else if (mTraits.is(kZrProductLX880)) {
            mMixerMode = 2;
            IOLog("Set outMixer2CH \n");
            mDriverData.setOutMixer(outMixer2CH);
            std::memset(m + kRoutingPart, 0, 16);
            m[kRoutingByte] = 0x34;
        } else if (mTraits.is(kZrProductLX4xxFurther)) {
            mMixerMode = 1;
            IOLog("Set outMixer outMixer2CH \n");
            mDriverData.setOutMixer(outMixer2CH);
            std::memset(m + kRoutingPart, 0, 16);
            m[kRoutingByte] = 0x10;
        } else if (mTraits.is(kZrProductHX5100)) {
            mMixerMode = 2;
            IOLog("Set outMixer4CH \n");
            mDriverData.setOutMixer(outMixer4CH);
            std::memset(m + kRoutingPart, 0, 16);
        } else if (mTraits.is(kZrProductLX420)) {
            if (mPortWord & kPortSixChannelMixer) {
                mMixerMode = 1;
                IOLog("Set outMixer6CH \n");
                mDriverData.setOutMixer(outMixer6CH);
                std::memset(m + kRoutingPart, 0, 16);
                // Keeps the earlier routing byte, or 0x34 when it was 0.
                m[kRoutingByte] = r ? r : 0x34;
            } else {
                mMixerMode = 2;
                IOLog("Set outMixer4CH \n");
                mDriverData.setOutMixer(outMixer4CH);
                std::memset(m + kRoutingPart, 0, 16);
                uint8_t built = 0;
                // Each 2-bit field equal to 3 becomes 2, and bits 6-7 are dropped. Example: r =
                // 0x37 has fields 3, 1, 3, which become 2, 1, 2, giving 0x26.
                for (int f = 0; f < 3; ++f) {
                    uint8_t field = uint8_t((r >> (2 * f)) & 3);
                    built |= uint8_t((field == 3 ? 2 : field) << (2 * f));
                }
                // Uses 0x14 when the earlier byte was 0.
                m[kRoutingByte] = r ? built : 0x14;
            }
        }
        // HX5100 ends with routing byte 4 whatever the branch above wrote.
        if (mTraits.is(kZrProductHX5100)) m[kRoutingByte] = 4;

        if (mTraits.is(kZrProductLX420)) {
            // LX420 counts: mixer off gives 2 in and 2 out, the six-channel mixer gives 4 in and 6
            // out, and otherwise 6 in and 4 out.
            const uint32_t in = (mPortWord & kPortMixerOff)          ? 2
                                : (mPortWord & kPortSixChannelMixer) ? 4
                                                                     : 6;
            const uint32_t out = (mPortWord & kPortMixerOff)          ? 2
                                 : (mPortWord & kPortSixChannelMixer) ? 6
                                                                      : 4;
            mInChannels = in;
            mOutChannels = out;
            settings().InChannels = in;
            settings().OutChannels = out;
            IOLog("Read %d Inputs, %d Outputs for LX-420\n", int(in), int(out));
        }
    }
    // The whole 64-byte buffer goes out for every product, including those outside the LX4xx
    // branch, which send it with only the default fill applied.
    return vendor(false, kReqMixer, 0, 0, m, 64, 3);
}

// Stored without checks and without a device write; the device gets it at the next
// readLX4XXChannelConfig.
void ZrConfigControls::setMixerBuffer(const uint8_t buffer[64]) {
    std::memcpy(mMixerBuffer, buffer, 64);
}

// ---- digital out, CPLD byte, stream start and stop ----------------------

IOReturn ZrConfigControls::writeDigitalOutMode() {
    // With features listed, a busy stream skips the write and still reports success.
    if (mTraits.hasFeatures() && busy()) return kIOReturnSuccess;
    if (!mTraits.hasFeature(eSpecFeature_WriteDigitalOutMode) &&
        !mTraits.is(kZrProductHX5100 | kZrProductLX420))
        return kIOReturnSuccess;
    uint8_t read[5] = {};
    uint32_t n = 0;
    // Reads codec registers 0x0D..0x11 in one request; fewer than five bytes returns
    // kIOReturnUnderrun.
    IOReturn st = vendor(true, kReqCodec, 0x0D00, kTransmitterIndex, read, sizeof read, 2, &n);
    if (st != kIOReturnSuccess) return st;
    if (n != sizeof read) return kIOReturnUnderrun;

    const uint32_t mode = ajExt().mDigitalOutMode;
    const uint32_t rate = settings().Frequency;
    uint8_t want[5]; // registers 0x0D..0x11
    if (mode == 1) {
        // An unlisted rate keeps the device's 0x0D value and writes 0 to 0x11.
        uint8_t r0d = read[0], r11 = 0;
        switch (rate) {
        case 32000:
            r0d = 0xC1;
            break;
        case 44100:
            r0d = 0x41;
            break;
        case 48000:
            r0d = 0x81;
            break;
        case 88200:
            r0d = 0x01;
            r11 = 0x50;
            break;
        case 96000:
            r0d = 0x01;
            r11 = 0x10;
            break;
        case 176400:
            r0d = 0x01;
            r11 = 0x58;
            break;
        case 192000:
            r0d = 0x01;
            r11 = 0x18;
            break;
        default:
            break;
        }
        const uint8_t v[5] = {r0d, 0, 0x2C, 0, r11};
        std::memcpy(want, v, 5);
    } else if (mode == 0) {
        // 44100 and unlisted rates give code 0. The code goes in the low nibble of register 0x10,
        // and the device's high nibble is kept.
        uint8_t code = 0;
        switch (rate) {
        case 32000:
            code = 3;
            break;
        case 48000:
            code = 2;
            break;
        case 88200:
            code = 8;
            break;
        case 96000:
            code = 10;
            break;
        case 176400:
            code = 12;
            break;
        case 192000:
            code = 14;
            break;
        default:
            break;
        }
        const uint8_t v[5] = {0x04, 0, 0, uint8_t((read[3] & 0xF0) | code), 0x0B};
        std::memcpy(want, v, 5);
    } else {
        // Any other mode writes nothing.
        return kIOReturnSuccess;
    }
    IOReturn result = kIOReturnSuccess;
    // Only registers that differ are written, each as register << 8 | value: register 0x0F with
    // 0x2C gives wValue 0x0F2C.
    for (int i = 0; i < 5; ++i) {
        if (want[i] == read[i]) continue;
        st = vendor(false, kReqCodec, uint16_t((0x0D + i) << 8 | want[i]), kTransmitterIndex,
                    nullptr, 0, 2);
        // A failed write does not stop the others, and the last failure is returned.
        if (st != kIOReturnSuccess) result = st;
    }
    return result;
}

IOReturn ZrConfigControls::writeDigitalOutSelector() {
    // Busy skips the write and still reports success.
    if (busy() || !mTraits.hasFeature(eSpecFeature_WriteDigitalOutSelector))
        return kIOReturnSuccess;
    return vendor(false, kReqRegister, uint16_t(ajExt().mDigitalOutSelector), kRegDigitalOut,
                  nullptr, 0, 2);
}

void ZrConfigControls::setOlvqCpldByte(uint8_t value) {
    // Only Olvq products take it, and a call made while the flag is set does nothing.
    if (!mTraits.is(kZrProductOlvq) || mCpldBusy) return;
    const uint8_t byte = uint8_t(value | kSelKeepBits);
    // An unchanged byte sends nothing and does not restart the stream.
    if (byte == mOlvqCpldByte) return;
    // The restart this causes can come back here; the flag keeps it out.
    mCpldBusy = true;
    // Stored before the write, so a failed write is not retried by the same value.
    mOlvqCpldByte = byte;
    const bool wasStarted = started();
    // A running stream is stopped before the write and reported broken with code 2 after it, so
    // that it restarts.
    if (wasStarted && mHooks.stopBulkStreaming) mHooks.stopBulkStreaming();
    vendor(false, kReqRegister, byte, kRegPort2, nullptr, 0, 5);
    if (wasStarted && mHooks.reportBrokenStream) mHooks.reportBrokenStream(2);
    mCpldBusy = false;
}

void ZrConfigControls::resendOlvqCpldByte() {
    const uint8_t stored = mOlvqCpldByte;
    mOlvqCpldByte = 0;
    // While mCpldBusy is set this sends nothing, and the stored byte stays 0.
    setOlvqCpldByte(stored);
}

void ZrConfigControls::onStreamingStarted() {
    // Class SET_CUR to the interface with wIndex 0x1F00: the value is 2 for eight output channels,
    // otherwise 1.
    if (mTraits.is(kZrProductStreamingSetCur) && mHooks.request) {
        uint8_t b = settings().OutChannels == 8 ? 2 : 1;
        uint32_t n = 1;
        mHooks.request(kOut, kClass, kInterface, kZrSetCur, 0, 0x1F00, &b, n, 2);
    }
    if (mHooks.midiStreaming) mHooks.midiStreaming(true);
    if (mHooks.controlPortStreaming) mHooks.controlPortStreaming(true);
}

void ZrConfigControls::onStreamingStopped() {
    // Told in the same order as at the start, and without the class request.
    if (mHooks.midiStreaming) mHooks.midiStreaming(false);
    if (mHooks.controlPortStreaming) mHooks.controlPortStreaming(false);
}
