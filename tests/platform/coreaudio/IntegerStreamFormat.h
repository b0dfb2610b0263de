// A stream of signed-integer samples of `bytes` bytes (aligned high), the
// physical formats the server host's float clients are converted from and to.
#pragma once

#include "platform/coreaudio/CoreAudioTypes.h"

inline AudioStreamBasicDescription integerFormat(UInt32 bytes, UInt32 channels) {
    AudioStreamBasicDescription f{};
    f.mSampleRate = 48000;
    f.mFormatFlags = kAudioFormatFlagIsSignedInteger;
    f.mChannelsPerFrame = channels;
    f.mBytesPerFrame = bytes * channels;
    f.mBitsPerChannel = bytes == 2 ? 16 : 24;
    return f;
}
