// One reader thread for every notification port of a transport.
#include "platform/iokit/PortReader.h"

#include "platform/base/HXClock.h"
#include "platform/cf/HXCF.h"
#include "platform/iokit/WireSocket.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace hx::iokit {

namespace {

// Records read from one port before the others get their turn.
constexpr int kBatch = 16;
constexpr int kEvents = 64;

// Whether record number a was sent before b (the numbers may wrap).
bool before(uint32_t a, uint32_t b) {
    return int32_t(a - b) < 0;
}

} // namespace

PortReader::~PortReader() {
    {
        std::lock_guard<std::mutex> g(mLock);
        if (mThread.joinable()) {
            const uint64_t one = 1;
            // The eventfd cannot be full after one write; the thread ends.
            if (::write(mStop, &one, sizeof one) != ssize_t(sizeof one)) {
            }
        }
    }
    if (mThread.joinable()) mThread.join();
    for (auto& [key, port] : mPorts)
        ::close(port.fd);
    if (mEpoll >= 0) ::close(mEpoll);
    if (mStop >= 0) ::close(mStop);
}

bool PortReader::startLocked() {
    if (mThread.joinable()) return true;
    if (mFailed) return false;
    mEpoll = ::epoll_create1(EPOLL_CLOEXEC);
    mStop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.u64 = 0;
    if (mEpoll < 0 || mStop < 0 || ::epoll_ctl(mEpoll, EPOLL_CTL_ADD, mStop, &e) != 0) {
        mFailed = true;
        return false;
    }
    mThread = std::thread([this] { run(); });
    return true;
}

uint64_t PortReader::addChannel(int fd) {
    const uint64_t key = add(fd, nullptr);
    if (!key) return 0;
    std::lock_guard<std::mutex> g(mLock);
    mPorts[key].isChannel = true;
    return key;
}

PortReader::Counts PortReader::counts() const {
    std::lock_guard<std::mutex> g(const_cast<std::mutex&>(mLock));
    Counts c = mCounts;
    for (const auto& [key, port] : mPorts)
        c.channelsOpen += port.isChannel ? 1 : 0;
    return c;
}

uint64_t PortReader::add(int fd, PortSink* sink, uint64_t channel, uint32_t route) {
    std::lock_guard<std::mutex> g(mLock);
    // Only this thread reads the socket, and it must never wait on one port
    // while the others have records.
    const int flags = ::fcntl(fd, F_GETFL);
    if (!startLocked() || flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        ::close(fd);
        return 0;
    }
    const uint64_t key = mNextKey++;
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.u64 = key;
    if (::epoll_ctl(mEpoll, EPOLL_CTL_ADD, fd, &e) != 0) {
        ::close(fd);
        return 0;
    }
    mPorts[key] = Port{fd, sink, false, false, channel, route};
    if (channel) mRoutes[{channel, route}] = key;
    return key;
}

void PortReader::remove(uint64_t key) {
    std::unique_lock<std::mutex> l(mLock);
    auto it = mPorts.find(key);
    if (it == mPorts.end()) return;
    const Port port = it->second;
    mPorts.erase(it);
    if (port.channel) {
        auto r = mRoutes.find({port.channel, port.route});
        if (r != mRoutes.end() && r->second == key) mRoutes.erase(r);
    }
    if (!port.ended) ::epoll_ctl(mEpoll, EPOLL_CTL_DEL, port.fd, nullptr);
    // On the reader thread the call in progress is the caller's own (or
    // another port's): the thread looks the port up again before it reads
    // or delivers more, and finds it gone.
    const bool wait = mBusy == key && std::this_thread::get_id() != mThread.get_id();
    l.unlock();
    if (wait) {
        // A sink's call only queues; time need not wait for it.
        hx::clock::Idle idle;
        std::unique_lock<std::mutex> w(mLock);
        mReleased.wait(w, [&] { return mBusy != key; });
    }
    ::close(port.fd);
}

void PortReader::run() {
    // Named so a profile or a measurement can tell it from the machine's.
    pthread_setname_np(pthread_self(), "port reader");
    // This thread only hands records over: it wakes their loops itself.
    hx::cf::setWakesLoopsItself(true);
    epoll_event events[kEvents];
    for (;;) {
        // Records held back (read past a gap in the numbers) are handed
        // over next time round, at the latest: look without waiting.
        const int n = ::epoll_wait(mEpoll, events, kEvents, mHeld.empty() ? -1 : 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return; // only a broken epoll descriptor; nothing more can be read
        if (n > 0) {
            std::lock_guard<std::mutex> g(mLock);
            ++mCounts.wakeUps;
        }
        for (int i = 0; i < n; ++i) {
            if (events[i].data.u64 == 0) return; // stopped
            read(events[i].data.u64, 0, false);
        }
        handOver();
    }
}

void PortReader::release() {
    {
        std::lock_guard<std::mutex> g(mLock);
        mBusy = 0;
    }
    mReleased.notify_all();
}

bool PortReader::read(uint64_t key, uint32_t until, bool toUntil) {
    int fd = -1;
    bool channel = false;
    {
        // A port removed after epoll reported it is simply not there.
        std::lock_guard<std::mutex> g(mLock);
        auto it = mPorts.find(key);
        if (it == mPorts.end() || it->second.ended) return false;
        fd = it->second.fd;
        channel = it->second.isChannel;
        mBusy = key;
    }
    if (channel) return readChannel(key, fd, until, toUntil);
    std::deque<Record>& held = mHeld[key];
    bool any = false;
    for (int i = 0; toUntil || i < kBatch; ++i) {
        // Up to `until`: every record numbered before it was sent before it.
        if (toUntil && !held.empty() && !before(held.back().number, until)) break;
        wire::Frame f;
        NotificationRecord r;
        errno = 0;
        const wire::RecvResult got = wire::recvFrame(fd, f);
        if (got == wire::RecvResult::Bad && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (got == wire::RecvResult::Frame && f.kind == wire::kRecord &&
            wire::decodeRecord(f.payload, r)) {
            held.push_back(Record{f.sequence, std::move(r)});
            any = true;
            continue;
        }
        // The host went, or sent what a port never carries: the socket
        // ends and the port hears nothing more once the records read
        // before are handed over.
        std::lock_guard<std::mutex> g(mLock);
        auto it = mPorts.find(key);
        if (it != mPorts.end()) {
            it->second.ended = true;
            ::epoll_ctl(mEpoll, EPOLL_CTL_DEL, fd, nullptr);
            ::shutdown(fd, SHUT_RDWR);
            mEnded.push_back(key);
        }
        break;
    }
    release();
    if (held.empty()) mHeld.erase(key);
    return any;
}

// A channel has no sink, so nothing waits for it to be let go: the socket
// is read without the lock, and each record is put with its port's held
// records by its route.
bool PortReader::readChannel(uint64_t key, int fd, uint32_t until, bool toUntil) {
    bool any = false, gotUntil = false;
    for (int i = 0; toUntil ? !gotUntil : i < kBatch; ++i) {
        wire::Frame f;
        std::vector<wire::RoutedRecord> records;
        errno = 0;
        const wire::RecvResult got = wire::recvFrame(fd, f);
        if (got == wire::RecvResult::Bad && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        std::lock_guard<std::mutex> g(mLock);
        if (got == wire::RecvResult::Frame && f.kind == wire::kRecords &&
            wire::decodeRecords(f.payload, records)) {
            ++mCounts.channelFrames;
            mCounts.channelRecords += records.size();
            for (wire::RoutedRecord& r : records) {
                if (toUntil && !before(r.number, until)) gotUntil = true;
                auto route = mRoutes.find({key, r.port});
                if (route == mRoutes.end()) continue; // its port is gone
                mHeld[route->second].push_back(Record{r.number, std::move(r.record)});
                any = true;
            }
            continue;
        }
        // The host went, or sent what a channel never carries: the channel
        // ends; its ports hear their ends on their own sockets.
        auto it = mPorts.find(key);
        if (it != mPorts.end()) {
            it->second.ended = true;
            ::epoll_ctl(mEpoll, EPOLL_CTL_DEL, fd, nullptr);
            ::shutdown(fd, SHUT_RDWR);
        }
        break;
    }
    release();
    return any;
}

// The records read go to their sinks in the order they were sent: the host
// numbers every record of the process's ports in one sequence, and sends
// them in that order, each port's socket in turn. So once the records read
// show a gap, every record sent before the latest one read is in its socket
// already: one more look at the other ports finds it (a record that never
// comes, its port closed or removed, is passed over). Each port's own
// records keep their order whatever their numbers.
void PortReader::handOver() {
    if (mHeld.empty() && mEnded.empty()) return;
    uint32_t latest = 0;
    bool gap = !mHasLast, first = true;
    {
        std::vector<uint32_t> numbers;
        for (auto& [key, records] : mHeld)
            for (const Record& r : records)
                numbers.push_back(r.number);
        std::sort(numbers.begin(), numbers.end(), before);
        for (uint32_t n : numbers) {
            if (first ? (mHasLast && n != mLast + 1) : n != latest + 1) gap = true;
            latest = n;
            first = false;
        }
    }
    if (gap && !first) {
        std::vector<uint64_t> keys;
        {
            std::lock_guard<std::mutex> g(mLock);
            for (auto& [key, port] : mPorts)
                if (!port.ended) keys.push_back(key);
        }
        for (uint64_t key : keys)
            read(key, latest, true);
    }
    // Up to the latest read before the look, and on from there while the
    // numbers follow on; what is left waits for the next round.
    for (;;) {
        auto next = mHeld.end();
        for (auto it = mHeld.begin(); it != mHeld.end(); ++it)
            if (next == mHeld.end() ||
                before(it->second.front().number, next->second.front().number))
                next = it;
        if (next == mHeld.end()) break;
        const uint32_t number = next->second.front().number;
        if (!first && before(latest, number) && !(mHasLast && number == mLast + 1)) break;
        const uint64_t key = next->first;
        NotificationRecord record = std::move(next->second.front().record);
        next->second.pop_front();
        if (next->second.empty()) mHeld.erase(next);
        mLast = number;
        mHasLast = true;
        deliver(key, std::move(record));
    }
    // A port whose socket ended hears lost() after its records.
    std::vector<uint64_t> ended;
    ended.swap(mEnded);
    for (uint64_t key : ended) {
        // What its channel still holds for it was sent before its end.
        uint64_t channel = 0;
        {
            std::lock_guard<std::mutex> g(mLock);
            auto p = mPorts.find(key);
            if (p != mPorts.end()) channel = p->second.channel;
        }
        if (channel)
            while (read(channel, 0, false)) {
            }
        auto it = mHeld.find(key);
        if (it != mHeld.end()) {
            std::deque<Record> rest = std::move(it->second);
            mHeld.erase(it);
            for (Record& r : rest)
                deliver(key, std::move(r.record));
        }
        PortSink* sink = nullptr;
        {
            std::lock_guard<std::mutex> g(mLock);
            auto p = mPorts.find(key);
            if (p == mPorts.end()) continue; // removed meanwhile: told nothing
            sink = p->second.sink;
            mBusy = key;
        }
        sink->lost();
        release();
    }
}

void PortReader::deliver(uint64_t key, NotificationRecord&& record) {
    PortSink* sink = nullptr;
    {
        // Removed meanwhile (from inside a call, or by a thread now waiting
        // for release): its records go nowhere.
        std::lock_guard<std::mutex> g(mLock);
        auto it = mPorts.find(key);
        if (it == mPorts.end()) return;
        sink = it->second.sink;
        mBusy = key;
    }
    sink->deliver(std::move(record));
    release();
}

} // namespace hx::iokit
