#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kq {

inline constexpr int aes_encrypt_mode = 1;
inline constexpr int aes_decrypt_mode = 0;

// One AES key schedule (FIPS-197): room for the longest, AES-256's 60 words,
// in the traditional 68-word array.
struct aes_context {
    int32_t nr = 0;  // rounds: 10, 12 or 14
    uint32_t rk[68] = {};
};

// 0, or -1 with ctx untouched when bits is not 128, 192 or 256. The key must
// hold bits / 8 bytes.
int aes_setkey_enc(aes_context *ctx, const uint8_t *key, unsigned bits);
int aes_setkey_dec(aes_context *ctx, const uint8_t *key, unsigned bits);

// One 16-byte block in ECB mode; input and output may be the same.
void aes_crypt_ecb(const aes_context *ctx, int mode, const uint8_t input[16], uint8_t output[16]);

}  // namespace kq
