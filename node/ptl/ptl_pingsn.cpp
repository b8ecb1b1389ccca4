// The own super node: asked of the NAT server until one is known, then
// pinged so that the NAT keeps the node's mapping; the report to the ping
// server; the stop datagrams; the NAT type and its listeners.
#include <cstring>

#include "asyn_frame/asyn_frame.h"
#include "common/json_util.h"
#include "common/str_util.h"
#include "common/vx_errors.h"
#include "env/global_setting.h"
#include "log/logger.h"
#include "platform/vx_time.h"
#include "ptl/ptl.h"
#include "ptl/ptl_sn.h"
#include "ptl/ptl_sn_state.h"
#include "ptl/ptl_state.h"
#include "ptl/ptl_udp_cmd.h"
#include "zeph_hosts.h"

// Keeps this node's own super node and the traffic around it. Start sends a request to the NAT
// server and repeats it every PTL_MYSN_RETRY_MS until a usable answer comes back. The node then
// pings that super node every PTL_SN_PING_MS, and PTL_SN_PING_MAX ticks without an answer send it
// back to asking. Reports go to the ping server through g_ptl.ping_hook, and stop sends a logout
// and a stop report straight to the socket. g_sn holds state shared with the lookup and relay code
// and must be loaded by ptl_sn_load_settings before ptl_sn_start.
enum { MAX_LISTENERS = 8 };

// ptl_sn_load_settings zeroes all of this, including the lookup lists, timer ids and counters.
ptl_sn_state g_sn;

// Registrations outlive a stop: they are made once by later modules.
static ptl_nat_type_fn g_listeners[MAX_LISTENERS];

// Values outside 1..65535 fall back to the default. For example, 70000 or 0 both give
// PTL_SN_DEFAULT_PORT.
static uint16_t port_setting(const char *key) {
    int32_t v = global_setting_get_int("ptl", key, PTL_SN_DEFAULT_PORT);
    return v >= 1 && v <= 65535 ? (uint16_t)v : (uint16_t)PTL_SN_DEFAULT_PORT;
}

static void host_setting(char *out, const char *key, const char *def) {
    const char *v = global_setting_get_string("ptl", key, def);
    // An empty value, or one too long for PTL_SN_HOST_SIZE, falls back to def instead of being
    // truncated.
    if (v == nullptr || v[0] == '\0' || std::strlen(v) >= PTL_SN_HOST_SIZE) {
        v = def;
    }
    std::strncpy(out, v, PTL_SN_HOST_SIZE - 1);
    out[PTL_SN_HOST_SIZE - 1] = '\0';
}

// Values below PTL_PEERSN_MIN_MS are raised to it.
static uint32_t ms_setting(const char *key, uint32_t def) {
    uint32_t v = global_setting_get_uint("ptl", key, def);
    return v < (uint32_t)PTL_PEERSN_MIN_MS ? (uint32_t)PTL_PEERSN_MIN_MS
                                           : v;  // 0 would fire on every pass
}

// Wall-clock time from vx_time. It is used only for the times that ptl_fill_info shows.
static uint32_t wall_now(void) {
    uint32_t t = 0;
    vx_time(&t);
    return t;
}

// The send functions are given this copy and free it only on failure. On success the copy is not
// freed here.
uint8_t *ptl_sn_copy(const uint8_t *bytes, uint32_t len) {
    uint8_t *b = nullptr;
    if (vx_malloc(len, &b) != VX_OK) {
        return nullptr;
    }
    std::memcpy(b, bytes, len);
    return b;
}

int ptl_sn_send(const uint8_t *bytes, uint32_t len, uint32_t ip, uint16_t port) {
    uint8_t *b = ptl_sn_copy(bytes, len);
    if (b == nullptr) {
        return VX_ERR_NO_MEMORY;
    }
    int rc = ptl_udp_send_addr(b, len, ip, port);
    if (rc != VX_OK) {
        vx_free(b);
    }
    return rc;
}

static int send_to_host(const uint8_t *bytes, uint32_t len, const char *host, uint16_t port,
                        uint32_t *resolved) {
    uint8_t *b = ptl_sn_copy(bytes, len);
    if (b == nullptr) {
        return VX_ERR_NO_MEMORY;
    }
    int rc = ptl_udp_send_host_noting(b, len, host, port, resolved);
    if (rc != VX_OK) {
        vx_free(b);
    }
    return rc;
}

const uint8_t *ptl_sn_own_peer_id(void) {
    return g_sn.own_id;
}

// 0 while no super node is known. Relay handlers test against this value, so they refuse
// everything until an answer has been accepted.
uint32_t ptl_sn_own_ip(void) {
    return g_sn.sn_valid ? g_sn.sn_ip : 0;
}

uint32_t ptl_sn_nat_type_wire(void) {
    return (uint32_t)g_sn.nat_type;
}

// Every registered listener is called synchronously, even when the type has not changed.
void ptl_sn_set_nat_type(int32_t nat_type) {
    g_sn.nat_type = nat_type;
    for (ptl_nat_type_fn fn : g_listeners) {
        if (fn != nullptr) {
            fn(nat_type);
        }
    }
}

int ptl_add_nat_type_listener(ptl_nat_type_fn fn) {
    if (fn == nullptr) {
        return VX_ERR_BAD_ARGUMENT;
    }
    // Slots fill in order and are never cleared, so the first empty slot ends the search.
    // Registering the same function twice is accepted once. A ninth distinct listener gets
    // VX_ERR_NO_MEMORY.
    for (ptl_nat_type_fn &slot : g_listeners) {
        if (slot == fn) {
            return VX_OK;
        }
        if (slot == nullptr) {
            slot = fn;
            return VX_OK;
        }
    }
    return VX_ERR_NO_MEMORY;
}

int ptl_get_nat_type(int32_t *out) {
    if (out == nullptr) {
        return VX_ERR_BAD_ARGUMENT;
    }
    *out = g_sn.running ? g_sn.nat_type : PTL_NAT_UNKNOWN;
    return VX_OK;
}

int ptl_get_own_sn(uint32_t *ip, uint16_t *port) {
    if (ip == nullptr || port == nullptr) {
        return VX_ERR_BAD_ARGUMENT;
    }
    *ip = g_sn.running && g_sn.sn_valid ? g_sn.sn_ip : 0;
    *port = g_sn.running && g_sn.sn_valid ? g_sn.sn_port : 0;
    return VX_OK;
}

// ---- own super node ----

static void cancel_timer(uint32_t *id) {
    if (*id != 0) {
        asyn_frame_cancel_msg(*id);
        *id = 0;
    }
}

static void send_get_mysn(void) {
    uint8_t cmd[PTL_CMD_MAX_SIZE];
    uint32_t len = 0;
    ptl_cmd_encode_get_mysn(cmd, &len, g_sn.own_id);
    g_sn.last_get_mysn = wall_now();
    g_sn.stats.get_mysn_sent++;
    send_to_host(cmd, len, g_sn.nat_host, g_sn.nat_port, nullptr);
}

static void send_ping(void) {
    uint8_t cmd[PTL_CMD_MAX_SIZE];
    uint32_t len = 0;
    // Each ping carries the current NAT type as well as the node's id.
    ptl_cmd_encode_ping_sn(cmd, &len, g_sn.own_id, ptl_sn_nat_type_wire());
    g_sn.last_ping = wall_now();
    g_sn.stats.pings_sent++;
    ptl_sn_send(cmd, len, g_sn.sn_ip, g_sn.sn_port);
}

static void start_mysn(void);

static void on_mysn_timer(device_op *, int32_t err, int32_t, uint32_t, uint32_t msg_id) {
    // Resending stops once an answer is valid, even if this timer still fires before it is
    // cancelled.
    if (err == -2 || !g_sn.running || msg_id != g_sn.mysn_timer || g_sn.sn_valid) {
        return;
    }
    LOG(VX_LOG_WARN, LOGID_PTL, "my sn_info is invalid: ip:%u, port:%u, nat server:%s, port:%d",
        (unsigned)g_sn.sn_ip, (unsigned)g_sn.sn_port, g_sn.nat_host, (int)g_sn.nat_port);
    send_get_mysn();
}

static void on_ping_timer(device_op *, int32_t err, int32_t, uint32_t, uint32_t msg_id) {
    if (err == -2 || !g_sn.running || msg_id != g_sn.ping_timer) {
        return;
    }
    // unanswered counts ticks since the last matching ping answer. Example with a maximum of 3:
    // ticks 1 and 2 each send a ping, and tick 3 drops the super node and starts asking again. The
    // first ping comes from on_mysn_answer.
    g_sn.unanswered++;
    if (g_sn.unanswered < PTL_SN_PING_MAX) {
        send_ping();
        return;
    }
    LOG(VX_LOG_WARN, LOGID_PTL, "my sn_info is invalid: ip:%u, port:%u", (unsigned)g_sn.sn_ip,
        (unsigned)g_sn.sn_port);
    start_mysn();
}

// The current super node is forgotten before the request, so relays are refused until a new answer
// arrives. Any timer still running is cancelled first.
static void start_mysn(void) {
    cancel_timer(&g_sn.ping_timer);
    cancel_timer(&g_sn.mysn_timer);
    g_sn.sn_valid = 0;
    std::memset(g_sn.sn_id, 0, sizeof g_sn.sn_id);
    g_sn.sn_ip = 0;
    g_sn.sn_port = 0;
    g_sn.unanswered = 0;
    send_get_mysn();
    asyn_frame_start_timer(on_mysn_timer, ASYN_REPEAT_FOREVER, PTL_MYSN_RETRY_MS, nullptr,
                           &g_sn.mysn_timer);
}

static int on_mysn_answer(uint8_t *buf, uint32_t len, const vx_sockaddr *) {
    ptl_cmd_sn_answer a;
    if (ptl_cmd_decode_mysn_answer(buf, len, &a) != VX_OK) {
        g_sn.stats.bad++;
        return 0;
    }
    // Only an answer to a question still open counts.
    if (!g_sn.running || g_sn.sn_valid || g_sn.mysn_timer == 0) {
        g_sn.stats.unsolicited++;
        return 0;
    }
    // The answer time is noted even for a negative answer. A negative answer leaves the retry
    // timer running.
    g_sn.last_get_mysn_answer = wall_now();
    if (a.result != 1 || a.count == 0 || a.sn_addr.ip == 0 || a.sn_addr.port == 0) {
        return 0;
    }
    cancel_timer(&g_sn.mysn_timer);
    g_sn.sn_valid = 1;
    std::memcpy(g_sn.sn_id, a.sn, sizeof g_sn.sn_id);
    g_sn.sn_ip = a.sn_addr.ip;
    g_sn.sn_port = a.sn_addr.port;
    g_sn.unanswered = 0;
    // One ping is sent at once, so the super node hears from the node without waiting a full
    // PTL_SN_PING_MS.
    send_ping();
    asyn_frame_start_timer(on_ping_timer, ASYN_REPEAT_FOREVER, PTL_SN_PING_MS, nullptr,
                           &g_sn.ping_timer);
    return 0;
}

static int on_ping_answer(uint8_t *buf, uint32_t len, const vx_sockaddr *from) {
    ptl_peer_id id;
    if (ptl_cmd_decode_peer_id_only(buf, len, id) != VX_OK) {
        g_sn.stats.bad++;
        return 0;
    }
    // Only an answer from the known super node's address that carries its id resets the count.
    if (g_sn.running && g_sn.sn_valid && from->ip == g_sn.sn_ip &&
        std::memcmp(id, g_sn.sn_id, sizeof id) == 0) {
        g_sn.unanswered = 0;
    }
    return 0;
}

static int on_server_note(uint8_t *buf, uint32_t len, const vx_sockaddr *) {
    ptl_peer_id id;
    // A note is decoded only to count malformed ones. Nothing else is done with it.
    if (ptl_cmd_decode_peer_id_only(buf, len, id) != VX_OK) {
        g_sn.stats.bad++;
    }
    return 0;
}

// ---- ping server ----

void ptl_sn_report(void) {
    if (!g_sn.running) {
        return;
    }
    uint8_t cmd[PTL_CMD_MAX_SIZE];
    uint32_t len = 0;
    // Carries the peer id, local IP, TCP port and NAT type.
    ptl_cmd_report r = {g_sn.own_id, env_get_local_ip(), g_ptl.tcp_port, ptl_sn_nat_type_wire()};
    ptl_cmd_encode_report(cmd, &len, &r);
    g_sn.stats.reports_sent++;
    // The address the host resolves to is saved in g_sn.ping_ip, for the stop report to use.
    send_to_host(cmd, len, g_sn.ping_host, g_sn.ping_port, &g_sn.ping_ip);
}

// ---- start and stop ----

int ptl_sn_load_settings(void) {
    std::memset(&g_sn, 0, sizeof g_sn);
    host_setting(g_sn.nat_host, "nat_server_addr", ZEPH_NAT_SERVER_HOST);
    host_setting(g_sn.ping_host, "ping_server_addr", ZEPH_PING_SERVER_HOST);
    host_setting(g_sn.netcheck_host, "netcheck_server_addr", ZEPH_NETCHECK_SERVER_HOST);
    g_sn.nat_port = port_setting("nat_server_port");
    g_sn.ping_port = port_setting("ping_server_port");
    g_sn.netcheck_port = port_setting("netcheck_server_port");
    g_sn.req_timeout = ms_setting("get_peersn.req_timeout", PTL_PEERSN_REQ_MS);
    g_sn.cache_timeout = ms_setting("get_peersn.cache_peersn_timeout", PTL_PEERSN_CACHE_MS);
    // One byte larger and zero-filled, so env_get_peerid has room for a terminator. Only the id
    // bytes are copied.
    char id[PTL_CMD_PEER_ID_LEN + 1] = {};
    env_get_peerid(id, PTL_CMD_PEER_ID_LEN);
    std::memcpy(g_sn.own_id, id, PTL_CMD_PEER_ID_LEN);
    return VX_OK;
}

int ptl_sn_start(void) {
    g_sn.running = 1;
    ptl_udp_set_handler(PTL_CMD_MYSN_ANSWER, on_mysn_answer);
    ptl_udp_set_handler(PTL_CMD_PING_ANSWER, on_ping_answer);
    ptl_udp_set_handler(PTL_CMD_SERVER_NOTE, on_server_note);
    // An existing hook is left in place. Stop likewise clears the hook only when it is this one.
    if (g_ptl.ping_hook == nullptr) {
        g_ptl.ping_hook = ptl_sn_report;
    }
    start_mysn();
    return VX_OK;
}

// Straight to the socket: the send queue is about to be dropped.
static void send_now(const uint8_t *bytes, uint32_t len, uint32_t ip, uint16_t port) {
    // Skipped when the socket is gone or there is no address. The send result is ignored.
    if (g_ptl.udp_socket == VX_INVALID_SOCKET || ip == 0) {
        return;
    }
    vx_sockaddr to = {VX_AF_INET, vx_htons(port), ip};
    uint32_t sent = 0;
    vx_socket_sendto(&sent, g_ptl.udp_socket, bytes, len, &to);
}

int ptl_sn_stop(void) {
    if (!g_sn.running) {
        return VX_OK;
    }
    uint8_t cmd[PTL_CMD_MAX_SIZE];
    uint32_t len = 0;
    // A logout is sent only when a super node is known.
    if (g_sn.sn_valid) {
        ptl_cmd_encode_logout_sn(cmd, &len, g_sn.own_id);
        send_now(cmd, len, g_sn.sn_ip, g_sn.sn_port);
    }
    // No look-up at stop: the address the reports last went to.
    uint32_t ping_ip = g_sn.ping_ip;
    // If no report has resolved the ping host, the host name is tried as a literal address.
    // Otherwise the stop report is skipped and only logged.
    if (ping_ip != 0 || vx_inet_addr(g_sn.ping_host, &ping_ip) == VX_OK) {
        ptl_cmd_encode_report_stop(cmd, &len, env_get_local_ip(), g_sn.own_id);
        send_now(cmd, len, ping_ip, g_sn.ping_port);
    } else {
        LOG(VX_LOG_INFO, LOGID_PTL, "ping server %s has no address at stop", g_sn.ping_host);
    }
    cancel_timer(&g_sn.ping_timer);
    cancel_timer(&g_sn.mysn_timer);
    ptl_udp_set_handler(PTL_CMD_MYSN_ANSWER, nullptr);
    ptl_udp_set_handler(PTL_CMD_PING_ANSWER, nullptr);
    ptl_udp_set_handler(PTL_CMD_SERVER_NOTE, nullptr);
    if (g_ptl.ping_hook == ptl_sn_report) {
        g_ptl.ping_hook = nullptr;
    }
    // Cleared last. Any timer or answer still in flight then sees running at 0 and returns.
    g_sn.running = 0;
    return VX_OK;
}

int ptl_fill_info(cJSON *object) {
    if (object == nullptr) {
        return VX_ERR_BAD_ARGUMENT;
    }
    // With either flag off, the address fields and times are reported as zeros.
    bool on = g_ptl.initialised && g_sn.running;
    char ip[16] = "0.0.0.0";
    if (on && g_sn.sn_valid) {
        vx_inet_ntoa(g_sn.sn_ip, ip, sizeof ip);
    }
    int rc = json_add_number(object, "bind_tcp_port", g_ptl.initialised ? g_ptl.tcp_port : 0);
    if (rc == VX_OK) {
        rc = json_add_number(object, "bind_udp_port", g_ptl.initialised ? g_ptl.udp_port : 0);
    }
    if (rc == VX_OK) {
        rc = json_add_string(object, "sn_ip", ip);
    }
    if (rc == VX_OK) {
        rc = json_add_number(object, "sn_port", on && g_sn.sn_valid ? g_sn.sn_port : 0);
    }
    const char *names[] = {"last_pingsn_time", "last_get_mysn_time", "last_get_mysn_resp_time"};
    uint32_t times[] = {g_sn.last_ping, g_sn.last_get_mysn, g_sn.last_get_mysn_answer};
    // Filling stops at the first JSON failure, and that code is returned.
    for (int i = 0; i < 3 && rc == VX_OK; i++) {
        char when[VX_TIME_STR_SIZE];
        vx_time_to_str(when, on ? times[i] : 0);
        rc = json_add_string(object, names[i], when);
    }
    return rc;
}
