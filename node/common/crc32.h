// CRC-32 as in ISO-HDLC / zlib: reflected polynomial 0xEDB88320, initial
// value and final XOR 0xFFFFFFFF. Checks stored blocks and the index.
#pragma once

#include <cstdint>

uint32_t crc32_calc(const uint8_t *bytes, uint32_t n);
// Continues crc (0 to start) over n more bytes, as zlib's crc32: streamed
// pieces give crc32_calc of the whole.
uint32_t crc32_update(uint32_t crc, const uint8_t *bytes, uint32_t n);
// The operator that carries a CRC over len2 more bytes, for
// crc32_concat; compute it once for many pieces of one length.
uint32_t crc32_concat_op(uint64_t len2);
// CRC-32 of A followed by B from crc_a, crc_b and crc32_concat_op(len(B)),
// as zlib's crc32_combine_op: pieces CRCed out of order give the whole.
uint32_t crc32_concat(uint32_t crc_a, uint32_t crc_b, uint32_t op);
