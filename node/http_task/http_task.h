// HTTP download tasks (a content's blocks fetched with one Range GET each
// over one kept-alive HTTP/1.1 pipe, stored in pieces under the SHA-1 of
// their own data) and speed-test tasks (plain GETs on fresh connections,
// reported as JSON). Created and watched by the manager's current jobs.
// Kernel thread only.
#pragma once

#include <cstdint>

#include "zeph_deploy/deploy/deploy.h"
#include "zeph_mgr/dmgr_cur_jobs.h"

enum { HTTP_TASK_RUNNING = 1, HTTP_TASK_DONE = 2, HTTP_TASK_FAILED = 3 };

enum {
    HTTP_PIPE_NEW = 0,
    HTTP_PIPE_CONNECTING = 1,
    HTTP_PIPE_HEAD_SENT = 2,
    HTTP_PIPE_IDLE = 3,
    HTTP_PIPE_RECONNECTING = 4,
    HTTP_PIPE_RECEIVING = 6,
    HTTP_PIPE_PAUSED = 7,
    HTTP_PIPE_RECEIVED = 8,
    HTTP_PIPE_STORED = 9,
    HTTP_PIPE_CLOSING = 10,
    HTTP_PIPE_CLOSED = 11,
    HTTP_PIPE_FAILED = 12,
};

enum {
    HTTP_TASK_TIMER_MS = 1000,
    TEST_TASK_MAX_RUNS = 1000,
    TEST_TASK_RECV_BUFFER = 0x40000,
};

// 1624 for URLs that cannot be fetched (see http_url_parse) and blocks the
// store could not take.
int http_task_create(uint64_t *task_id, const dmgr_http_task_request *request);
int http_task_delete(uint64_t task_id);
int http_task_get_info(deploy_task_info *out, uint64_t task_id);
// Kinds 0 (waiting), 1 (current), 3 (stored); others give no entry. 1025
// with *count = the needed count when the array is too small.
int http_task_get_ranges(uint32_t *count, uint64_t task_id, uint32_t kind, deploy_range *out);
// The pipe's state, -1 for an unknown task or one without a pipe.
int32_t http_task_pipe_state(uint64_t task_id);
uint32_t http_task_count(void);
// Pipes still alive, also those of deleted tasks waiting for their
// operations to end.
uint32_t http_pipe_count(void);

// Test states: 1 running, 2 done.
int test_task_create(uint64_t *test_id, const dmgr_test_task_request *request);
int test_task_get_state(int32_t *state, uint64_t test_id);
// *report: a vx_malloc'd text.
int test_task_report(char **report, uint64_t test_id);
int test_task_delete(uint64_t test_id);
uint32_t test_task_count(void);

// The entries current jobs uses by default.
const dmgr_job_entries *http_task_entries(void);

// Shared by both kinds: the host's first address as dotted text, looked up
// on the host-name device (dotted text is taken as it is). cb runs on the
// kernel thread with 0 and the text, or an error and NULL; also after a
// cancel, so its owner checks it is still wanted.
typedef void (*http_lookup_cb)(uint64_t owner, int32_t err, const char *ip);
int http_lookup_start(const char *host, http_lookup_cb cb, uint64_t owner, uint32_t *msg_id);
