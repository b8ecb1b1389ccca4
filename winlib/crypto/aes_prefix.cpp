/*
 * Encrypts or decrypts data whose first p bytes stay in the clear, running ECB blocks with
 * PKCS#7-style padding over the rest. The pointer forms do the work and check sizes; the string
 * forms allocate an output with 16 bytes of slack and call them through run_on_string.
 */
#include "crypto/aes_prefix.h"

#include <cstring>

namespace kq {

bool aes_cipher::set_key(std::string_view key, unsigned bits) {
    if (key.size() < bits / 8) {
        return false;
    }
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(key.data());
    // Built into locals, so a refused key leaves the previous schedules and has_key_ as they were.
    aes_context enc, dec;
    if (aes_setkey_enc(&enc, bytes, bits) != 0 || aes_setkey_dec(&dec, bytes, bits) != 0) {
        return false;
    }
    enc_ = enc;
    dec_ = dec;
    has_key_ = true;
    return true;
}

bool aes_encrypt_with_prefix(const aes_cipher &cipher, const uint8_t *in, size_t n, size_t p,
                             uint8_t *out, size_t *out_len) {
    if (in == nullptr || out == nullptr || out_len == nullptr || p >= n || !cipher.has_key()) {
        return false;
    }
    const size_t body = n - p;
    const size_t whole = body / 16 * 16;
    // For n = 20 and p = 3: body 17, whole 16, total 3 + 16 + 16 = 35. A body that is whole blocks
    // still gains a full block of padding bytes of value 16.
    const size_t total = p + whole + 16;
    if (*out_len < total) {
        return false;
    }
    if (in != out) {
        std::memmove(out, in, p);
    }
    // Each block is read before its own output is written and earlier blocks never overlap later
    // input, so in-place encryption works.
    for (size_t i = p; i < p + whole; i += 16) {
        aes_crypt_ecb(&cipher.enc(), aes_encrypt_mode, in + i, out + i);
    }
    const size_t rest = body - whole;
    uint8_t last[16];
    std::memset(last, int(16 - rest), sizeof last);
    // The padding value is the count of filled bytes, 16 - rest, and the rest's bytes overwrite
    // the front of it.
    std::memcpy(last, in + p + whole, rest);
    aes_crypt_ecb(&cipher.enc(), aes_encrypt_mode, last, out + p + whole);
    *out_len = total;
    return true;
}

bool aes_decrypt_with_prefix(const aes_cipher &cipher, const uint8_t *in, size_t n, size_t p,
                             uint8_t *out, size_t *out_len) {
    if (in == nullptr || out == nullptr || out_len == nullptr || p >= n || !cipher.has_key()) {
        return false;
    }
    // out must hold all n bytes because every block is decrypted before the padding is stripped.
    if ((n - p) % 16 != 0 || *out_len < n) {
        return false;
    }
    if (in != out) {
        std::memmove(out, in, p);
    }
    for (size_t i = p; i < n; i += 16) {
        aes_crypt_ecb(&cipher.dec(), aes_decrypt_mode, in + i, out + i);
    }
    // The padding length is read from the last decrypted byte, and only 1..16 is accepted.
    const uint8_t pad = out[n - 1];
    if (pad == 0 || pad > 16) {
        return false;
    }
    *out_len = n - pad;
    return true;
}

namespace {

using prefix_op = bool (*)(const aes_cipher &, const uint8_t *, size_t, size_t, uint8_t *,
                           size_t *);

bool run_on_string(prefix_op op, const aes_cipher &cipher, std::string_view in, size_t p,
                   std::string &out) {
    if (p >= in.size()) {
        return false;
    }
    // in.size() + 16 covers the encrypted size, at most n + 16, and the decrypted size, at most n.
    std::string buffer(in.size() + 16, '\0');
    size_t len = buffer.size();
    if (!op(cipher, reinterpret_cast<const uint8_t *>(in.data()), in.size(), p,
            reinterpret_cast<uint8_t *>(buffer.data()), &len)) {
        return false;
    }
    buffer.resize(len);
    out = std::move(buffer);
    return true;
}

}  // namespace

bool aes_encrypt_with_prefix(const aes_cipher &cipher, std::string_view in, size_t p,
                             std::string &out) {
    return run_on_string(aes_encrypt_with_prefix, cipher, in, p, out);
}

bool aes_decrypt_with_prefix(const aes_cipher &cipher, std::string_view in, size_t p,
                             std::string &out) {
    return run_on_string(aes_decrypt_with_prefix, cipher, in, p, out);
}

}  // namespace kq
