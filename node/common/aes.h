// AES-128 (FIPS-197), byte-oriented with table S-boxes, and the packet
// cipher built on it.
#pragma once

#include <cstdint>

typedef struct aes_ctx {
    int32_t nb;                   // columns of the state: 4
    int32_t nk;                   // key words: 4
    int32_t nr;                   // rounds: 10
    uint8_t state[16];            // unused: blocks work on a local state so one
                                  // expanded key can serve several threads
    uint8_t key[32];              // the cipher key (16 bytes used)
    uint8_t round_keys[11 * 16];  // (nr + 1) round keys
} aes_ctx;

int aes_key_setup(aes_ctx *ctx, const uint8_t key[16]);
int aes_encrypt_block(const aes_ctx *ctx, const uint8_t in[16], uint8_t out[16]);
int aes_decrypt_block(const aes_ctx *ctx, const uint8_t in[16], uint8_t out[16]);

// Packet form, little-endian:
//   0   8  head bytes, in clear; the key is the MD5 of these 8 bytes
//   8   4  u32 length E of the enciphered body
//   12  E  body, AES-128 ECB block by block, PKCS#7 padded (a whole block of
//          sixteen 0x10 when the plain body is a multiple of 16)

// Enciphers packet[12 .. *length) in place, writes E at offset 8 and sets
// *length to E + 12. The buffer MUST have room for 16 bytes beyond *length:
// padding always adds 1 to 16 bytes. -1 for NULL or *length < 12; 0 otherwise.
int aes_encrypt_packet(uint8_t *packet, uint32_t *length);

// Deciphers packet[12 .. *length) in place and sets *length to the plain
// packet's length (at least 12). The field at offset 8 is not trusted. -1 for
// NULL, a length that is below 28 or not 12 more than a multiple of 16, or
// padding outside 1..16; 0 otherwise. Touches nothing beyond *length.
int aes_decrypt_packet(uint8_t *packet, uint32_t *length);
