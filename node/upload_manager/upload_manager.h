// The upload server: accepts the peers that connect to the node, keeps one
// upload pipe per connection, drives them with a 1000 ms period timer and a
// 100 ms speed-limit timer, keeps statistics per peer and content and
// reports them to the gateway. Kernel thread only, except the getters
// marked "any thread".
#pragma once

#include <cJSON.h>

#include <cstdint>

#include "ptl/ptl_adapter.h"
#include "zeph_mgr/mgr_messages.h"

enum {
    UPLOAD_ERR_ALREADY_INIT = 13313,
    UPLOAD_ERR_NOT_INIT = 13314,
    UPLOAD_ERR_QUERY_NOT_INIT = 13316,
    UPLOAD_ERR_REFUSED = 13317,
};

int upload_manager_init(void);
int upload_manager_uninit(void);
// Reads section p2p_upload again (the settings reload calls it).
int upload_manager_load_settings(void);
// The pipe adapter's accept handler: 0 takes the adapter.
int upload_manager_accept(ptl_adapter *adapter);
int upload_manager_fill_info(cJSON *object, int32_t detail);
// Fills the answer's speed, pipes, run time and bytes; 13316 when not running.
int upload_manager_get_uploading_info(mgr_uploading_info_resp *resp);
// The start table's row (filled by the node interface when empty).
int upload_manager_register_module(void);

// Any thread: current and peak upload speed, and the payload bytes served.
int upload_manager_get_speed(uint32_t *cur, uint32_t *max);
uint64_t upload_manager_total_valid_bytes(void);

// Test seams (kernel thread): counts of the server record.
typedef struct upload_manager_counts {
    uint32_t pipes;
    uint32_t accepted;
    uint32_t denied;
    uint32_t handshakes;
    uint32_t refused;
    uint32_t refused_too_many;
    uint32_t handshake_ok_cnt;
    uint32_t gcid_not_exit;
    uint32_t stats_entries;
    uint32_t report_seq;
    uint64_t report_bytes;
    uint32_t ceiling;
    int32_t applied_limit;
    uint32_t speed_timer_running;
} upload_manager_counts;
int upload_manager_get_counts(upload_manager_counts *out);
