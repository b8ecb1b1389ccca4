/*
 * Holds the table of module entry points the node interface calls, filled by default with this
 * library's manager, monitor, deploy and cache-store functions. zc_set_module_entries swaps the
 * whole table only while the node is neither initialised nor initialising. zc_modules hands out
 * the table in force.
 */
#include "zeph_client/zc_modules.h"

#include <cstring>

#include "common/vx_errors.h"
#include "fs/fs_store.h"
#include "p2p_monitor/p2p_monitor.h"
#include "zeph_client/zc_iface.h"
#include "zeph_deploy/deploy/deploy.h"
#include "zeph_mgr/dmgr.h"

// The interface's request is freed after the call: the task copies what it keeps.
static int deploy_create_entry(uint64_t *task_id, const zc_deploy_request *request) {
    if (request == NULL) {
        return VX_ERR_BAD_ARGUMENT;
    }
    // The two request types are copied field by field rather than in one memcpy, so their layouts
    // need not match.
    deploy_request r;
    memcpy(r.gcid, request->gcid, sizeof r.gcid);
    memcpy(r.cid, request->cid, sizeof r.cid);
    r.file_size = request->file_size;
    r.block_count = request->block_count;
    r.blocks = request->blocks;
    return deploy_create_task(task_id, &r);
}

// The modules this library holds.
static const zc_module_entries DEFAULT_ENTRIES = {
    .mgr_set_switch = dmgr_set_switch,
    .mgr_report_client_info = dmgr_report_client_info,
    .mgr_get_state = dmgr_get_state,
    .mgr_get_upload_switch = dmgr_get_upload_switch,
    .mgr_get_disconnect_time = dmgr_get_disconnect_time,
    .mgr_get_reconnect_times = dmgr_get_reconnect_times,
    .monitor_build_client_info = p2p_monitor_build_client_info,
    .deploy_create_task = deploy_create_entry,
    .deploy_get_task_info = deploy_get_task_info,
    .deploy_delete_task = deploy_delete_task,
    .fs_uninit = fs_uninit,
    .fs_query_space = fs_query_space,
};

// Starts as a copy of the defaults, so the modules are reachable even if zc_set_module_entries is
// never called.
static zc_module_entries g_entries = DEFAULT_ENTRIES;

int zc_set_module_entries(const zc_module_entries *entries) {
    if (g_zc.initialised.load() != 0 || g_zc.initialising.load() != 0) {
        return ZC_ERR_ALREADY_RUNNING;
    }
    if (entries == NULL) {
        g_entries = DEFAULT_ENTRIES;
    } else {
        g_entries = *entries;
    }
    return VX_OK;
}

const zc_module_entries *zc_modules(void) {
    return &g_entries;
}
