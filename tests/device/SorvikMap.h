// The first Sorvik generation's channel map as the tests drive it: the
// device object's usage lists as bits, a map of given codes, and a dispatch
// code sent through request 35 on another client's connection.
#pragma once

#include "abi/DriverSM.h"
#include "abi/QN_Dispatch.h"
#include "device/DriverConnection.h"
#include "device/ZrOSXDevice.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>

namespace devicetest {

// Input usage in bits 0..15, output usage in bits 16..31.
inline uint32_t sorvikUsageBits(ZrOSXDevice& d) {
    bool in[16], out[16];
    d.getSorvikUsage(in, out);
    uint32_t bits = 0;
    for (uint32_t k = 0; k < 16; ++k)
        bits |= (in[k] ? 1u << k : 0) | (out[k] ? 1u << (16 + k) : 0);
    return bits;
}

// A channel map with the given input and output codes, the rest unused.
inline QN_Sorvik_ChannelMap sorvikMap(std::initializer_list<int32_t> ins,
                                      std::initializer_list<int32_t> outs) {
    QN_Sorvik_ChannelMap map;
    for (int i = 0; i < 8; ++i)
        map.mEInputMap[i] = map.mEOutputMap[i] = 0xFF;
    std::copy(ins.begin(), ins.end(), map.mEInputMap);
    std::copy(outs.begin(), outs.end(), map.mEOutputMap);
    return map;
}

// A dispatch code through request 35 on a connection, with its data; the
// reply's data back.
inline bool dispatchCode(DriverConnection& c, uint32_t code, const void* data, size_t bytes,
                         void* reply = nullptr, size_t replyBytes = 0) {
    DriverConnection::RecordGuard g(c);
    std::memset(g.record().payload, 0, sizeof g.record().payload);
    std::memcpy(g.record().payload, &code, sizeof code);
    if (data) std::memcpy(g.record().payload + 4, data, bytes);
    if (!c.callDriver(35)) return false;
    if (reply) std::memcpy(reply, g.record().payload + 4, replyBytes);
    return true;
}

} // namespace devicetest
