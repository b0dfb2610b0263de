// Allocation counting for a benchmark program: operator new counts while
// the calling thread is inside a CountScope. Include it in one source of
// the program only (it replaces the program's operator new and delete).
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace hxbench {

inline thread_local bool tCountingAllocations = false;
inline std::atomic<uint64_t> gAllocations{0};

inline void* countedAllocate(std::size_t n) {
    if (tCountingAllocations) gAllocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}

// The calling thread's allocations count while one lives.
struct CountScope {
    CountScope() { tCountingAllocations = true; }
    ~CountScope() { tCountingAllocations = false; }
    CountScope(const CountScope&) = delete;
    CountScope& operator=(const CountScope&) = delete;
};

} // namespace hxbench

void* operator new(std::size_t n) {
    return hxbench::countedAllocate(n);
}
void* operator new[](std::size_t n) {
    return hxbench::countedAllocate(n);
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    try {
        return hxbench::countedAllocate(n);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
    try {
        return hxbench::countedAllocate(n);
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}
