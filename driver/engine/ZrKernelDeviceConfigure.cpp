// The service's side of a configuration: selecting the USB configuration,
// binding the chosen interfaces, choosing and opening the pipes, choosing
// the converters, and undoing all of it.
#include <cstdio>
#include "driver/engine/ZrDeviceRequests.h"
#include <cstring>

#include "driver/engine/ZrKernelDeviceKorvexHX5100.h"
#include "driver/engine/config/ZrConfigProducts.h"
#include "driver/engine/config/ZrFrequencyRequests.h"
#include "driver/engine/config/ZrTranscoderChoice.h"
#include "driver/engine/desc/ZrDescriptorProducts.h"
#include "driver/engine/desc/ZrInterfaceDescriptor.h"
#include "driver/engine/desc/ZrPipeDescriptor.h"
#include "driver/engine/stream/DriverData.h"
#include "platform/base/HXLog.h"
#include "platform/kern/IOLib.h"

namespace {

// Prefix for every log line matchInterface writes, so its messages can be told apart from the rest
// of the configuration log.
const char* const kMatchSig =
    "bool ZrKernelDeviceKorvexHX5100::matchInterface(ZrInterfaceDescriptor *&, bool)";

} // namespace

// With no m_pDevice, empty settings are passed on, but the overload below refuses a null device
// before it reads them.
IOReturn ZrKernelDeviceKorvexHX5100::reqConfigureDevice(const char* reason) {
    // The settings user space asks for are read once; nothing of the
    // configuration reads the shared area again.
    return reqConfigureDevice(reason,
                              m_pDevice ? m_pDevice->readRequestedSettings() : QnChannelSettings{});
}

// Every refusal up to the rate check leaves the running configuration and any stream untouched.
// From unconfigureDevice on, the old configuration is gone, so a later failure leaves the device
// unconfigured with the requested settings already published.
IOReturn ZrKernelDeviceKorvexHX5100::reqConfigureDevice(const char* reason,
                                                        const QnChannelSettings& requested) {
    IOLog("%s %s", "IOReturn ZrKernelDeviceKorvexHX5100::reqConfigureDevice(const char *)",
          reason ? reason : "");
    if (!m_pDevice) {
        IOLog("abort configure - m_pDevice is NULL\n");
        return kIOReturnError;
    }
    // Any updater state other than kFwUpdaterNotActive is refused, including one the driver cannot
    // name.
    if (m_pDevice->getFwUpdaterState() != kFwUpdaterNotActive) {
        IOLog("abort configure - Firmware Update Mode active or unknown %d\n",
              int(m_pDevice->getFwUpdaterState()));
        return kIOReturnError;
    }
    if (isTerminateRequested()) return kIOReturnError;
    // A missing driver shared-memory area gets its own code, kIOReturnNoMemory, so callers can
    // tell it from the generic refusals above.
    if (!m_pDevice->getDriverSM()) return kIOReturnNoMemory;
    // A rate no device runs is refused before anything of the current
    // configuration is undone.
    if (!ZrRateInRange(requested.Frequency)) {
        IOLog("abort configure - rate %u out of range\n", unsigned(requested.Frequency));
        return kIOReturnBadArgument;
    }
    // allowReset is false here, so this teardown re-enumerates the device only for products on the
    // AlwaysReEnumerated list.
    unconfigureDevice(false, reason);
    // The requested settings become the current ones before configureDevice, which reads them and
    // may overwrite channel counts and the chosen setting.
    m_pDevice->getCurrentSettings() = requested;
    m_pDevice->publishSettings();
    // s is a reference, so the log after a successful configure shows the settings as
    // configureDevice left them, not as requested.
    const QnChannelSettings& s = m_pDevice->getCurrentSettings();
    IOLog("enter reqConfigureDevice aft. unconf iInRes=%d, iOutRes=%d, iInCh=%d, iOutCh=%d\n",
          int(s.InResolution), int(s.OutResolution), int(s.InChannels), int(s.OutChannels));
    // A failure after the configuration was selected has already been torn down inside
    // configureDevice; here the code is only passed up.
    IOReturn r = configureDevice();
    if (r != kIOReturnSuccess) {
        IOLog("configureDevice failed; error=0x%X\n", unsigned(r));
        return r;
    }
    // The microcontroller's power-on command (only the PIC device takes
    // it), then a pause every device gets.
    m_pDevice->sendSetPicCommand(kPicPowerOn);
    // 10 ms pause after the power-on command, then terminate is checked again because it may have
    // arrived during the pause.
    IOSleep(10);
    if (isTerminateRequested()) {
        // Terminate's own unconfigure ran while this one was not finished:
        // what this configuration opened is closed here.
        m_pDevice->setConfigured(true);
        unconfigureDevice(false, "terminate");
        return kIOReturnError;
    }
    m_pDevice->setConfigured(true);
    // Published only once the configuration stands: a terminate during the
    // pause above leaves nothing for class drivers to find.
    registerMidiInterface();
    IOLog("configured fr:%d in:%d/%d out %d/%d\n", int(s.Frequency), int(s.InChannels),
          int(s.InResolution), int(s.OutChannels), int(s.OutResolution));
    return kIOReturnSuccess;
}

// A null pipe counts as success: a slot the chosen interfaces do not provide is not a failure to
// open.
bool ZrKernelDeviceKorvexHX5100::openConfiguredPipe(ZrPipeDescriptor* pipe, const char* name) {
    if (!pipe) return true;
    if (m_pDevice->getBindings().initPipe(pipe, name)) return true;
    IOLog("isInitSuccess is false after m_pDevice->%s->initPipe();\n", name);
    return false;
}

// The code is remembered in mConfigureStatus as well as returned, and configureDevice's failure
// branch falls back to it when the pipes report nothing more specific.
IOReturn ZrKernelDeviceKorvexHX5100::failConfigure(IOReturn code) {
    mConfigureStatus = code;
    return code;
}

IOReturn ZrKernelDeviceKorvexHX5100::configureDevice() {
    if (!m_pUSBDevice || !m_pDevice) return failConfigure(kIOReturnNoDevice);
    ZrDevice& dev = *m_pDevice;
    if (dev.getFwUpdaterState() != kFwUpdaterNotActive) {
        IOLog("abort configureDevice - firmware update status active or unknown %d\n",
              int(dev.getFwUpdaterState()));
        return failConfigure(kIOReturnError);
    }
    if (!dev.getDriverSM()) return failConfigure(kIOReturnNoMemory);
    // The kernel's own settings; what the choices below change is
    // published once they are made.
    QnChannelSettings& settings = dev.getCurrentSettings();

    // Farlane2 channel counts are written before selectConfiguration, because the interface search
    // works from the channel counts in these settings.
    readFarlane2ChannelConfig(settings);
    const IOReturn selected = selectConfiguration(settings);
    // Published even on failure. When the search fails, the settings are unchanged; when
    // SetConfiguration fails, the chosen setting is still the one in use.
    dev.publishSettings();
    if (selected != kIOReturnSuccess) return failConfigure(selected);
    // A failed step does not stop the ones after it: every pipe that can
    // open opens, and the unconfigure below closes whatever did.
    bool ok = bindInterfaces() == kIOReturnSuccess;
    // choosePipes runs even when binding failed. matchInterface nulls any interface it could not
    // bind, so no pipe is taken from an unbound interface.
    choosePipes();
    const IOReturn pipes = openPipes();
    if (pipes != kIOReturnSuccess) ok = false;
    // Without at least one data pipe there is nothing to stream, so this fails the configuration
    // even when every open call succeeded.
    if (!dev.pipes().hasDataPipe()) {
        IOLog("NEITHER IN NOR OUT PIPE WAS CONFIGURED\n");
        ok = false;
    }
    if (!ok) IOLog("isInitSuccess is false after PipeAvailability check\n");

    if (ZrConfigControls* controls = dev.getConfigControls()) controls->readLX4XXChannelConfig();
    // The interest notification is registered once per service and kept across reconfigurations;
    // unconfigureDevice does not remove it.
    if (!mInterestNotifier)
        mInterestNotifier = m_pUSBDevice->registerInterest(gIOGeneralInterest,
                                                           &CompositeDriverInterestHandler, this);
    // Called with ok even when it is false, so DriverData is still handed a converter choice, an
    // empty one, on a failed configuration.
    if (chooseConverters(settings, ok) != kIOReturnSuccess) ok = false;
    dev.publishSettings();

    IOReturn result = kIOReturnSuccess;
    if (ok) {
        mConfigureStatus = kIOReturnSuccess;
        dev.stcNotify(STC_ConfigurationDone, 0);
    } else {
        // Marked configured so that unconfigureDevice does not return early and really closes the
        // interfaces and pipes this attempt bound.
        dev.setConfigured(true);
        // allowReset is true here, so a failed configure may re-enumerate the device, subject to
        // the MIDI and product rules in unconfigureDevice.
        unconfigureDevice(true, "!bInitSuccess in configureDevice");
        // A bandwidth refusal is the failure reported; kIOReturnError from
        // the pipes means only that one did not open.
        if (pipes != kIOReturnSuccess && pipes != kIOReturnError)
            result = pipes;
        else if (mConfigureStatus != kIOReturnSuccess)
            result = mConfigureStatus;
        else
            result = kIOReturnError;
        mConfigureStatus = result;
    }
    IOLog("Exit configureDeviceWith status 0x%08x\n", unsigned(result));
    return result;
}

// Only Farlane2 devices are asked. Requests go to interface indexes 1 and 2, and both arrays start
// at 255 so a request that does not fill its byte shows as 255 in the log.
void ZrKernelDeviceKorvexHX5100::readFarlane2ChannelConfig(QnChannelSettings& settings) {
    const ZrDeviceTraits& traits = m_pDevice->getConfigurations().getIds().traits();
    if (traits.isFarlane2()) {
        uint8_t conf[2] = {255, 255}, alt[2] = {255, 255};
        for (int i = 0; i < 2; ++i) {
            uint32_t n = 1;
            deviceRequestStd(kDirIn, kLevelVendor, kRecipientInterface, kReqFarlane2ChannelConfig,
                             0, uint16_t(i + 1), &conf[i], n, 5);
            // The alternate is asked for only when a configuration byte below 255 came back for
            // that interface.
            if (conf[i] < 255) {
                n = 1;
                deviceRequestStd(kDirIn, kLevelVendor, kRecipientInterface,
                                 kReqFarlane2ChannelAlternate, 0, uint16_t(i + 1), &alt[i], n, 5);
            }
        }
        IOLog("Flb2 curChanConfig_In:%d curChanConfig_Out:%d curChanConfigAlt_In:%d "
              "curChanConfigAlt_Out:%d\n",
              int(conf[0]), int(conf[1]), int(alt[0]), int(alt[1]));
        // Both counts start at 4 and reach the settings as 4 unless channelPair changes them.
        uint32_t i = 4, o = 4;
        traits.channelPair(i, o);
        settings.InChannels = i;
        settings.OutChannels = o;
    }
}

// Finds the interfaces for the settings, sets the USB configuration if needed and starts the
// second trunk product. The returned code is SetConfiguration's last result.
IOReturn ZrKernelDeviceKorvexHX5100::selectConfiguration(QnChannelSettings& settings) {
    ZrDevice& dev = *m_pDevice;
    ZrDeviceConfigurations& configs = dev.getConfigurations();
    IOLog(" before m_pDevice->findInterfacesInConfig fr:%d ic:%d oc:%d ir:%d or:%d",
          int(settings.Frequency), int(settings.InChannels), int(settings.OutChannels),
          int(settings.InResolution), int(settings.OutResolution));
    // The choice writes the setting it found: work on a private copy and
    // publish the result, so user space cannot change it halfway.
    QnChannelSettings chosen = settings;
    // On failure, or when neither a streaming input nor output interface was found, settings keep
    // the caller's values.
    if (!configs.findInterfacesInConfig(chosen) ||
        (!configs.mpInInterface && !configs.mpOutInterface))
        return kIOReturnError;
    settings = chosen;
    ZrConfigurationDescriptor* configuration = configs.m_pcConfiguration;
    if (!configuration) return kIOReturnError;
    // The vendor port looks for its own interface in the chosen configuration.
    dev.getVendorAsyncPort().onFindInterfaces(dev.vendorAsyncDevice(), configuration);
    // The configuration value from the descriptor, the number SetConfiguration selects.
    const uint8_t wanted = configuration->getConfigurationValue();

    // 99 stays when GetConfiguration is not asked (Merrow-compatible devices), so the
    // configuration is set unless its value happens to be 99.
    uint8_t current = 99;
    if (!dev.isMerrowCompatible()) GetConfiguration(this, m_pUSBDevice, &current);
    IOReturn configError = kIOReturnSuccess;
    // MRW192-compatible devices get SetConfiguration every time, even when already in the wanted
    // configuration.
    if (current != wanted || dev.isMRW192Compatible()) {
        configError = m_pUSBDevice->setConfiguration(wanted, true);
        // Up to five reset-and-retry rounds. For example, if the first attempt fails and round 1's
        // reset and retry succeed, the loop ends with success. If a reset fails, the last
        // SetConfiguration error is returned at once.
        for (int round = 1; configError != kIOReturnSuccess && round <= 5; ++round) {
            IOLog("USB: SetConfiguration failed with code:%08X - try reset %d\n",
                  unsigned(configError), round);
            if (!resetDevice("USB: SetConfiguration failed")) {
                IOLog("ResetDevice failed with error 0x%08X\n", unsigned(kIOReturnError));
                return configError;
            }
            configError = m_pUSBDevice->setConfiguration(wanted, false);
            IOLog("SetConfiguration %d returned status 0x%08X\n", int(wanted),
                  unsigned(configError));
        }
    }
    // Runs whether or not SetConfiguration succeeded.
    dev.startupHalVardTrunk2();
    return configError;
}

// Collects interfaces 1 to 5, walks them through a fixed sequence of alternates with 2 ms between
// steps, closes interfaces 2 and 4 and waits 300 ms, all before any interface is matched.
void ZrKernelDeviceKorvexHX5100::selectTrunk2Alternates() {
    ZrDevice& dev = *m_pDevice;
    IOLog("%s select alternates for trunk2\n",
          "IOReturn ZrKernelDeviceKorvexHX5100::configureDevice()");
    ZrDevice::Trunk2Interfaces& t2 = dev.getTrunk2Interfaces();
    for (int n = 1; n <= 5; ++n)
        t2.add(QnFindInterface(m_pUSBDevice, n), this);
    // Each row is an interface number and an alternate for setIfAlt, applied strictly in listed
    // order.
    static const int kSteps[][2] = {{1, 0}, {2, 0}, {2, 2}, {3, 0}, {4, 0},
                                    {4, 2}, {2, 0}, {3, 0}, {5, 0}, {4, 0}};
    for (const auto& step : kSteps) {
        t2.setIfAlt(step[0], step[1]);
        IOSleep(2);
    }
    IOSleep(2);
    t2.close(2);
    IOSleep(2);
    t2.close(4);
    IOSleep(300);
}

// Every match is tried even after an earlier one failed; the result only reports whether any
// failed. Control, output, input, HID and MIDI are bound in that order, with product pauses
// between them.
IOReturn ZrKernelDeviceKorvexHX5100::bindInterfaces() {
    ZrDevice& dev = *m_pDevice;
    ZrDeviceConfigurations& configs = dev.getConfigurations();
    const ZrDeviceTraits& traits = configs.getIds().traits();
    if (dev.isTrunk2Product()) selectTrunk2Alternates();

    if (dev.isListed(ZrProductList::SetInterfaceBeforeBind)) {
        uint32_t length = 0;
        // Standard SET_INTERFACE with wValue 0 and wIndex 2, that is alternate 0 on interface 2,
        // sent before anything is bound.
        deviceRequestStd(kDirOut, kLevelStandard, kRecipientDevice, kUsbSetInterface, 0, 2, nullptr,
                         length, 3);
    }
    // Products on ConfigureWaits get 50 ms pauses between interface bindings.
    const bool waits = dev.isListed(ZrProductList::ConfigureWaits);

    bool ok = true;
    if (!matchInterface(configs.m_pcControlInterface, true)) {
        IOLog(
            "isInitSuccess is false after matchInterface(m_pDevice->m_pcControlInterface,true)\n");
        ok = false;
    }
    if (!matchInterface(configs.mpOutInterface, true)) {
        IOLog("isInitSuccess is false after matchInterface(m_pDevice->mpOutInterface,true);\n");
        ok = false;
    }
    if (waits) IOSleep(50);
    // The second trunk product changes two alternates after the output interface is bound and
    // before the input interface is.
    if (dev.isTrunk2Product()) {
        dev.getTrunk2Interfaces().setIfAlt(3, 0);
        IOSleep(2);
        dev.getTrunk2Interfaces().setIfAlt(5, 3);
        IOSleep(2);
    }
    if (configs.mpInInterface)
        IOLog("mpInInterface num:%d alt:%d\n", int(configs.mpInInterface->getInterfaceNumber()),
              int(configs.mpInInterface->getAlternateNumber()));
    if (!matchInterface(configs.mpInInterface, true)) {
        IOLog("isInitSuccess is false after matchInterface(m_pDevice->mpInInterface,true);\n");
        ok = false;
    }
    if (waits) IOSleep(50);
    if (!matchInterface(configs.m_pcHIDInterface, false)) {
        IOLog("isInitSuccess is false after matchInterface(m_pDevice->m_pcHIDInterface,false);\n");
        ok = false;
    }
    const bool openMidi =
        (dev.isMerrowCompatible() && dev.isMerrowCompatibleWithRegularMidi()) || traits.isSorvik();
    // When openMidi is true, a MIDI match failure does not fail the configuration. Either way, a
    // failed match nulls m_pcMidiInterface.
    if (!matchInterface(configs.m_pcMidiInterface, openMidi) && !openMidi) {
        IOLog("isInitSuccess is false after matchInterface(m_pDevice->m_pcMidiInterface,false);\n");
        ok = false;
    }
    if (!dev.getVendorAsyncPort().onConfigureDone(dev.vendorAsyncDevice())) {
        IOLog("isInitSuccess is false after m_pDevice->mVendorAsyncPort.onConfigureDone;\n");
        ok = false;
    }
    IOLog("Configure status is (after matchInterface) %d\n", ok ? 1 : 0);
    return ok ? kIOReturnSuccess : kIOReturnError;
}

// Later blocks override earlier ones: the Quarnel bulk choice clears the isochronous slots, MRW30
// clears bulk in favour of interrupt, Farlane2 adds interrupt pipes, and the last branch sets
// feedback and bulk input. Nothing reaches the device until adoptPipes.
void ZrKernelDeviceKorvexHX5100::choosePipes() {
    ZrDevice& dev = *m_pDevice;
    ZrDeviceConfigurations& configs = dev.getConfigurations();
    const ZrDeviceTraits& traits = configs.getIds().traits();
    ZrInterfaceDescriptor* in = configs.mpInInterface;
    ZrInterfaceDescriptor* out = configs.mpOutInterface;
    ZrPipeSet pipes = dev.pipes();
    pipes.set(ZrPipeSlot::OutIsoc, out ? out->getIsocOutPipe() : nullptr);
    if (out)
        IOLog("Set m_pcOutPipeIsoc for interface %p (%d-%d)\n", static_cast<void*>(out),
              int(out->getInterfaceNumber()), int(out->getAlternateNumber()));
    pipes.set(ZrPipeSlot::InIsoc, in ? in->getIsocInPipe() : nullptr);
    if (in)
        IOLog("Set m_pcInPipeIsoc for interface %p (%d-%d)\n", static_cast<void*>(in),
              int(in->getInterfaceNumber()), int(in->getAlternateNumber()));
    if (dev.isQuarnelBulkDevice()) {
        pipes.set(ZrPipeSlot::BulkIn, in ? in->getBulkInPipe() : nullptr);
        if (!pipes[ZrPipeSlot::BulkIn] && in) {
            pipes.set(ZrPipeSlot::BulkIn, in->getInterruptInPipe());
            IOLog("Use interrupt transfers\n");
            dev.mUseInterruptTransfers = true;
        }
        // Bulk output is looked up by address 5, and the interrupt output pipe replaces it when
        // that address is absent or has transfer type 4.
        ZrPipeDescriptor* bulkOut = out ? out->getPipeByAddress(5) : nullptr;
        if ((!bulkOut || bulkOut->getTransferType() == 4) && out)
            bulkOut = out->getInterruptOutPipe();
        pipes.set(ZrPipeSlot::BulkOut, bulkOut);
        pipes.set(ZrPipeSlot::InIsoc, nullptr);
        pipes.set(ZrPipeSlot::OutIsoc, nullptr);
        pipes.set(ZrPipeSlot::OutIsocKeepAlive, nullptr);
        // The keep-alive pipe is the first isochronous OUT pipe of the output interface with
        // endpoint number 1 to 4. When there is none, the slot stays null.
        for (int i = 0; out && i < out->getCountPipes(); ++i) {
            ZrPipeDescriptor* p = out->getPipeByIndex(i);
            if (p && !p->isIn() && p->getTransferType() == ZrPipeDescriptor::kIsochronous &&
                p->getEndpointNumber() >= 1 && p->getEndpointNumber() <= 4) {
                pipes.set(ZrPipeSlot::OutIsocKeepAlive, p);
                break;
            }
        }
        IOLog("m_pDevice->m_pcOutPipeIsocKeepAlive is:%p\n",
              static_cast<void*>(pipes[ZrPipeSlot::OutIsocKeepAlive]));
    }
    if (dev.isMRW30Compatible()) {
        pipes.set(ZrPipeSlot::InterruptIn, in ? in->getInterruptInPipe() : nullptr);
        pipes.set(ZrPipeSlot::InterruptOut, out ? out->getInterruptOutPipe() : nullptr);
        pipes.set(ZrPipeSlot::BulkIn, nullptr);
        pipes.set(ZrPipeSlot::BulkOut, nullptr);
        IOLog("Use interrupt transfers\n");
        dev.mUseInterruptTransfers = true;
    }
    if (traits.isFarlane2()) {
        pipes.set(ZrPipeSlot::InterruptIn, in ? in->getInterruptInPipe() : nullptr);
        pipes.set(ZrPipeSlot::InterruptOut, out ? out->getInterruptOutPipe() : nullptr);
        IOLog("Farlane2 use interrupt transfers for input %d\n",
              pipes[ZrPipeSlot::InterruptIn] ? 1 : 0);
        IOLog("Farlane2 use interrupt transfers for output %d\n",
              pipes[ZrPipeSlot::InterruptOut] ? 1 : 0);
        dev.mUseInterruptTransfers = true;
    }
    // Devices streaming isochronous both ways drop any bulk input and feedback pipe chosen above.
    if (dev.traits().isocBothWays()) {
        IOLog("KSV0 with isoc in isoc out\n");
        pipes.set(ZrPipeSlot::BulkIn, nullptr);
        pipes.set(ZrPipeSlot::InFeedback, nullptr);
    } else if (dev.isQuarnelBulkInIsocOutDevice() && !isTerminateRequested() && in) {
        pipes.set(ZrPipeSlot::InIsoc, nullptr);
        pipes.set(ZrPipeSlot::InFeedback, in->getIsocInPipe());
        IOLog("got isoc in pipe %p from interface %p num:%d alt:%d",
              static_cast<void*>(pipes[ZrPipeSlot::InFeedback]), static_cast<void*>(in),
              int(in->getInterfaceNumber()), int(in->getAlternateNumber()));
        pipes.set(ZrPipeSlot::BulkIn, in->getBulkInPipe());
        if (!pipes[ZrPipeSlot::BulkIn]) {
            pipes.set(ZrPipeSlot::BulkIn, in->getInterruptInPipe());
            IOLog("Use interrupt transfers\n");
            dev.mUseInterruptTransfers = true;
        }
    }
    dev.adoptPipes(pipes);
}

// Walks the slot table in its order, opening each slot marked for configuration. A failed open
// does not stop the others, and unconfigureDevice closes whatever did open.
IOReturn ZrKernelDeviceKorvexHX5100::openPipes() {
    ZrDevice& dev = *m_pDevice;
    ZrDeviceConfigurations& configs = dev.getConfigurations();
    const bool waits = dev.isListed(ZrProductList::ConfigureWaits);
    bool ok = true;
    IOReturn bandwidthError = kIOReturnSuccess;
    for (const ZrPipeSlotInfo& slot : kZrPipeSlots) {
        if (!slot.openedWithConfiguration) continue;
        ZrPipeDescriptor* pipe = dev.pipes()[slot.slot];
        if (slot.pauseBefore && waits) IOSleep(50);
        if (slot.announced && pipe) IOLog("init %s\n", slot.name);
        if (!openConfiguredPipe(pipe, slot.name)) {
            ok = false;
        } else if (slot.checksBandwidth && pipe && bandwidthError == kIOReturnSuccess) {
            const IOReturn r = dev.checkBandwidthForPipe(pipe, 0);
            if (r != kIOReturnSuccess) {
                IOLog("checkBandwidthForPipe returns 0x%X\n", unsigned(r));
                mConfigureStatus = r;
                bandwidthError = r;
                ok = false;
            }
        }
    }
    if (waits) IOSleep(50);

    // USB-MIDI and the MIDI and control port open their pipes.
    if (dev.hasSpecificFeatures() && dev.isMerrowCompatibleWithRawMidi() && dev.getUSBMidiDevice())
        dev.getUSBMidiDevice()->initPipes();
    // The MIDI and control port takes its pipes from the MIDI interface, which may be null when
    // MIDI was not matched. Its failure is only logged and does not fail the configuration.
    dev.getAJ().assignPipes(configs.m_pcMidiInterface);
    if (!dev.getAJ().initPipes()) IOLog("AJ::initPipes failed\n");
    // A bandwidth refusal is returned in place of kIOReturnError, so configureDevice can report it
    // as the cause.
    if (bandwidthError != kIOReturnSuccess) return bandwidthError;
    return ok ? kIOReturnSuccess : kIOReturnError;
}

IOReturn ZrKernelDeviceKorvexHX5100::chooseConverters(const QnChannelSettings& settings,
                                                      bool pipesReady) {
    ZrDevice& dev = *m_pDevice;
    ZrConverters converters;
    // When the pipes are not ready, converters stays default-constructed, and that empty output
    // choice is what DriverData receives.
    if (pipesReady) converters = ZrChooseConverters(dev.getConfigTraits(), settings);
    if (DriverData* dd = dev.getDriverData()) dd->setConverters(converters.output, settings);
    if (!pipesReady) return kIOReturnError;
    // The transport refuses alternates it cannot stream.
    if (!dev.configurationDone(0, converters.input)) {
        IOLog("configurationDone failed\n");
        return kIOReturnError;
    }
    return kIOReturnSuccess;
}

// Streaming is stopped first, even on a device not marked configured. The rest runs only for a
// configured device with its shared area present.
void ZrKernelDeviceKorvexHX5100::unconfigureDevice(bool allowReset, const char* reason) {
    IOLog("%s\n", "void ZrKernelDeviceKorvexHX5100::unconfigureDevice(bool, const char *)");
    if (!m_pDevice) return;
    ZrDevice& dev = *m_pDevice;
    if (dev.isStreamingStarted()) {
        dev.stopStreaming(true);
        // 100 ms after stopping the stream, before any pipe or interface is touched.
        IOSleep(100);
    }
    if (!dev.getDriverSM() || !dev.isConfigured()) return;
    // Cleared before the teardown, so a second call while this one runs returns early.
    dev.setConfigured(false);
    ZrDeviceConfigurations& configs = dev.getConfigurations();
    ZrUsbBindings& b = dev.getBindings();
    const ZrDeviceTraits& traits = configs.getIds().traits();
    // With a bound MIDI interface, a reset is allowed only for Merrow-compatible devices.
    if (configs.m_pcMidiInterface && b.isBound(configs.m_pcMidiInterface))
        allowReset = allowReset && dev.isMerrowCompatible();

    // The bulk and interrupt transports let go of their pipes (once no
    // record is in use) before the pipes close: their stop aborts them.
    dev.getBulkStreaming().stop(true);
    dev.getBulkStreaming().release();
    dev.getAJ().closePipes();
    dev.releaseIsocPipes();
    // The MRW30 control interface pointer is dropped here, so the named close below gets null and
    // the interface goes with closeAll.
    if (dev.isMRW30Compatible()) configs.m_pcControlInterface = nullptr;
    for (const ZrPipeSlotInfo& slot : kZrPipeSlots) {
        // Only the MRW30 closes its interrupt pipes here; on the others they
        // close with their interfaces below.
        const bool interrupt =
            slot.slot == ZrPipeSlot::InterruptIn || slot.slot == ZrPipeSlot::InterruptOut;
        if (interrupt && !dev.isMRW30Compatible()) continue;
        b.closePipe(dev.pipes()[slot.slot]);
    }
    if (dev.hasSpecificFeatures() && dev.isMerrowCompatibleWithRawMidi() && dev.getUSBMidiDevice())
        dev.getUSBMidiDevice()->closePipes();

    if (dev.isMerrowCompatible() && dev.isMerrowCompatibleWithRegularMidi())
        b.closeInterface(configs.m_pcMidiInterface, true);
    else if (traits.isSorvik())
        b.closeInterface(configs.m_pcMidiInterface, false);
    dev.getVendorAsyncPort().onUnconfigure();
    b.closeInterface(configs.m_pcControlInterface, true);
    b.closeInterface(configs.mpInInterface, true);
    b.closeInterface(configs.mpOutInterface, true);
    b.closeInterface(configs.m_pcHIDInterface, true);
    dev.getTrunk2Interfaces().closeAll();
    // Whatever else a failed configuration bound goes too.
    b.closeAll();

    dev.onUnconfigure();

    // Some devices do not come back from a re-enumeration (one only from a
    // firmware on); one needs it every time.
    const bool never = dev.traits().neverReEnumerated(dev.getFirmwareVersion());
    if ((allowReset && !never) || dev.isListed(ZrProductList::AlwaysReEnumerated))
        resetDevice(reason);
}

// A null record or an already bound one counts as success. On any other failure the record pointer
// is set to null, which later steps treat as an absent interface.
bool ZrKernelDeviceKorvexHX5100::matchInterface(ZrInterfaceDescriptor*& desc, bool open) {
    if (!m_pUSBDevice || !m_pDevice) {
        IOLog("%s no usb device\n", kMatchSig);
        return false;
    }
    if (!desc) {
        IOLog("%s no interface\n", kMatchSig);
        return true;
    }
    ZrUsbBindings& bindings = m_pDevice->getBindings();
    if (bindings.isBound(desc)) {
        IOLog("%s interface already open (no error)\n", kMatchSig);
        return true;
    }
    const ZrDeviceTraits& traits = m_pDevice->getConfigurations().getIds().traits();
    const int number = desc->getInterfaceNumber();
    QnInterfaceRequest request{desc->getInterfaceClass(), desc->getInterfaceSubClass(),
                               desc->getInterfaceProtocol(), 0};
    // The class corrections and synthesized formats of the descriptor model
    // show these interfaces as audio class ones; the device itself still
    // reports them as vendor specific, and is sought as it reports them.
    const ZrProductRow* row = traits.row;
    // The first matching product rule sets the class triple sought; otherwise the descriptor's own
    // class, subclass and protocol are used.
    if (row && row->matchedAsVendorSpecific) {
        request = {255, 0, 0, 0};
    } else if (m_pDevice->isMRW30Compatible()) {
        // Example: interface 3 is sought as class 1, subclass 3; interface 0 as class 255,
        // subclass 1; any other as class 255 with the row's streaming subclass, or 0 without a
        // row.
        request.mSubClass = number == 0   ? 1
                            : number == 3 ? 3
                                          : (row ? row->mrw30StreamingSubclass : 0);
        request.mClass = number == 3 ? 1 : 255;
        request.mProtocol = 0;
    } else if (m_pDevice->isListed(ZrProductList::KorvexInterfaces)) {
        request.mClass = 255;
    } else if (m_pDevice->isMerrowCompatible() && !m_pDevice->isMRW192Compatible()) {
        request = {255, 0, 0, 0};
    } else if (traits.isFarlane2() ||
               (traits.isFarlane1() && number != 3 && desc->getInterfaceSubClass() != 1)) {
        request = {255, 0, 0, 0};
    }
    IOUSBHostInterface* found = nullptr;
    // The first pass seeks alternate 0. Only if that finds nothing and the record's alternate is
    // not 0, the second pass seeks that alternate.
    for (int pass = 0; pass < 2 && !found; ++pass) {
        if (pass == 1) {
            if (desc->getAlternateNumber() == 0) break;
            request.mAlternate = desc->getAlternateNumber();
        }
        IOUSBHostInterface* i = nullptr;
        // The request carries no interface number, so candidates are walked until one has the
        // record's number.
        while ((i = QnFindNextInterface(m_pUSBDevice, i, &request))) {
            const StandardUSB::InterfaceDescriptor* d = i->getInterfaceDescriptor();
            if (d && d->bInterfaceNumber == number) {
                found = i;
                break;
            }
        }
    }
    // Found at alternate 0 and held open by this service while the record
    // wants another alternate: it is closed first, and opened again below
    // with the record's alternate.
    if (found && open && desc->getAlternateNumber() != 0) {
        const StandardUSB::InterfaceDescriptor* d = found->getInterfaceDescriptor();
        if (d && d->bAlternateSetting == 0) bindings.closeHeld(desc, this, found);
    }
    // Binding can fail even after a match; the record is then nulled, as for one that was never
    // found.
    if (!found || !bindings.setInterface(desc, this, found, open)) {
        desc = nullptr;
        return false;
    }
    return true;
}

IOReturn ZrKernelDeviceKorvexHX5100::CompositeDriverInterestHandler(void* target, void*,
                                                                    UInt32 messageType, IOService*,
                                                                    void*, vm_size_t) {
    // Only a null target is an error. The three listed message types are accepted silently, others
    // are logged, and both return success.
    if (!target) return kIOReturnError;
    switch (messageType) {
    case 0xE0000010:
    case 0xE0000101:
    case 0xE0000110:
        break;
    default:
        IOLog("%s message unknown: %08X\n",
              "static IOReturn ZrKernelDeviceKorvexHX5100::CompositeDriverInterestHandler(void *, "
              "void *, UInt32, "
              "IOService *, void *, vm_size_t)",
              unsigned(messageType));
        break;
    }
    return kIOReturnSuccess;
}
