// The requests the user-side IOKit calls carry, by connection, in the order
// they were made, while this lives: a test shows which request numbers a
// device object sent (and that nothing else went out).
#pragma once

#include <cstdint>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "abi/QN_Dispatch.h"
#include "platform/iokit/HXIOKit.h"

namespace devicetest {

class RequestLog {
public:
    RequestLog() {
        hx::iokit::setConnectCallObserver([this](const hx::iokit::ConnectCall& c) {
            if (c.selector != 0 || c.structInputSize < sizeof(OSXDispatch)) return;
            OSXDispatch rec;
            std::memcpy(&rec, c.structInput, sizeof rec);
            std::lock_guard<std::mutex> g(mLock);
            mCalls.emplace_back(c.connection, rec.iReq);
            mRecords.emplace_back(c.connection, rec);
        });
    }
    ~RequestLog() { hx::iokit::setConnectCallObserver({}); }
    RequestLog(const RequestLog&) = delete;
    RequestLog& operator=(const RequestLog&) = delete;

    // The request numbers made on this connection.
    std::vector<uint32_t> on(mach_port_t connection) const {
        std::lock_guard<std::mutex> g(mLock);
        std::vector<uint32_t> r;
        for (const auto& [c, req] : mCalls)
            if (c == connection) r.push_back(req);
        return r;
    }
    // The records (as sent) of one request number on this connection.
    std::vector<OSXDispatch> records(mach_port_t connection, uint32_t req) const {
        std::lock_guard<std::mutex> g(mLock);
        std::vector<OSXDispatch> r;
        for (const auto& [c, rec] : mRecords)
            if (c == connection && rec.iReq == req) r.push_back(rec);
        return r;
    }
    // The records of every connection with this request number.
    std::vector<OSXDispatch> records(uint32_t req) const {
        std::lock_guard<std::mutex> g(mLock);
        std::vector<OSXDispatch> r;
        for (const auto& [c, rec] : mRecords)
            if (rec.iReq == req) r.push_back(rec);
        return r;
    }
    std::size_t size() const {
        std::lock_guard<std::mutex> g(mLock);
        return mCalls.size();
    }
    void clear() {
        std::lock_guard<std::mutex> g(mLock);
        mCalls.clear();
        mRecords.clear();
    }

private:
    mutable std::mutex mLock;
    std::vector<std::pair<mach_port_t, uint32_t>> mCalls;
    std::vector<std::pair<mach_port_t, OSXDispatch>> mRecords;
};

} // namespace devicetest
