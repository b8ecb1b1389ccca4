// Whole frames of the manager protocol: encoding a message plain or
// encrypted, finding a received frame's command id, and the receive checks.
#pragma once

#include <cstdint>

#include "zeph_mgr/mgr_buffer.h"
#include "zeph_mgr/mgr_messages.h"

// Initialises out and writes the frame: plain messages as they are, every
// other one encrypted under the login value (which must not be 0). On
// failure out holds nothing.
int mgr_frame_encode(const mgr_msg_desc *desc, const void *rec, uint64_t login_value,
                     mgr_buffer *out);

// The command id: decrypted from the body once a key is established
// (login_value != 0 and logged in), else the plain varint at byte 12.
int mgr_frame_read_id(const uint8_t *frame, uint32_t n, uint64_t login_value, int logged_in,
                      uint32_t *id);

// Decodes a received frame into rec. 0, or the first failing check: 252 short
// frame, 254 header, 253 truncated body, 251 magic, then for encrypted
// messages 250 checksum and 255 key or decryption, last 254 body.
int mgr_frame_decode(const uint8_t *frame, uint32_t n, uint64_t login_value,
                     const mgr_msg_desc *desc, void *rec);
