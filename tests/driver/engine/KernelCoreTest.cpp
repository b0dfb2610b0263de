/*
 * Exercises the kernel build of the core library's primitives: semaphores, recursive mutexes,
 * events, thread-local storage, the Mutex and CriticalSection lock with its prepare-to-release
 * state, size-headed memory blocks and the Memory holder, the growable Array and HashTable, the
 * format and dumpMemory routines, and the init and term lifecycle with post-init and exit
 * callbacks. Most tests drive an object from the test thread, some probe it from short-lived
 * std::threads, and several check the captured log text where a log line is the only visible
 * result. The two init tests each pair their init calls with term, so the global state is down
 * again when they end.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "driver/engine/kcore/KernelContainers.h"
#include "driver/engine/kcore/KernelCore.h"
#include "driver/engine/kcore/KernelMemory.h"
#include "driver/engine/kcore/Mutex.h"
#include "platform/base/HXLog.h"

namespace {

using namespace QnKernel;

TEST(KernelSemaphore, ZeroMsIsATryAndATimeoutIsReported) {
    qn_semaphore_t s{};
    // Created with a count of 1, so the first zero-ms acquire takes it and every later try times
    // out until someone releases.
    ASSERT_EQ(semaphoreCreate(&s, 1), QN_SUCCESS);
    EXPECT_EQ(semaphoreAcquire(&s, 0), QN_SUCCESS);
    EXPECT_EQ(semaphoreAcquire(&s, 0), QN_ERR_TIMEOUT);
    EXPECT_EQ(semaphoreTry(&s), QN_ERR_TIMEOUT);
    EXPECT_EQ(semaphoreAcquire(&s, 5), qn_status(0x8000000C));
    // A negative time-out waits until another thread releases.
    std::thread t([&] { semaphoreRelease(&s); });
    // A time-out of -1 blocks until thread t releases, leaving the count at zero again.
    EXPECT_EQ(semaphoreAcquire(&s, -1), QN_SUCCESS);
    t.join();
    semaphoreDestroy(&s);
    // After destroy the semaphore is no longer valid: acquire reports a bad argument, and release
    // reports the same error as a null pointer.
    EXPECT_EQ(semaphoreAcquire(&s, 0), QN_ERR_BAD_ARGUMENT);
    EXPECT_EQ(semaphoreRelease(&s), QN_ERR_NO_SEMAPHORE);
    EXPECT_EQ(semaphoreRelease(nullptr), QN_ERR_NO_SEMAPHORE);
}

TEST(KernelMutex, RecursiveAcquireNeedsAsManyReleasesAndOthersCannotRelease) {
    qn_mutex_struct m{};
    ASSERT_EQ(mutexInit(&m), QN_SUCCESS);
    // Two acquires plus the successful try leave three holds on the owner's side.
    mutexAcquire(&m);
    mutexAcquire(&m);
    EXPECT_TRUE(mutexTryAcquire(&m));
    std::atomic<bool> otherGot{false};
    auto probe = [&] {
        mutexRelease(&m); // not the owner: nothing happens
        otherGot = mutexTryAcquire(&m);
        if (otherGot) mutexRelease(&m);
    };
    // While the owner holds any count, the other thread's release is ignored and its try fails.
    std::thread(probe).join();
    EXPECT_FALSE(otherGot);
    // Two releases take the holds from 3 to 1, so the probe still fails.
    mutexRelease(&m);
    mutexRelease(&m);
    std::thread(probe).join();
    EXPECT_FALSE(otherGot);
    mutexRelease(&m); // third release frees it
    std::thread(probe).join();
    // Only the third release frees the mutex for another thread, which takes it and gives it back.
    EXPECT_TRUE(otherGot);
    mutexTerm(&m);
}

TEST(KernelEvent, ManualResetWakesEveryWaiterAutoResetOne) {
    // Manual-reset and not signalled, so a zero-ms wait times out; -2 is rejected, while -1 means
    // wait forever.
    QnEvent manual(true, false);
    EXPECT_EQ(manual.wait(0), QN_ERR_TIMEOUT);
    EXPECT_EQ(manual.wait(-2), QN_ERR_BAD_ARGUMENT);
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i)
        waiters.emplace_back([&] {
            if (manual.wait(-1) == QN_SUCCESS) ++woken;
        });
    // The event stays signalled after waking, so all three waiters return whether they blocked
    // before or after this signal.
    manual.signal();
    for (auto& w : waiters)
        w.join();
    EXPECT_EQ(woken, 3);
    // A manual-reset event stays signalled until reset is called.
    EXPECT_EQ(manual.wait(0), QN_SUCCESS);
    EXPECT_EQ(manual.reset(), QN_SUCCESS);
    EXPECT_EQ(manual.wait(0), QN_ERR_TIMEOUT);

    QnEvent automatic(false, false);
    automatic.signal();
    automatic.signal(); // at most one wake-up stays pending
    EXPECT_EQ(automatic.wait(0), QN_SUCCESS);
    EXPECT_EQ(automatic.wait(0), QN_ERR_TIMEOUT);
    // Reset is refused on an auto-reset event.
    EXPECT_EQ(automatic.reset(), QN_ERR_WRONG_STATE);
}

TEST(KernelTls, EachThreadSeesItsOwnValue) {
    ASSERT_TRUE(tlsInit());
    int a = 1, b = 2;
    // A thread with nothing set reads null.
    EXPECT_EQ(tlsGet(), nullptr);
    EXPECT_TRUE(tlsSet(&a));
    EXPECT_TRUE(tlsSet(&b)); // overwrite in place
    std::vector<std::thread> ts;
    std::atomic<int> ok{0};
    for (int i = 0; i < 8; ++i)
        ts.emplace_back([&, i] {
            int mine = i;
            // Each new thread starts with an empty slot whatever the main thread stored, and
            // deletes its own entry before it ends.
            if (tlsGet() == nullptr && tlsSet(&mine) && tlsGet() == &mine) ++ok;
            tlsDelete(kcore::currentThread());
        });
    for (auto& t : ts)
        t.join();
    EXPECT_EQ(ok, 8);
    // The main thread still sees its overwritten value, untouched by the eight others.
    EXPECT_EQ(tlsGet(), &b);
    tlsDelete(kcore::currentThread());
    EXPECT_EQ(tlsGet(), nullptr);
    tlsTerm();
}

TEST(KernelLock, LockMutexAfterPrepareToReleaseFails) {
    Mutex m;
    {
        CriticalSection cs(m, "first");
        EXPECT_TRUE(cs.isLocked());
        // Mutex is not recursive: even the holding thread cannot trylock it.
        EXPECT_FALSE(m.trylock());
    }
    EXPECT_TRUE(m.trylock());
    m.unlock();
    hx::log::Capture cap;
    // Once prepareToRelease has run, every lockMutex fails and logs the caller's name.
    m.prepareToRelease();
    EXPECT_FALSE(m.lockMutex("late"));
    {
        CriticalSection cs(m, "scoped");
        EXPECT_FALSE(cs.isLocked());
    } // must not unlock a lock it never held
    EXPECT_NE(
        cap.text().find("Mutex::lockMutex() from:late failed. mbPrepareRelease is true (1)\n"),
        std::string::npos);
}

TEST(KernelLock, AWaiterGivesUpWhenTheMutexPreparesToRelease) {
    Mutex m;
    ASSERT_TRUE(m.lockMutex("holder"));
    std::atomic<int> result{-1};
    std::thread waiter([&] { result = m.lockMutex("waiter") ? 1 : 0; });
    // Sleeps 5 ms so the waiter is likely blocked inside lockMutex; prepareToRelease then makes it
    // give up with false, and the holder still unlocks afterwards.
    Kernel::sleep(5);
    m.prepareToRelease();
    waiter.join();
    EXPECT_EQ(result, 0);
    m.unlock();
}

TEST(KernelMemory, NullFreesAreIgnoredAndBlocksCarryTheirSize) {
    memoryFree(nullptr);
    memFree(nullptr, 12);
    void* p = memoryAlloc(100);
    ASSERT_NE(p, nullptr);
    uint64_t total;
    // A 16-byte header sits just before the returned pointer and records the block's total size:
    // 100 requested + 16 = 116.
    std::memcpy(&total, static_cast<uint8_t*>(p) - 16, sizeof total);
    EXPECT_EQ(total, 116u);
    memoryFree(p);
    auto* z = static_cast<uint8_t*>(memAllocZero(64));
    ASSERT_NE(z, nullptr);
    for (int i = 0; i < 64; ++i)
        EXPECT_EQ(z[i], 0);
    memFree(z, 64);
    // Clearing through a null pointer is rejected rather than ignored.
    EXPECT_EQ(memoryClear(nullptr, 4), QN_ERR_BAD_ARGUMENT);
    char c = 'x';
    // Returns the destination but leaves the byte as it was.
    EXPECT_EQ(memSetNoFunction(&c, 0, 1), &c);
    EXPECT_EQ(c, 'x');
}

TEST(KernelMemory, MemoryHolderReallocatesThroughItsFreeFunction) {
    Memory m(40);
    ASSERT_NE(m.data(), nullptr);
    EXPECT_EQ(m.size(), 40u);
    EXPECT_EQ(m.freeFunction(), &memoryFree);
    uint64_t total;
    std::memcpy(&total, static_cast<uint8_t*>(m.data()) - 16, sizeof total);
    // 40 + 16 = 56 bytes, the same header layout as memoryAlloc.
    EXPECT_EQ(total, 56u);         // a core memory block
    ASSERT_NE(m.init(8), nullptr); // the first block goes back (leak-checked under asan)
    EXPECT_EQ(m.size(), 8u);
    // uint64_t(-8) plus the 16-byte header does not fit, so the holder stays empty with no free
    // function.
    Memory none(uint64_t(-8)); // too large for the size header
    EXPECT_EQ(none.data(), nullptr);
    EXPECT_EQ(none.size(), 0u);
    EXPECT_EQ(none.freeFunction(), nullptr);
}

// Subtracts in long long, so int values of opposite sign cannot overflow the difference.
long long cmpInt(const void* a, const void* b) {
    return (long long)*static_cast<const int*>(a) - *static_cast<const int*>(b);
}

TEST(KernelArray, GrowthSortingAndRemoval) {
    Core::Array a;
    a.init(sizeof(int), cmpInt);
    EXPECT_TRUE(a.isSorted());
    int v = 5;
    ASSERT_TRUE(a.addUnsorted(&v, 1));
    // The first add allocates 16 slots at once.
    EXPECT_EQ(a.capacity(), 16u);
    for (int i = 15; i > 0; --i)
        a.addUnsorted(&i, 1);
    EXPECT_EQ(a.count(), 16u);
    EXPECT_FALSE(a.isSorted());
    int x = 99;
    a.addUnsorted(&x, 1);
    EXPECT_EQ(a.capacity(), 32u); // 16 + 4 = 20, rounded up to 32
    // Index count is one past the end: reading gives null and removing fails.
    EXPECT_EQ(a.getItemAt(a.count()), nullptr);
    EXPECT_FALSE(a.remove(a.count()));
    ASSERT_TRUE(a.sort());
    int probe = 7;
    int64_t at = -2;
    // at starts at -2 only to show find overwrites it with the found index.
    int* found = static_cast<int*>(a.find(&probe, &at));
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(*found, 7);
    EXPECT_EQ(a.getIndexOf(found), at);
    // A pointer that is not at the start of an element has no index.
    EXPECT_EQ(a.getIndexOf(reinterpret_cast<uint8_t*>(found) + 1), -1);
    int more[2] = {0, 50};
    // On a sorted array add inserts in order, so 0 lands at index 0.
    a.add(more, 2); // keeps a sorted array sorted
    EXPECT_TRUE(a.isSorted());
    EXPECT_EQ(*static_cast<int*>(a.getItemAt(0)), 0);
    EXPECT_TRUE(a.remove(found));
    probe = 42;
    EXPECT_EQ(a.find(&probe, &at), nullptr);
    // A miss returns null and sets the index to -1.
    EXPECT_EQ(at, -1);
}

TEST(KernelHashTable, ZeroBucketsMeansOneAndNothingBeforeInit) {
    Core::HashTable h;
    int v = 3;
    // Before init the table has no buckets: add fails and find returns null.
    EXPECT_FALSE(h.add(&v, 3));
    EXPECT_EQ(h.find(&v, 3), nullptr);
    h.init(0, sizeof(int), cmpInt);
    // A bucket count of 0 is raised to 1.
    EXPECT_EQ(h.bucketCount(), 1);
    EXPECT_TRUE(h.add(&v, 3));
    EXPECT_NE(h.find(&v, 3), nullptr);
    EXPECT_TRUE(h.remove(&v, 3));
    EXPECT_FALSE(h.remove(&v, 3));
}

TEST(KernelFormat, FloatConversionEndsTheOutputAndKnownOnesFormat) {
    char buf[128];
    // %f ends the output: "a%db%fc%d" stops after "a1b".
    format(buf, sizeof buf, "a%db%fc%d", 1, 2.0, 3);
    EXPECT_STREQ(buf, "a1b");
    format(buf, sizeof buf, "%d%%", 42);
    EXPECT_STREQ(buf, "42%");
    // %hhd prints 300 unnarrowed, %*d takes its width 4 from the arguments, and %.2x pads 5 to
    // "05".
    format(buf, sizeof buf, "[%5s|%-3c|%08X|%llu|%hhd|%*d|%.2x]", "ab", 'z', 0xBEEFu,
           1234567890123ull, 300, 4, 7, 5u);
    EXPECT_STREQ(buf, "[   ab|z  |0000BEEF|1234567890123|300|   7|05]");
    // The return is the character count actually stored (3 for a buffer of 4), not the length the
    // full text would need.
    EXPECT_EQ(format(buf, 4, "%s", "abcdef"), 3);
    EXPECT_STREQ(buf, "abc");
    const char* unknown = "x%qy";
    // An unknown conversion such as %q ends the output the way %f does.
    format(buf, sizeof buf, unknown, 0);
    EXPECT_STREQ(buf, "x");
}

// The kernel build formats integers, characters and strings with the user
// build's rules: a signed short or char conversion is not narrowed, an
// unsigned one is; %p is 16 upper-case digits; '0' pads a character.
TEST(KernelFormat, IntegerRulesAreTheUserBuilds) {
    struct Case {
        const char* format;
        long long value;
        const char* text;
    };
    // Signed %hd keeps 0x12345 as 74565, while unsigned %hhu narrows 0x1FF to 255 and %hx narrows
    // 0x12345 to 2345.
    const Case cases[] = {
        {"%hd", 0x12345, "74565"},
        {"%hhd", 300, "300"},
        {"%hhu", 0x1FF, "255"},
        {"%hx", 0x12345, "2345"},
        {"%u", -1, "4294967295"},
        {"%p", 0xABCDEF, "0000000000ABCDEF"},
        {"%#P", 0x1F, "0X000000000000001F"},
        {"%03c", 'x', "00x"},
        {"%.0d", 0, ""},
        {"%#.0o", 0, "0"},
        {"%08.3d", 7, "     007"},
        {"%+d % d", 5, "+5  5"},
        {"ab%5%cd", 0, "ab"},
    };
    for (const Case& c : cases) {
        char buf[64];
        // %p formats take a pointer; the one format with a space consumes two ints; all others
        // take one int.
        if (std::strchr(c.format, 'p') || std::strchr(c.format, 'P'))
            format(buf, sizeof buf, c.format, reinterpret_cast<void*>(c.value));
        else if (std::strchr(c.format, ' '))
            format(buf, sizeof buf, c.format, int(c.value), int(c.value));
        else
            format(buf, sizeof buf, c.format, int(c.value));
        EXPECT_STREQ(buf, c.text) << c.format;
    }
}

// %n stores what the buffer took so far (a cut text: its whole size, the
// terminator then replacing the last character); a buffer of size 0 is left
// untouched.
TEST(KernelFormat, CountStoredAndEmptyBuffer) {
    char buf[4];
    int n = -1;
    // The text is cut to "abc", but %n stores 4, the buffer's whole size.
    EXPECT_EQ(format(buf, sizeof buf, "abcdef%n", &n), 3);
    EXPECT_EQ(n, 4);
    EXPECT_STREQ(buf, "abc");
    char untouched = 'x';
    // With size 0 nothing is written, not even a terminator.
    EXPECT_EQ(format(&untouched, 0, "%d", 12), 0);
    EXPECT_EQ(untouched, 'x');
}

TEST(KernelDump, ModesAndEmptyInput) {
    hx::log::Capture cap;
    const uint8_t d[3] = {1, 0xAB, 2};
    // With the arguments 1 and 2 the bytes print as a C array, two to a line; the null,
    // zero-length call prints only the MemoryDump start and end lines.
    dumpMemory(d, 3, 1, 2);
    dumpMemory(nullptr, 0, 0, 0);
    EXPECT_EQ(cap.text(), "unsigned char _data[] = {\n0x01, 0xAB, \n0x02, \n};\n"
                          "MemoryDump:\nEND MemoryDump--------------------\n");
}

TEST(KernelInit, StartUpRunsLevelZeroCallbacksInOrderAndKeepsTheOthers) {
    static std::string order;
    order.clear();
    // Each call appends its node's text and returns the new length as the status, so a returned
    // status shows how many callbacks have run.
    auto record = [](CallbackNode* n) -> qn_status {
        order += static_cast<const char*>(n->mpData);
        return qn_status(order.size());
    };
    CallbackNode a{record, (void*)"a", nullptr, 0};
    CallbackNode b{record, (void*)"b", nullptr, 1};
    CallbackNode c{record, (void*)"c", nullptr, 0};
    atPostInit(&a);
    atPostInit(&b);
    atPostInit(&c);
    // A null node is ignored.
    atPostInit(nullptr);
    // init runs only the level-0 nodes, in registration order (a then c), and keeps b for its own
    // level.
    init("UsbDriver");
    EXPECT_EQ(order, "ac");
    EXPECT_EQ(postInitProcess(0), QN_SUCCESS);   // nothing left of level 0
    // Running b makes order "acb", length 3, so that is the status returned.
    EXPECT_EQ(postInitProcess(1), qn_status(3)); // the last callback's result
    EXPECT_EQ(order, "acb");
    EXPECT_EQ(postInitProcess(1), QN_SUCCESS); // run once only
    CallbackNode d{record, (void*)"d", nullptr, 5};
    // After init has run, a newly registered node runs at once whatever its level.
    atPostInit(&d); // initialised: runs at once
    EXPECT_EQ(order, "acbd");
    term();
}

TEST(KernelInit, SecondInitAndSecondTermAreLogged) {
    hx::log::Capture cap;
    init("UsbDriver");
    init("UsbDriver");
    EXPECT_TRUE(isInitialised());
    static int ran = 0;
    // Exit callbacks run newest first: 2 gives ran = 0*10+2 = 2, then 1 gives 2*10+1 = 21.
    atExit([](void*) { ran = ran * 10 + 1; }, nullptr);
    atExit([](void*) { ran = ran * 10 + 2; }, nullptr);
    // A null callback is refused.
    EXPECT_FALSE(atExit(nullptr, nullptr));
    term();
    term();
    EXPECT_EQ(ran, 21); // newest first
    std::string t = cap.text();
    EXPECT_NE(t.find("QnCore::init already initialised\n"), std::string::npos);
    EXPECT_NE(t.find("void Core::term() - init not called or term already called\n"),
              std::string::npos);
}

} // namespace
