// A fault of the simulated device, to show that the wake checks catch older
// audio: an HX-5100 whose capture, once told, goes on with what it sent
// earlier, its position set back (as a device whose capture pointer went
// back would), and from there on in order. What the loopback brings back
// after that carries counters heard before.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/base/HXClock.h"

#include "abi/ProductIdentities.h"
#include "platform/usb/devices/HX5100Model.h"

namespace hx::sim {

// The fault as the run drives it, wherever the device's model is: in this
// process (the model itself) or in a kernel host child (through its machine
// control).
class CaptureReplay {
public:
    virtual ~CaptureReplay() = default;
    // Notes where the capture was at the machine's time `atNanos` (the bytes
    // its packets had sent by then: where the machine has run on since, as
    // across processes, not where it is now); false when not taken.
    virtual bool mark(uint64_t atNanos) = 0;
    // From the next capture packet on, the device sends again what it sent
    // from the mark on (see replayFrom); false when not taken.
    virtual bool replay() = 0;
    // The capture bytes sent again in the place of new ones.
    virtual uint64_t bytesReplayed() = 0;
};

class ReplayingHX5100 : public hx::usb::devices::HX5100Model, public CaptureReplay {
public:
    using HX5100Model::HX5100Model;

    // The HX-5100 the harness plugs by default (its identity), replaying.
    static std::shared_ptr<ReplayingHX5100> hx5100(bool highSpeed) {
        return std::make_shared<ReplayingHX5100>(
            highSpeed ? kUSBHostConnectionSpeedHigh : kUSBHostConnectionSpeedFull,
            hx::usb::devices::HX5100Identity{kKorvexVendorID, kKorvexHX5100ProductID, 0x0100,
                                             "KORVEX AUDIO", "HX5100 USB", "SN0001"});
    }

    // Where the capture is: the bytes it has sent so far.
    uint64_t captureMark() const {
        std::lock_guard<std::mutex> g(mLock);
        return mSent.size();
    }
    // From the next capture packet on, the device sends again what it sent
    // from `mark` on, and goes on from there (every later packet as far
    // behind).
    void replayFrom(uint64_t mark) {
        std::lock_guard<std::mutex> g(mLock);
        mReplaying = mark < mSent.size();
        mCursor = mark;
    }
    // The capture bytes sent again in the place of new ones.
    uint64_t bytesReplayed() override {
        std::lock_guard<std::mutex> g(mLock);
        return mReplayed;
    }
    bool mark(uint64_t atNanos) override {
        std::lock_guard<std::mutex> g(mLock);
        // The last packet sent by then (none: nothing sent yet).
        const auto after = std::upper_bound(
            mSentBy.begin(), mSentBy.end(), atNanos,
            [](uint64_t t, const std::pair<uint64_t, uint64_t>& e) { return t < e.first; });
        mMark = after == mSentBy.begin() ? 0 : std::prev(after)->second;
        mMarked = true;
        return true;
    }
    bool replay() override {
        uint64_t at = 0;
        {
            std::lock_guard<std::mutex> g(mLock);
            if (!mMarked) return false;
            at = mMark;
        }
        replayFrom(at);
        return true;
    }

protected:
    hx::usb::IsochResult streamIn(uint8_t address, const hx::usb::IsochSlot& slot, uint8_t* data,
                                  uint32_t capacity) override {
        const hx::usb::IsochResult r = HX5100Model::streamIn(address, slot, data, capacity);
        if (r.status != kIOReturnSuccess || r.length == 0) return r;
        mSent.insert(mSent.end(), data, data + r.length);
        mSentBy.emplace_back(hx::clock::nowNanos(), uint64_t(mSent.size()));
        if (mReplaying) {
            // Behind the bytes just kept by the set-back: always there.
            std::copy_n(mSent.begin() + std::ptrdiff_t(mCursor), r.length, data);
            mCursor += r.length;
            mReplayed += r.length;
        }
        return r;
    }

private:
    // Under the model's lock (streamIn runs under it).
    std::vector<uint8_t> mSent;
    // Each packet's machine time and the bytes sent with it, in order.
    std::vector<std::pair<uint64_t, uint64_t>> mSentBy;
    bool mReplaying = false;
    uint64_t mCursor = 0;
    uint64_t mReplayed = 0;
    bool mMarked = false; // mark was called; mMark is where
    uint64_t mMark = 0;
};

} // namespace hx::sim
