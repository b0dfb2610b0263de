#include "platform/iokit/HostPortWriter.h"

#include "platform/base/HXClock.h"
#include "platform/base/HXLog.h"
#include "platform/base/HXWakeBatch.h"
#include "platform/iokit/KernelHost.h"
#include "platform/iokit/KernelHostWire.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace hx::iokit {

namespace {

// Writers whose wake-up a sender held back until its batch closed.
struct DeferredWakes {
    std::mutex lock;
    std::vector<std::shared_ptr<PortWriter>> writers;
};
DeferredWakes& deferredWakes() {
    static auto* d = new DeferredWakes; // never destroyed: senders may outlive statics
    return *d;
}

// Writers whose channel records a sender held back until its batch closed.
DeferredWakes& deferredFlushes() {
    static auto* d = new DeferredWakes; // never destroyed, as above
    return *d;
}

std::atomic<uint64_t> gChannelFrames{0}, gChannelRecords{0};

template <class T> void eraseOne(std::vector<T*>& v, T* x) {
    auto it = std::find(v.begin(), v.end(), x);
    if (it != v.end()) v.erase(it);
}

} // namespace

PortWriter::PortWriter() = default;

PortWriter::~PortWriter() {
    stop();
    if (mEvent >= 0) ::close(mEvent);
}

bool PortWriter::start() {
    mEvent = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (mEvent < 0) return false;
    mThread = std::thread([this] { run(); });
    return true;
}

void PortWriter::stop() {
    {
        std::lock_guard<std::mutex> g(mLock);
        mStopping = true;
    }
    if (mThread.joinable()) {
        wake();
        mThread.join();
    }
}

void PortWriter::setChannel(int fd) {
    std::lock_guard<std::mutex> passing(mPassLock);
    std::lock_guard<std::mutex> order(mOrderLock);
    mChannel = fd;
}

void PortWriter::clearChannel(int fd) {
    {
        hx::clock::Idle idle;
        std::lock_guard<std::mutex> passing(mPassLock);
        std::lock_guard<std::mutex> order(mOrderLock);
        if (mChannel != fd) return;
        mChannel = -1;
        mOpen.clear();
        mChannelBehind.clear();
        mChannelFrames.clear();
        mChannelBlocked = false;
    }
    // Its socket leaves the set the writer waits on.
    wake();
}

PortWriter::Counts PortWriter::counts() {
    Counts c;
    c.channelFrames = gChannelFrames.load();
    c.channelRecords = gChannelRecords.load();
    return c;
}

// The record takes its number and joins the open frame; the first record of
// a batch asks for the flush, which a sender fanning out runs once, when
// every port has its copy (hx::wake), and any other sender at once.
bool PortWriter::deliverOnChannel(HostPort& port, NotificationRecord& record) {
    {
        std::lock_guard<std::mutex> order(mOrderLock);
        if (mChannel < 0) return false;
        Handle handle = 0;
        {
            std::lock_guard<std::mutex> g(port.mLock);
            if (port.mClosed) return true;
            handle = port.mHandle;
        }
        size_t& behind = mChannelBehind[handle];
        if (behind >= kPortQueueLimit) {
            // Never thinned or reordered: a reader that far behind loses its
            // port instead.
            IOLog("HXKernelHost: notification port %u fell %zu messages behind; closed\n", handle,
                  kPortQueueLimit);
            std::lock_guard<std::mutex> g(port.mLock);
            port.mClosed = true;
            if (port.mFd >= 0) ::shutdown(port.mFd, SHUT_RDWR);
            return true;
        }
        ++behind;
        const size_t bytes = 12 + 17 + record.argument.size();
        if (mOpen.empty() || mOpen.back().payload.size() + bytes > wire::kMaxPayload) {
            mOpen.emplace_back();
            mOpen.back().payload.assign(4, 0); // the count, filled in when framed
            mOpen.back().first = mSequence + 1;
        }
        ChannelFrame& frame = mOpen.back();
        wire::appendRoutedRecord(frame.payload, handle, ++mSequence, record);
        frame.ports.push_back(handle);
        if (mFlushAsked) return true;
        mFlushAsked = true;
    }
    {
        DeferredWakes& d = deferredFlushes();
        std::lock_guard<std::mutex> g(d.lock);
        d.writers.push_back(port.mWriter);
    }
    hx::wake::runOrDefer(&PortWriter::flushDeferred);
    return true;
}

void PortWriter::flushDeferred() {
    std::vector<std::shared_ptr<PortWriter>> writers;
    {
        DeferredWakes& d = deferredFlushes();
        std::lock_guard<std::mutex> g(d.lock);
        writers.swap(d.writers);
    }
    for (auto& w : writers)
        w->flush();
}

void PortWriter::flush() {
    std::lock_guard<std::mutex> passing(mPassLock);
    {
        std::lock_guard<std::mutex> order(mOrderLock);
        mFlushAsked = false;
        for (ChannelFrame& f : mOpen) {
            const uint32_t count = uint32_t(f.ports.size());
            for (unsigned i = 0; i < 4; ++i)
                f.payload[i] = uint8_t(count >> (8 * i));
            mChannelFrames.push_back(std::move(f));
        }
        mOpen.clear();
    }
    if (!mChannelBlocked) sendChannel();
}

void PortWriter::sendChannel() {
    while (!mChannelFrames.empty() && mChannel >= 0) {
        ChannelFrame& f = mChannelFrames.front();
        const std::vector<uint8_t> frame = wire::encodeFrame(wire::kRecords, f.first, f.payload);
        const ssize_t n = ::send(mChannel, frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The writer waits for room, and sends on from there.
            mChannelBlocked = true;
            wake();
            return;
        }
        if (n == ssize_t(frame.size())) {
            gChannelFrames.fetch_add(1, std::memory_order_relaxed);
            gChannelRecords.fetch_add(f.ports.size(), std::memory_order_relaxed);
        }
        // Sent, or the socket failed (the process is going: its channel's
        // end clears it): the ports' records are no longer behind.
        {
            std::lock_guard<std::mutex> order(mOrderLock);
            for (Handle h : f.ports) {
                auto it = mChannelBehind.find(h);
                if (it != mChannelBehind.end() && --it->second == 0) mChannelBehind.erase(it);
            }
        }
        mChannelFrames.pop_front();
    }
}

void PortWriter::wake() {
    const uint64_t one = 1;
    if (::write(mEvent, &one, sizeof one) < 0) {
        // Already signalled as far as the counter goes: the thread wakes.
    }
}

void PortWriter::wakeDeferred() {
    std::vector<std::shared_ptr<PortWriter>> writers;
    {
        DeferredWakes& d = deferredWakes();
        std::lock_guard<std::mutex> g(d.lock);
        writers.swap(d.writers);
    }
    for (auto& w : writers)
        w->wake();
}

bool PortWriter::enlist(HostPort* port) {
    std::lock_guard<std::mutex> g(mLock);
    mReady.push_back(port);
    if (!mSleeping || mWakeAsked) return false;
    mWakeAsked = true;
    return true;
}

void PortWriter::forget(HostPort* port) {
    {
        std::lock_guard<std::mutex> g(mLock);
        eraseOne(mReady, port);
    }
    bool blocked;
    {
        // The writer keeps its pass lock for a pass only, never while it
        // waits for anything.
        hx::clock::Idle idle;
        std::lock_guard<std::mutex> g(mPassLock);
        eraseOne(mBlocked, port);
        port->mTaken.clear();
        blocked = port->mBlocked;
    }
    // Its socket leaves the set the writer waits on.
    if (blocked) wake();
}

void PortWriter::run() {
    // Named so a profile or a measurement can tell it from the machine's.
    pthread_setname_np(pthread_self(), "port writer");
    std::vector<pollfd> fds;
    std::vector<int> writable;
    for (;;) {
        fds.assign(1, pollfd{mEvent, POLLIN, 0});
        {
            std::lock_guard<std::mutex> g(mPassLock);
            for (HostPort* p : mBlocked)
                fds.push_back(pollfd{p->mFd, POLLOUT, 0});
            if (mChannelBlocked && mChannel >= 0) fds.push_back(pollfd{mChannel, POLLOUT, 0});
        }
        bool sleep;
        {
            std::lock_guard<std::mutex> g(mLock);
            if (mStopping) return;
            sleep = mReady.empty();
            mSleeping = sleep;
        }
        if (sleep || fds.size() > 1) {
            int n;
            do
                n = ::poll(fds.data(), fds.size(), sleep ? -1 : 0);
            while (n < 0 && errno == EINTR);
            if (fds[0].revents & POLLIN) {
                uint64_t count = 0;
                if (::read(mEvent, &count, sizeof count) < 0) {
                    // Drained by an earlier read: nothing was lost.
                }
            }
            if (sleep) {
                std::lock_guard<std::mutex> g(mLock);
                mSleeping = false;
                mWakeAsked = false;
            }
        }
        writable.clear();
        for (size_t i = 1; i < fds.size(); ++i)
            if (fds[i].revents) writable.push_back(fds[i].fd);
        pass(writable);
    }
}

void PortWriter::pass(const std::vector<int>& writable) {
    std::lock_guard<std::mutex> passing(mPassLock);
    // Sockets with room again go first: what waits for them is older.
    std::vector<HostPort*> resumed;
    for (auto it = mBlocked.begin(); it != mBlocked.end();) {
        HostPort* p = *it;
        if (std::find(writable.begin(), writable.end(), p->mFd) == writable.end()) {
            ++it;
            continue;
        }
        p->mBlocked = false;
        resumed.push_back(p);
        it = mBlocked.erase(it);
    }
    for (HostPort* p : resumed)
        sendSome(p);
    if (mChannelBlocked && mChannel >= 0 &&
        std::find(writable.begin(), writable.end(), mChannel) != writable.end()) {
        mChannelBlocked = false;
        sendChannel();
    }
    // Every record numbered so far is taken (none gets a number meanwhile),
    // and they go out by number across the ports: the reader puts them
    // back in that order. Each record goes out as soon as it is encoded, so
    // the first port's reader need not wait for the last port's encoding.
    std::vector<std::pair<HostPort*, HostPort::Numbered>> taken;
    {
        std::lock_guard<std::mutex> order(mOrderLock);
        std::vector<HostPort*> ready;
        {
            std::lock_guard<std::mutex> g(mLock);
            ready.swap(mReady);
        }
        for (HostPort* p : ready) {
            std::lock_guard<std::mutex> g(p->mLock);
            p->mListed = false;
            if (p->mClosed) {
                p->mTaken.clear();
                continue;
            }
            for (HostPort::Numbered& r : p->mQueue)
                taken.emplace_back(p, std::move(r));
            p->mQueue.clear();
        }
    }
    std::stable_sort(taken.begin(), taken.end(), [](const auto& a, const auto& b) {
        return int32_t(a.second.number - b.second.number) < 0;
    });
    for (auto& [p, r] : taken) {
        // Encoded here rather than by the sender, which only queues.
        p->mTaken.push_back(HostPort::frame(r.number, r.record));
        if (!p->mBlocked) sendSome(p);
    }
}

// Sends the port's records in order until its socket is full; false when
// the socket failed (the port is closed then).
bool PortWriter::sendSome(HostPort* p) {
    size_t sent = 0;
    bool dead = false;
    while (!p->mTaken.empty()) {
        const std::vector<uint8_t>& frame = p->mTaken.front();
        const ssize_t n = ::send(p->mFd, frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n == ssize_t(frame.size())) {
            p->mTaken.pop_front();
            ++sent;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            p->mBlocked = true;
            mBlocked.push_back(p);
            break;
        }
        dead = true;
        break;
    }
    if (dead) p->mTaken.clear();
    if (sent || dead) {
        std::lock_guard<std::mutex> g(p->mLock);
        p->mBehind -= sent;
        if (dead) {
            p->mClosed = true;
            p->mQueue.clear();
        }
    }
    return !dead;
}

HostPort::HostPort(int fd, Handle handle, std::shared_ptr<PortWriter> writer)
    : mFd(fd), mHandle(handle), mWriter(fd >= 0 ? std::move(writer) : nullptr) {}

HostPort::~HostPort() {
    finish();
}

void HostPort::setHandle(Handle handle) {
    std::lock_guard<std::mutex> g(mLock);
    mHandle = handle;
}

std::vector<uint8_t> HostPort::frame(uint32_t number, const NotificationRecord& record) {
    return wire::encodeFrame(wire::kRecord, number, wire::encodeRecord(record));
}

// The record goes out on the sender's thread when nothing of the session's
// is queued or unsent and the writer is not in a pass: a send that does not
// block costs the sender less than waking the writer, and the reader hears
// the change one thread wake-up sooner. Otherwise it waits in the queue,
// behind what was sent before it.
bool HostPort::sendNow(NotificationRecord& record) {
    std::unique_lock<std::mutex> passing(mWriter->mPassLock, std::try_to_lock);
    if (!passing.owns_lock()) return false;
    std::lock_guard<std::mutex> order(mWriter->mOrderLock);
    // Another port's record that waits (queued, or for room in its socket)
    // was sent first: this one goes after it.
    if (!mWriter->mBlocked.empty()) return false;
    {
        std::lock_guard<std::mutex> g(mWriter->mLock);
        if (!mWriter->mReady.empty()) return false;
    }
    {
        std::lock_guard<std::mutex> g(mLock);
        if (mClosed || mListed || !mQueue.empty() || mBehind || mBlocked) return false;
    }
    std::vector<uint8_t> frame = HostPort::frame(++mWriter->mSequence, record);
    ssize_t n;
    do
        n = ::send(mFd, frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    if (n == ssize_t(frame.size())) return true;
    std::lock_guard<std::mutex> g(mLock);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // The socket is full: the frame waits for room with the writer.
        mTaken.push_back(std::move(frame));
        ++mBehind;
        mBlocked = true;
        mWriter->mBlocked.push_back(this);
        passing.unlock();
        mWriter->wake();
        return true;
    }
    // The socket failed: the port is closed, as the writer closes it.
    mClosed = true;
    return true;
}

void HostPort::deliver(NotificationRecord&& record) {
    if (mWriter && mWriter->deliverOnChannel(*this, record)) return;
    if (mWriter && sendNow(record)) return;
    bool wake = false;
    {
        std::unique_lock<std::mutex> order;
        if (mWriter) order = std::unique_lock<std::mutex>(mWriter->mOrderLock);
        std::lock_guard<std::mutex> g(mLock);
        if (mClosed) return;
        if (mBehind >= kPortQueueLimit) {
            // Never thinned or reordered: a reader that far behind loses its
            // port instead.
            IOLog("HXKernelHost: notification port %u fell %zu messages behind; closed\n", mHandle,
                  kPortQueueLimit);
            mClosed = true;
            mQueue.clear();
            if (mFd >= 0) ::shutdown(mFd, SHUT_RDWR);
            return;
        }
        mQueue.push_back(Numbered{mWriter ? ++mWriter->mSequence : 0, std::move(record)});
        ++mBehind;
        if (mWriter && !mListed) {
            mListed = true;
            wake = mWriter->enlist(this);
        }
    }
    if (!wake) return;
    {
        DeferredWakes& d = deferredWakes();
        std::lock_guard<std::mutex> g(d.lock);
        d.writers.push_back(mWriter);
    }
    // A sender fanning one change out to many ports wakes the writer once,
    // when every port has its copy.
    hx::wake::runOrDefer(&PortWriter::wakeDeferred);
}

void HostPort::finish() {
    {
        std::lock_guard<std::mutex> g(mLock);
        if (mFinished) return;
        mFinished = true;
        mClosed = true;
        mQueue.clear();
    }
    if (mWriter) mWriter->forget(this);
}

} // namespace hx::iokit
