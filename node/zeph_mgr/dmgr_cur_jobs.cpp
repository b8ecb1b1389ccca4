/*
 * Handles job assignments and speed tests sent by the manager server. Each assignment is decoded
 * and parked while the file store is asked which ranges of its gcid it already holds; it is then
 * decided on and answered with a result byte. An accepted job becomes a job_record that owns
 * either a deploy task or an HTTP task, the latter reached through the swappable g_entries table.
 * A repeating monitor timer polls those tasks, reports finished ones and deletes them, and speed
 * tests follow the same pattern with their own list and timer. All state lives in one cur_jobs
 * table made by dmgr_cur_jobs_init and freed by dmgr_cur_jobs_uninit, whose generation number tags
 * every timer.
 */
#include "zeph_mgr/dmgr_cur_jobs.h"

#include <cstdio>
#include <cstring>

#include "asyn_frame/asyn_frame.h"
#include "common/json_util.h"
#include "common/mempool.h"
#include "common/range_list.h"
#include "common/str_util.h"
#include "common/vx_errors.h"
#include "env/global_setting.h"
#include "fs/fs_store.h"
#include "http_task/http_task.h"
#include "log/logger.h"
#include "zeph_client/zc_iface.h"
#include "zeph_mgr/dmgr_internal.h"
#include "zeph_mgr/mgr_frame.h"

// Where range_list_add and _sub report their node; unused here.
static range_node *g_rl_at;

// USER_ID_SIZE leaves one byte for a terminator after the text env_get_user_id_str writes;
// URL_SIZE bounds the copy of a URL job's address kept in job_record.
enum { USER_ID_SIZE = 33, URL_SIZE = 1024 };

// One accepted job: the server's job_id and the file identity, plus the task_id of the local task
// doing the work; is_url_job selects whether task_id names an HTTP task reached via g_entries or a
// deploy task.
typedef struct job_record {
    uint64_t job_id;
    uint8_t gcid[20];
    uint8_t cid[20];
    char url[URL_SIZE];
    uint8_t is_url_job;
    uint64_t file_size;
    uint64_t task_id;
} job_record;

// An assignment waiting for the store's gcid answer. id, not the pointer, is the user data given
// to fs_get_gcid_info, so the callback finds the entry by lookup and finds nothing once uninit has
// freed it. message is owned by the entry until freed; msg_id lets uninit cancel the query.
typedef struct pending_assign {
    uint32_t id;
    int32_t is_url_job;
    void *message;  // mgr_assign_task or mgr_assign_url_task
    uint32_t msg_id;
} pending_assign;

// A running speed test: test_id names the test task, job_id is echoed back in the start answer and
// the result.
typedef struct speed_test {
    uint64_t test_id;
    uint64_t job_id;
} speed_test;

// The whole module state; the three lists own their records, and each timer id is 0 while that
// timer is stopped, which the start paths test before starting another.
typedef struct cur_jobs {
    list jobs;             // job_record *
    list pending_assigns;  // pending_assign *
    list speed_tests;      // speed_test *
    uint32_t job_timer_id;
    uint32_t speed_test_timer_id;
    // Taken from g_generation at init and passed as user data to both timers, so monitor_live can
    // tell a tick of this table from one of an earlier table.
    uint32_t generation;
} cur_jobs;

static cur_jobs *g_jobs;
static uint32_t g_generation;
// Pending ids start at 1 and skip 0 when the counter wraps in dmgr_cur_jobs_assign.
static uint32_t g_next_pending = 1;
static dmgr_job_counters g_counters;
static dmgr_job_entries g_entries = *http_task_entries();

// The table is copied, so the caller's struct need not outlive the call; nullptr restores the
// defaults from http_task_entries.
int dmgr_cur_jobs_set_entries(const dmgr_job_entries *entries) {
    if (entries == nullptr) {
        g_entries = *http_task_entries();
    } else {
        g_entries = *entries;
    }
    return VX_OK;
}

// Copies a snapshot of the counters; out must not be null.
int dmgr_cur_jobs_counters(dmgr_job_counters *out) {
    *out = g_counters;
    return VX_OK;
}

uint32_t dmgr_cur_jobs_count(void) {
    return g_jobs != nullptr ? g_jobs->jobs.count : 0;
}

// Falls back to 3 concurrent jobs while no manager config exists.
uint32_t dmgr_max_running_jobs(void) {
    return g_dmgr != nullptr ? g_dmgr->cfg.concurrent_tasks : 3;
}

// The whole buffer is zeroed and the getter may write at most USER_ID_SIZE - 1 bytes, so the last
// byte always stays a terminator.
static void user_text(char out[USER_ID_SIZE]) {
    memset(out, 0, USER_ID_SIZE);
    env_get_user_id_str(out, USER_ID_SIZE - 1);
}

// The message kind selects the descriptor whose free releases the inner fields before the block
// itself goes; a null message is a no-op.
static void free_message(void *message, int32_t is_url_job) {
    if (message == nullptr) {
        return;
    }
    mgr_msg_free(mgr_msg_desc_of(is_url_job ? MGR_MSG_ASSIGN_URL_TASK : MGR_MSG_ASSIGN_TASK),
                 message);
    vx_free(message);
}

// Sends only when dmgr_is_connected returns 0, otherwise the answer is dropped. result 0 means
// accepted and anything else is a refusal byte; user_id points at a stack buffer that lives only
// for the send.
static void send_assign_resp(uint64_t job_id, uint8_t result) {
    if (dmgr_is_connected() != 0) {
        return;
    }
    mgr_assign_task_resp msg;
    memset(&msg, 0, sizeof msg);
    msg.id = MGR_MSG_ASSIGN_TASK_RESP;
    dmgr_get_zeph_id(msg.zeph_id);
    msg.job_id = job_id;
    msg.result = result;
    char user[USER_ID_SIZE];
    user_text(user);
    msg.user_id = user;
    dmgr_send_encrypted(mgr_msg_desc_of(MGR_MSG_ASSIGN_TASK_RESP), &msg);
}

// The refusal byte of a failure code: 1..255 as they are, others 255.
static uint8_t refusal_byte(int32_t code) {
    // For example, a code of 7 is answered as 7, while 0, any negative code and 300 all become
    // DMGR_REFUSE_OTHER after a log line.
    if (code >= 1 && code <= 255) {
        return (uint8_t)code;
    }
    LOG(3, DMGR_LOGID, "job refused with %d, answered as 255", code);
    return DMGR_REFUSE_OTHER;
}

// ---- task access by job kind ----

static int job_task_info(const job_record *j, deploy_task_info *out) {
    // Reads task status from whichever backend owns the task; a missing HTTP getter, or its -1,
    // becomes DEPLOY_ERR_NO_TASK so the monitor treats the task as gone.
    if (j->is_url_job) {
        if (g_entries.http_task_get_info == nullptr) {
            return DEPLOY_ERR_NO_TASK;
        }
        int rc = g_entries.http_task_get_info(out, j->task_id);
        return rc == -1 ? DEPLOY_ERR_NO_TASK : rc;
    }
    return deploy_get_task_info(out, j->task_id);
}

static void job_task_delete(const job_record *j) {
    // For URL jobs nothing is deleted when no delete entry is installed.
    if (j->is_url_job) {
        if (g_entries.http_task_delete != nullptr) {
            g_entries.http_task_delete(j->task_id);
        }
        return;
    }
    deploy_delete_task(j->task_id);
}

// Adds the entries of one block list of the job's task to out.
static void add_task_ranges(const job_record *j, uint32_t kind, range_list *out) {
    // The getter is chosen by job kind and called twice: first with a null array to learn the
    // count, then with an array of that count to fetch the entries.
    auto get = j->is_url_job ? g_entries.http_task_get_ranges : deploy_get_task_ranges;
    if (get == nullptr) {
        return;
    }
    uint32_t count = 0;
    int rc = get(&count, j->task_id, kind, nullptr);
    if (rc == 0 || count == 0) {
        return;
    }
    deploy_range *arr = nullptr;
    // If the array cannot be allocated, nothing is added and the caller's set is just smaller.
    if (vx_malloc(count * (uint32_t)sizeof *arr, &arr) != 0) {
        return;
    }
    if (get(&count, j->task_id, kind, arr) == 0) {
        for (uint32_t i = 0; i < count; i++) {
            range r = {arr[i].offset, arr[i].length};
            // Entries are added one at a time; the node range_list_add reports goes to g_rl_at and
            // is not used.
            range_list_add(&r, out, nullptr, &g_rl_at);
        }
    }
    vx_free(arr);
}

// ---- assignment ----

static bool store_unavailable(void) {
    // Assignments are refused while the store is not running or says it is full.
    return fs_get_state() != FS_STATE_RUNNING || fs_store_is_full() != 0;
}

// One read-only view over both assignment message kinds, so decide and the callbacks need not
// branch per field; its pointers point into the message and live only as long as it.
typedef struct assign_view {
    uint64_t job_id;
    const mgr_task_file *file;
    const mgr_array *blocks;
    const mgr_array *peers;  // NULL for URL jobs
    const char *url;
} assign_view;

static void view_of(void *message, int32_t is_url_job, assign_view *v) {
    memset(v, 0, sizeof *v);
    if (is_url_job) {
        const mgr_assign_url_task *m = (const mgr_assign_url_task *)message;
        v->job_id = m->job_id;
        v->file = &m->task_file;
        v->blocks = &m->blocks;
        // Only the first address of a URL job is used; with none, url stays null and decide
        // refuses the job.
        if (m->urls.count > 0) {
            v->url = ((char *const *)m->urls.items)[0];
        }
    } else {
        const mgr_assign_task *m = (const mgr_assign_task *)message;
        v->job_id = m->job_id;
        v->file = &m->task_file;
        v->blocks = &m->blocks;
        v->peers = &m->peers;
    }
}

// Copies into out, in message order, the blocks worth deploying and returns how many; out must
// have room for blocks->count entries. A block is dropped if its bcid is not 20 bytes, its length
// is 0 or above FS_MAX_BLOCK, its end overflows or passes file_size, held already covers it, or it
// overlaps a block kept earlier.
uint32_t dmgr_cur_jobs_filter_blocks(const mgr_array *blocks, uint64_t file_size,
                                     const range_list *held, deploy_block *out) {
    const mgr_task_block *in = (const mgr_task_block *)blocks->items;
    uint32_t kept = 0;
    for (uint32_t i = 0; i < blocks->count; i++) {
        const mgr_task_block *b = &in[i];
        // end < offset catches a sum that wrapped past 64 bits.
        const uint64_t end = b->offset + b->length;
        if (b->bcid_len != 20 || b->length == 0 || b->length > FS_MAX_BLOCK || end < b->offset ||
            end > file_size) {
            continue;
        }
        range r = {b->offset, b->length};
        if (range_list_contains(&r, held) == 1) {
            continue;
        }
        bool overlaps = false;
        // Example, file size 100 with blocks {0,40}, {30,20}, {40,60}: the first is kept; the
        // second (end 50) overlaps it since 30 < 40 and 0 < 50; the third (end 100) starts where
        // the first ends, 40 < 40 fails, so it is kept, giving two blocks.
        for (uint32_t k = 0; k < kept && !overlaps; k++) {
            overlaps = b->offset < out[k].offset + out[k].length && out[k].offset < end;
        }
        if (overlaps) {
            continue;
        }
        deploy_block *d = &out[kept++];
        memset(d, 0, sizeof *d);
        d->offset = b->offset;
        d->length = b->length;
        d->bcid_len = 20;
        memcpy(d->bcid, b->bcid, 20);
    }
    return kept;
}

static void start_job_monitor(void);

// Steps 3 to 7; the result byte to answer.
static uint8_t decide(void *message, int32_t is_url_job, const range_list *store_ranges) {
    // The checks run in a fixed order and the first that fails bumps its counter and returns its
    // refusal byte; only when all pass is a task created and the job listed, returning 0.
    assign_view v;
    view_of(message, is_url_job, &v);
    if (store_unavailable()) {
        g_counters.fs_not_available_cnt++;
        return DMGR_REFUSE_STORE;
    }
    if (g_zc_host.deploy_switch.load() == 0) {
        g_counters.user_set_not_deploy_cnt++;
        return DMGR_REFUSE_SWITCHED_OFF;
    }
    if (g_jobs == nullptr) {
        g_counters.no_tables_cnt++;
        return DMGR_REFUSE_NO_TABLES;
    }
    // The limit counts jobs already listed, so with 3 allowed the fourth assignment is refused.
    if (g_jobs->jobs.count >= dmgr_max_running_jobs()) {
        g_counters.deploy_reach_max_cnt++;
        return DMGR_REFUSE_TOO_MANY;
    }
    // A URL job needs an address no longer than DMGR_JOB_TEXT_MAX.
    if (is_url_job && (v.url == nullptr || strlen(v.url) > DMGR_JOB_TEXT_MAX)) {
        LOG(3, DMGR_LOGID, "job %llu: address missing or too long", (unsigned long long)v.job_id);
        return DMGR_REFUSE_OTHER;
    }
    // Held: what the store has plus what running jobs on this gcid cover.
    range_list held;
    range_list_init(&held);
    range_list_add_list(store_ranges, &held);
    // Jobs match on gcid only; deploy tasks add four range lists and HTTP tasks three, so blocks
    // that a running job already has in hand are filtered out below.
    for (list_node *n = g_jobs->jobs.head.next; n != &g_jobs->jobs.head; n = n->next) {
        const job_record *j = (const job_record *)n->data;
        if (memcmp(j->gcid, v.file->gcid, 20) != 0) {
            continue;
        }
        static const uint32_t deploy_kinds[] = {DEPLOY_RANGES_WAITING, DEPLOY_RANGES_RUNNING,
                                                DEPLOY_RANGES_STORING, DEPLOY_RANGES_SUCCEEDED};
        static const uint32_t http_kinds[] = {0, 1, 3};
        if (j->is_url_job) {
            for (uint32_t k : http_kinds) {
                add_task_ranges(j, k, &held);
            }
        } else {
            for (uint32_t k : deploy_kinds) {
                add_task_ranges(j, k, &held);
            }
        }
    }
    deploy_block *blocks = nullptr;
    uint32_t kept = 0;
    // With no blocks in the message, blocks stays null and kept 0, which ends in
    // DMGR_REFUSE_NO_BLOCK.
    if (v.blocks->count > 0) {
        if (vx_malloc(v.blocks->count * (uint32_t)sizeof *blocks, &blocks) != 0) {
            // held owns its nodes, so it is cleared on every exit path.
            range_list_clear(&held);
            return refusal_byte(VX_ERR_NO_MEMORY);
        }
        kept = dmgr_cur_jobs_filter_blocks(v.blocks, v.file->file_size, &held, blocks);
    }
    range_list_clear(&held);
    if (kept == 0) {
        vx_free(blocks);
        g_counters.no_block_deploy_cnt++;
        return DMGR_REFUSE_NO_BLOCK;
    }
    // The record is allocated only after filtering, so refusals up to here allocate nothing
    // lasting.
    job_record *job = nullptr;
    if (vx_malloc(sizeof *job, &job) != 0) {
        vx_free(blocks);
        return refusal_byte(VX_ERR_NO_MEMORY);
    }
    memset(job, 0, sizeof *job);
    job->job_id = v.job_id;
    memcpy(job->gcid, v.file->gcid, 20);
    memcpy(job->cid, v.file->cid, 20);
    job->file_size = v.file->file_size;
    job->is_url_job = is_url_job ? 1 : 0;
    int rc = 0;
    if (is_url_job) {
        // The record keeps its own copy of the address and req.url points at that copy, because
        // the message is freed once the answer is sent.
        snprintf(job->url, sizeof job->url, "%s", v.url);
        dmgr_http_task_request req;
        memset(&req, 0, sizeof req);
        memcpy(req.gcid, job->gcid, 20);
        memcpy(req.cid, job->cid, 20);
        req.file_size = job->file_size;
        req.block_count = kept;
        req.blocks = blocks;
        req.url = job->url;
        rc = g_entries.http_task_create != nullptr ? g_entries.http_task_create(&job->task_id, &req)
                                                   : DEPLOY_ERR_STOPPED;
    } else {
        deploy_request req;
        memset(&req, 0, sizeof req);
        memcpy(req.gcid, job->gcid, 20);
        memcpy(req.cid, job->cid, 20);
        req.file_size = job->file_size;
        req.block_count = kept;
        req.blocks = blocks;
        rc = deploy_create_task(&job->task_id, &req);
    }
    // The block array is only lent to the create call and freed right after, whatever its result.
    vx_free(blocks);
    if (rc != 0) {
        LOG(3, DMGR_LOGID, "job %llu: task not created: %d", (unsigned long long)v.job_id, rc);
        vx_free(job);
        return refusal_byte(rc);
    }
    // If the record cannot be listed, the new task is deleted again so no task runs without a job
    // to monitor it.
    if (list_insert(&g_jobs->jobs.head, &g_jobs->jobs, job) != 0) {
        job_task_delete(job);
        vx_free(job);
        return refusal_byte(VX_ERR_NO_MEMORY);
    }
    // Started only after the job is listed, since the monitor stops its timer when the list is
    // empty.
    start_job_monitor();
    // Only deploy jobs carry peers; each is handed to the new deploy task, and the result of
    // deploy_add_peer is not checked.
    if (v.peers != nullptr) {
        const mgr_task_peer *peers = (const mgr_task_peer *)v.peers->items;
        for (uint32_t i = 0; i < v.peers->count; i++) {
            p2p_peer_info info;
            memset(&info, 0, sizeof info);
            info.peer_id_len = MGR_PEER_ID_SIZE;
            memcpy(info.peer_id, peers[i].peer_id, MGR_PEER_ID_SIZE);
            info.come_from = peers[i].come_from;
            info.capability = peers[i].capability;
            info.external_ip = peers[i].external_ip;
            info.tcp_port = peers[i].tcp_port;
            info.udp_port = peers[i].udp_port;
            info.info_a = peers[i].peer_flag1;
            info.info_b = peers[i].peer_flag2;
            deploy_add_peer(job->task_id, &info);
        }
    }
    g_counters.accept_deploy_cnt++;
    LOG(4, DMGR_LOGID, "job %llu accepted: task %llu, %u blocks", (unsigned long long)job->job_id,
        (unsigned long long)job->task_id, kept);
    return 0;
}

// Unlinks and returns the pending entry with this id, or nullptr when the tables are gone or no
// entry matches; the caller then owns it.
static pending_assign *take_pending(uint32_t id) {
    if (g_jobs == nullptr) {
        return nullptr;
    }
    list *l = &g_jobs->pending_assigns;
    for (list_node *n = l->head.next; n != &l->head; n = n->next) {
        pending_assign *p = (pending_assign *)n->data;
        if (p->id == id) {
            list_erase(n, l);
            return p;
        }
    }
    return nullptr;
}

// Completion of fs_get_gcid_info. A nonzero result drops the job with no answer to the server;
// otherwise decide runs against the store's ranges, an empty list standing in for null, and its
// byte is sent. Either way the message and the entry are freed here.
static void on_gcid_info(int32_t result, const uint8_t *, range_list *ranges, void *user) {
    pending_assign *p = take_pending((uint32_t)(uintptr_t)user);
    if (p == nullptr) {
        return;
    }
    assign_view v;
    view_of(p->message, p->is_url_job, &v);
    if (result != 0) {
        LOG(3, DMGR_LOGID, "job %llu dropped: the store answered %d", (unsigned long long)v.job_id,
            result);
    } else {
        range_list none;
        range_list_init(&none);
        uint8_t answer = decide(p->message, p->is_url_job, ranges != nullptr ? ranges : &none);
        send_assign_resp(v.job_id, answer);
    }
    free_message(p->message, p->is_url_job);
    vx_free(p);
}

// Takes ownership of message on every path: it is freed here on an immediate refusal, or later by
// on_gcid_info or uninit. Always returns 0, since refusals go to the server as answer bytes.
int dmgr_cur_jobs_assign(void *message, int32_t is_url_job) {
    g_counters.assign_cnt++;
    assign_view v;
    view_of(message, is_url_job, &v);
    pending_assign *p = nullptr;
    if (g_jobs == nullptr || vx_malloc(sizeof *p, &p) != 0) {
        // Without tables there is nothing to wait in.
        if (g_jobs == nullptr) {
            g_counters.no_tables_cnt++;
        }
        send_assign_resp(v.job_id, g_jobs == nullptr ? DMGR_REFUSE_NO_TABLES : DMGR_REFUSE_OTHER);
        free_message(message, is_url_job);
        return 0;
    }
    memset(p, 0, sizeof *p);
    p->id = g_next_pending++;
    if (g_next_pending == 0) {
        g_next_pending = 1;
    }
    p->is_url_job = is_url_job;
    p->message = message;
    if (list_insert(&g_jobs->pending_assigns.head, &g_jobs->pending_assigns, p) != 0) {
        vx_free(p);
        send_assign_resp(v.job_id, refusal_byte(VX_ERR_NO_MEMORY));
        free_message(message, is_url_job);
        return 0;
    }
    // The entry is listed before asking, so it is in the list by the time the callback looks its
    // id up.
    int rc = fs_get_gcid_info(v.file->gcid, on_gcid_info, (void *)(uintptr_t)p->id, &p->msg_id);
    if (rc != 0) {
        // The store cannot even be asked: it is unavailable.
        take_pending(p->id);
        g_counters.fs_not_available_cnt++;
        send_assign_resp(v.job_id, DMGR_REFUSE_STORE);
        free_message(message, is_url_job);
        vx_free(p);
    }
    return 0;
}

// ---- job monitor ----

// 1 for a monitor tick of the tables that live now.
static bool monitor_live(const device_op *op, int32_t err) {
    // Ticks reporting err -2 are ignored as well as those of another generation.
    return err != -2 && g_jobs != nullptr &&
           (uint32_t)(uintptr_t)op->user_data == g_jobs->generation;
}

// Unlinks and frees a record without touching its task, so callers delete the task first when
// needed; relies on g_jobs being set.
static void free_job_node(list_node *n) {
    job_record *j = (job_record *)n->data;
    list_erase(n, &g_jobs->jobs);
    vx_free(j);
}

// Reports a finished job with its status byte and a range list flattened into a temporary array;
// if that array cannot be allocated the result still goes out with no ranges.
static void send_task_result(const job_record *j, uint8_t result, const range_list *ranges) {
    if (dmgr_is_connected() != 0) {
        return;
    }
    mgr_deploy_task_result msg;
    memset(&msg, 0, sizeof msg);
    msg.id = MGR_MSG_DEPLOY_TASK_RESULT;
    dmgr_get_zeph_id(msg.zeph_id);
    msg.job_id = j->job_id;
    msg.result = result;
    char user[USER_ID_SIZE];
    user_text(user);
    msg.user_id = user;
    mgr_range *items = nullptr;
    if (ranges->count > 0 && vx_malloc(ranges->count * (uint32_t)sizeof *items, &items) == 0) {
        uint32_t i = 0;
        for (range_node *r = ranges->head; r != nullptr; r = r->next) {
            items[i].offset = r->offset;
            items[i].length = r->length;
            i++;
        }
        msg.ranges.items = items;
        msg.ranges.count = i;
        msg.ranges.capacity = i;
    }
    dmgr_send_encrypted(mgr_msg_desc_of(MGR_MSG_DEPLOY_TASK_RESULT), &msg);
    vx_free(items);
}

// Each tick polls every job; next is read first because the current node may be freed.
static void on_job_monitor(device_op *op, int32_t err, int32_t, uint32_t, uint32_t) {
    if (!monitor_live(op, err)) {
        return;
    }
    list_node *n = g_jobs->jobs.head.next;
    while (n != &g_jobs->jobs.head) {
        list_node *next = n->next;
        job_record *j = (job_record *)n->data;
        deploy_task_info info;
        memset(&info, 0, sizeof info);
        int rc = job_task_info(j, &info);
        // A job whose task is gone is dropped without a result message.
        if (rc == DEPLOY_ERR_NO_TASK || rc == DEPLOY_ERR_STOPPED) {
            LOG(3, DMGR_LOGID, "job %llu: its task is gone (%d)", (unsigned long long)j->job_id,
                rc);
            free_job_node(n);
        } else if (rc == 0 && (info.task_status == DEPLOY_TASK_DONE ||
                               info.task_status == DEPLOY_TASK_FAILED)) {
            range_list got;
            range_list_init(&got);
            // Only a failed task reports its succeeded ranges; a done task sends an empty list.
            if (info.task_status == DEPLOY_TASK_FAILED) {
                add_task_ranges(j, DEPLOY_RANGES_SUCCEEDED, &got);
            }
            LOG(4, DMGR_LOGID, "job %llu ends with %u", (unsigned long long)j->job_id,
                info.task_status);
            // The gateway counts what the result names as held: the index
            // is saved now, not up to a save period after a crash lost it.
            int saved = fs_save_index_soon();
            if (saved != VX_OK) {
                LOG(3, DMGR_LOGID, "job %llu: index save not posted (%d)",
                    (unsigned long long)j->job_id, saved);
            }
            // The task status value itself is sent as the result byte.
            send_task_result(j, (uint8_t)info.task_status, &got);
            range_list_clear(&got);
            job_task_delete(j);
            free_job_node(n);
        }
        n = next;
    }
    // The repeating timer stops once no job remains; start_job_monitor restarts it on the next
    // accept.
    if (g_jobs->jobs.count == 0 && g_jobs->job_timer_id != 0) {
        asyn_frame_cancel_msg(g_jobs->job_timer_id);
        g_jobs->job_timer_id = 0;
    }
}

static void start_job_monitor(void) {
    // At most one monitor timer runs, tagged with the current generation.
    if (g_jobs->job_timer_id == 0) {
        asyn_frame_start_timer(on_job_monitor, ASYN_REPEAT_FOREVER, DMGR_JOB_MONITOR_MS,
                               (void *)(uintptr_t)g_jobs->generation, &g_jobs->job_timer_id);
    }
}

// ---- speed tests ----

static void destroy_test(list_node *n) {
    // Deletes the test task when a delete entry exists, then unlinks and frees the record; needs
    // g_jobs set.
    speed_test *t = (speed_test *)n->data;
    if (g_entries.test_task_delete != nullptr) {
        g_entries.test_task_delete(t->test_id);
    }
    list_erase(n, &g_jobs->speed_tests);
    vx_free(t);
}

// Sends the report text with result 0, only when dmgr_is_connected returns 0.
static void send_test_result(uint64_t job_id, const char *report) {
    if (dmgr_is_connected() != 0) {
        return;
    }
    mgr_speed_test_result msg;
    memset(&msg, 0, sizeof msg);
    msg.id = MGR_MSG_SPEED_TEST_RESULT;
    dmgr_get_zeph_id(msg.zeph_id);
    char user[USER_ID_SIZE];
    user_text(user);
    msg.user_id = user;
    msg.job_id = job_id;
    msg.result = 0;
    msg.report = report;
    dmgr_send_encrypted(mgr_msg_desc_of(MGR_MSG_SPEED_TEST_RESULT), &msg);
}

static void on_test_monitor(device_op *op, int32_t err, int32_t, uint32_t, uint32_t) {
    // States 0 and 1 leave a test for the next tick; any other state ends it, sending a report
    // when one is produced and destroying the test either way.
    if (!monitor_live(op, err)) {
        return;
    }
    list_node *n = g_jobs->speed_tests.head.next;
    while (n != &g_jobs->speed_tests.head) {
        list_node *next = n->next;
        speed_test *t = (speed_test *)n->data;
        int32_t state = 0;
        if (g_entries.test_task_get_state == nullptr ||
            g_entries.test_task_get_state(&state, t->test_id) != 0) {
            // An unreadable test would end every pass: it goes.
            LOG(3, DMGR_LOGID, "speed test of job %llu unreadable, destroyed",
                (unsigned long long)t->job_id);
            destroy_test(n);
        } else if (state != 0 && state != 1) {
            char *report = nullptr;
            if (g_entries.test_task_report != nullptr) {
                g_entries.test_task_report(&report, t->test_id);
            }
            if (report != nullptr) {
                send_test_result(t->job_id, report);
                // The report is freed with vx_free once sent.
                vx_free(report);
            }
            destroy_test(n);
        }
        n = next;
    }
    if (g_jobs->speed_tests.count == 0 && g_jobs->speed_test_timer_id != 0) {
        asyn_frame_cancel_msg(g_jobs->speed_test_timer_id);
        g_jobs->speed_test_timer_id = 0;
    }
}

// Returns -1 with nothing left behind when the tables, the spec or the create entry are missing,
// the spec is longer than DMGR_JOB_TEXT_MAX, or allocation or creation fails. The start answer is
// sent before the test is listed; if listing fails, the test task is deleted and -1 returned.
int dmgr_cur_jobs_speed_test(const mgr_start_speed_test *m) {
    if (g_jobs == nullptr || m->test_spec == nullptr || g_entries.test_task_create == nullptr) {
        return -1;
    }
    const size_t spec_len = strlen(m->test_spec);
    if (spec_len > DMGR_JOB_TEXT_MAX) {
        LOG(3, DMGR_LOGID, "speed test of job %llu refused: description too long",
            (unsigned long long)m->job_id);
        return -1;
    }
    dmgr_test_task_request req;
    memset(&req, 0, sizeof req);
    req.test_spec = m->test_spec;
    req.spec_len = (uint32_t)spec_len;
    req.test_times = m->value5;
    req.timeout = m->value7;
    req.detail = m->value6;
    req.job_id = m->job_id;
    speed_test *t = nullptr;
    if (vx_malloc(sizeof *t, &t) != 0) {
        return -1;
    }
    t->job_id = m->job_id;
    if (g_entries.test_task_create(&t->test_id, &req) != 0) {
        vx_free(t);
        return -1;
    }
    if (dmgr_is_connected() == 0) {
        mgr_speed_test_resp resp;
        memset(&resp, 0, sizeof resp);
        resp.id = MGR_MSG_START_SPEED_TEST_RESP;
        dmgr_get_zeph_id(resp.zeph_id);
        char user[USER_ID_SIZE];
        user_text(user);
        resp.user_id = user;
        resp.job_id = m->job_id;
        resp.result = 0;
        dmgr_send_encrypted(mgr_msg_desc_of(MGR_MSG_START_SPEED_TEST_RESP), &resp);
    }
    if (list_insert(&g_jobs->speed_tests.head, &g_jobs->speed_tests, t) != 0) {
        if (g_entries.test_task_delete != nullptr) {
            g_entries.test_task_delete(t->test_id);
        }
        vx_free(t);
        return -1;
    }
    // One repeating timer serves all tests.
    if (g_jobs->speed_test_timer_id == 0) {
        asyn_frame_start_timer(on_test_monitor, ASYN_REPEAT_FOREVER, DMGR_JOB_MONITOR_MS,
                               (void *)(uintptr_t)g_jobs->generation, &g_jobs->speed_test_timer_id);
    }
    return 0;
}

// ---- dispatch rows ----

int dmgr_cur_jobs_dispatch(uint32_t id, const uint8_t *frame, uint32_t len) {
    // Server messages other than the three job kinds go to dmgr_server_cmd_handle. The three job
    // kinds need the login value as decoding key, and -1 is returned without it.
    if (id != MGR_MSG_ASSIGN_TASK && id != MGR_MSG_ASSIGN_URL_TASK &&
        id != MGR_MSG_START_SPEED_TEST) {
        return dmgr_server_cmd_handle(id, frame, len);
    }
    uint64_t key = 0;
    if (dmgr_get_login_value(&key) != 0) {
        return -1;
    }
    const mgr_msg_desc *desc = mgr_msg_desc_of(id);
    if (id == MGR_MSG_START_SPEED_TEST) {
        // A speed test is decoded onto the stack and its fields freed after handling; the
        // handler's result is not passed on.
        mgr_start_speed_test msg;
        int rc = dmgr_decode(id, frame, len, key, &msg);
        if (rc != 0) {
            return rc;
        }
        dmgr_cur_jobs_speed_test(&msg);
        mgr_msg_free(desc, &msg);
        return 0;
    }
    // Assignments are heap allocated at the size of their kind, because dmgr_cur_jobs_assign keeps
    // them past this call.
    const uint32_t size = id == MGR_MSG_ASSIGN_TASK ? (uint32_t)sizeof(mgr_assign_task)
                                                    : (uint32_t)sizeof(mgr_assign_url_task);
    void *msg = nullptr;
    if (vx_malloc(size, &msg) != 0) {
        return VX_ERR_NO_MEMORY;
    }
    int rc = dmgr_decode(id, frame, len, key, msg);
    if (rc != 0) {
        vx_free(msg);
        return rc;
    }
    // Ownership of msg passes to dmgr_cur_jobs_assign, which returns 0.
    return dmgr_cur_jobs_assign(msg, id == MGR_MSG_ASSIGN_URL_TASK ? 1 : 0);
}

// ---- status ----

int dmgr_cur_jobs_fill_history(cJSON *json) {
    // Adds a deploy_history object of the counters, each cast to int32.
    cJSON *h = cJSON_AddObjectToObject(json, "deploy_history");
    if (h == nullptr) {
        return VX_ERR_NO_MEMORY;
    }
    json_add_number(h, "accept_deploy_cnt", (int32_t)g_counters.accept_deploy_cnt);
    json_add_number(h, "fs_not_available_cnt", (int32_t)g_counters.fs_not_available_cnt);
    json_add_number(h, "no_block_deploy_cnt", (int32_t)g_counters.no_block_deploy_cnt);
    json_add_number(h, "deploy_reach_max_cnt", (int32_t)g_counters.deploy_reach_max_cnt);
    json_add_number(h, "user_set_not_deploy_cnt", (int32_t)g_counters.user_set_not_deploy_cnt);
    json_add_number(h, "deploy_fail_cnt", (int32_t)g_counters.user_set_not_deploy_cnt);
    return VX_OK;
}

int dmgr_cur_jobs_fill_tasks(cJSON *json) {
    // running_task_cnt counts all jobs, but a task_info object is added only for deploy jobs, each
    // under the same key; with no tables or no jobs nothing is added.
    if (g_jobs == nullptr || g_jobs->jobs.count == 0) {
        return VX_OK;
    }
    json_add_number(json, "running_task_cnt", (int32_t)g_jobs->jobs.count);
    for (list_node *n = g_jobs->jobs.head.next; n != &g_jobs->jobs.head; n = n->next) {
        const job_record *j = (const job_record *)n->data;
        if (j->is_url_job) {
            continue;
        }
        cJSON *o = cJSON_CreateObject();
        if (o == nullptr) {
            // An allocation failure returns early, leaving the objects added so far in json.
            return VX_ERR_NO_MEMORY;
        }
        deploy_task_info info;
        memset(&info, 0, sizeof info);
        int rc = deploy_get_task_info(&info, j->task_id);
        json_add_number(o, "get_task_info_ret", rc);
        char text[96];
        // 96 bytes fits four 20-digit decimals and three dashes.
        snprintf(text, sizeof text, "%llu-%llu-%llu-%llu", (unsigned long long)j->job_id,
                 (unsigned long long)j->task_id, (unsigned long long)info.deploy_bytes,
                 (unsigned long long)j->file_size);
        json_add_string(o, "serverid-innerid-deploybytes-filesize", text);
        json_add_number(o, "task_status", (int32_t)info.task_status);
        // 41 bytes holds the 40 hex digits of a 20-byte id plus a terminator.
        char hex[41];
        bytes_to_hex(hex, j->cid, 20, sizeof hex);
        json_add_string(o, "cid", hex);
        bytes_to_hex(hex, j->gcid, 20, sizeof hex);
        json_add_string(o, "gcid", hex);
        const uint32_t total = info.waiting_count + info.running_count + info.storing_count +
                               info.succ_count + info.fail_count;
        json_add_number(o, "total_count", (int32_t)total);
        json_add_number(o, "succ_count", (int32_t)info.succ_count);
        json_add_number(o, "fail_count", (int32_t)info.fail_count);
        json_add_number(o, "running_count", (int32_t)info.running_count);
        json_add_number(o, "waiting_count", (int32_t)info.waiting_count);
        json_add_number(o, "storing_count", (int32_t)info.storing_count);
        json_add_number(o, "deploy_speed", (int32_t)info.deploy_speed);
        deploy_task_dump_info(o, j->task_id);
        cJSON_AddItemToObject(json, "task_info", o);
    }
    return VX_OK;
}

// ---- init and uninit ----

int dmgr_cur_jobs_init(void) {
    // Returns at once while tables exist.
    if (g_jobs != nullptr) {
        return VX_OK;
    }
    cur_jobs *c = nullptr;
    if (vx_malloc(sizeof *c, &c) != 0) {
        return VX_ERR_NO_MEMORY;
    }
    memset(c, 0, sizeof *c);
    list_init(&c->jobs);
    list_init(&c->pending_assigns);
    list_init(&c->speed_tests);
    // Each new table gets a fresh generation, so a tick tagged by an earlier table fails
    // monitor_live.
    c->generation = ++g_generation;
    g_jobs = c;
    // Job and speed-test messages reach this module only once the tables exist.
    dmgr_set_server_cmd_dispatch(dmgr_cur_jobs_dispatch);
    return VX_OK;
}

int dmgr_cur_jobs_uninit(void) {
    // Timers and store queries are cancelled first; a tick or answer that still arrives finds
    // g_jobs null, a different generation or no matching id, and returns.
    if (g_jobs == nullptr) {
        return VX_OK;
    }
    cur_jobs *c = g_jobs;
    if (c->job_timer_id != 0) {
        asyn_frame_cancel_msg(c->job_timer_id);
    }
    if (c->speed_test_timer_id != 0) {
        asyn_frame_cancel_msg(c->speed_test_timer_id);
    }
    void *data = nullptr;
    // Pending messages are freed unanswered; each loop stops at the first failed pop or null data.
    while (list_pop_front(&c->pending_assigns, &data) == 0 && data != nullptr) {
        pending_assign *p = (pending_assign *)data;
        asyn_frame_cancel_msg(p->msg_id);
        free_message(p->message, p->is_url_job);
        vx_free(p);
    }
    while (list_pop_front(&c->jobs, &data) == 0 && data != nullptr) {
        job_record *j = (job_record *)data;
        // Each job's task is deleted before its record is freed.
        job_task_delete(j);
        vx_free(j);
    }
    // Tests are destroyed before g_jobs is cleared, because destroy_test reads it.
    while (c->speed_tests.count > 0) {
        destroy_test(c->speed_tests.head.next);
    }
    g_jobs = nullptr;
    vx_free(c);
    return VX_OK;
}
