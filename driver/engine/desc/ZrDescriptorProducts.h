// What the descriptor model asks of a device beyond its descriptors: the
// product row's descriptor quirks, counts rule and fixed alternates (read
// once into the identity's traits, driver/engine/ZrDeviceTraits.h), and the
// identity's view of its specific-features record.
#pragma once

#include <cstdint>

#include "abi/VIDPID.h"
#include "driver/engine/ZrDeviceTraits.h"

namespace ZrDescriptorProducts {

// The identity's view of its specific-features record.
bool isMerrowCompatible(const VIDPID& id);
bool isMRW192Compatible(const VIDPID& id);
bool wantsSynthesizedDescriptors(const VIDPID& id);
bool featuresLoaded(const VIDPID& id);
bool featuresLoadedWithout(const VIDPID& id, unsigned flag);

} // namespace ZrDescriptorProducts
