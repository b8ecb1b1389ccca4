// The free-space query: asks the cache store for its quota and used bytes
// at start and every 10 s, and publishes the answer for the host.
#include <cstring>

#include "asyn_frame/asyn_frame.h"
#include "common/vx_errors.h"
#include "zeph_client/zc_iface.h"
#include "zeph_client/zc_modules.h"

static void on_space(int32_t result, uint64_t quota, uint64_t used, uint64_t, void *) {
    if (result == -2) {
        return;  // cancelled by the stop, which forgot the request already
    }
    g_zc.space_query_pending = 0;
    if (result != VX_OK) {
        return;  // the previous figures stay
    }
    std::lock_guard<std::mutex> hold(g_zc.space_lock);
    g_zc.space_quota = quota;
    g_zc.space_used = used;
    g_zc.space_known = 1;
}

// Without a cache store nothing is pending and the timer tries again.
static void query_once(void) {
    if (g_zc.space_query_pending != 0) {
        return;
    }
    const zc_module_entries *m = zc_modules();
    if (m->fs_query_space == NULL) {
        return;
    }
    uint32_t id = 0;
    if (m->fs_query_space(NULL, &id, on_space) == VX_OK) {
        g_zc.space_query_pending = id;
    }
}

static void on_timer(device_op *, int32_t error, int32_t, uint32_t, uint32_t) {
    if (error == -2) {
        return;
    }
    query_once();
}

int zc_space_start(void) {
    query_once();
    if (g_zc.space_timer_id == 0) {
        uint32_t id = 0;
        int rc =
            asyn_frame_start_timer(on_timer, ASYN_REPEAT_FOREVER, ZC_SPACE_INTERVAL_MS, NULL, &id);
        if (rc != VX_OK) {
            return rc;
        }
        g_zc.space_timer_id = id;
    }
    return VX_OK;
}

int zc_space_stop(void) {
    if (g_zc.space_timer_id != 0) {
        asyn_frame_cancel_msg(g_zc.space_timer_id);
        g_zc.space_timer_id = 0;
    }
    if (g_zc.space_query_pending != 0) {
        asyn_frame_cancel_msg(g_zc.space_query_pending);
        g_zc.space_query_pending = 0;
    }
    return VX_OK;
}

int zc_space_get(uint64_t *quota, uint64_t *used) {
    if (quota == NULL || used == NULL) {
        return VX_ERR_BAD_ARGUMENT;
    }
    std::lock_guard<std::mutex> hold(g_zc.space_lock);
    if (g_zc.space_known == 0) {
        return ZEPH_ERR_SPACE_UNKNOWN;
    }
    *quota = g_zc.space_quota;
    *used = g_zc.space_used;
    return VX_OK;
}
