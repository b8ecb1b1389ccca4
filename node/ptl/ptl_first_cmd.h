// The check of an accepted connection's first command header.
#pragma once

#include <cstdint>

enum {
    P2P_FIRST_HEADER_SIZE = 9,
    PTL_FIRST_VERSION_MIN = 42,
    PTL_FIRST_VERSION_MAX = 255,
    PTL_FIRST_LENGTH_MAX = 1016,  // the whole command fits the 1024-byte pre-read
    PTL_ERR_BAD_FIRST_CMD = 11276,
};

// hdr holds at least 9 bytes. 0 with the length field when the version is
// 42..255 and the command (length + 8 bytes) fits the pre-read buffer.
int ptl_first_cmd_check(const uint8_t *hdr, uint32_t n, uint32_t *length);
