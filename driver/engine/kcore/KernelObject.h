// Reference-counted objects of the kernel build of the core library: the
// Object and ObjectVar both builds share (libs/core/shared/QnObject.h), in
// namespace QnKernel so they never meet the user build's in one process.
// Objects live in core memory blocks (size-headed kernel allocations); a
// release below 0 and the destruction of a referenced object log assertion
// lines.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libs/core/QnStatus.h"

#pragma push_macro("QN_CORE_NS")
#undef QN_CORE_NS
#define QN_CORE_NS QnKernel
#include "libs/core/shared/QnObject.h"
#pragma pop_macro("QN_CORE_NS")
