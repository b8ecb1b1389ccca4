// Arbitrary bytes as a received cipher packet, and as a plain packet for a
// round trip. Each buffer is exactly the input plus the 16 spare bytes the
// cipher may use, so AddressSanitizer sees any access past them.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/aes.h"

enum { SPARE = 16 };

static uint8_t *copy_with_spare(const uint8_t *data, size_t size) {
    uint8_t *buf = (uint8_t *)malloc(size + SPARE);
    if (buf == nullptr) {
        abort();
    }
    if (size != 0) {
        memcpy(buf, data, size);
    }
    memset(buf + size, 0xA5, SPARE);
    return buf;
}

static void check_decrypt(const uint8_t *data, size_t size) {
    uint8_t *buf = copy_with_spare(data, size);
    uint32_t len = (uint32_t)size;
    int rc = aes_decrypt_packet(buf, &len);
    if (rc == 0 && (len >= size || len < 12)) {
        abort();
    }
    if (rc != 0 && (rc != -1 || len != size)) {
        abort();
    }
    // Decryption must leave the spare bytes alone.
    for (size_t i = size; i < size + SPARE; i++) {
        if (buf[i] != 0xA5) {
            abort();
        }
    }
    free(buf);
}

static void check_round_trip(const uint8_t *data, size_t size) {
    uint8_t *buf = copy_with_spare(data, size);
    uint32_t len = (uint32_t)size;
    int rc = aes_encrypt_packet(buf, &len);
    if (size < 12) {
        if (rc != -1 || len != size) {
            abort();
        }
        free(buf);
        return;
    }
    uint32_t body = (uint32_t)(size - 12) / 16 * 16 + 16;
    uint32_t field = (uint32_t)buf[8] | (uint32_t)buf[9] << 8 | (uint32_t)buf[10] << 16 |
                     (uint32_t)buf[11] << 24;
    if (rc != 0 || len != body + 12 || field != body || memcmp(buf, data, 8) != 0) {
        abort();
    }
    if (aes_decrypt_packet(buf, &len) != 0 || len != size ||
        memcmp(buf + 12, data + 12, size - 12) != 0) {
        abort();
    }
    free(buf);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > (1u << 20)) {
        return 0;
    }
    check_decrypt(data, size);
    check_round_trip(data, size);
    return 0;
}
