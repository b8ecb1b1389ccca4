// Where the lowest layers of the node send their log lines.
//
// Allocation and the containers sit below the logger, so they cannot call it
// directly. They log through this hook; the logger registers itself when it
// starts and until then lines are dropped. Tests register a recorder.
#pragma once

#include <cstdarg>
#include <cstdint>

// Log levels of the node's logger.
enum {
    VX_LOG_TRACE = 1,
    VX_LOG_DEBUG = 2,
    VX_LOG_INFO = 3,
    VX_LOG_WARN = 4,
    VX_LOG_ERROR = 5,
    VX_LOG_UGENT = 6,
    VX_LOG_REPORT = 7,
};

// Same argument order as the logger's write call: level, source line,
// function name, log id, then the printf-style message.
typedef void (*vx_log_hook_fn)(int level, int line, const char *func, int log_id, const char *fmt,
                               va_list args);

// Registers fn (NULL restores the no-op). Safe to call from any thread.
void vx_log_hook_set(vx_log_hook_fn fn);

void vx_log_hook_write(int level, int line, const char *func, int log_id, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));
