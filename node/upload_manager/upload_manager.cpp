// The upload server record, its timers, accept, statistics and reports.
#include "upload_manager/upload_manager.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "asyn_frame/asyn_frame.h"
#include "common/json_util.h"
#include "common/mempool.h"
#include "common/vx_errors.h"
#include "env/global_setting.h"
#include "log/logger.h"
#include "platform/vx_time.h"
#include "ptl/ptl.h"
#include "upload_manager/upload_internal.h"
#include "zeph_client/zc_iface.h"
#include "zeph_mgr/dmgr.h"

// Intervals are read in seconds and raised to MIN_INTERVAL_SEC when set lower; the DEFAULT_*_MS
// values are timer periods in milliseconds; USER_ID_TEXT sizes the user id buffer in send_report.
enum {
    MIN_INTERVAL_SEC = 60,
    DEFAULT_CEILING = 200,
    DEFAULT_REPORT_SEC = 300,
    DEFAULT_KEEPALIVE_SEC = 120,
    DEFAULT_IDLE_SEC = 60,
    DEFAULT_PERIOD_MS = 1000,
    DEFAULT_SPEED_LIMIT_MS = 100,
    USER_ID_TEXT = 64,
};
// Floor for the report byte threshold: a configured value below it, negative ones included, is
// raised to it.
static const uint64_t MIN_REPORT_THRESHOLD = 0x6400000ull;

// The one server record: set by upload_manager_init and cleared by upload_manager_uninit; both
// timer callbacks return at once while it is null.
static upload_server *g_up;
// The atomics copy values out of the server so that the speed and total queries can read them
// without touching g_up, even after uninit.
static std::atomic<uint32_t> g_cur_speed;
static std::atomic<uint32_t> g_max_speed;
static std::atomic<uint64_t> g_total_valid;

// A uint32_t millisecond tick; callers take elapsed time as now - last, which stays correct across
// a wraparound.
static uint32_t now_ms(void) {
    uint32_t t = 0;
    vx_time_ms(&t);
    return t;
}

// ---- settings ----

static void read_settings(upload_settings *c) {
    const char *sec = "p2p_upload";
    c->pipe_ceiling = global_setting_get_uint(sec, "uploading_pipe_cnt_threshold", DEFAULT_CEILING);
    c->upload_speed_limit = global_setting_get_int(sec, "upload_speed_limit", -1);
    uint32_t report =
        global_setting_get_uint(sec, "report_upload_interval_sec", DEFAULT_REPORT_SEC);
    // Example: report_upload_interval_sec = 30 is raised to 60, giving 60000 ms; 300 gives 300000
    // ms.
    c->report_interval_ms =
        (report < MIN_INTERVAL_SEC ? (uint32_t)MIN_INTERVAL_SEC : report) * 1000;
    uint32_t keep =
        global_setting_get_uint(sec, "send_keepalive_interval_sec", DEFAULT_KEEPALIVE_SEC);
    c->keepalive_ms = (keep < MIN_INTERVAL_SEC ? (uint32_t)MIN_INTERVAL_SEC : keep) * 1000;
    // Named in ms, counted in seconds.
    c->idle_close_ms = global_setting_get_uint(sec, "idle_close_time_ms", DEFAULT_IDLE_SEC) * 1000;
    // Example: a configured threshold of -1 or 0 becomes MIN_REPORT_THRESHOLD; a larger value is
    // kept as it is.
    int64_t threshold =
        global_setting_get_int64(sec, "p2p_upload_report_threshold", MIN_REPORT_THRESHOLD);
    c->report_threshold =
        threshold < (int64_t)MIN_REPORT_THRESHOLD ? MIN_REPORT_THRESHOLD : (uint64_t)threshold;
    c->check_p2pid = global_setting_get_uint(sec, "p2p_upload_check_p2pid", 0);
    c->enable_encrypt = global_setting_get_uint(sec, "p2p_upload_enable_encrypt", 1);
    c->period_ms = global_setting_get_uint(sec, "period_scheduler_timeout", DEFAULT_PERIOD_MS);
    c->speed_limit_ms =
        global_setting_get_uint(sec, "speed_limit_schedule_timeout", DEFAULT_SPEED_LIMIT_MS);
    // A zero interval is replaced by the default before it can reach asyn_frame_start_timer.
    if (c->period_ms == 0) {
        c->period_ms = DEFAULT_PERIOD_MS;
    }
    if (c->speed_limit_ms == 0) {
        c->speed_limit_ms = DEFAULT_SPEED_LIMIT_MS;
    }
}

// Re-reads the settings into the running server; the period timer keeps the interval it started
// with, and the speed timer takes speed_limit_ms only when it is next started.
int upload_manager_load_settings(void) {
    if (g_up == nullptr) {
        return UPLOAD_ERR_NOT_INIT;
    }
    read_settings(&g_up->cfg);
    return VX_OK;
}

// The host's limit lives in the interface record; it is read again at every
// tick, so a limit set before the server started is not lost.
static void apply_host_limit(upload_server *s) {
    // -1 stands for "no host limit", both when the host never set one and when it cleared it.
    int32_t limit = g_zc_host.upload_limit_set.load() ? g_zc_host.upload_limit.load() : -1;
    // The limiter is written only on change; a negative limit maps to SPEED_LIMITER_NO_LIMIT.
    // Example: the host sets 500, so limiter.limit becomes 500; the host clears it, so -1 gives
    // SPEED_LIMITER_NO_LIMIT.
    if (limit != s->applied_limit) {
        s->applied_limit = limit;
        s->limiter.limit = limit < 0 ? SPEED_LIMITER_NO_LIMIT : (uint32_t)limit;
    }
}

uint32_t upload_server_ceiling(upload_server *s) {
    // A host override takes precedence over the setting; a negative override gives a ceiling of 0,
    // and upload_manager_accept then counts every new pipe as denied.
    if (g_zc_host.pipe_ceiling_overridden.load()) {
        int32_t v = g_zc_host.pipe_ceiling.load();
        return v < 0 ? 0 : (uint32_t)v;
    }
    return s->cfg.pipe_ceiling;
}

// All three must hold: the upload switch is on, the module start flag is set, and the login check
// returns exactly 1.
int upload_server_allowed(void) {
    int32_t on = 0, started = 0;
    dmgr_get_upload_switch(&on);
    dmgr_get_zeph_start(&started);
    return on != 0 && started != 0 && dmgr_is_login_ok() == 1;
}

uint32_t upload_server_allowance(upload_server *s) {
    // When serving is not allowed the limiter is left untouched and 0 comes back, which
    // on_speed_tick treats as "no sending this tick".
    if (!upload_server_allowed()) {
        return 0;
    }
    // The host limit is refreshed first, so the remaining budget follows a limit set since the
    // last period.
    apply_host_limit(s);
    return speed_limiter_remaining(&s->limiter);
}

// Every chunk counts against the shared limiter budget and the send meter; on_period reads that
// meter as cur_speed.
void upload_server_charge(upload_server *s, uint32_t bytes) {
    speed_limiter_add(&s->limiter, bytes);
    speed_counter_add(&s->meter, bytes);
    s->total_send_bytes += bytes;
}

// Payload feeds report_bytes, which report_check compares with the threshold, as well as the
// lifetime total mirrored into g_total_valid.
void upload_server_add_valid(upload_server *s, uint32_t payload) {
    speed_counter_add(&s->valid_meter, payload);
    s->report_bytes += payload;
    s->total_valid_bytes += payload;
    g_total_valid.store(s->total_valid_bytes);
}

// ---- statistics ----

// Entries are kept ordered by p2p_id, then peer id.
static int stat_cmp(const upload_stat_entry *e, uint64_t p2p_id, const char *peer_id) {
    // Ordered first by p2p_id, then by the raw bytes of the peer id over P2P_PEER_ID_LEN.
    if (e->p2p_id != p2p_id) {
        return e->p2p_id < p2p_id ? -1 : 1;
    }
    return memcmp(e->peer_id, peer_id, P2P_PEER_ID_LEN);
}

// The entry of a peer, made on its first bytes; NULL once the period has
// UPLOAD_STATS_MAX peers (their bytes are still in the report's total).
static upload_stat_entry *stat_entry(upload_server *s, const p2p_upload_pipe *p) {
    // A binary search; on a miss lo is the insert position. Example: p2p_ids 3, 7, 9 with 8 sought
    // ends at lo = 2, so the new entry goes before 9.
    uint32_t lo = 0, hi = s->stats_count;
    while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        const int c = stat_cmp(&s->stats[mid], p->p2p_id, p->peer_id);
        if (c == 0) {
            return &s->stats[mid];
        }
        if (c < 0) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    // The cap is checked only for new peers; existing entries keep growing after the period is
    // full.
    if (s->stats_count == UPLOAD_STATS_MAX) {
        return nullptr;
    }
    // Capacity doubles from 16 (16, 32, ... 4096); on a failed allocation NULL comes back and the
    // old array stays in place.
    if (s->stats_count == s->stats_cap) {
        uint32_t cap = s->stats_cap == 0 ? 16 : s->stats_cap * 2;
        upload_stat_entry *grown = nullptr;
        if (vx_malloc(cap * (uint32_t)sizeof *grown, &grown) != VX_OK) {
            return nullptr;
        }
        if (s->stats_count > 0) {
            memcpy(grown, s->stats, s->stats_count * sizeof *grown);
        }
        vx_free(s->stats);
        s->stats = grown;
        s->stats_cap = cap;
    }
    // Shifts the tail up one slot to keep the order; when lo equals stats_count it moves zero
    // bytes.
    memmove(&s->stats[lo + 1], &s->stats[lo], (s->stats_count - lo) * sizeof *s->stats);
    s->stats_count++;
    upload_stat_entry *e = &s->stats[lo];
    // Zeroed first, so the zero field and the unused text bytes are 0 in the report.
    memset(e, 0, sizeof *e);
    memcpy(e->peer_id, p->peer_id, sizeof e->peer_id);
    e->p2p_id = p->p2p_id;
    e->peer_ip = p->peer_ip;
    uint16_t port = 0;
    ptl_get_tcp_port(&port);
    e->tcp_port = port;
    e->is_namenat = p->is_namenat;
    memcpy(e->gcid, p->gcid, P2P_GCID_LEN);
    e->key_param = p->key_param;
    e->text_len = p->text_len;
    memcpy(e->text, p->text, p->text_len);
    return e;
}

// Only pipes answered 0 get an entry.
static void fold(upload_server *s, p2p_upload_pipe *p) {
    // Pipes with nothing new since the last fold are skipped.
    if (p->fold_bytes == 0) {
        return;
    }
    // Bytes of pipes not answered 0 never get an entry, but they are still cleared below.
    if (p->answered_ok) {
        upload_stat_entry *e = stat_entry(s, p);
        if (e != nullptr) {
            e->bytes += p->fold_bytes;
        }
    }
    // Cleared even when no entry could be made, so the same bytes are never folded twice.
    p->fold_bytes = 0;
}

// Drops every entry; stat_entry rebuilds the array from capacity 16 on its next insert.
static void clear_stats(upload_server *s) {
    vx_free(s->stats);
    s->stats = nullptr;
    s->stats_count = 0;
    s->stats_cap = 0;
}

// ---- report ----

static int send_report(upload_server *s) {
    // Without login nothing is built; report_check keeps the stats and counters for a later
    // attempt.
    if (dmgr_is_login_ok() != 1) {
        return -1;
    }
    mgr_upload_item *items = nullptr;
    // With no entries nothing is allocated: items stays NULL and the count is 0.
    if (s->stats_count > 0 &&
        vx_malloc(s->stats_count * (uint32_t)sizeof *items, &items) != VX_OK) {
        return VX_ERR_NO_MEMORY;
    }
    for (uint32_t i = 0; i < s->stats_count; i++) {
        const upload_stat_entry *e = &s->stats[i];
        mgr_upload_item *it = &items[i];
        memset(it, 0, sizeof *it);
        it->p2p_id = e->p2p_id;
        // text2 and bytes10 point into s->stats rather than copies, so the stats must outlive the
        // send; report_check clears them only after this returns.
        it->text2 = (char *)e->peer_id;
        it->value3 = e->bytes;
        it->value4 = e->is_namenat;
        uint32_t wire = 0;
        mgr_ipv4_to_wire(e->peer_ip, &wire);
        it->value5 = wire;
        it->value6 = e->zero;
        it->value7 = e->tcp_port;
        memcpy(it->gcid, e->gcid, sizeof it->gcid);
        it->value9 = e->key_param;
        it->bytes10.data = (uint8_t *)e->text;
        it->bytes10.len = e->text_len;
    }
    mgr_report_upload msg;
    memset(&msg, 0, sizeof msg);
    msg.id = MGR_MSG_REPORT_UPLOAD;
    dmgr_get_zeph_id(msg.zeph_id);
    msg.items.items = items;
    msg.items.count = s->stats_count;
    msg.items.capacity = s->stats_count;
    msg.uploaded_bytes = s->report_bytes;
    msg.speed_samples = s->speed_samples;
    msg.nonzero_speed_samples = s->nonzero_samples;
    // Zeroed, and size - 1 passed, so the user id stays terminated.
    char user[USER_ID_TEXT];
    memset(user, 0, sizeof user);
    env_get_user_id_str(user, (int32_t)sizeof user - 1);
    msg.user_id = user;
    msg.report_seq = s->report_seq;
    msg.peak_upload_speed = s->peak_since_report;
    msg.handshake_count = s->handshakes;
    msg.handshake_refused = s->refused;
    msg.too_many_pipes_refused = s->refused_too_many;
    const mgr_msg_desc *desc = nullptr;
    // Either the lookup error or the send result is returned; items is freed on both paths.
    int rc = mgr_msg_find(MGR_MSG_REPORT_UPLOAD, &desc);
    if (rc == VX_OK) {
        rc = dmgr_send_encrypted(desc, &msg);
    }
    vx_free(items);
    return rc;
}

// Reports when the interval has passed or report_bytes exceeds the threshold. Example: with a
// 300000 ms interval, at 100 s and bytes above the threshold it reports early.
static void report_check(upload_server *s, uint32_t now) {
    if (now - s->last_report < s->cfg.report_interval_ms &&
        s->report_bytes <= s->cfg.report_threshold) {
        return;
    }
    // Every pipe is folded first, so the entries include bytes sent up to now.
    for (list_node *n = s->pipes.head.next; n != &s->pipes.head; n = n->next) {
        fold(s, (p2p_upload_pipe *)n->data);
    }
    int rc = send_report(s);
    if (rc != VX_OK) {
        LOG(VX_LOG_INFO, LOGID_UPLOAD_MANAGER, "report_upload not sent: %d", rc);
        return;  // kept for the next attempt
    }
    // Only after a successful send: the per-report counters restart and report_seq moves on, so
    // the next report carries the next number.
    clear_stats(s);
    s->report_bytes = 0;
    s->speed_samples = 0;
    s->nonzero_samples = 0;
    s->peak_since_report = 0;
    s->handshakes = 0;
    s->refused = 0;
    s->refused_too_many = 0;
    s->report_seq++;
    s->last_report = now;
}

// ---- timers ----

static void stop_speed_timer(upload_server *s) {
    // A speed_timer of 0 means "not running", and start_speed_timer relies on that.
    if (s->speed_timer != 0) {
        asyn_frame_cancel_msg(s->speed_timer);
        s->speed_timer = 0;
    }
}

// Each tick, if the shared limiter has budget, gives every pipe a send turn in list order; pipes
// earlier in the list can use up the budget first.
static void on_speed_tick(device_op *, int32_t err, int32_t, uint32_t, uint32_t) {
    upload_server *s = g_up;
    // With err -2 or no server the tick does nothing.
    if (err == -2 || s == nullptr) {
        return;
    }
    if (upload_server_allowance(s) == 0) {
        return;
    }
    for (list_node *n = s->pipes.head.next; n != &s->pipes.head;) {
        list_node *next = n->next;
        p2p_upload_pipe_send_next((p2p_upload_pipe *)n->data);
        n = next;
    }
}

// Started only when not running, with speed_limit_ms as it stands at that moment.
static void start_speed_timer(upload_server *s) {
    if (s->speed_timer == 0) {
        asyn_frame_start_timer(on_speed_tick, ASYN_REPEAT_FOREVER, s->cfg.speed_limit_ms, nullptr,
                               &s->speed_timer);
    }
}

// Once a period: frees dead pipes, sends keepalives, closes idle pipes, checks the report, then
// samples speed.
static void on_period(device_op *, int32_t err, int32_t, uint32_t, uint32_t) {
    upload_server *s = g_up;
    if (err == -2 || s == nullptr) {
        return;
    }
    uint32_t now = now_ms();
    apply_host_limit(s);
    for (list_node *n = s->pipes.head.next; n != &s->pipes.head;) {
        list_node *next = n->next;
        p2p_upload_pipe *p = (p2p_upload_pipe *)n->data;
        // Every pipe is stamped with the period's time before its state is checked.
        p->last_tick = now;
        // A dead pipe is folded before it is freed so that its last bytes reach its entry; when
        // the list empties the speed timer stops and the walk ends, and the next accept restarts
        // the timer.
        if (p->state == P2P_UPLOAD_DEAD) {
            fold(s, p);
            list_erase(n, &s->pipes);
            p2p_upload_pipe_free(p);
            if (s->pipes.count == 0) {
                stop_speed_timer(s);
                break;
            }
        } else if (p2p_upload_pipe_is_alive(p)) {
            // A keepalive goes out after keepalive_ms without a send, and last_send restarts the
            // count.
            if (now - p->last_send >= s->cfg.keepalive_ms) {
                p2p_upload_pipe_send_keepalive(p);
                p->last_send = now;
            }
            // An idle pipe is closed with reason 0; it is freed on a later period once it reaches
            // P2P_UPLOAD_DEAD.
            if (now - p->last_activity >= s->cfg.idle_close_ms) {
                p2p_upload_pipe_close(p, 0);
            }
        }
        n = next;
    }
    // cur_request_count counts only within the current period.
    s->cur_request_count = 0;
    report_check(s, now);
    uint32_t speed = 0;
    // The meter counts every byte handed to the transport, so cur_speed, the peaks and the speed
    // samples include protocol overhead.
    speed_counter_get_speed(&s->meter, &speed);
    s->cur_speed = speed;
    if (speed > s->max_speed) {
        s->max_speed = speed;
    }
    if (speed > s->peak_since_report) {
        s->peak_since_report = speed;
    }
    s->speed_samples++;
    if (speed > 0) {
        s->nonzero_samples++;
    }
    g_cur_speed.store(speed);
    g_max_speed.store(s->max_speed);
    g_zc_host.upload_cur_speed.store((int32_t)speed);
    g_zc_host.upload_max_speed.store((int32_t)s->max_speed);
}

// ---- accept ----

int upload_manager_accept(ptl_adapter *a) {
    // Refused outright when there is no server, no adapter or serving is not allowed; no pipe is
    // made then.
    upload_server *s = g_up;
    if (s == nullptr || a == nullptr || !upload_server_allowed()) {
        return UPLOAD_ERR_REFUSED;
    }
    // A pipe is made even above the ceiling; this only decides which counter rises.
    if (s->pipes.count < upload_server_ceiling(s)) {
        s->accepted++;
    } else {
        s->denied++;  // its handshake is refused
    }
    p2p_upload_pipe *p = nullptr;
    int rc = p2p_upload_pipe_create(&p, s, a);
    if (rc != VX_OK) {
        return rc;
    }
    rc = list_insert(&s->pipes.head, &s->pipes, p);
    if (rc != VX_OK) {
        // Freed with vx_free, not p2p_upload_pipe_free, because the record never entered the list.
        vx_free(p);
        return rc;
    }
    // The speed timer is started here because on_period stops it whenever the list empties.
    apply_host_limit(s);
    start_speed_timer(s);
    // The pipe is already on the list, so on failure it is closed but VX_OK still comes back;
    // on_period frees it once it is dead.
    rc = p2p_upload_pipe_recv_header(p);
    if (rc == VX_OK) {
        rc = p2p_upload_pipe_send_unchoke(p);
    }
    if (rc != VX_OK) {
        p2p_upload_pipe_close(p, rc);  // the next period frees it
    }
    return VX_OK;
}

// ---- life cycle ----

int upload_manager_init(void) {
    if (g_up != nullptr) {
        return UPLOAD_ERR_ALREADY_INIT;
    }
    upload_server *s = nullptr;
    int rc = vx_malloc(sizeof *s, &s);
    if (rc != VX_OK) {
        return rc;
    }
    memset(s, 0, sizeof *s);
    read_settings(&s->cfg);
    list_init(&s->pipes);
    // -2 differs from the -1 that apply_host_limit computes with no host limit, so the call below
    // writes the limiter unless the host's limit is itself -2.
    s->applied_limit = -2;
    s->limiter.limit = SPEED_LIMITER_NO_LIMIT;
    apply_host_limit(s);  // a limit the host set before login holds
    speed_counter_init(&s->meter);
    speed_counter_init(&s->valid_meter);
    // The report interval counts from init, so the first report waits a full interval unless the
    // byte threshold is passed.
    s->last_report = now_ms();
    g_up = s;
    g_cur_speed.store(0);
    g_max_speed.store(0);
    g_total_valid.store(0);
    // If the period timer fails to start, g_up is cleared again before the free, so no callback
    // can find the freed record.
    rc = asyn_frame_start_timer(on_period, ASYN_REPEAT_FOREVER, s->cfg.period_ms, nullptr,
                                &s->period_timer);
    if (rc != VX_OK) {
        g_up = nullptr;
        vx_free(s);
        return rc;
    }
    // The accept handler goes in only once the server is fully set up.
    ptl_adapter_set_upload_handler(upload_manager_accept);
    LOG(VX_LOG_INFO, LOGID_UPLOAD_MANAGER, "upload manager init, ceiling %u",
        (unsigned)s->cfg.pipe_ceiling);
    return VX_OK;
}

int upload_manager_uninit(void) {
    upload_server *s = g_up;
    if (s == nullptr) {
        return UPLOAD_ERR_NOT_INIT;
    }
    // The handler is removed first so no new pipe arrives during teardown.
    ptl_adapter_set_upload_handler(nullptr);
    for (list_node *n = s->pipes.head.next; n != &s->pipes.head; n = n->next) {
        p2p_upload_pipe_close((p2p_upload_pipe *)n->data, 0);
    }
    // Pipes still waiting for their operations are left to finish on
    // their own: their records go when those come back.
    for (list_node *n = s->pipes.head.next; n != &s->pipes.head;) {
        list_node *next = n->next;
        p2p_upload_pipe *p = (p2p_upload_pipe *)n->data;
        // Dead pipes are freed now; the others lose their server and are marked orphan, and every
        // node is erased either way.
        if (p->state == P2P_UPLOAD_DEAD) {
            p2p_upload_pipe_free(p);
        } else {
            p->server = nullptr;
            p->orphan = 1;  // frees itself once its operations came back
        }
        list_erase(n, &s->pipes);
        n = next;
    }
    stop_speed_timer(s);
    if (s->period_timer != 0) {
        asyn_frame_cancel_msg(s->period_timer);
    }
    clear_stats(s);
    list_clear(&s->pipes);
    g_up = nullptr;
    vx_free(s);
    g_cur_speed.store(0);
    g_zc_host.upload_cur_speed.store(0);
    return VX_OK;
}

// An already running server counts as a successful start.
static int row_start(void) {
    int rc = upload_manager_init();
    return rc == UPLOAD_ERR_ALREADY_INIT ? VX_OK : rc;
}

// An uninit error, such as "not initialized", is ignored so that stopping always succeeds.
static int row_stop(void) {
    upload_manager_uninit();
    return VX_OK;
}

int upload_manager_register_module(void) {
    static const env_module row = {"upload_manager", row_start, row_stop};
    return env_set_module(ENV_MODULE_UPLOAD_SERVER, &row);
}

// ---- queries ----

int upload_manager_get_speed(uint32_t *cur, uint32_t *max) {
    // Readable with no server; after uninit cur reads 0 while max keeps its last value.
    if (cur != nullptr) {
        *cur = g_cur_speed.load();
    }
    if (max != nullptr) {
        *max = g_max_speed.load();
    }
    return VX_OK;
}

uint64_t upload_manager_total_valid_bytes(void) {
    return g_total_valid.load();
}

int upload_manager_get_uploading_info(mgr_uploading_info_resp *resp) {
    upload_server *s = g_up;
    if (s == nullptr) {
        return UPLOAD_ERR_QUERY_NOT_INIT;
    }
    if (resp == nullptr) {
        return VX_ERR_BAD_ARGUMENT;
    }
    // Two passes: first count the live pipes, then fill; the i < live bound keeps writes inside
    // the array.
    uint32_t live = 0;
    for (list_node *n = s->pipes.head.next; n != &s->pipes.head; n = n->next) {
        live += p2p_upload_pipe_is_alive((p2p_upload_pipe *)n->data) ? 1 : 0;
    }
    uint64_t *ids = nullptr;
    // With no live pipes nothing is allocated and items stays NULL.
    if (live > 0 && vx_malloc(live * (uint32_t)sizeof *ids, &ids) != VX_OK) {
        return VX_ERR_NO_MEMORY;
    }
    uint32_t i = 0;
    for (list_node *n = s->pipes.head.next; n != &s->pipes.head && i < live; n = n->next) {
        const p2p_upload_pipe *p = (const p2p_upload_pipe *)n->data;
        if (p2p_upload_pipe_is_alive(p)) {
            ids[i++] = p->p2p_id;
        }
    }
    resp->pipe_ids.items = ids;  // the caller frees items
    resp->pipe_ids.count = live;
    resp->pipe_ids.capacity = live;
    resp->upload_pipe_count = live;
    resp->cur_upload_speed = s->cur_speed;
    resp->run_time = (uint32_t)env_get_online_time_sec();
    resp->total_upload_valid_bytes = s->total_valid_bytes;
    return VX_OK;
}

// A snapshot of counters for tests and diagnostics; the ceiling is the one in force, host override
// included.
int upload_manager_get_counts(upload_manager_counts *out) {
    upload_server *s = g_up;
    if (s == nullptr || out == nullptr) {
        return UPLOAD_ERR_QUERY_NOT_INIT;
    }
    memset(out, 0, sizeof *out);
    out->pipes = s->pipes.count;
    out->accepted = s->accepted;
    out->denied = s->denied;
    out->handshakes = s->handshakes;
    out->refused = s->refused;
    out->refused_too_many = s->refused_too_many;
    out->handshake_ok_cnt = s->handshake_ok_cnt;
    out->gcid_not_exit = s->gcid_not_exit;
    out->stats_entries = s->stats_count;
    out->report_seq = s->report_seq;
    out->report_bytes = s->report_bytes;
    out->ceiling = upload_server_ceiling(s);
    out->applied_limit = s->applied_limit;
    out->speed_timer_running = s->speed_timer != 0;
    return VX_OK;
}

// The 64-bit value goes as a decimal string, since a JSON number held as a double cannot represent
// every uint64_t exactly.
static void add_u64_text(cJSON *o, const char *name, uint64_t v) {
    char text[32];
    snprintf(text, sizeof text, "%llu", (unsigned long long)v);
    json_add_string(o, name, text);
}

// Two uppercase hex digits per byte; each snprintf's terminator is overwritten by the next pair,
// and the last one ends the string.
static void hex_gcid(const uint8_t *gcid, char out[2 * P2P_GCID_LEN + 1]) {
    for (uint32_t i = 0; i < P2P_GCID_LEN; i++) {
        snprintf(out + 2 * i, 3, "%02X", gcid[i]);
    }
}

// A bad argument is checked before the missing server, so a NULL object reports
// VX_ERR_BAD_ARGUMENT even when there is no server.
int upload_manager_fill_info(cJSON *o, int32_t detail) {
    upload_server *s = g_up;
    if (o == nullptr) {
        return VX_ERR_BAD_ARGUMENT;
    }
    if (s == nullptr) {
        return UPLOAD_ERR_QUERY_NOT_INIT;
    }
    int32_t on = 0;
    dmgr_get_upload_switch(&on);
    json_add_number(o, "upload_switch", on);
    json_add_number(o, "upload_upper_pipes", (int32_t)upload_server_ceiling(s));
    uint32_t live = 0;
    for (list_node *n = s->pipes.head.next; n != &s->pipes.head; n = n->next) {
        live += p2p_upload_pipe_is_alive((p2p_upload_pipe *)n->data) ? 1 : 0;
    }
    json_add_number(o, "upload_cur_pipes", (int32_t)live);
    json_add_number(o, "total_accept_pipe_cnt", (int32_t)s->accepted);
    json_add_number(o, "total_deny_pipe_cnt", (int32_t)s->denied);
    // Detail adds one text line per live pipe, connection kind and method counts, and a count of
    // live pipes per gcid.
    if (detail) {
        cJSON *run = cJSON_AddObjectToObject(o, "upload_pipe_run_info");
        json_add_number(run, "handshake_ok_cnt", (int32_t)s->handshake_ok_cnt);
        json_add_number(run, "gcid_not_exit", (int32_t)s->gcid_not_exit);
        json_add_number(run, "cur_request_count", (int32_t)s->cur_request_count);
        uint32_t tcp = 0, udt = 0, by_method[PTL_METHOD_SLOTS] = {};
        cJSON *peers = cJSON_AddArrayToObject(o, "peer_detail_info");
        cJSON *gcids = cJSON_AddObjectToObject(o, "upload_gcid_info");
        uint32_t now = now_ms();
        for (list_node *n = s->pipes.head.next; n != &s->pipes.head; n = n->next) {
            const p2p_upload_pipe *p = (const p2p_upload_pipe *)n->data;
            if (!p2p_upload_pipe_is_alive(p)) {
                continue;
            }
            ptl_connection *c = nullptr;
            p->adapter->get_connection(p->adapter, &c);
            // A pipe without a connection counts as kind 0 and method 0.
            uint32_t kind = c != nullptr ? c->kind : 0;
            uint32_t method = c != nullptr ? c->method : 0;
            tcp += kind == PTL_KIND_TCP;
            udt += kind == PTL_KIND_UDT;
            // Methods beyond the table are left out of the per-method counts.
            if (method < PTL_METHOD_SLOTS) {
                by_method[method]++;
            }
            char ip[16];
            // The address bytes are printed in the order they sit in memory.
            const uint8_t *b = (const uint8_t *)&p->peer_ip;
            snprintf(ip, sizeof ip, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
            char gcid[2 * P2P_GCID_LEN + 1];
            hex_gcid(p->gcid, gcid);
            char line[512];
            snprintf(line, sizeof line,
                     "peerid : %s, external_ip = %s, peer_capability = %u, device_type = %d, "
                     "connect_type = %d, p2p_capability = %d, p2p_id = %llu, is_namenat = %d, "
                     "gcid = %s, filesize(B) = %llu, upload_data(KB) = %llu, exist_time_sec = %u",
                     p->peer_id, ip, (unsigned)p->peer_capability, (int)kind, (int)method,
                     (int)p->p2p_capability, (unsigned long long)p->p2p_id, (int)p->is_namenat,
                     gcid, (unsigned long long)p->file_size,
                     (unsigned long long)(p->total_bytes / 1024),
                     (unsigned)((now - p->created) / 1000));
            cJSON_AddItemToArray(peers, cJSON_CreateString(line));
            // Keyed by the hex gcid: the first pipe adds 1 and each later pipe on the same gcid
            // adds one more.
            cJSON *count = cJSON_GetObjectItemCaseSensitive(gcids, gcid);
            if (count != nullptr) {
                cJSON_SetNumberValue(count, count->valuedouble + 1);
            } else {
                cJSON_AddNumberToObject(gcids, gcid, 1);
            }
        }
        json_add_number(o, "tcp_conn_type", (int32_t)tcp);
        json_add_number(o, "udt_conn_type", (int32_t)udt);
        json_add_number(o, "passive_tcp_conn_cnt", (int32_t)by_method[PTL_METHOD_PASSIVE_TCP]);
        json_add_number(o, "passive_udt_conn_cnt", (int32_t)by_method[PTL_METHOD_PASSIVE_UDT]);
        json_add_number(o, "passive_punch_hole_conn_cnt",
                        (int32_t)by_method[PTL_METHOD_PASSIVE_PUNCH]);
        json_add_number(o, "passive_tcp_broke_conn_cnt",
                        (int32_t)by_method[PTL_METHOD_PASSIVE_TCP_BROKER]);
        json_add_number(o, "passive_udp_broke_conn_cnt",
                        (int32_t)by_method[PTL_METHOD_PASSIVE_UDP_BROKER]);
    }
    // Any negative applied limit, including the initial -2, is shown as -1.
    json_add_number(o, "upload_limit", s->applied_limit < 0 ? -1 : s->applied_limit);
    json_add_number(o, "max_upload_speed", (int32_t)s->max_speed);
    uint32_t valid_speed = 0;
    speed_counter_get_speed(&s->valid_meter, &valid_speed);
    json_add_number(o, "cur_upload_valid_speed", (int32_t)valid_speed);
    json_add_number(o, "cur_send_speed", (int32_t)s->cur_speed);
    add_u64_text(o, "total_upload_valid_bytes", s->total_valid_bytes);
    add_u64_text(o, "total_send_bytes", s->total_send_bytes);
    // Nothing sent yet: no ratio to divide for.
    double ratio =
        s->total_send_bytes == 0 ? 0.0 : (double)s->total_valid_bytes / (double)s->total_send_bytes;
    // Payload bytes over all bytes sent: 1.0 means no overhead, and lower values mean more bytes
    // went to protocol framing.
    cJSON_AddNumberToObject(o, "upload_valid_ratio", ratio);
    return VX_OK;
}
