#pragma once

#include <cstdint>
#include <string>

namespace kq {

// The PC peer id: 12 characters of adapter text, 3 of hash, a final one.

// Copies the id into buffer (16 characters, no terminator) with character
// 15 replaced by the alphabet's character at the bit length of n. Results:
// 0; -11 for a null buffer or length; -4 when *length is below 16 (left as
// it was); -20 when a standard exception escapes while the id is made.
int32_t get_local_peerid(char *buffer, uint32_t *length, uint32_t n);

// The process's id (ending in "1"), made on the first call.
const std::string &peerid_cached();

// Works the id out from the machine and its store, and rewrites the store.
std::string peerid_generate();

// Test seam: the next peerid_cached works the id out again.
void peerid_reset_cache();

}  // namespace kq
