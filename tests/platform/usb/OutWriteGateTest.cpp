// The order between the driver's writes into an OUT block and the machine's
// look at it: every write is counted once, by the look (it saw the write)
// or by the driver (told the look had been), never by both or neither.
#include "platform/usb/OutWriteGate.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using hx::usb::beginOutLook;
using hx::usb::beginOutWrite;
using hx::usb::endOutLook;
using hx::usb::endOutWrite;

// One block: its frame list and its buffer.
struct Block {
    std::array<IOUSBHostIsochronousFrame, 8> frames{};
    std::array<uint8_t, 64> buffer{};
};

// A write that began before the look is waited for: the look sees all of it.
TEST(OutWriteGate, ALookWaitsForAWriteUnderWay) {
    Block b;
    ASSERT_FALSE(beginOutWrite(b.frames.data()));
    std::atomic<bool> looked{false};
    std::array<uint8_t, 64> seen{};
    std::thread look([&] {
        beginOutLook(b.frames.data());
        seen = b.buffer;
        endOutLook(b.frames.data());
        looked = true;
    });
    // The look cannot be through while the write is under way.
    for (int i = 0; i < 1000; ++i) {
        std::this_thread::yield();
        ASSERT_FALSE(looked.load());
    }
    b.buffer.fill(7);
    endOutWrite(b.frames.data(), false);
    look.join();
    EXPECT_EQ(seen[0], 7);
    EXPECT_EQ(seen[63], 7);
}

// A write that begins once the look has begun waits until it is over and is
// the writer's to count.
TEST(OutWriteGate, AWriteAfterTheLookBeganIsTheWritersToCount) {
    Block b;
    beginOutLook(b.frames.data());
    std::atomic<bool> told{false}, through{false};
    std::thread write([&] {
        told = beginOutWrite(b.frames.data());
        through = true;
        b.buffer.fill(9);
        endOutWrite(b.frames.data(), told);
    });
    for (int i = 0; i < 1000; ++i) {
        std::this_thread::yield();
        ASSERT_FALSE(through.load());
    }
    const uint8_t seen = b.buffer[0];
    endOutLook(b.frames.data());
    write.join();
    EXPECT_TRUE(told.load());
    EXPECT_EQ(seen, 0);
    EXPECT_EQ(b.buffer[0], 9);
}

// Writer and look racing over many blocks, the writer held up between its
// check and its write as a loaded host holds it: every block's write is
// counted exactly once.
TEST(OutWriteGate, EveryWriteIsCountedOnceWhateverTheInterleaving) {
    constexpr int kBlocks = 3000;
    std::vector<Block> blocks(kBlocks);
    std::vector<uint8_t> sawWrite(kBlocks, 0), writerCounted(kBlocks, 0);
    std::atomic<int> written{-1};
    std::thread writer([&] {
        for (int i = 0; i < kBlocks; ++i) {
            Block& b = blocks[std::size_t(i)];
            const bool looked = beginOutWrite(b.frames.data());
            if (i % 3 == 0) std::this_thread::yield();
            b.buffer.fill(1);
            endOutWrite(b.frames.data(), looked);
            writerCounted[std::size_t(i)] = looked;
            written.store(i, std::memory_order_release);
        }
    });
    std::thread looker([&] {
        for (int i = 0; i < kBlocks; ++i) {
            // Near the writer, a block or two behind or ahead of it.
            while (written.load(std::memory_order_acquire) < i - 2)
                std::this_thread::yield();
            Block& b = blocks[std::size_t(i)];
            beginOutLook(b.frames.data());
            sawWrite[std::size_t(i)] = b.buffer[0] == 1 && b.buffer[63] == 1;
            endOutLook(b.frames.data());
        }
    });
    writer.join();
    looker.join();
    int byLook = 0, byWriter = 0;
    for (int i = 0; i < kBlocks; ++i) {
        const std::size_t k = std::size_t(i);
        ASSERT_NE(sawWrite[k] != 0, writerCounted[k] != 0)
            << "block " << i << (sawWrite[k] ? " counted twice" : " counted by neither");
        byLook += sawWrite[k];
        byWriter += writerCounted[k];
    }
    EXPECT_EQ(byLook + byWriter, kBlocks);
}

} // namespace
