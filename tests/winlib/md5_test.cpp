/*
 * Tests the in-memory MD5 code in two ways: the one-shot md5_digest against the RFC 1321 vectors
 * and OpenSSL, and the stepwise md5_init, md5_update and md5_finish sequence. The stepwise
 * sequence must give the same digest whether the bytes arrive at once or in uneven pieces. The
 * tests also pin down that md5_digest writes nothing for a null or empty input.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <string>

#include "crypto/hex.h"
#include "crypto/md5.h"

namespace kq {
namespace {

std::string digest_hex(const std::string &s) {
    uint8_t out[16] = {};
    md5_digest(reinterpret_cast<const uint8_t *>(s.data()), s.size(), out);
    return hex_encode(std::string_view(reinterpret_cast<char *>(out), 16));
}

std::string reference_hex(const std::string &s) {
    uint8_t out[16];
    unsigned len = 0;
    EVP_Digest(s.data(), s.size(), out, &len, EVP_md5(), nullptr);
    return hex_encode(std::string_view(reinterpret_cast<char *>(out), len));
}

TEST(Md5, Rfc1321Suite) {
    struct row {
        std::string text, digest;
    };
    const row rows[] = {
        {"a", "0CC175B9C0F1B6A831C399E269772661"},
        {"abc", "900150983CD24FB0D6963F7D28E17F72"},
        {"message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
        {"abcdefghijklmnopqrstuvwxyz", "C3FCD3D76192E4007DFB496CCA67E13B"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "D174AB98D277D9F5A5611C2C9F419D9F"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57EDF4A22BE3C955AC49DA2E2107B67A"},
    };
    for (const row &r : rows) {
        EXPECT_EQ(digest_hex(r.text), r.digest) << r.text;
    }
}

TEST(Md5, EmptyInputLeavesOutputAlone) {
    uint8_t out[16];
    std::fill(std::begin(out), std::end(out), 0xAA);
    // Both a null pointer with a nonzero length and a real pointer with zero length count as
    // empty, and the 0xAA fill in the first and last bytes shows that the output was left
    // untouched.
    md5_digest(nullptr, 5, out);
    md5_digest(reinterpret_cast<const uint8_t *>("x"), 0, out);
    EXPECT_EQ(out[0], 0xAA);
    EXPECT_EQ(out[15], 0xAA);
    // Stepwise hashing of nothing still gives the digest of the empty text.
    md5_context ctx;
    md5_init(&ctx);
    md5_finish(&ctx, out);
    EXPECT_EQ(hex_encode(std::string_view(reinterpret_cast<char *>(out), 16)),
              "D41D8CD98F00B204E9800998ECF8427E");
}

TEST(Md5, MatchesLibcryptoAcrossBlockEdges) {
    std::mt19937 rng(3);
    // Lengths sit around the 64-byte MD5 block. At 55 the 0x80 byte and 8-byte length still fit in
    // the last block, while 56 to 63 force an extra block for padding. Lengths 119, 120 and 128
    // repeat that edge one block later.
    for (size_t len : {55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 128u, 1000u, 4099u}) {
        std::string s(len, '\0');
        for (char &c : s) {
            c = static_cast<char>(rng());
        }
        EXPECT_EQ(digest_hex(s), reference_hex(s)) << len;
        // The same bytes fed in uneven steps.
        md5_context ctx;
        md5_init(&ctx);
        for (size_t at = 0; at < len;) {
            // Steps run from 0 to 69 bytes, so the loop feeds empty updates as well as updates
            // that cross a 64-byte boundary.
            size_t step = std::min<size_t>(rng() % 70, len - at);
            md5_update(&ctx, reinterpret_cast<const uint8_t *>(s.data()) + at, step);
            at += step;
        }
        uint8_t out[16];
        md5_finish(&ctx, out);
        EXPECT_EQ(hex_encode(std::string_view(reinterpret_cast<char *>(out), 16)), reference_hex(s))
            << len;
    }
}

}  // namespace
}  // namespace kq
