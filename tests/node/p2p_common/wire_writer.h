// Hand-written little-endian bytes for the codec tests, independent of the
// codec's own writer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace p2p_test {

// Appends integers least significant byte first by shifting, whatever the host order, as well as
// raw text, text prefixed with its u32 length, and runs of zeros. Each appender returns the Wire
// so calls chain. frame() writes the version, then the body length plus one for the type byte,
// then the type, then a copy of the body. For example, a 3-byte body gives a 12-byte frame whose
// length field is 4.
struct Wire {
    std::vector<uint8_t> b;
    Wire &u8(uint8_t v) {
        b.push_back(v);
        return *this;
    }
    Wire &u32(uint32_t v) {
        for (int i = 0; i < 4; i++)
            b.push_back((uint8_t)(v >> (8 * i)));
        return *this;
    }
    Wire &u64(uint64_t v) {
        for (int i = 0; i < 8; i++)
            b.push_back((uint8_t)(v >> (8 * i)));
        return *this;
    }
    Wire &raw(const std::string &s) {
        b.insert(b.end(), s.begin(), s.end());
        return *this;
    }
    Wire &bytes(const std::string &s) { return u32((uint32_t)s.size()).raw(s); }
    Wire &zeros(size_t n) {
        b.insert(b.end(), n, 0);
        return *this;
    }
    // The frame around this body.
    std::vector<uint8_t> frame(uint32_t version, uint8_t type) const {
        Wire f;
        f.u32(version).u32((uint32_t)b.size() + 1).u8(type);
        f.b.insert(f.b.end(), b.begin(), b.end());
        return f.b;
    }
};

}  // namespace p2p_test
