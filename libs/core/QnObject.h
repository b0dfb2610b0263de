// Reference-counted heap objects of the core library (user build): the
// Object and ObjectVar both builds share (libs/core/shared/QnObject.h), in
// namespace Core and named at global scope as the library's callers know
// them.
#pragma once

#include "libs/core/QnStatus.h"

#include <cstddef>
#include <cstdint>

#pragma push_macro("QN_CORE_NS")
#undef QN_CORE_NS
#define QN_CORE_NS Core
#include "libs/core/shared/QnObject.h"
#pragma pop_macro("QN_CORE_NS")

using Core::Object;
using Core::ObjectVar;
