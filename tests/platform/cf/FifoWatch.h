// A FIFO at a settings path, and a watch that lets a reader blocked on it
// go: the tests of files someone else can put in place.
#pragma once

#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace hx::cftest {

// Should a reader still be blocked on the FIFO long after it should have
// returned, opens the FIFO's writing end once so the test ends (and fails)
// rather than hanging. Code that never blocks is done long before.
class FifoWatch {
public:
    explicit FifoWatch(std::string path) : mPath(std::move(path)) {
        mThread = std::thread([this] {
            std::unique_lock<std::mutex> g(mLock);
            if (mCv.wait_for(g, std::chrono::seconds(20), [this] { return mDone; })) return;
            const int fd = ::open(mPath.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
                mUnblocked = true;
                ::close(fd);
            }
        });
    }
    ~FifoWatch() { stop(); }
    FifoWatch(const FifoWatch&) = delete;
    FifoWatch& operator=(const FifoWatch&) = delete;
    // Answers whether a reader had to be let go.
    bool stop() {
        {
            std::lock_guard<std::mutex> g(mLock);
            mDone = true;
        }
        mCv.notify_all();
        if (mThread.joinable()) mThread.join();
        return mUnblocked;
    }

private:
    std::string mPath;
    std::mutex mLock;
    std::condition_variable mCv;
    bool mDone = false;
    bool mUnblocked = false;
    std::thread mThread;
};

// A FIFO at `path` (a host path), its folders made.
inline void makeFifo(const std::string& path) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
}

} // namespace hx::cftest
