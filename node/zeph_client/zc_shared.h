// Values of the node's interface that modules read before and besides the
// exports: the deploy switch and speed limit, and the UPnP table the host
// hands over. Any thread.
#pragma once

#include <atomic>
#include <cstdint>

// 1: deploying allowed (initial); 0 after the host stopped the node.
extern std::atomic<int32_t> zc_deploy_switch;
// Bytes per second; -1 unlimited (initial: a limit of 0 would block deploying).
extern std::atomic<int32_t> zc_deploy_speed_limit;

typedef struct zeph_upnp_item {
    uint16_t protocol;  // 0 TCP, 1 UDP
    uint16_t local_port;
    uint16_t external_port;
} zeph_upnp_item;

enum { ZC_UPNP_MAX_ITEMS = 64 };

// Replaces the table (count 0 empties it). 1624 for a NULL list with a count
// or a count above ZC_UPNP_MAX_ITEMS.
int zc_upnp_set(const zeph_upnp_item *items, uint32_t count);
// Copies at most cap items; *count gets the number copied, *present 1 when a
// table with entries exists.
int zc_upnp_get(zeph_upnp_item *out, uint32_t cap, uint32_t *count, uint32_t *present);
