// The class-compliant model laid out as the kernel's control row of a
// product says: every volume unit a feature unit with the row's channels
// (its mute on the same unit), every selector unit with as many inputs as
// its group has endpoints; the vendor control where the row has one. The
// Trunk products also answer their start-ups (the first one's interfaces
// are vendor-specific, as its row says), and the product whose output path
// is a choice of interface has its second output interface.
#pragma once

#include <cstdint>

#include "driver/engine/ZrDeviceControls.h"
#include "driver/engine/ZrDeviceTraits.h"
#include "platform/usb/devices/ClassAudioModel.h"

namespace hx::testsupport {

// Every feature unit's range, resolution and power-on value.
inline constexpr int16_t kClassMin = -0x2000, kClassMax = 0x0600, kClassRes = 0x0080,
                         kClassPowerOn = -0x0A00;

inline hx::usb::devices::ClassAudioLayout classLayoutOf(uint16_t vendor, uint16_t product) {
    hx::usb::devices::ClassAudioLayout l;
    // The product's traits, read from the product table as the driver reads
    // them at attach.
    const ZrDeviceTraits traits = ZrReadDeviceTraits(vendor, product, 0);
    l.trunk = traits.has(ZrProductList::HalvardTrunk) || traits.has(ZrProductList::Trunk2);
    l.vendorSpecific = traits.row && traits.row->matchedAsVendorSpecific;
    const XsProductRow* row = usbFindDeviceControlsRow(traits);
    if (!row) return l;
    for (const XsGroupRow* g : {&row->out, &row->in, &row->third}) {
        for (uint32_t i = 0; i < g->count; ++i)
            l.features.push_back({uint8_t(g->endpoints[i].volumeUnit >> 8),
                                  g->endpoints[i].channels, kClassMin, kClassMax, kClassRes,
                                  kClassPowerOn, true});
        if (g->selectorUnit)
            l.selectors.push_back({uint8_t(g->selectorUnit >> 8), uint8_t(g->count), 1});
    }
    l.vendorControlIndex = row->vendorControl.request ? row->vendorControl.index : 0;
    l.secondOutput = usbIsInterfaceSelectorDevice(traits);
    return l;
}

} // namespace hx::testsupport
