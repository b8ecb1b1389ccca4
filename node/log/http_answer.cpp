/*
 * Works out, from the bytes of a server's answer received so far, whether its head is complete and
 * where the whole answer ends. http_answer_check resets *out, finds the blank line, feeds each
 * header line to header_line, which records Content-Length and the close flag, then compares head
 * plus body with n. A reader calls it again with the longer buffer after each read.
 */
#include "log/http_answer.h"

#include <strings.h>

#include <cctype>
#include <cstring>

// The blank line that ends the head: the first "\r\n\r\n", or NULL.
static const char *find_head_end(const char *bytes, size_t n) {
    // Returns the start of the terminator, so the head with its blank line ends at the returned
    // offset plus 4.
    for (size_t i = 0; i + 4 <= n; i++) {
        if (memcmp(bytes + i, "\r\n\r\n", 4) == 0) {
            return bytes + i;
        }
    }
    return NULL;
}

static bool name_is(const char *name, size_t n, const char *want) {
    return n == strlen(want) && strncasecmp(name, want, n) == 0;
}

// Parses one "Name:value" line into the answer; false when it is malformed.
static bool header_line(const char *line, size_t n, http_answer *out) {
    const char *colon = (const char *)memchr(line, ':', n);
    if (colon == NULL || colon == line) {
        return false;
    }
    size_t name_len = (size_t)(colon - line);
    const char *v = colon + 1;
    const char *end = line + n;
    while (v < end && (*v == ' ' || *v == '\t')) {
        v++;
    }
    while (end > v && (end[-1] == ' ' || end[-1] == '\t')) {
        end--;
    }
    if (name_is(line, name_len, "Content-Length")) {
        if (v == end) {
            return false;
        }
        int64_t length = 0;
        for (const char *c = v; c < end; c++) {
            // Anything above 2^40 is nonsense from a log server.
            if (!isdigit((unsigned char)*c) || length > (1ll << 40)) {
                return false;
            }
            length = length * 10 + (*c - '0');
        }
        // A repeated Content-Length must agree with the first; -1 in content_length means none has
        // been seen yet.
        if (out->content_length >= 0 && out->content_length != length) {
            return false;
        }
        out->content_length = length;
    } else if (name_is(line, name_len, "Connection")) {
        if (end - v == 5 && strncasecmp(v, "close", 5) == 0) {
            out->close = 1;
        }
    } else if (name_is(line, name_len, "Transfer-Encoding")) {
        out->close = 1;  // not followed: read to the close
    }
    return true;
}

int http_answer_check(const char *bytes, uint32_t n, http_answer *out) {
    memset(out, 0, sizeof *out);
    out->content_length = -1;
    if (bytes == NULL || n == 0) {
        return HTTP_ANSWER_MORE;
    }
    // Checked before the blank line is searched, so a wrong start fails at once; the four bytes
    // "\r\n\r\n" alone get past it and fail the n < 5 test below.
    if (n >= 5 && strncmp(bytes, "HTTP/", 5) != 0) {
        return HTTP_ANSWER_BAD;
    }
    const char *end = find_head_end(bytes, n);
    if (end == NULL) {
        return HTTP_ANSWER_MORE;
    }
    if (n < 5) {
        return HTTP_ANSWER_BAD;
    }
    const char *line = (const char *)memchr(bytes, '\n', n) + 1;  // after the status line
    // Header lines run up to end + 2, just past the CRLF of the last one; with no headers the
    // status line's '\n' sits at end + 1 and the loop does not run.
    while (line < end + 2) {
        const char *eol = (const char *)memchr(line, '\n', (size_t)(end + 4 - line));
        size_t len = (size_t)(eol - line);
        if (len == 0 || line[len - 1] != '\r' || !header_line(line, len - 1, out)) {
            return HTTP_ANSWER_BAD;
        }
        line = eol + 1;
    }
    out->head_len = (uint32_t)(end + 4 - bytes);
    if (out->content_length < 0 || out->close) {
        out->close = 1;
        return HTTP_ANSWER_MORE;
    }
    // Example: head_len 100 and Content-Length 20 give 120; n of 119 is MORE, n of 120 or more is
    // DONE with used 120.
    uint64_t total = out->head_len + (uint64_t)out->content_length;
    if (total > n) {
        return HTTP_ANSWER_MORE;
    }
    out->used = (uint32_t)total;
    return HTTP_ANSWER_DONE;
}
