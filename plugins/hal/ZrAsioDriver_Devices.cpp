// Device publication, the look-ups every call starts with, and the change
// notices the device layer reports.
#include "plugins/hal/ZrAsioDriver.h"

#include "device/ZrOSXDevice.h"

namespace {

bool isOutputOnly(const ZrOSXDevice* device) {
    return device->isOutputOnly();
}

// The channel count of a direction's current virtual format; 0 (the master
// element only) when it cannot be read.
UInt32 formatChannels(ZrOSXDevice* device, bool isInput) {
    AudioStreamBasicDescription d{};
    if (device->getStreamFormat(isInput, &d, false, 0xFFFFFFFF) != 0) return 0;
    return d.mChannelsPerFrame;
}

} // namespace

// ID 0 names no object: a device being removed has its IDs zeroed before
// it leaves the list, and a call on 0 must not reach it.
ZrOSXDevice* ZrAsioDriver::findListed(AudioDeviceID deviceID) const {
    if (deviceID == 0) return nullptr;
    for (int i = 0; i < mDevices.count(); ++i) {
        auto* d = static_cast<ZrOSXDevice*>(mDevices.atPos(i));
        if (d->getAudioDeviceID() == deviceID) return d;
    }
    return nullptr;
}

// The reference is taken while the lock is held. A device found here is still in the list, so the
// list's own reference keeps it alive until the caller's reference is in place. The caller must
// later call decReferences.
ZrOSXDevice* ZrAsioDriver::getDeviceAndRetain(AudioDeviceID deviceID) {
    std::lock_guard<ZrListLock> g(mListLock);
    ZrOSXDevice* d = findListed(deviceID);
    if (d) d->incReferences();
    return d;
}

ZrOSXDevice* ZrAsioDriver::getDeviceAndRetainFromStreamID(AudioStreamID streamID) {
    if (streamID == 0) return nullptr;
    std::lock_guard<ZrListLock> g(mListLock);
    for (int i = 0; i < mDevices.count(); ++i) {
        auto* d = static_cast<ZrOSXDevice*>(mDevices.atPos(i));
        // An output-only device claims no input stream, so only its output stream ID is compared.
        if (d->getOutAudioStreamID() == streamID ||
            (!isOutputOnly(d) && d->getInAudioStreamID() == streamID)) {
            d->incReferences();
            return d;
        }
    }
    return nullptr;
}

ZrOSXDevice* ZrAsioDriver::getObjectAndRetain(AudioObjectID object) {
    // Device IDs are tried first. An ID that names no listed device is then tried as a stream ID,
    // and the stream's device is returned.
    ZrOSXDevice* d = getDeviceAndRetain(object);
    return d ? d : getDeviceAndRetainFromStreamID(object);
}

void ZrAsioDriver::takeDeviceList(ZrCollection& out) {
    std::lock_guard<ZrListLock> g(mListLock);
    for (int i = 0; i < mDevices.count(); ++i) {
        auto* d = static_cast<ZrOSXDevice*>(mDevices.atPos(i));
        // The IDs are zeroed in the same lock hold as the removal, so a look-up on the old IDs
        // finds nothing. The list's references pass to out without being counted again.
        d->setAudioIDs(0, 0, 0);
        out.add(d);
    }
    mDevices.removeAll();
}

void ZrAsioDriver::listRemove(ZrOSXDevice* device) {
    device->incReferences(); // the list's reference may be the last
    {
        std::lock_guard<ZrListLock> g(mListLock);
        mDevices.remove(device);
    }
    // The extra reference is dropped only after the lock is released. Any work done by the last
    // release therefore runs outside the spin lock.
    device->decReferences();
}

void ZrAsioDriver::deviceAdded(ZrOSXDevice* device) {
    if (!device || mTearingDown) return;
    AudioHardwarePlugInRef ref = plugin();
    AudioDeviceID deviceID = 0;
    AudioStreamID inStreamID = 0, outStreamID = 0;
    // The device ID is claimed first, then the input stream ID (unless the device is output-only),
    // then the output stream ID. A failed claim returns before the device is listed, so nothing is
    // published.
    if (AudioHardwareClaimAudioDeviceID(ref, &deviceID) != 0) return;
    const bool outputOnly = isOutputOnly(device);
    if (!outputOnly && AudioHardwareClaimAudioStreamID(ref, deviceID, &inStreamID) != 0) return;
    if (AudioHardwareClaimAudioStreamID(ref, deviceID, &outStreamID) != 0) return;
    {
        // Look-ups read the IDs under the list's lock.
        std::lock_guard<ZrListLock> g(mListLock);
        // The device is listed before the HAL is told of it. Calls the HAL makes right after
        // AudioHardwareDevicesCreated can then find it.
        device->setAudioIDs(deviceID, inStreamID, outStreamID);
        mDevices.add(device);
    }
    if (AudioHardwareDevicesCreated(ref, 1, &deviceID) != 0) {
        // The IDs stay set on the device.
        listRemove(device);
        return;
    }
    // For an output-only device inStreamID stays 0, so only the output stream is announced.
    const AudioStreamID both[2] = {inStreamID, outStreamID};
    if (outputOnly)
        AudioHardwareStreamsCreated(ref, deviceID, 1, &outStreamID);
    else
        AudioHardwareStreamsCreated(ref, deviceID, 2, both);
}

void ZrAsioDriver::deviceRemoved(ZrOSXDevice* device) {
    if (!device) return;
    AudioDeviceID deviceID = 0;
    {
        std::lock_guard<ZrListLock> g(mListLock);
        // The ID is read and cleared in one lock hold, so removal announces a death at most once.
        // For example, deviceWillBeRemoved and then deviceRemoved on one device: the first call
        // announces the ID and zeroes it; the second reads 0 and only unlists. During teardown no
        // death is announced, but the device still leaves the list.
        if (!mTearingDown) deviceID = device->getAudioDeviceID();
        if (deviceID != 0) device->setAudioIDs(0, 0, 0);
    }
    if (deviceID != 0) AudioHardwareDevicesDied(plugin(), 1, &deviceID);
    listRemove(device);
}

void ZrAsioDriver::notify(ZrOSXDevice* device, UInt32 element, bool isInput,
                          AudioDevicePropertyID selector) {
    // The device's current ID is sent. Once removal has zeroed it, the notice names ID 0.
    AudioHardwareDevicePropertyChanged(plugin(), device->getAudioDeviceID(), element, isInput,
                                       selector);
}

void ZrAsioDriver::onVolumeChanged(ZrOSXDevice* device) {
    if (!device) return;
    for (bool isInput : {true, false}) {
        const UInt32 channels = formatChannels(device, isInput);
        // Element 0 is the master, followed by one element per channel. With a 2-channel format
        // this gives elements 0 to 2 with two selectors each, so 12 notices across both
        // directions.
        for (UInt32 e = 0; e <= channels; ++e) {
            notify(device, e, isInput, kAudioDevicePropertyVolumeScalar);
            notify(device, e, isInput, kAudioDevicePropertyVolumeDecibels);
        }
    }
}

void ZrAsioDriver::onMuteChanged(ZrOSXDevice* device) {
    if (!device) return;
    notify(device, 0, true, kAudioDevicePropertyMute);
    notify(device, 0, false, kAudioDevicePropertyMute);
}

void ZrAsioDriver::onMonitorChanged(ZrOSXDevice* device) {
    if (!device) return;
    // The input channel count comes from the device's reported settings, not from the virtual
    // format. Only input elements get play-through notices.
    const UInt32 channels = device->reportedSettings().InChannels;
    for (UInt32 e = 0; e <= channels; ++e)
        notify(device, e, true, kAudioDevicePropertyPlayThru);
}

void ZrAsioDriver::onDataSourceChanged(ZrOSXDevice* device) {
    if (!device) return;
    AudioHardwarePlugInRef ref = plugin();
    const AudioDeviceID id = device->getAudioDeviceID();
    // Data source is announced on both streams and on both directions of the device.
    AudioHardwareStreamPropertyChanged(ref, id, device->getInAudioStreamID(), 0,
                                       kAudioDevicePropertyDataSource);
    AudioHardwareStreamPropertyChanged(ref, id, device->getOutAudioStreamID(), 0,
                                       kAudioDevicePropertyDataSource);
    notify(device, 0, true, kAudioDevicePropertyDataSource);
    notify(device, 0, false, kAudioDevicePropertyDataSource);
}

void ZrAsioDriver::onDeviceStopped(ZrOSXDevice* device) {
    if (!device) return;
    notify(device, 0, true, kAudioDevicePropertyDeviceIsRunning);
    notify(device, 0, false, kAudioDevicePropertyDeviceIsRunning);
}
