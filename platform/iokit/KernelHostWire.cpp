// Encoders and bounded decoders of the kernel host protocol's frames.
#include "platform/iokit/KernelHostWire.h"

#include "platform/cf/CFArray.h"
#include "platform/cf/CFData.h"
#include "platform/cf/CFDictionary.h"
#include "platform/cf/CFNumber.h"
#include "platform/cf/CFString.h"

#include <cstring>

namespace hx::iokit {

// Returns an empty string for a null string or a failed conversion. The buffer is sized for the
// worst-case UTF-8 length plus one byte for the terminating NUL. The final resize trims the unused
// tail back to the first NUL, so text after an embedded NUL would also be dropped.
std::string utf8Text(CFStringRef s) {
    if (!s) return {};
    const CFIndex n =
        CFStringGetMaximumSizeForEncoding(CFStringGetLength(s), kCFStringEncodingUTF8) + 1;
    std::string out(size_t(n), '\0');
    if (!CFStringGetCString(s, out.data(), n, kCFStringEncodingUTF8)) return {};
    out.resize(std::strlen(out.c_str()));
    return out;
}

} // namespace hx::iokit

namespace hx::iokit::wire {

namespace {

// The one-byte tag that begins each node of an encoded tree. Writer::treeNode writes these values
// and Reader::treeNode reads them, so the two must agree.
enum TreeTag : uint8_t {
    kString = 1,
    kNumber = 2,
    kData = 3,
    kBoolean = 4,
    kArray = 5,
    kDictionary = 6
};

// The kinds decodeFrame accepts. userMaySend also uses it to refuse values that fall inside a
// role's numeric range but are not kinds at all.
bool knownKind(uint16_t k) {
    switch (k) {
    case kHello:
    case kGetMatchingServices:
    case kReleaseObject:
    case kRetainObject:
    case kCopyProperties:
    case kCopyProperty:
    case kSubscribeServices:
    case kSubscribeInterest:
    case kUnsubscribe:
    case kOpen:
    case kPidForTask:
    case kObjectQuery:
    case kIterators:
    case kPropertyWrite:
    case kSubscribeFirst:
    case kSystemPower:
    case kSystemSleepWake:
    case kRegistryPath:
    case kUSBDeviceRequest:
    case kStateChange:
    case kModelFlash:
    case kModelRequests:
    case kCall:
    case kMap:
    case kUnmap:
    case kClose:
    case kSetNotificationPort:
    case kTrap:
    case kRecord:
    case kRecords:
    case kPlug:
    case kUnplug:
    case kStatistics:
    case kFault:
        return true;
    default:
        return false;
    }
}

} // namespace

// Decides which kinds a client may send, by socket role. An unbound socket may send only Hello.
// Session and connection sockets get a range of kinds plus named extras. Port and records sockets
// may send nothing. A role value outside the switch falls through to false.
bool userMaySend(Role role, uint16_t kind) {
    switch (role) {
    case Role::Unbound:
        return kind == kHello;
    case Role::Session:
        return (kind >= kGetMatchingServices && kind <= kSubscribeFirst && knownKind(kind)) ||
               kind == kUSBDeviceRequest;
    case Role::Connection:
        return kind >= kCall && kind <= kTrap && knownKind(kind);
    case Role::Port:
    case Role::Records:
        return false;
    case Role::Control:
        return (kind >= kPlug && kind <= kFault) || kind == kStateChange ||
               kind == kSystemSleepWake || kind == kModelFlash || kind == kModelRequests;
    }
    return false;
}

// The header is five little-endian fields in this order: version, kind, sequence, length and
// reserved. Checks run in a fixed order (Short, Version, TooLarge, Length, Kind), so a frame with
// several faults reports the first one. Both the actual payload size and the declared length are
// held to kMaxPayload. The declared length must then equal the real remainder exactly.
FrameError decodeFrame(const uint8_t* data, size_t size, Frame& out) {
    if (size < kHeaderSize) return FrameError::Short;
    Reader r(data, size);
    uint16_t version = 0, kind = 0;
    uint32_t sequence = 0, length = 0, reserved = 0;
    r.u16(version), r.u16(kind), r.u32(sequence), r.u32(length), r.u32(reserved);
    if (version != kVersion) return FrameError::Version;
    if (size - kHeaderSize > kMaxPayload || length > kMaxPayload) return FrameError::TooLarge;
    if (length != size - kHeaderSize || reserved > kMaxSeatField) return FrameError::Length;
    if (!knownKind(kind)) return FrameError::Kind;
    out.kind = kind;
    out.sequence = sequence;
    // The reserved header field carries the seat, which is already bounded by kMaxSeatField.
    out.seat = reserved;
    out.payload.assign(data + kHeaderSize, data + size);
    return FrameError::None;
}

// Mirrors the header that decodeFrame reads. The length field is the payload size cast to 32 bits,
// and the seat goes into the reserved field.
std::vector<uint8_t> encodeFrame(uint16_t kind, uint32_t sequence,
                                 const std::vector<uint8_t>& payload, uint32_t seat) {
    Writer w;
    w.u16(kVersion);
    w.u16(kind);
    w.u32(sequence);
    w.u32(uint32_t(payload.size()));
    w.u32(seat);
    w.bytes(payload.data(), payload.size());
    return std::move(w.data());
}

// Little-endian, low byte first: 0x1234 is written as 34 12. The same pattern holds for u32 and
// u64.
void Writer::u16(uint16_t v) {
    for (int i = 0; i < 2; ++i)
        mBytes.push_back(uint8_t(v >> (8 * i)));
}
void Writer::u32(uint32_t v) {
    for (int i = 0; i < 4; ++i)
        mBytes.push_back(uint8_t(v >> (8 * i)));
}
void Writer::u64(uint64_t v) {
    for (int i = 0; i < 8; ++i)
        mBytes.push_back(uint8_t(v >> (8 * i)));
}
// Skipped for size zero, so an empty vector's data() pointer is never used.
void Writer::bytes(const void* data, size_t size) {
    if (size)
        mBytes.insert(mBytes.end(), static_cast<const uint8_t*>(data),
                      static_cast<const uint8_t*>(data) + size);
}
// A u32 byte count followed by the raw bytes, with no terminator.
void Writer::string(const std::string& s) {
    u32(uint32_t(s.size()));
    bytes(s.data(), s.size());
}

// One node counter covers the whole tree. On failure the buffer is cut back to its length before
// the call, so a half-written tree never stays behind for the next field.
bool Writer::tree(CFTypeRef value) {
    size_t nodes = 0;
    const size_t mark = mBytes.size();
    if (treeNode(value, 1, nodes)) return true;
    mBytes.resize(mark);
    return false;
}

bool Writer::treeNode(CFTypeRef v, int depth, size_t& nodes) {
    // The node is counted before its type is known, so containers count toward kMaxTreeNodes as
    // well as leaves. A null value fails the whole tree.
    if (!v || depth > kMaxTreeDepth || ++nodes > kMaxTreeNodes) return false;
    const CFTypeID t = CFGetTypeID(v);
    if (t == CFStringGetTypeID()) {
        const std::string s = utf8Text(CFStringRef(v));
        if (s.size() > kMaxTreeString) return false;
        u8(kString);
        string(s);
        return true;
    }
    if (t == CFNumberGetTypeID()) {
        int64_t n = 0;
        // Every number is sent as a signed 64-bit integer, whatever its stored CFNumber type.
        CFNumberGetValue(CFNumberRef(v), kCFNumberSInt64Type, &n);
        u8(kNumber);
        u64(uint64_t(n));
        return true;
    }
    if (t == CFBooleanGetTypeID()) {
        u8(kBoolean);
        u8(CFBooleanGetValue(CFBooleanRef(v)) ? 1 : 0);
        return true;
    }
    if (t == CFDataGetTypeID()) {
        const CFIndex n = CFDataGetLength(CFDataRef(v));
        // A data value is refused when it alone exceeds kMaxPayload.
        if (size_t(n) > kMaxPayload) return false;
        u8(kData);
        u32(uint32_t(n));
        bytes(CFDataGetBytePtr(CFDataRef(v)), size_t(n));
        return true;
    }
    if (t == CFArrayGetTypeID()) {
        const CFIndex n = CFArrayGetCount(CFArrayRef(v));
        u8(kArray);
        // The element count is written before the children. If a child fails, tree() removes the
        // count along with everything else.
        u32(uint32_t(n));
        for (CFIndex i = 0; i < n; ++i)
            if (!treeNode(CFArrayGetValueAtIndex(CFArrayRef(v), i), depth + 1, nodes)) return false;
        return true;
    }
    if (t == CFDictionaryGetTypeID()) {
        const CFIndex n = CFDictionaryGetCount(CFDictionaryRef(v));
        std::vector<const void*> keys(static_cast<size_t>(n)), values(static_cast<size_t>(n));
        CFDictionaryGetKeysAndValues(CFDictionaryRef(v), keys.data(), values.data());
        u8(kDictionary);
        u32(uint32_t(n));
        for (CFIndex i = 0; i < n; ++i) {
            // Only string keys are allowed. A key is written as a plain length-prefixed string
            // with no tag, followed by its value's node.
            if (CFGetTypeID(keys[size_t(i)]) != CFStringGetTypeID()) return false;
            const std::string k = utf8Text(CFStringRef(keys[size_t(i)]));
            if (k.size() > kMaxTreeString) return false;
            string(k);
            if (!treeNode(values[size_t(i)], depth + 1, nodes)) return false;
        }
        return true;
    }
    return false;
}

bool Reader::bytes(void* out, size_t size) {
    // Comparing against mSize - mPos cannot wrap as long as mPos never exceeds mSize. mPos + size
    // could overflow for a huge size.
    if (size > mSize - mPos) return false;
    if (size) std::memcpy(out, mData + mPos, size);
    mPos += size;
    return true;
}
bool Reader::u8(uint8_t& v) {
    return bytes(&v, 1);
}
bool Reader::u16(uint16_t& v) {
    uint8_t b[2];
    if (!bytes(b, 2)) return false;
    v = uint16_t(b[0] | b[1] << 8);
    return true;
}
bool Reader::u32(uint32_t& v) {
    uint8_t b[4];
    if (!bytes(b, 4)) return false;
    v = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    return true;
}
bool Reader::u64(uint64_t& v) {
    uint32_t lo = 0, hi = 0;
    if (!u32(lo) || !u32(hi)) return false;
    // Low word first, matching Writer::u64's byte order.
    v = uint64_t(hi) << 32 | lo;
    return true;
}
bool Reader::string(std::string& s, size_t limit) {
    uint32_t n = 0;
    // Both the caller's limit and the bytes remaining are checked before memchr, so the scan never
    // reads past the buffer.
    if (!u32(n) || n > limit || n > remaining()) return false;
    // The kernel's strings are C strings: one holding a NUL is refused, not
    // cut short.
    if (std::memchr(mData + mPos, 0, n)) return false;
    s.assign(reinterpret_cast<const char*>(mData + mPos), n);
    mPos += n;
    return true;
}

// On a false return *value is left null, because failing branches release whatever they built
// before returning.
bool Reader::tree(CFTypeRef* value) {
    size_t nodes = 0;
    *value = nullptr;
    return treeNode(value, 1, nodes);
}

bool Reader::treeNode(CFTypeRef* value, int depth, size_t& nodes) {
    uint8_t tag = 0;
    // Uses the same depth and node limits as the writer. The counter is shared across the whole
    // tree through the reference.
    if (depth > kMaxTreeDepth || ++nodes > kMaxTreeNodes || !u8(tag)) return false;
    switch (tag) {
    case kString: {
        std::string s;
        if (!string(s, kMaxTreeString)) return false;
        // A string that is not UTF-8 is refused rather than read differently.
        *value = CFStringCreateWithBytes(nullptr, reinterpret_cast<const UInt8*>(s.data()),
                                         CFIndex(s.size()), kCFStringEncodingUTF8, false);
        return *value != nullptr;
    }
    case kNumber: {
        uint64_t n = 0;
        if (!u64(n)) return false;
        // The eight bytes are reinterpreted as a signed value, matching how Writer::treeNode sends
        // numbers.
        const int64_t v = int64_t(n);
        *value = CFNumberCreate(nullptr, kCFNumberSInt64Type, &v);
        return true;
    }
    case kBoolean: {
        uint8_t b = 0;
        // Only 0 or 1 is accepted, so each boolean has a single encoding.
        if (!u8(b) || b > 1) return false;
        *value = CFRetain(b ? kCFBooleanTrue : kCFBooleanFalse);
        return true;
    }
    case kData: {
        uint32_t n = 0;
        // A data node is bounded only by the bytes left in the payload.
        if (!u32(n) || n > remaining()) return false;
        *value = CFDataCreate(nullptr, mData + mPos, CFIndex(n));
        mPos += n;
        return true;
    }
    case kArray: {
        uint32_t n = 0;
        if (!u32(n) || n > remaining()) return false; // every element takes a byte at least
        CFMutableArrayRef a = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
        for (uint32_t i = 0; i < n; ++i) {
            CFTypeRef e = nullptr;
            if (!treeNode(&e, depth + 1, nodes)) {
                if (e) CFRelease(e);
                CFRelease(a);
                return false;
            }
            CFArrayAppendValue(a, e);
            // The array keeps its own reference through kCFTypeArrayCallBacks, so the one created
            // by treeNode is released here.
            CFRelease(e);
        }
        *value = a;
        return true;
    }
    case kDictionary: {
        uint32_t n = 0;
        // As with arrays, the entry count cannot exceed the bytes left, so a forged count fails
        // before any large loop runs.
        if (!u32(n) || n > remaining()) return false;
        CFMutableDictionaryRef d = CFDictionaryCreateMutable(
            nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
        for (uint32_t i = 0; i < n; ++i) {
            std::string k;
            CFTypeRef e = nullptr;
            CFStringRef key = nullptr;
            // If reading the key fails, or its bytes are not UTF-8, key stays null and the whole
            // dictionary is refused.
            if (string(k, kMaxTreeString))
                key = CFStringCreateWithBytes(nullptr, reinterpret_cast<const UInt8*>(k.data()),
                                              CFIndex(k.size()), kCFStringEncodingUTF8, false);
            if (!key || !treeNode(&e, depth + 1, nodes)) {
                if (key) CFRelease(key);
                if (e) CFRelease(e);
                CFRelease(d);
                return false;
            }
            // A repeated key replaces the earlier value, so the last occurrence wins.
            CFDictionarySetValue(d, key, e);
            CFRelease(key);
            CFRelease(e);
        }
        *value = d;
        return true;
    }
    default:
        return false;
    }
}

// Field order: selector, scalar count and scalars, struct size and bytes, the two output
// capacities, wake port, reference count and references. checkCall reads the fields in this same
// order.
std::vector<uint8_t> encodeCall(const CallRequest& c) {
    Writer w;
    w.u32(c.selector);
    w.u32(uint32_t(c.scalars.size()));
    for (uint64_t s : c.scalars)
        w.u64(s);
    w.u32(uint32_t(c.structInput.size()));
    w.bytes(c.structInput.data(), c.structInput.size());
    w.u32(c.scalarOutputCapacity);
    w.u32(c.structOutputCapacity);
    w.u32(c.wakePort);
    w.u32(uint32_t(c.references.size()));
    for (uint64_t r : c.references)
        w.u64(r);
    return std::move(w.data());
}

// Collapses Malformed and OverLimit into a single false.
bool decodeCall(const std::vector<uint8_t>& payload, CallRequest& out) {
    return checkCall(payload, out) == CallCheck::Ok;
}

// OverLimit means a count or capacity exceeded its limit. Malformed means the payload was
// truncated or had trailing bytes. Each count is checked before its resize, so a count of
// 0xFFFFFFFF scalars returns OverLimit without allocating anything.
CallCheck checkCall(const std::vector<uint8_t>& payload, CallRequest& out) {
    Reader r(payload);
    uint32_t n = 0;
    if (!r.u32(out.selector) || !r.u32(n)) return CallCheck::Malformed;
    if (n > kMaxScalars) return CallCheck::OverLimit;
    out.scalars.resize(n);
    for (auto& s : out.scalars)
        if (!r.u64(s)) return CallCheck::Malformed;
    if (!r.u32(n)) return CallCheck::Malformed;
    if (n > kMaxStruct) return CallCheck::OverLimit;
    out.structInput.resize(n);
    if (!r.bytes(out.structInput.data(), n)) return CallCheck::Malformed;
    if (!r.u32(out.scalarOutputCapacity) || !r.u32(out.structOutputCapacity))
        return CallCheck::Malformed;
    if (out.scalarOutputCapacity > kMaxScalars || out.structOutputCapacity > kMaxStruct)
        return CallCheck::OverLimit;
    if (!r.u32(out.wakePort) || !r.u32(n)) return CallCheck::Malformed;
    if (n > kMaxReferences) return CallCheck::OverLimit;
    out.references.resize(n);
    for (auto& x : out.references)
        if (!r.u64(x)) return CallCheck::Malformed;
    // Trailing bytes after the last reference make the request Malformed.
    return r.atEnd() ? CallCheck::Ok : CallCheck::Malformed;
}

std::vector<uint8_t> encodeCallReply(const CallReply& c) {
    Writer w;
    // The signed result is sent as its 32-bit pattern, and decodeCallReply casts it back.
    w.u32(uint32_t(c.result));
    w.u32(uint32_t(c.scalars.size()));
    for (uint64_t s : c.scalars)
        w.u64(s);
    w.u32(uint32_t(c.structOutput.size()));
    w.bytes(c.structOutput.data(), c.structOutput.size());
    return std::move(w.data());
}

// The reply is bounded by the request it answers. With scalarOutputCapacity 2, a reply carrying 3
// scalars is refused before they are read.
bool decodeCallReply(const std::vector<uint8_t>& payload, const CallRequest& request,
                     CallReply& out) {
    Reader r(payload);
    uint32_t result = 0, n = 0;
    if (!r.u32(result) || !r.u32(n) || n > request.scalarOutputCapacity) return false;
    out.result = int32_t(result);
    out.scalars.resize(n);
    for (auto& s : out.scalars)
        if (!r.u64(s)) return false;
    if (!r.u32(n) || n > request.structOutputCapacity) return false;
    out.structOutput.resize(n);
    return r.bytes(out.structOutput.data(), n) && r.atEnd();
}

// Layout: a kind byte, then tag, service and messageType, then a length-prefixed argument.
std::vector<uint8_t> encodeRecord(const NotificationRecord& rec) {
    Writer w;
    w.u8(rec.kind);
    w.u32(rec.tag);
    w.u32(rec.service);
    w.u32(rec.messageType);
    w.u32(uint32_t(rec.argument.size()));
    w.bytes(rec.argument.data(), rec.argument.size());
    return std::move(w.data());
}

bool decodeRecord(const std::vector<uint8_t>& payload, NotificationRecord& out) {
    Reader r(payload);
    uint8_t kind = 0;
    uint32_t n = 0;
    // Accepts only kinds in the Publish..FirstMatch range of NotificationRecord's values.
    if (!r.u8(kind) || kind < NotificationRecord::Publish || kind > NotificationRecord::FirstMatch)
        return false;
    out.kind = NotificationRecord::Kind(kind);
    if (!r.u32(out.tag) || !r.u32(out.service) || !r.u32(out.messageType) || !r.u32(n) ||
        n > kMaxStruct)
        return false;
    // Publish, terminate and the first kinds name a service; interest never does.
    if ((out.kind == NotificationRecord::Interest) != (out.service == 0)) return false;
    out.argument.resize(n);
    return r.bytes(out.argument.data(), n) && r.atEnd();
}

// Appends one entry to payload: port, number, then the encoded record with a u32 length prefix. It
// writes no count, yet decodeRecords expects the payload to begin with one.
void appendRoutedRecord(std::vector<uint8_t>& payload, uint32_t port, uint32_t number,
                        const NotificationRecord& record) {
    Writer w;
    w.u32(port);
    w.u32(number);
    const std::vector<uint8_t> bytes = encodeRecord(record);
    w.u32(uint32_t(bytes.size()));
    w.bytes(bytes.data(), bytes.size());
    payload.insert(payload.end(), w.data().begin(), w.data().end());
}

// A zero count is refused. Each entry's length is bounded by the bytes left, and the scratch
// buffer is reused across entries. Entries are appended to out without clearing it first, so after
// a failure the entries decoded so far remain in out.
bool decodeRecords(const std::vector<uint8_t>& payload, std::vector<RoutedRecord>& out) {
    Reader r(payload);
    uint32_t count = 0;
    if (!r.u32(count) || count == 0) return false;
    std::vector<uint8_t> bytes;
    for (uint32_t i = 0; i < count; ++i) {
        RoutedRecord routed;
        uint32_t n = 0;
        if (!r.u32(routed.port) || !r.u32(routed.number) || !r.u32(n) || n > r.remaining())
            return false;
        bytes.resize(n);
        if (!r.bytes(bytes.data(), n) || !decodeRecord(bytes, routed.record)) return false;
        out.push_back(std::move(routed));
    }
    // Bytes left over after the last entry make the whole payload fail.
    return r.atEnd();
}

} // namespace hx::iokit::wire
