/*
 * The client end of the machine-control socket. connect opens the socket and sends a Hello naming
 * the Control role, and keeps the descriptor only if the reply carries KERN_SUCCESS. Every other
 * call goes through request, which holds the lock, sends one frame with the next sequence number
 * and waits for the reply. The reply must have the same kind and sequence, and the u32 result is
 * read from its start. Any send, receive or format failure becomes MACH_SEND_INVALID_DEST. The
 * public calls only build payloads and, for text, flash and request counts, parse what follows the
 * result.
 */
#include "platform/iokit/MachineControlClient.h"

#include "platform/iokit/WireSocket.h"

#include <unistd.h>

namespace hx::iokit {

namespace {

// The result is the payload's first u32; a payload shorter than four bytes fails.
bool readResult(const wire::Frame& f, uint32_t& result) {
    wire::Reader r(f.payload);
    return r.u32(result);
}

} // namespace

MachineControlClient::~MachineControlClient() {
    if (mFd >= 0) ::close(mFd);
}

bool MachineControlClient::connect(const std::string& socketPath) {
    std::lock_guard<std::mutex> g(mLock);
    // When already connected, the existing socket is kept and no second Hello is sent.
    if (mFd >= 0) return true;
    mFd = wire::connectTo(socketPath);
    if (mFd < 0) return false;
    wire::Writer w;
    w.u8(uint8_t(wire::Role::Control));
    wire::Frame reply;
    uint32_t result = 1;
    // On any failure the socket is closed and mFd reset to -1, so a later connect starts fresh.
    if (!wire::sendFrame(mFd, wire::kHello, ++mSequence, w.data()) ||
        wire::recvFrame(mFd, reply) != wire::RecvResult::Frame || reply.kind != wire::kHello ||
        !readResult(reply, result) || result != KERN_SUCCESS) {
        ::close(mFd);
        mFd = -1;
        return false;
    }
    return true;
}

IOReturn MachineControlClient::request(uint16_t kind, const std::vector<uint8_t>& payload,
                                       std::vector<uint8_t>* rest) {
    std::lock_guard<std::mutex> g(mLock);
    if (mFd < 0) return MACH_SEND_INVALID_DEST;
    const uint32_t sequence = ++mSequence;
    wire::Frame reply;
    uint32_t result = 0;
    // The lock keeps one request and its reply paired. A reply of another kind or sequence is
    // treated as unreachable rather than matched later.
    if (!wire::sendFrame(mFd, kind, sequence, payload) ||
        wire::recvFrame(mFd, reply) != wire::RecvResult::Frame || reply.kind != kind ||
        reply.sequence != sequence)
        return MACH_SEND_INVALID_DEST;
    wire::Reader r(reply.payload);
    if (!r.u32(result)) return MACH_SEND_INVALID_DEST;
    // The u32 read has succeeded, so the payload has at least four bytes and begin() + 4 stays
    // inside it.
    if (rest) rest->assign(reply.payload.begin() + 4, reply.payload.end());
    return IOReturn(result);
}

IOReturn MachineControlClient::requestText(uint16_t kind, const std::vector<uint8_t>& payload,
                                           std::string* text) {
    std::vector<uint8_t> rest;
    const IOReturn result = request(kind, payload, text ? &rest : nullptr);
    // A host error other than MACH_SEND_INVALID_DEST still has its text after the result parsed.
    if (result == MACH_SEND_INVALID_DEST || !text) return result;
    wire::Reader r(rest);
    if (!r.string(*text, wire::kMaxPayload)) return MACH_SEND_INVALID_DEST;
    return result;
}

IOReturn MachineControlClient::plug() {
    return request(wire::kPlug, {}, nullptr);
}
IOReturn MachineControlClient::unplug() {
    return request(wire::kUnplug, {}, nullptr);
}
IOReturn MachineControlClient::statistics(std::string& text) {
    return requestText(wire::kStatistics, {}, &text);
}

IOReturn MachineControlClient::fault(const std::string& name, uint64_t value) {
    wire::Writer w;
    w.string(name);
    w.u64(value);
    return request(wire::kFault, w.data(), nullptr);
}

IOReturn MachineControlClient::stateChange(uint32_t code) {
    wire::Writer w;
    w.u32(code);
    return request(wire::kStateChange, w.data(), nullptr);
}

IOReturn MachineControlClient::systemSleep() {
    return systemPowerMessage(wire::kMachineSleep);
}

IOReturn MachineControlClient::systemWake() {
    return systemPowerMessage(wire::kMachineWake);
}

IOReturn MachineControlClient::systemPowerMessage(uint32_t type) {
    wire::Writer w;
    w.u32(type);
    return request(wire::kSystemSleepWake, w.data(), nullptr);
}

IOReturn MachineControlClient::modelFlash(uint32_t offset, uint32_t length,
                                          std::vector<uint8_t>& bytes) {
    bytes.clear();
    wire::Writer w;
    w.u32(offset);
    w.u32(length);
    std::vector<uint8_t> rest;
    const IOReturn result = request(wire::kModelFlash, w.data(), &rest);
    if (result == MACH_SEND_INVALID_DEST) return result;
    wire::Reader r(rest);
    uint32_t size = 0;
    // The reply holds a u32 length and then exactly that many bytes. For example, a length of 4
    // with 6 bytes remaining is rejected.
    if (!r.u32(size) || size != r.remaining()) return MACH_SEND_INVALID_DEST;
    bytes.resize(size);
    if (!r.bytes(bytes.data(), size)) return MACH_SEND_INVALID_DEST;
    return result;
}

IOReturn MachineControlClient::modelRequests(std::vector<ModelRequestCount>& counts) {
    counts.clear();
    std::vector<uint8_t> rest;
    const IOReturn result = request(wire::kModelRequests, {}, &rest);
    if (result == MACH_SEND_INVALID_DEST) return result;
    wire::Reader r(rest);
    uint32_t n = 0;
    // Each entry is a u8 type, a u8 request and a u64 count, 10 bytes in all, so 3 entries need
    // exactly 30 bytes. The 64-bit product cannot wrap.
    if (!r.u32(n) || uint64_t(n) * 10 != r.remaining()) return MACH_SEND_INVALID_DEST;
    counts.resize(n);
    for (ModelRequestCount& c : counts)
        if (!r.u8(c.requestType) || !r.u8(c.request) || !r.u64(c.count))
            return MACH_SEND_INVALID_DEST;
    return result;
}

} // namespace hx::iokit
