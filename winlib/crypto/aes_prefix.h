#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "crypto/aes.h"

namespace kq {

// An encryption and a decryption schedule made from one key. A cipher with
// no key yet refuses to encrypt or decrypt.
class aes_cipher {
  public:
    // Builds the encryption schedule and, only once that succeeded, the
    // decryption one. A bit count other than 128, 192 or 256, or a key
    // shorter than bits / 8 bytes, is refused and changes nothing.
    bool set_key(std::string_view key, unsigned bits);

    bool has_key() const { return has_key_; }
    const aes_context &enc() const { return enc_; }
    const aes_context &dec() const { return dec_; }

  private:
    aes_context enc_;
    aes_context dec_;
    bool has_key_ = false;
};

// The n - p bytes after a clear prefix of p bytes are encrypted in ECB mode
// with PKCS#7 padding: the output holds p + (n - p) / 16 * 16 + 16 bytes.
// *out_len gives the space and receives the length. in and out may be the
// same buffer.
bool aes_encrypt_with_prefix(const aes_cipher &cipher, const uint8_t *in, size_t n, size_t p,
                             uint8_t *out, size_t *out_len);

// The reverse: the body must be whole blocks and its last byte 1..16; the
// other padding bytes are not checked.
bool aes_decrypt_with_prefix(const aes_cipher &cipher, const uint8_t *in, size_t n, size_t p,
                             uint8_t *out, size_t *out_len);

// String forms: false for an empty input or a prefix not shorter than it.
bool aes_encrypt_with_prefix(const aes_cipher &cipher, std::string_view in, size_t p,
                             std::string &out);
bool aes_decrypt_with_prefix(const aes_cipher &cipher, std::string_view in, size_t p,
                             std::string &out);

}  // namespace kq
