// The user end's notification ports: one reader thread per transport reads
// every port's socket and hands each record to its port's sink.
//
// A reader thread per port would make a state change fanned out to many
// ports of one process wake as many threads, each wake-up paid inside the
// host writer's send. Here one thread waits on all the sockets at once
// (epoll) and reads whatever is ready; each port's records reach its sink
// one at a time, in the order they came, and a port whose socket ends hears
// lost() while the others go on. Across ports too, records reach their
// sinks in the order the host sent them (by the one sequence the host
// numbers every record of the process's ports with), so two ports on one
// queue hear their messages as they were sent. A session's record channel
// (addChannel) carries the records of all its ports, several ports' in one
// frame: the reader hands each to the port its route names, so a fan-out to
// many ports of the process wakes this thread once.
#pragma once

#include "platform/iokit/IOKitTransport.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace hx::iokit {

class PortReader {
public:
    PortReader() = default;
    // Stops and joins the thread and closes every socket still held. Never
    // from inside a sink's call.
    ~PortReader();
    PortReader(const PortReader&) = delete;
    PortReader& operator=(const PortReader&) = delete;

    // Takes a connected socket that only this reader reads from now on, and
    // delivers its records to sink. A key for remove, or 0 when the reader
    // cannot run (the socket is then closed). A port of a session's record
    // channel (channel: its key) also hears the channel's records that name
    // `route`, the host's handle of the port.
    uint64_t add(int fd, PortSink* sink, uint64_t channel = 0, uint32_t route = 0);

    // Takes a session's record channel: Records frames, each with the
    // records of one or more of the session's ports, handed to the ports by
    // their routes. A key for remove, or 0 as add.
    uint64_t addChannel(int fd);

    // What the reader did since it was made: the times its thread woke with
    // sockets to read, and the frames of records it read from channels;
    // and the channels it holds now.
    struct Counts {
        uint64_t wakeUps = 0;
        uint64_t channelFrames = 0;
        uint64_t channelRecords = 0;
        uint64_t channelsOpen = 0;
    };
    Counts counts() const;

    // Once this returns, the port's sink is never called again and its
    // socket is closed. It may be called from inside a sink's call on the
    // reader thread, for that port or another; from any other thread it
    // waits for a call in progress on the port to return.
    void remove(uint64_t key);

private:
    struct Port {
        int fd = -1;
        PortSink* sink = nullptr; // null for a channel
        bool ended = false;       // the socket ended; lost() was called
        bool isChannel = false;
        uint64_t channel = 0; // a port's channel (0: none)
        uint32_t route = 0;
    };

    // A record read and not yet handed over, with its number.
    struct Record {
        uint32_t number = 0;
        NotificationRecord record;
    };

    bool startLocked();
    void run();
    // Reads what one port has ready into mHeld: up to a batch, so a busy
    // port cannot starve the others, or (toUntil) until a record numbered
    // `until` or later. True when it read any.
    bool read(uint64_t key, uint32_t until, bool toUntil);
    // The same for a channel: each record read goes to its port's held
    // records (a record of no port of the channel is dropped).
    bool readChannel(uint64_t key, int fd, uint32_t until, bool toUntil);
    // Hands the records read to their sinks in the order they were sent.
    void handOver();
    void deliver(uint64_t key, NotificationRecord&& record);
    // Marks the port out of the reader's hands.
    void release();

    std::mutex mLock; // everything below
    std::condition_variable mReleased;
    std::map<uint64_t, Port> mPorts;
    std::map<std::pair<uint64_t, uint32_t>, uint64_t> mRoutes; // (channel, route) -> port
    Counts mCounts;
    uint64_t mNextKey = 1; // 0 is the stop event's
    uint64_t mBusy = 0;    // the port whose socket or sink the thread uses
    int mEpoll = -1;
    int mStop = -1;
    bool mFailed = false;
    std::thread mThread;

    // The thread's own.
    std::map<uint64_t, std::deque<Record>> mHeld;
    std::vector<uint64_t> mEnded; // ports whose socket ended: lost() after their records
    uint32_t mLast = 0;           // the number of the last record handed over
    bool mHasLast = false;
};

} // namespace hx::iokit
