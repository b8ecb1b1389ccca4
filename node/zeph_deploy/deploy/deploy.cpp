/*
 * Runs deploy tasks: each task fetches the listed blocks of one file through p2p pipes to peers
 * that a hub query returns, feeding the data into a data manager. deploy_init loads settings,
 * points the hub client at its endpoint and starts a 100 ms speed timer. Each created task gets
 * its own 1 s tick, and a keepalive timer runs while pipes exist. Every pipe sits both in its
 * task's list and in the module-wide list, which keeps detached pipes until reap_pipes can free
 * them. Timers carry a generation or a task id rather than a pointer, so ticks after a stop or a
 * deletion find nothing and return.
 */
#include "zeph_deploy/deploy/deploy.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "asyn_frame/asyn_frame.h"
#include "common/json_util.h"
#include "common/mempool.h"
#include "common/speed_counter.h"
#include "common/speed_limiter.h"
#include "common/str_util.h"
#include "common/vx_errors.h"
#include "env/global_setting.h"
#include "fs/fs_store.h"
#include "log/logger.h"
#include "platform/vx_time.h"
#include "zeph_client/zc_iface.h"
#include "zeph_deploy/deploy/deploy_internal.h"
#include "zeph_hosts.h"
#include "zeph_mgr/dmgr.h"
#include "zeph_mgr/dmgr_cur_jobs.h"

// Tick periods are in milliseconds. DEPLOY_REQUERY_BELOW_PIPES is the pipe count below which a
// task asks the hub again once the query interval has passed.
enum {
    DEPLOY_KEEPALIVE_TICK_MS = 1000,
    DEPLOY_SPEED_TICK_MS = 100,
    DEPLOY_TASK_TICK_MS = 1000,
    DEPLOY_REQUERY_BELOW_PIPES = 5,
};

// There is one instance, g_deploy. started gates the public entries, and the speed tick mirrors
// cur_speed and max_speed into the host atomics.
typedef struct deploy_module {
    int32_t started;
    deploy_settings cfg;
    speed_limiter limiter;
    speed_counter valid_meter;
    uint32_t cur_speed;
    uint32_t max_speed;
    uint64_t total_valid_bytes;
    list tasks;  // deploy_task *
    list pipes;  // p2p_pipe *, every pipe of every task and those closing
    uint32_t keepalive_timer;
    uint32_t speed_timer;
    uint32_t generation;  // timers of an earlier start find nothing
} deploy_module;

static deploy_module g_deploy;
// Task ids come from this counter, starting at 1. It is never reset, so ids stay unique across
// stops and restarts of the module.
static uint64_t g_task_seq;
// Bumped by every deploy_init and copied into g_deploy.generation, so timers armed before a
// restart see a mismatch.
static uint32_t g_generation;

// ---- settings ----

int deploy_settings_load(deploy_settings *out) {
    memset(out, 0, sizeof *out);
    const char *s = "zeph_deploy";
    uint32_t keepalive = global_setting_get_uint(s, "p2p_keepalive_interval_sec", 90);
    // Values outside 60 to 600 seconds fall back to 60, not to the default 90: a setting of 30 or
    // 700 both give 60.
    out->keepalive_sec = keepalive < 60 || keepalive > 600 ? 60 : keepalive;
    uint32_t pipes = global_setting_get_uint(s, "task_current_working_pipe_cnt", 20);
    out->working_pipe_cnt = pipes < 5 ? 20 : pipes;
    uint32_t no_data = global_setting_get_uint(s, "task_no_data_recv_fail_interval_sec", 720);
    // Stored in milliseconds with a floor of 120 s: a setting of 60 gives 120000 ms, and the
    // default 720 gives 720000 ms.
    out->no_data_fail_ms = (no_data < 120 ? 120 : no_data) * 1000;
    uint32_t memory = global_setting_get_uint(s, "task_max_memory_alloc", 0x400000);
    out->max_memory = memory < 0x200000 ? 0x400000 : memory;
    uint32_t query = global_setting_get_uint(s, "query_phub_interval_sec", 300);
    // Any interval below 300 s becomes 180 s, so a setting of 100 yields 180000 ms, while 300 or
    // more is taken as is.
    out->query_interval_ms = (query < 300 ? 180 : query) * 1000;
    const char *host =
        global_setting_get_string("deploy", "phub_server_host", ZEPH_PHUB_SERVER_HOST);
    // A missing host string becomes empty, and snprintf truncates a host longer than the phub_host
    // buffer.
    snprintf(out->phub_host, sizeof out->phub_host, "%s", host != nullptr ? host : "");
    uint32_t port = global_setting_get_uint("deploy", "phub_server_port", 80);
    // The cast keeps only the low 16 bits, so 65616 would become 80.
    out->phub_port = (uint16_t)port;
    return VX_OK;
}

int deploy_reload_settings(void) {
    // Settings reload only while started; the new hub endpoint is passed to phub_set_endpoint and
    // its result is returned.
    if (!g_deploy.started) {
        return DEPLOY_ERR_STOPPED;
    }
    deploy_settings_load(&g_deploy.cfg);
    return phub_set_endpoint(g_deploy.cfg.phub_host, g_deploy.cfg.phub_port);
}

const deploy_settings *deploy_cfg(void) {
    return &g_deploy.cfg;
}

// A 32-bit millisecond tick. Elapsed times elsewhere are unsigned differences, which stay correct
// across a wraparound as long as the gap is under about 49 days.
static uint32_t now_tick(void) {
    uint32_t t = 0;
    vx_time_ms(&t);
    return t;
}

// ---- shared with the HTTP and speed-test tasks ----

uint64_t deploy_next_task_id(void) {
    return ++g_task_seq;
}

uint32_t deploy_get_allowance(void) {
    int32_t started = 0;
    dmgr_get_zeph_start(&started);
    // Nothing may be deployed while the host switch is off, the manager is not logged in, or the
    // node has not started; any of these yields 0.
    if (g_zc_host.deploy_switch.load() == 0 || dmgr_is_login_ok() != 1 || started != 1) {
        return 0;
    }
    const int32_t limit = g_zc_host.deploy_speed_limit.load();
    // The host limit is re-read on every call, so a change takes effect at the next allowance. A
    // negative limit, such as the initial -1, means no limit.
    g_deploy.limiter.limit = limit < 0 ? SPEED_LIMITER_NO_LIMIT : (uint32_t)limit;
    return speed_limiter_remaining(&g_deploy.limiter);
}

int deploy_limiter_add(uint32_t bytes) {
    return speed_limiter_add(&g_deploy.limiter, bytes);
}

int deploy_count_valid_bytes(uint32_t bytes) {
    speed_counter_add(&g_deploy.valid_meter, bytes);
    g_deploy.total_valid_bytes += bytes;
    return VX_OK;
}

int deploy_is_started(void) {
    return g_deploy.started;
}

uint32_t deploy_task_count(void) {
    return g_deploy.started ? g_deploy.tasks.count : 0;
}

uint32_t deploy_pipe_count(void) {
    return g_deploy.started ? g_deploy.pipes.count : 0;
}

// ---- pipes ----

static void task_on_data(void *t, p2p_pipe *pipe, uint64_t offset, uint32_t length,
                         const uint8_t *payload);
static void task_on_event(void *t, p2p_pipe *pipe, int32_t event);
// Adapts deploy_limiter_add to the pipe ops signature and drops its result.
static void charge(uint32_t bytes) {
    deploy_limiter_add(bytes);
}
static const p2p_pipe_task_ops TASK_OPS = {task_on_data, task_on_event, deploy_get_allowance,
                                           charge};

// Packs the 32-bit generation into the timer's user_data pointer; the ticks cast it back and
// compare it.
static void *gen_ptr(uint32_t gen) {
    return (void *)(uintptr_t)gen;
}

static void on_keepalive_tick(device_op *op, int32_t err, int32_t, uint32_t, uint32_t);

static void start_keepalive(void) {
    // Only one keepalive timer exists at a time. The tick cancels it when the module-wide pipe
    // list empties, and the next add_pipe starts it again.
    if (g_deploy.keepalive_timer == 0) {
        asyn_frame_start_timer(on_keepalive_tick, ASYN_REPEAT_FOREVER, DEPLOY_KEEPALIVE_TICK_MS,
                               gen_ptr(g_deploy.generation), &g_deploy.keepalive_timer);
    }
}

static list_node *find_node(list *l, void *data) {
    for (list_node *n = l->head.next; n != &l->head; n = n->next) {
        if (n->data == data) {
            return n;
        }
    }
    return nullptr;
}

// Frees what can be freed now; the rest stays until its close finished.
static void reap_pipes(void) {
    // next is saved before a possible erase, because an erased node can no longer be followed.
    list_node *n = g_deploy.pipes.head.next;
    while (n != &g_deploy.pipes.head) {
        list_node *next = n->next;
        p2p_pipe *p = (p2p_pipe *)n->data;
        // Only pipes already detached from their task are candidates, and only those whose
        // try_free reports 0 leave the list; the rest are tried again at the next reap.
        if (p->task == nullptr && p2p_pipe_try_free(p) == 0) {
            list_erase(n, &g_deploy.pipes);
        }
        n = next;
    }
}

// Builds the pipe peer record from the hub's peer info and links the new pipe into both the task's
// list and the module-wide list. A duplicate peer still returns VX_OK.
static int add_pipe(deploy_task *task, const p2p_peer_info *peer) {
    p2p_pipe_peer pp;
    memset(&pp, 0, sizeof pp);
    memcpy(pp.peer_id, peer->peer_id, P2P_PEER_ID_LEN);
    pp.external_ip = peer->external_ip;
    pp.tcp_port = peer->tcp_port;
    pp.udp_port = peer->udp_port;
    pp.capability = peer->capability;
    pp.info_a = peer->info_a;
    pp.info_b = peer->info_b;
    pp.come_from = peer->come_from;
    // A peer already piped in this task is not added twice.
    for (list_node *n = task->pipes.head.next; n != &task->pipes.head; n = n->next) {
        p2p_pipe *p = (p2p_pipe *)n->data;
        if (memcmp(p->peer.peer_id, pp.peer_id, P2P_PEER_ID_LEN) == 0) {
            return VX_OK;
        }
    }
    p2p_pipe *pipe = nullptr;
    int rc = p2p_pipe_create(&pipe, &task->block, &pp, task, &TASK_OPS);
    if (rc != 0) {
        return rc;
    }
    // Inserting before the head appends at the tail, which is why the rollback below erases
    // head.prev.
    if (list_insert(&task->pipes.head, &task->pipes, pipe) != 0) {
        p2p_pipe_free(pipe);
        return VX_ERR_NO_MEMORY;
    }
    // If the module-wide insert fails, the task-list entry is undone too, so a pipe is never in
    // only one list.
    if (list_insert(&g_deploy.pipes.head, &g_deploy.pipes, pipe) != 0) {
        list_erase(task->pipes.head.prev, &task->pipes);
        p2p_pipe_free(pipe);
        return VX_ERR_NO_MEMORY;
    }
    start_keepalive();
    return VX_OK;
}

// The pipe is unlinked from the task and closed but not freed. It stays in the module-wide list
// with task cleared, and reap_pipes frees it once its close allows.
int deploy_task_drop_pipe(deploy_task *task, list_node *node) {
    p2p_pipe *p = (p2p_pipe *)node->data;
    list_erase(node, &task->pipes);
    p->task = nullptr;
    p->destroyed = 1;
    p2p_pipe_close(p);
    return VX_OK;
}

static void drop_all_pipes(deploy_task *task) {
    // Always drops the first node, since each drop removes it from the list; the reap afterwards
    // frees whatever has already finished closing.
    while (task->pipes.count > 0) {
        deploy_task_drop_pipe(task, task->pipes.head.next);
    }
    reap_pipes();
}

// ---- tasks ----

static deploy_task *find_task(uint64_t id) {
    // A stopped module finds no task, so every lookup-based entry then fails with no task.
    if (!g_deploy.started) {
        return nullptr;
    }
    for (list_node *n = g_deploy.tasks.head.next; n != &g_deploy.tasks.head; n = n->next) {
        deploy_task *t = (deploy_task *)n->data;
        if (t->task_id == id) {
            return t;
        }
    }
    return nullptr;
}

deploy_task *deploy_find_task(uint64_t task_id) {
    return find_task(task_id);
}

static void query_hub_if_due(deploy_task *t) {
    // A task has at most one hub query outstanding; query_id is cleared by the answer or by
    // finish_task.
    if (t->query_id != 0) {
        return;
    }
    // The first query goes out at once; later ones need both the interval elapsed and fewer than 5
    // pipes. With an interval of 300000 ms, the last query at tick 1000 and now 302000, 301000 has
    // elapsed: with 3 pipes it queries, with 6 it waits.
    const bool due = t->query_times == 0 ||
                     ((uint32_t)(now_tick() - t->query_tick) >= g_deploy.cfg.query_interval_ms &&
                      t->pipes.count < DEPLOY_REQUERY_BELOW_PIPES);
    if (!due) {
        return;
    }
    t->query_times++;
    // The count and tick advance before the start is tried, so a failed start waits a full
    // interval before the next attempt.
    t->query_tick = now_tick();
    uint32_t id = 0;
    int rc = phub_query_start(t->task_id, t->block.cid, t->block.gcid, t->block.file_size, &id);
    if (rc != 0) {
        t->query_error = rc;
        LOG(3, DEPLOY_LOGID, "task %llu: hub query not started: %d", (unsigned long long)t->task_id,
            rc);
        return;
    }
    t->query_id = id;
}

static void on_query_answer(uint64_t task_id, int32_t error, uint8_t result, uint32_t,
                            const p2p_peer_info *peers, uint32_t count) {
    // Answers are matched by task id, so an answer for a deleted task, or after a stop, is
    // dropped.
    deploy_task *t = find_task(task_id);
    if (t == nullptr) {
        return;
    }
    t->query_id = 0;
    t->query_error = error;
    LOG(4, DEPLOY_LOGID, "task %llu: hub answer %d, result %u, %u peers",
        (unsigned long long)task_id, error, result, count);
    // Peers are taken only from a clean answer for a task that is still running; add_pipe failures
    // for single peers are ignored.
    if (error != 0 || result != 0 || t->state != DEPLOY_TASK_RUNNING) {
        return;
    }
    for (uint32_t i = 0; i < count; i++) {
        add_pipe(t, &peers[i]);
    }
}

// Stops everything a task drives but leaves the task, with its data manager, listed until it is
// deleted. Ids are zeroed, so a second call cancels nothing twice.
static void finish_task(deploy_task *t, int32_t state) {
    t->state = state;
    drop_all_pipes(t);
    if (t->query_id != 0) {
        phub_query_free(t->query_id);
        t->query_id = 0;
    }
    if (t->timer_id != 0) {
        asyn_frame_cancel_msg(t->timer_id);
        t->timer_id = 0;
    }
}

static void on_task_tick(device_op *op, int32_t err, int32_t, uint32_t, uint32_t) {
    // An error of -2 marks a cancelled timer.
    if (err == -2) {
        return;
    }
    // user_data holds the task id, not a pointer, so a tick for a deleted task finds nothing.
    deploy_task *t = find_task((uint64_t)(uintptr_t)op->user_data);
    if (t == nullptr || t->state != DEPLOY_TASK_RUNNING) {
        return;
    }
    data_manager_tick(t->dm);
    dispatcher_step(t);
    // The no-data check runs before the completion check. With the default 720000 ms, last data at
    // tick 10000 and now 731000, the gap of 721000 exceeds the limit and the task fails.
    if ((uint32_t)(now_tick() - t->last_recv_tick) > g_deploy.cfg.no_data_fail_ms) {
        LOG(3, DEPLOY_LOGID, "task %llu: no data for too long", (unsigned long long)t->task_id);
        finish_task(t, DEPLOY_TASK_FAILED);
        return;
    }
    if (t->dm->state == DM_STATE_DONE || t->dm->state == DM_STATE_FAILED) {
        finish_task(t, t->dm->state == DM_STATE_DONE ? DEPLOY_TASK_DONE : DEPLOY_TASK_FAILED);
        return;
    }
    // A finished task has returned above, so only running tasks query the hub again.
    query_hub_if_due(t);
}

static void task_on_data(void *task, p2p_pipe *pipe, uint64_t offset, uint32_t length,
                         const uint8_t *payload) {
    deploy_task *t = (deploy_task *)task;
    // Any delivered data resets the no-data clock that on_task_tick checks.
    t->last_recv_tick = now_tick();
    data_manager_on_data(t->dm, offset, length, payload);
    // The pipe that delivers goes first.
    list_node *n = find_node(&t->pipes, pipe);
    // A pipe already at the head stays put; otherwise its node is erased and reinserted before the
    // first node.
    if (n != nullptr && n != t->pipes.head.next) {
        list_erase(n, &t->pipes);
        list_insert(t->pipes.head.next, &t->pipes, pipe);
    }
}

int deploy_on_blocks_started(uint64_t task_id) {
    deploy_task *t = find_task(task_id);
    if (t == nullptr || t->state != DEPLOY_TASK_RUNNING) {
        return DEPLOY_ERR_NO_TASK;
    }
    dispatcher_feed_idle(t);
    return VX_OK;
}

static void task_on_event(void *task, p2p_pipe *pipe, int32_t event) {
    if (event == PIPE_EVENT_WANT_WORK) {
        dispatcher_assign_for_pipe((deploy_task *)task, pipe);
    }
}

// The store can take these blocks only.
static int check_blocks(const deploy_request *r) {
    // Each block needs a 20-byte bcid, a length of 1 to FS_MAX_BLOCK, no offset overflow and an
    // end within file_size. An empty block list passes.
    for (uint32_t i = 0; i < r->block_count; i++) {
        const deploy_block *b = &r->blocks[i];
        if (b->bcid_len != 20 || b->length == 0 || b->length > FS_MAX_BLOCK ||
            b->offset + b->length < b->offset || b->offset + b->length > r->file_size) {
            return VX_ERR_BAD_ARGUMENT;
        }
        for (uint32_t j = 0; j < i; j++) {
            const deploy_block *o = &r->blocks[j];
            // Each block is checked for overlap against every earlier block, quadratic in
            // block_count. The ranges [0,100) and [50,150) overlap since 50 < 100 and 0 < 150;
            // [0,100) and [100,200) only touch and pass.
            if (b->offset < o->offset + o->length && o->offset < b->offset + b->length) {
                return VX_ERR_BAD_ARGUMENT;
            }
        }
    }
    return VX_OK;
}

int deploy_create_task(uint64_t *task_id, const deploy_request *r) {
    if (!g_deploy.started) {
        return DEPLOY_ERR_STOPPED;
    }
    // A zero block count may come with a null blocks pointer.
    if (task_id == nullptr || r == nullptr || (r->block_count > 0 && r->blocks == nullptr)) {
        return VX_ERR_BAD_ARGUMENT;
    }
    int rc = check_blocks(r);
    if (rc != 0) {
        return rc;
    }
    deploy_task *t = nullptr;
    if (vx_malloc(sizeof *t, &t) != 0) {
        return VX_ERR_NO_MEMORY;
    }
    memset(t, 0, sizeof *t);
    memcpy(t->block.cid, r->cid, 20);
    memcpy(t->block.gcid, r->gcid, 20);
    t->block.file_size = r->file_size;
    list_init(&t->pipes);
    dm_request_block *blocks = nullptr;
    // The request blocks are narrowed into the data manager's block type. This temporary array is
    // freed right after data_manager_create returns.
    if (r->block_count > 0 && vx_malloc(r->block_count * (uint32_t)sizeof *blocks, &blocks) != 0) {
        vx_free(t);
        return VX_ERR_NO_MEMORY;
    }
    for (uint32_t i = 0; i < r->block_count; i++) {
        blocks[i].offset = r->blocks[i].offset;
        blocks[i].length = r->blocks[i].length;
        memcpy(blocks[i].bcid, r->blocks[i].bcid, 20);
    }
    // The id is taken before data_manager_create, so a creation that fails after this point leaves
    // a gap in the id sequence.
    t->task_id = deploy_next_task_id();
    rc = data_manager_create(&t->dm, blocks, r->block_count, r->gcid, r->file_size,
                             g_deploy.cfg.max_memory, t->task_id);
    vx_free(blocks);
    if (rc != 0) {
        vx_free(t);
        return rc;
    }
    if (list_insert(&g_deploy.tasks.head, &g_deploy.tasks, t) != 0) {
        data_manager_free(t->dm);
        vx_free(t);
        return VX_ERR_NO_MEMORY;
    }
    // The no-data clock starts at creation, so a task whose peers never deliver fails after
    // no_data_fail_ms.
    t->last_recv_tick = now_tick();
    vx_time(&t->create_time);
    t->state = DEPLOY_TASK_RUNNING;
    // The first hub query is issued immediately, since query_times is still 0, rather than at the
    // first tick.
    query_hub_if_due(t);
    // Like the hub query, the task tick carries the task id as user_data.
    asyn_frame_start_timer(on_task_tick, ASYN_REPEAT_FOREVER, DEPLOY_TASK_TICK_MS,
                           (void *)(uintptr_t)t->task_id, &t->timer_id);
    *task_id = t->task_id;
    LOG(4, DEPLOY_LOGID, "task %llu created: %u blocks, size %llu", (unsigned long long)t->task_id,
        r->block_count, (unsigned long long)r->file_size);
    return VX_OK;
}

static void free_task(deploy_task *t) {
    // finish_task with the current state drops the pipes, frees the query and cancels the timer
    // before the data manager and the task memory are released.
    finish_task(t, t->state);
    list_clear(&t->pipes);
    data_manager_free(t->dm);
    vx_free(t);
}

int deploy_delete_task(uint64_t task_id) {
    if (!g_deploy.started) {
        return DEPLOY_ERR_STOPPED;
    }
    deploy_task *t = find_task(task_id);
    if (t == nullptr) {
        return DEPLOY_ERR_NO_TASK;
    }
    // The task is unlinked from the module list before it is freed, so later lookups cannot reach
    // it.
    list_erase(find_node(&g_deploy.tasks, t), &g_deploy.tasks);
    free_task(t);
    return VX_OK;
}

int deploy_get_task_info(deploy_task_info *out, uint64_t task_id) {
    if (!g_deploy.started) {
        return DEPLOY_ERR_STOPPED;
    }
    deploy_task *t = find_task(task_id);
    // A null out is reported as no task, not as a bad argument.
    if (t == nullptr || out == nullptr) {
        return DEPLOY_ERR_NO_TASK;
    }
    memset(out, 0, sizeof *out);
    out->task_status = (uint32_t)t->state;
    speed_counter_get_speed(&t->dm->speed, &out->deploy_speed);
    out->deploy_bytes = t->dm->total_recv;
    out->waiting_count = data_manager_count(t->dm, DM_LIST_WAITING);
    out->running_count = data_manager_count(t->dm, DM_LIST_RUNNING);
    out->storing_count = data_manager_count(t->dm, DM_LIST_STORING);
    out->succ_count = data_manager_count(t->dm, DM_LIST_SUCCEEDED);
    out->fail_count = data_manager_count(t->dm, DM_LIST_FAILED);
    return VX_OK;
}

int deploy_get_task_ranges(uint32_t *count, uint64_t task_id, uint32_t kind, deploy_range *out) {
    if (!g_deploy.started) {
        return DEPLOY_ERR_STOPPED;
    }
    deploy_task *t = find_task(task_id);
    if (t == nullptr) {
        return DEPLOY_ERR_NO_TASK;
    }
    if (count == nullptr || kind >= DM_LIST_COUNT) {
        return VX_ERR_BAD_ARGUMENT;
    }
    const list *l = &t->dm->lists[kind];
    // Sizing takes two calls: if *count is too small, it is set to the needed count and
    // VX_ERR_NO_MEMORY is returned. With 3 ranges and *count 2, the first call gives *count 3 and
    // the error; a second call with room for 3 fills them.
    if (*count < l->count || (l->count > 0 && out == nullptr)) {
        *count = l->count;
        return VX_ERR_NO_MEMORY;
    }
    uint32_t i = 0;
    for (const list_node *n = l->head.next; n != &l->head; n = n->next) {
        const dm_block *b = (const dm_block *)n->data;
        out[i].offset = b->offset;
        out[i].length = b->length;
        i++;
    }
    *count = i;
    return VX_OK;
}

int deploy_add_peer(uint64_t task_id, const p2p_peer_info *peer) {
    deploy_task *t = find_task(task_id);
    if (t == nullptr) {
        // A miss is reported as stopped when the module is down, otherwise as no such task.
        return g_deploy.started ? DEPLOY_ERR_NO_TASK : DEPLOY_ERR_STOPPED;
    }
    return add_pipe(t, peer);
}

// ---- module timers ----

static void on_keepalive_tick(device_op *op, int32_t err, int32_t, uint32_t, uint32_t) {
    if (err == -2 || (uint32_t)(uintptr_t)op->user_data != g_deploy.generation ||
        !g_deploy.started) {
        return;
    }
    // keepalive_sec is in seconds, so the default 90 gives a 90000 ms interval.
    const uint32_t interval = g_deploy.cfg.keepalive_sec * 1000;
    for (list_node *n = g_deploy.pipes.head.next; n != &g_deploy.pipes.head; n = n->next) {
        p2p_pipe *p = (p2p_pipe *)n->data;
        // Only pipes still attached to a task and in a state from connected to downloading get
        // keepalives, each at most once per interval measured from its own keepalive_tick.
        if (p->task != nullptr && p->state >= PIPE_CONNECTED && p->state <= PIPE_DOWNLOADING &&
            (uint32_t)(now_tick() - p->keepalive_tick) >= interval) {
            p2p_pipe_send_keepalive(p);
        }
    }
    reap_pipes();
    // The timer stops once no pipe is left at all, including closing ones; add_pipe restarts it.
    if (g_deploy.pipes.count == 0 && g_deploy.keepalive_timer != 0) {
        asyn_frame_cancel_msg(g_deploy.keepalive_timer);
        g_deploy.keepalive_timer = 0;
    }
}

static void on_speed_tick(device_op *op, int32_t err, int32_t, uint32_t, uint32_t) {
    if (err == -2 || (uint32_t)(uintptr_t)op->user_data != g_deploy.generation ||
        !g_deploy.started) {
        return;
    }
    uint32_t speed = 0;
    speed_counter_get_speed(&g_deploy.valid_meter, &speed);
    g_deploy.cur_speed = speed;
    // max_speed is the peak since the last deploy_init, which resets it to 0.
    if (speed > g_deploy.max_speed) {
        g_deploy.max_speed = speed;
    }
    g_zc_host.deploy_cur_speed.store((int32_t)g_deploy.cur_speed);
    g_zc_host.deploy_max_speed.store((int32_t)g_deploy.max_speed);
    for (list_node *n = g_deploy.pipes.head.next; n != &g_deploy.pipes.head; n = n->next) {
        p2p_pipe *p = (p2p_pipe *)n->data;
        // The allowance is checked before each pipe. When the budget runs out, the pipes nearer
        // the list head have been served and the rest wait for the next 100 ms tick.
        if (deploy_get_allowance() == 0) {
            break;
        }
        if (p->task != nullptr && p->state == PIPE_DOWNLOADING) {
            p2p_pipe_request_more(p, nullptr);
        }
    }
}

// ---- start and stop ----

int deploy_init(void) {
    // A second init while started does nothing.
    if (g_deploy.started) {
        return VX_OK;
    }
    // The limiter is zeroed here; its limit is set from the host value on each
    // deploy_get_allowance call.
    memset(&g_deploy.limiter, 0, sizeof g_deploy.limiter);
    deploy_settings_load(&g_deploy.cfg);
    phub_set_endpoint(g_deploy.cfg.phub_host, g_deploy.cfg.phub_port);
    phub_set_answer_fn(on_query_answer);
    list_init(&g_deploy.tasks);
    list_init(&g_deploy.pipes);
    speed_counter_init(&g_deploy.valid_meter);
    g_deploy.cur_speed = 0;
    g_deploy.max_speed = 0;
    // The new generation is set before the speed timer is armed, so that timer passes the check in
    // on_speed_tick.
    g_deploy.generation = ++g_generation;
    g_deploy.started = 1;
    asyn_frame_start_timer(on_speed_tick, ASYN_REPEAT_FOREVER, DEPLOY_SPEED_TICK_MS,
                           gen_ptr(g_deploy.generation), &g_deploy.speed_timer);
    LOG(4, DEPLOY_LOGID, "deploy started, hub %s:%u", g_deploy.cfg.phub_host,
        g_deploy.cfg.phub_port);
    return VX_OK;
}

int deploy_uninit(void) {
    if (!g_deploy.started) {
        return VX_OK;
    }
    // Tasks made through the node interface are no jobs: nobody else
    // deletes them, and their pipes must not outlive the module.
    void *data = nullptr;
    // free_task drops each task's pipes and cancels its tick. The loop also stops at a null entry.
    while (list_pop_front(&g_deploy.tasks, &data) == 0 && data != nullptr) {
        free_task((deploy_task *)data);
    }
    phub_query_free_all();
    // Pipes still closing free themselves when their close completes.
    while (list_pop_front(&g_deploy.pipes, &data) == 0 && data != nullptr) {
        p2p_pipe_release_when_closed((p2p_pipe *)data);
    }
    list_clear(&g_deploy.pipes);
    if (g_deploy.keepalive_timer != 0) {
        asyn_frame_cancel_msg(g_deploy.keepalive_timer);
        g_deploy.keepalive_timer = 0;
    }
    if (g_deploy.speed_timer != 0) {
        asyn_frame_cancel_msg(g_deploy.speed_timer);
        g_deploy.speed_timer = 0;
    }
    // The host speed limit returns to -1, meaning unlimited, and the current speed to 0; started
    // is cleared last.
    g_zc_host.deploy_speed_limit.store(-1);
    g_zc_host.deploy_cur_speed.store(0);
    g_deploy.cur_speed = 0;
    g_deploy.started = 0;
    LOG(4, DEPLOY_LOGID, "deploy stopped");
    return VX_OK;
}

int deploy_register_module(void) {
    // Registers deploy_init and deploy_uninit under the module name zeph_deploy.
    static const env_module row = {"zeph_deploy", deploy_init, deploy_uninit};
    return env_set_module(ENV_MODULE_DEPLOY, &row);
}

// ---- status ----

static void add_u64_text(cJSON *o, const char *name, uint64_t v) {
    // 24 bytes hold the 20 digits of the largest uint64_t plus a terminator. The value goes out as
    // text because cJSON numbers are doubles, exact only up to 2^53.
    char buf[24];
    snprintf(buf, sizeof buf, "%llu", (unsigned long long)v);
    cJSON_AddStringToObject(o, name, buf);
}

int deploy_fill_info(cJSON *o, int32_t with_jobs) {
    if (o == nullptr) {
        return VX_ERR_BAD_ARGUMENT;
    }
    uint64_t tcp = 0, udp = 0;
    device_get_traffic_totals(&tcp, &udp, nullptr, nullptr);
    uint32_t down = 0;
    device_get_traffic_speeds(&down, nullptr);
    json_add_number(o, "deploy_switch", g_zc_host.deploy_switch.load());
    json_add_number(o, "deploy_speed_limit", g_zc_host.deploy_speed_limit.load());
    json_add_number(o, "deploy_cur_valid_speed", (int32_t)g_deploy.cur_speed);
    json_add_number(o, "cur_recv_speed", (int32_t)down);
    json_add_number(o, "deploy_pipe_cnt", (int32_t)deploy_pipe_count());
    add_u64_text(o, "total_deploy_valid_bytes", g_deploy.total_valid_bytes);
    add_u64_text(o, "total_recv_bytes", tcp + udp);
    cJSON_AddNumberToObject(o, "deploy_valid_ratio",
                            (double)g_deploy.total_valid_bytes / ((double)(tcp + udp) + 1.0));
    json_add_number(o, "is_fs_available", fs_store_is_full() ? 0 : 1);
    json_add_number(o, "max_running_task_cnt", (int32_t)dmgr_max_running_jobs());
    if (with_jobs) {
        dmgr_cur_jobs_fill_history(o);
        dmgr_cur_jobs_fill_tasks(o);
    }
    return VX_OK;
}

int deploy_task_dump_info(cJSON *o, uint64_t task_id) {
    deploy_task *t = find_task(task_id);
    if (t == nullptr || o == nullptr) {
        return DEPLOY_ERR_NO_TASK;
    }
    char when[64] = {0};
    vx_time_to_str(when, t->create_time);
    cJSON_AddStringToObject(o, "create_time", when);
    json_add_number(o, "query_phub_times", (int32_t)t->query_times);
    json_add_number(o, "query_seq", (int32_t)t->query_id);
    json_add_number(o, "query_errcode", t->query_error);
    // Seconds since the last data, from the unsigned tick difference: last data at 5000 and now
    // 65000 gives 60.
    json_add_number(o, "no_data_recv_sec(relative last recv time)",
                    (int32_t)((uint32_t)(now_tick() - t->last_recv_tick) / 1000));
    cJSON *info = cJSON_AddObjectToObject(o, "pipe_info");
    if (info == nullptr) {
        return VX_ERR_NO_MEMORY;
    }
    uint32_t counts[10] = {0};
    for (list_node *n = t->pipes.head.next; n != &t->pipes.head; n = n->next) {
        const p2p_pipe *p = (const p2p_pipe *)n->data;
        // Pipe states are counted only in the range 0 to 9. other_pipe_cnt is the total minus the
        // five named states, so it also covers states outside that range.
        if (p->state >= 0 && p->state <= 9) {
            counts[p->state]++;
        }
    }
    json_add_number(info, "total_pipe_cnt", (int32_t)t->pipes.count);
    json_add_number(info, "waiting_pipe_cnt", (int32_t)counts[PIPE_NEW]);
    json_add_number(info, "fail_pipe_cnt", (int32_t)counts[PIPE_FAILED]);
    json_add_number(info, "downloading_pipe_cnt", (int32_t)counts[PIPE_DOWNLOADING]);
    json_add_number(info, "closing_pipe_cnt", (int32_t)counts[PIPE_CLOSING]);
    json_add_number(info, "closed_pipe_cnt", (int32_t)counts[PIPE_CLOSED]);
    json_add_number(
        info, "other_pipe_cnt",
        (int32_t)(t->pipes.count - counts[PIPE_NEW] - counts[PIPE_FAILED] -
                  counts[PIPE_DOWNLOADING] - counts[PIPE_CLOSING] - counts[PIPE_CLOSED]));
    cJSON *arr = cJSON_AddArrayToObject(info, "downloading_pipe_info");
    for (list_node *n = t->pipes.head.next; arr != nullptr && n != &t->pipes.head; n = n->next) {
        const p2p_pipe *p = (const p2p_pipe *)n->data;
        if (p->state != PIPE_DOWNLOADING) {
            continue;
        }
        // peer_id gets one byte more than the id, so it is always terminated for %s.
        char peer_id[P2P_PEER_ID_LEN + 1] = {0};
        memcpy(peer_id, p->peer.peer_id, P2P_PEER_ID_LEN);
        char ip[24] = {0};
        vx_inet_ntoa(p->peer.external_ip, ip, sizeof ip);
        char line[1024];
        // snprintf cuts the line at 1023 characters.
        snprintf(line, sizeof line,
                 "peerid:%s, external_ip=%s, peer_capability:%d, tcp_port=%d, udp_port=%d, "
                 "come_from=%d, state=%d, is_handshake_ok=%d, is_unchoke=%d, open_times=%d, "
                 "max_retry_times=%d, is_grab=%d, total_recv_bytes=%llu",
                 peer_id, ip, (int)p->peer.capability, (int)p->peer.tcp_port, (int)p->peer.udp_port,
                 (int)p->peer.come_from, (int)p->state, (int)p->is_handshake_ok, (int)p->is_unchoke,
                 (int)p->open_times, (int)p->max_retry_times, (int)p->is_grab,
                 (unsigned long long)p->total_recv_bytes);
        cJSON_AddItemToArray(arr, cJSON_CreateString(line));
    }
    return VX_OK;
}
