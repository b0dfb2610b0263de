/*
 * Computes a 64-bit mark of a harness machine's service, device and USB model state, and keeps a
 * byte copy of the device's shared areas to compare against later. Mark is a small word-at-a-time
 * hash. stateMark feeds it the restart count, the object addresses, status flags and owners, the
 * driver area, the model's registers and its whole flash. deviceAreas lists the MIDI, vendor and
 * audio-ring spans. DeviceAreas::take stores each span as a length followed by its bytes, and
 * unchanged walks the spans again in the same order to compare them.
 */
#include "fuzz/connection/StateMark.h"

#include "abi/AudioSM.h"
#include "abi/DriverSM.h"
#include "driver/clients/AJ.h"
#include "driver/engine/ZrDevice.h"
#include "driver/engine/ZrKernelDeviceKorvexHX5100.h"
#include "platform/kern/IOMemoryDescriptor.h"
#include "platform/usb/devices/HX5100Model.h"
#include "sim/harness/kernel/ClientHarness.h"

#include <cstddef>
#include <cstring>
#include <span>

namespace connfuzz {

namespace {

// A 64-bit hash fed eight bytes at a time (the tail zero-padded).
class Mark {
public:
    // Hashes the raw bytes of v, so a pointer counts by its address.
    template <typename T> void add(const T& v) { bytes(&v, sizeof v); }
    void bytes(const void* p, size_t n) {
        const auto* b = static_cast<const uint8_t*>(p);
        size_t i = 0;
        for (; i + 8 <= n; i += 8) {
            uint64_t w;
            std::memcpy(&w, b + i, 8);
            word(w);
        }
        // For example, n = 11 gives one full word, then 3 bytes zero-padded and tagged with 3 in
        // the top bits. The tag keeps a tail like {1,0,0} from hashing the same as the shorter
        // {1}.
        if (i < n) {
            uint64_t w = 0;
            std::memcpy(&w, b + i, n - i);
            word(w ^ (uint64_t(n - i) << 59));
        }
    }
    // Folds the high bits into the low ones for the final value.
    uint64_t value() const { return mHash ^ (mHash >> 29); }

private:
    void word(uint64_t w) {
        // Each word is multiplied in, then the state is rotated left by 31 and multiplied again.
        mHash ^= w * 0xC2B2AE3D27D4EB4Full;
        mHash = ((mHash << 31) | (mHash >> 33)) * 0x9E3779B185EBCA87ull;
    }
    uint64_t mHash = 0xCBF29CE484222325ull;
};

// The device areas' spans (empty where the device has none).
std::vector<std::span<const uint8_t>> deviceAreas(hx::harness::ClientHarness& h) {
    std::vector<std::span<const uint8_t>> areas;
    ZrDevice* d = h.device();
    // With no service or no device there is nothing to read, so the list is empty.
    if (!h.service() || !d) return areas;
    if (IOBufferMemoryDescriptor* midi = d->getAJ().getMidiSM())
        areas.emplace_back(static_cast<const uint8_t*>(midi->getBytesNoCopy()),
                           size_t(midi->getLength()));
    SharedMemory& vendor = d->getVendorAsyncArea();
    if (vendor.getMemory())
        areas.emplace_back(static_cast<const uint8_t*>(vendor.getMemory()),
                           size_t(vendor.getSize()));
    SharedMemory& ring = d->getAudioSMArea();
    // The size check keeps the span inside the mapping. Only the bytes from mBytesPerFrame to the
    // end of AudioSM are taken; the fields before it are skipped.
    if (ring.getMemory() && ring.getSize() >= sizeof(AudioSM)) {
        const size_t header = offsetof(AudioSM, mBytesPerFrame);
        areas.emplace_back(static_cast<const uint8_t*>(ring.getMemory()) + header,
                           sizeof(AudioSM) - header);
    }
    return areas;
}

} // namespace

// A new service or device object changes the mark through its address even when its state matches
// the old one.
uint64_t stateMark(hx::harness::ClientHarness& h, uint64_t restarts) {
    Mark m;
    m.add(restarts);
    ZrKernelDeviceKorvexHX5100* s = h.service();
    ZrDevice* d = h.device();
    m.add(s);
    m.add(d);
    if (!s || !d) return m.value();
    m.add(s->isSystemSuspended());
    m.add(s->isInactive());
    m.add(d->isConfigured());
    m.add(d->isStreamingStarted());
    m.add(d->getFwUpdaterState());
    m.add(d->wasPowerDownMode());
    m.add(d->getCurrentSettings());
    m.add(d->getInputsOwner());
    m.add(d->getOutputsOwner());
    m.add(d->getPrivateDataOwner());
    m.add(d->getHogOwner());
    m.add(d->getVendorAsyncPort().owner());
    m.add(d->getAJ().isRunning());
    // Whether a client holds the MIDI port: an input that left it held is
    // the one the clean client's attach must fail after, not the next.
    m.add(d->getAJ().hasClient());
    if (const DriverSM* sm = d->getDriverSM()) m.bytes(sm, sizeof *sm);
    const auto model = h.model();
    if (!model) return m.value();
    m.add(model->configurationValue());
    // There are eight alternate settings; one with no value is hashed as 0xFF.
    for (uint8_t i = 0; i < 8; ++i)
        m.add(model->alternateSetting(i).value_or(0xFF));
    m.add(model->sampleRate());
    m.add(model->selectorByte());
    m.add(model->portRegister2());
    // Transmitter registers from the first one up to 0x11, inclusive.
    for (uint8_t r = hx::usb::devices::HX5100Model::kFirstTransmitterRegister; r <= 0x11; ++r)
        m.add(model->transmitterRegister(r));
    for (uint8_t r = 0; r < hx::usb::devices::HX5100Model::kConverterRegisters; ++r)
        m.add(model->converterRegister(r));
    m.add(model->settingsValues());
    m.add(model->mixerBuffer());
    m.add(model->isDeepSleeping());
    m.add(model->deepSleepCount());
    // Two codec register files of 128 registers each.
    for (int file = 0; file < 2; ++file)
        for (int r = 0; r < 128; ++r)
            m.add(model->codecRegister(file, uint8_t(r)));
    m.add(model->dspBlockCount());
    const std::vector<uint8_t> flash =
        model->flashBytes(0, hx::usb::devices::HX5100Model::kFlashSize);
    m.bytes(flash.data(), flash.size());
    return m.value();
}

void DeviceAreas::take(hx::harness::ClientHarness& h) {
    const std::vector<std::span<const uint8_t>> areas = deviceAreas(h);
    // For example, areas of 16 and 4 bytes need 8+16+8+4 = 36 bytes.
    size_t total = 0;
    for (std::span<const uint8_t> a : areas)
        total += sizeof(uint64_t) + a.size();
    // Whole-block copies (memcpy): the sanitizer's own memmove, which a
    // vector insert reaches, goes byte by byte.
    mBytes.resize(total);
    size_t at = 0;
    for (std::span<const uint8_t> a : areas) {
        const uint64_t n = a.size();
        std::memcpy(mBytes.data() + at, &n, sizeof n);
        std::memcpy(mBytes.data() + at + sizeof n, a.data(), a.size());
        at += sizeof n + a.size();
    }
    mTaken = true;
}

bool DeviceAreas::unchanged(hx::harness::ClientHarness& h) const {
    // Before any take() the areas never count as unchanged.
    if (!mTaken) return false;
    size_t at = 0;
    for (std::span<const uint8_t> a : deviceAreas(h)) {
        const uint64_t n = a.size();
        // The size is checked before either memcmp. A length that differs from the stored one
        // fails even if the bytes match.
        if (at + sizeof n + n > mBytes.size() || std::memcmp(mBytes.data() + at, &n, sizeof n) ||
            std::memcmp(mBytes.data() + at + sizeof n, a.data(), n))
            return false;
        at += sizeof n + n;
    }
    // The copy must be used up exactly, so having fewer areas now than at take() also returns
    // false.
    return at == mBytes.size();
}

} // namespace connfuzz
