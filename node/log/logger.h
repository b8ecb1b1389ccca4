// The node's logger: one formatted line per call, handed to the appenders
// configured in log.config (the HTTP appender is the only one the node has).
//
// Each module logs under an id; an id logs while its level is 1..7. Call
// sites test logger_logid_enabled first (the LOG macro does).
#pragma once

#include <cstdarg>
#include <cstdint>

#include "common/vx_log_hook.h"

enum {
    LOGGER_ID_COUNT = 256,
    LOGGER_LINE_SIZE = 2048,  // a line with its NUL
    LOGGER_TIME_LEN = 23,     // "YYYY-MM-DD hh:mm:ss:mmm"
    LOGGER_APPENDER_SLOTS = 10,
    LOGGER_CREATOR_SIZE = 64,
};

enum {
    LOGID_COMMON = 0,
    LOGID_MEMPOOL = 1,
    LOGID_ASYN_FRAME = 10,
    LOGID_ENV = 20,
    LOGID_SOCKET_REACTOR = 21,
    LOGID_TIMER = 22,
    LOGID_SOCKET_WRAPPER = 40,
    LOGID_FS = 50,
    LOGID_UDT = 60,
    LOGID_PTL = 61,
    LOGID_PTL_UDP_SEND_HELPER = 62,
    LOGID_DEPLOY = 70,
    LOGID_P2P_PIPE = 71,
    LOGID_UPLOAD_MANAGER = 80,
    LOGID_UPLOAD_PIPE = 81,
    LOGID_DMGR = 90,
    LOGID_COUNT = 130,
    LOGID_CLIENT = 140,
    LOGID_MEMBER = 150,
    LOGID_CLIENT_LOADER = 153,
};

typedef struct logger_appender logger_appender;
struct logger_appender {
    char creator[LOGGER_CREATOR_SIZE];
    int (*init)(logger_appender *appender, const char *config_path, const char *section);
    int (*append)(logger_appender *appender, int level, const char *line);
    int (*flush)(logger_appender *appender);
    int (*destroy)(logger_appender *appender);
    void *state;
};

// Marks the logger running and makes it the allocation-failure hook.
int logger_init(void);
// Stops logging and destroys the appenders. Idempotent.
int logger_uninit(void);

// Rewrites log.config's fixed keys, loads the id levels, then creates the
// configured appenders not yet registered.
int logger_load_config(const char *path);
// Applies [logid_filter]; -1 when the file cannot be read.
int logger_load_logid_filter(const char *path);
// Sets the ids listed in text ("all", or runs of decimal digits) to level.
int logger_apply_logid_list(const char *text, uint8_t level);
int logger_get_level(int log_id, uint8_t *out);

bool logger_logid_enabled(int log_id);

int logger_write(int level, int line, const char *func, int log_id, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));
int logger_vwrite(int level, int line, const char *func, int log_id, const char *fmt, va_list args);

// Time, thread, level, id name and place, then the message; at most
// LOGGER_LINE_SIZE bytes with the NUL, no line end. *len gets the length.
int logger_format_line(char *buf, uint32_t *len, int level, int line, const char *func, int log_id,
                       const char *fmt, va_list args);
// The first LOGGER_TIME_LEN characters of a line: the local time now.
int logger_format_time(char *buf, uint32_t size);
// "UNKNOWN" for an id without a name.
const char *logger_logid_name(int log_id);
const char *logger_level_name(int level);

#define LOG(level, log_id, ...)                                               \
    do {                                                                      \
        if (logger_logid_enabled(log_id)) {                                   \
            logger_write((level), __LINE__, __func__, (log_id), __VA_ARGS__); \
        }                                                                     \
    } while (0)
