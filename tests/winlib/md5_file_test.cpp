/*
 * Checks md5_file, which hashes a file named by a Windows path into a 16-byte digest, against
 * OpenSSL's MD5, and checks its return codes for a folder, a missing file and an empty or null
 * path. Tests that need files run inside a ScopedMachineRoot, where C: maps to the host folder
 * drives/c.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <string>

#include "crypto/hex.h"
#include "crypto/md5_file.h"
#include "kqwin32/testing.h"

namespace kq {
namespace {

// Hex-encodes exactly 16 bytes, the MD5 digest size, so the pointer must cover a full digest.
std::string hex16(const uint8_t *bytes) {
    return hex_encode(std::string_view(reinterpret_cast<const char *>(bytes), 16));
}

std::string reference_hex(const std::string &s) {
    uint8_t out[16];
    unsigned len = 0;
    EVP_Digest(s.data(), s.size(), out, &len, EVP_md5(), nullptr);
    return hex16(out);
}

TEST(Md5File, MatchesLibcryptoAroundTheReadBlock) {
    compat::testing::ScopedMachineRoot root;
    std::mt19937 rng(11);
    // Lengths cluster around 1024, the read block named in the test: empty, one byte, one short
    // of, exactly, one past and twice 1024, plus a file many blocks long.
    for (size_t len : {0u, 1u, 1023u, 1024u, 1025u, 2048u, 70000u}) {
        std::string content(len, '\0');
        for (char &c : content) {
            c = static_cast<char>(rng());
        }
        compat::testing::write_file(root.host("drives/c/data.bin"), content);
        uint8_t out[16] = {};
        ASSERT_EQ(md5_file(u"C:\\data.bin", out), md5_file_done) << len;
        EXPECT_EQ(hex16(out), reference_hex(content)) << len;
    }
}

TEST(Md5File, FailureCodes) {
    compat::testing::ScopedMachineRoot root;
    compat::testing::make_dirs(root.host("drives/c/folder"));
    uint8_t out[16] = {};
    EXPECT_EQ(md5_file(u"C:\\folder", out), md5_file_cannot_open);
    EXPECT_EQ(md5_file(u"C:\\missing.bin", out), md5_file_cannot_open);
    EXPECT_EQ(md5_file(u"", out), md5_file_no_path);
    EXPECT_EQ(md5_file(nullptr, out), md5_file_no_path);
}

TEST(Md5File, NoPathIsReportedWithoutAnyFileCall) {
    // Outside a machine root every file call fails (and would give 1), so 3
    // shows that nothing was opened.
    uint8_t out[16] = {};
    EXPECT_EQ(md5_file(u"", out), md5_file_no_path);
    EXPECT_EQ(md5_file(u"C:\\x", out), md5_file_cannot_open);
}

}  // namespace
}  // namespace kq
