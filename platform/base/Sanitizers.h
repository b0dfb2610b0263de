// Which sanitizer the code is built with: HX_ASAN (address) and HX_TSAN
// (thread) are defined to 1 then (the compilers name them differently).
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define HX_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HX_ASAN 1
#endif
#endif

#if defined(__SANITIZE_THREAD__)
#define HX_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define HX_TSAN 1
#endif
#endif
