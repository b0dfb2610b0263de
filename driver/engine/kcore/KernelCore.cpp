/*
 * Implements the kernel build of the core library on the kcore services. It covers size-headed
 * memory blocks, semaphores with status mapping, and a recursive mutex built from a binary
 * semaphore plus an atomic owner word. It also covers start-up and shutdown guarded by an atomic
 * tag, post-init and exit callback lists, uptime timing, a thread-keyed hash table for
 * thread-local values, and formatting and hex-dump helpers. init sets the seed, starts threads,
 * creates the global critical section and runs level-0 post-init callbacks. term runs and frees
 * the exit nodes and then destroys that mutex. The TLS table is created separately, by tlsInit.
 */
#include "driver/engine/kcore/KernelCore.h"

#include <cstdio>
#include <cstring>

#include "driver/engine/kcore/KernelContainers.h"
#include "driver/engine/kcore/KernelThread.h"
#include "libs/core/QnExitList.h"
#include "libs/core/QnMachStatus.h"
#include "libs/core/QnPostInitList.h"
#include "platform/base/HXLog.h"

namespace QnKernel {

// ---- memory ---------------------------------------------------------------

void* memoryAlloc(uint64_t size) {
    // A 16-byte header precedes the caller's data, and its first 8 bytes store the total so that
    // memoryFree can give kfree the exact size. For example, size 100 becomes a 116-byte block,
    // with the caller's pointer 16 bytes in. The check rejects sizes so large that adding 16 wraps
    // around.
    uint64_t total = size + 16;
    if (total < size) return nullptr;
    uint8_t* block = static_cast<uint8_t*>(kcore::kmalloc(total));
    if (!block) return nullptr;
    std::memcpy(block, &total, sizeof total);
    return block + 16;
}

void memoryFree(void* p) {
    if (!p) return;
    // p must come from memoryAlloc, because the size is read back from the header 16 bytes before
    // it.
    uint8_t* block = static_cast<uint8_t*>(p) - 16;
    uint64_t total;
    std::memcpy(&total, block, sizeof total);
    kcore::kfree(block, total);
}

qn_status memoryClear(void* p, uint64_t size) {
    // A null pointer or a zero size is reported as a bad argument rather than ignored.
    if (!p || size == 0) return QN_ERR_BAD_ARGUMENT;
    std::memset(p, 0, size);
    return QN_SUCCESS;
}

void* Memory::init(uint64_t size) {
    // Any block already held is released first, so a second init does not leak; on failure, the
    // fields stay cleared by term.
    term();
    mpData = memoryAlloc(size);
    if (mpData) {
        mSize = size;
        mpfnFree = memoryFree;
    }
    return mpData;
}

void Memory::term() {
    // Every field is reset even when no block is held, so repeated calls to term do nothing more.
    if (mpData && mpfnFree) mpfnFree(mpData);
    mpData = nullptr;
    mSize = 0;
    mpfnFree = nullptr;
}

void assertFailed(const char* expression, const char* file, int line) {
    IOLog("Assertion failed %s in %s %d\n", expression, file, line);
}

// ---- semaphores -----------------------------------------------------------

qn_status semaphoreCreate(qn_semaphore_t* rec, int initial) {
    if (!rec) return QN_ERR_BAD_ARGUMENT;
    kcore::TaskRef task = kcore::currentTask();
    kcore::SemaphoreHandle s = 0;
    // A negative initial count is clamped to 0. On failure the record is zeroed, so later calls
    // see no semaphore and return an error.
    if (kcore::semaphoreCreate(task, &s, initial < 0 ? 0 : initial) != 0) {
        rec->mSemaphore = 0;
        rec->mTask = 0;
        return QN_ERR_GENERAL;
    }
    rec->mSemaphore = s;
    rec->mTask = task;
    return QN_SUCCESS;
}

qn_status semaphoreAcquire(qn_semaphore_t* rec, int ms) {
    if (!rec || !rec->mSemaphore) return QN_ERR_BAD_ARGUMENT;
    // A negative ms waits without a deadline. Otherwise ms is converted to nanoseconds and then to
    // absolute-time units, and added to the current absolute time; 0 makes the deadline now.
    if (ms < 0) return Core::statusFromMachWait(kcore::semaphoreWait(rec->mSemaphore));
    uint64_t delta = kcore::nanosToAbsolute(uint64_t(ms) * 1000000u);
    return Core::statusFromMachWait(
        kcore::semaphoreWaitDeadline(rec->mSemaphore, kcore::absoluteTime() + delta));
}

qn_status semaphoreTry(qn_semaphore_t* rec) {
    if (!rec || !rec->mSemaphore) return QN_ERR_BAD_ARGUMENT;
    return Core::statusFromMachWait(
        kcore::semaphoreWaitDeadline(rec->mSemaphore, kcore::absoluteTime()));
}

qn_status semaphoreRelease(qn_semaphore_t* rec) {
    // Unlike acquire, a missing semaphore here returns QN_ERR_NO_SEMAPHORE.
    if (!rec || !rec->mSemaphore) return QN_ERR_NO_SEMAPHORE;
    return kcore::semaphoreSignal(rec->mSemaphore) == 0 ? QN_SUCCESS : QN_ERR_GENERAL;
}

void semaphoreDestroy(qn_semaphore_t* rec) {
    if (!rec || !rec->mSemaphore) return;
    // The semaphore is destroyed against the task recorded at creation, not the caller's current
    // task.
    kcore::semaphoreDestroy(rec->mTask, rec->mSemaphore);
    rec->mSemaphore = 0;
    rec->mTask = 0;
}

// ---- recursive mutex ------------------------------------------------------

qn_status mutexInit(qn_mutex_struct* m) {
    m->mOwner = 0;
    m->mDepth = 0;
    // An initial count of 1 makes the semaphore a binary lock; mOwner and mDepth layer recursion
    // on top.
    return semaphoreCreate(&m->mSemaphore, 1);
}

void mutexTerm(qn_mutex_struct* m) {
    semaphoreDestroy(&m->mSemaphore);
}

static bool ownedByCaller(qn_mutex_struct* m, uint64_t self) {
    // Compare-and-swap of the owner with itself: a full-barrier read that
    // only succeeds when the caller is the owner.
    uint64_t expected = self;
    return __atomic_compare_exchange_n(&m->mOwner, &expected, self, false, __ATOMIC_SEQ_CST,
                                       __ATOMIC_SEQ_CST);
}

void mutexAcquire(qn_mutex_struct* m) {
    uint64_t self = kcore::currentThread();
    // A re-entry by the owner only deepens the count and never touches the semaphore, so each
    // acquire needs exactly one matching release.
    if (ownedByCaller(m, self)) {
        ++m->mDepth;
        return;
    }
    semaphoreAcquire(&m->mSemaphore, -1);
    // The owner is published only once the semaphore is held, and the depth restarts at 1 for the
    // new owner.
    __atomic_store_n(&m->mOwner, self, __ATOMIC_SEQ_CST);
    m->mDepth = 1;
}

bool mutexTryAcquire(qn_mutex_struct* m) {
    uint64_t self = kcore::currentThread();
    if (ownedByCaller(m, self)) {
        ++m->mDepth;
        return true;
    }
    // The try never waits: it fails at once when another thread holds the semaphore.
    if (semaphoreTry(&m->mSemaphore) != QN_SUCCESS) return false;
    __atomic_store_n(&m->mOwner, self, __ATOMIC_SEQ_CST);
    m->mDepth = 1;
    return true;
}

void mutexRelease(qn_mutex_struct* m) {
    // A release from a thread that does not own the mutex is ignored. The owner is cleared before
    // the signal, so the clear cannot overwrite the owner stored by the next thread to acquire.
    if (!ownedByCaller(m, kcore::currentThread())) return;
    if (--m->mDepth == 0) {
        __atomic_store_n(&m->mOwner, uint64_t(0), __ATOMIC_SEQ_CST);
        semaphoreRelease(&m->mSemaphore);
    }
}

// ---- start-up and shutdown ------------------------------------------------

namespace {

constexpr uint64_t kInitTag = 0xDEADBEEFBAADF00Dull;

struct ExitNode {
    void (*mpfnCallback)(void*);
    void* mpArg;
    ExitNode* mpNext;
};

uint64_t gInitTag = 0;
ExitNode* gExitRoot = nullptr;
// Exit callbacks form a list rooted in gExitRoot; constinit sets it up before any dynamic
// initialisation runs.
constinit QnQueue::ExitList<ExitNode> gExitList(gExitRoot);
qn_mutex_struct gCriticalSection;
char gDebugName[64];
uint32_t gSeed = 0;

} // namespace

bool isInitialised() {
    return __atomic_load_n(&gInitTag, __ATOMIC_SEQ_CST) == kInitTag;
}

void init(const char* name) {
    uint64_t expected = __atomic_load_n(&gInitTag, __ATOMIC_SEQ_CST);
    // The compare-and-swap lets exactly one caller win; a second or concurrent init only logs and
    // returns.
    if (expected == kInitTag || !__atomic_compare_exchange_n(&gInitTag, &expected, kInitTag, false,
                                                             __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
        IOLog("QnCore::init already initialised\n");
        return;
    }
    std::snprintf(gDebugName, sizeof gDebugName, "%s", name ? name : "");
    uint64_t s;
    uint32_t n;
    kcore::nanouptime(s, n);
    // The seed is the low 32 bits of the uptime in nanoseconds.
    gSeed = uint32_t(s * 1000000000ull + n);
    threadsInit();
    mutexInit(&gCriticalSection);
    // Level-0 post-init callbacks run last, once threads and the critical section exist.
    postInitProcess(0);
}

void term() {
    IOLog("%s\n", "Core::term();\n");
    uint64_t expected = kInitTag;
    // term swaps the tag for its complement, which makes isInitialised false. A second term, or a
    // term without init, fails the exchange and only logs.
    if (!__atomic_compare_exchange_n(&gInitTag, &expected, ~kInitTag, false, __ATOMIC_SEQ_CST,
                                     __ATOMIC_SEQ_CST)) {
        IOLog("%s - init not called or term already called\n", "void Core::term()");
        return;
    }
    IOLog("%s\n", "void Core::term()");
    // atExit takes each exit node from core memory, so the visitor gives it back with memoryFree.
    gExitList.runAll([](ExitNode* node) { memoryFree(node); });
    mutexTerm(&gCriticalSection);
}

namespace {
CallbackNode* gPostInitFirst = nullptr;
CallbackNode* gPostInitLast = nullptr;
constinit QnQueue::PostInitList<CallbackNode> gPostInit(gPostInitFirst, gPostInitLast);
} // namespace

void atPostInit(CallbackNode* node) {
    if (!node || !node->mpfnCallback) return;
    // After initialisation the callback runs at once and is not queued, and its result is
    // discarded.
    if (isInitialised()) {
        node->mpfnCallback(node);
        return;
    }
    gPostInit.append(node);
}

qn_status postInitProcess(uint32_t level) {
    qn_status result = QN_SUCCESS;
    gPostInit.process(level, [&result](CallbackNode* node) { result = node->mpfnCallback(node); });
    return result;
}

bool atExit(void (*fn)(void*), void* arg) {
    return gExitList.add(fn, arg, [](uint64_t size) { return memoryAlloc(size); });
}

uint64_t uptimeNanos() {
    uint64_t s;
    uint32_t n;
    kcore::nanouptime(s, n);
    // Seconds and nanoseconds combine into one count; for example, 3 s and 250 ns give 3000000250.
    return s * 1000000000ull + n;
}

uint64_t lapNanos(uint64_t start) {
    return uptimeNanos() - start;
}

// t is moved to now, so successive calls measure back-to-back intervals.
uint64_t lapNanosWithUpdate(uint64_t& t) {
    uint64_t now = uptimeNanos();
    uint64_t lap = now - t;
    t = now;
    return lap;
}

// ---- thread-local storage -------------------------------------------------

namespace {

struct TlsEntry {
    uint64_t thread;
    uint64_t value;
};

// Entries compare by thread id alone, so a lookup ignores the stored value.
long long compareTls(const void* a, const void* b) {
    uint64_t x = static_cast<const TlsEntry*>(a)->thread;
    uint64_t y = static_cast<const TlsEntry*>(b)->thread;
    return x < y ? -1 : (x > y ? 1 : 0);
}

Core::HashTable* gTls = nullptr;
RWLock gTlsLock;

} // namespace

bool tlsInit() {
    // A repeat call keeps the existing table and lock.
    if (gTls) return true;
    gTlsLock.init();
    gTls = new Core::HashTable;
    gTls->init(13, sizeof(TlsEntry), compareTls);
    return true;
}

void tlsTerm() {
    if (!gTls) return;
    delete gTls;
    gTls = nullptr;
    gTlsLock.term();
}

void* tlsGet() {
    if (!gTls) return nullptr;
    // Only the thread field of the key matters to the lookup.
    TlsEntry key{kcore::currentThread(), 0};
    gTlsLock.lockRead();
    auto* e = static_cast<TlsEntry*>(gTls->find(&key, key.thread));
    void* v = e ? reinterpret_cast<void*>(e->value) : nullptr;
    gTlsLock.unlockRead();
    return v;
}

bool tlsSet(void* value) {
    if (!gTls) return false;
    TlsEntry entry{kcore::currentThread(), reinterpret_cast<uint64_t>(value)};
    // An existing entry is updated under the read lock; a new entry needs the write lock below.
    gTlsLock.lockRead();
    auto* e = static_cast<TlsEntry*>(gTls->find(&entry, entry.thread));
    if (e) e->value = entry.value; // only this thread writes its own entry
    gTlsLock.unlockRead();
    if (e) return true;
    gTlsLock.lockWrite();
    bool ok = gTls->add(&entry, entry.thread);
    gTlsLock.unlockWrite();
    return ok;
}

void tlsDelete(uint64_t threadId) {
    if (!gTls) return;
    TlsEntry key{threadId, 0};
    gTlsLock.lockWrite();
    gTls->remove(&key, threadId);
    gTlsLock.unlockWrite();
}

// ---- formatter ------------------------------------------------------------

int vformat(char* buffer, size_t size, const char* fmt, va_list ap) {
    // A size of 0 writes nothing, not even a terminator.
    if (size == 0) return 0;
    // The target reads the arguments through its own copy: a va_list passed
    // on by value is indeterminate for the caller once the callee read it.
    va_list args;
    va_copy(args, ap);
    FormatTarget target(buffer, size);
    const unsigned long long stored = target.format(fmt, args);
    va_end(args);
    // A cut text fills the buffer up to its terminator.
    return int(stored < size ? stored : size - 1);
}

int format(char* buffer, size_t size, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = vformat(buffer, size, fmt, ap);
    va_end(ap);
    return n;
}

void dumpMemory(const void* data, uint64_t size, int mode, int bytesPerLine) {
    // A width below 1 is raised to 1 so that each line consumes at least one byte.
    if (bytesPerLine < 1) bytesPerLine = 1;
    IOLog("%s\n", mode == 1 ? "unsigned char _data[] = {" : "MemoryDump:");
    const uint8_t* b = static_cast<const uint8_t*>(data);
    // A null pointer still logs the opening and closing lines.
    if (b) {
        char line[1024];
        for (uint64_t i = 0; i < size;) {
            size_t len = 0;
            // A line ends after bytesPerLine bytes or once fewer than 8 bytes of the buffer
            // remain, and the rest continues on the next log line. Each byte takes 6 characters in
            // mode 1 ("0xAB, ") and 3 otherwise.
            for (int k = 0; k < bytesPerLine && i < size && len + 8 < sizeof line; ++k, ++i)
                len += size_t(std::snprintf(line + len, sizeof line - len,
                                            mode == 1 ? "0x%02X, " : "%02X ", b[i]));
            IOLog("%s\n", line);
        }
    }
    IOLog("%s\n", mode == 1 ? "};" : "END MemoryDump--------------------");
}

} // namespace QnKernel
