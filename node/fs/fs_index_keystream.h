// Shared keystream tables of the index cipher.
//
// A page of up to 64 KiB is XORed with the first page-size bytes of its
// key's RC4 keystream, so the first 64 KiB are computed once per key and
// shared by every codec of that key, counted by references.
#pragma once

#include <cstdint>

// The table (INDEX_CODEC_MAX_PAGE bytes) of the 16-byte key; 1025.
int index_keystream_acquire(const uint8_t key[16], const uint8_t **out);
// Drops one reference; the last frees the table. NULL is allowed.
int index_keystream_release(const uint8_t *table);
