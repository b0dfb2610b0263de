// The kernel host's notification ports over a socketpair: records reach the
// reader in order with contiguous sequence numbers whether the sender wrote
// them itself or the session's writer did, a full socket holds the rest
// back without losing or reordering any, a reader that stops loses its port
// with the log line, and a socket that failed takes nothing more.
#include "platform/iokit/HostPortWriter.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "platform/base/HXLog.h"
#include "platform/base/HXWakeBatch.h"
#include "platform/iokit/KernelHost.h"
#include "platform/iokit/KernelHostWire.h"
#include "platform/iokit/WireSocket.h"

namespace wire = hx::iokit::wire;
using hx::iokit::HostPort;
using hx::iokit::NotificationRecord;
using hx::iokit::PortWriter;

namespace {

NotificationRecord change(uint32_t n) {
    NotificationRecord r;
    r.kind = NotificationRecord::Interest;
    r.tag = 7;
    r.messageType = 0xE0000130;
    r.argument.assign(36, 0);
    std::memcpy(r.argument.data(), &n, sizeof n);
    return r;
}

// One port's two ends: the host's (given to the port) and the reader's.
struct PortPair {
    int host = -1, reader = -1;
    std::shared_ptr<PortWriter> writer = std::make_shared<PortWriter>();
    std::unique_ptr<HostPort> port;

    explicit PortPair(int sendBuffer = 0) {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);
        host = sv[0];
        reader = sv[1];
        if (sendBuffer) setsockopt(host, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
        EXPECT_TRUE(writer->start());
        port = std::make_unique<HostPort>(host, 1, writer);
    }
    ~PortPair() {
        port->finish();
        port.reset();
        writer->stop();
        ::close(host);
        if (reader >= 0) ::close(reader);
    }

    // The next record's frame sequence and the number it carries; false at
    // the socket's end.
    bool read(uint32_t& sequence, uint32_t& number) {
        wire::Frame f;
        NotificationRecord r;
        if (wire::recvFrame(reader, f) != wire::RecvResult::Frame || f.kind != wire::kRecord ||
            !wire::decodeRecord(f.payload, r) || r.argument.size() != 36)
            return false;
        sequence = f.sequence;
        std::memcpy(&number, r.argument.data(), sizeof number);
        return true;
    }

    // Records 1 to count, numbered on from first in the session's one
    // sequence (a port alone in its session: each its own number).
    void expectInOrder(uint32_t count, uint32_t first = 1) {
        for (uint32_t i = 1; i <= count; ++i) {
            uint32_t sequence = 0, number = 0;
            ASSERT_TRUE(read(sequence, number)) << "record " << i;
            EXPECT_EQ(sequence, first + i - 1);
            EXPECT_EQ(number, i);
        }
    }
};

// Records delivered one at a time, and many in one batch (a fanned-out
// change), reach the reader in order, numbered 1, 2, 3...
TEST(HostPortWriter, RecordsArriveInOrderWhoeverSendsThem) {
    PortPair p;
    constexpr uint32_t kRecords = 200;
    std::thread reading([&] { p.expectInOrder(kRecords); });
    for (uint32_t i = 1; i <= kRecords; ++i) {
        if (i % 3 == 0) {
            hx::wake::Batch batch;
            p.port->deliver(change(i));
        } else {
            p.port->deliver(change(i));
        }
    }
    reading.join();
}

// The reader's socket is full: what does not fit waits, in order, and all
// of it arrives once the reader reads again.
TEST(HostPortWriter, AFullSocketHoldsRecordsBackWithoutLosingAny) {
    PortPair p(/*sendBuffer=*/4096);
    constexpr uint32_t kRecords = 300; // far more than the buffer holds
    for (uint32_t i = 1; i <= kRecords; ++i)
        p.port->deliver(change(i));
    p.expectInOrder(kRecords);
}

// A reader that stops is kPortQueueLimit records behind at most: then its
// port is closed with the log line, after a prefix of the records in order.
TEST(HostPortWriter, AReaderThatStopsLosesItsPort) {
    hx::log::Capture log;
    PortPair p(/*sendBuffer=*/4096);
    for (uint32_t i = 1; i <= hx::iokit::kPortQueueLimit + 400; ++i)
        p.port->deliver(change(i));
    EXPECT_NE(
        log.text().find("HXKernelHost: notification port 1 fell 1024 messages behind; closed"),
        std::string::npos);
    uint32_t expected = 1, sequence = 0, number = 0;
    while (p.read(sequence, number)) {
        EXPECT_EQ(sequence, expected);
        EXPECT_EQ(number, expected);
        ++expected;
    }
    EXPECT_GT(expected, 1u);
    EXPECT_LE(expected - 1, hx::iokit::kPortQueueLimit);
}

// One port's reader went away: that port takes nothing more (its first
// record, numbered 1, was the last), and another port of the same session
// hears every record, in order, numbered on from 2.
TEST(HostPortWriter, APortWhoseReaderWentAwayStopsOnlyItself) {
    PortPair gone, other;
    other.port = std::make_unique<HostPort>(other.host, 2, gone.writer);
    ::close(gone.reader);
    gone.reader = -1;
    constexpr uint32_t kRecords = 50;
    for (uint32_t i = 1; i <= kRecords; ++i) {
        hx::wake::Batch batch; // the writer, when it writes, has both ports
        gone.port->deliver(change(i));
        other.port->deliver(change(i));
    }
    other.expectInOrder(kRecords, 2);
}

// Two ports of one session, records sent to them in turn, some by their
// senders and some (a batch, or behind a port's full socket) by the writer:
// the session numbers them in the order they were sent, and each socket
// gets its records in that order, so a reader can put the two back in
// order.
TEST(HostPortWriter, TwoPortsOfASessionNumberTheirRecordsInSendOrder) {
    PortPair a(/*sendBuffer=*/4096), b;
    b.port = std::make_unique<HostPort>(b.host, 2, a.writer);
    constexpr uint32_t kRounds = 150; // past a's buffer: some wait for room
    std::thread readingA([&] {
        for (uint32_t i = 1; i <= kRounds; ++i) {
            uint32_t sequence = 0, number = 0;
            ASSERT_TRUE(a.read(sequence, number)) << "record " << i;
            EXPECT_EQ(sequence, 2 * i - 1);
            EXPECT_EQ(number, i);
        }
    });
    for (uint32_t i = 1; i <= kRounds; ++i) {
        if (i % 4 == 0) {
            hx::wake::Batch batch;
            a.port->deliver(change(i));
            b.port->deliver(change(i));
        } else {
            a.port->deliver(change(i));
            b.port->deliver(change(i));
        }
    }
    for (uint32_t i = 1; i <= kRounds; ++i) {
        uint32_t sequence = 0, number = 0;
        ASSERT_TRUE(b.read(sequence, number)) << "record " << i;
        EXPECT_EQ(sequence, 2 * i);
        EXPECT_EQ(number, i);
    }
    readingA.join();
}

} // namespace
