/*
 * Runs speed tests: each task repeats a plain HTTP GET up to test_times times, each run on a fresh
 * TCP connection, and records per-run connect time, speeds and outcome for a JSON report. A task
 * owns one test_pipe holding the socket, request text, receive buffer and response parser;
 * completions carry the pipe's id and find it in g_test_pipes, so a deleted task's pipe stays
 * there, detached, until its socket operations end. A run goes begin_run, an optional host lookup,
 * tp_connect, on_tp_connected sending the request, on_tp_sent, then tp_receive and on_tp_recv
 * until the answer completes or fails. A repeating timer ends runs past timeout_sec and starts the
 * next run after a failure; finish_run stores each run for test_task_report.
 */
#include <cJSON.h>

#include <cstring>

#include "asyn_frame/asyn_frame.h"
#include "common/mempool.h"
#include "common/speed_counter.h"
#include "common/vx_errors.h"
#include "http_task/http_task.h"
#include "http_task/http_wire.h"
#include "log/logger.h"
#include "platform/vx_socket.h"
#include "platform/vx_time.h"
#include "socket_wrapper/socket_interface.h"

// TP_RECONNECTING waits for the old socket's operations to end; after TP_FAILED or TP_COMPLETE
// tp_live drops any further completion.
enum {
    TP_CONNECTING = 1,
    TP_CONNECTED = 2,
    TP_RECONNECTING = 3,
    TP_RECEIVING = 5,
    TP_CLOSING = 6,
    TP_CLOSED = 7,
    TP_FAILED = 8,
    TP_COMPLETE = 9,
};

enum { TEST_RUNNING = 1, TEST_DONE = 2 };

// Ticks come from now_ms; minspeed starts at 0xFFFFFFFF for no non-zero sample yet and is reported
// as 0 then.
typedef struct test_run {
    uint32_t seq;
    uint32_t is_open, is_load, is_timeout, is_done, is_failed;
    uint32_t maxspeed, minspeed, avgspeed;
    uint32_t start_tick, connect_tick, end_tick;
    uint32_t bytes;
} test_run;

// One per task; outlives a deleted task until its socket operations ended.
typedef struct test_pipe {
    struct test_pipe *next;
    // id is the user data of every completion (tp_user); owner_of only accepts task_id when that
    // task still points at this pipe.
    uint64_t id;
    uint64_t task_id;
    vx_socket sock;
    int32_t state;
    int32_t detached;
    int32_t lookup_pending;
    uint32_t lookup_msg;
    char req[HTTP_REQUEST_MAX + 1];
    uint32_t req_len;
    uint8_t *recv_buf;
    speed_counter meter;
    http_resp resp;
} test_pipe;

typedef struct test_task {
    struct test_task *next;
    uint64_t id;
    int32_t state;
    http_url url;
    uint32_t test_times;
    uint32_t timeout_sec;
    uint32_t detail;
    uint64_t job_id;
    // Filled by the first lookup and reused by later runs; dotted IPv4 text fits 15 characters.
    char ip[16];
    test_run *runs;  // finished, test_times entries at most
    uint32_t finished;
    test_run cur;
    int32_t has_cur;
    // started counts runs begun and gives each run its seq; finished counts runs stored.
    uint32_t started;
    uint32_t timer_id;
    test_pipe *pipe;
} test_task;

static test_task *g_tests;
static test_pipe *g_test_pipes;
static uint64_t g_next_test_pipe = 1;

static uint32_t now_ms(void) {
    uint32_t t = 0;
    vx_time_ms(&t);
    return t;
}

static test_task *find_test(uint64_t id) {
    for (test_task *t = g_tests; t != nullptr; t = t->next) {
        if (t->id == id) {
            return t;
        }
    }
    return nullptr;
}

static test_pipe *find_tpipe(uint64_t id) {
    for (test_pipe *p = g_test_pipes; p != nullptr; p = p->next) {
        if (p->id == id) {
            return p;
        }
    }
    return nullptr;
}

static test_task *owner_of(const test_pipe *p) {
    test_task *t = find_test(p->task_id);
    return t != nullptr && t->pipe == p ? t : nullptr;
}

static void *tp_user(const test_pipe *p) {
    return (void *)(uintptr_t)p->id;
}

static uint32_t tp_pending(const test_pipe *p) {
    uint32_t n = 0;
    if (p->sock != VX_INVALID_SOCKET) {
        socket_wrapper_pending_ops((uint32_t)p->sock, ASYN_DEVICE_TCP, &n);
    }
    return n;
}

// Reached only when no socket operation is pending, since a pending receive writes into recv_buf;
// after it find_tpipe no longer finds the id.
static void tp_destroy(test_pipe *p) {
    for (test_pipe **at = &g_test_pipes; *at != nullptr; at = &(*at)->next) {
        if (*at == p) {
            *at = p->next;
            break;
        }
    }
    vx_socket_close(&p->sock);
    vx_free(p->recv_buf);
    vx_free(p);
}

// If operations are still pending, the last completion, seen by tp_live with pending 0, destroys
// the pipe.
static void tp_release(test_pipe *p) {
    p->detached = 1;
    if (p->lookup_pending) {
        asyn_frame_cancel_msg(p->lookup_msg);
        p->lookup_pending = 0;
    }
    if (p->sock != VX_INVALID_SOCKET) {
        socket_wrapper_cancel_tcp((uint32_t)p->sock);
    }
    if (tp_pending(p) == 0) {
        tp_destroy(p);
    } else {
        p->state = TP_CLOSING;
    }
}

static void finish_run(test_task *t) {
    if (!t->has_cur) {
        return;
    }
    test_run *r = &t->cur;
    // Rounded to whole seconds: start 1000, end 3600 gives 3, and 3000000 bytes give avgspeed
    // 1000000 per second. A run under half a second gets avgspeed 0. The unsigned difference stays
    // right across a wrap of the millisecond counter.
    const uint32_t tasktime = (r->end_tick - r->start_tick + 500) / 1000;
    r->avgspeed = tasktime != 0 ? r->bytes / tasktime : 0;
    if (t->finished < t->test_times) {
        t->runs[t->finished++] = *r;
    }
    t->has_cur = 0;
}

// Called when all runs are stored and on delete; the pipe may outlive the task while its
// operations end.
static void test_done(test_task *t) {
    t->state = TEST_DONE;
    if (t->pipe != nullptr) {
        tp_release(t->pipe);
        t->pipe = nullptr;
    }
    if (t->timer_id != 0) {
        asyn_frame_cancel_msg(t->timer_id);
        t->timer_id = 0;
    }
}

static void run_failed(test_task *t) {
    if (!t->has_cur) {
        // An error outside a run still counts as one failed run.
        memset(&t->cur, 0, sizeof t->cur);
        t->cur.seq = ++t->started;
        t->cur.minspeed = 0xFFFFFFFFu;
        t->cur.start_tick = now_ms();
        t->has_cur = 1;
    }
    test_run *r = &t->cur;
    r->end_tick = now_ms();
    r->is_failed = 1;
    // A run that never connected gets the whole run as its connect time.
    if (!r->is_open) {
        r->connect_tick = r->end_tick;
    }
    finish_run(t);
}

static void tp_fail(test_pipe *p, int32_t code) {
    // Later errors of the same run are ignored; the timer sees TP_FAILED and starts the next run.
    if (p->state == TP_FAILED) {
        return;
    }
    p->state = TP_FAILED;
    test_task *t = owner_of(p);
    LOG(3, DEPLOY_LOGID, "speed test %llu: run failed: %d",
        (unsigned long long)(t != nullptr ? t->id : 0), code);
    if (t != nullptr) {
        run_failed(t);
    }
}

static void begin_run(test_task *t);

static void on_tp_connected(int32_t err, uint32_t pending, void *user);

static void tp_connect(test_pipe *p) {
    test_task *t = owner_of(p);
    // Any previous socket is closed first, so each run has its own connection to the cached
    // address.
    vx_socket_close(&p->sock);
    int rc = vx_socket_create(VX_SOCK_STREAM, &p->sock);
    if (rc == 0) {
        p->state = TP_CONNECTING;
        rc = socket_wrapper_connect(t->ip, (uint32_t)p->sock, t->url.port, on_tp_connected,
                                    tp_user(p));
    }
    if (rc != 0) {
        tp_fail(p, rc);
    }
}

static void on_tp_lookup(uint64_t owner, int32_t err, const char *ip) {
    test_pipe *p = find_tpipe(owner);
    // A cancelled or outdated lookup may still call back; only a pipe still waiting goes on.
    if (p == nullptr || !p->lookup_pending || p->detached) {
        return;
    }
    p->lookup_pending = 0;
    test_task *t = owner_of(p);
    if (t == nullptr) {
        return;
    }
    if (err != 0) {
        tp_fail(p, err);
        return;
    }
    snprintf(t->ip, sizeof t->ip, "%s", ip);
    tp_connect(p);
}

// A new run, then a fresh connection (after the old one's operations ended).
static void begin_run(test_task *t) {
    test_pipe *p = t->pipe;
    // The task ends once finished reaches test_times; with test_times 0 it ends on its first call.
    if (t->finished >= t->test_times) {
        test_done(t);
        return;
    }
    memset(&t->cur, 0, sizeof t->cur);
    t->cur.seq = ++t->started;
    t->cur.minspeed = 0xFFFFFFFFu;
    t->cur.start_tick = now_ms();
    t->has_cur = 1;
    // The meter restarts so speeds of one run never mix with the last.
    speed_counter_init(&p->meter);
    if (t->ip[0] != '\0') {
        tp_connect(p);
        return;
    }
    p->state = TP_CONNECTING;
    p->lookup_pending = 1;
    int rc = http_lookup_start(t->url.host, on_tp_lookup, p->id, &p->lookup_msg);
    if (rc != 0) {
        p->lookup_pending = 0;
        tp_fail(p, rc);
    }
}

// Cancels the old socket's operations; while any are pending the pipe waits in TP_RECONNECTING,
// and tp_live starts the next run when the last one ends with pending 0.
static void tp_reconnect(test_task *t) {
    test_pipe *p = t->pipe;
    if (p->sock != VX_INVALID_SOCKET) {
        socket_wrapper_cancel_tcp((uint32_t)p->sock);
        if (tp_pending(p) != 0) {
            p->state = TP_RECONNECTING;
            return;
        }
        vx_socket_close(&p->sock);
    }
    begin_run(t);
}

// The pipe of a completion when it goes on.
static test_pipe *tp_live(void *user, int32_t err, uint32_t pending, bool close_ok = false) {
    test_pipe *p = find_tpipe((uint64_t)(uintptr_t)user);
    if (p == nullptr) {
        return nullptr;
    }
    // The order matters: a detached pipe is freed by its last completion, a reconnecting one
    // begins the next run then, and a failed or completed run drops late completions. close_ok
    // lets a receive take a peer close as a possible end of the body.
    if (p->detached) {
        if (pending == 0) {
            tp_destroy(p);
        }
        return nullptr;
    }
    test_task *t = owner_of(p);
    if (t == nullptr) {
        return nullptr;
    }
    if (p->state == TP_RECONNECTING) {
        if (pending == 0) {
            vx_socket_close(&p->sock);
            begin_run(t);
        }
        return nullptr;
    }
    if (p->state == TP_FAILED || p->state == TP_COMPLETE) {
        return nullptr;
    }
    if (err != 0 && !(close_ok && err == ASYN_ERR_PEER_CLOSED)) {
        tp_fail(p, err);
        return nullptr;
    }
    return p;
}

static void on_tp_recv(int32_t err, uint32_t pending, uint8_t *, uint32_t bytes, void *user);

static void tp_receive(test_pipe *p) {
    p->state = TP_RECEIVING;
    // One receive of at most 262144 bytes; on_tp_recv asks again until the answer ends.
    int rc = socket_wrapper_recv_some((uint32_t)p->sock, p->recv_buf, TEST_TASK_RECV_BUFFER,
                                      on_tp_recv, tp_user(p));
    if (rc != 0) {
        tp_fail(p, rc);
    }
}

static void message_complete(test_task *t, test_pipe *p) {
    p->state = TP_COMPLETE;
    t->cur.is_done = 1;
    t->cur.end_tick = now_ms();
    finish_run(t);
    // Each run gets a fresh connection, even when the server would keep this one.
    tp_reconnect(t);
}

static void on_tp_recv(int32_t err, uint32_t pending, uint8_t *, uint32_t bytes, void *user) {
    test_pipe *p = tp_live(user, err, pending, true);
    if (p == nullptr) {
        return;
    }
    test_task *t = owner_of(p);
    if (err == ASYN_ERR_PEER_CLOSED || bytes == 0) {
        // A body may end with the close.
        if (http_resp_feed(&p->resp, nullptr, 0) == HTTP_RESP_COMPLETE) {
            message_complete(t, p);
        } else {
            tp_fail(p, ASYN_ERR_PEER_CLOSED);
        }
        return;
    }
    // Speed is sampled before the answer is parsed; zero samples never lower minspeed.
    speed_counter_add(&p->meter, bytes);
    deploy_count_valid_bytes(bytes);
    deploy_limiter_add(bytes);
    test_run *r = &t->cur;
    r->is_load = 1;
    r->end_tick = now_ms();
    r->bytes += bytes;
    uint32_t speed = 0;
    speed_counter_get_speed(&p->meter, &speed);
    if (speed > r->maxspeed) {
        r->maxspeed = speed;
    }
    if (speed != 0 && speed < r->minspeed) {
        r->minspeed = speed;
    }
    const int rc = http_resp_feed(&p->resp, p->recv_buf, bytes);
    if (rc == HTTP_RESP_BAD) {
        tp_fail(p, -1);
    } else if (rc == HTTP_RESP_COMPLETE) {
        message_complete(t, p);
    } else {
        tp_receive(p);
    }
}

static void on_tp_sent(int32_t err, uint32_t pending, uint8_t *, uint32_t, void *user) {
    test_pipe *p = tp_live(user, err, pending);
    if (p == nullptr) {
        return;
    }
    // A plain answer has no checks and no body function: its bytes are only counted.
    http_resp_init(&p->resp, HTTP_RESP_PLAIN, 0, 0, 0, nullptr, nullptr);
    tp_receive(p);
}

static void on_tp_connected(int32_t err, uint32_t pending, void *user) {
    test_pipe *p = tp_live(user, err, pending);
    if (p == nullptr) {
        return;
    }
    test_task *t = owner_of(p);
    p->state = TP_CONNECTED;
    t->cur.is_open = 1;
    // connect_tick - start_tick is the run's connect time in milliseconds.
    t->cur.connect_tick = now_ms();
    int rc = socket_wrapper_send((uint32_t)p->sock, (uint8_t *)p->req, p->req_len, on_tp_sent,
                                 tp_user(p));
    if (rc != 0) {
        tp_fail(p, rc);
    }
}

static void on_test_timer(device_op *op, int32_t err, int32_t, uint32_t, uint32_t) {
    if (err == -2) {
        return;
    }
    test_task *t = find_test((uint64_t)(uintptr_t)op->user_data);
    if (t == nullptr || t->state != TEST_RUNNING || t->pipe == nullptr) {
        return;
    }
    test_pipe *p = t->pipe;
    if (p->state == TP_RECONNECTING) {
        return;
    }
    // timeout_sec 10 ends a run 10000 ms after its start; timeout_sec 0 ends any run at the next
    // tick.
    if (t->has_cur && now_ms() - t->cur.start_tick >= t->timeout_sec * 1000u) {
        test_run *r = &t->cur;
        r->is_timeout = 1;
        r->end_tick = now_ms();
        if (!r->is_open) {
            r->connect_tick = r->end_tick;
        }
        finish_run(t);
        // Without this cancel a late lookup answer would open a connection for the run already
        // ended.
        if (p->lookup_pending) {
            asyn_frame_cancel_msg(p->lookup_msg);
            p->lookup_pending = 0;
        }
        tp_reconnect(t);
    } else if (p->state == TP_FAILED) {
        tp_reconnect(t);
    }
}

int test_task_create(uint64_t *test_id, const dmgr_test_task_request *request) {
    if (test_id == nullptr || request == nullptr || request->test_spec == nullptr) {
        return VX_ERR_BAD_ARGUMENT;
    }
    http_url u;
    int rc = http_url_parse(request->test_spec, request->spec_len, &u);
    if (rc != 0) {
        LOG(3, DEPLOY_LOGID, "speed test refused: %d", rc);
        return rc;
    }
    test_task *t = nullptr;
    if (vx_malloc(sizeof *t, &t) != 0) {
        return VX_ERR_NO_MEMORY;
    }
    memset(t, 0, sizeof *t);
    t->url = u;
    t->test_times = request->test_times;
    // Larger requests are capped, so runs holds at most 1000 entries.
    if (t->test_times > TEST_TASK_MAX_RUNS) {
        // Every run stays in memory until the report.
        LOG(3, DEPLOY_LOGID, "speed test: %u runs asked, %u made", t->test_times,
            (unsigned)TEST_TASK_MAX_RUNS);
        t->test_times = TEST_TASK_MAX_RUNS;
    }
    t->timeout_sec = request->timeout;
    t->detail = request->detail;
    t->job_id = request->job_id;
    test_pipe *p = nullptr;
    bool ok = (t->test_times == 0 ||
               vx_malloc(t->test_times * (uint32_t)sizeof(test_run), &t->runs) == 0) &&
              vx_malloc(sizeof *p, &p) == 0;
    if (ok) {
        memset(p, 0, sizeof *p);
        p->sock = VX_INVALID_SOCKET;
        ok = vx_malloc(TEST_TASK_RECV_BUFFER, &p->recv_buf) == 0 &&
             http_build_plain_get(&u, p->req, sizeof p->req, &p->req_len) == 0;
    }
    if (ok) {
        // The id is set before the timer starts, since the timer's user data is the task id.
        t->id = deploy_next_task_id();
        p->id = g_next_test_pipe++;
        p->task_id = t->id;
        ok = asyn_frame_start_timer(on_test_timer, ASYN_REPEAT_FOREVER, HTTP_TASK_TIMER_MS,
                                    (void *)(uintptr_t)t->id, &t->timer_id) == 0;
    }
    if (!ok) {
        if (p != nullptr) {
            vx_free(p->recv_buf);
            vx_free(p);
        }
        vx_free(t->runs);
        vx_free(t);
        return VX_ERR_NO_MEMORY;
    }
    p->next = g_test_pipes;
    g_test_pipes = p;
    t->pipe = p;
    t->state = TEST_RUNNING;
    t->next = g_tests;
    g_tests = t;
    // begin_run may already end the task, as with test_times 0.
    begin_run(t);
    *test_id = t->id;
    return VX_OK;
}

int test_task_get_state(int32_t *state, uint64_t test_id) {
    test_task *t = find_test(test_id);
    if (t == nullptr || state == nullptr) {
        return -1;
    }
    *state = t->state;
    return VX_OK;
}

int test_task_delete(uint64_t test_id) {
    for (test_task **at = &g_tests; *at != nullptr; at = &(*at)->next) {
        test_task *t = *at;
        if (t->id == test_id) {
            // test_done cancels the timer and releases the pipe before the task is freed.
            test_done(t);
            *at = t->next;
            vx_free(t->runs);
            vx_free(t);
            return VX_OK;
        }
    }
    return -1;
}

uint32_t test_task_count(void) {
    uint32_t n = 0;
    for (test_task *t = g_tests; t != nullptr; t = t->next) {
        n++;
    }
    return n;
}

static void add_u32(cJSON *o, const char *name, uint32_t v) {
    cJSON_AddNumberToObject(o, name, (double)v);
}

int test_task_report(char **report, uint64_t test_id) {
    test_task *t = find_test(test_id);
    if (t == nullptr || report == nullptr) {
        return -1;
    }
    *report = nullptr;
    uint32_t open = 0, load = 0, timeout = 0, done = 0, failed = 0;
    uint32_t maxspeed = 0, minspeed = 0xFFFFFFFFu;
    uint64_t avg_sum = 0, conn_sum = 0;
    // The first stored run always sets min_conn.
    uint32_t max_conn = 0, min_conn = 0x80000000u;
    for (uint32_t i = 0; i < t->finished; i++) {
        const test_run *r = &t->runs[i];
        open += r->is_open;
        load += r->is_load;
        timeout += r->is_timeout;
        done += r->is_done;
        failed += r->is_failed;
        maxspeed = r->maxspeed > maxspeed ? r->maxspeed : maxspeed;
        minspeed = r->minspeed < minspeed ? r->minspeed : minspeed;
        avg_sum += r->avgspeed;
        const uint32_t conn = r->connect_tick - r->start_tick;
        conn_sum += conn;
        max_conn = conn > max_conn ? conn : max_conn;
        min_conn = i == 0 || conn < min_conn ? conn : min_conn;
    }
    cJSON *o = cJSON_CreateObject();
    if (o == nullptr) {
        return VX_ERR_NO_MEMORY;
    }
    // The report's task_id is job_id cut to 32 bits.
    add_u32(o, "task_id", (uint32_t)t->job_id);
    add_u32(o, "real_test_times", t->finished);
    cJSON_AddStringToObject(o, "test_connect_ip", t->ip);
    add_u32(o, "open_cnt", open);
    add_u32(o, "load_cnt", load);
    add_u32(o, "timeout_cnt", timeout);
    add_u32(o, "done_cnt", done);
    add_u32(o, "failed_cnt", failed);
    add_u32(o, "maxspeed", maxspeed);
    add_u32(o, "minspeed", minspeed == 0xFFFFFFFFu ? 0 : minspeed);
    // No finished run: nothing to average.
    add_u32(o, "avgspeed", t->finished != 0 ? (uint32_t)(avg_sum / t->finished) : 0);
    add_u32(o, "max_connect_time", max_conn);
    add_u32(o, "min_connect_time", min_conn);
    add_u32(o, "avg_connect_time", t->finished != 0 ? (uint32_t)(conn_sum / t->finished) : 0);
    if (t->detail) {
        cJSON *detail = cJSON_AddArrayToObject(o, "detail");
        for (uint32_t i = 0; detail != nullptr && i < t->finished; i++) {
            const test_run *r = &t->runs[i];
            cJSON *d = cJSON_CreateObject();
            if (d == nullptr) {
                break;
            }
            add_u32(d, "seq", r->seq);
            add_u32(d, "is_open", r->is_open);
            add_u32(d, "is_load", r->is_load);
            add_u32(d, "is_timeout", r->is_timeout);
            add_u32(d, "is_done", r->is_done);
            add_u32(d, "is_failed", r->is_failed);
            add_u32(d, "maxspeed", r->maxspeed);
            add_u32(d, "minspeed", r->minspeed == 0xFFFFFFFFu ? 0 : r->minspeed);
            add_u32(d, "avgspeed", r->avgspeed);
            add_u32(d, "connecttime", r->connect_tick - r->start_tick);
            add_u32(d, "tasktime", (r->end_tick - r->start_tick + 500) / 1000);
            cJSON_AddItemToArray(detail, d);
        }
    }
    char *text = cJSON_PrintUnformatted(o);
    cJSON_Delete(o);
    if (text == nullptr) {
        return VX_ERR_NO_MEMORY;
    }
    const size_t len = strlen(text);
    // The text is copied into a vx_malloc'd buffer so the caller frees it with vx_free; cJSON's
    // own text goes back through cJSON_free.
    int rc = vx_malloc((uint32_t)len + 1, report);
    if (rc == 0) {
        memcpy(*report, text, len + 1);
    }
    cJSON_free(text);
    return rc;
}
