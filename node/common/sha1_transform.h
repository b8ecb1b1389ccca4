// The SHA-1 block functions behind sha1_update: the portable one and, on
// x86-64 processors with the SHA extensions, one built on them. sha1.cpp
// picks one at first use; tests compare the two.
#pragma once

#include <cstdint>

void sha1_transform_portable(uint32_t *h, const uint8_t *block);

// Non-zero when sha1_transform_ni may be called on this processor.
int sha1_ni_usable(void);
void sha1_transform_ni(uint32_t *h, const uint8_t *block);
