// The device object's side of the bulk and interrupt transports: the DMA
// register, the transport's binding to the configuration's pipes and the
// request-block arrays.
#include "driver/engine/ZrDevice.h"
#include "driver/engine/ZrDeviceRequests.h"
#include "driver/engine/ZrKernelDeviceKorvexHX5100.h"
#include "driver/engine/desc/ZrDescriptorProducts.h"
#include "driver/engine/desc/ZrPipeDescriptor.h"
#include "driver/engine/stream/DriverData.h"
#include "platform/kern/IOLib.h"

namespace {} // namespace

// Sends one vendor IN request to the device for a single byte and reports true only on
// kIOReturnSuccess. The caller should use value only when true comes back.
bool ZrDevice::StreamHost::readDmaRegister(uint8_t& value) {
    uint32_t length = 1;
    return mDevice.mService.deviceRequestStd(kDirIn, kLevelVendor, kRecipientDevice, kReqRegister,
                                             0, 0, &value, length, 1) == kIOReturnSuccess;
}

// The byte is sign-extended into wValue, so 0x7F goes out as 0x007F and 0x80 as 0xFF80. The
// request has no data stage, and its status is dropped, so a failed write is not reported.
void ZrDevice::StreamHost::writeDmaRegister(uint8_t value) {
    uint32_t length = 0;
    mDevice.mService.deviceRequestStd(kDirOut, kLevelVendor, kRecipientDevice, kReqRegister,
                                      uint16_t(int16_t(int8_t(value))), 0, nullptr, length, 1);
}

// Takes the bulk input pipe, or the interrupt input pipe when there is no bulk one. The input's
// rate is set first. The interrupt output's rate is set only when outToo is given. The input's
// rate is then read back with getFrequency. A missing pipe skips only its own step.
void ZrDevice::StreamHost::setPipeRates(uint32_t rate, bool outToo) {
    ZrPipeDescriptor* in = mDevice.pipes()[ZrPipeSlot::BulkIn]
                               ? mDevice.pipes()[ZrPipeSlot::BulkIn]
                               : mDevice.pipes()[ZrPipeSlot::InterruptIn];
    // The Sorvik second generation runs at its fixed rate: no requests.
    if (mDevice.mConfigurations.getIds().traits().isFarlane2()) return;
    // The rate goes through as an int, so a rate above INT_MAX would turn negative.
    if (in) mDevice.setFrequency(in, nullptr, int(rate));
    if (ZrPipeDescriptor* out = outToo ? mDevice.pipes()[ZrPipeSlot::InterruptOut] : nullptr)
        mDevice.setFrequency(nullptr, out, int(rate));
    if (in) mDevice.getFrequency(in, nullptr);
}

uint32_t ZrDevice::setAJDMAInputChannels(uint32_t inChannels) {
    return writeDmaInputChannels(mStreamHost, inChannels, isListed(ZrProductList::BulkBravaLayout));
}

// The char argument is ignored, and the whole array is filled by ZrInitBulkRqBs. initInterruptRqBs
// below works the same way with ZrInitInterruptRqBs.
void ZrDevice::initBulkRqBs(char, ZrSimpleArray& array) {
    ZrInitBulkRqBs(this, array);
}

void ZrDevice::initInterruptRqBs(char, ZrSimpleArray& array) {
    ZrInitInterruptRqBs(this, array);
}

// First gathers the stream settings from the current channel settings and the product lists. Then
// it attaches the streaming object to the driver data, the input ring and the frame pattern, and
// binds the ring if it is not yet bound. Last, it picks the transport from the configuration's
// pipes and configures it. Any bulk pipe wins over interrupt pipes.
bool ZrDevice::bulkStreamingPrepare(char) {
    const QnChannelSettings& cs = getCurrentSettings();
    BulkStreamSettings s;
    s.rate = cs.Frequency;
    s.inChannels = cs.InChannels;
    s.outChannels = cs.OutChannels;
    s.brava = isListed(ZrProductList::BulkBravaLayout);
    s.kxProduct = isListed(ZrProductList::BulkEncoderKX);
    s.selectorProduct = isListed(ZrProductList::BulkSelectorEncoder);
    s.digitalOutSelector = getAjExtData().mDigitalOutSelector;
    // For a selector product, a stored selector of 4 or more is reset to 0 in the shared extension
    // data.
    if (s.selectorProduct && s.digitalOutSelector >= 4) getAjExtData().mDigitalOutSelector = 0;
    s.useInterruptTransfers = mUseInterruptTransfers;
    s.quarnelBulkDevice = isQuarnelBulkDevice();
    s.bulkInIsocOut = isQuarnelBulkInIsocOutDevice();
    s.goClearStall = isListed(ZrProductList::BulkGoClearStall);
    if (mpConfigControls) s.postProcessor = mpConfigControls->inputPostProcessor();
    mBulkStreaming.attach(mpDriverData, &mInputRing, &mFramePattern);
    // The meters raise the control port's level record, input and output
    // bytes, as the isochronous input's does.
    mBulkStreaming.setLevelTargets(mAJ.levelInBytes(), mAJ.levelOutBytes(), mInputLevels);
    // The ring is bound only once, and only when the shared area has memory. A ring that is
    // already bound keeps its binding.
    if (!mInputRing.isBound() && mAudioSMArea.getMemory())
        mInputRing.bind(static_cast<AudioSM*>(mAudioSMArea.getMemory()), AudioSMGeometry{});
    // One bulk pipe is enough to choose Bulk. The missing direction's pipe is passed on as null.
    const bool bulk = mPipes[ZrPipeSlot::BulkIn] || mPipes[ZrPipeSlot::BulkOut];
    BulkTransport t = BulkTransport::None;
    IOUSBHostPipe* in = nullptr;
    IOUSBHostPipe* out = nullptr;
    if (bulk) {
        t = BulkTransport::Bulk;
        in = mPipes[ZrPipeSlot::BulkIn] ? mBindings.getPipe(mPipes[ZrPipeSlot::BulkIn]) : nullptr;
        out =
            mPipes[ZrPipeSlot::BulkOut] ? mBindings.getPipe(mPipes[ZrPipeSlot::BulkOut]) : nullptr;
    } else if (mPipes[ZrPipeSlot::InterruptIn] || mPipes[ZrPipeSlot::InterruptOut]) {
        // An interrupt configuration uses the InterruptFarlane variant when the traits report
        // isFarlane2(), and Interrupt otherwise.
        t = mConfigurations.getIds().traits().isFarlane2() ? BulkTransport::InterruptFarlane
                                                           : BulkTransport::Interrupt;
        in = mPipes[ZrPipeSlot::InterruptIn] ? mBindings.getPipe(mPipes[ZrPipeSlot::InterruptIn])
                                             : nullptr;
        out = mPipes[ZrPipeSlot::InterruptOut] ? mBindings.getPipe(mPipes[ZrPipeSlot::InterruptOut])
                                               : nullptr;
    }
    // A configuration with neither bulk nor interrupt pipes configures nothing and still counts as
    // success.
    if (t == BulkTransport::None) return true;
    return mBulkStreaming.configure(t, in, out, s);
}
