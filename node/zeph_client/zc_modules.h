// The entry points the node interface calls in modules that may be absent
// from this build (manager, monitor, deploy, cache store). An empty entry
// means the module is absent; the interface then gives the answer of a
// node whose module is not running. A module fills its entries when it is
// built; tests fill them with recorders.
#pragma once

#include <cstdint>

#include "zeph_deploy/deploy/deploy.h"

enum {
    ZC_DEPLOY_GCID_LEN = 20,
    ZC_DEPLOY_BCID_MAX = 24,
};

// A deploy request, owned by the interface until the deploy module returns.
typedef deploy_block zc_deploy_block;

typedef struct zc_deploy_request {
    uint8_t gcid[ZC_DEPLOY_GCID_LEN];
    uint8_t cid[ZC_DEPLOY_GCID_LEN];
    uint64_t file_size;
    uint32_t block_count;
    zc_deploy_block *blocks;
} zc_deploy_request;

// The deploy module's view of one task.
typedef deploy_task_info zc_deploy_status;

typedef void (*zc_space_cb)(int32_t result, uint64_t quota, uint64_t used, uint64_t free_disk,
                            void *user_data);

typedef struct zc_module_entries {
    // Manager. Host-thread readers must only read published values.
    int (*mgr_set_switch)(int32_t on);    // kernel thread
    int (*mgr_report_client_info)(void);  // kernel thread
    int (*mgr_get_state)(int32_t *state, int32_t *errcode);
    int (*mgr_get_upload_switch)(int32_t *on);
    int (*mgr_get_disconnect_time)(int32_t *time);
    int (*mgr_get_reconnect_times)(int32_t *count, int32_t *first_code, int32_t *next_time);
    // Monitor: the client-info text (library allocator), kernel thread.
    int (*monitor_build_client_info)(char **text, int32_t detail);
    // Deploy module, kernel thread.
    int (*deploy_create_task)(uint64_t *task_id, const zc_deploy_request *request);
    int (*deploy_get_task_info)(zc_deploy_status *out, uint64_t task_id);
    int (*deploy_delete_task)(uint64_t task_id);
    // Cache store: its stop runs on the host thread, the query on the kernel thread.
    int (*fs_uninit)(void);
    int (*fs_query_space)(void *user_data, uint32_t *msg_id, zc_space_cb callback);
} zc_module_entries;

// Copies the entries (NULL: the modules this library holds). 3672 while the node is initialised
// or initialising: entries change only between runs.
int zc_set_module_entries(const zc_module_entries *entries);
// The entries in force; read-only while the node runs.
const zc_module_entries *zc_modules(void);
