// The word-writing half of the send effect encoders (reverb, delay, chorus):
// each fills the effect's words and the slot words 36 and 37 of all six
// parameter blocks from its arguments. The controller's encoder keeps the
// rest (the slot's bookkeeping, sending the blocks, setEffect).
//
// Products of an argument with a rate or a scale are formed in 64 bits and
// saturated into the word; the reverb's inputs are clamped (FxCtrlReverb).
#pragma once

#include <cstdint>

#include "apps/control-panel/core/dsp/QnBlubberData.h"

namespace hx::panel {

// Words 0-34 (35 is left alone), 36 = 1, 37 = insertType. The 176.4 and
// 192 kHz blocks take the 44.1 and 48 kHz families' words.
void encodeReverb(DspBlocks& blocks, int32_t insertType, int32_t type, int32_t preDelayMs,
                  int32_t reverbTime);
// Word 0 = type, 3 = pre-delay in samples, 40 = feedback delay in samples,
// 4 = feedback level; 36 = 2, 37 = insertType.
void encodeDelay(DspBlocks& blocks, int32_t insertType, int32_t type, int32_t preDelayMs,
                 int32_t fbDelayMs, int32_t fbLevel);
// Word 0 = rate, 3 = depth x 32767 / 100, 40 = feedback delay in samples,
// 4 = feedback level x 32767 / 100 (the engine's level is already scaled to
// 0-32767 and is scaled once more: the chorus's feedback word carries that
// product, 16383 giving 5368217); 36 = 3,
// 37 = insertType.
void encodeChorus(DspBlocks& blocks, int32_t insertType, int32_t rate, int32_t depth,
                  int32_t fbDelayMs, int32_t fbLevel);

} // namespace hx::panel
