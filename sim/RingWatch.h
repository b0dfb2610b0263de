// The loss causes a harness can see in the rings between the kernel and a
// user-side IO thread.
#pragma once

#include <cstdint>

struct AudioSM;

namespace hx::sim {

// What the harness sees of the device layer's rings, looked at once a
// cycle: output frames the kernel reached before the layer had written them
// (its output position past the client ring's written end), and input
// frames the kernel overwrote before the layer read them (its input position
// more than a ring ahead of the layer's). Positions only move on, so each
// frame is counted once.
struct RingWatch {
    uint64_t outputBehindFrames = 0;
    uint64_t inputOverwrittenFrames = 0;
    void look(const AudioSM* input, const AudioSM* output);

private:
    uint64_t mOutCounted = 0; // output counted up to this position
    uint64_t mInCounted = 0;  // input counted up to this position
    bool mStarted = false;
};

} // namespace hx::sim
