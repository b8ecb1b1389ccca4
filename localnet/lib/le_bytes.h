// Little-endian writers and a bounds-checked reader for localnet's binary
// codecs (key server, downloader).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace localnet::le {

using Bytes = std::vector<uint8_t>;

inline void put(Bytes &b, uint64_t v, int n) {
    for (int i = 0; i < n; i++) {
        b.push_back((uint8_t)(v >> (8 * i)));
    }
}
inline void u8(Bytes &b, uint8_t v) {
    put(b, v, 1);
}
inline void u16(Bytes &b, uint16_t v) {
    put(b, v, 2);
}
inline void u32(Bytes &b, uint32_t v) {
    put(b, v, 4);
}
inline void u64(Bytes &b, uint64_t v) {
    put(b, v, 8);
}

inline uint64_t get(const uint8_t *p, int n) {
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; i--) {
        v = (v << 8) | p[i];
    }
    return v;
}

// Reads stop at the end: ok turns false and every later read gives 0.
struct Reader {
    const Bytes &b;
    size_t at = 0;
    bool ok = true;
    uint64_t take(int n) {
        if (!ok || b.size() - at < (size_t)n) {
            ok = false;
            return 0;
        }
        uint64_t v = get(b.data() + at, n);
        at += (size_t)n;
        return v;
    }
    Bytes bytes(size_t n) {
        if (!ok || b.size() - at < n) {
            ok = false;
            return {};
        }
        Bytes out(b.begin() + (long)at, b.begin() + (long)(at + n));
        at += n;
        return out;
    }
    // u32 length (at most max) and the bytes.
    Bytes lenbytes(size_t max) {
        uint32_t n = (uint32_t)take(4);
        if (n > max) {
            ok = false;
            return {};
        }
        return bytes(n);
    }
    size_t left() const { return b.size() - at; }
};

}  // namespace localnet::le
