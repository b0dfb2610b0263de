/*
 * Provides the shared behaviour of a simulated USB device, with the descriptors and class-specific
 * behaviour coming from the overriding members. control() appends every request to the trace,
 * counts non-standard requests, and answers standard ones itself: descriptors, configuration,
 * interface alternates and endpoint halt. Configuration and alternate changes rebuild a bitmap of
 * active endpoints, and the data-path entry points check it and the direction bit before calling
 * the bulk or stream hooks. Every public entry point holds mLock, so the hooks and the on*
 * notifications run under it.
 */
#include "platform/usb/DeviceModel.h"

#include <algorithm>
#include <cstring>

namespace hx::usb {

using namespace StandardUSB;

namespace {

// Sends at most wLength bytes, so an 18-byte descriptor asked for with wLength 8 sends 8 and
// reports 8. memcpy is skipped for n == 0, so data may then be null.
ControlResult reply(uint8_t* data, uint16_t wLength, const uint8_t* bytes, size_t size) {
    const uint32_t n = (uint32_t)std::min<size_t>(size, wLength);
    if (n) std::memcpy(data, bytes, n);
    return ControlResult::ok(n);
}

} // namespace

ControlResult DeviceModel::control(const DeviceRequest& setup, uint8_t* data) {
    std::lock_guard<std::mutex> g(mLock);
    TraceEntry entry{setup, {}, kIOReturnSuccess, 0};
    // OUT data is copied into the trace only for host-to-device requests with a length and a
    // buffer.
    if (!(setup.bmRequestType & kRequestDirectionIn) && setup.wLength && data)
        entry.dataOut.assign(data, data + setup.wLength);
    // Bits 5-6 of bmRequestType give the request type (standard, class or vendor).
    const uint8_t type = setup.bmRequestType & 0x60;
    if (type != kRequestTypeStandard)
        ++mRequestCounts[uint16_t(setup.bmRequestType << 8 | setup.bRequest)];
    const ControlResult r = type == kRequestTypeStandard ? standardRequest(setup, data)
                                                         : classOrVendorRequest(setup, data);
    entry.status = r.status;
    entry.length = r.length;
    // Appended after handling so the entry holds the final status and length. The trace grows
    // until clearTrace.
    mTrace.push_back(std::move(entry));
    return r;
}

IsochResult DeviceModel::isochronousOut(uint8_t address, const IsochSlot& slot, const uint8_t* data,
                                        uint32_t length) {
    std::lock_guard<std::mutex> g(mLock);
    // The direction bit of the address must be OUT and the endpoint active. Otherwise the answer
    // is NotResponding and the hook is never called.
    if ((address & kEndpointDirectionIn) || !endpointIsActive(address))
        return {kIOReturnNotResponding, 0};
    return streamOut(address, slot, data, length);
}

void DeviceModel::isochronousOutWrittenLate(uint8_t address, const uint8_t* sent,
                                            const uint8_t* written, uint32_t length) {
    std::lock_guard<std::mutex> g(mLock);
    // Late-write notices are forwarded for OUT addresses only, without the active-endpoint check.
    if (!(address & kEndpointDirectionIn)) streamOutWrittenLate(address, sent, written, length);
}

IsochResult DeviceModel::isochronousIn(uint8_t address, const IsochSlot& slot, uint8_t* data,
                                       uint32_t capacity) {
    std::lock_guard<std::mutex> g(mLock);
    if (!(address & kEndpointDirectionIn) || !endpointIsActive(address))
        return {kIOReturnNotResponding, 0};
    const IsochResult r = streamIn(address, slot, data, capacity);
    // The reported length is clamped to capacity, whatever the hook claims.
    return {r.status, std::min(r.length, capacity)};
}

IsochResult DeviceModel::transferOut(uint8_t address, uint64_t frame, const uint8_t* data,
                                     uint32_t length, uint64_t unit) {
    std::lock_guard<std::mutex> g(mLock);
    if ((address & kEndpointDirectionIn) || !endpointIsActive(address))
        return {kIOReturnNotResponding, 0};
    // kFrameStartUnit asks for the unit to be derived from the frame as frame * 8, e.g. frame 100
    // gives 800.
    mTransferUnit = unit == kFrameStartUnit ? frame * 8 : unit;
    return bulkOut(address, frame, data, length);
}

IsochResult DeviceModel::transferIn(uint8_t address, uint64_t frame, uint8_t* data,
                                    uint32_t capacity, uint64_t unit) {
    std::lock_guard<std::mutex> g(mLock);
    if (!(address & kEndpointDirectionIn) || !endpointIsActive(address))
        return {kIOReturnNotResponding, 0};
    mTransferUnit = unit == kFrameStartUnit ? frame * 8 : unit;
    const IsochResult r = bulkIn(address, frame, data, capacity);
    return {r.status, std::min(r.length, capacity)};
}

// The default hooks are: bulk transfers answer NotReady, stream OUT accepts the whole length, and
// stream IN returns no data.
IsochResult DeviceModel::bulkOut(uint8_t, uint64_t, const uint8_t*, uint32_t) {
    return {kIOReturnNotReady, 0};
}

IsochResult DeviceModel::bulkIn(uint8_t, uint64_t, uint8_t*, uint32_t) {
    return {kIOReturnNotReady, 0};
}

IsochResult DeviceModel::streamOut(uint8_t, const IsochSlot&, const uint8_t*, uint32_t length) {
    return {kIOReturnSuccess, length};
}

IsochResult DeviceModel::streamIn(uint8_t, const IsochSlot&, uint8_t*, uint32_t) {
    return {kIOReturnSuccess, 0};
}

void DeviceModel::busReset() {
    std::lock_guard<std::mutex> g(mLock);
    // Back to unconfigured with no alternates and no active endpoints except endpoint 0.
    // onBusReset runs under mLock.
    mConfiguration = 0;
    mAlternate.clear();
    mActiveEndpoints.reset();
    onBusReset();
}

uint8_t DeviceModel::configurationValue() const {
    std::lock_guard<std::mutex> g(mLock);
    return mConfiguration;
}

std::optional<uint8_t> DeviceModel::alternateSetting(uint8_t interfaceNumber) const {
    std::lock_guard<std::mutex> g(mLock);
    return alternateLocked(interfaceNumber);
}

// The caller must hold mLock.
std::optional<uint8_t> DeviceModel::alternateLocked(uint8_t interfaceNumber) const {
    auto it = mAlternate.find(interfaceNumber);
    if (it == mAlternate.end()) return std::nullopt;
    return it->second;
}

std::vector<TraceEntry> DeviceModel::trace() const {
    std::lock_guard<std::mutex> g(mLock);
    return mTrace;
}

void DeviceModel::clearTrace() {
    std::lock_guard<std::mutex> g(mLock);
    mTrace.clear();
}

std::map<uint16_t, uint64_t> DeviceModel::requestCounts() const {
    std::lock_guard<std::mutex> g(mLock);
    return mRequestCounts;
}

ControlResult DeviceModel::classOrVendorRequest(const DeviceRequest&, uint8_t*) {
    return ControlResult::stall();
}

const ConfigurationDescriptor* DeviceModel::configurationWithValue(uint8_t value) const {
    // Scans indices from 0 until configurationDescriptor gives a span shorter than a configuration
    // header. Configurations are therefore found only at consecutive indices.
    for (uint8_t i = 0;; ++i) {
        std::span<const uint8_t> c = configurationDescriptor(i);
        if (c.size() < sizeof(ConfigurationDescriptor)) return nullptr;
        const auto* cd = reinterpret_cast<const ConfigurationDescriptor*>(c.data());
        if (cd->bConfigurationValue == value) return cd;
    }
}

const ConfigurationDescriptor* DeviceModel::activeConfiguration() const {
    // Value 0 means unconfigured, which gives null.
    return mConfiguration ? configurationWithValue(mConfiguration) : nullptr;
}

bool DeviceModel::endpointIsActive(uint8_t address) const {
    // Other endpoints are looked up by full address, direction bit included, so 0x81 and 0x01 are
    // separate bits.
    if ((address & 0x7F) == 0) return true; // the default pipe
    return mActiveEndpoints.test(address);
}

// Walks the descriptors once per configuration or alternate change, so the
// per-packet check above is a bit test.
void DeviceModel::updateActiveEndpoints() {
    mActiveEndpoints.reset();
    const ConfigurationDescriptor* config = activeConfiguration();
    for (const InterfaceDescriptor* i = getNextInterfaceDescriptor(config, nullptr); i;
         i = getNextInterfaceDescriptor(config, reinterpret_cast<const Descriptor*>(i))) {
        auto alt = mAlternate.find(i->bInterfaceNumber);
        // Only the interface descriptor matching the interface's current alternate contributes its
        // endpoints.
        if (alt == mAlternate.end() || alt->second != i->bAlternateSetting) continue;
        for (const EndpointDescriptor* e = getNextEndpointDescriptor(config, i, nullptr); e;
             e = getNextEndpointDescriptor(config, i, reinterpret_cast<const Descriptor*>(e)))
            mActiveEndpoints.set(e->bEndpointAddress);
    }
}

ControlResult DeviceModel::standardRequest(const DeviceRequest& setup, uint8_t* data) {
    // The low five bits of bmRequestType give the recipient.
    const uint8_t recipient = setup.bmRequestType & 0x1F;
    const bool in = setup.bmRequestType & kRequestDirectionIn;
    switch (setup.bRequest) {
    case kDeviceRequestGetDescriptor: {
        // Only device-recipient IN requests are served. Anything else falls through to a stall.
        if (!in || recipient != kRequestRecipientDevice) break;
        const uint8_t type = setup.wValue >> 8;
        const uint8_t index = setup.wValue & 0xFF;
        if (type == kDescriptorTypeDevice && index == 0) {
            std::span<const uint8_t> d = deviceDescriptor();
            return reply(data, setup.wLength, d.data(), d.size());
        }
        if (type == kDescriptorTypeConfiguration) {
            std::span<const uint8_t> c = configurationDescriptor(index);
            if (c.empty()) break;
            return reply(data, setup.wLength, c.data(), c.size());
        }
        if (type == kDescriptorTypeString) {
            // For string descriptors, wIndex carries the language id and is passed through
            // unchanged.
            std::optional<std::vector<uint8_t>> s = stringDescriptor(index, setup.wIndex);
            if (!s) break;
            return reply(data, setup.wLength, s->data(), s->size());
        }
        break;
    }
    case kDeviceRequestSetConfiguration: {
        // There must be no data stage, and the high byte of wValue must be zero.
        if (in || recipient != kRequestRecipientDevice || setup.wLength || (setup.wValue >> 8))
            break;
        const uint8_t value = setup.wValue & 0xFF;
        // Zero (unconfigure) is always accepted. A non-zero value must match some configuration's
        // bConfigurationValue.
        if (value && !configurationWithValue(value)) break;
        mConfiguration = value;
        mAlternate.clear();
        if (const ConfigurationDescriptor* config = activeConfiguration()) {
            // Every interface restarts at alternate 0. emplace keeps the first entry, so an
            // interface with several alternates still maps once to 0.
            for (const InterfaceDescriptor* i = getNextInterfaceDescriptor(config, nullptr); i;
                 i = getNextInterfaceDescriptor(config, reinterpret_cast<const Descriptor*>(i)))
                mAlternate.emplace(i->bInterfaceNumber, 0);
        }
        updateActiveEndpoints();
        // The notification comes after the state and active endpoints are updated.
        onSetConfiguration(value);
        return ControlResult::ok();
    }
    case kDeviceRequestGetConfiguration: {
        if (!in || recipient != kRequestRecipientDevice || setup.wLength < 1) break;
        // The reply is one byte, the current value, 0 when unconfigured.
        return reply(data, setup.wLength, &mConfiguration, 1);
    }
    case kDeviceRequestSetInterface: {
        if (in || recipient != kRequestRecipientInterface || setup.wLength) break;
        const ConfigurationDescriptor* config = activeConfiguration();
        if (!config) break;
        for (const InterfaceDescriptor* i = getNextInterfaceDescriptor(config, nullptr); i;
             i = getNextInterfaceDescriptor(config, reinterpret_cast<const Descriptor*>(i))) {
            // wIndex must equal the interface number and wValue the alternate setting. With no
            // match the state is unchanged and the request stalls.
            if (i->bInterfaceNumber == setup.wIndex && i->bAlternateSetting == setup.wValue) {
                mAlternate[i->bInterfaceNumber] = i->bAlternateSetting;
                updateActiveEndpoints();
                onSetInterface(i->bInterfaceNumber, i->bAlternateSetting);
                return ControlResult::ok();
            }
        }
        break;
    }
    case kDeviceRequestClearFeature: {
        // Only ENDPOINT_HALT to an endpoint is accepted. wIndex above 0xFF is rejected, so the
        // cast below keeps the value exact.
        if (in || recipient != kRequestRecipientEndpoint || setup.wValue != kFeatureEndpointHalt ||
            setup.wLength || setup.wIndex > 0xFF)
            break;
        if (!endpointIsActive((uint8_t)setup.wIndex)) break;
        // Halt is not modelled: clearing it on an active endpoint just succeeds.
        return ControlResult::ok();
    }
    default:
        break;
    }
    // Unknown or malformed standard requests stall.
    return ControlResult::stall();
}

} // namespace hx::usb
