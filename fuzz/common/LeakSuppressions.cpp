// Leaks the leak checker reports that are no leak of this system's own.
//
// __cxa_thread_atexit_impl: the C library's record of a thread's
// thread-local destructors (32 bytes, made at a thread's first thread-local
// object with a destructor: here the platform's per-thread exit guard, at
// the thread's start). In the machine targets, whose driver threads come
// and go, a periodic check now and then finds one unreachable, and again a
// moment later; the thread it belonged to was not found. The record is the
// C library's own, freed when the thread's destructors run.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:__cxa_thread_atexit_impl\n";
}
