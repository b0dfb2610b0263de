/*
 * Keeps the service registry and drives service lifecycles. Registry entries hold properties under
 * their own lock and provider/client links under one global topology lock, and each link retains
 * both of its ends. Registered services go into a global catalogue. Matching runs as jobs on the
 * kernel work queue: it compares stored personalities with a nub's class and properties, probes
 * the candidates and keeps the highest-scoring one that starts. Termination has two phases:
 * terminate marks services inactive and recurses through their clients at once, while stop and
 * detach are queued to the kernel thread. Subscriptions, interest notifiers and user interest
 * queues carry events out, and power changes reach the root domain's drivers through a separate
 * power queue.
 */
#include "platform/kern/IOService.h"

#include "platform/base/HXClock.h"
#include "platform/base/HXWakeBatch.h"
#include "platform/kern/SystemPower.h"
#include "platform/kern/TerminateClientHook.h"
#include "platform/kern/WorkQueue.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

// Defines the metaclasses that OSDynamicCast, allocClassWithName and the isSubclassOf checks below
// rely on.
OSDefineMetaClassAndStructors(IORegistryEntry, OSObject)
    OSDefineAbstractMetaClass(IONotifier, OSObject)
        OSDefineMetaClassAndStructors(IOService, IORegistryEntry)
            OSDefineMetaClassAndStructors(IOPMrootDomain, IOService)

                struct IORegistryPlane {
    // A plane carries only a name; every plane argument in this file is ignored, since there is a
    // single plane.
    const char* name;
};
namespace {
const IORegistryPlane kServicePlane{"IOService"};
}
const IORegistryPlane* gIOServicePlane = &kServicePlane;
// registerInterest accepts only this symbol; any other type of interest gets a null notifier.
const OSSymbol* gIOGeneralInterest = OSSymbol::withCString("IOGeneralInterest");

namespace {

// Guards every provider/client link of the registry.
std::mutex& topologyLock() {
    // Allocated on the heap and never deleted, so the mutex stays usable while other statics are
    // being destroyed; the other singletons here follow the same pattern.
    static std::mutex* m = new std::mutex;
    return *m;
}

// Guards interest registrations of every service.
std::mutex& interestLock() {
    static std::mutex* m = new std::mutex;
    return *m;
}

// Entry IDs start at this value and grow by one for each entry whose init runs while it has no ID;
// fetch_add keeps them unique across threads.
std::atomic<uint64_t> gNextEntryID{0x100000001ULL};

// The kernel's matching and termination thread, and the power manager's.
// Both live as long as the process.
hx::kern::WorkQueue& kernelQueue() {
    // Work posted here runs on the kernel thread; onKernelThread and registerService use
    // isCurrentThread to tell whether they are already on it.
    static hx::kern::WorkQueue* q = new hx::kern::WorkQueue("kernel", 1);
    return *q;
}
hx::kern::WorkQueue& powerQueue() {
    static hx::kern::WorkQueue* q = new hx::kern::WorkQueue("power", 1);
    return *q;
}

// One lock covers personalities, registered services, first-matched services and subscriptions
// together, so a new subscription sees each service either in its initial snapshot or as a later
// post, never both and never neither.
struct Catalogue {
    std::mutex lock;
    std::vector<OSDictionary*> personalities; // retained
    std::vector<IOService*> registered;       // not retained; removed before the last release
    // Always a subset of registered: removeRegistered drops a service from both lists.
    std::vector<IOService*> matched;          // registered services whose first matching has run
    // Held weakly, so the catalogue never keeps a subscription alive; one whose owner dropped it
    // is pruned on the next post.
    std::vector<std::weak_ptr<hx::kern::ServiceSubscription>> subscriptions;
    // Queues the service to every live subscription of the event that accepts
    // it; called with the lock held, so all subscribers see one order.
    void postLocked(IOService* s, hx::kern::ServiceEvent event) {
        // A single pass both prunes and delivers: the lambda returns true only for expired or
        // cancelled subscriptions. With three entries (one expired, one Publish subscription that
        // matches, one Terminate subscription), a Publish erases the first, posts to the second
        // and leaves the third untouched.
        subscriptions.erase(
            std::remove_if(subscriptions.begin(), subscriptions.end(),
                           [&](const std::weak_ptr<hx::kern::ServiceSubscription>& w) {
                               auto sub = w.lock();
                               if (!sub || sub->isCancelled()) return true;
                               if (sub->event() == event &&
                                   hx::kern::serviceMatches(s, sub->matching()))
                                   sub->post(s);
                               return false;
                           }),
            subscriptions.end());
    }
};
Catalogue& catalogue() {
    static Catalogue* c = new Catalogue;
    return *c;
}

// Properties a personality may name that must equal the nub's.
const char* const kMatchingKeys[] = {
    "idVendor",          "idProduct",       "bcdDevice",           "bDeviceClass",
    "bDeviceSubClass",   "bDeviceProtocol", "bConfigurationValue", "bInterfaceNumber",
    "bAlternateSetting", "bInterfaceClass", "bInterfaceSubClass",  "bInterfaceProtocol",
    "locationID",
};

} // namespace

// ---- IORegistryEntry

IOReturn IORegistryEntry::setProperties(OSObject*) {
    return kIOReturnUnsupported;
}

// May run more than once: the dictionary and the entry ID are created only the first time, and
// each later dictionary is merged into the existing one. Drivers get their personality as their
// initial properties this way (runMatching calls init(p)).
bool IORegistryEntry::init(OSDictionary* dictionary) {
    std::lock_guard<std::mutex> g(mPropertyLock);
    if (!mProperties) mProperties = OSDictionary::withCapacity(16);
    if (!mEntryID) mEntryID = gNextEntryID.fetch_add(1);
    if (dictionary) mProperties->merge(dictionary);
    return true;
}

void IORegistryEntry::free() {
    {
        std::lock_guard<std::mutex> g(mPropertyLock);
        OSSafeReleaseNULL(mProperties);
    }
    OSObject::free();
}

// A null key or object is refused. The dictionary is created lazily if init never ran. The typed
// overloads below create an object, store it through here and then release their own creation
// reference.
bool IORegistryEntry::setProperty(const char* key, OSObject* anObject) {
    if (!key || !anObject) return false;
    std::lock_guard<std::mutex> g(mPropertyLock);
    if (!mProperties) mProperties = OSDictionary::withCapacity(16);
    return mProperties->setObject(key, anObject);
}

bool IORegistryEntry::setProperty(const OSSymbol* key, OSObject* anObject) {
    // A null key object gives false before it is dereferenced.
    return key && setProperty(key->getCStringNoCopy(), anObject);
}

bool IORegistryEntry::setProperty(const OSString* key, OSObject* anObject) {
    return key && setProperty(key->getCStringNoCopy(), anObject);
}

bool IORegistryEntry::setProperty(const char* key, const char* aString) {
    // If the string cannot be created, this returns false and nothing is stored.
    OSString* s = OSString::withCString(aString);
    if (!s) return false;
    const bool ok = setProperty(key, s);
    s->release();
    return ok;
}

// Stores the shared boolean objects, never a new one.
bool IORegistryEntry::setProperty(const char* key, bool aBoolean) {
    return setProperty(key, aBoolean ? kOSBooleanTrue : kOSBooleanFalse);
}

bool IORegistryEntry::setProperty(const char* key, unsigned long long aValue,
                                  unsigned numberOfBits) {
    OSNumber* n = OSNumber::withNumber(aValue, numberOfBits);
    if (!n) return false;
    const bool ok = setProperty(key, n);
    n->release();
    return ok;
}

bool IORegistryEntry::setProperty(const char* key, const void* bytes, unsigned length) {
    OSData* d = OSData::withBytes(bytes, length);
    if (!d) return false;
    const bool ok = setProperty(key, d);
    d->release();
    return ok;
}

void IORegistryEntry::removeProperty(const char* key) {
    std::lock_guard<std::mutex> g(mPropertyLock);
    if (mProperties) mProperties->removeObject(key);
}

// Returns a borrowed pointer with no retain, which stays valid only while the property is neither
// replaced nor removed; use copyProperty for a held reference.
OSObject* IORegistryEntry::getProperty(const char* key) const {
    std::lock_guard<std::mutex> g(mPropertyLock);
    return mProperties ? mProperties->getObject(key) : nullptr;
}

OSObject* IORegistryEntry::getProperty(const OSString* key) const {
    return key ? getProperty(key->getCStringNoCopy()) : nullptr;
}

// The retain happens under the same lock as the lookup, so a concurrent removeProperty cannot free
// the object in between; the caller releases it.
OSObject* IORegistryEntry::copyProperty(const char* key) const {
    std::lock_guard<std::mutex> g(mPropertyLock);
    OSObject* o = mProperties ? mProperties->getObject(key) : nullptr;
    if (o) o->retain();
    return o;
}

// The caller owns the returned dictionary. It is a copy of the properties, or an empty one when
// there are none.
OSDictionary* IORegistryEntry::dictionaryWithProperties() const {
    std::lock_guard<std::mutex> g(mPropertyLock);
    return mProperties ? OSDictionary::withDictionary(mProperties) : OSDictionary::withCapacity(1);
}

// False for a null serializer and for an entry that has no properties.
bool IORegistryEntry::serializeProperties(OSSerialize* s) const {
    std::lock_guard<std::mutex> g(mPropertyLock);
    return s && mProperties && mProperties->serialize(s);
}

// Falls back to the class name when no name was set, so servicePlanePath shows class names for
// unnamed entries.
const char* IORegistryEntry::getName(const IORegistryPlane*) const {
    return mName.empty() ? getMetaClass()->getClassName() : mName.c_str();
}

void IORegistryEntry::setName(const char* name) {
    mName = name ? name : "";
}

// Refuses a null parent, this entry itself and an existing link. Both vectors change together
// under the topology lock, and each link retains the parent and the child once.
bool IORegistryEntry::attachToParent(IORegistryEntry* parent) {
    if (!parent || parent == this) return false;
    std::lock_guard<std::mutex> g(topologyLock());
    if (std::find(mParents.begin(), mParents.end(), parent) != mParents.end()) return false;
    parent->retain();
    retain();
    mParents.push_back(parent);
    parent->mChildren.push_back(this);
    return true;
}

// Does nothing for a parent it is not linked to. The child's slot in parent->mChildren is erased
// without a check, relying on attachToParent always adding both sides together.
void IORegistryEntry::detachFromParent(IORegistryEntry* parent) {
    {
        std::lock_guard<std::mutex> g(topologyLock());
        auto it = std::find(mParents.begin(), mParents.end(), parent);
        if (it == mParents.end()) return;
        mParents.erase(it);
        auto& kids = parent->mChildren;
        kids.erase(std::find(kids.begin(), kids.end(), this));
    }
    // Outside the lock: either release may end an object's life.
    release();
    parent->release();
}

// Each returned entry is retained under the lock, so it outlives any detach that follows; the
// caller must release every one, as terminate, messageClients and iteratorOver do.
std::vector<IORegistryEntry*> IORegistryEntry::childrenSnapshot() const {
    std::lock_guard<std::mutex> g(topologyLock());
    for (IORegistryEntry* e : mChildren)
        e->retain();
    return mChildren;
}

std::vector<IORegistryEntry*> IORegistryEntry::parentsSnapshot() const {
    std::lock_guard<std::mutex> g(topologyLock());
    for (IORegistryEntry* e : mParents)
        e->retain();
    return mParents;
}

namespace {
// Moves the snapshot's references into an array: the array takes its own hold in setObject and the
// snapshot reference is dropped. Once the array is released here, the iterator's hold on it is
// what remains.
OSIterator* iteratorOver(std::vector<IORegistryEntry*> entries) {
    OSArray* a = OSArray::withCapacity((unsigned)entries.size());
    for (IORegistryEntry* e : entries) {
        a->setObject(e);
        e->release();
    }
    OSIterator* it = OSCollectionIterator::withCollection(a);
    a->release();
    return it;
}
} // namespace

OSIterator* IORegistryEntry::getChildIterator(const IORegistryPlane*) const {
    return iteratorOver(childrenSnapshot());
}

OSIterator* IORegistryEntry::getParentIterator(const IORegistryPlane*) const {
    return iteratorOver(parentsSnapshot());
}

// Only the first child is returned, without a retain; getClient and servicePlanePath build on
// this.
IORegistryEntry* IORegistryEntry::getChildEntry(const IORegistryPlane*) const {
    std::lock_guard<std::mutex> g(topologyLock());
    return mChildren.empty() ? nullptr : mChildren.front();
}

IORegistryEntry* IORegistryEntry::getParentEntry(const IORegistryPlane*) const {
    std::lock_guard<std::mutex> g(topologyLock());
    return mParents.empty() ? nullptr : mParents.front();
}

// ---- interest notifications

class IOServiceInterestNotifier : public IONotifier {
    OSDeclareDefaultStructors(IOServiceInterestNotifier) public : void remove() override;
    // Returns the previous enabled state for enable to restore; messageClients skips disabled
    // notifiers.
    bool disable() override { return mEnabled.exchange(false); }
    void enable(bool was) override { mEnabled.store(was); }

    // Cleared by unlinkNotifier or dropInterest, so a notifier can outlive its service without
    // pointing at it.
    IOService* mOwner = nullptr; // guarded by the interest lock
    IOServiceInterestHandler mHandler = nullptr;
    void* mTarget = nullptr;
    void* mRef = nullptr;
    std::atomic<bool> mEnabled{true};
    // Set once by remove(). Both interestSnapshot and the dispatch loop check it before calling
    // the handler.
    std::atomic<bool> mRemoved{false};
};
OSDefineMetaClassAndStructors(IOServiceInterestNotifier, IONotifier)

    struct IOServicePrivate {
    // Does nothing if the service already dropped its list (mOwner null); otherwise takes the
    // notifier out of its owner's list.
    static void unlinkNotifier(IOServiceInterestNotifier* n) {
        std::lock_guard<std::mutex> g(interestLock());
        if (!n->mOwner) return;
        auto& list = n->mOwner->mInterest;
        list.erase(std::remove(list.begin(), list.end(), n), list.end());
        n->mOwner = nullptr;
    }

    // Returns retained copies of live notifiers, so handlers run without the interest lock and may
    // themselves call remove() or registerInterest.
    static std::vector<IOServiceInterestNotifier*> interestSnapshot(IOService* s) {
        std::lock_guard<std::mutex> g(interestLock());
        std::vector<IOServiceInterestNotifier*> out;
        for (IOServiceInterestNotifier* n : s->mInterest) {
            if (n->mRemoved.load()) continue;
            n->retain();
            out.push_back(n);
        }
        return out;
    }

    // Called from free. Notifiers held elsewhere are left without an owner, so a later remove()
    // skips the list; each one keeps its registration reference until its own remove().
    static void dropInterest(IOService* s) {
        std::lock_guard<std::mutex> g(interestLock());
        for (IOServiceInterestNotifier* n : s->mInterest)
            n->mOwner = nullptr;
        s->mInterest.clear();
    }

    // Repeat calls are ignored, so Publish goes out only when the service is first added.
    static void addRegistered(IOService* s) {
        Catalogue& c = catalogue();
        std::lock_guard<std::mutex> g(c.lock);
        if (std::find(c.registered.begin(), c.registered.end(), s) != c.registered.end()) return;
        c.registered.push_back(s);
        c.postLocked(s, hx::kern::ServiceEvent::Publish);
    }

    // Only registered services post Terminate. Because terminate calls this before recursing, a
    // nub's Terminate subscribers hear of the nub before they hear of its driver.
    static void postTerminated(IOService* s) {
        Catalogue& c = catalogue();
        std::lock_guard<std::mutex> g(c.lock);
        if (std::find(c.registered.begin(), c.registered.end(), s) != c.registered.end())
            c.postLocked(s, hx::kern::ServiceEvent::Terminate);
    }

    // Called from both finishTermination and free; the second call finds nothing to remove.
    static void removeRegistered(IOService* s) {
        Catalogue& c = catalogue();
        std::lock_guard<std::mutex> g(c.lock);
        c.registered.erase(std::remove(c.registered.begin(), c.registered.end(), s),
                           c.registered.end());
        c.matched.erase(std::remove(c.matched.begin(), c.matched.end(), s), c.matched.end());
    }

    // The service's first matching has run: first-match subscribers hear of
    // it now, once.
    static void markMatched(IOService* s) {
        // Posts FirstMatch at most once per service, and only while the service is active and
        // registered; repeated matching passes after addPersonality find it already in matched.
        Catalogue& c = catalogue();
        std::lock_guard<std::mutex> g(c.lock);
        if (s->isInactive() ||
            std::find(c.registered.begin(), c.registered.end(), s) == c.registered.end() ||
            std::find(c.matched.begin(), c.matched.end(), s) != c.matched.end())
            return;
        c.matched.push_back(s);
        c.postLocked(s, hx::kern::ServiceEvent::FirstMatch);
    }

    // IOProviderClass must be a string naming the nub's class or one of its superclasses; a
    // missing or non-string value means no match. Each matching key the personality names must
    // equal the nub's property, and keys it omits are not checked. The score comes from
    // IOProbeScore, or is 0 without it.
    static bool personalityMatches(IOService* nub, const OSDictionary* p, SInt32* score) {
        const OSString* providerClass = OSDynamicCast(OSString, p->getObject("IOProviderClass"));
        if (!providerClass || !nub->getMetaClass()->isSubclassOf(providerClass->getCStringNoCopy()))
            return false;
        for (const char* key : kMatchingKeys) {
            OSObject* want = p->getObject(key);
            if (!want) continue;
            OSObject* have = nub->copyProperty(key);
            const bool same = have && want->isEqualTo(have);
            if (have) have->release();
            if (!same) return false;
        }
        const OSNumber* s = OSDynamicCast(OSNumber, p->getObject("IOProbeScore"));
        *score = s ? (SInt32)s->unsigned32BitValue() : 0;
        return true;
    }

    // Creates, probes and starts drivers for a nub; runs on the kernel thread.
    static void matchNub(IOService* nub) {
        // markMatched runs even when no driver started, so first-match subscribers always hear of
        // the nub, and only after its driver, if any, has started.
        runMatching(nub);
        markMatched(nub);
    }

    // Skips inactive nubs and nubs that already have a driver, so a new personality never starts a
    // second driver on a matched nub.
    static void runMatching(IOService* nub) {
        if (nub->isInactive() || nub->mHasDriver.load()) return;
        // Personalities are copied and retained so the catalogue lock is not held while drivers
        // run init, probe and start; a start that registers a service takes that lock in
        // addRegistered.
        std::vector<OSDictionary*> personalities;
        {
            Catalogue& c = catalogue();
            std::lock_guard<std::mutex> g(c.lock);
            for (OSDictionary* p : c.personalities) {
                p->retain();
                personalities.push_back(p);
            }
        }
        struct Probed {
            IOService* driver;
            SInt32 score;
        };
        std::vector<Probed> probed;
        // Each candidate goes through allocation by IOClass, init with the personality, attach to
        // the nub and probe (which may change the score). A failure at any step undoes the steps
        // already done for that candidate.
        for (OSDictionary* p : personalities) {
            SInt32 score = 0;
            if (personalityMatches(nub, p, &score)) {
                const OSString* cls = OSDynamicCast(OSString, p->getObject("IOClass"));
                OSObject* o =
                    cls ? OSMetaClass::allocClassWithName(cls->getCStringNoCopy()) : nullptr;
                IOService* driver = OSDynamicCast(IOService, o);
                if (!driver) {
                    IOLog("IOService: no driver class %s for %s\n",
                          cls ? cls->getCStringNoCopy() : "(none)", nub->getName());
                    if (o) o->release();
                } else if (!driver->init(p)) {
                    driver->release();
                } else if (!driver->attach(nub)) {
                    driver->release();
                } else if (!driver->probe(nub, &score)) {
                    driver->detach(nub);
                    driver->release();
                } else {
                    probed.push_back({driver, score});
                }
            }
            p->release();
        }
        // Sorts by descending score and keeps personality order among equal scores: scores A=0,
        // B=5, C=5 are tried in the order B, C, A.
        std::stable_sort(probed.begin(), probed.end(),
                         [](const Probed& a, const Probed& b) { return a.score > b.score; });
        bool started = false;
        // Only the first start that succeeds keeps its driver. Every other candidate, including
        // those after the winner and all of them once the nub turns inactive, is detached and
        // released.
        for (Probed& d : probed) {
            if (!started && !nub->isInactive() && d.driver->start(nub)) {
                d.driver->mStartedOn.store(nub);
                nub->mHasDriver.store(true);
                started = true;
                d.driver->release(); // the provider link keeps it now
            } else {
                d.driver->mStartedOn.store(nullptr); // a failed start is not stopped
                d.driver->detach(nub);
                d.driver->release();
            }
        }
    }

    // Second phase of termination, on the kernel thread: stop and detach.
    static void finishTermination(IOService* s, IOOptionBits options) {
        // Providers are snapshotted with retains so they survive the detaches below. The defer
        // flag returned by didTerminate is ignored.
        std::vector<IORegistryEntry*> providers = s->parentsSnapshot();
        for (IORegistryEntry* e : providers) {
            bool defer = false;
            if (IOService* p = OSDynamicCast(IOService, e)) s->didTerminate(p, options, &defer);
        }
        // Runs before detaching, so stop is called while the driver is still linked to its
        // provider.
        s->finalize(options);
        for (IORegistryEntry* e : providers) {
            if (IOService* p = OSDynamicCast(IOService, e)) s->detach(p);
            e->release();
        }
        removeRegistered(s);
        s->release(); // the hold taken by terminate()
    }

    // Sleep sends kIOPMSleepCapability with state 2; wake sends the power-on flags with state 4.
    static void deliverPower(bool sleep) {
        const IOPMPowerFlags flags =
            sleep ? kIOPMSleepCapability
                  : (kIOPMPowerOn | kIOPMDeviceUsable | kIOPMRestartCapability);
        deliverPower(flags, sleep ? 2 : 4);
    }

    // Drivers are copied with retains under the root lock, so callbacks run unlocked and may
    // deregister. Each driver gets its will and did calls before the next driver gets any.
    static void deliverPower(IOPMPowerFlags flags, unsigned long state) {
        IOPMrootDomain* root = IOService::getPMRootDomain();
        std::vector<IOService*> drivers;
        {
            std::lock_guard<std::mutex> g(root->mLock);
            for (IOService* d : root->mDrivers) {
                d->retain();
                drivers.push_back(d);
            }
        }
        for (IOService* d : drivers) {
            d->powerStateWillChangeTo(flags, state, root);
            d->powerStateDidChangeTo(flags, state, root);
            d->release();
        }
    }
};

void IOServiceInterestNotifier::remove() {
    // The exchange makes remove() idempotent, so the registration reference is released exactly
    // once.
    if (mRemoved.exchange(true)) return;
    IOServicePrivate::unlinkNotifier(this);
    release(); // the registration's reference
}

// ---- IOService

bool IOService::init(OSDictionary* dictionary) {
    return IORegistryEntry::init(dictionary);
}

// Accepts the provider and leaves the score unchanged.
IOService* IOService::probe(IOService*, SInt32*) {
    return this;
}

// Records the provider so that finalize will stop it; runMatching records it too after a
// successful start, so overrides need not call this.
bool IOService::start(IOService* provider) {
    mStartedOn.store(provider);
    return true;
}

void IOService::stop(IOService*) {}

// The exchange clears the record before stop runs, so stop runs at most once even if finalize is
// called again.
bool IOService::finalize(IOOptionBits) {
    IOService* provider = mStartedOn.exchange(nullptr);
    if (provider) stop(provider);
    return true;
}

// Never defers.
bool IOService::didTerminate(IOService*, IOOptionBits, bool* defer) {
    if (defer) *defer = false;
    return true;
}

bool IOService::attach(IOService* provider) {
    return attachToParent(provider);
}

void IOService::detach(IOService* provider) {
    detachFromParent(provider);
}

namespace {
// The second phases that a terminate on this thread queued; they are posted
// when the outermost terminate returns, so that the whole tree has finished
// its first phase before any stop runs.
struct PendingTermination {
    // Counts the nested terminate calls on this thread; only the call that brings it back to zero
    // posts the queued work.
    int depth = 0;
    std::vector<std::function<void()>> work;
};
thread_local PendingTermination tPending;
} // namespace

// The compare-exchange lets only the first call proceed; later calls return false. For nub N with
// driver D: N raises depth to 1, D's nested call raises it to 2, queues D's second phase and drops
// back to 1, then N queues its own and reaches 0. The kernel queue then receives D before N, so
// the client stops and detaches before its provider.
bool IOService::terminate(IOOptionBits options) {
    bool expected = false;
    if (!mInactive.compare_exchange_strong(expected, true)) return false;
    retain(); // released by the second phase
    ++tPending.depth;
    messageClients(kIOMessageServiceIsTerminated, nullptr, 0);
    IOServicePrivate::postTerminated(this);
    // Recursion works from a snapshot, so client terminates run without the topology lock.
    for (IORegistryEntry* e : childrenSnapshot()) {
        IOService* client = OSDynamicCast(IOService, e);
        if (client && !client->isInactive()) client->terminate(options);
        e->release();
    }
    IOService* self = this;
    // Captures a raw pointer; the retain taken above keeps the service alive until
    // finishTermination releases it.
    tPending.work.push_back(
        [self, options] { IOServicePrivate::finishTermination(self, options); });
    if (--tPending.depth == 0) {
        for (auto& w : tPending.work)
            kernelQueue().post(std::move(w));
        tPending.work.clear();
    }
    return true;
}

// Returns at once for an inactive service. A synchronous call on the kernel thread publishes and
// matches inline. A call from another thread publishes now, queues matching and waits only if
// synchronous. An asynchronous call on the kernel thread defers publishing to the queued job.
void IOService::registerService(IOOptionBits options) {
    if (isInactive()) return;
    mRegistered.store(true, std::memory_order_release);
    const bool onKernel = kernelQueue().isCurrentThread();
    // Must run inline: posting and then waiting on the kernel thread would wait for a job queued
    // behind the current one, which cannot run until this one returns.
    if ((options & kIOServiceSynchronous) && onKernel) {
        IOServicePrivate::addRegistered(this);
        IOServicePrivate::matchNub(this);
        return;
    }
    // Registered from the kernel thread without waiting (a driver's start,
    // inside its nub's matching): the service is published by its own
    // matching job, queued behind the work in hand, as the registry does it.
    // So a nub's first match is heard before the services its driver
    // registers while starting on it.
    const bool deferred = onKernel;
    if (!deferred) IOServicePrivate::addRegistered(this);
    // Shared through shared_ptr so the job can still signal after an asynchronous caller has
    // returned.
    struct Done {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
    };
    auto done = std::make_shared<Done>();
    // Held by the job until matching finishes.
    retain();
    IOService* self = this;
    kernelQueue().post([self, done, deferred] {
        // A deferred publish is skipped if the service was terminated in the meantime; matchNub
        // still runs, and runMatching and markMatched both stop at an inactive service.
        if (deferred && !self->isInactive()) IOServicePrivate::addRegistered(self);
        IOServicePrivate::matchNub(self);
        self->release();
        {
            std::lock_guard<std::mutex> g(done->m);
            done->done = true;
        }
        hx::clock::notifyAll(done->cv);
    });
    // Only synchronous callers wait; the job marks itself done either way.
    if (options & kIOServiceSynchronous) {
        std::unique_lock<std::mutex> lock(done->m);
        hx::clock::wait(done->cv, lock, [&] { return done->done; });
    }
}

// The first parent only; null when there is none or when it is not a service.
IOService* IOService::getProvider() const {
    return OSDynamicCast(IOService, getParentEntry(gIOServicePlane));
}

IOService* IOService::getClient() const {
    return OSDynamicCast(IOService, getChildEntry(gIOServicePlane));
}

OSIterator* IOService::getClientIterator() const {
    return getChildIterator(gIOServicePlane);
}

OSIterator* IOService::getProviderIterator() const {
    return getParentIterator(gIOServicePlane);
}

// Messages go first to user interest queues, then to each client's message(), then to in-kernel
// interest handlers. Always reports success, whatever the clients return.
IOReturn IOService::messageClients(UInt32 type, void* argument, vm_size_t argSize) {
    {
        // The user ports only queue: their wake-ups go out together once
        // every one has its copy.
        hx::wake::Batch batch;
        std::lock_guard<std::mutex> g(mUserInterestLock);
        auto& subs = mUserInterest;
        subs.erase(std::remove_if(subs.begin(), subs.end(),
                                  [&](const std::weak_ptr<hx::kern::UserInterest>& w) {
                                      auto sub = w.lock();
                                      if (!sub || sub->isCancelled()) return true;
                                      sub->post(type, argument, argSize);
                                      return false;
                                  }),
                   subs.end());
    }
    for (IORegistryEntry* e : childrenSnapshot()) {
        messageClient(type, e, argument, argSize);
        e->release();
    }
    for (IOServiceInterestNotifier* n : IOServicePrivate::interestSnapshot(this)) {
        if (!n->mRemoved.load() && n->mEnabled.load())
            n->mHandler(n->mTarget, n->mRef, type, this, argument, argSize);
        n->release();
    }
    return kIOReturnSuccess;
}

// The service holds the subscription weakly; it lives as long as the caller's shared_ptr, and a
// dropped one is pruned on the next message.
std::shared_ptr<hx::kern::UserInterest> IOService::subscribeUserInterest() {
    auto sub = std::make_shared<hx::kern::UserInterest>();
    std::lock_guard<std::mutex> g(mUserInterestLock);
    mUserInterest.push_back(sub);
    return sub;
}

namespace hx::kern {

// While a sink is set, post hands each message straight to it under mLock instead of queuing it,
// so the sink must not call back into this object.
void UserInterest::setSink(std::function<void(Message&&)> sink) {
    std::lock_guard<std::mutex> g(mLock);
    mSink = std::move(sink);
}

void UserInterest::post(UInt32 type, const void* argument, vm_size_t size) {
    Message m;
    m.type = type;
    if (argument && size) {
        // The argument is truncated to kUserInterestArgumentLimit bytes and copied before the lock
        // is taken: with a size of the limit plus 10, only the limit is kept.
        const vm_size_t n = size < kUserInterestArgumentLimit ? size : kUserInterestArgumentLimit;
        m.argument.assign(static_cast<const uint8_t*>(argument),
                          static_cast<const uint8_t*>(argument) + n);
    }
    std::lock_guard<std::mutex> g(mLock);
    // After cancel, posts are dropped.
    if (mCancelled) return;
    if (mSink) {
        mSink(std::move(m));
        return;
    }
    mQueue.push_back(std::move(m));
    hx::clock::notifyAll(mCv);
}

// Consumes the queue by advancing mHead instead of erasing its front; when the head reaches the
// end both are reset. With three messages queued, the third next() empties the vector and sets
// mHead back to 0.
bool UserInterest::next(Message& out) {
    std::lock_guard<std::mutex> g(mLock);
    if (mHead >= mQueue.size()) return false;
    out = std::move(mQueue[mHead++]);
    if (mHead == mQueue.size()) {
        mQueue.clear();
        mHead = 0;
    }
    return true;
}

// False on timeout. After a cancel, messages still queued are delivered first; once none are left,
// next returns false.
bool UserInterest::waitNext(Message& out, uint64_t deadlineNanos) {
    {
        std::unique_lock<std::mutex> l(mLock);
        if (!hx::clock::waitUntil(mCv, l, deadlineNanos,
                                  [&] { return mHead < mQueue.size() || mCancelled; }))
            return false;
    }
    return next(out);
}

size_t UserInterest::pending() const {
    std::lock_guard<std::mutex> g(mLock);
    return mQueue.size() - mHead;
}

// Wakes every waiter and drops the sink, but leaves queued messages for next().
void UserInterest::cancel() {
    std::lock_guard<std::mutex> g(mLock);
    mCancelled = true;
    mSink = nullptr;
    hx::clock::notifyAll(mCv);
}

bool UserInterest::isCancelled() const {
    std::lock_guard<std::mutex> g(mLock);
    return mCancelled;
}

} // namespace hx::kern

// A client that is not a service gets kIOReturnBadArgument; the argument size is not passed to
// message().
IOReturn IOService::messageClient(UInt32 messageType, OSObject* client, void* messageArgument,
                                  vm_size_t) {
    IOService* s = OSDynamicCast(IOService, client);
    return s ? s->message(messageType, this, messageArgument) : kIOReturnBadArgument;
}

IOReturn IOService::message(UInt32, IOService*, void*) {
    return kIOReturnUnsupported;
}

// Refuses a null client and an inactive service. mOpenLock serialises the handle methods, so
// overrides run with it held.
bool IOService::open(IOService* forClient, IOOptionBits options, void* arg) {
    if (!forClient || isInactive()) return false;
    std::lock_guard<std::mutex> g(mOpenLock);
    return handleOpen(forClient, options, arg);
}

void IOService::close(IOService* forClient, IOOptionBits options) {
    std::lock_guard<std::mutex> g(mOpenLock);
    if (handleIsOpen(forClient)) handleClose(forClient, options);
}

bool IOService::isOpen(const IOService* forClient) const {
    std::lock_guard<std::mutex> g(mOpenLock);
    return handleIsOpen(forClient);
}

// Allows one client at a time; the same client opening again succeeds.
bool IOService::handleOpen(IOService* forClient, IOOptionBits, void*) {
    if (mOpenedBy && mOpenedBy != forClient) return false;
    mOpenedBy = forClient;
    return true;
}

void IOService::handleClose(IOService* forClient, IOOptionBits) {
    if (mOpenedBy == forClient) mOpenedBy = nullptr;
}

// A null client asks whether anyone has the service open.
bool IOService::handleIsOpen(const IOService* forClient) const {
    return forClient ? mOpenedBy == forClient : mOpenedBy != nullptr;
}

// Clears *handler and refuses; the four-argument form below forwards here with null properties.
IOReturn IOService::newUserClient(task_t, void*, UInt32, OSDictionary*, IOUserClient** handler) {
    if (handler) *handler = nullptr;
    return kIOReturnUnsupported;
}

IOReturn IOService::newUserClient(task_t owningTask, void* securityID, UInt32 type,
                                  IOUserClient** handler) {
    return newUserClient(owningTask, securityID, type, nullptr, handler);
}

namespace {
// The terminateClient hook (a test hook), swapped whole under its lock; a
// call holds its own reference while it runs it. Never destroyed: calls may
// still run while statics go away.
struct TerminateHookSlot {
    std::mutex lock;
    std::shared_ptr<const hx::kern::TerminateClientHook> hook;
};
TerminateHookSlot& terminateHookSlot() {
    static TerminateHookSlot* slot = new TerminateHookSlot;
    return *slot;
}
} // namespace

// An empty hook clears the slot. The old hook is swapped into next and destroyed only when next
// leaves scope, after the guard declared later has unlocked; a call that copied it keeps its own
// reference.
void hx::kern::setTerminateClientHook(TerminateClientHook hook) {
    auto next = hook ? std::make_shared<const TerminateClientHook>(std::move(hook)) : nullptr;
    TerminateHookSlot& slot = terminateHookSlot();
    std::lock_guard<std::mutex> g(slot.lock);
    slot.hook.swap(next);
}

// The hook is copied under the lock and run outside it, even for a null client, before the client
// is terminated.
bool IOService::terminateClient(IOService* client, IOOptionBits options) {
    std::shared_ptr<const hx::kern::TerminateClientHook> hook;
    {
        TerminateHookSlot& slot = terminateHookSlot();
        std::lock_guard<std::mutex> g(slot.lock);
        hook = slot.hook;
    }
    if (hook) (*hook)(this, client);
    return client ? client->terminate(options) : false;
}

// Only general interest is accepted. The notifier starts with one reference, returned to the
// caller, and remove() releases it.
IONotifier* IOService::registerInterest(const OSSymbol* typeOfInterest,
                                        IOServiceInterestHandler handler, void* target, void* ref) {
    if (!handler || !typeOfInterest || !typeOfInterest->isEqualTo(gIOGeneralInterest))
        return nullptr;
    IOServiceInterestNotifier* n = new IOServiceInterestNotifier;
    n->mOwner = this;
    n->mHandler = handler;
    n->mTarget = target;
    n->mRef = ref;
    std::lock_guard<std::mutex> g(interestLock());
    mInterest.push_back(n);
    return n;
}

// Created and initialised once by the function-local static and never released.
IOPMrootDomain* IOService::getPMRootDomain() {
    static IOPMrootDomain* root = [] {
        IOPMrootDomain* r = new IOPMrootDomain;
        r->init();
        return r;
    }();
    return root;
}

// The default acknowledges at once.
IOReturn IOService::powerStateWillChangeTo(IOPMPowerFlags, unsigned long, IOService*) {
    return kIOPMAckImplied;
}

IOReturn IOService::powerStateDidChangeTo(IOPMPowerFlags, unsigned long, IOService*) {
    return kIOPMAckImplied;
}

// Drops the interest and catalogue entries first, so the catalogue never keeps a pointer to a
// freed service.
void IOService::free() {
    IOServicePrivate::dropInterest(this);
    IOServicePrivate::removeRegistered(this);
    IORegistryEntry::free();
}

// ---- IOPMrootDomain

IOPMPowerFlags IOPMrootDomain::registerInterestedDriver(IOService* theDriver) {
    // The driver is retained once; a duplicate registration is ignored. Always answers with the
    // power-on and usable flags.
    if (!theDriver) return 0;
    std::lock_guard<std::mutex> g(mLock);
    if (std::find(mDrivers.begin(), mDrivers.end(), theDriver) == mDrivers.end()) {
        theDriver->retain();
        mDrivers.push_back(theDriver);
    }
    return kIOPMPowerOn | kIOPMDeviceUsable;
}

// kIOReturnNotFound for a driver that is not registered; the release happens outside the lock.
IOReturn IOPMrootDomain::deRegisterInterestedDriver(IOService* theDriver) {
    IOService* found = nullptr;
    {
        std::lock_guard<std::mutex> g(mLock);
        auto it = std::find(mDrivers.begin(), mDrivers.end(), theDriver);
        if (it == mDrivers.end()) return kIOReturnNotFound;
        found = *it;
        mDrivers.erase(it);
    }
    found->release();
    return kIOReturnSuccess;
}

unsigned IOPMrootDomain::interestedDriverCount() const {
    std::lock_guard<std::mutex> g(mLock);
    return (unsigned)mDrivers.size();
}

// ---- hx::kern

namespace hx::kern {

// Stores a copy of the personality, then rematches every registered service on the kernel thread.
// runMatching skips nubs that already have a driver, so only unmatched nubs can gain one.
void addPersonality(const OSDictionary* personality) {
    if (!personality) return;
    std::vector<IOService*> nubs;
    {
        Catalogue& c = catalogue();
        std::lock_guard<std::mutex> g(c.lock);
        c.personalities.push_back(OSDictionary::withDictionary(personality));
        for (IOService* s : c.registered) {
            s->retain();
            nubs.push_back(s);
        }
    }
    kernelQueue().post([nubs] {
        for (IOService* s : nubs) {
            IOServicePrivate::matchNub(s);
            s->release();
        }
    });
}

// Removes every personality whose IOClass equals className; a null className removes none.
// stable_partition keeps the order of the rest, which decides ties in probe score. Drivers already
// started are left running.
void removePersonalities(const char* className) {
    std::vector<OSDictionary*> gone;
    {
        Catalogue& c = catalogue();
        std::lock_guard<std::mutex> g(c.lock);
        auto keep = std::stable_partition(
            c.personalities.begin(), c.personalities.end(), [&](OSDictionary* p) {
                const OSString* cls = OSDynamicCast(OSString, p->getObject("IOClass"));
                return !(cls && className && cls->isEqualTo(className));
            });
        gone.assign(keep, c.personalities.end());
        c.personalities.erase(keep, c.personalities.end());
    }
    for (OSDictionary* p : gone)
        p->release();
}

void waitQuiet() {
    // Termination queues further work from work items; settle until a pass
    // finds the queue idle twice in a row.
    kernelQueue().waitIdle();
    kernelQueue().waitIdle();
}

void postToKernelThread(std::function<void()> work) {
    kernelQueue().post(std::move(work));
}

bool onKernelThread() {
    return kernelQueue().isCurrentThread();
}

// Matches by class alone and skips inactive services; the caller releases each result.
std::vector<IOService*> copyServicesOfClass(const char* className) {
    std::vector<IOService*> out;
    Catalogue& c = catalogue();
    std::lock_guard<std::mutex> g(c.lock);
    for (IOService* s : c.registered) {
        if (s->isInactive() || !s->getMetaClass()->isSubclassOf(className)) continue;
        s->retain();
        out.push_back(s);
    }
    return out;
}

namespace {
struct UserClassAliases {
    std::mutex lock;
    std::vector<std::pair<std::string, std::string>> entries; // alias, class
};
UserClassAliases& userClassAliases() {
    static UserClassAliases* a = new UserClassAliases;
    return *a;
}
} // namespace

// An exact duplicate pair is ignored; one alias may map to several classes.
void addUserClassAlias(const char* alias, const char* className) {
    if (!alias || !className) return;
    UserClassAliases& a = userClassAliases();
    std::lock_guard<std::mutex> g(a.lock);
    for (const auto& e : a.entries)
        if (e.first == alias && e.second == className) return;
    a.entries.emplace_back(alias, className);
}

// Checks the real class first, then each alias entry for className. With alias "X" mapped to class
// "Y", a service of class Y or a subclass conforms to "X".
bool serviceConformsTo(IOService* service, const char* className) {
    if (!service || !className) return false;
    if (service->getMetaClass()->isSubclassOf(className)) return true;
    UserClassAliases& a = userClassAliases();
    std::lock_guard<std::mutex> g(a.lock);
    for (const auto& e : a.entries)
        if (e.first == className && service->getMetaClass()->isSubclassOf(e.second.c_str()))
            return true;
    return false;
}

namespace {
std::mutex& deviceRequestLock() {
    static std::mutex* m = new std::mutex;
    return *m;
}
UserDeviceRequestHandler& deviceRequestHandler() {
    static UserDeviceRequestHandler* h = new UserDeviceRequestHandler;
    return *h;
}
} // namespace

void setUserDeviceRequestHandler(UserDeviceRequestHandler handler) {
    std::lock_guard<std::mutex> g(deviceRequestLock());
    deviceRequestHandler() = std::move(handler);
}

// The handler is copied under the lock and called outside it; kIOReturnUnsupported when none is
// set or the nub is null.
IOReturn userDeviceRequest(IOService* nub, const UserDeviceRequest& r, void* data, uint32_t* done) {
    UserDeviceRequestHandler h;
    {
        std::lock_guard<std::mutex> g(deviceRequestLock());
        h = deviceRequestHandler();
    }
    if (!h || !nub) return kIOReturnUnsupported;
    return h(nub, r, data, done);
}

// Walks up the first-parent chain, retaining each parent before releasing the current entry, then
// joins the names root first. Root R, nub N and driver D give "IOService:/R/N/D"; a null entry
// gives "IOService:/".
std::string servicePlanePath(IORegistryEntry* entry) {
    std::vector<std::string> names;
    IORegistryEntry* e = entry;
    if (e) e->retain();
    // A provider chain is short; the bound only guards against a cycle.
    for (int depth = 0; e && depth < 64; ++depth) {
        names.emplace_back(e->getName(gIOServicePlane));
        IORegistryEntry* parent = e->getParentEntry(gIOServicePlane);
        if (parent) parent->retain();
        e->release();
        e = parent;
    }
    // After 64 steps e still holds a reference, which is dropped here.
    if (e) e->release();
    std::string path = "IOService:";
    for (auto it = names.rbegin(); it != names.rend(); ++it)
        path += "/" + *it;
    if (names.empty()) path += "/";
    return path;
}

// Unlike personalityMatches, the class check goes through aliases and IOProviderClass is optional.
// A dictionary naming neither it nor any matching key matches nothing, so an empty one matches no
// service. A non-string IOProviderClass fails.
bool serviceMatches(IOService* service, const OSDictionary* matching) {
    if (!service || !matching) return false;
    bool known = false;
    if (OSObject* o = matching->getObject("IOProviderClass")) {
        const OSString* cls = OSDynamicCast(OSString, o);
        if (!cls || !serviceConformsTo(service, cls->getCStringNoCopy())) return false;
        known = true;
    }
    for (const char* key : kMatchingKeys) {
        OSObject* want = matching->getObject(key);
        if (!want) continue;
        known = true;
        OSObject* have = service->copyProperty(key);
        const bool same = have && want->isEqualTo(have);
        if (have) have->release();
        if (!same) return false;
    }
    return known;
}

// The caller releases each result.
std::vector<IOService*> copyMatchingServices(const OSDictionary* matching) {
    std::vector<IOService*> out;
    Catalogue& c = catalogue();
    std::lock_guard<std::mutex> g(c.lock);
    for (IOService* s : c.registered) {
        if (s->isInactive() || !serviceMatches(s, matching)) continue;
        s->retain();
        out.push_back(s);
    }
    return out;
}

// Stores a copy, or an empty dictionary for null, which serviceMatches never accepts.
ServiceSubscription::ServiceSubscription(const OSDictionary* matching, ServiceEvent event)
    : mMatching(matching ? OSDictionary::withDictionary(matching) : OSDictionary::withCapacity(0)),
      mEvent(event) {}

// Cancelling releases any services still queued.
ServiceSubscription::~ServiceSubscription() {
    cancel();
    mMatching->release();
}

// Hands over the reference post took; the caller releases it. Null when the queue is empty.
IOService* ServiceSubscription::next() {
    std::lock_guard<std::mutex> g(mLock);
    if (mQueue.empty()) return nullptr;
    IOService* s = mQueue.front();
    mQueue.erase(mQueue.begin());
    return s;
}

size_t ServiceSubscription::pending() const {
    std::lock_guard<std::mutex> g(mLock);
    return mQueue.size();
}

// Queued services are released outside the lock.
void ServiceSubscription::cancel() {
    std::vector<IOService*> dropped;
    {
        std::lock_guard<std::mutex> g(mLock);
        mCancelled = true;
        mSink = nullptr;
        dropped.swap(mQueue);
    }
    for (IOService* s : dropped)
        s->release();
}

bool ServiceSubscription::isCancelled() const {
    std::lock_guard<std::mutex> g(mLock);
    return mCancelled;
}

void ServiceSubscription::setSink(std::function<void(IOService*)> sink) {
    std::lock_guard<std::mutex> g(mLock);
    mSink = std::move(sink);
}

// Each service is retained here, and the sink or the queue owns that reference. The sink runs with
// both this lock and the catalogue lock held, so it must not call functions that take either.
void ServiceSubscription::post(IOService* service) {
    std::lock_guard<std::mutex> g(mLock);
    if (mCancelled) return;
    service->retain();
    if (mSink)
        mSink(service);
    else
        mQueue.push_back(service);
}

// Takes the snapshot of existing services and adds the subscription under one lock, so no service
// is missed or reported twice. Terminate subscriptions get no snapshot, and FirstMatch draws from
// matched rather than registered.
std::shared_ptr<ServiceSubscription> subscribeServices(const OSDictionary* matching,
                                                       ServiceEvent event,
                                                       std::vector<IOService*>* existing) {
    std::shared_ptr<ServiceSubscription> sub(new ServiceSubscription(matching, event));
    Catalogue& c = catalogue();
    std::lock_guard<std::mutex> g(c.lock);
    if (existing && event != ServiceEvent::Terminate) {
        const std::vector<IOService*>& from =
            event == ServiceEvent::FirstMatch ? c.matched : c.registered;
        for (IOService* s : from) {
            if (s->isInactive() || !serviceMatches(s, sub->matching())) continue;
            s->retain();
            existing->push_back(s);
        }
    }
    c.subscriptions.push_back(sub);
    return sub;
}

// User space hears will-sleep first and the drivers sleep once the
// registrants' callbacks returned; on waking it hears will-power-on before
// the drivers wake and has-powered-on after.
void systemWillSleep() {
    sendSystemPowerMessage(kSystemPowerWillSleep);
    powerQueue().post([] { IOServicePrivate::deliverPower(true); });
    // Blocks until the drivers' sleep callbacks have run on the power thread.
    powerQueue().waitIdle();
}

void systemDidWake() {
    sendSystemPowerMessage(kSystemPowerWillPowerOn);
    powerQueue().post([] { IOServicePrivate::deliverPower(false); });
    // has-powered-on goes out only after every driver's wake callbacks have returned.
    powerQueue().waitIdle();
    sendSystemPowerMessage(kSystemPowerHasPoweredOn);
}

// Delivers arbitrary flags and state to every registered driver and blocks until that is done.
void deliverPowerChange(IOPMPowerFlags flags, unsigned long state) {
    powerQueue().post([flags, state] { IOServicePrivate::deliverPower(flags, state); });
    powerQueue().waitIdle();
}

} // namespace hx::kern
