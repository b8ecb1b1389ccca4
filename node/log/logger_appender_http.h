// The HTTP log appender: collects lines in memory and posts each, as one
// request, to the log server from a thread of its own.
#pragma once

#include "log/logger.h"

enum {
    HTTP_APPENDER_IO_LIMIT_MS = 5000,             // connect, send and answer each
    HTTP_APPENDER_ANSWER_MAX = 64 * 1024,         // bytes of an answer that are read
    HTTP_APPENDER_PENDING_MAX = 4 * 1024 * 1024,  // older lines are dropped beyond it
};

// A new appender with its thread running, not yet configured (its init reads
// the configuration). The thread's start error when it cannot start.
int logger_appender_http_create(logger_appender **out);
