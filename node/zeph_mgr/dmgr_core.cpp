// The manager record: init and uninit, the state and its host-read copies,
// the failure handler with its back-off, and the service modules.
#include <cstring>

#include "asyn_frame/asyn_frame.h"
#include "common/mempool.h"
#include "common/vx_errors.h"
#include "env/global_setting.h"
#include "fs/fs_index.h"
#include "log/logger.h"
#include "platform/vx_time.h"
#include "ptl/ptl_sn.h"
#include "zeph_client/zc_iface.h"
#include "zeph_mgr/dmgr_cur_jobs.h"
#include "zeph_mgr/dmgr_internal.h"
#include "zeph_mgr/mgr_login.h"

// Holds the manager record g_dmgr, used only on the kernel thread, and g_dmgr_shared, atomic
// copies that the getters read from any thread. dmgr_init builds the record, loads the settings
// and node id, and starts a naming lookup; dmgr_on_gateway_found then opens the connection. Every
// connection failure goes to dmgr_on_failure, which counts it, doubles the back-off and arms a
// one-shot reconnect timer; after enough failures it asks the naming server again. dmgr_set_state
// holds the refused state until a login succeeds, and a login resets counters and back-off.
// Service modules stop in the reverse of their start order.
dmgr_record *g_dmgr;
dmgr_shared g_dmgr_shared = {{0}, {0}, {0}, {0}, {0}, {0}, {0}, {1}, {0}};
// Incremented on each init; it gives each record's reconnect timer a generation, so a timer left
// from an earlier record is ignored.
static uint32_t g_record_gen;
// The service modules that started, by start-table row.
static uint8_t g_module_started[ENV_MODULE_COUNT];

uint32_t dmgr_now_sec(void) {
    uint32_t t = 0;
    vx_time(&t);
    return t;
}

uint32_t dmgr_now_tick(void) {
    uint32_t t = 0;
    vx_time_ms(&t);
    return t;
}

// ---- state ----

static void publish_errcodes(void) {
    // Index 0 holds the oldest code, because appending shifts the list left.
    g_dmgr_shared.oldest_code.store(g_dmgr->errcode_count != 0 ? g_dmgr->errcode_list[0] : 0);
}

static void errcodes_clear(void) {
    g_dmgr->errcode_count = 0;
    publish_errcodes();
}

static void errcodes_append(int32_t code) {
    // Only the last DMGR_ERRCODE_KEEP codes are kept. If four are kept and the list is [a,b,c,d],
    // appending e gives [b,c,d,e].
    if (g_dmgr->errcode_count > DMGR_ERRCODE_KEEP - 1) {
        memmove(g_dmgr->errcode_list, g_dmgr->errcode_list + 1,
                (DMGR_ERRCODE_KEEP - 1) * sizeof g_dmgr->errcode_list[0]);
        g_dmgr->errcode_count--;
    }
    g_dmgr->errcode_list[g_dmgr->errcode_count++] = code;
    publish_errcodes();
}

int dmgr_set_state(int32_t state, int32_t code) {
    if (g_dmgr == nullptr) {
        return -1;
    }
    int32_t old = g_dmgr_shared.state.load();
    // Leaving the logged-in state stamps the disconnect time.
    if (old == DMGR_LOGGED_IN && state != DMGR_LOGGED_IN) {
        g_dmgr_shared.disconnect_time.store(dmgr_now_sec());
    }
    // The first login resets the failure count, the kept codes and the back-off.
    if (state == DMGR_LOGGED_IN && old != DMGR_LOGGED_IN) {
        g_dmgr_shared.reconnect_count.store(0);
        errcodes_clear();
        g_dmgr->backoff_sec = 1;
    }
    // Only a successful login leaves the refused state.
    if (old == DMGR_REFUSED && state != DMGR_LOGGED_IN) {
        // Neither state nor code is stored, although the resets above may already have happened.
        return 0;
    }
    g_dmgr_shared.state.store(state);
    g_dmgr_shared.errcode.store(code);
    return 0;
}

int dmgr_get_state(int32_t *state, int32_t *errcode) {
    if (g_dmgr_shared.exists.load() == 0) {
        return -1;
    }
    if (state != nullptr) {
        *state = g_dmgr_shared.state.load();
    }
    if (errcode != nullptr) {
        *errcode = g_dmgr_shared.errcode.load();
    }
    return 0;
}

int dmgr_get_reconnect_times(int32_t *reconnect_times, int32_t *errcode, int32_t *counter) {
    // Returns 0 whether or not anything was written.
    if (g_dmgr_shared.exists.load() == 0 || reconnect_times == nullptr) {
        return 0;
    }
    *reconnect_times = g_dmgr_shared.reconnect_count.load();
    if (errcode != nullptr) {
        *errcode = g_dmgr_shared.oldest_code.load();
    }
    if (counter != nullptr) {
        *counter = (int32_t)g_dmgr_shared.next_reconnect_time.load();
    }
    return 0;
}

int dmgr_get_upload_switch(int32_t *on) {
    if (on == nullptr) {
        return VX_ERR_BAD_ARGUMENT;
    }
    *on = g_dmgr_shared.upload_switch.load();
    return 0;
}

int dmgr_get_zeph_start(int32_t *on) {
    if (on == nullptr) {
        return VX_ERR_BAD_ARGUMENT;
    }
    *on = g_dmgr_shared.is_zeph_start.load();
    return 0;
}

int dmgr_get_disconnect_time(int32_t *time) {
    if (time == nullptr) {
        return VX_ERR_BAD_ARGUMENT;
    }
    *time = (int32_t)g_dmgr_shared.disconnect_time.load();
    return 0;
}

int dmgr_get_zeph_id(uint8_t out[MGR_ZEPH_ID_SIZE]) {
    env_ids ids;
    env_get_ids(&ids);
    // Reads from the environment ids, not from g_dmgr, so it works without a manager.
    memcpy(out, ids.node_id, MGR_ZEPH_ID_SIZE);
    return 0;
}

int dmgr_update_zeph_id(const uint8_t *id, uint32_t len) {
    // At most MGR_ZEPH_ID_SIZE bytes are taken, so a shorter id overwrites only a prefix. An
    // unchanged id is not stored again.
    uint32_t n = len < (uint32_t)MGR_ZEPH_ID_SIZE ? len : (uint32_t)MGR_ZEPH_ID_SIZE;
    if (g_dmgr == nullptr || id == nullptr || n == 0 || memcmp(g_dmgr->zeph_id, id, n) == 0) {
        return 0;
    }
    memcpy(g_dmgr->zeph_id, id, n);
    env_set_node_id(g_dmgr->zeph_id);
    return dmgr_zeph_id_store(g_dmgr->zeph_id);
}

// ---- connection and reconnect ----

int dmgr_is_connected(void) {
    if (g_dmgr == nullptr || g_dmgr->connection == nullptr) {
        return -1;
    }
    return g_dmgr->connection->conn_state == CONN_CONNECTED ? 0 : -1;
}

int dmgr_is_login_ok(void) {
    // The short-circuit guarantees that connection is not null before logged_in is read.
    return dmgr_is_connected() == 0 && g_dmgr->connection->logged_in ? 1 : 0;
}

int dmgr_report_client_info(void) {
    return dmgr_is_connected() == 0 ? dmgr_send_report_client_info() : -1;
}

int dmgr_set_switch(int32_t on) {
    // Any value other than 1 switches upload off. Running info is sent only when connected;
    // otherwise the switch is just recorded.
    g_dmgr_shared.upload_switch.store(on == 1 ? 1 : 0);
    return dmgr_is_connected() == 0 ? dmgr_send_running_info() : 0;
}

static void on_reconnect_timer(device_op *op, int32_t err, int32_t, uint32_t, uint32_t) {
    // Only a timer armed by the current record acts.
    if (err == -2 || g_dmgr == nullptr || g_dmgr->reconnect_gen != dmgr_ptr_gen(op->user_data)) {
        return;
    }
    // The one-shot timer has fired, so its id is cleared and dmgr_on_failure may arm another.
    g_dmgr->reconnect_timer_id = 0;
    // A connection opened in the meantime by a gateway answer is kept.
    if (g_dmgr->connection == nullptr) {
        dmgr_connect(0);
    }
}

static void cancel_reconnect(void) {
    if (g_dmgr->reconnect_timer_id != 0) {
        asyn_frame_cancel_msg(g_dmgr->reconnect_timer_id);
        g_dmgr->reconnect_timer_id = 0;
    }
}

int dmgr_on_gateway_found(const char *host, uint16_t port) {
    if (g_dmgr == nullptr) {
        return -1;
    }
    // The host is cut to DMGR_HOST_SIZE - 1 characters and terminated.
    memmove(g_dmgr->gateway_host, host, strnlen(host, DMGR_HOST_SIZE - 1));
    g_dmgr->gateway_host[strnlen(host, DMGR_HOST_SIZE - 1)] = '\0';
    g_dmgr->gateway_port = port;
    // One connection at a time: a pending reconnect gives way to this
    // answer, a live connection keeps going.
    cancel_reconnect();
    if (g_dmgr->connection != nullptr) {
        return 0;
    }
    return dmgr_connect(1);
}

int dmgr_on_failure(int32_t code) {
    if (g_dmgr == nullptr) {
        return -1;
    }
    int32_t failures = g_dmgr_shared.reconnect_count.load() + 1;
    g_dmgr_shared.reconnect_count.store(failures);
    // Once the limit is reached, the naming server is asked again, the state returns to idle and
    // the count and back-off restart. The back-off is still doubled below, to 2.
    if (failures >= DMGR_FAILURES_BEFORE_NAMING) {
        dmgr_naming_udp_start();
        dmgr_set_state(DMGR_IDLE, 0);
        g_dmgr->backoff_sec = 1;
        g_dmgr_shared.reconnect_count.store(0);
    }
    // Doubles on each failure, 2, 4, 8 seconds and so on, capped at max_reconnect_sec.
    g_dmgr->backoff_sec *= 2;
    if (g_dmgr->backoff_sec > g_dmgr->cfg.max_reconnect_sec) {
        g_dmgr->backoff_sec = g_dmgr->cfg.max_reconnect_sec;
    }
    // A timer that is already armed is kept, so failures during the wait neither stack timers nor
    // move next_reconnect_time.
    if (g_dmgr->reconnect_timer_id == 0) {
        g_dmgr_shared.next_reconnect_time.store(dmgr_now_sec() + g_dmgr->backoff_sec);
        asyn_frame_start_timer(on_reconnect_timer, 1, g_dmgr->backoff_sec * 1000,
                               dmgr_gen_ptr(g_dmgr->reconnect_gen), &g_dmgr->reconnect_timer_id);
    }
    errcodes_append(code);
    return 0;
}

// ---- service modules ----

static const uint32_t SERVICE_MODULES[] = {ENV_MODULE_UPLOAD_SERVER, ENV_MODULE_DEPLOY};

int dmgr_modules_start(void) {
    // Modules already started are skipped, so a retry after a failure starts only the rest. A
    // missing start entry is logged and passed over. The first start error ends the loop with
    // is_zeph_start unchanged.
    for (uint32_t index : SERVICE_MODULES) {
        env_module m;
        env_get_module(index, &m);
        if (g_module_started[index]) {
            continue;
        }
        if (m.start == nullptr) {
            LOG(4, DMGR_LOGID, "service module %u absent, not started", index);
            continue;
        }
        int rc = m.start();
        if (rc != 0) {
            LOG(2, DMGR_LOGID, "service module %s start failed: %d", m.name, rc);
            return rc;
        }
        g_module_started[index] = 1;
    }
    g_dmgr_shared.is_zeph_start.store(1);
    return 0;
}

int dmgr_modules_stop(void) {
    // The reverse of the start order. Flags are cleared even for modules that have no stop
    // function.
    static const uint32_t order[] = {ENV_MODULE_DEPLOY, ENV_MODULE_UPLOAD_SERVER};
    for (uint32_t index : order) {
        env_module m;
        env_get_module(index, &m);
        if (g_module_started[index] && m.stop != nullptr) {
            m.stop();
        }
        g_module_started[index] = 0;
    }
    g_dmgr_shared.is_zeph_start.store(0);
    g_zc_host.deploy_switch.store(1);
    return 0;
}

// ---- init and uninit ----

static int read_metakey(uint8_t out[MGR_METAKEY_SIZE]) {
    // The metakey comes only from an open index; otherwise the read fails.
    return fs_index_is_open() ? fs_index_read_metakey(out) : -1;
}

int dmgr_reload_settings(void) {
    if (g_dmgr == nullptr) {
        return -1;
    }
    return dmgr_settings_load(&g_dmgr->cfg);
}

// The gateway hears of every new NAT type at once.
static void on_nat_type(int32_t) {
    if (g_dmgr != nullptr) {
        dmgr_report_client_info();
    }
}

int dmgr_init(void) {
    if (g_dmgr != nullptr) {
        return 0;
    }
    ptl_add_nat_type_listener(on_nat_type);
    dmgr_sock_reap();
    dmgr_record *m = nullptr;
    if (vx_malloc(sizeof *m, &m) != 0) {
        return VX_ERR_NO_MEMORY;
    }
    memset(m, 0, sizeof *m);
    dmgr_store_cmd_init(m);
    // g_dmgr is set before the settings load and the later steps, which may read it.
    g_dmgr = m;
    dmgr_settings_load(&m->cfg);
    memcpy(m->gateway_host, m->cfg.gateway_host, DMGR_HOST_SIZE);
    m->gateway_port = m->cfg.gateway_port;
    m->backoff_sec = 1;
    m->reconnect_gen = ++g_record_gen;
    dmgr_zeph_id_load(m->zeph_id);
    env_set_node_id(m->zeph_id);
    m->init_time = dmgr_now_sec();
    m->init_tick = dmgr_now_tick();
    mgr_set_metakey_reader(read_metakey);
    g_dmgr_shared.state.store(DMGR_IDLE);
    g_dmgr_shared.errcode.store(0);
    g_dmgr_shared.reconnect_count.store(0);
    g_dmgr_shared.oldest_code.store(0);
    g_dmgr_shared.next_reconnect_time.store(0);
    // exists is set after the other shared values, so the any-thread getters see a complete state.
    g_dmgr_shared.exists.store(1);
    dmgr_cur_jobs_init();
    LOG(4, DMGR_LOGID, "dmgr init, naming server %s:%u", m->cfg.dns_host, m->cfg.dns_port);
    // The connection follows when the naming lookup reports a gateway through
    // dmgr_on_gateway_found.
    dmgr_naming_udp_start();
    return 0;
}

int dmgr_uninit(void) {
    if (g_dmgr == nullptr) {
        return 0;
    }
    // Naming, jobs, store commands and modules are stopped, and the reconnect timer is cancelled,
    // before the connection closes and the record is freed. exists is cleared before the free.
    dmgr_naming_close_all();
    errcodes_clear();
    dmgr_cur_jobs_uninit();
    dmgr_store_cmd_uninit(g_dmgr);
    dmgr_modules_stop();
    cancel_reconnect();
    dmgr_conn_close(g_dmgr->connection);
    mgr_set_metakey_reader(nullptr);
    g_dmgr_shared.exists.store(0);
    g_dmgr_shared.state.store(DMGR_IDLE);
    vx_free(g_dmgr);
    g_dmgr = nullptr;
    return 0;
}

int dmgr_register_module(void) {
    // This row is what makes the module table start and stop the manager.
    static const env_module row = {"zeph_mgr", dmgr_init, dmgr_uninit};
    return env_set_module(ENV_MODULE_MANAGER, &row);
}
