// What cache_fill stores, for the tests that check it: the gcid of a
// generated content and the storage key localnet's gateway hands out.
#pragma once

#ifndef OPENSSL_SUPPRESS_DEPRECATED
#define OPENSSL_SUPPRESS_DEPRECATED
#endif
#include <openssl/sha.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace cache_fill {

constexpr int32_t kProduct = 210;
constexpr uint32_t kBlock = 256 * 1024;
// Field 5 of the login answer of `localnet mgr`.
inline const uint8_t kStorageKey[16] = {0x53, 0x54, 0x4f, 0x52, 0x41, 0x47, 0x45, 0x2d,
                                        0x4b, 0x45, 0x59, 0x2d, 0x30, 0x30, 0x30, 0x31};

inline std::vector<uint8_t> gcid_of(uint64_t seed) {
    std::string text = "fixture content " + std::to_string(seed);
    std::vector<uint8_t> gcid(SHA_DIGEST_LENGTH);
    SHA1((const unsigned char *)text.data(), text.size(), gcid.data());
    return gcid;
}

inline std::string hex(const std::vector<uint8_t> &b) {
    std::string s;
    char two[3];
    for (uint8_t v : b) {
        snprintf(two, sizeof two, "%02x", v);
        s += two;
    }
    return s;
}

}  // namespace cache_fill
