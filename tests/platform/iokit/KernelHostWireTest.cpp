// The kernel host protocol's frames: headers checked against the datagram,
// property trees within their bounds, calls and replies within their limits,
// notification records, which kinds a user may send on which socket, and
// receiving frames from a socket with or without looking before sleeping.
#include "platform/iokit/KernelHostWire.h"
#include "platform/iokit/WireSocket.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <thread>

#include "platform/cf/CFArray.h"
#include "platform/cf/CFData.h"
#include "platform/cf/CFDictionary.h"
#include "platform/cf/CFNumber.h"
#include "platform/cf/CFString.h"

namespace wire = hx::iokit::wire;

namespace {

// Checks one well-formed frame first, then corrupts copies of it so that each fault maps to its
// own FrameError; the shared Frame f is simply overwritten by each decode.
TEST(KernelHostWire, FrameHeadersAreCheckedAgainstTheDatagram) {
    const std::vector<uint8_t> payload(40, 7);
    const std::vector<uint8_t> good = wire::encodeFrame(wire::kCall, 99, payload);
    ASSERT_EQ(good.size(), wire::kHeaderSize + 40);
    wire::Frame f;
    ASSERT_EQ(wire::decodeFrame(good.data(), good.size(), f), wire::FrameError::None);
    EXPECT_EQ(f.kind, wire::kCall);
    EXPECT_EQ(f.sequence, 99u);
    EXPECT_EQ(f.payload, payload);

    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        wire::FrameError error;
    };
    // Copies the good frame and overwrites one byte. The cases below show byte 0 is checked as the
    // version, byte 2 as the kind, byte 8 as the length and bytes 12 and 13 as the seat word.
    auto with = [&](size_t at, uint8_t v) {
        auto b = good;
        b[at] = v;
        return b;
    };
    // Dropping the last payload byte leaves 39 bytes after the header while it still declares 40,
    // so the datagram and the header disagree.
    auto truncated = good;
    truncated.resize(good.size() - 1);
    // The encoder is handed kMaxPayload + 1 bytes, so the refusal comes from decodeFrame, and it
    // must report TooLarge rather than a length mismatch.
    std::vector<uint8_t> huge =
        wire::encodeFrame(wire::kCall, 1, std::vector<uint8_t>(wire::kMaxPayload + 1, 0));
    const Case cases[] = {
        {"garbage", {1, 2, 3}, wire::FrameError::Short},
        {"wrong version", with(0, 2), wire::FrameError::Version},
        {"unknown kind", with(2, 99), wire::FrameError::Kind},
        {"reserved kind", with(2, wire::kReservedPriorityPower), wire::FrameError::Kind},
        {"truncated", truncated, wire::FrameError::Length},
        {"length larger", with(8, 41), wire::FrameError::Length},
        {"seat past the page's 16", with(12, 17), wire::FrameError::Length},
        {"seat word's high bytes", with(13, 1), wire::FrameError::Length},
        {"over 64 KiB", huge, wire::FrameError::TooLarge},
    };
    // The label streamed after each expectation names the failing case in the test output.
    for (const Case& c : cases)
        EXPECT_EQ(wire::decodeFrame(c.bytes.data(), c.bytes.size(), f), c.error) << c.what;

    // A request's pacing seat travels in the last word: none, the first
    // and the last of the page's 16.
    for (uint32_t seat : {0u, 1u, 16u}) {
        // The optional fifth argument is the seat. The loop covers 0, 1 and 16, while 17 is
        // refused in the cases above.
        const std::vector<uint8_t> seated = wire::encodeFrame(wire::kCall, 5, payload, seat);
        ASSERT_EQ(wire::decodeFrame(seated.data(), seated.size(), f), wire::FrameError::None);
        EXPECT_EQ(f.seat, seat);
        EXPECT_EQ(f.payload, payload);
    }
}

// Permission table: each line pairs a socket role with one frame kind that a user may or may not
// send on it.
TEST(KernelHostWire, EachSocketTakesOnlyItsOwnKinds) {
    EXPECT_TRUE(wire::userMaySend(wire::Role::Unbound, wire::kHello));
    EXPECT_FALSE(wire::userMaySend(wire::Role::Unbound, wire::kCall));
    EXPECT_TRUE(wire::userMaySend(wire::Role::Session, wire::kOpen));
    EXPECT_FALSE(wire::userMaySend(wire::Role::Session, wire::kCall));
    EXPECT_FALSE(wire::userMaySend(wire::Role::Session, wire::kHello));
    EXPECT_FALSE(wire::userMaySend(wire::Role::Session, wire::kReservedPriorityPower));
    // The root power domain is the session's; sleeping and waking the
    // machine control's.
    EXPECT_TRUE(wire::userMaySend(wire::Role::Session, wire::kSystemPower));
    // kSystemPower is accepted for Session but refused for Connection and Control.
    EXPECT_FALSE(wire::userMaySend(wire::Role::Connection, wire::kSystemPower));
    EXPECT_FALSE(wire::userMaySend(wire::Role::Control, wire::kSystemPower));
    EXPECT_TRUE(wire::userMaySend(wire::Role::Control, wire::kSystemSleepWake));
    EXPECT_FALSE(wire::userMaySend(wire::Role::Session, wire::kSystemSleepWake));
    // The registry questions and writes are the session's; the notification
    // port and traps the connection's.
    for (uint16_t k : {wire::kObjectQuery, wire::kIterators, wire::kPropertyWrite}) {
        EXPECT_TRUE(wire::userMaySend(wire::Role::Session, k)) << k;
        EXPECT_FALSE(wire::userMaySend(wire::Role::Connection, k)) << k;
    }
    for (uint16_t k : {wire::kSetNotificationPort, wire::kTrap}) {
        EXPECT_TRUE(wire::userMaySend(wire::Role::Connection, k)) << k;
        EXPECT_FALSE(wire::userMaySend(wire::Role::Session, k)) << k;
    }
    EXPECT_TRUE(wire::userMaySend(wire::Role::Connection, wire::kMap));
    EXPECT_FALSE(wire::userMaySend(wire::Role::Connection, wire::kPlug));
    // A Port socket only carries records toward the user, so a user may not send a record on it.
    EXPECT_FALSE(wire::userMaySend(wire::Role::Port, wire::kRecord));
    EXPECT_TRUE(wire::userMaySend(wire::Role::Control, wire::kUnplug));
    EXPECT_FALSE(wire::userMaySend(wire::Role::Control, wire::kCall));
}

// Builds a chain of depth arrays, each nested in the one before it. For example, depth 3 gives
// top, then inner1 inside it, then inner2 inside that. Each inner array is released right after it
// is appended because the parent retains it. The caller owns only the returned top.
CFTypeRef nested(int depth) {
    CFMutableArrayRef top = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
    CFMutableArrayRef at = top;
    for (int i = 1; i < depth; ++i) {
        CFMutableArrayRef inner = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
        CFArrayAppendValue(at, inner);
        CFRelease(inner);
        at = inner;
    }
    return top;
}

TEST(KernelHostWire, PropertyTreesRoundTripWithinTheirBounds) {
    CFMutableDictionaryRef d = CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                                         &kCFTypeDictionaryValueCallBacks);
    const int64_t rate = 48000;
    CFNumberRef n = CFNumberCreate(nullptr, kCFNumberSInt64Type, &rate);
    const UInt8 bytes[] = {1, 2, 3};
    CFDataRef data = CFDataCreate(nullptr, bytes, 3);
    CFDictionarySetValue(d, CFSTR("deviceUID"), CFSTR("HX-UID-1"));
    CFDictionarySetValue(d, CFSTR("Rate"), n);
    CFDictionarySetValue(d, CFSTR("Blob"), data);
    CFDictionarySetValue(d, CFSTR("On"), kCFBooleanTrue);
    // Fifteen arrays under the dictionary make 16 levels, which the round trip must still accept.
    CFTypeRef deep = nested(15); // with the dictionary, depth 16
    CFDictionarySetValue(d, CFSTR("Deep"), deep);
    wire::Writer w;
    ASSERT_TRUE(w.tree(d));
    wire::Reader r(w.data());
    CFTypeRef back = nullptr;
    ASSERT_TRUE(r.tree(&back));
    // The reader must consume exactly the bytes the writer produced, with nothing left over.
    EXPECT_TRUE(r.atEnd());
    // CFEqual compares deeply, so the string, number, data, boolean and nested arrays must all
    // come back equal.
    EXPECT_TRUE(CFEqual(back, d));
    CFRelease(back);

    // One level deeper is refused both ways.
    CFTypeRef tooDeep = nested(17);
    wire::Writer w2;
    // A refused tree must leave the writer's buffer empty, not holding a partial encoding.
    EXPECT_FALSE(w2.tree(tooDeep));
    EXPECT_TRUE(w2.data().empty());
    std::vector<uint8_t> raw;
    // These bytes are built by hand because the writer would refuse this depth, so only the
    // reader's own depth check is exercised here.
    for (int i = 0; i < 17; ++i)
        raw.insert(raw.end(), {5, 1, 0, 0, 0});
    raw.insert(raw.end(), {5, 0, 0, 0, 0});
    wire::Reader r2(raw);
    EXPECT_FALSE(r2.tree(&back));

    // Counts larger than what follows, bad booleans, unknown tags, strings
    // over 1,024 bytes.
    const std::vector<std::vector<uint8_t>> bad = {
        {6, 0xFF, 0xFF, 0xFF, 0x7F},
        {5, 2, 0, 0, 0, 4, 1},
        {4, 2},
        {9},
        {1, 0x01, 0x04, 0, 0},
        {3, 5, 0, 0, 0, 1, 2},
        {1, 3, 0, 0, 0, 'a', 0, 'b'}, // a NUL inside a string
    };
    // Each malformed input on its own must make tree return false.
    for (const auto& b : bad) {
        wire::Reader rb(b);
        EXPECT_FALSE(rb.tree(&back));
    }
    // Both nested trees were created by this test and are released here. The dictionary's own
    // reference to deep goes when d is released last.
    CFRelease(tooDeep);
    CFRelease(deep);
    CFRelease(data);
    CFRelease(n);
    CFRelease(d);
}

TEST(KernelHostWire, CallsAndRepliesKeepTheirLimits) {
    wire::CallRequest c;
    c.selector = 0;
    c.structInput.assign(1548, 3);
    c.structOutputCapacity = 1548;
    c.references = {1, 2};
    wire::CallRequest back;
    // A request with 1548 struct bytes, an equal output capacity and two references survives the
    // round trip.
    ASSERT_TRUE(wire::decodeCall(wire::encodeCall(c), back));
    EXPECT_EQ(back.structInput, c.structInput);
    EXPECT_EQ(back.references, c.references);

    // Starts from a default request, changes one field to a value that decodeCall must refuse, and
    // reports whether decoding failed.
    auto refused = [](auto change) {
        wire::CallRequest x;
        change(x);
        wire::CallRequest y;
        return !wire::decodeCall(wire::encodeCall(x), y);
    };
    EXPECT_TRUE(refused([](wire::CallRequest& x) { x.scalars.assign(17, 0); }));
    EXPECT_TRUE(refused([](wire::CallRequest& x) { x.structInput.assign(4097, 0); }));
    EXPECT_TRUE(refused([](wire::CallRequest& x) { x.structOutputCapacity = 4097; }));
    EXPECT_TRUE(refused([](wire::CallRequest& x) { x.scalarOutputCapacity = 17; }));
    EXPECT_TRUE(refused([](wire::CallRequest& x) { x.references.assign(9, 0); }));
    // One byte after a complete call must fail the decode, so decodeCall needs the buffer to end
    // exactly where the call does.
    auto trailing = wire::encodeCall(c);
    trailing.push_back(0);
    EXPECT_FALSE(wire::decodeCall(trailing, back));

    wire::CallReply reply;
    reply.structOutput.assign(1540, 9);
    wire::CallReply got;
    // The reply is checked against request c, whose structOutputCapacity is 1548, so 1540 output
    // bytes fit and 1549 do not.
    ASSERT_TRUE(wire::decodeCallReply(wire::encodeCallReply(reply), c, got));
    EXPECT_EQ(got.structOutput.size(), 1540u);
    reply.structOutput.assign(1549, 9); // more than the caller made room for
    EXPECT_FALSE(wire::decodeCallReply(wire::encodeCallReply(reply), c, got));
}

TEST(KernelHostWire, RecordsNameAServiceExactlyWhenTheyShould) {
    hx::iokit::NotificationRecord r;
    r.kind = hx::iokit::NotificationRecord::Interest;
    r.tag = 77;
    r.messageType = 0xE0000130;
    r.argument.assign(36, 0xFF);
    hx::iokit::NotificationRecord back;
    ASSERT_TRUE(wire::decodeRecord(wire::encodeRecord(r), back));
    EXPECT_EQ(back.tag, 77u);
    EXPECT_EQ(back.argument.size(), 36u);
    // An Interest record with a nonzero service must not decode.
    r.service = 5; // interest never names one
    EXPECT_FALSE(wire::decodeRecord(wire::encodeRecord(r), back));
    r.kind = hx::iokit::NotificationRecord::Publish;
    // A Publish record is the opposite and needs a service: 5 is accepted and 0 is refused below.
    EXPECT_TRUE(wire::decodeRecord(wire::encodeRecord(r), back));
    r.service = 0;
    EXPECT_FALSE(wire::decodeRecord(wire::encodeRecord(r), back));
    std::vector<uint8_t> unknownKind = wire::encodeRecord(r);
    // Byte 0 carries the record's kind, so 9 falls outside the known kinds.
    unknownKind[0] = 9;
    EXPECT_FALSE(wire::decodeRecord(unknownKind, back));
}

// The receiver takes a frame already there, one that comes only while it
// sleeps, a peer that closed, and a frame carrying a descriptor nobody asked
// for (closed on receipt).
TEST(KernelHostWire, ReceivesFramesEndsAndBadFramesWhetherTheyAreThereOrCome) {
    int sv[2];
    // SOCK_SEQPACKET keeps each frame a single datagram with its boundaries intact, which is what
    // decodeFrame checks the header against.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);
    const std::vector<uint8_t> payload(1548, 3);
    wire::Frame f;

    // The frame is queued before recvFrame is called, so it is already waiting.
    ASSERT_TRUE(wire::sendFrame(sv[1], wire::kCall, 1, payload));
    ASSERT_EQ(wire::recvFrame(sv[0], f), wire::RecvResult::Frame);
    EXPECT_EQ(f.sequence, 1u);
    EXPECT_EQ(f.payload, payload);

    // Sent well after the receiver began to wait: it sleeps and wakes.
    std::thread late([&] {
        // The delay makes it likely that the receiver is already blocked. The expected results
        // hold either way.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        wire::sendFrame(sv[1], wire::kCall, 2, payload);
    });
    // recvFrame must wait for the frame rather than return empty-handed.
    EXPECT_EQ(wire::recvFrame(sv[0], f), wire::RecvResult::Frame);
    late.join();
    EXPECT_EQ(f.sequence, 2u);
    EXPECT_EQ(f.payload, payload);

    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    // The pipe's read end rides along as a passed descriptor. The local copy is closed next, so
    // the received copy is the pipe's only reader.
    ASSERT_TRUE(wire::sendFrame(sv[1], wire::kCall, 3, payload, pipeFds[0]));
    close(pipeFds[0]);
    // A descriptor nobody asked for makes the frame Bad, and the received descriptor is closed.
    EXPECT_EQ(wire::recvFrame(sv[0], f), wire::RecvResult::Bad);
    // The passed copy was closed: the pipe's only reader is gone.
    char byte = 0;
    errno = 0;
    // With SIGPIPE ignored, writing to a pipe with no reader returns -1 and sets EPIPE instead of
    // ending the test process.
    signal(SIGPIPE, SIG_IGN);
    EXPECT_EQ(write(pipeFds[1], &byte, 1), -1);
    EXPECT_EQ(errno, EPIPE);
    close(pipeFds[1]);

    close(sv[1]);
    // Once the peer has closed, recvFrame reports End rather than Bad.
    EXPECT_EQ(wire::recvFrame(sv[0], f), wire::RecvResult::End);
    close(sv[0]);
}

} // namespace
