// The process-wide UPnP table: set by the host, emptied by the kernel
// thread, read by the manager's client-info record; always under its lock.
#include <cstring>

#include "common/mempool.h"
#include "common/vx_errors.h"
#include "zeph_client/zc_iface.h"

// Must be called with upnp_lock held; it frees the table and sets the count to zero, also when
// nothing was stored.
static void clear_locked(void) {
    if (g_zc_host.upnp_items != NULL) {
        vx_free(g_zc_host.upnp_items);
        g_zc_host.upnp_items = NULL;
    }
    g_zc_host.upnp_count = 0;
}

int zc_upnp_set(const zeph_upnp_item *items, uint32_t n) {
    if (n > 0 && items == NULL) {
        return VX_ERR_BAD_ARGUMENT;
    }
    // The size is computed in 64 bits so the cast to uint32_t for vx_malloc cannot truncate: at 6
    // bytes per item, counts above 715827882 are refused.
    uint64_t bytes = (uint64_t)n * sizeof(zeph_upnp_item);
    if (bytes > UINT32_MAX) {
        return VX_ERR_BAD_ARGUMENT;
    }
    zeph_upnp_item *copy = NULL;
    int rc = VX_OK;
    if (n > 0) {
        // Allocation and copy happen before the lock is taken, which keeps the locked section
        // short.
        rc = vx_malloc((uint32_t)bytes, &copy);
        if (rc == VX_OK) {
            memcpy(copy, items, (size_t)bytes);
        }
    }
    std::lock_guard<std::mutex> hold(g_zc_host.upnp_lock);
    clear_locked();
    if (rc != VX_OK) {
        return rc;  // the table stays empty
    }
    g_zc_host.upnp_items = copy;
    g_zc_host.upnp_count = n;
    return VX_OK;
}

int zc_upnp_clear(void) {
    std::lock_guard<std::mutex> hold(g_zc_host.upnp_lock);
    clear_locked();
    return VX_OK;
}

int zc_upnp_copy(zeph_upnp_item *out, uint32_t cap, uint32_t *n) {
    if (n == NULL || (cap > 0 && out == NULL)) {
        return VX_ERR_BAD_ARGUMENT;
    }
    std::lock_guard<std::mutex> hold(g_zc_host.upnp_lock);
    uint32_t count = g_zc_host.upnp_count < cap ? g_zc_host.upnp_count : cap;
    if (count > 0) {
        memcpy(out, g_zc_host.upnp_items, count * sizeof(zeph_upnp_item));
    }
    *n = g_zc_host.upnp_count;
    return VX_OK;
}
