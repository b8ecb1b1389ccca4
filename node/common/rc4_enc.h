// RC4 and the scrambling of stored content with the process-wide storage key.
//
// The storage key is handed to the node by its gateway and scrambles the
// bytes of data files. It is set at most once per process, on the kernel
// thread, and read by the file-store worker. It has nothing to do with the
// per-range keys that uploads use.
#pragma once

#include <cstdint>

typedef struct rc4_state {
    int32_t x;
    int32_t y;
    int32_t perm[256];
} rc4_state;

// Key schedule: x = y = 0 and a permutation of 0..255 drawn from the key.
// 1624 for a NULL argument or an empty key.
int rc4_set_key(rc4_state *state, uint32_t key_len, const uint8_t *key);

// XORs n bytes of in with the keystream into out (in == out is allowed),
// advancing the state.
int rc4_crypt(rc4_state *state, uint32_t n, const uint8_t *in, uint8_t *out);

// Keys the process-wide storage state. Only the first call keys it; later
// calls return 0 and change nothing, so readers never see the state move.
// 1624 as rc4_set_key.
int rc4_set_storage_key(uint32_t key_len, const uint8_t *key);

// 1 once the storage key is set, else 0. Any thread.
int rc4_storage_key_is_set(void);

// XORs data[0 .. n) in place with the storage keystream, starting afresh at
// every call. Leaves data unchanged while no storage key is set. Any thread;
// works on a private copy of the state, so it allocates nothing and cannot
// fail halfway.
int rc4_crypt_global_chunk(uint32_t n, uint8_t *data);

// Scrambles (or unscrambles: the operation is its own inverse) stored
// content: every 16384-byte chunk from data's first byte restarts the
// storage keystream. No change while no storage key is set.
int rc4_crypt_stored_data(uint8_t *data, uint32_t n);

// Test seam: forgets the storage key so that one process can test both
// states. Only while no other thread uses the key.
void rc4_storage_key_reset_for_test(void);
