// What a connection input can change that a clean client could trip over,
// taken on a quiet machine between inputs. Built without libFuzzer's
// coverage (fuzz/common/coverage-ignore.txt): it reads every register, the
// flash and the shared areas each input, the same way whatever the input.
#pragma once

#include <cstdint>
#include <vector>

namespace hx::harness {
class ClientHarness;
}

namespace connfuzz {

// One number for the machine and its state (configured, streaming, firmware
// mode, settings, owners, the vendor and MIDI ports, the power state), the
// driver's shared area byte for byte, and the model's configuration and
// alternate settings, registers, mixer, codecs, DSP block count and flash.
// `restarts`: the machines booted or re-plugged so far (a new one is a
// change).
uint64_t stateMark(hx::harness::ClientHarness& h, uint64_t restarts);

// The shared areas the device owns beyond the driver's (which the mark
// covers): the MIDI area, the vendor area and the input ring's header (all
// but its samples). They outlive the tasks that map them, so what a user
// wrote there stays for the next client unless the kernel put it back.
class DeviceAreas {
public:
    // Copies them as they are now (nothing when the machine has no device).
    void take(hx::harness::ClientHarness& h);
    // Whether they hold what take() copied, byte for byte.
    bool unchanged(hx::harness::ClientHarness& h) const;

private:
    std::vector<uint8_t> mBytes;
    bool mTaken = false;
};

} // namespace connfuzz
