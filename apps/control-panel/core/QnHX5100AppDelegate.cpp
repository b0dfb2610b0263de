// The controller's start-up, the connection state machine, the audio-device
// lookup with its property listeners, and shutdown.
#include "apps/control-panel/core/QnHX5100AppDelegate.h"

#include <syslog.h>

#include <cstdio>
#include <cstring>
#include <string_view>

#include "abi/ProductIdentities.h"
#include "apps/control-panel/core/KorvexLib.h"
#include "apps/control-panel/core/USBBridge.h"
#include "apps/control-panel/core/QnHX5100AppDelegate_Internal.h"
#include "libs/core/QnInit.h"
#include "platform/appkit/NSApplication.h"
#include "platform/appkit/NSNotificationCenter.h"
#include "platform/appkit/NSString.h"
#include "platform/appkit/NSView.h"
#include "platform/appkit/NSWindow.h"
#include "platform/coreaudio/HALHostCalls.h"

namespace hx::panel {

using namespace hx::appkit;

HX_CLASS(QnHX5100AppDelegate)

QnHX5100AppDelegate::QnHX5100AppDelegate() {
    // The operations registered beside their members in the other files.
    linkAppDelegateLevels();
    linkAppDelegateSettings();
    linkAppDelegatePrefs();
    linkAppDelegateStrips();
    linkAppDelegateMixer();
    linkAppDelegateEffects();
}

QnHX5100AppDelegate::~QnHX5100AppDelegate() {
    // Removes every notification registration for this object, so none is delivered after it is
    // destroyed.
    NSNotificationCenter::defaultCenter().removeObserver(this);
    // The bridge outlives its controller only in programs that end: it
    // reports nothing more to one that is gone.
    if (gUSBBridge && gUSBBridge->controler() == this) gUSBBridge->setControler(nullptr);
}

// Finds a named child of a pane. An NSView answers objectWithName: directly; any other object is
// sent that selector by text. A null pane yields null.
id paneObject(id pane, const char* name) {
    if (!pane) return nullptr;
    if (auto* view = objectAs<NSView>(pane)) return view->objectWithName(name);
    return hx::appkit::performSelector(pane, "objectWithName:", stringWithCString(name).get())
        .object();
}

// ---- Start-up

void QnHX5100AppDelegate::applicationDidFinishLaunching(id) {
    // Start-up defaults: no effect channel (-1), mixer mode 0, monitor mix 0x3FFF and analog-input
    // bitmap 12, the same values the fields start with.
    _wasUnPlugged = NO;
    _pid = kKorvexHX5100ProductID;
    _currentEffectChannel = -1;
    _mixerMode = 0;
    _monMixValue = 0x3FFF;
    _analogInStateBitmap = 12;

    // The window comes from the main window, falling back to the last of the app's windows. With
    // no window at all, _mainView stays null.
    if (!_window) _window = NSApp->mainWindow();
    if (!_window && !NSWindow::windows().empty()) _window = NSWindow::windows().back();
    _mainView = _window ? _window->contentView() : nullptr;

    _interfaceLoader.reset(allocInit("QnInterfaceLoader"));
    hx::appkit::performSelector(_interfaceLoader.get(), "setDepth:", 0);
    hx::appkit::performSelector(_interfaceLoader.get(), "setDelegate:", static_cast<id>(this));

    // The routing matrix starts as the identity: entry i holds i.
    for (int i = 0; i < 32; ++i)
        _routingMatrix[i] = uint8_t(i);
    _routingState[0] = 1;
    _routingState[1] = 2;
    _routingState[2] = 3;

    hx::appkit::performSelector(_interfaceLoader.get(),
                                "loadContentFile:inView:", CFSTR("HX5100Controls"),
                                static_cast<id>(_mainView));

    id list = hx::appkit::performSelector(_interfaceLoader.get(), "objectsList").object();
    // The loader's list is used only if it is a CFArray, and each entry only if it is a
    // dictionary. A name matching none of the three panes is ignored, and a pane that is not
    // listed stays null.
    if (list && CFGetTypeID(list) == CFArrayGetTypeID()) {
        auto array = static_cast<CFArrayRef>(list);
        for (CFIndex i = 0; i < CFArrayGetCount(array); ++i) {
            id entry = CFArrayGetValueAtIndex(array, i);
            if (!entry || CFGetTypeID(entry) != CFDictionaryGetTypeID()) continue;
            auto dict = static_cast<CFDictionaryRef>(entry);
            const std::string name = utf8String(CFDictionaryGetValue(dict, CFSTR("Name")));
            id object = CFDictionaryGetValue(dict, CFSTR("Object"));
            if (name == "settingsPane") _settingsPane = Ref<id>::retained(object);
            if (name == "mixerPane") _mixerPane = Ref<id>::retained(object);
            if (name == "effectsPane") _effectsPane = Ref<id>::retained(object);
        }
    }
    // _panes holds the three panes by index: 0 settings, 1 mixer, 2 effects.
    _panes[0] = _settingsPane.get();
    _panes[1] = _mixerPane.get();
    _panes[2] = _effectsPane.get();

    const std::pair<Ref<id>*, const char*> parts[] = {
        {&_monMixView, "monMixView"},     {&_digital12CP, "digital12CP"},
        {&_analog12CP, "analog12CP"},     {&_computer12CP, "computer12CP"},
        {&_computer34CP, "computer34CP"}, {&_masterChannel, "masterChannel"},
        {&_reverbGroup, "reverbGroup"},   {&_dynamicsGroup, "dynamicsGroup"}};
    // Each part is fetched by sending the mixer pane a selector named like the field, and is then
    // retained.
    for (const auto& [field, sel] : parts)
        *field = Ref<id>::retained(hx::appkit::performSelector(_mixerPane.get(), sel).object());

    // The controller starts disabled, and readPrefs runs before any bridge exists, so the model
    // already holds the stored values when a connection pushes it.
    _state = kStateDisabled;
    readPrefs();
    setEnabled(NO);

    // A failed HAL start is only logged; start-up goes on to the USB bridge.
    if (!klh_create()) NSLog("Could not initialize HAL connection.");

    // The controller is handed to the USB bridge, whose connect events lead to interfaceAdded.
    _klu_object = klu_create(this);
    klu_open(kKorvexVendorID, kKorvexHX5100ProductID);
    _hx5100Registers = 0;
    gotoPaneWithId(_currentPaneId);
}
HX_METHOD(QnHX5100AppDelegate, "applicationDidFinishLaunching:", applicationDidFinishLaunching)

bool QnHX5100AppDelegate::applicationShouldTerminateAfterLastWindowClosed(id) {
    return YES;
}
HX_METHOD(QnHX5100AppDelegate, "applicationShouldTerminateAfterLastWindowClosed:",
          applicationShouldTerminateAfterLastWindowClosed)

void QnHX5100AppDelegate::applicationWillTerminate(id) {
    // Preferences are saved while both bridges still exist. After that the HAL bridge, the USB
    // bridge and finally the core are ended, in that order.
    savePrefs();
    klh_terminate();
    // The device's roads end with the program: no event, notification or
    // queued send of the USB bridge reaches the controller or its views
    // from here on.
    klu_terminate();
    _klu_object = nullptr;
    Core::term();
}
HX_METHOD(QnHX5100AppDelegate, "applicationWillTerminate:", applicationWillTerminate)

// ---- Connection events

void QnHX5100AppDelegate::usbConnect() {
    syslog(LOG_WARNING, "usbConnect\n");
    // Each connect event sets its own flag and tries interfaceAdded; the model is pushed only once
    // both flags are set.
    _usbConnected = YES;
    interfaceAdded();
}
HX_METHOD(QnHX5100AppDelegate, "usbConnect", usbConnect)

void QnHX5100AppDelegate::driverConnect() {
    syslog(LOG_WARNING, "driverConnect\n");
    _driverConnected = YES;
    interfaceAdded();
}
HX_METHOD(QnHX5100AppDelegate, "driverConnect", driverConnect)

void QnHX5100AppDelegate::usbDisconnect() {
    syslog(LOG_WARNING, "usbDisconnect\n");
    // Either disconnect event clears its flag and runs interfaceRemoved, which clears both flags.
    _usbConnected = NO;
    interfaceRemoved();
}
HX_METHOD(QnHX5100AppDelegate, "usbDisconnect", usbDisconnect)

void QnHX5100AppDelegate::driverDisconnect() {
    syslog(LOG_WARNING, "driverDisconnect\n");
    _driverConnected = NO;
    interfaceRemoved();
}
HX_METHOD(QnHX5100AppDelegate, "driverDisconnect", driverDisconnect)

void QnHX5100AppDelegate::interfaceAdded() {
    std::printf("interfaceAdded...");
    // Goes on only with USB and driver both connected and no device yet, so a repeated connect
    // event while connected does nothing. Example: usbConnect alone prints NO; the driverConnect
    // that follows prints YES.
    if (!(_usbConnected && _driverConnected && !_deviceConnected)) {
        std::printf("NO.\n");
        return;
    }
    std::printf("YES.\n");
    _pid = klu_getPID();
    // A product ID of 0 means no device. The call returns with _deviceConnected still NO, so a
    // later connect event tries again.
    if (_pid == 0) return;
    _hx5100Registers = 0;
    _gpioConfig = 0;
    // The last-sent effect and reverb types are reset to -1 for the new connection.
    mLastSent_effect_type = -1;
    mLastSent_reverb_type = -1;
    // At 176.4 kHz and above no effect runs, and the unit's block is read
    // before anything is written to it: while the panes read the stored
    // effects their engines write them into the blocks, but what they
    // send is held until the block was read and the rate rule ran.
    const uint32_t rateAtStart = klu_getSampleRate();
    // An unknown rate is never taken as a top rate. Example: 176400 or 192000 holds the sends;
    // 96000 does not.
    const bool topRate = rateAtStart != kUnknownRate && rateAtStart >= 176400;
    if (topRate) holdDspSends();
    // The preferences are read again only if some were found.
    if (_hasPrefs) readPrefs();

    addNotifications();
    setEnabled(YES);
    // This must follow setEnabled, which had just reset _state to kStateDisabled.
    _state = _mixerMode;
    // The rate is read a second time, after the preferences and enabling; this value r drives the
    // panes below.
    const uint32_t r = klu_getSampleRate();

    if (id mixer = _mixerPane.get()) {
        hx::appkit::performSelector(mixer, "setProductID:", _pid);
        hx::appkit::performSelector(mixer, "setMode:", _mixerMode);
        _masterFaderValue =
            float(hx::appkit::performSelector(mixer, "masterFaderValue").doubleValue());
        // The pane reports the master knobs' gains; the controller keeps
        // their positions, as a knob's move reports it and the preferences
        // store it.
        _masterSendValue = masterKnobPosition(
            float(hx::appkit::performSelector(mixer, "masterSendValue").doubleValue()));
        _masterReturnValue = masterKnobPosition(
            float(hx::appkit::performSelector(mixer, "masterReturnValue").doubleValue()));
        // Solo mode is reset only on a reconnection after an unplug, which interfaceRemoved flags.
        if (_wasUnPlugged) {
            resetSoloMode();
            _wasUnPlugged = NO;
        }
        // An unknown rate leaves the pane as it is.
        if (r != kUnknownRate)
            hx::appkit::performSelector(mixer, "setActivated:", bool(r < 192000));
    }
    if (id settings = _settingsPane.get()) {
        id infos = hx::appkit::performSelector(settings, "infosDisplay").object();
        // Both version buffers start zeroed and get their last byte forced to 0 after the reads,
        // so each stays terminated even when the driver fills it completely.
        char firmware[16] = {};
        char driver[64] = {};
        klu_getFirmwareVersionFromDriver(firmware);
        klu_getDriverVersionFromDriver(driver);
        firmware[sizeof firmware - 1] = 0;
        driver[sizeof driver - 1] = 0;
        hx::appkit::performSelector(infos,
                                    "setFirmwareVersion:", stringWithCString(firmware).get());
        hx::appkit::performSelector(infos, "setDriverVersion:", stringWithCString(driver).get());
        hx::appkit::performSelector(infos, "setUSBConnection:", klu_isUSB2Device());
        const char* product = klu_getProductString();
        char text[65] = {};
        // At most 64 bytes are copied into a 65-byte zeroed buffer, so the text stays terminated.
        // A null product gives an empty string.
        if (product) std::memcpy(text, product, strnlen(product, 64));
        hx::appkit::performSelector(infos, "setProductString:", stringWithCString(text).get());
        hx::appkit::performSelector(settings, "updateClockSource:", klu_getCurrentClockSource());
        hx::appkit::performSelector(settings, "setMode:", _mixerMode);
        hx::appkit::performSelector(settings, "updateMode:", _mixerMode);
    }
    // The selectors follow the rate now; the effects the rate forbids are
    // switched off only once the unit's own block was read, so that the
    // switch-offs write what was read, not over it. At the top rates the
    // selectors wait too: deactivating an effect pane stops its engine,
    // which is a switch-off.
    if (_effectsPane && !topRate) activateForRate(r);

    // The model goes to the unit in this order: kernel mixer, firmware mixer, settings, reverb.
    // The rate's switch-offs come next, and then any held DSP sends.
    initializeKernelMixer();
    initializeFirmwareMixer();
    initializeSettings();
    initializeReverb();
    if (_effectsPane) {
        if (topRate) activateForRate(r);
        // false marks the connection path, which keeps _currentReverb as it was read; a rate
        // change passes true and clears it.
        switchOffForRate(r, false);
    }
    pushHeldDspSends();
    // The HAL bridge is opened only after the model has been pushed; its settings send follows
    // below.
    klh_open();
    setEffect();
    if (_klu_object) klu_readSettingsValues(nullptr, nullptr);
    klh_sendSettingsValues(_monMixValue, _analogInStateBitmap);
    klu_setRoutingMatrix(_routingMatrix);
    updateStatus();
    // Set only at the very end, so configChanged ignores changes until the whole model has been
    // pushed.
    _deviceConnected = YES;
}
HX_METHOD(QnHX5100AppDelegate, "interfaceAdded", interfaceAdded)

void QnHX5100AppDelegate::applyRateRule(uint32_t r, bool onChange) {
    // Activation comes first, then the switch-offs.
    activateForRate(r);
    switchOffForRate(r, onChange);
}

void QnHX5100AppDelegate::activateForRate(uint32_t r) {
    if (r == kUnknownRate) return; // no rule for a rate the device did not tell
    id dynamic = paneObject(_effectsPane.get(), "dynamicEffects");
    id send = paneObject(_effectsPane.get(), "sendEffects");
    // Effects are active below 176.4 kHz. Example: 96000 activates all four selectors; 176400
    // deactivates them.
    const bool active = r < 176400;
    for (id o : {dynamic, send, _dynamicsGroup.get(), _reverbGroup.get()})
        hx::appkit::performSelector(o, "setActivated:", active);
}

void QnHX5100AppDelegate::switchOffForRate(uint32_t r, bool onChange) {
    if (r == kUnknownRate) return;
    // From 88.2 kHz up to just below 176.4 kHz, only the reverb side is switched off, and only
    // when an effect is set. Example: at 96000 with _currentEffect 3, the reverb and send tab go
    // off and _currentEffect is left as it is.
    if (r >= 88200 && r < 176400) {
        if (_currentEffect != 0) {
            switchReverbOff();
            hx::appkit::performSelector(_reverbGroup.get(), "switchOff");
            hx::appkit::performSelector(
                hx::appkit::performSelector(_effectsPane.get(), "sendTab").object(), "switchOff");
            if (onChange) _currentReverb = 0;
        }
    } else if (r >= 176400) {
        // On a rate change, the reverb choice is cleared and EffectChanged is posted. At
        // connection, the two switch-offs run in the other order and nothing is posted.
        if (onChange) {
            _currentReverb = 0;
            switchEffectOff();
            switchReverbOff();
            NSNotificationCenter::defaultCenter().postNotificationName(CFSTR("EffectChanged"),
                                                                       this);
        } else {
            switchReverbOff();
            switchEffectOff();
        }
    }
}

void QnHX5100AppDelegate::interfaceRemoved() {
    // Acts only for a connected device, so a second disconnect event does nothing.
    if (!_deviceConnected) return;
    std::printf("Interface removed\n");
    // Preferences are saved before the HAL bridge closes and the flags are cleared.
    savePrefs();
    klh_close();
    _deviceConnected = NO;
    _usbConnected = NO;
    _driverConnected = NO;
    // Makes the next interfaceAdded reset solo mode.
    _wasUnPlugged = YES;
    // The listeners are removed from the devices recorded when they were added.
    removeNotifications();
    hx::appkit::performSelector(
        hx::appkit::performSelector(_mixerPane.get(), "statusDisplay").object(), "reset");
    setEnabled(NO);
}
HX_METHOD(QnHX5100AppDelegate, "interfaceRemoved", interfaceRemoved)

void QnHX5100AppDelegate::configChanged(QN_DeviceConfiguration config) {
    // Half connected, the model was never pushed: sending now would force
    // a mixer buffer the unit never had. The next connection pushes it all.
    if (!_deviceConnected) return;
    const uint32_t rate = config.samplerate;
    updateStatus();
    if (rate != kUnknownRate) {
        // On a change, the mixer pane is active only up to 96000 inclusive: 88200 and 96000 keep
        // it active, while 176400 deactivates it.
        hx::appkit::performSelector(_mixerPane.get(), "setActivated:", bool(rate <= 96000));
        if (_effectsPane) applyRateRule(rate, true);
    }
    // The output mixer for pair 2 is recomputed. Then the settings, the routing and the mixer
    // buffer are sent, the buffer forced.
    adjustOutputMixerForChannelPair(2);
    klh_sendSettingsValues(_monMixValue, _analogInStateBitmap);
    klu_setRoutingMatrix(_routingMatrix);
    klu_sendMixerBuffer(_mixBuffer, true);
}

void QnHX5100AppDelegate::configChangedWith(const QN_DeviceConfiguration* config) {
    // A null configuration is ignored.
    if (config) configChanged(*config);
}
HX_METHOD(QnHX5100AppDelegate, "configChanged:", configChangedWith)

void QnHX5100AppDelegate::updateMode() {
    hx::appkit::performSelector(_mixerPane.get(), "setMode:", _mixerMode);
    hx::appkit::performSelector(_settingsPane.get(), "setMode:", _mixerMode);
}
HX_METHOD(QnHX5100AppDelegate, "updateMode", updateMode)

// ---- Enabling

void QnHX5100AppDelegate::setEnabled(bool enabled) {
    _enabled = enabled;
    for (id pane : {_mixerPane.get(), _settingsPane.get(), _effectsPane.get()})
        hx::appkit::performSelector(pane, "setEnabled:", enabled);
    // Every enable or disable resets _state to kStateDisabled; interfaceAdded sets it again after
    // enabling.
    _state = kStateDisabled;
}
HX_METHOD(QnHX5100AppDelegate, "setEnabled:", setEnabled)
HX_METHOD(QnHX5100AppDelegate, "isEnabled", isEnabled)

void QnHX5100AppDelegate::setHidden(bool hidden) {
    for (id pane : {_mixerPane.get(), _settingsPane.get(), _effectsPane.get()})
        hx::appkit::performSelector(pane, "setHidden:", hidden);
}
HX_METHOD(QnHX5100AppDelegate, "setHidden:", setHidden)
HX_METHOD(QnHX5100AppDelegate, "productID", productID)
HX_METHOD(QnHX5100AppDelegate, "setProductID:", setProductID)

// ---- Audio-device lookup

namespace {

bool isUnitName(const char* name) {
    // Compared within the buffer: a name may fill it without a terminator.
    const std::string_view n(name, strnlen(name, 64));
    // Only these two exact names match; a longer name that begins with one of them does not.
    return n == "HX-5100" || n == "HX-5100 (Bit Accurate)";
}

uint32_t channelsOf(AudioDeviceID device, Boolean isInput) {
    // Answers 0 on a failed query, or when the size is too small to hold the buffer count.
    UInt32 size = 0;
    if (AudioDeviceGetPropertyInfo(device, 0, isInput, kAudioDevicePropertyStreamConfiguration,
                                   &size, nullptr) != 0 ||
        size < sizeof(UInt32))
        return 0;
    // The buffer is allocated in whole AudioBuffer units, rounded up plus one, so it is aligned
    // for AudioBufferList and holds at least size bytes. Example: size 40 with 16-byte
    // AudioBuffers gives 3 + 1 = 4 units, 64 bytes.
    std::vector<AudioBuffer> room((size + sizeof(AudioBuffer) - 1) / sizeof(AudioBuffer) + 1);
    auto* list = reinterpret_cast<AudioBufferList*>(room.data());
    if (AudioDeviceGetProperty(device, 0, isInput, kAudioDevicePropertyStreamConfiguration, &size,
                               list) != 0)
        return 0;
    // Only buffers whose entries fit within the returned size are counted, even if mNumberBuffers
    // claims more.
    const size_t fits = size < offsetof(AudioBufferList, mBuffers)
                            ? 0
                            : (size - offsetof(AudioBufferList, mBuffers)) / sizeof(AudioBuffer);
    uint32_t n = 0;
    for (UInt32 i = 0; i < list->mNumberBuffers && i < fits; ++i)
        n += list->mBuffers[i].mNumberChannels;
    return n;
}

AudioDeviceID findUnit(Boolean isInput) {
    UInt32 size = 0;
    // A failed query or an empty device list answers 0, meaning no unit.
    if (AudioHardwareGetPropertyInfo(kAudioHardwarePropertyDevices, &size, nullptr) != 0 ||
        size == 0)
        return 0;
    std::vector<AudioDeviceID> devices(size / sizeof(AudioDeviceID));
    if (AudioHardwareGetProperty(kAudioHardwarePropertyDevices, &size, devices.data()) != 0)
        return 0;
    // The second call may report fewer bytes; the list is trimmed to what it returned.
    devices.resize(size / sizeof(AudioDeviceID));
    for (AudioDeviceID d : devices) {
        char name[64] = {};
        UInt32 nameSize = sizeof name;
        // A device whose name cannot be read is skipped.
        if (AudioDeviceGetProperty(d, 0, isInput, kAudioDevicePropertyDeviceName, &nameSize,
                                   name) != 0)
            continue;
        // The first device that matches and has at least one channel in the asked direction wins;
        // a match with no channels there is passed over.
        if (isUnitName(name) && channelsOf(d, isInput) > 0) return d;
    }
    return 0;
}

// The listener answers 0 and acts on nothing.
OSStatus ignoreProperty(AudioDeviceID, UInt32, Boolean, AudioDevicePropertyID, void*) {
    return 0;
}

struct Listened {
    bool input;
    AudioDevicePropertyID property;
};
// Five listeners: mute, volume and nominal rate on the output side, and mute and volume on the
// input side.
constexpr Listened kListened[] = {{false, kAudioDevicePropertyMute},
                                  {false, kAudioDevicePropertyVolumeScalar},
                                  {false, kAudioDevicePropertyNominalSampleRate},
                                  {true, kAudioDevicePropertyMute},
                                  {true, kAudioDevicePropertyVolumeScalar}};

} // namespace

AudioDeviceID QnHX5100AppDelegate::getOutputDevice() {
    return findUnit(false);
}
HX_METHOD(QnHX5100AppDelegate, "getOutputDevice", getOutputDevice)

AudioDeviceID QnHX5100AppDelegate::getInputDevice() {
    return findUnit(true);
}
HX_METHOD(QnHX5100AppDelegate, "getInputDevice", getInputDevice)

uint32_t QnHX5100AppDelegate::getNumOutputChannels(AudioDeviceID device) {
    return channelsOf(device, false);
}
HX_METHOD(QnHX5100AppDelegate, "getNumOutputChannels:", getNumOutputChannels)

uint32_t QnHX5100AppDelegate::getNumInputChannels(AudioDeviceID device) {
    return channelsOf(device, true);
}
HX_METHOD(QnHX5100AppDelegate, "getNumInputChannels:", getNumInputChannels)

float QnHX5100AppDelegate::getSampleRate() {
    AudioStreamBasicDescription format{};
    // Answers 0 when the format query fails.
    UInt32 size = sizeof format;
    if (AudioDeviceGetProperty(getOutputDevice(), 0, false, kAudioDevicePropertyStreamFormat, &size,
                               &format) != 0)
        return 0;
    return float(format.mSampleRate);
}
HX_METHOD(QnHX5100AppDelegate, "getSampleRate", getSampleRate)

int32_t QnHX5100AppDelegate::sampleRate() {
    // The USB bridge's rate, cast to signed: the unknown rate 0xFFFFFFFF reads as -1.
    return int32_t(klu_getSampleRate());
}
HX_METHOD(QnHX5100AppDelegate, "sampleRate", sampleRate)

void QnHX5100AppDelegate::addNotifications() {
    const AudioDeviceID out = getOutputDevice();
    const AudioDeviceID in = getInputDevice();
    // Removal goes to these devices, which may have left the list by then.
    mListenedOutput = out;
    mListenedInput = in;
    // The count restarts at 0 and counts only successful adds. The first failure stops the loop
    // and leaves the remaining listeners unregistered; for example, a failure on the fourth entry
    // leaves 3.
    mListenersAdded = 0;
    for (const Listened& l : kListened) {
        const OSStatus s = AudioDeviceAddPropertyListener(l.input ? in : out, 0, l.input,
                                                          l.property, ignoreProperty, this);
        if (s == 0) ++mListenersAdded;
        if (s != 0) {
            // The status is printed as four characters, high byte first.
            const auto u = uint32_t(s);
            std::printf("Error adding notification: %c%c%c%c\n", char(u >> 24), char(u >> 16),
                        char(u >> 8), char(u));
            return;
        }
    }
}
HX_METHOD(QnHX5100AppDelegate, "addNotifications", addNotifications)

void QnHX5100AppDelegate::removeNotifications() {
    const AudioDeviceID out = mListenedOutput;
    const AudioDeviceID in = mListenedInput;
    for (const Listened& l : kListened) {
        const OSStatus s = AudioDeviceRemovePropertyListener(l.input ? in : out, 0, l.input,
                                                             l.property, ignoreProperty);
        // The count drops by one for each listener removed and never goes below 0. The first
        // failure stops the removal.
        if (s == 0 && mListenersAdded > 0) --mListenersAdded;
        if (s != 0) {
            std::printf("Error removing notification: %x\n", unsigned(s));
            return;
        }
    }
}
HX_METHOD(QnHX5100AppDelegate, "removeNotifications", removeNotifications)

} // namespace hx::panel
