// Any bytes and prefix length decrypt or fail; a success never reports more
// than it was given, and encrypting the result frames it back to a body
// that decrypts the same.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "crypto/aes_prefix.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) {
        return 0;
    }
    static kq::aes_cipher cipher = [] {
        kq::aes_cipher c;
        c.set_key("fuzzing key of 32 bytes, fixed!!", 256);
        return c;
    }();
    size_t prefix = data[0] % 32;
    std::string in(reinterpret_cast<const char *>(data + 1), size - 1);
    std::string plain;
    if (!kq::aes_decrypt_with_prefix(cipher, in, prefix, plain)) {
        return 0;
    }
    if (plain.size() > in.size() || plain.size() < prefix) {
        std::abort();
    }
    if (plain.size() > prefix) {
        std::string enc, again;
        if (!kq::aes_encrypt_with_prefix(cipher, plain, prefix, enc) ||
            !kq::aes_decrypt_with_prefix(cipher, enc, prefix, again) || again != plain) {
            std::abort();
        }
    }
    return 0;
}
