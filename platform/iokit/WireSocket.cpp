// Frames over SOCK_SEQPACKET sockets, with descriptor passing.
#include "platform/iokit/WireSocket.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace hx::iokit::wire {

namespace {

// Closes every descriptor a message carried.
void closePassed(msghdr& msg) {
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        // The descriptor count is the control message's data length in ints: with two descriptors
        // cmsg_len is CMSG_LEN(2 * sizeof(int)), so n is 2.
        const size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < n; ++i) {
            int fd = -1;
            // Copied out with memcpy because CMSG_DATA need not be aligned for an int.
            std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
            ::close(fd);
        }
    }
}

} // namespace

bool sendFrame(int socket, uint16_t kind, uint32_t sequence, const std::vector<uint8_t>& payload,
               int fd, uint32_t seat) {
    std::vector<uint8_t> bytes = encodeFrame(kind, sequence, payload, seat);
    iovec iov{bytes.data(), bytes.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    // Room for exactly one descriptor; it is attached only when fd is set, so a frame without one
    // sends no control data.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    if (fd >= 0) {
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    }
    for (;;) {
        const ssize_t n = ::sendmsg(socket, &msg, MSG_NOSIGNAL);
        // A send shorter than the whole frame counts as failure, since a SOCK_SEQPACKET datagram
        // must arrive as one frame.
        if (n == ssize_t(bytes.size())) return true;
        // Only an interrupted send is retried; any other error returns false.
        if (n < 0 && errno == EINTR) continue;
        return false;
    }
}

RecvResult recvFrame(int socket, Frame& frame, int* fd) {
    if (fd) *fd = -1;
    // One byte more than the largest frame, so an oversize datagram shows.
    thread_local std::vector<uint8_t> buffer(kHeaderSize + kMaxPayload + 1);
    iovec iov{buffer.data(), buffer.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    // Room for eight descriptors, more than a frame may carry, so extra ones can arrive, be
    // counted and then closed by closePassed.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 8)];
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = -1;
    bool taken = false; // a frame, an end or an error
    while (!taken) {
        n = ::recvmsg(socket, &msg, MSG_CMSG_CLOEXEC);
        taken = n >= 0 || errno != EINTR;
    }
    if (n == 0) return RecvResult::End;
    // A reset connection is reported like an orderly close.
    if (n < 0) return errno == ECONNRESET ? RecvResult::End : RecvResult::Bad;
    int passed = -1;
    int count = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
            count += int((c->cmsg_len - CMSG_LEN(0)) / sizeof(int));
            // Only the first descriptor of the last SCM_RIGHTS message is kept, and it is used
            // only when count is exactly 1.
            std::memcpy(&passed, CMSG_DATA(c), sizeof passed);
        }
    }
    // Example: with fd set and two descriptors arriving, count 2 exceeds 1, so the frame is Bad
    // and both descriptors are closed.
    const bool badFds = (msg.msg_flags & MSG_CTRUNC) || count > (fd ? 1 : 0);
    if (badFds || (msg.msg_flags & MSG_TRUNC) ||
        decodeFrame(buffer.data(), size_t(n), frame) != FrameError::None) {
        closePassed(msg);
        return RecvResult::Bad;
    }
    if (fd && count == 1) *fd = passed;
    return RecvResult::Frame;
}

int connectTo(const std::string& path) {
    sockaddr_un addr{};
    // The path must fit in sun_path with its terminating NUL, so a path of exactly sizeof sun_path
    // characters is refused.
    if (path.size() >= sizeof addr.sun_path) return -1;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int s = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

} // namespace hx::iokit::wire
