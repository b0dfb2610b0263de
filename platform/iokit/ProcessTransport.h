// The user end of the cross-process transport (PROTOCOL.md).
#pragma once

#include "platform/iokit/IOKitTransport.h"

#include <functional>
#include <memory>
#include <string>

namespace hx::iokit {

// The environment variable naming the kernel host's socket: a process that
// starts with it set uses the host instead of an in-process kernel.
constexpr const char* kKernelHostVariable = "HX_KERNEL_HOST";

// A transport to the kernel host listening at socketPath. When the host
// cannot be reached, error says why and the transport answers every call
// MACH_SEND_INVALID_DEST, as after a lost host. timePage receives the host's
// time page (-1 when none came); the caller owns it.
//
// When the host goes, every device goes with it: each port hears a
// termination for every service it announced (PROTOCOL.md, Ends). The
// transport then tries the path every second; when a host serves it again,
// it opens a session, makes its ports and subscriptions again and the
// services there arrive anew. newTimePage receives that session's time page
// (the callee owns it).
std::unique_ptr<Transport> makeProcessTransport(const std::string& socketPath, std::string& error,
                                                int* timePage,
                                                std::function<void(int)> newTimePage = {});

// What a process transport's port reader did since it was made: the times
// its thread woke with sockets to read, and the frames and records it read
// from its session's record channel; and the record channels it holds open
// now (zeros for another transport).
struct PortRecordCounts {
    uint64_t wakeUps = 0;
    uint64_t channelFrames = 0;
    uint64_t channelRecords = 0;
    uint64_t channelsOpen = 0;
};
PortRecordCounts portRecordCounts(const Transport& transport);

} // namespace hx::iokit
