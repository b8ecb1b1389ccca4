// State of the super-node code, shared by its files and the tests' view.
#pragma once

#include <cstdint>

#include "common/list.h"
#include "common/map.h"
#include "ptl/ptl_sn.h"
#include "ptl/ptl_udp_cmd.h"

enum { PTL_SN_HOST_SIZE = 256 };

typedef struct ptl_sn_stats {
    uint32_t get_mysn_sent;
    uint32_t pings_sent;
    uint32_t reports_sent;
    uint32_t peersn_sent;
    uint32_t bad;          // malformed datagrams dropped
    uint32_t unsolicited;  // answers nobody asked for, relays from the wrong source
} ptl_sn_stats;

typedef struct ptl_sn_state {
    int running;
    char nat_host[PTL_SN_HOST_SIZE];
    char ping_host[PTL_SN_HOST_SIZE];
    char netcheck_host[PTL_SN_HOST_SIZE];
    uint16_t nat_port;
    uint16_t ping_port;
    uint32_t ping_ip;  // network order; what the last look-up of ping_host gave
    uint16_t netcheck_port;
    uint32_t req_timeout;
    uint32_t cache_timeout;
    ptl_peer_id own_id;
    // own super node
    uint32_t sn_valid;
    ptl_peer_id sn_id;
    uint32_t sn_ip;  // network order
    uint16_t sn_port;
    uint32_t unanswered;
    uint32_t mysn_timer;
    uint32_t ping_timer;
    uint32_t last_get_mysn;  // wall clock, seconds
    uint32_t last_get_mysn_answer;
    uint32_t last_ping;
    int32_t nat_type;
    // look-ups
    uint32_t lookups_running;
    list requests;  // ptl_peersn_request
    map cache;      // ptl_peersn_cache by peer id
    uint32_t request_timer;
    uint32_t sweep_timer;
    uint32_t next_request_id;
    ptl_sn_stats stats;
} ptl_sn_state;

extern ptl_sn_state g_sn;

int ptl_sn_get_stats(ptl_sn_stats *out);
