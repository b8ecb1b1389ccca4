// The manager's settings, section [dmgr], with their clamps.
#pragma once

#include <cstdint>

#include "zeph_mgr/mgr_messages.h"

enum { DMGR_HOST_SIZE = 128 };

typedef struct dmgr_settings {
    char dns_host[DMGR_HOST_SIZE];
    uint16_t dns_port;
    char gateway_host[DMGR_HOST_SIZE];
    uint16_t gateway_port;
    uint32_t max_reconnect_sec;
    uint32_t max_naming_retries;
    uint32_t ping_interval_sec;
    uint32_t silence_sec;
    uint32_t concurrent_tasks;
} dmgr_settings;

// Applies the clamps to values as read.
int dmgr_settings_clamp(dmgr_settings *s);
// Reads and clamps every setting except zeph_id.
int dmgr_settings_load(dmgr_settings *s);
// zeph_id: 24 hex digits; absent or malformed gives 12 zero bytes.
int dmgr_zeph_id_load(uint8_t out[MGR_ZEPH_ID_SIZE]);
// Writes the setting as 24 hex digits and saves the settings file.
int dmgr_zeph_id_store(const uint8_t id[MGR_ZEPH_ID_SIZE]);
