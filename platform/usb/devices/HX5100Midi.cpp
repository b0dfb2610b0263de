/*
 * Keeps the state of the MIDI and status port and serves its two bulk endpoints. Every OUT packet
 * is recorded, and in loop mode it is also queued back as raw IN bytes. The IN side sends queued
 * raw bytes first, then 32-bit event words built from controller numbers: status values, mode
 * byte, footswitch and periodic level reports. The model's endpoint methods check the address and
 * deep sleep, take any armed fault, and feed the stream's peaks in before a due level report. The
 * knob methods take the model's lock before touching this state.
 */
#include "platform/usb/devices/HX5100Midi.h"

#include <algorithm>
#include <cstring>

#include "platform/usb/devices/HX5100Model.h"

namespace hx::usb::devices {

// Joins every recorded OUT packet into one byte sequence, in arrival order.
std::vector<uint8_t> HX5100Midi::packetBytes() const {
    std::vector<uint8_t> all;
    for (const auto& p : mPackets)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// Only a changed value queues a word, controller 102 for the first and 103 for the second; setting
// the same pair twice sends nothing the second time.
void HX5100Midi::setStatusValues(uint8_t v1, uint8_t v2) {
    if (v1 != mStatus[0]) mWords.push_back(word(102, v1));
    if (v2 != mStatus[1]) mWords.push_back(word(103, v2));
    mStatus[0] = v1;
    mStatus[1] = v2;
}

void HX5100Midi::queueWords(const std::vector<uint32_t>& words) {
    mWords.insert(mWords.end(), words.begin(), words.end());
}

void HX5100Midi::queueRawBytes(const std::vector<uint8_t>& bytes) {
    mRaw.insert(mRaw.end(), bytes.begin(), bytes.end());
}

void HX5100Midi::footswitch(bool press, uint8_t value) {
    mWords.push_back(word(press ? 106 : 105, value));
}

void HX5100Midi::setLevels(const uint8_t (&levels)[kLevelControllers]) {
    std::memcpy(mLevels, levels, sizeof mLevels);
    mLevelsSet = true;
}

// Maps a peak to 0..127 against a 24-bit full scale of 0x800000, rounding to nearest and clamping:
// 0x400000 gives (0x400000 × 127 + 0x400000) / 0x800000 = 64, and anything at or above full scale
// gives 127.
uint8_t HX5100Midi::level(uint32_t peak) {
    constexpr uint64_t kFullScale = 0x800000;
    return uint8_t(std::min<uint64_t>(127, (uint64_t(peak) * 127 + kFullScale / 2) / kFullScale));
}

void HX5100Midi::setMeasuredLevels(const HX5100Peaks& peaks) {
    // Controllers 107..117 at indices 0..10.
    mMeasured[0] = level(peaks.played[0]);
    // Only these four controllers follow the peaks; the captured pair is stored right before left,
    // and the rest keep their values.
    mMeasured[1] = level(peaks.played[1]);
    mMeasured[5] = level(peaks.captured[1]); // 112: right
    mMeasured[6] = level(peaks.captured[0]); // 113: left
}

void HX5100Midi::modeByteChanged(uint8_t mode) {
    mWords.push_back(word(104, mode));
}

void HX5100Midi::out(uint64_t frame, const uint8_t* data, uint32_t length) {
    // Every packet is kept; in loop mode its bytes also queue for the IN side.
    mPackets.emplace_back(data, data + length);
    mLastPacketFrame = frame;
    if (mLoop) mRaw.insert(mRaw.end(), data, data + length);
}

uint32_t HX5100Midi::in(uint64_t frame, bool highSpeed, uint8_t* data, uint32_t capacity) {
    // A due report queues one word per level controller, from 107 upward, using the levels from
    // setLevels once any were set, else the measured ones.
    if (levelReportDue(frame)) {
        mLastLevelFrame = frame;
        const uint8_t* levels = mLevelsSet ? mLevels : mMeasured;
        for (uint32_t i = 0; i < kLevelControllers; ++i)
            mWords.push_back(word(uint8_t(107 + i), levels[i]));
    }
    // Raw bytes go first, as many as fit, and hold back all words until drained.
    if (!mRaw.empty()) {
        const uint32_t n = std::min<uint32_t>(capacity, uint32_t(mRaw.size()));
        std::copy_n(mRaw.begin(), n, data);
        mRaw.erase(mRaw.begin(), mRaw.begin() + n);
        return n;
    }
    // In loop mode the words stay queued and nothing else is sent.
    if (mLoop) return 0;
    // At most 15 words a packet at high speed and 2 at full speed, and only whole words that fit
    // in capacity; each goes out low byte first.
    const uint32_t maxWords = std::min<uint32_t>(highSpeed ? 15 : 2, capacity / 4);
    uint32_t n = 0;
    while (n < maxWords && !mWords.empty()) {
        const uint32_t w = mWords.front();
        mWords.pop_front();
        for (int b = 0; b < 4; ++b)
            data[4 * n + b] = uint8_t(w >> (8 * b));
        ++n;
    }
    mWordsSent += n;
    if (n == 0) return 0;
    uint32_t length = 4 * n;
    // Up to four zero bytes follow the words; with capacity 64 and 2 words the packet is 8 + 4 =
    // 12 bytes, while a capacity of exactly 8 leaves no room and sends 8.
    const uint32_t zero = std::min<uint32_t>(4, capacity - length);
    std::memset(data + length, 0, zero);
    return length + zero;
}

// ---- The model's endpoints and knobs

IsochResult HX5100Model::bulkOut(uint8_t address, uint64_t frame, const uint8_t* data,
                                 uint32_t length) {
    // A wrong address or deep sleep answers NotReady before any armed fault is taken.
    if (address != HX5100Midi::kOutEndpoint || mDeepSleep) return {kIOReturnNotReady, 0};
    if (auto fault = mMidiKnobs.take(address, frame)) return *fault;
    mMidi.out(frame, data, length);
    return {kIOReturnSuccess, length};
}

IsochResult HX5100Model::bulkIn(uint8_t address, uint64_t frame, uint8_t* data, uint32_t capacity) {
    if (address != HX5100Midi::kInEndpoint || mDeepSleep) return {kIOReturnNotReady, 0};
    if (auto fault = mMidiKnobs.take(address, frame)) return *fault;
    // When a report is due, the stream's peaks become the measured levels before in builds it.
    if (mMidi.levelReportDue(frame)) mMidi.setMeasuredLevels(mStream.takePeaks());
    const uint32_t n = mMidi.in(frame, speed() >= kUSBHostConnectionSpeedHigh, data, capacity);
    // An IN turn with nothing to send answers NotReady rather than a zero-length packet.
    return n ? IsochResult{kIOReturnSuccess, n} : IsochResult{kIOReturnNotReady, 0};
}

void HX5100Model::armMidiFault(uint8_t address, const EndpointFault& fault) {
    std::lock_guard<std::mutex> g(mLock);
    mMidiKnobs.arm(address, fault);
}

void HX5100Model::setStatusValues(uint8_t v1, uint8_t v2) {
    std::lock_guard<std::mutex> g(mLock);
    mMidi.setStatusValues(v1, v2);
}

void HX5100Model::setLaunchButton(bool held) {
    std::lock_guard<std::mutex> g(mLock);
    // Holding the button clears bit 1 of port register 2 and releasing it sets that bit; only an
    // actual change reaches the host, as a controller 104 word.
    const uint8_t mode = held ? uint8_t(mPortRegister2 & ~0x02) : uint8_t(mPortRegister2 | 0x02);
    if (mode == mPortRegister2) return;
    mPortRegister2 = mode;
    mMidi.modeByteChanged(mode);
}

void HX5100Model::setMidiLoop(bool loop) {
    std::lock_guard<std::mutex> g(mLock);
    mMidi.setLoop(loop);
}

void HX5100Model::queueEventWords(const std::vector<uint32_t>& words) {
    std::lock_guard<std::mutex> g(mLock);
    mMidi.queueWords(words);
}

void HX5100Model::queueMidiInBytes(const std::vector<uint8_t>& bytes) {
    std::lock_guard<std::mutex> g(mLock);
    mMidi.queueRawBytes(bytes);
}

void HX5100Model::footswitch(bool press, uint8_t value) {
    std::lock_guard<std::mutex> g(mLock);
    mMidi.footswitch(press, value);
}

void HX5100Model::setMidiLevels(const uint8_t (&levels)[HX5100Midi::kLevelControllers]) {
    std::lock_guard<std::mutex> g(mLock);
    mMidi.setLevels(levels);
}

uint64_t HX5100Model::midiLastPacketFrame() const {
    std::lock_guard<std::mutex> g(mLock);
    return mMidi.lastPacketFrame();
}

std::vector<uint8_t> HX5100Model::midiReceived() const {
    std::lock_guard<std::mutex> g(mLock);
    return mMidi.packetBytes();
}

std::vector<std::vector<uint8_t>> HX5100Model::midiPackets() const {
    std::lock_guard<std::mutex> g(mLock);
    return mMidi.packets();
}

uint64_t HX5100Model::midiWordsSent() const {
    std::lock_guard<std::mutex> g(mLock);
    return mMidi.wordsSent();
}

} // namespace hx::usb::devices
