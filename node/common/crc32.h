// CRC-32 as in ISO-HDLC / zlib: reflected polynomial 0xEDB88320, initial
// value and final XOR 0xFFFFFFFF. Checks stored blocks and the index.
#pragma once

#include <cstdint>

uint32_t crc32_calc(const uint8_t *bytes, uint32_t n);
