/*
 * Hosts a HAL plug-in in this process: it loads the bundle, hands out object IDs, records what the
 * plug-in publishes and queues property-change notices for delivery. Impl's lock guards every
 * registry, queue and flag, and the condition variable `changed` carries every wake-up between the
 * caller, thread N (notice delivery) and thread M (the main run loop). A run-loop source called
 * the marker lets `settle` and `unload` wait until thread M has run everything signalled before
 * it. `load` starts the threads before the plug-in can call in, and `unload` stops everything the
 * program left, tears the plug-in down and only then ends the threads.
 */
#include "platform/coreaudio/HALHostImpl.h"

#include "platform/base/HXLog.h"
#include "platform/base/HXPath.h"
#include "platform/cf/CFPlugIn.h"
#include "platform/cf/HXCF.h"
#include "platform/sys/HXProcess.h"

#include <atomic>
#include <filesystem>

namespace hx::coreaudio {

// Set by `load` only when no other host holds it, and cleared by `unload` only when it still
// points at that host, so a second HALHost never replaces the first.
std::atomic<HALHost*> gLoadedHALHost{nullptr};

namespace {

AudioObjectPropertyAddress deviceListAddress() {
    return {kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal,
            kAudioObjectPropertyElementMaster};
}

} // namespace

// The acquire load pairs with the compare-exchange in `load`, so a caller that sees the host also
// sees what was stored before it was published.
HALHost* currentHALHost() {
    return gLoadedHALHost.load(std::memory_order_acquire);
}

// ---- The plug-in's calls

OSStatus HALHost::Impl::claimDeviceID(AudioDeviceID* out) {
    // `failClaim` is a one-shot test flag: the failing call clears it, and the next claim
    // succeeds.
    if (!out) return kAudioHardwareIllegalOperationError;
    std::lock_guard<std::mutex> g(lock);
    if (failClaim) {
        failClaim = false;
        return kAudioHardwareUnspecifiedError;
    }
    // `unload` never resets nextID, so IDs handed out under one load are not reused by the next
    // load in the same host.
    const AudioObjectID id = nextID++;
    objects[id] = Object{Kind::Device};
    *out = id;
    return 0;
}

OSStatus HALHost::Impl::claimStreamID(AudioDeviceID owner, AudioStreamID* out) {
    if (!out) return kAudioHardwareIllegalOperationError;
    std::lock_guard<std::mutex> g(lock);
    auto it = objects.find(owner);
    // A stream may only be claimed for an ID the registry holds as a device; a claimed but
    // unpublished device is enough.
    if (it == objects.end() || it->second.kind != Kind::Device) return kAudioHardwareBadDeviceError;
    if (failClaim) {
        failClaim = false;
        return kAudioHardwareUnspecifiedError;
    }
    const AudioObjectID id = nextID++;
    objects[id] = Object{Kind::Stream, owner};
    *out = id;
    return 0;
}

// A zero count with null ids is accepted and still queues a device-list notice.
OSStatus HALHost::Impl::devicesCreated(UInt32 count, const AudioDeviceID* ids) {
    if (count && !ids) return kAudioHardwareIllegalOperationError;
    std::lock_guard<std::mutex> g(lock);
    if (failCreated) {
        failCreated = false;
        return kAudioHardwareUnspecifiedError;
    }
    for (UInt32 i = 0; i < count; ++i) {
        auto it = objects.find(ids[i]);
        // The `published` flag makes a repeated announcement of the same device a logged no-op, so
        // deviceList never holds duplicates.
        if (it == objects.end() || it->second.kind != Kind::Device || it->second.published) {
            hx::log::format("HAL host: DevicesCreated for %u, which is no new device; ignored\n",
                            unsigned(ids[i]));
            continue;
        }
        it->second.published = true;
        deviceList.push_back(ids[i]);
        announced.push_back({HALAnnouncement::Kind::DevicesCreated, ids[i], {}});
    }
    // One device-list notice per call, queued after the loop and even when every ID was ignored.
    queueLocked(kAudioObjectSystemObject, deviceListAddress());
    return 0;
}

OSStatus HALHost::Impl::streamsCreated(AudioDeviceID owner, UInt32 count,
                                       const AudioStreamID* ids) {
    if (count && !ids) return kAudioHardwareIllegalOperationError;
    std::lock_guard<std::mutex> g(lock);
    std::vector<AudioStreamID> made;
    // Invalid IDs, and streams claimed for another owner, are skipped without a log.
    for (UInt32 i = 0; i < count; ++i) {
        auto it = objects.find(ids[i]);
        if (it == objects.end() || it->second.kind != Kind::Stream || it->second.owner != owner)
            continue;
        it->second.published = true;
        streamLists[owner].push_back(ids[i]);
        made.push_back(ids[i]);
    }
    // The announcement is recorded even when `made` is empty; no property notice is queued for
    // streams.
    announced.push_back({HALAnnouncement::Kind::StreamsCreated, owner, made});
    return 0;
}

OSStatus HALHost::Impl::devicesDied(UInt32 count, const AudioDeviceID* ids) {
    if (count && !ids) return kAudioHardwareIllegalOperationError;
    // The test hook is taken out under the lock, so it fires once, and run without the lock, so it
    // may call back into the host (for example `settle`) without deadlocking.
    std::function<void()> before;
    {
        std::lock_guard<std::mutex> g(lock);
        before.swap(beforeDied);
    }
    if (before) before(); // the announcement held: the plug-in waits in its call
    std::lock_guard<std::mutex> g(lock);
    for (UInt32 i = 0; i < count; ++i) {
        const AudioDeviceID id = ids[i];
        auto it = objects.find(id);
        // Only published devices can die; a claimed but unpublished device is logged and reported
        // as DiedIgnored.
        if (it == objects.end() || it->second.kind != Kind::Device || !it->second.published) {
            hx::log::format("HAL host: DevicesDied for %u, which it never created; ignored\n",
                            unsigned(id));
            announced.push_back({HALAnnouncement::Kind::DiedIgnored, id, {}});
            continue;
        }
        // The device's streams go from the registry with it, so later calls naming those streams
        // find nothing.
        for (AudioStreamID s : streamLists[id])
            objects.erase(s);
        streamLists.erase(id);
        objects.erase(it);
        std::erase(deviceList, id);
        announced.push_back({HALAnnouncement::Kind::DevicesDied, id, {}});
        // Unlike `devicesCreated`, one device-list notice is queued per device that died.
        queueLocked(kAudioObjectSystemObject, deviceListAddress());
    }
    return 0;
}

OSStatus HALHost::Impl::propertyChanged(const PropertyChange& change) {
    std::lock_guard<std::mutex> g(lock);
    switch (change.call) {
    case PropertyChange::Call::Device:
        // Device calls map `isInput` to the input or output scope and use the channel as the
        // element, so channel 0 is the master element.
        queueLocked(change.object, {change.selector,
                                    change.isInput ? kAudioDevicePropertyScopeInput
                                                   : kAudioDevicePropertyScopeOutput,
                                    change.channel});
        break;
    case PropertyChange::Call::Stream:
        queueLocked(change.stream,
                    {change.selector, kAudioObjectPropertyScopeGlobal, change.channel});
        break;
    case PropertyChange::Call::Object:
        for (const AudioObjectPropertyAddress& a : change.addresses)
            queueLocked(change.object, a);
        break;
    }
    return 0;
}

// Caller must hold `lock`; the notify wakes thread N's wait on the queue.
void HALHost::Impl::queueLocked(AudioObjectID object, const AudioObjectPropertyAddress& address) {
    queue.push_back({object, address});
    changed.notifyAll();
}

// ---- Threads

void HALHost::Impl::markerPerform(void* info) {
    auto* self = static_cast<Impl*>(info);
    std::unique_lock<std::mutex> lk(self->lock);
    // `settle` waits for markerSeen to reach the count it asked for; since one perform may stand
    // for several signals, it copies the latest count rather than adding one.
    self->markerSeen = self->markerAsked;
    // CFRunLoopStop only ends the current CFRunLoopRun; `runMain` then sees `stopping` and leaves
    // its loop.
    if (self->stopping) CFRunLoopStop(CFRunLoopGetCurrent());
    // Parked: no notification callback starts while the plug-in is torn
    // down (one that runs already has finished before the marker).
    if (self->parkRequested) {
        self->parked = true;
        self->changed.notifyAll();
        // Thread M stays inside the perform, holding no lock while waiting, until
        // `parkMain(false)` clears the request.
        self->changed.wait(lk, [&] { return !self->parkRequested; });
        self->parked = false;
    }
    self->changed.notifyAll();
}

void HALHost::Impl::parkMain(bool park) {
    std::unique_lock<std::mutex> lk(lock);
    // With the program running the main loop itself (`runMainLoop` false) there is no marker
    // source on it, so parking does nothing.
    if (!mainLoop) return;
    parkRequested = park;
    changed.notifyAll();
    if (!park) return;
    // The lock is released around the signal because the perform takes the same lock.
    lk.unlock();
    CFRunLoopSourceSignal(marker);
    lk.lock();
    changed.wait(lk, [&] { return parked; });
}

void HALHost::Impl::runMain(hx::clock::Reservation seat) {
    hx::clock::Participant participant(std::move(seat));
    hx::cf::setMainThread();
    CFRunLoopRef loop = CFRunLoopGetCurrent();
    CFRunLoopAddSource(loop, marker, kCFRunLoopDefaultMode);
    {
        std::lock_guard<std::mutex> g(lock);
        // `startThreads` waits on mainReady, so once it returns mainLoop is set and the marker is
        // on the loop.
        mainLoop = loop;
        mainReady = true;
    }
    changed.notifyAll();
    // The stop flag is checked before every CFRunLoopRun, because the run also returns for reasons
    // other than a stop and is then simply entered again.
    for (;;) {
        {
            std::lock_guard<std::mutex> g(lock);
            if (stopping) break;
        }
        CFRunLoopRun();
    }
    CFRunLoopRemoveSource(loop, marker, kCFRunLoopDefaultMode);
}

namespace {

bool matches(const AudioObjectPropertyAddress& want, const AudioObjectPropertyAddress& got) {
    // Scope and element match any value when the listener's field is the wildcard; otherwise every
    // field must be equal.
    return (want.mSelector == got.mSelector ||
            want.mSelector == kAudioObjectPropertyScopeWildcard) &&
           (want.mScope == got.mScope || want.mScope == kAudioObjectPropertyScopeWildcard) &&
           (want.mElement == got.mElement || want.mElement == kAudioObjectPropertyElementWildcard);
}

} // namespace

void HALHost::Impl::runNotices(hx::clock::Reservation seat) {
    hx::clock::Participant participant(std::move(seat));
    std::unique_lock<std::mutex> lk(lock);
    for (;;) {
        changed.wait(lk, [&] { return stopping || !queue.empty(); });
        // The queue is drained before stopping takes effect: the loop only leaves once stopping is
        // set and nothing is left queued.
        if (queue.empty()) break;
        const HALNotice n = queue.front();
        queue.pop_front();
        // `delivering` covers the window in which listeners run outside the lock, so `settle` does
        // not return while a callback is still running.
        delivering = true;
        // Matching listeners are copied first, so listeners added or removed during delivery
        // affect only later notices, and callbacks run unlocked and may call the host.
        std::vector<HALPropertyListener> fns;
        for (const Listener& l : listeners)
            if (l.object == n.object && matches(l.address, n.address)) fns.push_back(l.fn);
        lk.unlock();
        for (auto& fn : fns)
            fn(n.object, 1, &n.address);
        lk.lock();
        // A notice is recorded only after every listener has returned.
        delivered.push_back(n);
        delivering = false;
        changed.notifyAll();
    }
}

void HALHost::Impl::startThreads() {
    CFRunLoopSourceContext context{};
    context.info = this;
    context.perform = markerPerform;
    // Last in its pass: whatever was signalled before it has run.
    marker = CFRunLoopSourceCreate(nullptr, 1 << 30, &context);
    threadN = std::thread(
        [this, seat = hx::clock::Reservation()]() mutable { runNotices(std::move(seat)); });
    if (!options.runMainLoop) return;
    threadM = std::thread(
        [this, seat = hx::clock::Reservation()]() mutable { runMain(std::move(seat)); });
    std::unique_lock<std::mutex> lk(lock);
    // Waiting for mainReady keeps the plug-in from being loaded before thread M owns the main run
    // loop.
    changed.wait(lk, [&] { return mainReady; });
}

void HALHost::Impl::stopThreads() {
    {
        std::lock_guard<std::mutex> g(lock);
        stopping = true;
    }
    changed.notifyAll();
    // Signalling the marker makes thread M call CFRunLoopStop in `markerPerform`.
    if (marker) CFRunLoopSourceSignal(marker);
    {
        // The joins run inside an Idle scope of the platform clock while the two participant
        // threads finish.
        hx::clock::Idle idle;
        if (threadM.joinable()) threadM.join();
        if (threadN.joinable()) threadN.join();
    }
    if (marker) {
        CFRunLoopSourceInvalidate(marker);
        CFRelease(marker);
        marker = nullptr;
    }
    // Flags go back to their start values so a later `load` can start the threads again.
    std::lock_guard<std::mutex> g(lock);
    stopping = false;
    mainReady = false;
    mainLoop = nullptr;
}

// ---- Loading and unloading

OSStatus HALHost::Impl::loadBundle(const std::string& path) {
    CFUUIDRef type = kAudioHardwarePlugInTypeID;
    std::string bundle = path;
    // Without a path the first bundle found for the plug-in type is used.
    if (bundle.empty()) {
        std::vector<std::string> found = hx::cf::plugInsForType(kHALPlugInFolder, type);
        if (found.empty()) {
            hx::log::format("HAL host: no HAL plug-in in %s\n", kHALPlugInFolder);
            return kAudioHardwareUnspecifiedError;
        }
        bundle = found.front();
    }
    hx::cf::LoadedFactory f = hx::cf::loadFactory(bundle, type);
    if (!f.function) return kAudioHardwareUnspecifiedError;
    auto r = static_cast<AudioHardwarePlugInRef>(f.function(nullptr, type));
    if (!r) {
        hx::log::format("HAL host: the factory of %s made no plug-in\n", bundle.c_str());
        return kAudioHardwareUnspecifiedError;
    }
    void* iface = nullptr;
    if ((*r)->QueryInterface(r, CFUUIDGetUUIDBytes(kAudioHardwarePlugInInterface4ID), &iface) !=
            S_OK ||
        !iface) {
        hx::log::format("HAL host: %s refused the HAL plug-in interface\n", bundle.c_str());
        (*r)->Release(r);
        return kAudioHardwareUnspecifiedError;
    }
    (*r)->Release(r); // the extra reference QueryInterface gave
    ref = static_cast<AudioHardwarePlugInRef>(iface);
    // Registered before InitializeWithObjectID, because the plug-in publishes devices from inside
    // that call and its calls reach the host through this registration.
    registerHALPlugIn(ref, this);
    {
        std::lock_guard<std::mutex> g(lock);
        plugInID = nextID++;
        objects[plugInID] = Object{Kind::PlugIn, 0, true};
    }
    // From here `ref` is set, so even when initialization answers an error the host counts as
    // loaded and `unload` must still tear it down.
    return (*ref)->InitializeWithObjectID(ref, plugInID);
}

void HALHost::Impl::leaveNothingBehind() {
    // The records are swapped out under the lock and replayed without it, since the plug-in may
    // call back into the host (property changes take the lock) from inside these calls.
    std::multimap<AudioDeviceID, AudioDeviceIOProc> s, c, a;
    std::map<AudioDeviceID, int> d;
    {
        std::lock_guard<std::mutex> g(lock);
        s.swap(started);
        c.swap(created);
        a.swap(added);
        d.swap(deviceStarts);
    }
    for (auto& [device, proc] : s)
        (*ref)->DeviceStop(ref, device, proc);
    // Each start with a null procedure counted on a device gets its own stop, one per recorded
    // start.
    for (auto& [device, count] : d)
        for (int i = 0; i < count; ++i)
            (*ref)->DeviceStop(ref, device, nullptr);
    // Registrations are destroyed and procedures removed only after every stop above.
    for (auto& [device, id] : c)
        (*ref)->DeviceDestroyIOProcID(ref, device, id);
    for (auto& [device, proc] : a)
        (*ref)->DeviceRemoveIOProc(ref, device, proc);
}

// ---- HALHost

HALHost::HALHost(HALHostOptions options) : mImpl(std::make_unique<Impl>(std::move(options))) {}

HALHost::~HALHost() {
    unload();
}

bool HALHost::installBundle(const std::string& builtBundle) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path from(builtBundle);
    // The target lies in the HAL folder mapped under the path root, named after the bundle
    // folder's last component.
    const fs::path to = fs::path(hx::path::map(kHALPlugInFolder)) / from.filename();
    fs::create_directories(to.parent_path(), ec);
    // Each file is written beside its place and renamed over it: a library
    // a host of this process already loaded keeps its mapped file, where a
    // copy over it in place would change the code it runs.
    for (fs::recursive_directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path target = to / fs::relative(it->path(), from, ec);
        if (ec) break;
        if (it->is_directory(ec)) {
            fs::create_directories(target, ec);
            continue;
        }
        const fs::path fresh = target.string() + ".installing";
        fs::copy_file(it->path(), fresh, fs::copy_options::overwrite_existing, ec);
        if (!ec) fs::rename(fresh, target, ec);
    }
    if (ec)
        hx::log::format("HAL host: cannot install %s: %s\n", builtBundle.c_str(),
                        ec.message().c_str());
    return !ec;
}

OSStatus HALHost::load(const std::string& bundlePath) {
    Impl& m = *mImpl;
    // Loading twice without `unload` is refused.
    if (m.ref) return kAudioHardwareIllegalOperationError;
    if (!m.options.processName.empty()) hx::sys::setOwnProcessName(m.options.processName);
    if (!m.options.release.empty()) hx::sys::setEmulatedRelease(m.options.release);
    m.startThreads();
    HALHost* expected = nullptr;
    gLoadedHALHost.compare_exchange_strong(expected, this);
    const OSStatus status = m.loadBundle(bundlePath);
    // Only a load that never got as far as the interface is undone here; a failed
    // InitializeWithObjectID leaves the host loaded.
    if (!m.ref) {
        expected = this;
        gLoadedHALHost.compare_exchange_strong(expected, nullptr);
        m.stopThreads();
    }
    return status;
}

void HALHost::unload() {
    Impl& m = *mImpl;
    // Unloading a host that never loaded, or unloading twice, does nothing.
    if (!m.ref) return;
    m.leaveNothingBehind();
    // Thread M starts no callback while the manager goes (a callback
    // waiting for the manager's lock would hold the platform clock).
    m.parkMain(true);
    (*m.ref)->Teardown(m.ref);
    // Releases until the reference count reaches zero.
    while ((*m.ref)->Release(m.ref) > 0) {
    }
    m.parkMain(false);
    // Drains the notices the teardown queued while the threads still run.
    settle();
    unregisterHALPlugIn(m.ref);
    m.stopThreads();
    HALHost* self = this;
    gLoadedHALHost.compare_exchange_strong(self, nullptr);
    // Registry state is cleared last; announcements and delivered notices are kept for tests.
    std::lock_guard<std::mutex> g(m.lock);
    m.ref = nullptr;
    m.plugInID = 0;
    m.objects.clear();
    m.deviceList.clear();
    m.streamLists.clear();
    m.listeners.clear();
}

bool HALHost::loaded() const {
    return mImpl->ref != nullptr;
}

AudioHardwarePlugInRef HALHost::plugIn() const {
    return mImpl->ref;
}

AudioObjectID HALHost::plugInObjectID() const {
    return mImpl->plugInID;
}

std::vector<AudioDeviceID> HALHost::devices() const {
    std::lock_guard<std::mutex> g(mImpl->lock);
    return mImpl->deviceList;
}

std::vector<AudioStreamID> HALHost::streams(AudioDeviceID device) const {
    std::lock_guard<std::mutex> g(mImpl->lock);
    auto it = mImpl->streamLists.find(device);
    return it == mImpl->streamLists.end() ? std::vector<AudioStreamID>{} : it->second;
}

std::vector<HALAnnouncement> HALHost::announcements() const {
    std::lock_guard<std::mutex> g(mImpl->lock);
    return mImpl->announced;
}

std::vector<HALNotice> HALHost::notices() const {
    std::lock_guard<std::mutex> g(mImpl->lock);
    return mImpl->delivered;
}

void HALHost::addListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                          HALPropertyListener listener, HALListenerKey key) {
    std::lock_guard<std::mutex> g(mImpl->lock);
    mImpl->listeners.push_back({object, address, std::move(listener), key});
}

bool HALHost::removeListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                             HALListenerKey key) {
    std::lock_guard<std::mutex> g(mImpl->lock);
    auto& list = mImpl->listeners;
    // An exact comparison of every field, with no wildcard matching, and only the first match
    // goes.
    for (auto it = list.begin(); it != list.end(); ++it)
        if (it->object == object && it->address.mSelector == address.mSelector &&
            it->address.mScope == address.mScope && it->address.mElement == address.mElement &&
            it->key == key) {
            list.erase(it);
            return true;
        }
    return false;
}

std::size_t HALHost::listenerCount() const {
    std::lock_guard<std::mutex> g(mImpl->lock);
    return mImpl->listeners.size();
}

void HALHost::settle() {
    Impl& m = *mImpl;
    std::unique_lock<std::mutex> lk(m.lock);
    // Rounds until one passes in which nothing new was queued.
    for (;;) {
        // A listener or a main-loop source may queue further notices, so the loop repeats until a
        // round adds nothing.
        const std::size_t before = m.delivered.size() + m.queue.size();
        if (m.mainLoop) {
            // Each round asks for a fresh marker run, so a marker seen before this call does not
            // count.
            const std::uint64_t asked = ++m.markerAsked;
            lk.unlock();
            CFRunLoopSourceSignal(m.marker);
            lk.lock();
            m.changed.wait(lk, [&] { return m.markerSeen >= asked; });
        }
        // Without thread N the queue is not waited on.
        if (m.threadN.joinable())
            m.changed.wait(lk, [&] { return m.queue.empty() && !m.delivering; });
        if (m.delivered.size() + m.queue.size() == before) break;
    }
}

void HALHost::failNextClaim() {
    std::lock_guard<std::mutex> g(mImpl->lock);
    mImpl->failClaim = true;
}

void HALHost::holdNextDevicesDied(std::function<void()> whileHeld) {
    std::lock_guard<std::mutex> g(mImpl->lock);
    // Replaces any hook set earlier and not yet used.
    mImpl->beforeDied = std::move(whileHeld);
}

void HALHost::failNextDevicesCreated() {
    std::lock_guard<std::mutex> g(mImpl->lock);
    mImpl->failCreated = true;
}

} // namespace hx::coreaudio
