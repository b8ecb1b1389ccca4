// Packed ranges: a descriptor byte (low nibble: bytes of the offset, high
// nibble: bytes of the length), then both values little-endian in that many
// bytes, at least one each.
#pragma once

#include <cstdint>

#include "p2p_common/p2p_cmd.h"

// Bytes the packed form of r takes (3..17).
uint32_t p2p_range_packed_size(const p2p_range *r);
// 1424 when the cursor lacks room.
int p2p_range_write(uint8_t **cur, int32_t *remain, const p2p_range *r);
// 11276 for a nibble of 0 or above 8 or a value cut short.
int p2p_range_read(const uint8_t **cur, int32_t *remain, p2p_range *r);
