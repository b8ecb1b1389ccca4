/*
 * Sends log lines to an HTTP server from a thread of its own. http_append copies each line into a
 * record at the head of a list guarded by list_lock, trims the oldest records when the pending
 * total passes HTTP_APPENDER_PENDING_MAX, and sets wake_event once pending bytes reach flush_size.
 * appender_thread wakes on that event and send_batch takes the whole list and a copy of the server
 * settings, posting each record as its own request over a keep-alive socket. http_destroy sets
 * stopping, shuts the socket and wakes the thread so it ends before the state is freed.
 */
#include "log/logger_appender_http.h"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "common/mempool.h"
#include "common/str_util.h"
#include "common/vx_errors.h"
#include "env/global_setting.h"
#include "env/settings.h"
#include "log/http_answer.h"
#include "platform/vx_event.h"
#include "platform/vx_platform_errors.h"
#include "platform/vx_resolve.h"
#include "platform/vx_socket.h"
#include "platform/vx_socket_wait.h"
#include "platform/vx_sysinfo.h"
#include "platform/vx_thread.h"
#include "platform/vx_time.h"

enum {
    WAIT_SLICE_MS = 100,  // how often a waiting thread looks at the stop flag
    HEAD_SIZE = 2048,
    DEFAULT_PORT = 80,
};

// One line waiting to be sent: its text followed by '\n'.
typedef struct http_record {
    struct http_record *next;  // older
    struct http_record *prev;  // newer
    uint32_t size;             // text length + 1
    char *text;
} http_record;

typedef struct logger_appender_http_state {
    char *config_path;  // the first configuration's path (heap)
    char http_server[64];
    char server_ip_text[33];  // the resolved address, kept once found
    int32_t http_port;
    char http_path[256];
    uint8_t node_id[32];  // the last node id seen
    char node_id_hex[64];
    int32_t log_level;
    vx_socket socket;
    vx_handle thread;
    uint32_t flush_size;
    int32_t flush_interval;          // read, not used
    int32_t config_update_interval;  // read, not used
    // Bytes held by the list, each record counted as its text length plus 2.
    uint32_t pending_bytes;
    // newest and oldest are both NULL when the list is empty; next runs from newest toward oldest.
    http_record *newest;
    http_record *oldest;
    vx_lock list_lock;  // the pending list and the configuration
    vx_lock wake_lock;
    vx_handle wake_event;
    vx_lock socket_lock;  // lets stop shut the socket down under the thread
    // Read by every wait loop on the thread; once set, appends are dropped and the thread ends.
    std::atomic<uint32_t> stopping;
    std::atomic<uint32_t> ended;
    uint32_t connect_failures;
} logger_appender_http_state;

// What one batch sends with: the configuration as it was when it started.
typedef struct post_config {
    char server[64];
    char path[256];
    int32_t port;
} post_config;

static logger_appender_http_state *state_of(logger_appender *app) {
    return (logger_appender_http_state *)app->state;
}

static void free_records(http_record *r) {
    while (r != NULL) {
        http_record *older = r->next;
        free(r);
        r = older;
    }
}

// Records are plain allocations that never log: a failed one drops its line
// instead of logging an allocation failure that would come back here.
static int http_append(logger_appender *app, int level, const char *line) {
    logger_appender_http_state *st = state_of(app);
    if (st->stopping.load() || line == NULL) {
        return VX_OK;
    }
    size_t len = strlen(line);
    // One allocation holds the record, its text, the '\n' and a NUL: a 3-byte line takes sizeof
    // *rec + 5, gets size 4 and adds 5 to pending_bytes.
    http_record *rec = (http_record *)malloc(sizeof *rec + len + 2);
    if (rec == NULL) {
        return VX_ERR_NO_MEMORY;
    }
    rec->text = (char *)(rec + 1);
    memcpy(rec->text, line, len);
    rec->text[len] = '\n';
    rec->text[len + 1] = '\0';
    rec->size = (uint32_t)len + 1;
    rec->prev = NULL;
    vx_lock_enter(&st->list_lock);
    // Compared under list_lock because http_init changes log_level under the same lock; a record
    // below the level is freed unsent.
    if (level < st->log_level) {
        vx_lock_leave(&st->list_lock);
        free(rec);
        return VX_OK;
    }
    rec->next = st->newest;
    if (st->newest != NULL) {
        st->newest->prev = rec;
    } else {
        st->oldest = rec;
    }
    st->newest = rec;
    st->pending_bytes += (uint32_t)len + 2;
    // Oldest records go until the total fits, but never the new one, so a single line longer than
    // the limit is still queued.
    while (st->pending_bytes > HTTP_APPENDER_PENDING_MAX && st->oldest != rec) {
        http_record *old = st->oldest;
        st->oldest = old->prev;
        st->oldest->next = NULL;
        // size + 1 matches the len + 2 added when the record came in.
        st->pending_bytes -= old->size + 1;
        free(old);
    }
    // A flush_size of 0 wakes the thread on every line.
    bool wake = st->pending_bytes >= st->flush_size;
    vx_lock_leave(&st->list_lock);
    // list_lock is released before wake_lock is taken, so the two are not held together here.
    if (wake) {
        vx_lock_enter(&st->wake_lock);
        vx_event_set(st->wake_event);
        vx_lock_leave(&st->wake_lock);
    }
    return VX_OK;
}

// Only wakes the thread; the batch is sent there, and this returns without waiting for it.
static int http_flush(logger_appender *app) {
    logger_appender_http_state *st = state_of(app);
    vx_lock_enter(&st->wake_lock);
    vx_event_set(st->wake_event);
    vx_lock_leave(&st->wake_lock);
    return VX_OK;
}

static int32_t parse_level(const char *text) {
    static const char *const names[] = {"TRACE", "DEBUG",  "INFO",  "WARN",
                                        "ERROR", "URGENT", "REPORT"};
    char upper[9];
    size_t i = 0;
    // At most 8 characters are compared, upper-cased: "report" gives 7, "Warn" 4, and anything
    // unknown or longer, such as "REPORTING", falls back to VX_LOG_DEBUG.
    for (; i < 8 && text[i] != '\0'; i++) {
        upper[i] = (char)toupper((unsigned char)text[i]);
    }
    upper[i] = '\0';
    for (int32_t level = 1; level <= 7; level++) {
        if (strcmp(upper, names[level - 1]) == 0) {
            return level;
        }
    }
    return VX_LOG_DEBUG;
}

// Reads the section of config_path into the state; false when the file
// cannot be read.
static bool read_config(logger_appender_http_state *st, const char *config_path,
                        const char *section) {
    settings s;
    settings_init(&s);
    if (settings_load(&s, config_path) != VX_OK) {
        settings_close(&s);
        return false;
    }
    // The path is kept from the first successful read only; a failed copy leaves it NULL so the
    // next read tries again.
    if (st->config_path == NULL) {
        size_t n = strlen(config_path);
        if (vx_malloc(n + 1, &st->config_path) == VX_OK) {
            memcpy(st->config_path, config_path, n + 1);
        }
    }
    const char *server = settings_get_string(&s, section, "http_server", "");
    // An empty http_server keeps the previous name, while http_path is always replaced, by "" when
    // the key is absent.
    if (server[0] != '\0') {
        snprintf(st->http_server, sizeof st->http_server, "%s", server);
    }
    snprintf(st->http_path, sizeof st->http_path, "%s",
             settings_get_string(&s, section, "http_path", ""));
    int32_t port = settings_get_int(&s, section, "http_port", DEFAULT_PORT);
    // A port outside 1..65535, zero and negatives included, becomes 80.
    st->http_port = port > 0 && port <= 65535 ? port : DEFAULT_PORT;
    st->log_level = parse_level(settings_get_string(&s, section, "log_level", "error"));
    // In 64 bits, and bounded: the key is in KiB.
    if (settings_find_item(&s, section, "flush_size", NULL) != NULL) {
        int64_t kib = settings_get_int(&s, section, "flush_size", 0);
        // Example: flush_size = 64 gives 65536 bytes; a negative value gives 0, and one above the
        // cap is held at HTTP_APPENDER_PENDING_MAX.
        int64_t bytes = kib * 1024;
        st->flush_size = bytes < 0                           ? 0
                         : bytes > HTTP_APPENDER_PENDING_MAX ? (uint32_t)HTTP_APPENDER_PENDING_MAX
                                                             : (uint32_t)bytes;
    }
    st->flush_interval = settings_get_int(&s, section, "flush_interval", st->flush_interval);
    st->config_update_interval =
        settings_get_int(&s, section, "config_update_interval", st->config_update_interval);
    s.dirty = 0;
    settings_close(&s);
    return true;
}

static int http_init(logger_appender *app, const char *config_path, const char *section) {
    logger_appender_http_state *st = state_of(app);
    // With bad arguments only a warning is printed and the INIT line reports the defaults; an
    // unreadable file returns VX_OK with no INIT line.
    if (config_path == NULL || config_path[0] == '\0' || section == NULL) {
        printf("WARN!!! http appender log config http is invalid !!!\n");
    } else {
        vx_lock_enter(&st->list_lock);
        bool read = read_config(st, config_path, section);
        vx_lock_leave(&st->list_lock);
        if (!read) {
            printf("can't open log config http:%s !!!\n", config_path);
            return VX_OK;
        }
    }
    char line[LOGGER_LINE_SIZE];
    logger_format_time(line, sizeof line);
    size_t n = strlen(line);
    // list_lock is held only while the fields are read, and released before http_append takes it
    // again.
    vx_lock_enter(&st->list_lock);
    snprintf(line + n, sizeof line - n,
             "[INIT]current config of http appender:log_level=%d,log_http_server=%s,log server "
             "port=%d,log_http_path=%s,flush_size=%d,flush_interval=%d,config_update_interval=%"
             "d.",
             st->log_level, st->http_server, st->http_port, st->http_path, (int)st->flush_size,
             st->flush_interval, st->config_update_interval);
    vx_lock_leave(&st->list_lock);
    // Queued at VX_LOG_DEBUG, so a log_level above that drops it like any other line.
    return http_append(app, VX_LOG_DEBUG, line);
}

static void close_socket(logger_appender_http_state *st) {
    vx_lock_enter(&st->socket_lock);
    vx_socket_close(&st->socket);
    vx_lock_leave(&st->socket_lock);
}

// Milliseconds left before deadline, at most one slice; 0 when it has passed.
static uint32_t slice_left(uint64_t deadline) {
    uint64_t now = 0;
    vx_time_ms64(&now);
    // Example: a deadline 250 ms away gives 100, 100, then 50 over three calls, then 0.
    if (now >= deadline) {
        return 0;
    }
    uint64_t left = deadline - now;
    return left < WAIT_SLICE_MS ? (uint32_t)left : (uint32_t)WAIT_SLICE_MS;
}

static uint64_t deadline_from_now(void) {
    uint64_t now = 0;
    vx_time_ms64(&now);
    return now + HTTP_APPENDER_IO_LIMIT_MS;
}

// Waits until the socket is ready, the deadline passes or stop is asked.
static bool wait_ready(logger_appender_http_state *st, int what, uint64_t deadline) {
    for (;;) {
        uint32_t left = slice_left(deadline);
        // Checked before each slice so a stop request ends the wait within WAIT_SLICE_MS.
        if (left == 0 || st->stopping.load()) {
            return false;
        }
        int rc = vx_socket_wait(st->socket, what, left);
        if (rc == VX_OK) {
            return true;
        }
        if (rc != VX_WAIT_TIMED_OUT) {
            return false;
        }
    }
}

static bool resolve(logger_appender_http_state *st, const post_config *cfg) {
    // The first address found is reused by every later connection, even if the server name in cfg
    // changes.
    if (st->server_ip_text[0] != '\0') {
        return true;
    }
    uint32_t addr = 0;
    uint32_t count = 1;
    if (vx_resolve(cfg->server, &addr, &count) != VX_OK) {
        return false;  // tried again with the next connection
    }
    vx_inet_ntoa(addr, st->server_ip_text, sizeof st->server_ip_text - 1);
    return true;
}

static bool connect_server(logger_appender_http_state *st, const post_config *cfg) {
    vx_sockaddr addr = {VX_AF_INET, vx_htons((uint16_t)cfg->port), 0};
    vx_socket s = VX_INVALID_SOCKET;
    bool ok = resolve(st, cfg) && vx_inet_addr(st->server_ip_text, &addr.ip) == VX_OK &&
              vx_socket_create(VX_SOCK_STREAM, &s) == VX_OK;
    if (ok) {
        // The socket is published under socket_lock before connecting so http_destroy can shut it
        // down while connect waits.
        vx_lock_enter(&st->socket_lock);
        st->socket = s;
        vx_lock_leave(&st->socket_lock);
        int rc = vx_socket_connect(st->socket, &addr);
        // A connect still in progress is finished once the socket turns writable, and its error
        // value then tells whether it succeeded; a timeout or stop counts as failure.
        if (rc == VX_WOULD_BLOCK) {
            rc = wait_ready(st, VX_SOCKET_WAIT_WRITE, deadline_from_now())
                     ? vx_socket_get_error(st->socket)
                     : -1;
        }
        ok = rc == VX_OK;
        if (!ok) {
            close_socket(st);
        }
    }
    st->connect_failures = ok ? 0 : st->connect_failures + 1;
    return ok;
}

static bool send_all(logger_appender_http_state *st, const char *data, uint32_t n,
                     uint64_t deadline) {
    uint32_t done = 0;
    // Partial sends advance done; the single deadline covers the whole loop, and post_record
    // passes one deadline for head and body together.
    while (done < n) {
        uint32_t count = 0;
        int rc = vx_socket_send(&count, st->socket, data + done, n - done);
        if (rc == VX_WOULD_BLOCK) {
            if (!wait_ready(st, VX_SOCKET_WAIT_WRITE, deadline)) {
                return false;
            }
            continue;
        }
        if (rc != VX_OK) {
            return false;
        }
        done += count;
    }
    return true;
}

// Reads one answer under the time limit. The bytes received go to *got; the
// connection can carry the next request only when the answer was complete,
// well formed and not followed by anything.
static void read_answer(logger_appender_http_state *st, uint32_t *got, bool *reusable) {
    // thread_local, so the buffer is not on the thread's stack; an answer longer than it is cut at
    // its size.
    static thread_local char buf[HTTP_APPENDER_ANSWER_MAX];
    uint64_t deadline = deadline_from_now();
    uint32_t n = 0;
    *reusable = false;
    while (n < sizeof buf) {
        uint32_t count = 0;
        int rc = vx_socket_recv(&count, st->socket, buf + n, (uint32_t)sizeof buf - n);
        if (rc == VX_WOULD_BLOCK) {
            if (!wait_ready(st, VX_SOCKET_WAIT_READ, deadline)) {
                break;
            }
            continue;
        }
        // A zero-byte read ends the loop, so an answer without a length, which http_answer_check
        // keeps at MORE, ends here and is never reusable.
        if (rc != VX_OK || count == 0) {
            break;
        }
        n += count;
        http_answer answer;
        int state = http_answer_check(buf, n, &answer);
        if (state == HTTP_ANSWER_DONE) {
            *reusable = !answer.close && answer.used == n;
            break;
        }
        if (state == HTTP_ANSWER_BAD) {
            break;
        }
    }
    *got = n;
}

// Percent-encodes text outside [A-Za-z0-9._~-].
static void encode_into(char *out, size_t size, const char *text) {
    static const char hex[] = "0123456789ABCDEF";
    size_t n = 0;
    // n + 4 < size leaves room for one three-character escape and the NUL, so long text is cut
    // rather than overrunning; "a b" becomes "a%20b".
    for (const unsigned char *c = (const unsigned char *)text; *c != '\0' && n + 4 < size; c++) {
        if (isalnum(*c) || *c == '.' || *c == '_' || *c == '~' || *c == '-') {
            out[n++] = (char)*c;
        } else {
            out[n++] = '%';
            out[n++] = hex[*c >> 4];
            out[n++] = hex[*c & 15];
        }
    }
    out[n] = '\0';
}

// The node id as the request names it: 24 hex digits, or "0" before there is one.
static void update_node_id(logger_appender_http_state *st, const env_ids *ids) {
    if (!ids->has_node_id) {
        strcpy(st->node_id_hex, "0");
        return;
    }
    // The hex text is rebuilt only when the id changes or still reads "0", and it is written into
    // a zeroed buffer.
    if (strcmp(st->node_id_hex, "0") == 0 ||
        memcmp(st->node_id, ids->node_id, ENV_NODE_ID_LEN) != 0) {
        memcpy(st->node_id, ids->node_id, ENV_NODE_ID_LEN);
        memset(st->node_id_hex, 0, sizeof st->node_id_hex);
        bytes_to_hex(st->node_id_hex, st->node_id, ENV_NODE_ID_LEN, 2 * ENV_NODE_ID_LEN);
    }
}

// Sends one record and reads the answer; false when it did not get through.
static bool post_record(logger_appender_http_state *st, const post_config *cfg,
                        const http_record *rec) {
    env_ids ids;
    env_get_ids(&ids);
    update_node_id(st, &ids);
    char os[3 * 64 + 1];
    char version[3 * ENV_VERSION_SIZE + 1];
    encode_into(os, sizeof os, vx_get_os_version());
    encode_into(version, sizeof version, env_get_version_str());
    char head[HEAD_SIZE];
    // cfg->path is followed directly by "v1/": path "/" gives
    // "/v1/<user>/<node>/error?description=..."; Content-Length is rec->size, the text with its
    // '\n'.
    int n = snprintf(head, sizeof head,
                     "POST %sv1/%llu/%s/error?description=%s_%s HTTP/1.1\r\nHost:%s\r\n"
                     "Connection:Keep-Alive\r\nContent-Type: application/binary\r\n"
                     "Content-Length:%d\r\n\r\n",
                     cfg->path, (unsigned long long)ids.user_id, st->node_id_hex, os, version,
                     cfg->server, (int)rec->size);
    // A head that would not fit in HEAD_SIZE is not sent at all.
    if (n < 0 || n >= (int)sizeof head) {
        return false;
    }
    uint64_t deadline = deadline_from_now();
    if (!send_all(st, head, (uint32_t)n, deadline)) {
        printf("Can't send headers\n");
        return false;
    }
    if (!send_all(st, rec->text, rec->size, deadline)) {
        return false;
    }
    uint32_t got = 0;
    bool reusable = false;
    read_answer(st, &got, &reusable);
    // Any answer bytes count as delivery; the answer is examined only as far as http_answer_check
    // needs.
    if (got == 0) {
        printf("Unabel to recieve\n");
        return false;
    }
    // The socket stays open for the next record only when read_answer judged it reusable.
    if (!reusable) {
        close_socket(st);
    }
    return true;
}

// Sends every pending record, newest first, each on at most two connections.
static void send_batch(logger_appender_http_state *st) {
    post_config cfg;
    vx_lock_enter(&st->list_lock);
    // The whole list is detached under the lock, so lines appended while the batch sends wait for
    // the next wake.
    http_record *rec = st->newest;
    st->newest = NULL;
    st->oldest = NULL;
    st->pending_bytes = 0;
    // The server settings are copied here so a later read_config cannot change them in the middle
    // of a batch.
    snprintf(cfg.server, sizeof cfg.server, "%s", st->http_server);
    snprintf(cfg.path, sizeof cfg.path, "%s", st->http_path);
    cfg.port = st->http_port;
    vx_lock_leave(&st->list_lock);
    while (rec != NULL && !st->stopping.load()) {
        // Two attempts per record: a failed connect uses one up, and a failed post closes the
        // socket so the second attempt reconnects; after two failures the record is dropped.
        for (int attempt = 0; attempt < 2; attempt++) {
            if (st->socket == VX_INVALID_SOCKET && !connect_server(st, &cfg)) {
                continue;
            }
            if (post_record(st, &cfg, rec)) {
                break;
            }
            close_socket(st);
        }
        http_record *older = rec->next;
        free(rec);
        rec = older;
    }
    // Records left by a stop are freed unsent; the socket is closed after every batch, so
    // keep-alive never spans two batches.
    free_records(rec);
    close_socket(st);
}

static uint32_t appender_thread(void *arg) {
    logger_appender_http_state *st = (logger_appender_http_state *)arg;
    while (!st->stopping.load()) {
        vx_lock_enter(&st->wake_lock);
        // Waits on wake_event with wake_lock, the lock http_append and http_flush hold while
        // setting it; each wake sends at most one batch.
        vx_event_wait_unlocked(st->wake_event, &st->wake_lock);
        vx_lock_leave(&st->wake_lock);
        if (!st->stopping.load()) {
            send_batch(st);
        }
    }
    st->ended.store(1);
    return 0;
}

static void free_state(logger_appender_http_state *st) {
    free_records(st->newest);
    vx_socket_close(&st->socket);
    vx_handle_close(&st->wake_event);
    vx_lock_destroy(&st->list_lock);
    vx_lock_destroy(&st->wake_lock);
    vx_lock_destroy(&st->socket_lock);
    vx_free(st->config_path);
    // The destructor pairs with the placement new in logger_appender_http_create, before the
    // memory goes back to vx_free.
    st->~logger_appender_http_state();
    vx_free(st);
}

// Stops the thread (a blocked connect, send or receive gives up within one
// slice), then frees everything; what is still pending is not sent.
static int http_destroy(logger_appender *app) {
    logger_appender_http_state *st = state_of(app);
    // stopping is set before the shutdown and the wake, so the thread sees it whether it is in a
    // socket wait or in the event wait; the state is freed only after the join.
    st->stopping.store(1);
    vx_lock_enter(&st->socket_lock);
    if (st->socket != VX_INVALID_SOCKET) {
        vx_socket_shutdown(st->socket);
    }
    vx_lock_leave(&st->socket_lock);
    http_flush(app);
    vx_thread_join(&st->thread);
    free_state(st);
    vx_free(app);
    return VX_OK;
}

int logger_appender_http_create(logger_appender **out) {
    if (out == NULL) {
        return VX_ERR_BAD_ARGUMENT;
    }
    *out = NULL;
    logger_appender *app;
    int rc = vx_malloc(sizeof *app, &app);
    if (rc != VX_OK) {
        return rc;
    }
    void *mem;
    rc = vx_malloc(sizeof(logger_appender_http_state), &mem);
    if (rc != VX_OK) {
        vx_free(app);
        return rc;
    }
    // Zeroed first, so fields not set below start at zero; the placement new then constructs the
    // atomic members in this memory.
    memset(mem, 0, sizeof(logger_appender_http_state));
    logger_appender_http_state *st = new (mem) logger_appender_http_state;
    st->http_port = DEFAULT_PORT;
    st->log_level = VX_LOG_DEBUG;
    st->socket = VX_INVALID_SOCKET;
    // 512 KiB: until a config sets flush_size, the thread wakes once that much is pending or on
    // flush.
    st->flush_size = 524288;
    st->flush_interval = 1;
    st->config_update_interval = 60;
    strcpy(st->node_id_hex, "0");
    vx_lock_init(&st->list_lock);
    vx_lock_init(&st->wake_lock);
    vx_lock_init(&st->socket_lock);
    memset(app, 0, sizeof *app);
    app->init = http_init;
    app->append = http_append;
    app->flush = http_flush;
    app->destroy = http_destroy;
    app->state = st;
    rc = vx_event_create(&st->wake_event);
    if (rc == VX_OK) {
        rc = vx_thread_create(&st->thread, appender_thread, 0, st);
    }
    if (rc != VX_OK) {
        // Logging goes on without this appender.
        free_state(st);
        vx_free(app);
        return rc;
    }
    *out = app;
    return VX_OK;
}
