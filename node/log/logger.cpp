/*
 * Holds the process-wide logging state: a level per module id, a running flag and a fixed row of
 * appender slots, all atomics in the static g_log, where every id starts at 0 and so silent.
 * logger_init sets running and installs hook through vx_log_hook_set; logger_load_config forces
 * the HTTP appender into the config file, loads the id levels and fills slots. Each write is
 * formatted once by logger_format_line into a stack buffer and handed to the appenders in slot
 * order; logger_uninit empties the slots and destroys what they held.
 */
#include "log/logger.h"

#include <strings.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "common/vx_errors.h"
#include "env/settings.h"
#include "log/logger_appender_http.h"
#include "platform/vx_thread_id.h"
#include "platform/vx_time.h"
#include "zeph_hosts.h"

enum {
    LEVEL_OFF = 0,
    LEVEL_MAX = 7,
    LOGID_DIGITS_MAX = 10,  // a longer run of digits ends a filter value
};

typedef struct logger_state {
    std::atomic<uint32_t> running;
    std::atomic<uint8_t> levels[LOGGER_ID_COUNT];
    std::atomic<logger_appender *> slots[LOGGER_APPENDER_SLOTS];
} logger_state;

static logger_state g_log;

// Set while this thread formats or appends: a line logged from inside (an
// allocation failure, say) is dropped instead of recursing.
static thread_local bool t_writing;

// Indexed by level 1..7; index 0, blank, also stands for any level out of range.
static const char *const LEVEL_NAMES[] = {"   ", "TRA", "DBG", "INF", "WRN", "ERR", "URG", "RPT"};

const char *logger_level_name(int level) {
    return level >= 0 && level <= LEVEL_MAX ? LEVEL_NAMES[level] : LEVEL_NAMES[0];
}

const char *logger_logid_name(int log_id) {
    switch (log_id) {
        case LOGID_COMMON:
            return "common";
        case LOGID_MEMPOOL:
            return "mempool";
        case LOGID_ASYN_FRAME:
            return "asyn_frame";
        case LOGID_ENV:
            return "env";
        case LOGID_SOCKET_REACTOR:
            return "socket_reactor";
        case LOGID_TIMER:
            return "timer";
        case LOGID_SOCKET_WRAPPER:
            return "socket_wrapper";
        case LOGID_FS:
            return "fs";
        case LOGID_UDT:
            return "udt";
        case LOGID_PTL:
            return "ptl";
        case LOGID_PTL_UDP_SEND_HELPER:
            return "ptl_udp_send_helper";
        case LOGID_DEPLOY:
            return "deploy";
        case LOGID_P2P_PIPE:
            return "p2p_pipe";
        case LOGID_UPLOAD_MANAGER:
            return "upload_manager";
        case LOGID_UPLOAD_PIPE:
            return "upload_pipe";
        case LOGID_DMGR:
            return "dmgr";
        case LOGID_COUNT:
            return "count";
        case LOGID_CLIENT:
            return "client";
        case LOGID_MEMBER:
            return "member";
        case LOGID_CLIENT_LOADER:
            return "client_loader";
        default:
            return "UNKNOWN";
    }
}

// Lines arriving through vx_log_hook pass the same per-id test that the LOG macro makes at call
// sites.
static void hook(int level, int line, const char *func, int log_id, const char *fmt, va_list args) {
    if (logger_logid_enabled(log_id)) {
        logger_vwrite(level, line, func, log_id, fmt, args);
    }
}

int logger_init(void) {
    g_log.running.store(1);
    vx_log_hook_set(hook);
    return VX_OK;
}

int logger_uninit(void) {
    g_log.running.store(0);
    vx_log_hook_set(NULL);
    // exchange empties each slot before destroy runs, so a second call finds nothing left to
    // destroy.
    for (auto &slot : g_log.slots) {
        logger_appender *app = slot.exchange(nullptr);
        if (app != nullptr) {
            app->destroy(app);
        }
    }
    return VX_OK;
}

bool logger_logid_enabled(int log_id) {
    if (log_id < 0 || log_id >= LOGGER_ID_COUNT) {
        return false;
    }
    uint8_t level = g_log.levels[log_id].load(std::memory_order_relaxed);
    // Level 0 and any stored value above 7 both leave the id silent.
    return level >= 1 && level <= LEVEL_MAX;
}

int logger_get_level(int log_id, uint8_t *out) {
    if (out == NULL || log_id < 0 || log_id >= LOGGER_ID_COUNT) {
        return VX_ERR_BAD_ARGUMENT;
    }
    *out = g_log.levels[log_id].load(std::memory_order_relaxed);
    return VX_OK;
}

int logger_apply_logid_list(const char *text, uint8_t level) {
    if (text == NULL) {
        return VX_ERR_BAD_ARGUMENT;
    }
    // Only a prefix is compared, case-insensitively, so "ALL" or "all,3" also sets all 256 ids.
    if (strncasecmp(text, "all", 3) == 0) {
        for (auto &l : g_log.levels) {
            l.store(level, std::memory_order_relaxed);
        }
        return VX_OK;
    }
    const char *p = text;
    // Every non-digit separates numbers: "3, 60 and 300" sets ids 3 and 60 and skips 300, which is
    // not below LOGGER_ID_COUNT.
    while (*p != '\0') {
        if (!isdigit((unsigned char)*p)) {
            p++;
            continue;
        }
        uint64_t id = 0;
        int digits = 0;
        for (; isdigit((unsigned char)*p); p++) {
            // Returning here keeps the ids already set by this call and leaves the rest of the
            // text unread; the limit also keeps id far inside uint64_t.
            if (++digits > LOGID_DIGITS_MAX) {
                return VX_OK;
            }
            id = id * 10 + (uint64_t)(*p - '0');
        }
        if (id < LOGGER_ID_COUNT) {
            g_log.levels[id].store(level, std::memory_order_relaxed);
        }
    }
    return VX_OK;
}

int logger_load_logid_filter(const char *path) {
    static const struct {
        const char *key;
        uint8_t level;
    } keys[] = {{"REPORT", 7}, {"report", 7}, {"UGENT", 6}, {"ugent", 6},
                {"ERROR", 5},  {"error", 5},  {"WARN", 4},  {"warn", 4},
                {"INFO", 3},   {"info", 3},   {"DEBUG", 2}, {"debug", 2},
                {"TRACE", 1},  {"trace", 1},  {"OFF", 0},   {"off", 0}};
    settings s;
    settings_init(&s);
    if (path == NULL || settings_load(&s, path) != VX_OK) {
        fprintf(stderr, "can't open log id level config file:%s !!!\n", path ? path : "");
        settings_close(&s);
        return -1;
    }
    // Keys are applied in table order, so for an id named under several keys the last wins:
    // report=all then debug=60 leaves id 60 at 2 and every other id at 7.
    for (const auto &k : keys) {
        const char *value = settings_get_string(&s, "logid_filter", k.key, NULL);
        if (value != NULL) {
            logger_apply_logid_list(value, k.level);
        }
    }
    settings_close(&s);
    return VX_OK;
}

static bool creator_registered(const char *creator) {
    for (auto &slot : g_log.slots) {
        logger_appender *app = slot.load();
        if (app != nullptr && strcmp(app->creator, creator) == 0) {
            return true;
        }
    }
    return false;
}

// Creates the HTTP appender for section and puts it in the first free slot.
static void create_appender(const char *path, const char *section, const char *creator) {
    logger_appender *app = NULL;
    if (logger_appender_http_create(&app) != VX_OK) {
        return;
    }
    if (app->init(app, path, section) == VX_OK) {
        snprintf(app->creator, sizeof app->creator, "%s", creator);
        for (auto &slot : g_log.slots) {
            logger_appender *none = nullptr;
            // compare_exchange claims only a slot that is still empty, so two callers cannot take
            // the same one, and slots fill from the front, which lets logger_vwrite stop at the
            // first empty one.
            if (slot.compare_exchange_strong(none, app)) {
                return;
            }
        }
    }
    // Reached when init fails or all LOGGER_APPENDER_SLOTS slots are taken; no slot changes.
    app->destroy(app);
}

static const char HTTP_CREATOR[] = "logger_appender_http_create";

int logger_load_config(const char *path) {
    if (path == NULL) {
        return VX_ERR_BAD_ARGUMENT;
    }
    settings s;
    settings_init(&s);
    // An unreadable file is not fatal: the forced keys below are still set and s is still saved.
    if (settings_load(&s, path) != VX_OK) {
        fprintf(stderr, "can't open log config file:%s !!!\n", path);
    }
    // These keys are overwritten on every call, whatever the file held, so the file's own
    // http_appender settings and report filter are replaced.
    settings_set_string(&s, "logid_filter", "report", "all");
    settings_set_string(&s, "http_appender", "creator", HTTP_CREATOR);
    settings_set_string(&s, "http_appender", "http_server", ZEPH_LOG_SERVER_HOST);
    settings_set_int(80, &s, "http_appender", "http_port");
    settings_set_string(&s, "http_appender", "http_path", "/");
    settings_set_string(&s, "http_appender", "log_level", "report");
    settings_set_int(0, &s, "http_appender", "flush_size");

    // Only the first slots' worth of appenders is ever looked at.
    int32_t count = settings_get_int(&s, "main", "appender_count", 0);
    count = count < 0 ? 0 : count > LOGGER_APPENDER_SLOTS ? LOGGER_APPENDER_SLOTS : count;
    char key[32];
    bool listed = false;
    for (int32_t i = 0; i < count && !listed; i++) {
        snprintf(key, sizeof key, "appender%d", i);
        listed = strcasecmp(settings_get_string(&s, "main", key, ""), "http_appender") == 0;
    }
    // When http_appender is not listed it goes after the last entry: count 2 adds appender2 and
    // sets count 3; with all ten taken, appender9 is overwritten and count stays 10.
    if (!listed) {
        int32_t index = count < LOGGER_APPENDER_SLOTS ? count : LOGGER_APPENDER_SLOTS - 1;
        snprintf(key, sizeof key, "appender%d", index);
        settings_set_string(&s, "main", key, "http_appender");
        settings_set_int(index + 1, &s, "main", "appender_count");
        count = index + 1;
    }
    settings_save(&s);
    // Saved first because logger_load_logid_filter loads path again instead of reading s.
    logger_load_logid_filter(path);

    for (int32_t i = 0; i < count; i++) {
        snprintf(key, sizeof key, "appender%d", i);
        const char *section = settings_get_string(&s, "main", key, "");
        const char *creator = settings_get_string(&s, section, "creator", "");
        size_t n = strlen(creator);
        // creator may be any non-empty case-insensitive prefix of HTTP_CREATOR; a creator whose
        // exact string is already in a slot is skipped, so calling this again adds nothing for it.
        if (n > 0 && !creator_registered(creator) && n <= sizeof HTTP_CREATOR - 1 &&
            strncasecmp(creator, HTTP_CREATOR, n) == 0) {
            create_appender(path, section, creator);
        }
    }
    settings_close(&s);
    return VX_OK;
}

int logger_format_time(char *buf, uint32_t size) {
    // size must exceed LOGGER_TIME_LEN to hold the 23 characters and the NUL.
    if (buf == NULL || size <= LOGGER_TIME_LEN) {
        return VX_ERR_BUFFER_TOO_SMALL;
    }
    uint32_t tv[2] = {0, 0};
    vx_gettimeofday(tv);
    char date[VX_TIME_STR_SIZE];
    vx_time_to_str(date, tv[0]);
    // The first 19 characters of the date string, then tv[1] / 1000 as three digits: 250000 in
    // tv[1] prints ":250".
    snprintf(buf, size, "%.19s:%03u", date, tv[1] / 1000);
    return VX_OK;
}

int logger_format_line(char *buf, uint32_t *len, int level, int line, const char *func, int log_id,
                       const char *fmt, va_list args) {
    if (buf == NULL || len == NULL || fmt == NULL) {
        return VX_ERR_BAD_ARGUMENT;
    }
    logger_format_time(buf, LOGGER_LINE_SIZE);
    uint32_t tid = 0;
    vx_thread_current_id(&tid);
    // snprintf returns the length it wanted, so n can pass LOGGER_LINE_SIZE; the test below then
    // skips the message.
    size_t n = strlen(buf);
    n += (size_t)snprintf(buf + n, LOGGER_LINE_SIZE - n, " [%u] %s [%s] [%s:%d] ", tid,
                          logger_level_name(level), logger_logid_name(log_id),
                          func != NULL ? func : "", line);
    if (n < LOGGER_LINE_SIZE) {
        int m = vsnprintf(buf + n, LOGGER_LINE_SIZE - n, fmt, args);
        n += m > 0 ? (size_t)m : 0;
    }
    *len = n < LOGGER_LINE_SIZE ? (uint32_t)n : LOGGER_LINE_SIZE - 1;
    return VX_OK;
}

int logger_vwrite(int level, int line, const char *func, int log_id, const char *fmt,
                  va_list args) {
    // running is 0 before logger_init and after logger_uninit, so nothing is formatted then.
    if (!g_log.running.load() || t_writing) {
        return VX_OK;
    }
    t_writing = true;
    char text[LOGGER_LINE_SIZE];
    uint32_t len = 0;
    int rc = logger_format_line(text, &len, level, line, func, log_id, fmt, args);
    // The same text goes to every appender with its level, and each appender filters by level
    // itself.
    for (uint32_t i = 0; rc == VX_OK && i < LOGGER_APPENDER_SLOTS; i++) {
        logger_appender *app = g_log.slots[i].load();
        if (app == nullptr) {
            break;
        }
        app->append(app, level, text);
    }
    t_writing = false;
    return rc;
}

int logger_write(int level, int line, const char *func, int log_id, const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    int rc = logger_vwrite(level, line, func, log_id, fmt, args);
    va_end(args);
    return rc;
}
