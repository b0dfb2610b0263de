// Whether the test is built with the address sanitizer: HX_TEST_ASAN is
// defined then (the compilers name it differently).
#pragma once

#include "platform/base/Sanitizers.h"

#if HX_ASAN
#define HX_TEST_ASAN 1
#endif
