/*
 * Wraps the node's AES and MD5 for the manager protocol: key derivation and wiping, whole-buffer
 * ECB encryption and decryption with padding, and a 16-bit fold of the digest. Each block is
 * processed independently under one key schedule, which is zeroed afterwards.
 */
#include "zeph_mgr/mgr_cipher.h"

#include <cstring>

#include "common/aes.h"
#include "common/md5.h"

int mgr_login_key_bytes(uint64_t login_value, uint8_t key[MGR_AES_BLOCK]) {
    for (int i = 0; i < 8; i++) {
        // Example: login value 0x0102 gives key bytes 02 01 followed by fourteen zeros.
        key[i] = (uint8_t)(login_value >> (8 * i));
    }
    memset(key + 8, 0, 8);
    return 0;
}

int mgr_key_wipe(uint8_t key[MGR_AES_BLOCK]) {
    // Writes through a volatile pointer so the compiler cannot drop the stores as dead.
    volatile uint8_t *p = key;
    for (int i = 0; i < MGR_AES_BLOCK; i++) {
        p[i] = 0;
    }
    return 0;
}

int mgr_aes128_encrypt(const uint8_t key[MGR_AES_BLOCK], const uint8_t *in, uint32_t n,
                       uint8_t *out, uint32_t room, uint32_t *out_len) {
    // Padding is always added: n 5 gives 16 bytes with pad value 11, and n 16 gives 32 bytes
    // ending in a full block of 16s.
    uint64_t total = ((uint64_t)n / MGR_AES_BLOCK + 1) * MGR_AES_BLOCK;
    if (total > room) {
        return -1;
    }
    aes_ctx ctx;
    aes_key_setup(&ctx, key);
    uint8_t pad = (uint8_t)(MGR_AES_BLOCK - n % MGR_AES_BLOCK);
    uint8_t block[MGR_AES_BLOCK];
    for (uint32_t at = 0; at < total; at += MGR_AES_BLOCK) {
        for (uint32_t i = 0; i < MGR_AES_BLOCK; i++) {
            block[i] = at + i < n ? in[at + i] : pad;
        }
        aes_encrypt_block(&ctx, block, out + at);
    }
    memset(&ctx, 0, sizeof ctx);
    *out_len = (uint32_t)total;
    return 0;
}

int mgr_aes128_decrypt(const uint8_t key[MGR_AES_BLOCK], const uint8_t *in, uint32_t n,
                       uint8_t *out, uint32_t room, uint32_t *out_len) {
    if (n == 0 || n % MGR_AES_BLOCK != 0 || room < n) {
        return -1;
    }
    aes_ctx ctx;
    aes_key_setup(&ctx, key);
    for (uint32_t at = 0; at < n; at += MGR_AES_BLOCK) {
        aes_decrypt_block(&ctx, in + at, out + at);
    }
    memset(&ctx, 0, sizeof ctx);
    // For n 32 whose last byte is 0x04, 28 plain bytes are reported.
    uint8_t pad = out[n - 1];
    if (pad < 1 || pad > MGR_AES_BLOCK) {
        return -1;
    }
    *out_len = n - pad;
    return 0;
}

int mgr_md5(const uint8_t *p, uint32_t n, uint8_t digest[16]) {
    MD5_CTX ctx;
    MD5Init(&ctx);
    MD5Update(&ctx, (unsigned char *)p, n);
    MD5Final(digest, &ctx);
    return 0;
}

int mgr_checksum(const uint8_t *p, uint32_t n, uint16_t *sum) {
    uint8_t d[16];
    mgr_md5(p, n, d);
    uint16_t x = 0;
    for (int i = 0; i < 16; i += 2) {
        x ^= (uint16_t)(d[i] | d[i + 1] << 8);
    }
    *sum = x;
    return 0;
}
