// The scrambling of data-file contents with the process-wide storage key:
// every 16 KiB chunk restarts the keystream, so the key's first 16 KiB of
// keystream are computed once and XORed in.
#pragma once

#include <cstdint>

// In place; its own inverse. No change while no storage key is set.
int fs_stored_cipher(uint8_t *data, uint32_t n);
// Forgets the computed keystream (the key itself is kept by its owner).
int fs_stored_cipher_reset(void);
