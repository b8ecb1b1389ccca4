// The deploy module: deploy tasks (one per content), the process-wide list
// of download pipes with their keep-alive, the deploy speed limit and the
// deploy statistics. Kernel thread only, except where marked.
#pragma once

#include <cJSON.h>

#include <cstdint>

#include "zeph_deploy/res_query/res_query.h"

enum { DEPLOY_LOGID = 70 };

enum {
    DEPLOY_ERR_NO_TASK = 9226,
    DEPLOY_ERR_STOPPED = 9227,
};

enum { DEPLOY_TASK_RUNNING = 1, DEPLOY_TASK_DONE = 2, DEPLOY_TASK_FAILED = 3 };

enum {
    DEPLOY_RANGES_WAITING = 0,
    DEPLOY_RANGES_RUNNING = 1,
    DEPLOY_RANGES_STORING = 2,
    DEPLOY_RANGES_SUCCEEDED = 3,
    DEPLOY_RANGES_FAILED = 4,
};

typedef struct deploy_settings {
    uint32_t keepalive_sec;
    uint32_t working_pipe_cnt;
    uint32_t no_data_fail_ms;
    uint32_t max_memory;
    uint32_t query_interval_ms;
    char phub_host[PHUB_HOST_SIZE];
    uint16_t phub_port;
} deploy_settings;

// Reads the settings with their clamps (also re-run when the gateway
// dispatches new ones).
int deploy_settings_load(deploy_settings *out);
int deploy_reload_settings(void);

typedef struct deploy_block {
    uint64_t offset;
    uint32_t length;
    uint32_t bcid_len;
    uint8_t bcid[24];
} deploy_block;

typedef struct deploy_request {
    uint8_t gcid[20];
    uint8_t cid[20];
    uint64_t file_size;
    uint32_t block_count;
    const deploy_block *blocks;
} deploy_request;

typedef struct deploy_task_info {
    uint32_t task_status;
    uint32_t deploy_speed;
    uint64_t deploy_bytes;
    uint32_t waiting_count;
    uint32_t running_count;
    uint32_t storing_count;
    uint32_t succ_count;
    uint32_t fail_count;
} deploy_task_info;

typedef struct deploy_range {
    uint64_t offset;
    uint64_t length;
} deploy_range;

typedef struct deploy_task deploy_task;

int deploy_init(void);
int deploy_uninit(void);
// The start table's row of the module.
int deploy_register_module(void);
// 1 between init and uninit.
int deploy_is_started(void);

// 1624 for blocks the store could not take (bcid not of 20 bytes, length 0
// or above the store's block limit, past the size, wrapping, overlapping).
int deploy_create_task(uint64_t *task_id, const deploy_request *request);
deploy_task *deploy_find_task(uint64_t task_id);
int deploy_delete_task(uint64_t task_id);
int deploy_get_task_info(deploy_task_info *out, uint64_t task_id);
// Entries of one block list; 1025 with *count = the needed count when the
// array is too small.
int deploy_get_task_ranges(uint32_t *count, uint64_t task_id, uint32_t kind, deploy_range *out);
// A peer the gateway gave with a job.
int deploy_add_peer(uint64_t task_id, const p2p_peer_info *peer);
int deploy_fill_info(cJSON *object, int32_t with_jobs);
int deploy_task_dump_info(cJSON *object, uint64_t task_id);

// Shared with the HTTP and speed-test tasks.
uint64_t deploy_next_task_id(void);
// Bytes deploying may request now: 0 unless deploy_switch is on and the
// manager is logged in and started.
uint32_t deploy_get_allowance(void);
int deploy_limiter_add(uint32_t bytes);
int deploy_count_valid_bytes(uint32_t bytes);
// The data manager started blocks between ticks: idle pipes of the task get
// work now.
int deploy_on_blocks_started(uint64_t task_id);

// Counts for tests and dumps.
uint32_t deploy_task_count(void);
uint32_t deploy_pipe_count(void);
