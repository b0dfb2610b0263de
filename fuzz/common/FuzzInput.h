// Reads a fuzz input front to back: little-endian words and bytes, zeros
// once it runs out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace hxfuzz {

struct Input {
    const uint8_t* p;
    size_t n;
    uint32_t u32() {
        uint32_t v = 0;
        for (int i = 0; i < 4 && n; ++i, ++p, --n)
            v |= uint32_t(*p) << (8 * i);
        return v;
    }
    uint8_t u8() {
        if (!n) return 0;
        --n;
        return *p++;
    }
    uint16_t u16() {
        const uint8_t lo = u8();
        return uint16_t(lo | (u8() << 8));
    }
    // count bytes into out; those past the input's end are zero.
    void bytes(uint8_t* out, size_t count) {
        const size_t k = count < n ? count : n;
        if (k) std::memcpy(out, p, k);
        std::memset(out + k, 0, count - k);
        p += k;
        n -= k;
    }
};

} // namespace hxfuzz
