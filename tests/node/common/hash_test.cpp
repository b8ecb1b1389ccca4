// SHA-1, MD5 and CRC-32 against published vectors and against libcrypto and
// zlib as second implementations.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/crc32.h"
#include "common/md5.h"
#include "common/sha1.h"
#include "common/sha1_transform.h"

namespace {

std::string hex(const uint8_t *p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

const uint8_t *bytes_of(const std::string &s) {
    return (const uint8_t *)s.data();
}

// Our two hashes behind one face, each with its libcrypto counterpart.
struct Hash {
    const char *name;
    const EVP_MD *(*reference)();
    size_t digest_size;
    void (*init)(void *ctx);
    void (*update)(void *ctx, const uint8_t *p, uint32_t n);
    void (*final)(void *ctx, uint8_t *digest);
};

union AnyCtx {
    sha1_ctx sha1;
    MD5_CTX md5;
};

const Hash kHashes[] = {
    {"sha1", EVP_sha1, 20, [](void *c) { sha1_init((sha1_ctx *)c); },
     [](void *c, const uint8_t *p, uint32_t n) { sha1_update((sha1_ctx *)c, p, n); },
     [](void *c, uint8_t *d) { sha1_final((sha1_ctx *)c, d); }},
    {"md5", EVP_md5, 16, [](void *c) { MD5Init((MD5_CTX *)c); },
     [](void *c, const uint8_t *p, uint32_t n) { MD5Update((MD5_CTX *)c, p, n); },
     [](void *c, uint8_t *d) { MD5Final(d, (MD5_CTX *)c); }},
};

const Hash &hash_named(const std::string &name) {
    for (const Hash &h : kHashes) {
        if (name == h.name) {
            return h;
        }
    }
    throw std::invalid_argument(name);
}

std::string final_hex(const Hash &h, AnyCtx *ctx) {
    uint8_t d[20];
    h.final(ctx, d);
    return hex(d, h.digest_size);
}

// Our digest of data fed in pieces of random length (empty ones included).
std::string ours_in_pieces(const Hash &h, const std::vector<uint8_t> &data, std::mt19937 &rng) {
    AnyCtx ctx;
    h.init(&ctx);
    size_t off = 0;
    while (off < data.size()) {
        size_t left = data.size() - off;
        size_t take = std::uniform_int_distribution<size_t>(0, left < 80 ? left : 80)(rng);
        h.update(&ctx, data.data() + off, (uint32_t)take);
        off += take;
    }
    h.update(&ctx, data.data() + off, 0);
    return final_hex(h, &ctx);
}

std::string reference_digest(const Hash &h, const std::vector<uint8_t> &data) {
    uint8_t d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EXPECT_EQ(1, EVP_Digest(data.data(), data.size(), d, &n, h.reference(), nullptr));
    return hex(d, n);
}

TEST(HashVectors, PublishedDigests) {
    struct Case {
        const char *algo;
        std::string message;
        const char *digest;
    };
    const Case cases[] = {
        {"sha1", "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"sha1", "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"sha1", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {"md5", "", "d41d8cd98f00b204e9800998ecf8427e"},
        {"md5", "abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"md5", "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.algo) + " of \"" + c.message + "\"");
        const Hash &h = hash_named(c.algo);
        AnyCtx ctx;
        h.init(&ctx);
        h.update(&ctx, bytes_of(c.message), (uint32_t)c.message.size());
        EXPECT_EQ(c.digest, final_hex(h, &ctx));
    }
}

// Final leaves the context ready for a new message without another init.
TEST(HashVectors, FinalStartsTheNextMessage) {
    const std::vector<uint8_t> abc = {'a', 'b', 'c'};
    for (const Hash &h : kHashes) {
        AnyCtx ctx;
        h.init(&ctx);
        h.update(&ctx, bytes_of("something else"), 14);
        final_hex(h, &ctx);
        h.update(&ctx, abc.data(), 3);
        EXPECT_EQ(reference_digest(h, abc), final_hex(h, &ctx)) << h.name;
    }
}

TEST(HashAgainstLibcrypto, EveryLengthInRandomPieces) {
    std::mt19937 rng(20240611);
    for (size_t len = 0; len <= 300; len++) {
        SCOPED_TRACE("length " + std::to_string(len));
        std::vector<uint8_t> data(len);
        for (uint8_t &b : data) {
            b = (uint8_t)rng();
        }
        for (const Hash &h : kHashes) {
            EXPECT_EQ(reference_digest(h, data), ours_in_pieces(h, data, rng)) << h.name;
        }
    }
}

// Past 512 MiB the message length in bits no longer fits 32 bits: the carry
// into the high word must reach the padding. An odd tail keeps the length
// off a block boundary.
TEST(HashAgainstLibcrypto, LengthBeyond32BitsOfBitCount) {
    std::mt19937 rng(8);
    std::vector<uint8_t> chunk(1 << 20);
    for (uint8_t &b : chunk) {
        b = (uint8_t)rng();
    }
    for (const Hash &h : kHashes) {
        AnyCtx ctx;
        h.init(&ctx);
        EVP_MD_CTX *ref = EVP_MD_CTX_new();
        EVP_DigestInit_ex(ref, h.reference(), nullptr);
        for (int i = 0; i <= 513; i++) {
            uint32_t n = i < 513 ? (uint32_t)chunk.size() : 7;
            h.update(&ctx, chunk.data(), n);
            EVP_DigestUpdate(ref, chunk.data(), n);
        }
        uint8_t want[EVP_MAX_MD_SIZE];
        unsigned int want_len = 0;
        EVP_DigestFinal_ex(ref, want, &want_len);
        EVP_MD_CTX_free(ref);
        EXPECT_EQ(hex(want, want_len), final_hex(h, &ctx)) << h.name;
    }
}

// sha1_update runs the block function the processor allows; the other one
// must give the same state for any state and block (the tests above reach
// only the chosen one).
TEST(Sha1Transform, AcceleratedAndPortableAgree) {
    if (!sha1_ni_usable()) {
        GTEST_SKIP() << "this processor has no SHA extensions";
    }
    std::mt19937 rng(77);
    for (int round = 0; round < 2000; round++) {
        uint32_t h_portable[5], h_ni[5];
        uint8_t block[64 + 1];
        for (uint32_t &w : h_portable) {
            w = rng();
        }
        for (uint8_t &b : block) {
            b = (uint8_t)rng();
        }
        memcpy(h_ni, h_portable, sizeof(h_ni));
        // Odd addresses too: blocks come straight from callers' buffers.
        const uint8_t *at = block + (round & 1);
        sha1_transform_portable(h_portable, at);
        sha1_transform_ni(h_ni, at);
        ASSERT_EQ(0, memcmp(h_portable, h_ni, sizeof(h_ni))) << "round " << round;
    }
}

TEST(Crc32, CheckValue) {
    EXPECT_EQ(0xCBF43926u, crc32_calc(bytes_of("123456789"), 9));
    EXPECT_EQ(0u, crc32_calc(nullptr, 0));
}

// Every length at every alignment, so both the eight-byte path and the
// byte-wise tail are checked.
TEST(Crc32, AgainstZlib) {
    std::mt19937 rng(99);
    std::vector<uint8_t> data(300 + 8);
    for (uint8_t &b : data) {
        b = (uint8_t)rng();
    }
    for (uint32_t align = 0; align < 8; align++) {
        for (uint32_t len = 0; len <= 300; len++) {
            uLong want = crc32(crc32(0L, Z_NULL, 0), data.data() + align, len);
            ASSERT_EQ(want, crc32_calc(data.data() + align, len))
                << "length " << len << " alignment " << align;
        }
    }
}

// Long inputs cut at every kind of point and chained through the running
// value: the folding path takes whole 16-byte blocks of at least 64 bytes,
// the tables the rest.
TEST(Crc32, ChainedPiecesAgainstZlib) {
    std::mt19937 rng(7);
    std::vector<uint8_t> data(70000);
    for (uint8_t &b : data) {
        b = (uint8_t)rng();
    }
    const uint32_t cuts[] = {1, 15, 16, 17, 63, 64, 65, 127, 128, 1000, 4096, 65535};
    uLong want = crc32(crc32(0L, Z_NULL, 0), data.data(), (uInt)data.size());
    for (uint32_t cut : cuts) {
        uint32_t c = 0;
        for (size_t at = 0; at < data.size(); at += cut) {
            uint32_t n = (uint32_t)std::min<size_t>(cut, data.size() - at);
            c = crc32_update(c, data.data() + at, n);
        }
        EXPECT_EQ(want, c) << "pieces of " << cut;
    }
}

// Pieces CRCed on their own, in any order, combine into the whole; an
// operator serves every piece of its length.
TEST(Crc32, CombinedPiecesAgainstZlib) {
    std::mt19937 rng(11);
    std::vector<uint8_t> data(9000);
    for (uint8_t &b : data) {
        b = (uint8_t)rng();
    }
    const uint32_t pieces[] = {1, 7, 64, 1000, 1024, 4500, 9000};
    uLong want = crc32(crc32(0L, Z_NULL, 0), data.data(), (uInt)data.size());
    for (uint32_t piece : pieces) {
        uint32_t op = crc32_concat_op(piece);
        uint32_t c = 0;
        size_t at = 0;
        for (; at + piece <= data.size(); at += piece) {
            c = crc32_concat(c, crc32_calc(data.data() + at, piece), op);
        }
        uint32_t rest = (uint32_t)(data.size() - at);
        c = crc32_concat(c, crc32_calc(data.data() + at, rest), crc32_concat_op(rest));
        EXPECT_EQ(want, c) << "pieces of " << piece;
    }
    // An empty second piece changes nothing; an empty first gives the second.
    EXPECT_EQ(crc32_concat(0xCBF43926u, 0, crc32_concat_op(0)), 0xCBF43926u);
    EXPECT_EQ(crc32_concat(0, 0xCBF43926u, crc32_concat_op(9)), 0xCBF43926u);
}

}  // namespace
