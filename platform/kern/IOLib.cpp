#include "platform/kern/IOLib.h"

#include "platform/base/HXClock.h"
#include "platform/base/MachPort.h"
#include "platform/base/MachThread.h"
#include "platform/base/Sanitizers.h"

#include <sanitizer/asan_interface.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

int version_major = 19;
int version_minor = 6;
int version_revision = 0;

task_t kernel_task = mach_task_self();

// ---- plain allocation

void* IOMalloc(vm_size_t size) {
    return size ? std::malloc(size) : nullptr;
}

void* IOMallocZero(vm_size_t size) {
    return size ? std::calloc(1, size) : nullptr;
}

void IOFree(void* address, vm_size_t) {
    std::free(address);
}

// ---- memfd-backed aligned allocation

namespace hx::kern {

namespace {

struct RegionTable {
    std::mutex lock;
    std::map<uintptr_t, std::shared_ptr<SharedRegion>> byAddress; // kernel address
};

RegionTable& regions() {
    static RegionTable* t = new RegionTable;
    return *t;
}

// Inaccessible pages kept on each side of an aligned area.
constexpr uint64_t kGuardPages = 1;

uint64_t pageSize() {
    static const uint64_t size = (uint64_t)::sysconf(_SC_PAGESIZE);
    return size;
}

// Areas given back, kept for the next allocation of the same page-rounded
// size and alignment: their file, their kernel mapping and its guard pages
// stay as they were, the mapping inaccessible until it is handed out again
// and zeroed. Booting a machine, re-plugging a device and opening a client
// allocate the same areas again and again; a fresh memfd costs a mapping,
// a fault and a kernel zeroing for every page, and an unmapping at the end.
// An area returns here only once no view of it is left (a user mapping
// keeps the pages it shows as they are). Bounded, so the pages it keeps do
// not grow with the number of areas a process makes.
struct ParkedArea {
    int fd;
    void* address;
};

struct AreaPool {
    std::mutex lock;
    std::map<std::pair<uint64_t, uint64_t>, std::vector<ParkedArea>> bySize; // mapped, alignment
    uint64_t bytes = 0;
    AreaPool() {
        if (const char* v = std::getenv("HX_KERN_AREA_POOL_MB"))
            limit = std::strtoull(v, nullptr, 10) << 20;
    }
    uint64_t limit = uint64_t(64) << 20;
};

AreaPool& pool() {
    static AreaPool* p = new AreaPool;
    return *p;
}

// A kept area's kernel mapping is made inaccessible while it waits: an
// access through the old pointer faults as one to an unmapped area would.
// Under the address sanitizer the area is poisoned instead (the access is
// reported as well): changing the mapping's protection costs every thread
// of the process a flush of its address translations, twice for each area.
#if HX_ASAN
constexpr bool kPoisonKeptAreas = true;
#else
constexpr bool kPoisonKeptAreas = false;
#endif

bool closeKeptArea(void* area, uint64_t length) {
    if (kPoisonKeptAreas) {
        ASAN_POISON_MEMORY_REGION(area, length);
        return true;
    }
    return ::mprotect(area, length, PROT_NONE) == 0;
}

bool openKeptArea(void* area, uint64_t length) {
    if (kPoisonKeptAreas) {
        ASAN_UNPOISON_MEMORY_REGION(area, length);
        return true;
    }
    return ::mprotect(area, length, PROT_READ | PROT_WRITE) == 0;
}

// Zeroes a kept area's pages that are not zero already. A page of the file
// that was never touched is not resident and reads as zero; most of the
// rest is zero too (the driver zeroes the whole of an area it gets, then
// writes into a small part of it), and reading a page costs a fraction of
// writing it. Unchecked reads: the area is open while this runs.
__attribute__((no_sanitize("address", "undefined"))) void zeroArea(uint8_t* area, uint64_t length) {
    const uint64_t page = pageSize();
    const uint64_t pages = length / page;
    std::vector<unsigned char> resident(pages, 1);
    if (::mincore(area, length, resident.data()) != 0)
        std::fill(resident.begin(), resident.end(), 1);
    for (uint64_t k = 0; k < pages; ++k) {
        if (!(resident[k] & 1)) continue;
        uint8_t* at = area + k * page;
        const auto* words = reinterpret_cast<const uint64_t*>(at);
        uint64_t any = 0;
        for (uint64_t i = 0; i < page / sizeof(uint64_t); ++i)
            any |= words[i];
        if (any) std::memset(at, 0, page);
    }
}

// Unmaps an area's kernel mapping with its guard pages and closes its file.
void discardArea(int fd, void* address, uint64_t mapped) {
    ASAN_UNPOISON_MEMORY_REGION(address, mapped);
    const uint64_t guard = kGuardPages * pageSize();
    ::munmap(static_cast<uint8_t*>(address) - guard, mapped + 2 * guard);
    ::close(fd);
}

// A kept area of the size and alignment (its file in fd), taken out of the
// pool; nullptr where none is kept.
void* takeKeptArea(uint64_t mapped, uint64_t alignment, int& fd) {
    AreaPool& p = pool();
    std::lock_guard<std::mutex> g(p.lock);
    auto it = p.bySize.find({mapped, alignment});
    if (it == p.bySize.end()) return nullptr;
    fd = it->second.back().fd;
    void* area = it->second.back().address;
    it->second.pop_back();
    if (it->second.empty()) p.bySize.erase(it);
    p.bytes -= mapped;
    return area;
}

// A fresh area: a new file of `mapped` bytes, mapped at the alignment (its
// file in fd); nullptr where the system refused. Enough is reserved to
// place the area at the wanted alignment with a guard page on each side,
// then the file is mapped over the aligned part and the rest given back.
// The guard pages stay inaccessible: an access just before or after an
// area faults at once instead of reaching whatever lies there.
void* mapFreshArea(uint64_t mapped, uint64_t alignment, int& fd) {
    const uint64_t page = pageSize();
    fd = ::memfd_create("hx-kernel-area", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return nullptr;
    if (::ftruncate(fd, (off_t)mapped) != 0) {
        ::close(fd);
        return nullptr;
    }
    const uint64_t reserve = mapped + alignment - page + 2 * kGuardPages * page;
    void* base = ::mmap(nullptr, reserve, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) {
        ::close(fd);
        return nullptr;
    }
    const uintptr_t b = (uintptr_t)base;
    const uintptr_t aligned =
        (b + kGuardPages * page + alignment - 1) & ~(uintptr_t)(alignment - 1);
    void* area =
        ::mmap((void*)aligned, mapped, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0);
    if (area == MAP_FAILED) {
        ::munmap(base, reserve);
        ::close(fd);
        return nullptr;
    }
    const uintptr_t first = aligned - kGuardPages * page;
    if (first > b) ::munmap(base, first - b);
    const uintptr_t last = aligned + mapped + kGuardPages * page;
    if (b + reserve > last) ::munmap((void*)last, b + reserve - last);
    return area;
}

} // namespace

SharedRegion::~SharedRegion() {
    if (fd < 0) return;
    if (!parkedAddress) {
        ::close(fd);
        return;
    }
    AreaPool& p = pool();
    {
        std::lock_guard<std::mutex> g(p.lock);
        if (p.bytes + mappedSize <= p.limit) {
            p.bySize[{mappedSize, alignment}].push_back({fd, parkedAddress});
            p.bytes += mappedSize;
            return;
        }
    }
    discardArea(fd, parkedAddress, mappedSize);
}

void trimAreaPool() {
    std::map<std::pair<uint64_t, uint64_t>, std::vector<ParkedArea>> kept;
    {
        AreaPool& p = pool();
        std::lock_guard<std::mutex> g(p.lock);
        kept.swap(p.bySize);
        p.bytes = 0;
    }
    for (const auto& [key, areas] : kept)
        for (const ParkedArea& a : areas)
            discardArea(a.fd, a.address, key.first);
}

uint64_t pooledAreaBytes() {
    AreaPool& p = pool();
    std::lock_guard<std::mutex> g(p.lock);
    return p.bytes;
}

std::shared_ptr<SharedRegion> findSharedRegion(const void* address, uint64_t length) {
    const uintptr_t a = (uintptr_t)address;
    RegionTable& t = regions();
    std::lock_guard<std::mutex> g(t.lock);
    auto it = t.byAddress.upper_bound(a);
    if (it == t.byAddress.begin()) return nullptr;
    --it;
    const SharedRegion& r = *it->second;
    if (a < it->first || a + length > it->first + r.size || a + length < a) return nullptr;
    return it->second;
}

} // namespace hx::kern

void* IOMallocAligned(vm_size_t size, vm_size_t alignment) {
    using namespace hx::kern;
    if (size == 0 || (alignment & (alignment - 1)) != 0) return nullptr;
    const uint64_t page = pageSize();
    if (alignment < page) alignment = page;
    const uint64_t mapped = (size + page - 1) / page * page;

    int fd = -1;
    void* area = takeKeptArea(mapped, alignment, fd);
    if (area) {
        // A kept area: accessible again and zeroed, every byte of its pages
        // (a user view could write past the size asked for, up to the page
        // end), as a fresh file would be.
        if (!openKeptArea(area, mapped)) {
            discardArea(fd, area, mapped);
            return nullptr;
        }
        zeroArea(static_cast<uint8_t*>(area), mapped);
    } else {
        area = mapFreshArea(mapped, alignment, fd);
        if (!area) return nullptr;
    }
    // The bytes between the size asked for and the page end belong to no
    // one either: the address sanitizer reports an access to them.
    ASAN_POISON_MEMORY_REGION(static_cast<uint8_t*>(area) + size, mapped - size);

    auto region = std::make_shared<SharedRegion>();
    region->fd = fd;
    region->size = size;
    region->mappedSize = mapped;
    region->alignment = alignment;
    region->kernelAddress = area;
    RegionTable& t = regions();
    std::lock_guard<std::mutex> g(t.lock);
    t.byAddress[(uintptr_t)area] = std::move(region);
    return area;
}

void IOFreeAligned(void* address, vm_size_t) {
    using namespace hx::kern;
    if (!address) return;
    std::shared_ptr<SharedRegion> region;
    {
        RegionTable& t = regions();
        std::lock_guard<std::mutex> g(t.lock);
        auto it = t.byAddress.find((uintptr_t)address);
        if (it == t.byAddress.end()) {
            IOLog("IOFreeAligned: %p was not allocated by IOMallocAligned\n", address);
            return;
        }
        region = std::move(it->second);
        t.byAddress.erase(it);
    }
    // Other mappings of the file keep the pages alive; the kernel's view
    // becomes inaccessible here (an access through it faults as one to an
    // unmapped area would) and waits, with its guard pages, for the last
    // view of the file to go: then it is kept for the next allocation of its
    // size, or unmapped.
    ASAN_UNPOISON_MEMORY_REGION(address, region->mappedSize);
    if (closeKeptArea(address, region->mappedSize)) {
        region->parkedAddress = address;
    } else {
        const uint64_t guard = kGuardPages * pageSize();
        ::munmap(static_cast<uint8_t*>(address) - guard, region->mappedSize + 2 * guard);
    }
    region->kernelAddress = nullptr;
}

// ---- time

void IOSleep(unsigned milliseconds) {
    hx::clock::sleepFor((uint64_t)milliseconds * 1000000);
}

void IODelay(unsigned microseconds) {
    hx::clock::sleepFor((uint64_t)microseconds * 1000);
}

// ---- locks

struct IOLock {
    std::mutex m;
};

IOLock* IOLockAlloc() {
    return new IOLock;
}
void IOLockFree(IOLock* lock) {
    delete lock;
}
void IOLockLock(IOLock* lock) {
    lock->m.lock();
}
void IOLockUnlock(IOLock* lock) {
    lock->m.unlock();
}
bool IOLockTryLock(IOLock* lock) {
    return lock->m.try_lock();
}

// ---- tasks

task_t current_task() {
    return kernel_task;
}

namespace hx::kern {

namespace {
std::mutex gTaskLock;
std::map<task_t, TaskIdentity>& taskTable() {
    static std::map<task_t, TaskIdentity>* m = new std::map<task_t, TaskIdentity>;
    return *m;
}
} // namespace

task_t createTask(int pid) {
    return createTask(pid, "", 501);
}

task_t createTask(int pid, const char* name, uint32_t uid) {
    TaskIdentity id;
    id.pid = pid;
    id.uid = uid;
    if (name) std::strncpy(id.name, name, kTaskNameLength);
    id.name[kTaskNameLength] = 0;
    const task_t t = hx::mach::allocatePortName();
    std::lock_guard<std::mutex> g(gTaskLock);
    taskTable()[t] = id;
    return t;
}

void destroyTask(task_t t) {
    std::lock_guard<std::mutex> g(gTaskLock);
    taskTable().erase(t);
}

int taskPid(task_t t) {
    if (t == kernel_task) return 0;
    std::lock_guard<std::mutex> g(gTaskLock);
    auto it = taskTable().find(t);
    return it == taskTable().end() ? -1 : it->second.pid;
}

bool taskIdentity(task_t t, TaskIdentity& out) {
    if (t == kernel_task) {
        out = TaskIdentity{};
        std::strcpy(out.name, "kernel_task");
        out.uid = 0;
        return true;
    }
    std::lock_guard<std::mutex> g(gTaskLock);
    auto it = taskTable().find(t);
    if (it == taskTable().end()) return false;
    out = it->second;
    return true;
}

} // namespace hx::kern

// ---- threads

kern_return_t kernel_thread_start(thread_continue_t continuation, void* parameter,
                                  thread_t* newThread) {
    if (!continuation || !newThread) return KERN_INVALID_ARGUMENT;
    // Shared, so neither side outlives what the other still touches.
    struct Birth {
        std::mutex m;
        std::condition_variable cv;
        thread_t port = MACH_PORT_NULL;
    };
    auto birth = std::make_shared<Birth>();
    try {
        // The new thread takes part in virtual time from here on, so the
        // clock cannot move before it has started.
        hx::clock::Reservation seat;
        std::thread([birth, continuation, parameter, seat = std::move(seat)]() mutable {
            hx::clock::Participant participant(std::move(seat));
            {
                std::lock_guard<std::mutex> g(birth->m);
                birth->port = mach_thread_self();
            }
            hx::clock::notifyAll(birth->cv);
            continuation(parameter, 0);
        }).detach();
    } catch (...) {
        return KERN_RESOURCE_SHORTAGE;
    }
    // The creator learns the new thread's name before the call returns.
    std::unique_lock<std::mutex> l(birth->m);
    hx::clock::wait(birth->cv, l, [&] { return birth->port != MACH_PORT_NULL; });
    *newThread = birth->port;
    return KERN_SUCCESS;
}

thread_t current_thread() {
    return mach_thread_self();
}

void thread_deallocate(thread_t) {}

kern_return_t thread_terminate(thread_t t) {
    if (t == MACH_PORT_NULL) return KERN_INVALID_ARGUMENT;
    // Only a thread's own end is supported: it returns from its function.
    if (t != mach_thread_self()) return KERN_FAILURE;
    return KERN_SUCCESS;
}
