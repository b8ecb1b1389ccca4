// A naming server's get_gateway_resp, checked for use: it decodes as a
// plain frame and names a host of 1 to 127 characters and a port.
#pragma once

#include <cstdint>

#include "zeph_mgr/dmgr_settings.h"

typedef struct dmgr_naming_answer {
    char host[DMGR_HOST_SIZE];
    uint16_t port;
    uint8_t zeph_id[MGR_ZEPH_ID_SIZE];
    uint32_t zeph_id_len;  // bytes of the id as sent, at most 12 kept
} dmgr_naming_answer;

// 0, or -1 for a frame that is not a usable answer.
int dmgr_naming_answer_decode(const uint8_t *frame, uint32_t n, dmgr_naming_answer *out);
