/*
 * Tests the AES block cipher and the prefix-framed helpers built on it. Known-answer vectors check
 * the raw aes_setkey_enc, aes_setkey_dec and aes_crypt_ecb calls. The aes_cipher tests check that
 * the first p bytes of the input are copied unchanged and the rest is ECB-encrypted with PKCS#7
 * padding, matching reference_encrypt from libcrypto. Other cases cover refused key sizes,
 * output-space checks, in-place use and padding checks on decrypt. Every random input comes from
 * an mt19937 with a fixed seed, so a failing case repeats on each run.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <string>

#include "crypto/aes_prefix.h"
#include "crypto/hex.h"

namespace kq {
namespace {

// Views the string's storage as unsigned bytes for the C-style calls; the pointer is valid only
// while the string lives and is not resized.
const uint8_t *bytes(const std::string &s) {
    return reinterpret_cast<const uint8_t *>(s.data());
}

// Keeps only the low 8 bits of each 32-bit draw through the char cast, so a given seed always
// gives the same n bytes.
std::string random_bytes(std::mt19937 &rng, size_t n) {
    std::string s(n, '\0');
    for (char &c : s) {
        c = static_cast<char>(rng());
    }
    return s;
}

// libcrypto's ECB encryption with PKCS#7 padding of the same body.
std::string reference_encrypt(const std::string &key, const std::string &body) {
    // Picks the cipher by key length: 16 bytes gives AES-128, 24 gives AES-192, any other length
    // gives AES-256.
    const EVP_CIPHER *type = key.size() == 16   ? EVP_aes_128_ecb()
                             : key.size() == 24 ? EVP_aes_192_ecb()
                                                : EVP_aes_256_ecb();
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, type, nullptr, bytes(key), nullptr);
    // PKCS#7 adds 1 to 16 bytes, so body.size() + 16 always holds the result; a 16-byte body
    // becomes 32 bytes.
    std::string out(body.size() + 16, '\0');
    int n1 = 0, n2 = 0;
    EVP_EncryptUpdate(ctx, reinterpret_cast<uint8_t *>(out.data()), &n1, bytes(body),
                      static_cast<int>(body.size()));
    // The final call writes the padded last block after the n1 bytes that the update call
    // produced.
    EVP_EncryptFinal_ex(ctx, reinterpret_cast<uint8_t *>(out.data()) + n1, &n2);
    EVP_CIPHER_CTX_free(ctx);
    // Trims to the n1 + n2 bytes written: the body length rounded up to the next multiple of 16,
    // plus a whole block when it was already a multiple.
    out.resize(static_cast<size_t>(n1 + n2));
    return out;
}

// Checks the known answers of FIPS-197 Appendix C: one plaintext and one key string, with the bit
// count chosen per row, give the listed ciphertext, and decryption gives the plaintext back.
TEST(Aes, Fips197AppendixC) {
    const std::string plain = hex_decode("00112233445566778899AABBCCDDEEFF");
    struct row {
        unsigned bits;
        std::string cipher;
    };
    const row rows[] = {
        {128, "69C4E0D86A7B0430D8CDB78070B4C55A"},
        {192, "DDA97CA4864CDFE06EAF70A0EC0D7191"},
        {256, "8EA2B7CA516745BFEAFC49904B496089"},
    };
    const std::string key =
        hex_decode("000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F");
    for (const row &r : rows) {
        SCOPED_TRACE(r.bits);
        aes_context enc, dec;
        ASSERT_EQ(aes_setkey_enc(&enc, bytes(key), r.bits), 0);
        ASSERT_EQ(aes_setkey_dec(&dec, bytes(key), r.bits), 0);
        // The round count is bits / 32 + 6: 10 for 128, 12 for 192 and 14 for 256.
        EXPECT_EQ(enc.nr, static_cast<int32_t>(r.bits / 32 + 6));
        uint8_t block[16];
        aes_crypt_ecb(&enc, aes_encrypt_mode, bytes(plain), block);
        EXPECT_EQ(hex_encode(std::string_view(reinterpret_cast<char *>(block), 16)), r.cipher);
        // Input and output are the same buffer here, so decryption must work in place.
        aes_crypt_ecb(&dec, aes_decrypt_mode, block, block);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(block), 16), plain);
    }
}

TEST(Aes, SetKeyRefusesBadBitsAndShortKeys) {
    aes_context ctx;
    // A value no key setup would give, so the check below shows that refused calls leave nr
    // untouched.
    ctx.nr = 99;
    EXPECT_EQ(aes_setkey_enc(&ctx, bytes(std::string(32, 'k')), 100), -1);
    EXPECT_EQ(aes_setkey_dec(&ctx, bytes(std::string(32, 'k')), 0), -1);
    EXPECT_EQ(ctx.nr, 99);

    std::mt19937 rng(5);
    const std::string key = random_bytes(rng, 16);
    aes_cipher cipher;
    std::string out;
    EXPECT_FALSE(aes_encrypt_with_prefix(cipher, "abcdef", 0, out));  // no key yet
    ASSERT_TRUE(cipher.set_key(key, 128));
    // Output under the valid key, kept so that the refused set_key calls below can be shown to
    // leave that key in force.
    std::string before;
    ASSERT_TRUE(aes_encrypt_with_prefix(cipher, "abcdef", 0, before));
    // A bit count of 100, a 31-byte key for 256 bits and an empty key are each refused.
    EXPECT_FALSE(cipher.set_key(random_bytes(rng, 32), 100));
    EXPECT_FALSE(cipher.set_key(random_bytes(rng, 31), 256));
    EXPECT_FALSE(cipher.set_key("", 128));
    ASSERT_TRUE(aes_encrypt_with_prefix(cipher, "abcdef", 0, out));
    EXPECT_EQ(out, before);
}

// A 4-byte prefix leaves a 16-byte body, which PKCS#7 pads with a whole extra block: 4 + 32 = 36
// bytes.
TEST(Aes, PrefixFramingOfTwentyBytes) {
    std::mt19937 rng(9);
    aes_cipher cipher;
    const std::string key = random_bytes(rng, 32);
    ASSERT_TRUE(cipher.set_key(key, 256));
    const std::string in = random_bytes(rng, 20);
    std::string enc, dec;
    ASSERT_TRUE(aes_encrypt_with_prefix(cipher, in, 4, enc));
    ASSERT_EQ(enc.size(), 36u);
    EXPECT_EQ(enc.substr(0, 4), in.substr(0, 4));
    // Everything after the prefix must equal libcrypto's padded ECB output for the body alone.
    EXPECT_EQ(enc.substr(4), reference_encrypt(key, in.substr(4)));
    ASSERT_TRUE(aes_decrypt_with_prefix(cipher, enc, 4, dec));
    EXPECT_EQ(dec, in);
}

TEST(Aes, PrefixBoundsAndSpace) {
    aes_cipher cipher;
    ASSERT_TRUE(cipher.set_key(std::string(16, 'k'), 128));
    std::string out;
    // An input no longer than the prefix leaves no body and is refused, as is empty input.
    EXPECT_FALSE(aes_encrypt_with_prefix(cipher, "abcd", 4, out));
    EXPECT_FALSE(aes_encrypt_with_prefix(cipher, "", 0, out));
    uint8_t in[20] = {}, buf[36];
    size_t len = 35;
    // The pointer form needs room for the prefix plus the padded body; 35 is one short of the 36
    // needed.
    EXPECT_FALSE(aes_encrypt_with_prefix(cipher, in, 20, 4, buf, &len));
    len = 36;
    ASSERT_TRUE(aes_encrypt_with_prefix(cipher, in, 20, 4, buf, &len));
    len = 35;
    // Decrypt refuses 35 bytes of space for a 36-byte input, so it asks for room for the whole
    // input before the padding is known.
    EXPECT_FALSE(aes_decrypt_with_prefix(cipher, buf, 36, 4, buf, &len));
    // In place gives what a separate output gives.
    uint8_t same[36] = {1, 2, 3, 4, 5, 6, 7};
    std::string expected;
    ASSERT_TRUE(aes_encrypt_with_prefix(
        cipher, std::string_view(reinterpret_cast<char *>(same), 20), 4, expected));
    len = sizeof same;
    // Encrypting in place grows the 20 input bytes into 36 in the same buffer and must match the
    // separate-output result.
    ASSERT_TRUE(aes_encrypt_with_prefix(cipher, same, 20, 4, same, &len));
    EXPECT_EQ(std::string(reinterpret_cast<char *>(same), 36), expected);
    ASSERT_TRUE(aes_decrypt_with_prefix(cipher, same, 36, 4, same, &len));
    // After in-place decryption len reports the 20 plain bytes.
    EXPECT_EQ(len, 20u);
    // Indexes 4 and 6 lie past the 4-byte prefix, so their values show the encrypted body came
    // back intact.
    EXPECT_EQ(same[4], 5);
    EXPECT_EQ(same[6], 7);
}

TEST(Aes, DecryptRefusesBadBodies) {
    std::mt19937 rng(2);
    const std::string key = random_bytes(rng, 24);
    aes_cipher cipher;
    ASSERT_TRUE(cipher.set_key(key, 192));
    std::string out;
    // A body that is not whole blocks.
    EXPECT_FALSE(aes_decrypt_with_prefix(cipher, std::string(4 + 17, 'x'), 4, out));
    // Last decrypted byte 0 or 17: encrypt such a block raw.
    for (uint8_t last : {uint8_t(0), uint8_t(17)}) {
        std::string block(16, 'p');
        block[15] = static_cast<char>(last);
        uint8_t c[16];
        // Encrypts a single block directly through cipher.enc(), with no padding added, so the
        // decrypted last byte is exactly the value chosen.
        aes_crypt_ecb(&cipher.enc(), aes_encrypt_mode, bytes(block), c);
        EXPECT_FALSE(
            aes_decrypt_with_prefix(cipher, std::string(reinterpret_cast<char *>(c), 16), 0, out))
            << int(last);
    }
    // Only the last padding byte counts.
    std::string block(16, 'p');
    // With the last byte 3, decryption drops 3 bytes and keeps 13 'p'; the two bytes before it are
    // 'p', not 3, and are still accepted.
    block[15] = 3;
    uint8_t c[16];
    aes_crypt_ecb(&cipher.enc(), aes_encrypt_mode, bytes(block), c);
    ASSERT_TRUE(
        aes_decrypt_with_prefix(cipher, std::string(reinterpret_cast<char *>(c), 16), 0, out));
    EXPECT_EQ(out, std::string(13, 'p'));
}

// Runs 120 round trips over all three key sizes, with prefixes of 0 to 7 bytes and bodies of 1 to
// 70 bytes.
TEST(Aes, RandomRoundTripsAgainstLibcrypto) {
    std::mt19937 rng(77);
    for (int i = 0; i < 120; ++i) {
        // i % 3 cycles through 0, 1 and 2, giving 128, 192 and 256 bits.
        const unsigned bits = 128 + 64 * (i % 3);
        const std::string key = random_bytes(rng, bits / 8);
        aes_cipher cipher;
        ASSERT_TRUE(cipher.set_key(key, bits));
        const size_t p = rng() % 8;
        // Always at least one byte longer than the prefix, since an empty body is refused.
        const std::string in = random_bytes(rng, p + 1 + rng() % 70);
        std::string enc, dec;
        ASSERT_TRUE(aes_encrypt_with_prefix(cipher, in, p, enc));
        ASSERT_EQ(enc.substr(p), reference_encrypt(key, in.substr(p)));
        ASSERT_TRUE(aes_decrypt_with_prefix(cipher, enc, p, dec));
        ASSERT_EQ(dec, in);
    }
}

}  // namespace
}  // namespace kq
