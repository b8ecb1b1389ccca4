// What the upload server and its pipes share. Kernel thread only.
#pragma once

#include <cstdint>

#include "common/list.h"
#include "common/speed_counter.h"
#include "common/speed_limiter.h"
#include "upload_manager/p2p_upload_pipe.h"

typedef struct upload_settings {
    uint32_t pipe_ceiling;
    int32_t upload_speed_limit;
    uint32_t report_interval_ms;
    uint32_t keepalive_ms;
    uint32_t idle_close_ms;
    uint64_t report_threshold;
    uint32_t check_p2pid;
    uint32_t enable_encrypt;
    uint32_t period_ms;
    uint32_t speed_limit_ms;
} upload_settings;

enum { UPLOAD_STATS_MAX = 4096 };

typedef struct upload_stat_entry {
    char peer_id[P2P_PEER_ID_LEN + 1];
    uint64_t p2p_id;
    uint32_t peer_ip;
    uint16_t zero;
    uint16_t tcp_port;
    uint8_t is_namenat;
    uint8_t gcid[P2P_GCID_LEN];
    uint64_t key_param;
    uint32_t text_len;
    uint8_t text[P2P_KEY_BYTES_MAX];
    uint64_t bytes;
} upload_stat_entry;

struct upload_server {
    upload_settings cfg;
    uint32_t period_timer;
    uint32_t speed_timer;
    uint32_t last_report;
    uint32_t accepted;
    uint32_t denied;
    list pipes;  // p2p_upload_pipe *
    speed_limiter limiter;
    int32_t applied_limit;
    speed_counter meter;        // bytes handed to the transport
    speed_counter valid_meter;  // payload bytes of finished units
    upload_stat_entry *stats;
    uint32_t stats_count;
    uint32_t stats_cap;
    // Report counters
    uint64_t report_bytes;
    uint32_t speed_samples;
    uint32_t nonzero_samples;
    uint32_t peak_since_report;
    uint32_t report_seq;
    uint32_t handshakes;
    uint32_t refused;
    uint32_t refused_too_many;
    // Run counters
    uint32_t handshake_ok_cnt;
    uint32_t gcid_not_exit;
    uint32_t cur_request_count;
    uint32_t cur_speed;
    uint32_t max_speed;
    uint64_t total_valid_bytes;
    uint64_t total_send_bytes;
};

// The ceiling in force (the host's override or the setting).
uint32_t upload_server_ceiling(upload_server *s);
// Bytes the limiter lets go now: 0 when uploading is switched off.
uint32_t upload_server_allowance(upload_server *s);
// A data chunk handed to the transport.
void upload_server_charge(upload_server *s, uint32_t bytes);
// A data unit finished: its payload counts as uploaded.
void upload_server_add_valid(upload_server *s, uint32_t payload);
// 1 while peers may be served (switched on, logged in, modules started).
int upload_server_allowed(void);
