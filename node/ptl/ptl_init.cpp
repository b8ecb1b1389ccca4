// Start and stop of the transport, its settings, the ping timer and the
// status it reports.
#include <cstring>

#include "asyn_frame/asyn_frame.h"
#include "common/json_util.h"
#include "common/str_util.h"
#include "common/vx_errors.h"
#include "env/global_setting.h"
#include "log/logger.h"
#include "p2p_common/p2p_node_facts.h"
#include "platform/vx_time.h"
#include "ptl/ptl.h"
#include "ptl/ptl_sn.h"
#include "ptl/ptl_state.h"

enum { MIN_PING_MS = 1000 };

// Zero until init; the sockets are valid only while initialised.
ptl_state g_ptl;

// Values outside 1..65535 fall back to the default, so 0 or 70000 yields def.
static uint16_t port_setting(const char *key, uint16_t def) {
    int32_t v = global_setting_get_int("ptl", key, def);
    return v >= 1 && v <= 65535 ? (uint16_t)v : def;
}

// A seed of 0 means seed from the clock. A clock value of 0 becomes 1, since xorshift would
// otherwise stay at 0.
int ptl_seed_random(uint32_t seed) {
    if (seed == 0) {
        vx_time(&seed);
    }
    g_ptl.rand_state = seed != 0 ? seed : 1;
    return VX_OK;
}

uint32_t ptl_next_random(void) {
    // xorshift32: small, seedable, and never stuck at 0.
    uint32_t x = g_ptl.rand_state != 0 ? g_ptl.rand_state : 0x9E3779B9u;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    g_ptl.rand_state = x;
    return x;
}

// Published as a node fact; it reports port 0 while the transport is not initialised.
static int bound_tcp_port(uint16_t *out) {
    return ptl_get_tcp_port(out);
}

static void on_ping(device_op *, int32_t err, int32_t, uint32_t, uint32_t) {
    // Ticks that arrive with err -2, or after uninit, call no hook.
    if (err == -2 || !g_ptl.initialised) {
        return;
    }
    if (g_ptl.ping_hook != nullptr) {
        g_ptl.ping_hook();
    }
}

int ptl_set_ping_hook(ptl_ping_hook fn) {
    g_ptl.ping_hook = fn;
    return VX_OK;
}

// The lists are set up only when the pool was made, so a failure leaves them untouched.
static int create_pools(void) {
    int rc = mempool_create(&g_ptl.udp_items, sizeof(ptl_udp_item), 64);
    if (rc == VX_OK) {
        list_init(&g_ptl.send_queue);
        list_init(&g_ptl.accepting);
    }
    return rc;
}

// The hook runs once at once, then on every repeat; e.g. a setting of 250 is raised to 1000 ms.
static int start_ping_timer(void) {
    // The setting is in milliseconds; 0 would fire on every pass.
    uint32_t ms = global_setting_get_uint("ptl", "ping_server_interval_sec", PTL_DEFAULT_PING_MS);
    if (ms < MIN_PING_MS) {
        ms = MIN_PING_MS;
    }
    if (g_ptl.ping_hook != nullptr) {
        g_ptl.ping_hook();  // the first super-node query
    }
    return asyn_frame_start_timer(on_ping, ASYN_REPEAT_FOREVER, ms, nullptr, &g_ptl.ping_timer);
}

// The ping hook survives the reset because it may be set before init. Failures before initialised
// is set are cleaned up here, since ptl_uninit does nothing until then; later failures go through
// ptl_uninit.
int ptl_init(void) {
    if (g_ptl.initialised) {
        return VX_OK;
    }
    ptl_ping_hook hook = g_ptl.ping_hook;
    std::memset(&g_ptl, 0, sizeof g_ptl);
    g_ptl.ping_hook = hook;
    g_ptl.udp_socket = VX_INVALID_SOCKET;
    g_ptl.tcp_port = port_setting("tcp_port", PTL_DEFAULT_TCP_PORT);
    g_ptl.udp_port = port_setting("udp_port", PTL_DEFAULT_UDP_PORT);
    int rc = create_pools();
    if (rc == VX_OK) {
        rc = ptl_sn_load_settings();
    }
    if (rc == VX_OK) {
        rc = ptl_listen_start();
    }
    if (rc == VX_OK) {
        // A UDP failure stops the listener started just before, so neither socket stays open.
        rc = ptl_udp_start();
        if (rc != VX_OK) {
            ptl_listen_stop();
        }
    }
    if (rc != VX_OK) {
        mempool_destroy(g_ptl.udp_items);
        g_ptl.udp_items = nullptr;
        LOG(VX_LOG_ERROR, LOGID_PTL, "ptl init failed: %d", rc);
        return rc;
    }
    g_ptl.initialised = 1;
    if (g_ptl.rand_state == 0) {
        ptl_seed_random(0);
    }
    g_ptl.seed_a = (uint16_t)ptl_next_random();
    g_ptl.seed_b = (uint16_t)ptl_next_random();
    rc = ptl_udt_start();
    if (rc == VX_OK) {
        rc = ptl_sn_start();
    }
    if (rc == VX_OK) {
        rc = ptl_peersn_start();
    }
    if (rc == VX_OK) {
        rc = ptl_attempts_start();
    }
    if (rc == VX_OK) {
        rc = start_ping_timer();
    }
    if (rc != VX_OK) {
        ptl_uninit();
        return rc;
    }
    g_ptl.random_value = ptl_next_random();
    ptl_netcheck_start();
    p2p_node_facts facts;
    p2p_node_facts_get(&facts);
    facts.tcp_port = bound_tcp_port;
    p2p_node_facts_set(&facts);
    return VX_OK;
}

// initialised is cleared only after every part has stopped, so their stop paths still see a live
// transport; the node fact is withdrawn last.
int ptl_uninit(void) {
    if (!g_ptl.initialised) {
        return VX_OK;
    }
    if (g_ptl.ping_timer != 0) {
        asyn_frame_cancel_msg(g_ptl.ping_timer);
        g_ptl.ping_timer = 0;
    }
    // Attempts first (their owners hear -2), then the look-ups they used;
    // the stop datagrams go before the UDP socket closes.
    ptl_netcheck_stop();
    ptl_attempts_stop();
    ptl_peersn_stop();
    ptl_sn_stop();
    ptl_listen_stop();
    // The send queue gives held packets back before the core goes.
    ptl_udp_stop();
    ptl_udt_stop();
    g_ptl.initialised = 0;
    mempool_destroy(g_ptl.udp_items);
    g_ptl.udp_items = nullptr;
    p2p_node_facts facts;
    p2p_node_facts_get(&facts);
    facts.tcp_port = nullptr;
    p2p_node_facts_set(&facts);
    return VX_OK;
}

// Reports 0 while not initialised; the same holds for the UDP port below.
int ptl_get_tcp_port(uint16_t *out) {
    if (out == nullptr) {
        return VX_ERR_BAD_ARGUMENT;
    }
    *out = g_ptl.initialised ? g_ptl.tcp_port : 0;
    return VX_OK;
}

int ptl_get_udp_port(uint16_t *out) {
    if (out == nullptr) {
        return VX_ERR_BAD_ARGUMENT;
    }
    *out = g_ptl.initialised ? g_ptl.udp_port : 0;
    return VX_OK;
}

int ptl_get_stats(ptl_stats *out) {
    if (out == nullptr) {
        return VX_ERR_BAD_ARGUMENT;
    }
    *out = g_ptl.stats;
    return VX_OK;
}
