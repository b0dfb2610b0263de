// The program-side calls: through the process's host to the plug-in's
// table. What a program registers and starts is noted, so unloading can
// undo what it left.
#include "platform/coreaudio/HALHostCalls.h"

#include "platform/coreaudio/HALHostImpl.h"

#include <cstring>

using hx::coreaudio::HALHost;

namespace {

// Runs f(impl, plug-in reference) with the loaded host, else 'stop'. Every
// program call passes here, GetCurrentTime among them, so the host and its
// plug-in reference are read in place, once each.
template <class F> auto through(F f, decltype(f(std::declval<HALHost::Impl&>(), nullptr)) none) {
    // The acquire load makes the host's writes that came before a release store of this pointer
    // visible here, so the Impl read below is seen as it was published.
    HALHost* h = hx::coreaudio::gLoadedHALHost.load(std::memory_order_acquire);
    if (!h) return none;
    HALHost::Impl& m = h->impl();
    // ref is read once into r, and that same value is both checked and handed to f, so the
    // callback cannot see a reference that was cleared between the check and the call.
    AudioHardwarePlugInRef r = m.ref;
    if (!r) return none;
    return f(m, r);
}

// The one-argument form is for calls that answer an OSStatus and falls back to not-running. The
// two-argument form lets AudioObjectHasProperty supply a Boolean fallback instead; the type of
// `none` is deduced from what f returns when given a null reference.
template <class F> OSStatus through(F f) {
    return through(f, OSStatus(kAudioHardwareNotRunningError));
}

// Records or forgets one (device, procedure) pair in one of Impl's multimaps, under m.lock. Adding
// always inserts, so registering the same pair twice keeps two entries. Removing erases only the
// first match among that device's entries, so each successful removal undoes one addition; a
// removal with no match changes nothing. For example, if added holds (5,p) and (5,p), one removal
// leaves a single (5,p).
void note(HALHost::Impl& m, std::multimap<AudioDeviceID, AudioDeviceIOProc>& list,
          AudioDeviceID device, AudioDeviceIOProc proc, bool add) {
    std::lock_guard<std::mutex> g(m.lock);
    if (add) {
        list.emplace(device, proc);
        return;
    }
    auto [first, last] = list.equal_range(device);
    for (auto it = first; it != last; ++it)
        if (it->second == proc) {
            list.erase(it);
            return;
        }
}

bool isDeviceList(AudioObjectID object, const AudioObjectPropertyAddress* a) {
    // Scope and element are not compared, so any scope or element of the device-list selector on
    // the system object counts. A null address is never the device list and falls through to the
    // plug-in.
    return object == kAudioObjectSystemObject && a && a->mSelector == kAudioHardwarePropertyDevices;
}

// The address a device listener of the older calls stands for.
AudioObjectPropertyAddress deviceAddress(UInt32 channel, Boolean isInput,
                                         AudioDevicePropertyID property) {
    // Channel 0 becomes the wildcard element, and any other channel is passed through as the
    // element; a false isInput selects output scope. For example, (0, true, p) gives {p, input,
    // wildcard} and (2, false, p) gives {p, output, 2}.
    return {property, isInput ? kAudioDevicePropertyScopeInput : kAudioDevicePropertyScopeOutput,
            channel == 0 ? kAudioObjectPropertyElementWildcard : channel};
}

bool published(HALHost* h, AudioDeviceID device) {
    // A linear scan over a copy of the host's published list, so its cost grows with the number of
    // devices.
    for (AudioDeviceID d : h->devices())
        if (d == device) return true;
    return false;
}

// The system object's older calls know the device list alone.
constexpr AudioObjectPropertyAddress kDeviceList{kAudioHardwarePropertyDevices,
                                                 kAudioObjectPropertyScopeGlobal,
                                                 kAudioObjectPropertyElementMaster};

OSStatus unknownSystemProperty() {
    // Separates an unknown selector from a missing host: with nothing loaded, the older system
    // calls answer not-running rather than unknown-property.
    return hx::coreaudio::currentHALHost() ? kAudioHardwareUnknownPropertyError
                                           : kAudioHardwareNotRunningError;
}

} // namespace

extern "C" {

OSStatus AudioHardwareGetPropertyInfo(AudioHardwarePropertyID inPropertyID, UInt32* outSize,
                                      Boolean* outWritable) {
    if (inPropertyID != kAudioHardwarePropertyDevices) return unknownSystemProperty();
    const AudioObjectPropertyAddress a = kDeviceList;
    // outWritable is set before the size query, so it reads false even when that query then fails
    // for want of a host.
    if (outWritable) *outWritable = false;
    // Goes through the object call on the system object, so the size comes from the host's own
    // device list and never from the plug-in.
    return AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &a, 0, nullptr, outSize);
}

OSStatus AudioHardwareGetProperty(AudioHardwarePropertyID inPropertyID, UInt32* ioPropertyDataSize,
                                  void* outPropertyData) {
    if (inPropertyID != kAudioHardwarePropertyDevices) return unknownSystemProperty();
    const AudioObjectPropertyAddress a = kDeviceList;
    // The object call's buffer rules apply unchanged here, including truncation to whole device
    // IDs.
    return AudioObjectGetPropertyData(kAudioObjectSystemObject, &a, 0, nullptr, ioPropertyDataSize,
                                      outPropertyData);
}

OSStatus AudioDeviceAddPropertyListener(AudioDeviceID inDevice, UInt32 inChannel, Boolean isInput,
                                        AudioDevicePropertyID inPropertyID,
                                        AudioDevicePropertyListenerProc inProc,
                                        void* inClientData) {
    // The checks run in this order: host, then procedure, then published device. The first one
    // that fails decides the status.
    HALHost* h = hx::coreaudio::currentHALHost();
    if (!h) return kAudioHardwareNotRunningError;
    if (!inProc) return kAudioHardwareIllegalOperationError;
    if (!published(h, inDevice)) return kAudioHardwareBadDeviceError;
    // The key is the procedure pointer with a null second half, so removal matches on the
    // procedure and the address; client data is not part of the key.
    h->addListener(
        inDevice, deviceAddress(inChannel, isInput, inPropertyID),
        [inProc, inClientData](AudioObjectID object, UInt32 count,
                               const AudioObjectPropertyAddress* addresses) {
            // The host notifies with a list, but the older procedure takes one property at a time,
            // so each address becomes its own call. A wildcard element turns back into channel 0,
            // and input scope sets isInput; every other scope reports false. A notice with three
            // addresses calls inProc three times.
            for (UInt32 i = 0; i < count; ++i) {
                const UInt32 channel = addresses[i].mElement == kAudioObjectPropertyElementWildcard
                                           ? 0
                                           : addresses[i].mElement;
                inProc(object, channel, addresses[i].mScope == kAudioDevicePropertyScopeInput,
                       addresses[i].mSelector, inClientData);
            }
        },
        {reinterpret_cast<const void*>(inProc), nullptr});
    return 0;
}

OSStatus AudioDeviceRemovePropertyListener(AudioDeviceID inDevice, UInt32 inChannel,
                                           Boolean isInput, AudioDevicePropertyID inPropertyID,
                                           AudioDevicePropertyListenerProc inProc) {
    HALHost* h = hx::coreaudio::currentHALHost();
    if (!h) return kAudioHardwareNotRunningError;
    // The address is rebuilt exactly as it was when added, so the same channel, direction and
    // property must be given. A false answer from removeListener becomes unknown-property. The
    // published check is not repeated here.
    if (!h->removeListener(inDevice, deviceAddress(inChannel, isInput, inPropertyID),
                           {reinterpret_cast<const void*>(inProc), nullptr}))
        return kAudioHardwareUnknownPropertyError;
    return 0;
}

OSStatus AudioDeviceAddIOProc(AudioDeviceID inDevice, AudioDeviceIOProc inProc,
                              void* inClientData) {
    // The plug-in is called outside m.lock, and note takes the lock only for the multimap change.
    // Only a successful call is noted, so `added` lists just what the plug-in accepted.
    return through([&](HALHost::Impl& m, AudioHardwarePlugInRef r) {
        const OSStatus s = (*r)->DeviceAddIOProc(r, inDevice, inProc, inClientData);
        if (s == 0) note(m, m.added, inDevice, inProc, true);
        return s;
    });
}

OSStatus AudioDeviceRemoveIOProc(AudioDeviceID inDevice, AudioDeviceIOProc inProc) {
    return through([&](HALHost::Impl& m, AudioHardwarePlugInRef r) {
        const OSStatus s = (*r)->DeviceRemoveIOProc(r, inDevice, inProc);
        // A successful removal erases one matching entry. A procedure added twice and removed once
        // therefore still has one entry to undo at unload.
        if (s == 0) note(m, m.added, inDevice, inProc, false);
        return s;
    });
}

OSStatus AudioDeviceCreateIOProcID(AudioDeviceID inDevice, AudioDeviceIOProc inProc,
                                   void* inClientData, AudioDeviceIOProcID* outIOProcID) {
    return through([&](HALHost::Impl& m, AudioHardwarePlugInRef r) {
        const OSStatus s =
            (*r)->DeviceCreateIOProcID(r, inDevice, inProc, inClientData, outIOProcID);
        // An ID is noted only when the plug-in succeeded and actually wrote a non-null ID through
        // a non-null pointer. It is stored in the same AudioDeviceIOProc-keyed multimap shape as
        // the procedures.
        if (s == 0 && outIOProcID && *outIOProcID) note(m, m.created, inDevice, *outIOProcID, true);
        return s;
    });
}

OSStatus AudioDeviceDestroyIOProcID(AudioDeviceID inDevice, AudioDeviceIOProcID inIOProcID) {
    return through([&](HALHost::Impl& m, AudioHardwarePlugInRef r) {
        const OSStatus s = (*r)->DeviceDestroyIOProcID(r, inDevice, inIOProcID);
        if (s == 0) {
            note(m, m.created, inDevice, inIOProcID, false);
            // Destroying stops it.
            note(m, m.started, inDevice, inIOProcID, false);
        }
        return s;
    });
}

OSStatus AudioDeviceStart(AudioDeviceID inDevice, AudioDeviceIOProc inProcID) {
    return through([&](HALHost::Impl& m, AudioHardwarePlugInRef r) {
        const OSStatus s = (*r)->DeviceStart(r, inDevice, inProcID);
        // A start with a procedure is noted in `started`. A start with a null procedure, which is
        // the device itself, has no procedure to key on, so it is counted in deviceStarts instead,
        // and each such start can be undone separately.
        if (s == 0 && inProcID) note(m, m.started, inDevice, inProcID, true);
        if (s == 0 && !inProcID) {
            std::lock_guard<std::mutex> g(m.lock);
            ++m.deviceStarts[inDevice];
        }
        return s;
    });
}

OSStatus AudioDeviceStop(AudioDeviceID inDevice, AudioDeviceIOProc inProcID) {
    return through([&](HALHost::Impl& m, AudioHardwarePlugInRef r) {
        const OSStatus s = (*r)->DeviceStop(r, inDevice, inProcID);
        if (s == 0 && inProcID) note(m, m.started, inDevice, inProcID, false);
        if (s == 0 && !inProcID) {
            std::lock_guard<std::mutex> g(m.lock);
            auto it = m.deviceStarts.find(inDevice);
            // The count drops by one, and the entry goes at zero or below. For example, two starts
            // followed by two stops go 2, 1, then erased. A stop with no recorded start leaves no
            // entry behind.
            if (it != m.deviceStarts.end() && --it->second <= 0) m.deviceStarts.erase(it);
        }
        return s;
    });
}

OSStatus AudioDeviceRead(AudioDeviceID inDevice, const AudioTimeStamp* inStartTime,
                         AudioBufferList* outData) {
    // Reads, timing and property calls leave nothing to undo at unload, so from here on nothing is
    // noted.
    return through([&](HALHost::Impl&, AudioHardwarePlugInRef r) {
        return (*r)->DeviceRead(r, inDevice, inStartTime, outData);
    });
}

OSStatus AudioDeviceGetCurrentTime(AudioDeviceID inDevice, AudioTimeStamp* outTime) {
    return through([&](HALHost::Impl&, AudioHardwarePlugInRef r) {
        return (*r)->DeviceGetCurrentTime(r, inDevice, outTime);
    });
}

OSStatus AudioDeviceTranslateTime(AudioDeviceID inDevice, const AudioTimeStamp* inTime,
                                  AudioTimeStamp* outTime) {
    return through([&](HALHost::Impl&, AudioHardwarePlugInRef r) {
        return (*r)->DeviceTranslateTime(r, inDevice, inTime, outTime);
    });
}

OSStatus AudioDeviceStartAtTime(AudioDeviceID inDevice, AudioDeviceIOProc inProcID,
                                AudioTimeStamp* ioRequestedStartTime, UInt32 inFlags) {
    return through([&](HALHost::Impl&, AudioHardwarePlugInRef r) {
        return (*r)->DeviceStartAtTime(r, inDevice, inProcID, ioRequestedStartTime, inFlags);
    });
}

OSStatus AudioDeviceGetNearestStartTime(AudioDeviceID inDevice,
                                        AudioTimeStamp* ioRequestedStartTime, UInt32 inFlags) {
    return through([&](HALHost::Impl&, AudioHardwarePlugInRef r) {
        return (*r)->DeviceGetNearestStartTime(r, inDevice, ioRequestedStartTime, inFlags);
    });
}

OSStatus AudioDeviceGetPropertyInfo(AudioDeviceID inDevice, UInt32 inChannel, Boolean isInput,
                                    AudioDevicePropertyID inPropertyID, UInt32* outSize,
                                    Boolean* outWritable) {
    return through([&](HALHost::Impl&, AudioHardwarePlugInRef r) {
        return (*r)->DeviceGetPropertyInfo(r, inDevice, inChannel, isInput, inPropertyID, outSize,
                                           outWritable);
    });
}

OSStatus AudioDeviceGetProperty(AudioDeviceID inDevice, UInt32 inChannel, Boolean isInput,
                                AudioDevicePropertyID inPropertyID, UInt32* ioPropertyDataSize,
                                void* outPropertyData) {
    return through([&](HALHost::Impl&, AudioHardwarePlugInRef r) {
        return (*r)->DeviceGetProperty(r, inDevice, inChannel, isInput, inPropertyID,
                                       ioPropertyDataSize, outPropertyData);
    });
}

OSStatus AudioDeviceSetProperty(AudioDeviceID inDevice, const AudioTimeStamp* inWhen,
                                UInt32 inChannel, Boolean isInput,
                                AudioDevicePropertyID inPropertyID, UInt32 inPropertyDataSize,
                                const void* inPropertyData) {
    return through([&](HALHost::Impl&, AudioHardwarePlugInRef r) {
        return (*r)->DeviceSetProperty(r, inDevice, inWhen, inChannel, isInput, inPropertyID,
                                       inPropertyDataSize, inPropertyData);
    });
}

OSStatus AudioStreamGetPropertyInfo(AudioStreamID inStream, UInt32 inChannel,
                                    AudioDevicePropertyID inPropertyID, UInt32* outSize,
                                    Boolean* outWritable) {
    return through([&](HALHost::Impl&, AudioHardwarePlugInRef r) {
        return (*r)->StreamGetPropertyInfo(r, inStream, inChannel, inPropertyID, outSize,
                                           outWritable);
    });
}

OSStatus AudioStreamGetProperty(AudioStreamID inStream, UInt32 inChannel,
                                AudioDevicePropertyID inPropertyID, UInt32* ioPropertyDataSize,
                                void* outPropertyData) {
    return through([&](HALHost::Impl&, AudioHardwarePlugInRef r) {
        return (*r)->StreamGetProperty(r, inStream, inChannel, inPropertyID, ioPropertyDataSize,
                                       outPropertyData);
    });
}

OSStatus AudioStreamSetProperty(AudioStreamID inStream, const AudioTimeStamp* inWhen,
                                UInt32 inChannel, AudioDevicePropertyID inPropertyID,
                                UInt32 inPropertyDataSize, const void* inPropertyData) {
    return through([&](HALHost::Impl&, AudioHardwarePlugInRef r) {
        return (*r)->StreamSetProperty(r, inStream, inWhen, inChannel, inPropertyID,
                                       inPropertyDataSize, inPropertyData);
    });
}

Boolean AudioObjectHasProperty(AudioObjectID inObjectID,
                               const AudioObjectPropertyAddress* inAddress) {
    // The device list exists exactly when a host is loaded. Everything else is asked of the
    // plug-in, with false when there is no host or no plug-in reference.
    if (isDeviceList(inObjectID, inAddress)) return hx::coreaudio::currentHALHost() != nullptr;
    return through(
        [&](HALHost::Impl&, AudioHardwarePlugInRef r) {
            return (*r)->ObjectHasProperty(r, inObjectID, inAddress);
        },
        Boolean(false));
}

OSStatus AudioObjectIsPropertySettable(AudioObjectID inObjectID,
                                       const AudioObjectPropertyAddress* inAddress,
                                       Boolean* outIsSettable) {
    if (isDeviceList(inObjectID, inAddress)) {
        // The device list is never settable, and this answer is 0 even without a host, unlike the
        // size and data calls.
        if (outIsSettable) *outIsSettable = false;
        return 0;
    }
    return through([&](HALHost::Impl&, AudioHardwarePlugInRef r) {
        return (*r)->ObjectIsPropertySettable(r, inObjectID, inAddress, outIsSettable);
    });
}

OSStatus AudioObjectGetPropertyDataSize(AudioObjectID inObjectID,
                                        const AudioObjectPropertyAddress* inAddress,
                                        UInt32 inQualifierDataSize, const void* inQualifierData,
                                        UInt32* outDataSize) {
    if (isDeviceList(inObjectID, inAddress)) {
        HALHost* h = hx::coreaudio::currentHALHost();
        if (!h) return kAudioHardwareNotRunningError;
        if (!outDataSize) return kAudioHardwareBadPropertySizeError;
        *outDataSize = UInt32(h->devices().size() * sizeof(AudioDeviceID));
        return 0;
    }
    return through([&](HALHost::Impl&, AudioHardwarePlugInRef r) {
        return (*r)->ObjectGetPropertyDataSize(r, inObjectID, inAddress, inQualifierDataSize,
                                               inQualifierData, outDataSize);
    });
}

OSStatus AudioObjectGetPropertyData(AudioObjectID inObjectID,
                                    const AudioObjectPropertyAddress* inAddress,
                                    UInt32 inQualifierDataSize, const void* inQualifierData,
                                    UInt32* ioDataSize, void* outData) {
    if (isDeviceList(inObjectID, inAddress)) {
        HALHost* h = hx::coreaudio::currentHALHost();
        if (!h) return kAudioHardwareNotRunningError;
        // A zero size with null data is accepted and yields zero bytes; a non-zero size needs a
        // buffer.
        if (!ioDataSize || (*ioDataSize && !outData)) return kAudioHardwareBadPropertySizeError;
        const std::vector<AudioDeviceID> list = h->devices();
        // The copy is capped at the whole IDs that fit in the caller's buffer, and the size
        // written back is what was copied. For example, a 10-byte buffer with three devices
        // receives 2 IDs, and 8 is reported. The list is a local copy, so it cannot change during
        // the memcpy.
        const std::size_t n =
            std::min<std::size_t>(*ioDataSize / sizeof(AudioDeviceID), list.size());
        if (n) std::memcpy(outData, list.data(), n * sizeof(AudioDeviceID));
        *ioDataSize = UInt32(n * sizeof(AudioDeviceID));
        return 0;
    }
    return through([&](HALHost::Impl&, AudioHardwarePlugInRef r) {
        return (*r)->ObjectGetPropertyData(r, inObjectID, inAddress, inQualifierDataSize,
                                           inQualifierData, ioDataSize, outData);
    });
}

OSStatus AudioObjectSetPropertyData(AudioObjectID inObjectID,
                                    const AudioObjectPropertyAddress* inAddress,
                                    UInt32 inQualifierDataSize, const void* inQualifierData,
                                    UInt32 inDataSize, const void* inData) {
    if (isDeviceList(inObjectID, inAddress)) return kAudioHardwareIllegalOperationError;
    return through([&](HALHost::Impl&, AudioHardwarePlugInRef r) {
        return (*r)->ObjectSetPropertyData(r, inObjectID, inAddress, inQualifierDataSize,
                                           inQualifierData, inDataSize, inData);
    });
}

OSStatus AudioObjectAddPropertyListener(AudioObjectID inObjectID,
                                        const AudioObjectPropertyAddress* inAddress,
                                        AudioObjectPropertyListenerProc inListener,
                                        void* inClientData) {
    HALHost* h = hx::coreaudio::currentHALHost();
    if (!h) return kAudioHardwareNotRunningError;
    if (!inAddress || !inListener) return kAudioHardwareIllegalOperationError;
    // The address is registered as given, and the wrapper passes the count and addresses through
    // unchanged to the newer-style listener. No key is supplied here.
    h->addListener(inObjectID, *inAddress,
                   [inListener, inClientData](AudioObjectID object, UInt32 count,
                                              const AudioObjectPropertyAddress* addresses) {
                       inListener(object, count, addresses, inClientData);
                   });
    return 0;
}

} // extern "C"
