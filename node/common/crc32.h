// CRC-32 as in ISO-HDLC / zlib: reflected polynomial 0xEDB88320, initial
// value and final XOR 0xFFFFFFFF. Checks stored blocks and the index.
#pragma once

#include <cstdint>

uint32_t crc32_calc(const uint8_t *bytes, uint32_t n);
// Continues crc (0 to start) over n more bytes, as zlib's crc32: streamed
// pieces give crc32_calc of the whole.
uint32_t crc32_update(uint32_t crc, const uint8_t *bytes, uint32_t n);
