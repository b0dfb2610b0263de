// The kernel-driver state-change handler: the one place where the device
// follows what the kernel tells every client (a new configuration, a control
// another client changed, a client attached, a setting stored, a request to
// open the control panel). It runs on the main run loop's thread, under the
// device mutex, except for the waits before the stream-broken requests,
// which hold no lock.
#include "device/QnAudioPluginClassCommons.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <syslog.h>

#include "abi/DeviceFamilies.h"
#include "abi/ProductIdentities.h"
#include "device/ProcessNames.h"
#include "device/QnAudioPluginClassCommons_Requests.h"
#include "platform/base/HXClock.h"
#include "platform/cf/CFUserNotification.h"
#include "platform/coreaudio/AudioServerPlugIn.h"
#include "platform/sys/HXProcess.h"

using namespace qnrequests;
using hx::coreaudio::fourCC;
using Scope = QnAudioPluginHost::PropertyScope;
using Event = QnAudioPluginHost::ClientEvent;

namespace {

// Codes without a named constant, handled by the switch below.
constexpr uint32_t kSTCDigitalOutSelectorChanged = 55;
constexpr uint32_t kSTCRoutingChanged = 56;

// 100 ms between the stream-broken and restart requests.
constexpr uint64_t kStreamRestartDelayNanos = 100'000'000;
// 3 s wait after wake before the stream-broken path.
constexpr uint64_t kWakeDelayNanos = 3'000'000'000;

// Dispatch codes the handler reads settings with.
constexpr uint32_t kGetFootSwitchMode = 51;
constexpr uint32_t kGetFootSwitchProtocol = 53;
constexpr uint32_t kGetReverbBuffers = 59;
constexpr uint32_t kGetMixerBuffer = 62;
constexpr uint32_t kGetMixerFractions = 74;
constexpr uint32_t kGetRoutingMatrix = 57;

// Defaults for mixerModeChanged when the store lacks AnalogInState or MonMixPos;
// kMixerBitmapStereoMix is set in the bitmap in mode 0 and cleared in the others.
constexpr uint16_t kDefaultAnalogInState = 12;
constexpr uint16_t kDefaultMonMixPos = 14199;
constexpr uint16_t kMixerBitmapStereoMix = 0x40;

// Process name whose presence means the control panel already runs.
constexpr const char kControlPanelProcess[] = "Korvex HX-5100 M";

constexpr const char kStereoMix[] = "The device is in Stereo MIX mode.\n";

// Any one of the five fields differing counts.
bool settingsDiffer(const QnChannelSettings& a, const QnChannelSettings& b) {
    return a.Frequency != b.Frequency || a.InChannels != b.InChannels ||
           a.InResolution != b.InResolution || a.OutChannels != b.OutChannels ||
           a.OutResolution != b.OutResolution;
}

// The caller owns the returned string under the Create rule; it is null when the text cannot be
// converted, and userConfiguration releases only non-null references.
CFStringRef makeString(const std::string& text) {
    return CFStringCreateWithCString(nullptr, text.c_str(), kCFStringEncodingASCII);
}

} // namespace

// Only the stream-broken and wake codes run before the lock; every other code is handled under
// mDeviceMutex held until return, and codes not listed are ignored.
void QnAudioPluginClassCommons::KernelDriverNotificationHandler(const QN_StateChange& change) {
    // The waits hold no lock: the device stays usable meanwhile.
    if (change.mCode == STC_STREAM_BROKEN) return streamBroken();
    if (change.mCode == STC_SystemWakeUp) {
        hx::clock::sleepFor(kWakeDelayNanos);
        return streamBroken();
    }
    // A holder of the device mutex may be waiting on the platform clock (a
    // settings change the kernel carries out on bus time): the mutex waits
    // for it idle.
    std::unique_lock<DeviceMutex> lock(mDeviceMutex);
    // May be null; every use below checks it first.
    QnAudioPluginSettingsStore* registry = mHost.hostSettingsStore();
    switch (change.mCode) {
    case STC_NewConfig:
        return newConfig();
    case STC_VolumeChanged:
        return mHost.hostClientEvent(Event::VolumeChanged, change);
    case STC_MuteChanged:
        return mHost.hostClientEvent(Event::MuteChanged, change);
    case STC_MonitorChanged:
        return mHost.hostClientEvent(Event::MonitorChanged, change);
    case STC_ChangeWolfson:
        return wolfsonMirror(change);
    case STC_ChangeDataSource:
        return dataSourceChanged(change);
    case STC_ClientAttached:
    case STC_ClientDetached:
        mHost.hostCheckRunningSomewhere();
        mHost.hostCheckRunningStream();
        // Every attach or detach refreshes the running state, but only another client's produces a
        // client event.
        if (change.mClient == mHost.hostClientIdentity()) return;
        return mHost.hostClientEvent(change.mCode == STC_ClientAttached
                                         ? Event::OtherClientAttached
                                         : Event::OtherClientDetached,
                                     change);
    case STC_HogOwnerChanged:
        return mHost.hostPropertyChanged(Scope::Device, fourCC("oink"));
    case STC_ChannelModeChanged:
        return userConfiguration();
    case STC_LAUNCHCONTROLPANEL:
        return launchControlPanel();
    case STC_DeviceStatusChanged:
        return mHost.hostPropertyChanged(Scope::Device, fourCC("QvFC"));
    case STC_FootswitchModeStored:
    case STC_FootswitchProtocolStored:
        // The stored value is read back and, when possible, mirrored into the store before the
        // property notification.
        storeAfterDispatch(change.mCode);
        return mHost.hostPropertyChanged(Scope::Device, fourCC("QvFC"));
    case STC_MixerFractionsStored:
    case STC_RoutingMatrixStored:
    case STC_ReverbBuffersStored:
    case STC_MixerBufferStored:
        return storeAfterDispatch(change.mCode);
    case STC_MixerValuesChanged:
        return mHost.hostPropertyChanged(Scope::Device, fourCC("QvMC"));
    case STC_DigiOutModeChanged: {
        syslog(LOG_WARNING, "Plugin received STC_DigiOutModeChanged\n");
        mHost.hostPropertyChanged(Scope::Device, fourCC("QnDM"));
        // A negative mode is not stored.
        const int32_t mode = getDigitalOutMode();
        if (registry && mode >= 0) registry->setDigitalOutMode(uint32_t(mode));
        return;
    }
    case STC_SampleCkSrcChanged:
        return clockSourceChanged();
    case STC_MixerModeChanged:
        return mixerModeChanged();
    case kSTCDigitalOutSelectorChanged:
        return mHost.hostPropertyChanged(Scope::Device, fourCC("QnOS"));
    case kSTCRoutingChanged:
        return mHost.hostPropertyChanged(Scope::Device, fourCC("QvRt"));
    case STC_StreamRestartedAfterWake:
        return mHost.hostClientEvent(Event::StateChange, change);
    case STC_SorvikChannelMapChanged:
        // The record the kernel holds now, with the lists the audio thread
        // takes at its next cycle.
        updateSorvikConfigAndMap();
        if (registry)
            registry->setSorvikConfigAndMapping(mSorvikConfigAndMap, mHost.hostSorvikIdentifier());
        return;
    default:
        return;
    }
}

// Restart is requested only if the broken request succeeded, after 100 ms; its own reply is not
// checked.
void QnAudioPluginClassCommons::streamBroken() {
    syslog(LOG_WARNING, "QnASPlugInDevice received STC_STREAM_BROKEN\n");
    Reply reply;
    if (!audioRequest(kReqStreamBroken, reply)) return;
    hx::clock::sleepFor(kStreamRestartDelayNanos);
    audioRequest(kReqStreamRestart, reply);
}

// Maps the stored-state code to a read-back dispatch code; unknown codes return before
// dispatching, and a failed dispatch or missing store leaves the store untouched.
void QnAudioPluginClassCommons::storeAfterDispatch(uint32_t stateCode) {
    uint32_t code = 0;
    switch (stateCode) {
    case STC_FootswitchModeStored:
        code = kGetFootSwitchMode;
        break;
    case STC_FootswitchProtocolStored:
        code = kGetFootSwitchProtocol;
        break;
    case STC_MixerFractionsStored:
        code = kGetMixerFractions;
        break;
    case STC_RoutingMatrixStored:
        code = kGetRoutingMatrix;
        break;
    case STC_ReverbBuffersStored:
        code = kGetReverbBuffers;
        break;
    case STC_MixerBufferStored:
        code = kGetMixerBuffer;
        break;
    default:
        return;
    }
    Reply reply;
    if (!dispatch(code, reply)) return;
    QnAudioPluginSettingsStore* registry = mHost.hostSettingsStore();
    if (!registry) return;
    if (stateCode == STC_FootswitchModeStored) registry->setFootSwitchMode(reply.unionWord(0));
    if (stateCode == STC_FootswitchProtocolStored)
        registry->setFootSwitchProtocol(reply.unionWord(0));
    if (stateCode == STC_MixerFractionsStored) registry->setMixerFractions(reply.unionBytes());
    if (stateCode == STC_RoutingMatrixStored) registry->setRoutingMatrix(reply.unionBytes());
}

// ---- New configuration (code 3)

void QnAudioPluginClassCommons::newConfig() {
    // Snapshots formats and the remembered settings before reading the kernel's; with no driver
    // only the QvNC notification is sent.
    AudioStreamBasicDescription before[4];
    captureFormats(before);
    const QnChannelSettings remembered = mCurrent;
    DriverSM* sm = mHost.hostDriverSM();
    if (!sm) return (void)mHost.hostPropertyChanged(Scope::Device, fourCC("QvNC"));
    readKernelSettings(&mCurrent);
    // Ordinary clients stop here when nothing changed; control panel and audio setup go on and,
    // with nothing changed, still get the format report and QvNC below.
    if (!isControlPanelOrAudioSetup() && !settingsDiffer(mCurrent, remembered))
        return (void)mHost.hostPropertyChanged(Scope::Device, fourCC("QvNC"));

    const bool channels = mCurrent.InChannels != remembered.InChannels ||
                          mCurrent.OutChannels != remembered.OutChannels;
    const bool rate = mCurrent.Frequency != remembered.Frequency;
    const bool resolution = mCurrent.InResolution != remembered.InResolution ||
                            mCurrent.OutResolution != remembered.OutResolution;
    const bool prepared = mHardwarePrepared;
    // Both lambdas use prepared as sampled on entry, so hardware is re-prepared only if it was
    // prepared before, even after detach has cleared mHardwarePrepared.
    auto detach = [&] {
        if (!prepared) return;
        mHardwarePrepared = false;
        syslog(LOG_NOTICE, "ZrOSXDevice::onServiceInterestCallback STC_NewConfig, callDetach\n");
        mHost.hostDetach();
    };
    auto finish = [&] {
        if (prepared) prepareHardware();
        mHost.hostReportFormatChange(before[0], before[1], before[2], before[3]);
    };

    // Rate and channel counts changed together with widths unchanged.
    if (rate && channels && !resolution) {
        detach();
        // The buffers follow the new counts too: a cycle must never run
        // past a buffer sized for the old ones.
        createIOBuffers();
        mHost.hostFormatChanged();
        return finish();
    }
    // Widths changed, or neither rate nor counts: a count change rebuilds buffers and re-prepares,
    // a width-only change refreshes the reported settings, and with no change at all only the
    // reports go out.
    if ((!rate && !channels) || resolution) {
        if (channels) {
            detach();
            createIOBuffers();
            mHost.hostFormatChanged();
            if (prepared) prepareHardware();
        } else if (resolution) {
            // The reported settings carry the widths too.
            updateChannelsToReport(&mReported, &mCurrent);
        }
        mHost.hostReportFormatChange(before[0], before[1], before[2], before[3]);
        return (void)mHost.hostPropertyChanged(Scope::Device, fourCC("QvNC"));
    }
    // Reached when exactly one of rate or counts changed and widths did not. Within newConfig,
    // only this path updates the stored sample rate.
    detach();
    if (channels) {
        createIOBuffers(); // re-reads and recomputes the reported counts
    } else {
        // Rate only: re-read and re-report the kernel settings.
        readKernelSettings(&mCurrent);
        updateChannelsToReport(&mReported, &mCurrent);
    }
    mHost.hostFormatChanged();
    finish();
    if (QnAudioPluginSettingsStore* registry = mHost.hostSettingsStore())
        registry->setSampleRate(kernelRate());
}

// ---- Data source (code 10) and the codec register mirror (code 9)

void QnAudioPluginClassCommons::dataSourceChanged(const QN_StateChange& change) {
    // A prepared device is detached and re-prepared; the client event goes out either way.
    if (mHardwarePrepared) {
        mHardwarePrepared = false;
        std::printf("ZrOSXDevice::onServiceInterestCallback STC_ChangeDataSource, callDetach\n");
        mHost.hostDetach();
        prepareHardware();
    }
    mHost.hostClientEvent(Event::DataSourceChanged, change);
}

void QnAudioPluginClassCommons::wolfsonMirror(const QN_StateChange& change) {
    // mParam2 packs the register in the high 16 bits and the value in the low 16: 0x00150003 is
    // register 21, value 3. Any nonzero codec uses slot 1 of mPhonoCodec.
    const uint32_t codec = change.mParam1;
    const uint32_t reg = change.mParam2 >> 16;
    const uint32_t value = change.mParam2 & 0xFFFF;
    std::printf("STC_ChangeWolfson: size=%ld, param1=%08x, param2=%08x\n", 8L, change.mParam1,
                change.mParam2);
    std::printf("STC_ChangeWolfson with register %d, value %d, codec %d\n", int(reg), int(value),
                int(codec));
    QnAudioPluginSettingsStore* registry = mHost.hostSettingsStore();
    if (registry) {
        registry->setWolfsonRegister(int(codec), int(reg), value);
        registry->store();
    }
    // Bit 1 of the value: value 3 stores true.
    if (reg == 21) mPhonoCodec[codec == 0 ? 0 : 1].store((value & 2) != 0);
    // After the incoming write is stored, six codec and register pairs are read back and each
    // non-negative result is stored, followed by a second store call.
    static const uint32_t kReads[][2] = {{0, 7}, {1, 7}, {0, 21}, {1, 21}, {0, 22}, {1, 22}};
    for (const auto& r : kReads) {
        const int32_t v = getWolfsonRegister(r[0], r[1]);
        if (registry && v >= 0) registry->setWolfsonRegister(int(r[0]), int(r[1]), uint32_t(v));
    }
    if (registry) registry->store();
}

// ---- Clock source (code 50)

void QnAudioPluginClassCommons::clockSourceChanged() {
    syslog(LOG_NOTICE, "STC_SampleCkSrcChanged\n");
    // Rate notifications go out only with a driver and when mCurrent matches the kernel rate; the
    // clock source is stored either way when non-negative.
    if (mHost.hostDriverSM() && mCurrent.Frequency == kernelRate()) {
        mHost.hostPropertyChanged(Scope::Device, fourCC("nsr#"));
        for (Scope stream : {Scope::InputStream, Scope::OutputStream}) {
            mHost.hostPropertyChanged(stream, fourCC("pft "));
            mHost.hostPropertyChanged(stream, fourCC("pfta"));
        }
    }
    const int32_t source = getCurrentClockSource();
    if (QnAudioPluginSettingsStore* registry = mHost.hostSettingsStore(); registry && source >= 0)
        registry->setClockSource(uint32_t(source));
}

// ---- User configuration (code 34) and mixer mode (code 51)

bool QnAudioPluginClassCommons::readUserConfig(uint8_t r[3]) {
    Reply reply;
    if (!audioRequest(kReqUserConfigChanged, reply)) return false;
    // The log labels the three bytes configPending, value and value1.
    std::memcpy(r, reply.payload, 3);
    syslog(LOG_NOTICE, "Req_UserConfigChanged configPending %d value %02X value1 %d\n", int(r[0]),
           unsigned(r[1]), int(r[2]));
    return true;
}

void QnAudioPluginClassCommons::setLX420ModeChannels(uint8_t mode) {
    static const uint32_t kCounts[3][2] = {{2, 2}, {6, 4}, {4, 6}};
    // Modes above 2 clamp to 2; for example mode 7 uses row 2.
    const uint8_t m = mode < 2 ? mode : 2;
    setInterfaceChannels(kCounts[m][0], kCounts[m][1]);
}

void QnAudioPluginClassCommons::setInterfaceChannels(uint32_t in, uint32_t out) {
    // Interface 1 and 2: the second and third interface blocks of
    // configuration 0, their first alternate setting.
    APIConfigInfo& config = mInfo.mConfigurations[0];
    if (config.mNumInterfaces > 1)
        config.mInterfaces[1].mAlternates[0].mStreaming.setChannels(uint8_t(in));
    if (config.mNumInterfaces > 2)
        config.mInterfaces[2].mAlternates[0].mStreaming.setChannels(uint8_t(out));
}

// When lx420 is set, r[2] picks mode 0, 1 or 2 (any value above 1) and the matching counts. When
// r[0] is set on either product a notice is shown whose text comes from r[1], where bit 0x10 wins
// over bit 0x08.
void QnAudioPluginClassCommons::userConfiguration() {
    uint8_t r[3];
    if (!readUserConfig(r)) return;
    const bool lx420 = isDevice(kKorvexVendorID, kKorvexLX420ProductID);
    const bool lx310 = isDevice(kKorvexVendorID, kKorvexLX310ProductID);
    if (lx420) {
        if (r[2] == 0) {
            syslog(LOG_NOTICE, "%s", kStereoMix);
            mDeviceMixerMode = 0;
        } else if (r[2] == 1) {
            syslog(LOG_NOTICE, "The device is in 4 Inputs, 6 Outputs mode.\n");
            mDeviceMixerMode = 1;
        } else {
            syslog(LOG_NOTICE, "The device is in 6 Inputs, 4 Outputs mode.\n");
            mDeviceMixerMode = 2;
        }
        setLX420ModeChannels(r[2]);
    }
    if (r[0] && (lx420 || lx310)) {
        std::string text;
        if (r[1] & 0x10)
            text = kStereoMix;
        else if (lx420 && (r[1] & 0x08))
            text = "The device is in 4 Inputs, 6 Outputs mode.\n";
        else if (lx420)
            text = "The device is in 6 Inputs, 4 Outputs mode.\n";
        else if (r[1] & 0x08)
            text = "The device is in 2 Inputs, 2 Outputs mode.\n";
        // When lx420 is set, bit 0x04 of r[1] picks the digital mode line.
        if (lx420) text += r[1] & 0x04 ? "Digital mode is Coaxial." : "Digital mode is Optical.";
        // A release above 11 uses the tiff icon, others the png.
        const char* iconPath =
            GetMacOSRelease() > 11
                ? "/Applications/Utilities/Audio MIDI Setup.app/Contents/Resources/USB.tiff"
                : "/Applications/Utilities/Audio MIDI Setup.app/Contents/Resources/USB.png";
        CFStringRef path = makeString(iconPath);
        CFURLRef icon = CFURLCreateWithFileSystemPath(nullptr, path, kCFURLPOSIXPathStyle, false);
        CFStringRef header = makeString(lx420 ? "Korvex LX-420" : "Korvex LX-310");
        CFStringRef message = makeString(text);
        // The notice closes itself after 2 seconds; the call does not wait for a reply.
        CFUserNotificationDisplayNotice(2.0, kCFUserNotificationPlainAlertLevel, icon, nullptr,
                                        nullptr, header, message, nullptr);
        syslog(LOG_NOTICE, "Changing mode; %s\n", text.c_str());
        // CFRelease must not get null, so only objects that were created are released.
        for (CFTypeRef ref :
             {CFTypeRef(path), CFTypeRef(icon), CFTypeRef(header), CFTypeRef(message)})
            if (ref) CFRelease(ref);
    }
    // Both scopes are notified and the mode stored even when r[0] is clear.
    mHost.hostPropertyChanged(Scope::DeviceInput, fourCC("diff"));
    mHost.hostPropertyChanged(Scope::DeviceOutput, fourCC("diff"));
    if (QnAudioPluginSettingsStore* registry = mHost.hostSettingsStore())
        registry->setMixerMode(mDeviceMixerMode);
    mHost.hostPropertyChanged(Scope::Device, fourCC("QvRC"));
}

void QnAudioPluginClassCommons::mixerModeChanged() {
    uint8_t r[3];
    if (!readUserConfig(r)) return;
    // For mixer-mode families a nonzero r[2] selects mode 2 with 4 in and 4 out, and zero selects
    // mode 0 with 2 and 2.
    if (DeviceFamilies::contains(DeviceFamilies::kMixerMode, vendor(), product())) {
        if (r[2] != 0) {
            syslog(LOG_NOTICE, "The device is in %d Inputs, %d Outputs mode.\n", 4, 4);
            mDeviceMixerMode = 2;
            setInterfaceChannels(4, 4);
        } else {
            syslog(LOG_NOTICE, "%s", kStereoMix);
            mDeviceMixerMode = 0;
            setInterfaceChannels(2, 2);
        }
    }
    QnAudioPluginSettingsStore* registry = mHost.hostSettingsStore();
    // When r[0] is set the kernel gets the bitmap and knob pair: in mode 0 the knob is 0 and bit
    // 0x40 is set, so the default 12 becomes 76; otherwise the knob comes from MonMixPos or 14199
    // and the bit is cleared.
    if (r[0]) {
        uint16_t bitmap = kDefaultAnalogInState, knob = 0;
        // A failed read falls back to the default whatever bitmap holds.
        if (!registry || !registry->getUInt16Value(bitmap, "AnalogInState"))
            bitmap = kDefaultAnalogInState;
        if (mDeviceMixerMode != 0) {
            if (!registry || !registry->getUInt16Value(knob, "MonMixPos")) knob = kDefaultMonMixPos;
            bitmap &= uint16_t(~kMixerBitmapStereoMix);
        } else {
            knob = 0;
            bitmap |= kMixerBitmapStereoMix;
        }
        const uint16_t halves[2] = {bitmap, knob};
        Reply reply;
        // The reply is not checked.
        audioRequest(kReqSetMixerValues, reply, halves, sizeof halves);
        if (registry) registry->setMixerMode(mDeviceMixerMode);
    }
    mHost.hostPropertyChanged(Scope::DeviceInput, fourCC("diff"));
    mHost.hostPropertyChanged(Scope::DeviceOutput, fourCC("diff"));
    if (registry) registry->setMixerMode(mDeviceMixerMode);
    mHost.hostPropertyChanged(Scope::Device, fourCC("QvMM"));
}

// ---- Control panel launch (code 35)

void QnAudioPluginClassCommons::launchControlPanel() {
    // If the panel process is not running and this client is the login window or the helper app,
    // the panel is opened by bundle identifier getIDRoot() plus .control with this process's id as
    // argument; snprintf truncates at 255 characters. QvLC is notified in every case.
    const int pid = int(hx::sys::ownPid());
    syslog(LOG_NOTICE, ">>>>>>>>> STC_LAUNCHCONTROLPANEL called by %d\n", pid);
    if (ProcessIsRunning(kControlPanelProcess)) {
        syslog(LOG_NOTICE, "path: \"%s is already running\n", kControlPanelProcess);
    } else {
        const int type = mHost.hostClientAppType();
        syslog(LOG_NOTICE, "path: \"%s not running. eClientApp:%d\n", kControlPanelProcess, type);
        if (type == kClientLoginWindow || type == kClientHelperApp) {
            char command[256];
            std::snprintf(command, sizeof command, "open -b %s.control --args %d", getIDRoot(),
                          pid);
            syslog(LOG_NOTICE, "Open panel with command: %s\n", command);
            std::system(command);
        }
    }
    mHost.hostPropertyChanged(Scope::Device, fourCC("QvLC"));
}
