// The scripted kernel service. See ScriptedKernelService.h.
#include "tests/plugins/server/ScriptedKernelService.h"

#include <algorithm>
#include <cstring>

#include "abi/AudioSM.h"
#include "platform/kern/IOService.h"

namespace hx::test {

// Every call looks up its provider as a ScriptedKernelService and does nothing, or returns an
// error, when the provider is of another class.
class ScriptedKernelClient : public IOUserClient {
    OSDeclareDefaultStructors(ScriptedKernelClient) public : IOReturn clientClose() override {
        if (auto* s = OSDynamicCast(ScriptedKernelService, getProvider())) {
            std::lock_guard<std::mutex> g(s->mLock);
            // Under the service lock, and never below zero, so an extra close can't wrap the
            // count.
            if (s->mOpenClients) --s->mOpenClients;
        }
        terminate(0);
        return kIOReturnSuccess;
    }
    // The caller takes a reference to the descriptor, so one extra retain is added. An unknown
    // type, or an area that couldn't be made, leaves memory null and returns unsupported.
    IOReturn clientMemoryForType(UInt32 type, IOOptionBits*, IOMemoryDescriptor** memory) override {
        *memory = nullptr;
        auto* s = OSDynamicCast(ScriptedKernelService, getProvider());
        IOBufferMemoryDescriptor* a = s ? s->areaDescriptor(type) : nullptr;
        if (!a) return kIOReturnUnsupported;
        a->retain();
        *memory = a;
        return kIOReturnSuccess;
    }
    // Every external method goes to answer; the dispatch table and target arguments are ignored.
    IOReturn externalMethod(uint32_t selector, IOExternalMethodArguments* args,
                            IOExternalMethodDispatch*, OSObject*, void*) override {
        auto* s = OSDynamicCast(ScriptedKernelService, getProvider());
        if (!s) return kIOReturnNotAttached;
        return s->answer(selector, args);
    }
};

OSDefineMetaClassAndStructors(ScriptedKernelClient, IOUserClient)
    OSDefineMetaClassAndStructors(ScriptedKernelService, IOService)

        namespace {
    // The three area types. A type's position here is its slot in mAreas, so type 1 is slot 0.
    constexpr UInt32 kTypes[3] = {1, 4, 5};

    int typeIndex(UInt32 type) {
        for (int i = 0; i < 3; ++i)
            if (kTypes[i] == type) return i;
        return -1;
    }
} // namespace

ScriptedKernelService* ScriptedKernelService::publish(const char* uid) {
    auto* s = new ScriptedKernelService;
    // A failed init releases the new object, so nothing is left behind.
    if (!s->init()) {
        s->release();
        return nullptr;
    }
    if (uid) s->setProperty("deviceUID", uid);
    // Registered synchronously, so matching on the service has run by the time publish returns.
    s->registerService(kIOServiceSynchronous);
    return s;
}

void ScriptedKernelService::unpublish(ScriptedKernelService* service) {
    if (!service) return;
    // Terminates the service, waits through hx::kern::waitQuiet, then drops the reference publish
    // returned.
    service->terminate();
    hx::kern::waitQuiet();
    service->release();
}

void ScriptedKernelService::free() {
    for (auto*& a : mAreas)
        if (a) {
            a->release();
            a = nullptr;
        }
    IOService::free();
}

IOBufferMemoryDescriptor* ScriptedKernelService::areaDescriptor(UInt32 type) {
    const int i = typeIndex(type);
    if (i < 0) return nullptr;
    std::lock_guard<std::mutex> g(mLock);
    // Made on first use, zeroed and 4096-aligned: type 1 gets kDriverAreaBytes, types 4 and 5
    // kRingBytes. If allocation fails the slot stays null, and the next call tries again.
    if (!mAreas[i]) {
        const vm_size_t bytes = type == 1 ? kDriverAreaBytes : kRingBytes;
        mAreas[i] = IOBufferMemoryDescriptor::withOptions(kIOMemoryKernelUserShared, bytes, 4096);
        if (mAreas[i]) std::memset(mAreas[i]->getBytesNoCopy(), 0, bytes);
    }
    return mAreas[i];
}

void ScriptedKernelService::resizeArea(UInt32 type, vm_size_t bytes) {
    const int i = typeIndex(type);
    if (i < 0) return;
    // Allocated and zeroed outside the lock. If allocation fails the slot becomes null, and the
    // next areaDescriptor call makes one of the default size.
    IOBufferMemoryDescriptor* fresh =
        IOBufferMemoryDescriptor::withOptions(kIOMemoryKernelUserShared, bytes, 4096);
    if (fresh) std::memset(fresh->getBytesNoCopy(), 0, bytes);
    IOBufferMemoryDescriptor* old = nullptr;
    {
        std::lock_guard<std::mutex> g(mLock);
        old = mAreas[i];
        mAreas[i] = fresh;
    }
    // Released after the lock is dropped. Clients that mapped the old area hold their own retain
    // on it.
    if (old) old->release();
}

uint8_t* ScriptedKernelService::area(UInt32 type) {
    IOBufferMemoryDescriptor* a = areaDescriptor(type);
    return a ? static_cast<uint8_t*>(a->getBytesNoCopy()) : nullptr;
}

IOReturn ScriptedKernelService::newUserClient(task_t task, void* sid, UInt32 type, OSDictionary*,
                                              IOUserClient** handler) {
    // Only type 3 is served. Failed init or start releases the client, and the open count grows
    // only on success.
    if (type != 3) return kIOReturnBadArgument;
    auto* c = new ScriptedKernelClient;
    if (!c->initWithTask(task, sid, type) || !c->start(this)) {
        c->release();
        return kIOReturnBadArgument;
    }
    {
        std::lock_guard<std::mutex> g(mLock);
        ++mOpenClients;
    }
    *handler = c;
    return kIOReturnSuccess;
}

void ScriptedKernelService::markAttached(bool on) {
    // area takes mLock, so this must be called with the lock not held, as answer does after its
    // locked block.
    uint8_t* ring = area(5);
    if (ring) audiosm::store32(ring + offsetof(AudioSM, mAttachState), on ? 1 : 0);
}

IOReturn ScriptedKernelService::callDriver(IOExternalMethodArguments* args, KernelCall& call) {
    // The input must hold at least 8 bytes, and the output a whole OSXDispatch record. Shorter
    // input is copied over a zeroed record, so missing bytes read as 0.
    if (!args->structureInput || args->structureInputSize < 8 || !args->structureOutput ||
        args->structureOutputSize < sizeof(OSXDispatch))
        return kIOReturnBadArgument;
    OSXDispatch record{};
    std::memcpy(&record, args->structureInput,
                std::min<size_t>(args->structureInputSize, sizeof record));
    call.request = record.iReq;
    call.payload.assign(record.payload, record.payload + sizeof record.payload);
    ScriptedReply fresh;
    // When not recording, the reused scratch reply keeps the previous request's fields, which is
    // why the default branch resets each of them.
    ScriptedReply& reply = mScript.recordCalls ? fresh : mScratchReply;
    // Reply order: the front of the number's queue, which is popped; else its standing reply; else
    // success with the payload unchanged.
    auto q = mScript.queued.find(record.iReq);
    if (q != mScript.queued.end() && !q->second.empty()) {
        reply = q->second.front();
        q->second.pop_front();
    } else if (auto s = mScript.standing.find(record.iReq); s != mScript.standing.end()) {
        reply = s->second;
    } else {
        reply.status = kIOReturnSuccess;
        reply.payload.clear();
        reply.setCount = false;
        reply.count = 0;
    }
    if (mScript.onRequest)
        mScript.onRequest(call, reply,
                          mAreas[0] ? static_cast<uint8_t*>(mAreas[0]->getBytesNoCopy()) : nullptr);
    // A reply payload longer than the record's payload is cut to fit; a shorter one changes only
    // the bytes it covers.
    if (!reply.payload.empty())
        std::memcpy(record.payload, reply.payload.data(),
                    std::min(reply.payload.size(), sizeof record.payload));
    // A set count replaces the request number, and the whole record is written back.
    if (reply.setCount) record.iReq = reply.count;
    std::memcpy(args->structureOutput, &record, sizeof record);
    args->structureOutputSize = sizeof record;
    return reply.status;
}

IOReturn ScriptedKernelService::answer(uint32_t selector, IOExternalMethodArguments* args) {
    IOReturn result = kIOReturnSuccess;
    bool attach = false;
    {
        std::lock_guard<std::mutex> g(mLock);
        // The call is recorded before its result is known, so unsupported selectors appear in
        // calls() too.
        KernelCall& call = mScript.recordCalls ? mCalls.emplace_back() : mScratchCall;
        call.selector = selector;
        call.request = 0;
        call.scalars.assign(args->scalarInput, args->scalarInput + args->scalarInputCount);
        call.payload.clear();
        switch (selector) {
        case 0:
            result = mScript.openResult;
            break;
        case 1:
            break;
        case 2:
            result = mScript.startResult;
            // The slot goes into the first scalar output when the caller gave room for one. Only a
            // successful start under AtStart marks the ring attached.
            if (args->scalarOutputCount) args->scalarOutput[0] = uint64_t(mScript.slot);
            attach = result == kIOReturnSuccess && mScript.attach == KernelScript::Attach::AtStart;
            break;
        case 3:
            break;
        case 6:
            result = callDriver(args, call);
            break;
        case 7:
            if (args->scalarOutputCount) args->scalarOutput[0] = mScript.userClassId;
            break;
        default:
            result = kIOReturnUnsupported;
            break;
        }
    }
    // Stop always marks the ring detached, whatever the script's attach mode, and only after the
    // lock has been released.
    if (selector == 3) markAttached(false);
    if (attach) markAttached(true);
    return result;
}

std::vector<KernelCall> ScriptedKernelService::calls() {
    std::lock_guard<std::mutex> g(mLock);
    // A copy taken under the lock, so the caller can read it while calls keep arriving.
    return mCalls;
}

std::vector<uint32_t> ScriptedKernelService::requests() {
    std::lock_guard<std::mutex> g(mLock);
    std::vector<uint32_t> out;
    for (const auto& c : mCalls)
        if (c.selector == 6) out.push_back(c.request);
    return out;
}

size_t ScriptedKernelService::countSelector(uint32_t selector) {
    std::lock_guard<std::mutex> g(mLock);
    return size_t(std::count_if(mCalls.begin(), mCalls.end(),
                                [&](const KernelCall& c) { return c.selector == selector; }));
}

size_t ScriptedKernelService::openClients() {
    std::lock_guard<std::mutex> g(mLock);
    return mOpenClients;
}

void ScriptedKernelService::clearCalls() {
    std::lock_guard<std::mutex> g(mLock);
    // Clears the recorded calls only; the script and the open-client count stay as they were.
    mCalls.clear();
}

} // namespace hx::test
