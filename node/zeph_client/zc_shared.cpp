/*
 * Keeps the deploy switch and speed limit as atomics, and a fixed table of up to 64 UPnP items
 * behind a mutex. zc_upnp_set replaces the table wholesale; zc_upnp_get copies out its first
 * items.
 */
#include "zeph_client/zc_shared.h"

#include <cstring>
#include <mutex>

#include "common/vx_errors.h"

std::atomic<int32_t> zc_deploy_switch{1};
std::atomic<int32_t> zc_deploy_speed_limit{-1};

static std::mutex g_upnp_lock;
static zeph_upnp_item g_upnp[ZC_UPNP_MAX_ITEMS];
static uint32_t g_upnp_count;

int zc_upnp_set(const zeph_upnp_item *items, uint32_t count) {
    if ((items == nullptr && count != 0) || count > ZC_UPNP_MAX_ITEMS) {
        return VX_ERR_BAD_ARGUMENT;
    }
    std::lock_guard<std::mutex> g(g_upnp_lock);
    if (count != 0) {
        memcpy(g_upnp, items, count * sizeof *items);
    }
    g_upnp_count = count;
    return VX_OK;
}

int zc_upnp_get(zeph_upnp_item *out, uint32_t cap, uint32_t *count, uint32_t *present) {
    if ((out == nullptr && cap != 0) || count == nullptr || present == nullptr) {
        return VX_ERR_BAD_ARGUMENT;
    }
    std::lock_guard<std::mutex> g(g_upnp_lock);
    // The copy is capped at the caller's capacity: with 10 items stored and cap 4, four are
    // copied, *count is 4 and *present is still 1.
    uint32_t n = g_upnp_count < cap ? g_upnp_count : cap;
    if (n != 0) {
        memcpy(out, g_upnp, n * sizeof *out);
    }
    *count = n;
    *present = g_upnp_count != 0 ? 1 : 0;
    return VX_OK;
}
