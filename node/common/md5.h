// MD5 (RFC 1321), in the reference implementation's calling form.
#pragma once

#include <cstdint>

typedef struct MD5_CTX {
    uint32_t state[4];
    uint32_t count[2];  // message length in bits, low word first
    uint8_t buffer[64];
} MD5_CTX;

int MD5Init(MD5_CTX *context);
int MD5Update(MD5_CTX *context, const uint8_t *input, uint32_t input_len);
// Writes the 16-byte digest and re-initialises the context.
int MD5Final(uint8_t digest[16], MD5_CTX *context);
