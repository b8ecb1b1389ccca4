// The monitor pipe, its queries and the gcid scan.
#include <cJSON.h>

#include <cstdio>
#include <cstring>

#include "asyn_frame/asyn_frame.h"
#include "common/json_util.h"
#include "common/map.h"
#include "common/mempool.h"
#include "common/str_util.h"
#include "common/vx_errors.h"
#include "env/global_setting.h"
#include "fs/fs_store.h"
#include "log/logger.h"
#include "p2p_common/p2p_builders.h"
#include "p2p_monitor/p2p_monitor.h"

// One content of the scan and the ranges the store holds of it.
typedef struct scan_entry {
    uint8_t gcid[FS_GCID_LEN];  // first: the map compares it
    // Id of the pending range query; 0 once it has been answered, or when it was never asked.
    uint32_t query_id;
    // Copied ranges owned by the entry, count of them; null and 0 when the query failed.
    range *ranges;
    uint32_t count;
} scan_entry;

// Single monitor instance: at most one monitor pipe, its reaper timer, and one gcid scan at a
// time.
typedef struct monitor_state {
    uint32_t inited;
    p2p_upload_pipe *pipe;
    // Id of the repeating timer that frees the pipe once it is dead; 0 when none runs.
    uint32_t reaper;
    // The scan. Completions carry the generation they were asked under; a
    // clear moves it on, so late ones find nothing to fill.
    uint32_t list_query_id;
    map entries;
    // Scan progress: the scan answers once answers reaches queries.
    uint32_t queries;
    uint32_t answers;
    uint32_t running;
    uint32_t generation;
} monitor_state;

static monitor_state g_mon;

// The map passes the stored item as item; because gcid is the entry's first field, comparing the
// key with its first FS_GCID_LEN bytes compares the gcids.
static int compare_gcid(const void *key, const void *item) {
    return memcmp(key, item, FS_GCID_LEN);
}

// The generation travels as the callback's user pointer, so no allocation has to outlive a
// canceled query.
static void *gen_handle(void) {
    return (void *)(uintptr_t)g_mon.generation;
}

// A completion counts only while the scan it belongs to is still running; after clear_scan or
// uninit it is dropped.
static bool gen_current(void *user) {
    return g_mon.inited && g_mon.running && (uint32_t)(uintptr_t)user == g_mon.generation;
}

// ---- answers ----

int p2p_monitor_send_answer(p2p_upload_pipe *pipe, const char *text, uint32_t len) {
    // A dead pipe, or a length with no text, is silently treated as done.
    if (!p2p_upload_pipe_is_alive(pipe) || (text == nullptr && len > 0)) {
        return VX_OK;
    }
    // The serializer scrambles the text in place and restores it.
    char *copy = nullptr;
    // The caller's text is const and may not be writable, so the in-place scrambling works on a
    // private copy.
    int rc = vx_malloc(len + 1, &copy);
    if (rc != VX_OK) {
        return rc;
    }
    if (len > 0) {
        memcpy(copy, text, len);
    }
    copy[len] = '\0';
    p2p_cmd_monitor m;
    memset(&m, 0, sizeof m);
    m.hdr.type = P2P_CMD_MONITOR_ANSWER;
    m.text = copy;
    m.text_len = len;
    p2p_allocator *alloc = nullptr;
    // If no allocator comes back, p2p_cmd_build refuses it rather than dereferencing it.
    pipe->adapter->get_allocator(pipe->adapter, &alloc);
    p2p_send_unit unit = {};
    rc = p2p_cmd_build(&unit, alloc, &m.hdr);
    // The copy is freed here because the built unit holds the serialized bytes.
    vx_free(copy);
    if (rc != VX_OK) {
        return rc;
    }
    return p2p_upload_pipe_queue_control(pipe, &unit);
}

static void send_json(p2p_upload_pipe *pipe, cJSON *doc) {
    // Takes ownership of doc and deletes it in every case; a null doc, or a failed print, sends
    // nothing.
    char *text = doc != nullptr ? cJSON_PrintUnformatted(doc) : nullptr;
    cJSON_Delete(doc);
    if (text == nullptr) {
        return;
    }
    int rc = p2p_monitor_send_answer(pipe, text, (uint32_t)strlen(text));
    if (rc != VX_OK) {
        LOG(VX_LOG_WARN, P2P_MONITOR_LOGID, "monitor answer not sent: %d", rc);
    }
    cJSON_free(text);
}

// ---- gcid scan ----

static void free_entry(scan_entry *e) {
    vx_free(e->ranges);
    vx_free(e);
}

static void clear_scan(void) {
    // The generation moves on first, so completions already queued for this scan are ignored. The
    // list query and every pending range query are then canceled, before the entries they would
    // fill are freed.
    g_mon.generation++;
    if (g_mon.list_query_id != 0) {
        asyn_frame_cancel_msg(g_mon.list_query_id);
        g_mon.list_query_id = 0;
    }
    map_node *n = nullptr;
    map_next_node(&g_mon.entries.header, &g_mon.entries, &n);
    while (n != &g_mon.entries.header) {
        scan_entry *e = (scan_entry *)n->item;
        if (e->query_id != 0) {
            asyn_frame_cancel_msg(e->query_id);
        }
        free_entry(e);
        map_next_node(n, &g_mon.entries, &n);
    }
    map_clear(&g_mon.entries);
    g_mon.queries = 0;
    g_mon.answers = 0;
    g_mon.running = 0;
}

// Sends {"name":"gcid_info","err_code":0,"result":{hex gcid: ["[offset, length]", ...]}}; a gcid
// holding one range at 0 of 4096 bytes lists "[0, 4096]".
static void send_gcid_info(void) {
    cJSON *doc = cJSON_CreateObject();
    if (doc != nullptr) {
        json_add_string(doc, "name", "gcid_info");
        json_add_number(doc, "err_code", 0);
        cJSON *result = cJSON_AddObjectToObject(doc, "result");
        map_node *n = nullptr;
        map_next_node(&g_mon.entries.header, &g_mon.entries, &n);
        for (; result != nullptr && n != &g_mon.entries.header;
             map_next_node(n, &g_mon.entries, &n)) {
            const scan_entry *e = (const scan_entry *)n->item;
            char hex[2 * FS_GCID_LEN + 1] = {0};
            bytes_to_hex(hex, e->gcid, FS_GCID_LEN, sizeof hex);
            cJSON *arr = cJSON_AddArrayToObject(result, hex);
            for (uint32_t i = 0; arr != nullptr && i < e->count; i++) {
                char text[48];
                snprintf(text, sizeof text, "[%llu, %llu]", (unsigned long long)e->ranges[i].offset,
                         (unsigned long long)e->ranges[i].length);
                cJSON_AddItemToArray(arr, cJSON_CreateString(text));
            }
        }
    }
    send_json(g_mon.pipe, doc);
}

// Called after the list is walked and after each range answer; the last of these sends the result
// and ends the scan.
static void answer_if_complete(void) {
    if (g_mon.answers == g_mon.queries) {
        send_gcid_info();
        clear_scan();
    }
}

static void on_ranges(int32_t result, const uint8_t gcid[FS_GCID_LEN], range_list *ranges,
                      void *user) {
    if (!gen_current(user) || gcid == nullptr) {
        return;
    }
    scan_entry *e = nullptr;
    // An entry whose query already came back is skipped, so a duplicate completion cannot count
    // twice.
    if (map_find(&g_mon.entries, (void **)&e, gcid) != VX_OK || e == nullptr || e->query_id == 0) {
        return;
    }
    e->query_id = 0;
    // A failed query still counts: its content shows without ranges.
    if (result == VX_OK && ranges != nullptr && ranges->count > 0 &&
        vx_malloc(ranges->count * (uint32_t)sizeof(range), &e->ranges) == VX_OK) {
        // Copies at most ranges->count nodes and stops early at a null next; e->count holds the
        // number actually copied.
        for (range_node *r = ranges->head; r != nullptr && e->count < ranges->count; r = r->next) {
            e->ranges[e->count].offset = r->offset;
            e->ranges[e->count].length = r->length;
            e->count++;
        }
    }
    g_mon.answers++;
    answer_if_complete();
}

static void add_entry(const uint8_t *gcid) {
    scan_entry *e = nullptr;
    // A gcid listed twice gets one entry and one query; entries that fail to allocate or insert
    // are left out without being counted.
    if (map_find(&g_mon.entries, (void **)&e, gcid) == VX_OK) {
        return;
    }
    if (vx_malloc(sizeof *e, &e) != VX_OK) {
        return;
    }
    memset(e, 0, sizeof *e);
    memcpy(e->gcid, gcid, FS_GCID_LEN);
    if (map_insert(&g_mon.entries, e) != VX_OK) {
        vx_free(e);
        return;
    }
    // Every entry that gets into the map counts as a query, whether or not it can be asked.
    g_mon.queries++;
    uint32_t id = 0;
    if (fs_get_gcid_info(e->gcid, on_ranges, gen_handle(), &id) == VX_OK && id != 0) {
        e->query_id = id;
    } else {
        g_mon.answers++;  // not asked: shown without ranges
    }
}

static void on_gcid_list(int32_t result, list *gcids, void *user) {
    if (!gen_current(user)) {
        return;
    }
    // The list query has completed, so clear_scan must not cancel it.
    g_mon.list_query_id = 0;
    if (result != VX_OK || gcids == nullptr) {
        cJSON *doc = cJSON_CreateObject();
        if (doc != nullptr) {
            json_add_string(doc, "name", "get_gcidlist");
            // A failed list reports its result; a success with no list reports -1.
            json_add_number(doc, "err_code", result != VX_OK ? result : -1);
        }
        send_json(g_mon.pipe, doc);
        clear_scan();
        return;
    }
    for (list_node *n = gcids->head.next; n != &gcids->head; n = n->next) {
        if (n->data != nullptr) {
            add_entry((const uint8_t *)n->data);
        }
    }
    // Nothing held, or every query already came back: answer now.
    answer_if_complete();
}

static void start_scan(void) {
    // Only one scan runs at a time, and it needs the monitor pipe to answer on.
    if (g_mon.running || g_mon.pipe == nullptr) {
        return;
    }
    g_mon.running = 1;
    g_mon.generation++;
    uint32_t id = 0;
    int rc = fs_get_gcid_list(&id, on_gcid_list, gen_handle());
    if (rc != VX_OK) {
        // A synchronous failure goes through the same path as an asynchronous one, so the peer
        // still gets a get_gcidlist error answer.
        on_gcid_list(rc, nullptr, gen_handle());
        return;
    }
    g_mon.list_query_id = id;
}

// ---- queries ----

int p2p_monitor_handle_query_cmd(p2p_upload_pipe *pipe, const uint8_t *cmd, uint32_t len) {
    // Always returns VX_OK: a query that cannot be decoded, parsed or answered is only logged.
    p2p_cmd_monitor q;
    memset(&q, 0, sizeof q);
    q.hdr.type = P2P_CMD_MONITOR_QUERY;
    if (p2p_cmd_decode_monitor(cmd, len, &q) != VX_OK) {
        LOG(VX_LOG_INFO, P2P_MONITOR_LOGID, "monitor query not decoded");
        return VX_OK;
    }
    cJSON *query = cJSON_ParseWithLength(q.text, q.text_len);
    // Released only after parsing, since cJSON reads q.text directly.
    p2p_cmd_release(&q.hdr);
    if (query == nullptr || !cJSON_IsObject(query)) {
        LOG(VX_LOG_INFO, P2P_MONITOR_LOGID, "monitor query is no JSON object");
        cJSON_Delete(query);
        return VX_OK;
    }
    // The mere presence of client_info asks for the document, whatever its value; index_info must
    // be a nonzero number.
    bool client_info = cJSON_GetObjectItemCaseSensitive(query, "client_info") != nullptr;
    const cJSON *index = cJSON_GetObjectItemCaseSensitive(query, "index_info");
    bool index_info = cJSON_IsNumber(index) && index->valuedouble != 0;
    cJSON_Delete(query);
    if (client_info) {
        char *doc = nullptr;
        int rc = p2p_monitor_build_document(&doc, 1);
        if (rc == VX_OK) {
            rc = p2p_monitor_send_answer(pipe, doc, (uint32_t)strlen(doc));
            vx_free(doc);
        }
        if (rc != VX_OK) {
            LOG(VX_LOG_WARN, P2P_MONITOR_LOGID, "client info not answered: %d", rc);
        }
    }
    // The scan answers on the monitor's own pipe only.
    if (index_info && pipe == g_mon.pipe) {
        start_scan();
    }
    return VX_OK;
}

// ---- pipe and reaper ----

static void stop_reaper(void) {
    // Cancels the reaper and clears its id, so a late tick fails the msg_id check in on_reaper.
    if (g_mon.reaper != 0) {
        asyn_frame_cancel_msg(g_mon.reaper);
        g_mon.reaper = 0;
    }
}

static void on_reaper(device_op *, int32_t err, int32_t, uint32_t, uint32_t msg_id) {
    // A tick from a timer that is no longer the current reaper is dropped.
    if (err == -2 || !g_mon.inited || msg_id != g_mon.reaper) {
        return;
    }
    p2p_upload_pipe *p = g_mon.pipe;
    // A pipe that is not yet dead keeps the timer running until the next tick.
    if (p != nullptr && p->state != P2P_UPLOAD_DEAD) {
        return;
    }
    if (p != nullptr) {
        p2p_upload_pipe_free(p);
        g_mon.pipe = nullptr;
    }
    stop_reaper();
    clear_scan();
}

int p2p_monitor_accept(ptl_adapter *a) {
    // Returns -1 when the monitor is off or uninitialized, the adapter is null, or a monitor pipe
    // already exists.
    if (!g_mon.inited || a == nullptr || g_mon.pipe != nullptr) {
        return -1;
    }
    p2p_upload_pipe *p = nullptr;
    int rc = p2p_upload_pipe_create(&p, nullptr, a);
    if (rc != VX_OK) {
        return rc;
    }
    p->is_monitor = 1;
    uint32_t timer = 0;
    rc = asyn_frame_start_timer(on_reaper, ASYN_REPEAT_FOREVER, P2P_MONITOR_REAPER_MS, nullptr,
                                &timer);
    if (rc != VX_OK) {
        vx_free(p);  // nothing started on it yet: the caller keeps the connection
        return rc;
    }
    g_mon.pipe = p;
    g_mon.reaper = timer;
    rc = p2p_upload_pipe_recv_header(p);
    if (rc == VX_OK) {
        rc = p2p_upload_pipe_send_unchoke(p);
    }
    if (rc != VX_OK) {
        p2p_upload_pipe_close(p, rc);  // the reaper frees it
    }
    LOG(VX_LOG_INFO, P2P_MONITOR_LOGID, "monitor pipe accepted, rc=%d", rc);
    // Once the pipe and timer are stored, the pipe owns the connection, so VX_OK is returned even
    // when starting it failed.
    return VX_OK;
}

p2p_upload_pipe *p2p_monitor_get_pipe(void) {
    return g_mon.pipe;
}

int32_t p2p_monitor_scan_running(void) {
    return (int32_t)g_mon.running;
}

// ---- life cycle ----

int p2p_monitor_init(void) {
    // A second call keeps the running state.
    if (g_mon.inited) {
        return VX_OK;
    }
    // With monitor_switch at 0, inited stays 0, so accept refuses connections and no handlers are
    // installed.
    if (global_setting_get_int("zeph_monitor", "monitor_switch", 1) == 0) {
        LOG(VX_LOG_INFO, P2P_MONITOR_LOGID, "monitor switched off");
        return VX_OK;
    }
    // Cleared before map_init, so a restart after uninit begins with no pipe, timer or scan.
    memset(&g_mon, 0, sizeof g_mon);
    int rc = map_init(&g_mon.entries, compare_gcid);
    if (rc != VX_OK) {
        return rc;
    }
    g_mon.inited = 1;
    p2p_upload_pipe_set_monitor_handler(p2p_monitor_handle_query_cmd);
    ptl_adapter_set_monitor_handler(p2p_monitor_accept);
    return VX_OK;
}

int p2p_monitor_uninit(void) {
    if (!g_mon.inited) {
        return VX_OK;
    }
    // Handlers are removed first so that no new pipe or query arrives during teardown.
    ptl_adapter_set_monitor_handler(nullptr);
    p2p_upload_pipe_set_monitor_handler(nullptr);
    stop_reaper();
    clear_scan();
    p2p_upload_pipe *p = g_mon.pipe;
    g_mon.pipe = nullptr;
    // A dead pipe is freed at once; a live one is marked orphan, because its pending operations
    // still refer to it.
    if (p != nullptr) {
        p2p_upload_pipe_close(p, 0);
        if (p->state == P2P_UPLOAD_DEAD) {
            p2p_upload_pipe_free(p);
        } else {
            p->orphan = 1;  // frees itself once its operations came back
        }
    }
    g_mon.inited = 0;
    return VX_OK;
}

int p2p_monitor_register_module(void) {
    // Hands the environment the init and uninit pair for the monitor module slot.
    static const env_module row = {"monitor", p2p_monitor_init, p2p_monitor_uninit};
    return env_set_module(ENV_MODULE_MONITOR, &row);
}
