// Current jobs: the gateway's assign_task (18), assign_url_task (44) and
// start_speed_test (45) accepted or refused, turned into deploy, HTTP or
// speed-test tasks, watched every 3000 ms and reported (17, 47). Kernel
// thread only.
#pragma once

#include <cJSON.h>

#include <cstdint>

#include "common/range_list.h"
#include "zeph_deploy/deploy/deploy.h"
#include "zeph_mgr/mgr_messages.h"

enum {
    DMGR_JOB_MONITOR_MS = 3000,
    DMGR_JOB_TEXT_MAX = 1023,
    // Refusals in assign_task_resp.
    DMGR_REFUSE_NO_BLOCK = 4,
    DMGR_REFUSE_TOO_MANY = 5,
    DMGR_REFUSE_NO_TABLES = 6,
    DMGR_REFUSE_SWITCHED_OFF = 7,
    DMGR_REFUSE_STORE = 8,
    DMGR_REFUSE_OTHER = 255,
};

// What an HTTP download task is created from.
typedef struct dmgr_http_task_request {
    uint8_t gcid[20];
    uint8_t cid[20];
    uint64_t file_size;
    uint32_t block_count;
    const deploy_block *blocks;
    const char *url;
} dmgr_http_task_request;

// What a speed-test task is created from.
typedef struct dmgr_test_task_request {
    const char *test_spec;  // copied whole by the task
    uint32_t spec_len;
    uint32_t test_times;  // field 5
    uint32_t timeout;     // field 7, widened
    uint32_t detail;      // field 6
    uint64_t job_id;
} dmgr_test_task_request;

// The HTTP and speed-test tasks' entry points (http_task's by default).
typedef struct dmgr_job_entries {
    int (*http_task_create)(uint64_t *task_id, const dmgr_http_task_request *request);
    int (*http_task_get_info)(deploy_task_info *out, uint64_t task_id);
    int (*http_task_get_ranges)(uint32_t *count, uint64_t task_id, uint32_t kind,
                                deploy_range *out);
    int (*http_task_delete)(uint64_t task_id);
    int (*test_task_create)(uint64_t *test_id, const dmgr_test_task_request *request);
    // 0 with the state (0 and 1: running), else the test is unreadable.
    int (*test_task_get_state)(int32_t *state, uint64_t test_id);
    // *report: a vx_malloc'd text, or NULL when the test has none.
    int (*test_task_report)(char **report, uint64_t test_id);
    int (*test_task_delete)(uint64_t test_id);
} dmgr_job_entries;

// Copies the entries (NULL restores http_task's).
int dmgr_cur_jobs_set_entries(const dmgr_job_entries *entries);

int dmgr_cur_jobs_init(void);
int dmgr_cur_jobs_uninit(void);
// Takes the decoded message (mgr_assign_task or mgr_assign_url_task).
int dmgr_cur_jobs_assign(void *message, int32_t is_url_job);
// -1 when refused (nothing answered).
int dmgr_cur_jobs_speed_test(const mgr_start_speed_test *message);
// The server-command rows of 18, 44 and 45: decodes and hands on.
int dmgr_cur_jobs_dispatch(uint32_t id, const uint8_t *frame, uint32_t len);

// The job filter: copies into out (room for blocks->count) the task blocks
// worth fetching: a 20-byte id, a length of 1 to FS_MAX_BLOCK inside the
// content, not wrapping, not wholly held, not overlapping one kept before.
// Returns how many were kept.
uint32_t dmgr_cur_jobs_filter_blocks(const mgr_array *blocks, uint64_t file_size,
                                     const range_list *held, deploy_block *out);

int dmgr_cur_jobs_fill_history(cJSON *json);
int dmgr_cur_jobs_fill_tasks(cJSON *json);
// concurrent_deploying_tasks.
uint32_t dmgr_max_running_jobs(void);

// For status and tests.
typedef struct dmgr_job_counters {
    uint32_t accept_deploy_cnt;
    uint32_t fs_not_available_cnt;
    uint32_t no_block_deploy_cnt;
    uint32_t deploy_reach_max_cnt;
    uint32_t user_set_not_deploy_cnt;
    uint32_t no_tables_cnt;
    uint32_t assign_cnt;
} dmgr_job_counters;
int dmgr_cur_jobs_counters(dmgr_job_counters *out);
uint32_t dmgr_cur_jobs_count(void);
