// The simulated HX-5100 carries its own vendor and product numbers, as the
// hardware does; the driver knows the product by the identity table. The
// two must name the same device, or the driver would not match the model.
#include <cstdint>
#include <gtest/gtest.h>
#include <string>

#include "abi/DeviceFamilies.h"
#include "abi/ProductIdentities.h"
#include "driver/engine/ZrProductTable.h"
#include "platform/usb/devices/HX5100Model.h"

namespace {

using hx::usb::devices::HX5100Identity;
using hx::usb::devices::HX5100Model;

TEST(ModelIdentity, TheModelsDefaultIdentityIsTheTablesHX5100) {
    const HX5100Identity id = hx::usb::devices::hx5100Identity();
    EXPECT_EQ(id.vendorID, kKorvexVendorID);
    EXPECT_EQ(id.productID, kKorvexHX5100ProductID);
    EXPECT_TRUE(DeviceFamilies::isKorvexVendor(id.vendorID));

    // The driver's row for it: the HX-5100's own (not a row with nothing
    // set), one of its personalities, with the names the device reports.
    const ZrProductRow& row = ZrProductRowFor(id.vendorID, id.productID);
    EXPECT_EQ(row.vendor, id.vendorID);
    EXPECT_EQ(row.product, id.productID);
    EXPECT_EQ(row.configFlags & kZrProductHX5100, kZrProductHX5100);
    EXPECT_TRUE(row.matched);
    ASSERT_NE(row.productName, nullptr);
    ASSERT_NE(row.vendorName, nullptr);
    EXPECT_EQ(id.product, std::string(row.productName));
    EXPECT_EQ(id.manufacturer, std::string(row.vendorName));
}

// What the model presents on the bus is the identity it was built with: the
// default one, and another passed in (the LX-420 under the same model).
TEST(ModelIdentity, TheDeviceDescriptorCarriesTheIdentity) {
    struct Case {
        const char* name;
        HX5100Identity identity;
        uint16_t vendor;
        uint16_t product;
    };
    HX5100Identity lx420 = hx::usb::devices::hx5100Identity();
    lx420.productID = kKorvexLX420ProductID;
    const Case cases[] = {
        {"default", hx::usb::devices::hx5100Identity(), kKorvexVendorID, kKorvexHX5100ProductID},
        {"LX-420", lx420, kKorvexVendorID, kKorvexLX420ProductID},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HX5100Model m(kUSBHostConnectionSpeedHigh, c.identity);
        const auto dd = m.deviceDescriptor();
        ASSERT_EQ(dd.size(), 18u);
        const auto* d = reinterpret_cast<const StandardUSB::DeviceDescriptor*>(dd.data());
        EXPECT_EQ(+d->idVendor, c.vendor);
        EXPECT_EQ(+d->idProduct, c.product);
    }
}

} // namespace
