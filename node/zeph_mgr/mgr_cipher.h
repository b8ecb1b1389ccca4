// Encryption and checksum of the manager protocol: AES-128 in ECB mode with
// PKCS#7 padding under a key made from the 64-bit login value, and a 16-bit
// checksum folded from MD5. Thin names over the node's own AES and MD5.
#pragma once

#include <cstdint>

enum { MGR_AES_BLOCK = 16 };

// key = the login value little-endian, then 8 zero bytes. Callers derive it
// at each use and wipe it afterwards.
int mgr_login_key_bytes(uint64_t login_value, uint8_t key[MGR_AES_BLOCK]);
int mgr_key_wipe(uint8_t key[MGR_AES_BLOCK]);

// Output is (n / 16 + 1) * 16 bytes; room must hold it.
int mgr_aes128_encrypt(const uint8_t key[MGR_AES_BLOCK], const uint8_t *in, uint32_t n,
                       uint8_t *out, uint32_t room, uint32_t *out_len);
// n must be a non-zero multiple of 16 and room at least n; the last byte
// (1 to 16) says how many bytes to drop. The other pad bytes are not
// compared.
int mgr_aes128_decrypt(const uint8_t key[MGR_AES_BLOCK], const uint8_t *in, uint32_t n,
                       uint8_t *out, uint32_t room, uint32_t *out_len);

int mgr_md5(const uint8_t *p, uint32_t n, uint8_t digest[16]);
// XOR of the digest's eight little-endian 16-bit words.
int mgr_checksum(const uint8_t *p, uint32_t n, uint16_t *sum);
