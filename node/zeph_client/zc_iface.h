// The interface record of the node library (one per process) and the values
// the host thread and the kernel thread share through it.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "zeph_client/zeph_client.h"

enum {
    ZC_DATA_PATH_SIZE = 1040,
    ZC_SPACE_INTERVAL_MS = 10000,
    ZC_LOGID = 140,
    ZC_ERR_ALREADY_RUNNING = 3672,
};

typedef struct zc_iface {
    std::atomic<int32_t> initialised;
    std::atomic<int32_t> initialising;
    // Written by init before the kernel thread starts, then read-only.
    char data_path[ZC_DATA_PATH_SIZE];
    uint64_t default_fs_space;
    int32_t product_id;
    std::atomic<uint32_t> start_time;
    std::atomic<uint32_t> start_tick;
    std::atomic<int32_t> init_count;
    std::atomic<int32_t> uninit_count;

    // Free-space query: ids on the kernel thread; the figures published as
    // one triple under space_lock.
    uint32_t space_query_pending;
    uint32_t space_timer_id;
    std::mutex space_lock;
    int32_t space_known;
    uint64_t space_quota;
    uint64_t space_used;
} zc_iface;

extern zc_iface g_zc;

// Values the host sets and later modules read (or publish for the host).
typedef struct zc_host_values {
    std::atomic<int32_t> deploy_switch;       // 1 at load
    std::atomic<int32_t> deploy_speed_limit;  // bytes/s, -1 unlimited
    std::atomic<int32_t> deploy_cur_speed;
    std::atomic<int32_t> deploy_max_speed;
    std::atomic<int32_t> upload_cur_speed;
    std::atomic<int32_t> upload_max_speed;
    std::atomic<int32_t> upload_limit;  // the host's, applied by the upload server at start
    std::atomic<int32_t> upload_limit_set;
    std::atomic<int32_t> pipe_ceiling;  // uploading_pipe_cnt_threshold override
    std::atomic<int32_t> pipe_ceiling_overridden;
    // The UPnP table: every access under upnp_lock.
    std::mutex upnp_lock;
    zeph_upnp_item *upnp_items;
    uint32_t upnp_count;
} zc_host_values;

extern zc_host_values g_zc_host;

// 1035 unless the node is initialised.
int zc_require_init(void);

// Life cycle (host thread).
int zc_init(int32_t product_id, const char *cfg_dir, int32_t cfg_dir_len, const char *data_path,
            int32_t data_path_len, uint64_t default_fs_space);
int zc_uninit(void);

// The free-space query's start and stop, run by user init and uninit.
int zc_space_start(void);
int zc_space_stop(void);
// The last figures: 15361 until the first answer.
int zc_space_get(uint64_t *quota, uint64_t *used);

// The UPnP table (any thread).
int zc_upnp_set(const zeph_upnp_item *items, uint32_t n);
int zc_upnp_clear(void);
// Copies at most cap items into out; *n gets the table's count.
int zc_upnp_copy(zeph_upnp_item *out, uint32_t cap, uint32_t *n);
