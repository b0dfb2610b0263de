// The kernel host's notification ports: each port's records wait in a
// bounded queue, and one writer per session writes every port's records to
// its socket.
//
// Once the session has its record channel (setChannel), all its ports'
// records go out there instead: a sender fanning one change out to many
// ports only numbers them, and when it is done they go out in one frame,
// sent by the sender without blocking (the writer sends on when the
// channel was full), so the receiving process wakes once. What follows is
// the ports' own sockets' way.
//
// A state change fanned out to many ports of one process would otherwise
// wake one writer per port, each wake-up paid by the kernel's sender. Here
// a port with nothing queued or unsent, whose writer is not in a pass, has
// its record sent at once by the sender, without blocking (cheaper for the
// sender than a wake-up, and one wake-up sooner for the reader); any other
// record is queued, and the first port to get work in a batch asks for the
// session's writer to be woken, once, when the batch is over (hx::wake).
// The writer sends without blocking too: a port whose socket is full waits
// for room on its own while the others go on, and a reader that falls
// kPortQueueLimit records behind loses its port.
//
// Every record of a session's ports is numbered in one sequence (the
// frame's sequence) in the order it was sent, and the records go out to
// their sockets in that order: a record is sent at once only when nothing
// of the session waits, and the writer sends what waits by number across
// its ports. The user end's reader puts the ports' records back in that
// order (PortReader). Only a port whose socket is full falls behind the
// others.
#pragma once

#include "platform/iokit/IOKitTransport.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace hx::iokit {

class HostPort;

// Writes the records of one session's ports, one thread for them all.
class PortWriter : public std::enable_shared_from_this<PortWriter> {
public:
    PortWriter();
    ~PortWriter();
    PortWriter(const PortWriter&) = delete;
    PortWriter& operator=(const PortWriter&) = delete;

    // Starts the thread; false when it cannot wait for work (no eventfd).
    bool start();
    // Ends the thread; the ports must all be finished.
    void stop();

    // The session's record channel (its socket): from now on the records
    // of all the session's ports go out on it, numbered as before, and the
    // records one sender fans out to several ports in one frame, so the
    // receiving process wakes once for them. clearChannel: the channel's
    // socket ended; once it returns the writer never uses fd again.
    void setChannel(int fd);
    void clearChannel(int fd);

    // Frames and records written on record channels by every writer of the
    // process since it started.
    struct Counts {
        uint64_t channelFrames = 0;
        uint64_t channelRecords = 0;
    };
    static Counts counts();

private:
    friend class HostPort;

    // A frame of records for the channel: its payload (the count first),
    // its first record's number, the port of each record.
    struct ChannelFrame {
        std::vector<uint8_t> payload;
        uint32_t first = 0;
        std::vector<Handle> ports;
    };

    // Queues the record for the channel; false when there is none.
    bool deliverOnChannel(HostPort& port, NotificationRecord& record);
    // Frames what was queued and sends what the channel takes.
    void flush();
    static void flushDeferred();
    // Under the pass lock: sends the channel's frames in order until its
    // socket is full.
    void sendChannel();

    void run();
    // Takes what the ready ports queued and sends what their sockets take.
    void pass(const std::vector<int>& writable);
    bool sendSome(HostPort* port);
    // Called with the ready port's lock held: puts it on the list; true when
    // the thread sleeps and nobody asked for its wake-up yet.
    bool enlist(HostPort* port);
    // The port is finished: nothing here refers to it any more.
    void forget(HostPort* port);
    void wake();
    static void wakeDeferred();

    int mEvent = -1;
    std::thread mThread;

    // Held while a record gets its number and its place (sent, or queued
    // with its port listed), and while a pass takes the queued records: the
    // numbers go out in order.
    std::mutex mOrderLock;
    uint32_t mSequence = 0; // the last number given (under mOrderLock)

    std::mutex mLock; // the ready list and the sleep state
    std::vector<HostPort*> mReady;
    bool mSleeping = false;
    bool mWakeAsked = false;
    bool mStopping = false;

    // Held by the thread while it works on ports (never while it sleeps), so
    // a port's finish can wait until it is let go.
    std::mutex mPassLock;
    std::vector<HostPort*> mBlocked; // sockets that were full (under mPassLock)

    int mChannel = -1; // the record channel (changed under both locks)
    // Under mOrderLock: records numbered and not yet framed, whether a
    // flush is asked for, and each port's records not yet sent.
    std::vector<ChannelFrame> mOpen;
    bool mFlushAsked = false;
    std::map<Handle, size_t> mChannelBehind;
    // Under mPassLock: whole frames not yet sent, and whether the socket
    // was full.
    std::deque<ChannelFrame> mChannelFrames;
    bool mChannelBlocked = false;
};

// A notification port's host end; deliver only queues.
class HostPort final : public PortSink {
public:
    // Without a socket (fd < 0) records only queue, up to the limit.
    HostPort(int fd, Handle handle, std::shared_ptr<PortWriter> writer);
    ~HostPort();

    void deliver(NotificationRecord&& record) override;
    void lost() override {}
    // The handle the kernel end gave the port, for the log.
    void setHandle(Handle handle);

    // Writes nothing more; what is still queued is dropped. After it
    // returns the writer never touches the port or its socket.
    void finish();

private:
    friend class PortWriter;

    struct Numbered {
        uint32_t number;
        NotificationRecord record;
    };

    bool sendNow(NotificationRecord& record);
    // The record's frame, with its number in the session's sequence.
    static std::vector<uint8_t> frame(uint32_t number, const NotificationRecord& record);

    int mFd;
    Handle mHandle;
    std::shared_ptr<PortWriter> mWriter;

    std::mutex mLock;
    std::deque<Numbered> mQueue;
    size_t mBehind = 0;   // queued or taken, not yet sent
    bool mListed = false; // on the writer's ready list
    bool mClosed = false;
    bool mFinished = false;

    // The writer's own (under its pass lock): whole frames taken from the
    // queue, not yet sent.
    std::deque<std::vector<uint8_t>> mTaken;
    bool mBlocked = false;
};

} // namespace hx::iokit
