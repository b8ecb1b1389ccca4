// Little-endian writers and a bounds-checked reader for the binary formats
// localnet speaks with u32 length prefixes (peer commands, the hub packet,
// the key server).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace localnet::le {

using Bytes = std::vector<uint8_t>;

inline void put_uint(Bytes &b, uint64_t v, int width) {
    for (int i = 0; i < width; i++) {
        b.push_back((uint8_t)(v >> (8 * i)));
    }
}
inline void put_u8(Bytes &b, uint8_t v) {
    b.push_back(v);
}
inline void put_u16(Bytes &b, uint16_t v) {
    put_uint(b, v, 2);
}
inline void put_u32(Bytes &b, uint32_t v) {
    put_uint(b, v, 4);
}
inline void put_u64(Bytes &b, uint64_t v) {
    put_uint(b, v, 8);
}
// u32 length, then the bytes.
inline void put_bytes(Bytes &b, const void *p, size_t n) {
    put_u32(b, (uint32_t)n);
    const uint8_t *q = (const uint8_t *)p;
    b.insert(b.end(), q, q + n);
}

inline uint64_t get_uint(const uint8_t *p, int width) {
    uint64_t v = 0;
    for (int i = width - 1; i >= 0; i--) {
        v = (v << 8) | p[i];
    }
    return v;
}

// Reads never go past n; a short read clears ok and every later read
// yields zeros or nothing.
struct Reader {
    const uint8_t *p;
    size_t n;
    size_t pos = 0;
    bool ok = true;

    Reader(const uint8_t *data, size_t size) : p(data), n(size) {}
    explicit Reader(const Bytes &b) : p(b.data()), n(b.size()) {}
    // The reader keeps a pointer into the bytes: a temporary would be gone
    // before the first read.
    explicit Reader(Bytes &&) = delete;

    uint64_t take(int width) {
        if (!ok || n - pos < (size_t)width) {
            ok = false;
            return 0;
        }
        uint64_t v = get_uint(p + pos, width);
        pos += (size_t)width;
        return v;
    }
    // Exactly len bytes.
    Bytes bytes(size_t len) {
        if (!ok || n - pos < len) {
            ok = false;
            return {};
        }
        Bytes out(p + pos, p + pos + len);
        pos += len;
        return out;
    }
    // A u32 length (at most max), then the bytes.
    Bytes lenbytes(size_t max = SIZE_MAX) {
        uint32_t len = (uint32_t)take(4);
        if (!ok || len > max) {
            ok = false;
            return {};
        }
        return bytes(len);
    }
    size_t left() const { return n - pos; }
};

}  // namespace localnet::le
