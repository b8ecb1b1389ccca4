// What the manager reports about itself: the status dump's gateway members
// and the node's client-info record for the gateway.
#include <cstdio>
#include <cstring>

#include "asyn_frame/asyn_frame.h"
#include "env/global_setting.h"
#include "fs/fs_store.h"
#include "platform/vx_sysinfo.h"
#include "platform/vx_time.h"
#include "ptl/ptl.h"
#include "ptl/ptl_sn.h"
#include "common/mempool.h"
#include "zeph_client/zc_iface.h"
#include "upload_manager/upload_manager.h"
#include "zeph_mgr/dmgr_internal.h"

// HOST_NAME_MAX_CHARS plus a terminator sizes the host-name buffer; a data path of STORE_DIR_LIMIT
// characters or more leaves store_dir empty instead of cut short.
enum { CLIENT_TYPE = 105, HOST_NAME_MAX_CHARS = 255, STORE_DIR_LIMIT = 1023 };

// Adds seconds as the text vx_time_to_str gives, under name; cJSON keeps its own copy of the
// string, so the stack buffer may go when this returns.
static void add_time_text(cJSON *o, const char *name, uint32_t seconds) {
    char text[VX_TIME_STR_SIZE];
    vx_time_to_str(text, seconds);
    cJSON_AddStringToObject(o, name, text);
}

// -1 without an object or a manager; else 0, with the connection's times and message counters
// added only when a connection exists.
int dmgr_fill_gateway_info(cJSON *o) {
    if (o == nullptr || g_dmgr == nullptr) {
        return -1;
    }
    const dmgr_record *m = g_dmgr;
    cJSON_AddNumberToObject(o, "udp_query_dns_cnt", m->udp_query_count);
    cJSON_AddNumberToObject(o, "tcp_query_dns_cnt", m->tcp_query_count);
    cJSON_AddStringToObject(o, "gateway_host", m->gateway_host);
    cJSON_AddNumberToObject(o, "gateway_port", m->gateway_port);
    cJSON_AddNumberToObject(o, "is_gateway_login_ok", dmgr_is_login_ok());
    cJSON_AddNumberToObject(o, "dmgr_state", g_dmgr_shared.state.load());
    cJSON_AddNumberToObject(o, "dmgr_errcode", g_dmgr_shared.errcode.load());
    cJSON_AddNumberToObject(o, "reconnect_times", g_dmgr_shared.reconnect_count.load());
    // cJSON allows repeated keys, so each kept code becomes its own errcode member, in list order.
    for (uint32_t i = 0; i < m->errcode_count; i++) {
        cJSON_AddNumberToObject(o, "errcode", m->errcode_list[i]);
    }
    const dmgr_conn *c = m->connection;
    if (c == nullptr) {
        return 0;
    }
    add_time_text(o, "zeph_run_start_time", m->init_time);
    add_time_text(o, "recv_login_resp", c->login_resp_time);
    cJSON_AddNumberToObject(o, "upload_module_switch", c->start_flag);
    // Ticks are cut to whole seconds before subtracting, and the wrapped difference is cast back
    // to signed: last_ping_tick 12345 with init_tick 2999 gives 12 - 2 = 10, and a tick of 0 with
    // init_tick 5000 gives -5.
    cJSON_AddNumberToObject(o, "last_ping_time_sec(relative to zeph_start)",
                            (int32_t)(c->last_ping_tick / 1000 - m->init_tick / 1000));
    cJSON_AddNumberToObject(o, "last_recv_data_tims_sec(relative to zeph_start)",
                            (int32_t)(c->last_recv_tick / 1000 - m->init_tick / 1000));
    const mgr_counter_label_entry *labels = nullptr;
    uint32_t count = 0;
    mgr_counter_labels(&labels, &count);
    // Each label entry names, by id, the msg_counters slot it shows.
    for (uint32_t i = 0; i < count; i++) {
        cJSON_AddNumberToObject(o, labels[i].label, c->msg_counters[labels[i].id]);
    }
    return 0;
}

// External port of the first item of this protocol whose local port is ours.
static uint32_t upnp_port(const zeph_upnp_item *items, uint32_t n, uint16_t protocol,
                          uint16_t local) {
    // A record port of 0 matches only items whose local port is 0; no match gives 0.
    for (uint32_t i = 0; i < n; i++) {
        if (items[i].protocol == protocol && items[i].local_port == local) {
            return items[i].external_port;
        }
    }
    return 0;
}

// Fields 23 to 25 from a copy of the host's UPnP table.
static int fill_upnp(client_info_record *rec) {
    // The first copy only counts the items; the second may report a different total if the table
    // changed, so only min(total, n) items are read. An empty table or a failed allocation leaves
    // has_upnp and both ports at 0, as the caller cleared them; the size check keeps n times the
    // item size from overflowing.
    uint32_t n = 0;
    zc_upnp_copy(nullptr, 0, &n);
    zeph_upnp_item *items = nullptr;
    if (n == 0 || n > UINT32_MAX / sizeof *items || vx_malloc(n * sizeof *items, &items) != 0) {
        return 0;
    }
    uint32_t total = 0;
    zc_upnp_copy(items, n, &total);
    uint32_t copied = total < n ? total : n;
    rec->has_upnp = copied != 0;
    rec->upnp_tcp_port = upnp_port(items, copied, 0, rec->tcp_port);
    rec->upnp_udp_port = upnp_port(items, copied, 1, rec->udp_port);
    vx_free(items);
    return 0;
}

// Both are cleared first; rec's text members point into t, so t must outlive every use of rec.
int dmgr_fill_client_info_record(client_info_record *rec, dmgr_client_info_texts *t) {
    if (rec == nullptr || t == nullptr) {
        return -1;
    }
    memset(rec, 0, sizeof *rec);
    memset(t, 0, sizeof *t);
    env_get_peerid(t->peerid, MGR_PEER_ID_SIZE);
    rec->peerid = t->peerid;
    rec->product_id = (uint32_t)env_get_instance();
    // Ports, NAT type and super node are 0 while the peer transport is not running.
    ptl_get_tcp_port(&rec->tcp_port);
    ptl_get_udp_port(&rec->udp_port);
    int32_t nat_type = 0;
    ptl_get_nat_type(&nat_type);
    rec->nat_type = (uint32_t)nat_type;
    ptl_get_own_sn(&rec->sn_ip, &rec->sn_port);
    rec->local_ip = env_get_local_ip();
    snprintf(t->version, sizeof t->version, "%s", env_get_version_str());
    rec->version = t->version;
    rec->os_version = vx_get_os_version();
    rec->capability = (uint32_t)env_get_peer_capability();
    rec->client_type = CLIENT_TYPE;
    char host[HOST_NAME_MAX_CHARS + 1];
    vx_get_host_name(host, sizeof host);
    snprintf(t->host_name, sizeof t->host_name, "%s", host);
    rec->host_name = t->host_name;
    // The cache store keeps its files in the data folder.
    size_t dir_len = strnlen(g_zc.data_path, sizeof g_zc.data_path);
    if (dir_len < STORE_DIR_LIMIT) {
        memcpy(t->store_dir, g_zc.data_path, dir_len);
        t->store_dir[dir_len] = '\0';
    }
    rec->store_dir = t->store_dir;
    // Quota and used stay 0 unless the store runs; the free-space value is not reported.
    if (fs_get_state() == FS_STATE_RUNNING) {
        uint64_t free_disk = 0;
        fs_get_space_info(&free_disk, &rec->store_quota, &rec->store_used);
    }
    // Negative limits wrap in the unsigned casts: -1 becomes 4294967295.
    rec->deploy_speed_limit = (uint32_t)g_zc_host.deploy_speed_limit.load();
    // Absent or negative is no limit: -1, as the deploy limit is sent.
    rec->upload_speed_limit =
        (uint32_t)global_setting_get_int("p2p_upload", "upload_speed_limit", -1);
    uint64_t tcp_sent = 0, udp_sent = 0;
    device_get_traffic_totals(nullptr, nullptr, &tcp_sent, &udp_sent);
    rec->total_sent_bytes = tcp_sent + udp_sent;
    rec->total_upload_valid_bytes = upload_manager_total_valid_bytes();
    // fill_upnp returns 0 on every path, so the result is 0 whenever both pointers are given.
    return fill_upnp(rec);
}
