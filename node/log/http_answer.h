// Reading the log server's answer to one request: where the head ends and
// how long the body is, from the bytes received so far.
#pragma once

#include <cstdint>

enum {
    HTTP_ANSWER_MORE = 0,  // not complete yet: read on (to the close when no length is given)
    HTTP_ANSWER_DONE = 1,  // complete: *used bytes form the answer
    HTTP_ANSWER_BAD = 2,   // not an HTTP answer head this reader can follow
};

typedef struct http_answer {
    uint32_t head_len;       // bytes of the head with its blank line; 0 until complete
    int64_t content_length;  // -1 when the head gives none (the body runs to the close)
    uint32_t close;          // the server closes after this answer
    uint32_t used;           // bytes of the whole answer once it is complete
} http_answer;

// One of HTTP_ANSWER_* for the n bytes received so far.
int http_answer_check(const char *bytes, uint32_t n, http_answer *out);
