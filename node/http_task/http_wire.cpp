/*
 * Turns a URL into host, port and request target, writes the HEAD, Range GET and plain GET request
 * texts, picks a piece size, and checks HTTP responses as http-parser reports them. A caller fills
 * an http_resp with http_resp_init and then passes every received chunk to http_resp_feed. The
 * parser callbacks in k_settings reach that same http_resp through parser.data: they gather the
 * Content-Range header, check status and length once the headers end, hand body bytes to the
 * caller's function and pause the parser at the message's end. http_resp_feed then turns the
 * parser's position and the bad and message_done flags into MORE, COMPLETE or BAD.
 */
#include "http_task/http_wire.h"

#include <cctype>
#include <cstdarg>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "common/vx_errors.h"

int http_url_parse(const char *url, uint32_t len, http_url *out) {
    if (url == nullptr || out == nullptr || len == 0 || len > HTTP_URL_MAX) {
        return VX_ERR_BAD_ARGUMENT;
    }
    http_parser_url u;
    http_parser_url_init(&u);
    // With 0 for is_connect, http-parser also accepts relative targets such as "/a", which is why
    // the schema and host bits are checked next.
    if (http_parser_parse_url(url, len, 0, &u) != 0) {
        return VX_ERR_BAD_ARGUMENT;
    }
    if ((u.field_set & (1 << UF_SCHEMA)) == 0 || (u.field_set & (1 << UF_HOST)) == 0) {
        return VX_ERR_BAD_ARGUMENT;
    }
    const char *scheme = url + u.field_data[UF_SCHEMA].off;
    // Length 4 plus a case-blind compare takes "http" or "HTTP" and refuses "https".
    if (u.field_data[UF_SCHEMA].len != 4 || strncasecmp(scheme, "http", 4) != 0) {
        return VX_ERR_BAD_ARGUMENT;
    }
    const uint16_t host_len = u.field_data[UF_HOST].len;
    if (host_len == 0 || host_len > HTTP_HOST_MAX) {
        return VX_ERR_BAD_ARGUMENT;
    }
    // A port-0 refusal below comes after out was cleared and given the host.
    memset(out, 0, sizeof *out);
    memcpy(out->host, url + u.field_data[UF_HOST].off, host_len);
    out->port = 80;
    if ((u.field_set & (1 << UF_PORT)) != 0) {
        if (u.port == 0) {
            return VX_ERR_BAD_ARGUMENT;
        }
        out->port = u.port;
    }
    // The query names the resource too (signed URLs): it is sent with the path.
    uint32_t at = 0;
    // Path and query come from url, at most 1023 characters with the '?' between them, so with the
    // NUL they fit target's 1025 bytes; a fragment is not copied.
    if ((u.field_set & (1 << UF_PATH)) != 0 && u.field_data[UF_PATH].len != 0) {
        memcpy(out->target, url + u.field_data[UF_PATH].off, u.field_data[UF_PATH].len);
        at = u.field_data[UF_PATH].len;
    } else {
        out->target[at++] = '/';
    }
    if ((u.field_set & (1 << UF_QUERY)) != 0) {
        out->target[at++] = '?';
        memcpy(out->target + at, url + u.field_data[UF_QUERY].off, u.field_data[UF_QUERY].len);
        at += u.field_data[UF_QUERY].len;
    }
    out->target[at] = '\0';
    return VX_OK;
}

// Appends at *at; 1624 once the text would pass the request limit.
static int append(char *buf, uint32_t size, uint32_t *at, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));

// The limit is the smaller of size - 1 and HTTP_REQUEST_MAX. With size 4096, *at 4000 and 120 more
// characters, 4120 > 4095 fails; vsnprintf may have left a cut text in buf, which build then
// empties.
static int append(char *buf, uint32_t size, uint32_t *at, const char *fmt, ...) {
    const uint32_t limit =
        size - 1 < (uint32_t)HTTP_REQUEST_MAX ? size - 1 : (uint32_t)HTTP_REQUEST_MAX;
    if (*at > limit) {
        return VX_ERR_BAD_ARGUMENT;
    }
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf + *at, size - *at, fmt, ap);
    va_end(ap);
    if (n < 0 || *at + (uint32_t)n > limit) {
        return VX_ERR_BAD_ARGUMENT;
    }
    *at += (uint32_t)n;
    return VX_OK;
}

// The range text is either empty or a whole Range header ending in its own CRLF, so the final CRLF
// of the format always closes the head with its blank line. On failure *len keeps its old value.
static int build(const char *method, const char *connection, const http_url *u, const char *range,
                 char *buf, uint32_t size, uint32_t *len) {
    if (u == nullptr || buf == nullptr || size == 0 || len == nullptr) {
        return VX_ERR_BAD_ARGUMENT;
    }
    uint32_t at = 0;
    int rc = append(buf, size, &at, "%s %s HTTP/1.1\r\n", method, u->target);
    if (rc == 0) {
        rc = append(buf, size, &at, "Host:%s\r\nConnection:%s\r\n%s\r\n", u->host, connection,
                    range);
    }
    if (rc != 0) {
        buf[0] = '\0';
        return rc;
    }
    *len = at;
    return VX_OK;
}

int http_build_head(const http_url *u, char *buf, uint32_t size, uint32_t *len) {
    return build("HEAD", "close", u, "", buf, size, len);
}

int http_build_range_get(const http_url *u, uint64_t start, uint64_t end, char *buf, uint32_t size,
                         uint32_t *len) {
    // An empty range cannot be written as an inclusive HTTP range.
    if (end <= start) {
        return VX_ERR_BAD_ARGUMENT;
    }
    char range[64];
    // start 0, end 262144 gives "Range:bytes=0-262143"; two 20-digit numbers fit the 64 bytes.
    snprintf(range, sizeof range, "Range:bytes=%" PRIu64 "-%" PRIu64 "\r\n", start, end - 1);
    return build("GET", "keep-alive", u, range, buf, size, len);
}

int http_build_plain_get(const http_url *u, char *buf, uint32_t size, uint32_t *len) {
    return build("GET", "close", u, "", buf, size, len);
}

// A 300 MiB file: 256 KiB gives 1200 pieces, 512 KiB 600, 1 MiB 300, so 1 MiB. Past 1 GiB the
// piece stays 2 MiB and the count passes 512.
uint32_t http_piece_size(uint64_t file_size) {
    if (file_size == 0) {
        return 0;
    }
    uint32_t piece = HTTP_PIECE_MIN;
    while (piece < HTTP_PIECE_MAX && (file_size + piece - 1) / piece > HTTP_PIECES_MAX) {
        piece *= 2;
    }
    return piece;
}

// Reads digits at *p; false without any or on overflow.
static bool read_u64(const char **p, const char *end, uint64_t *out) {
    uint64_t v = 0;
    const char *s = *p;
    while (s < end && isdigit((unsigned char)*s)) {
        const uint64_t d = (uint64_t)(*s - '0');
        // Checked before multiplying, so v * 10 + d never passes UINT64_MAX.
        if (v > (UINT64_MAX - d) / 10) {
            return false;
        }
        v = v * 10 + d;
        s++;
    }
    if (s == *p) {
        return false;
    }
    *p = s;
    *out = v;
    return true;
}

static void skip_spaces(const char **p, const char *end) {
    while (*p < end && (**p == ' ' || **p == '\t')) {
        (*p)++;
    }
}

int http_content_range_ok(const char *value, uint32_t len, uint64_t start, uint64_t end,
                          uint64_t total) {
    const char *p = value;
    const char *e = value + len;
    skip_spaces(&p, e);
    // Six characters at least: "bytes" and something after it.
    if (e - p < 6 || strncasecmp(p, "bytes", 5) != 0) {
        return 0;
    }
    p += 5;
    skip_spaces(&p, e);
    uint64_t first = 0;
    uint64_t last = 0;
    if (!read_u64(&p, e, &first) || p >= e || *p != '-') {
        return 0;
    }
    p++;
    if (!read_u64(&p, e, &last) || p >= e || *p != '/') {
        return 0;
    }
    p++;
    if (p < e && *p == '*') {
        p++;
    } else {
        uint64_t t = 0;
        if (!read_u64(&p, e, &t) || t != total) {
            return 0;
        }
    }
    skip_spaces(&p, e);
    return p == e && end > start && first == start && last == end - 1 ? 1 : 0;
}

// ---- response ----

static http_resp *resp_of(http_parser *p) {
    return (http_resp *)p->data;
}

// http-parser may hand a name over in several pieces; last_cb tells a continuation (1) from a new
// name after a value. field_len counts past the 16-byte buffer, so a longer name never matches
// "content-range" by length.
static int on_header_field(http_parser *p, const char *at, size_t n) {
    http_resp *r = resp_of(p);
    if (r->last_cb != 1) {
        r->field_len = 0;
        r->field_is_range = 0;
    }
    r->last_cb = 1;
    for (size_t i = 0; i < n; i++) {
        if (r->field_len < sizeof r->field) {
            r->field[r->field_len] = at[i];
        }
        r->field_len++;
    }
    return 0;
}

static int on_header_value(http_parser *p, const char *at, size_t n) {
    http_resp *r = resp_of(p);
    // Only the first piece of a value decides whether it belongs to Content-Range.
    if (r->last_cb != 2) {
        static const char name[] = "content-range";
        r->field_is_range =
            r->field_len == sizeof name - 1 && strncasecmp(r->field, name, sizeof name - 1) == 0;
        if (r->field_is_range) {
            // A second Content-Range makes the value unreadable: it fails.
            if (r->range_seen) {
                // range_len equal to sizeof range marks the value as unreadable;
                // on_headers_complete refuses it.
                r->range_len = sizeof r->range;
            }
            r->range_seen = 1;
        }
    }
    r->last_cb = 2;
    if (r->field_is_range) {
        for (size_t i = 0; i < n && r->range_len < sizeof r->range; i++) {
            r->range[r->range_len++] = at[i];
        }
        // A longer value, in one piece or across several, ends at the buffer's size and so counts
        // as unreadable too.
        if (n > sizeof r->range) {
            r->range_len = sizeof r->range;
        }
    }
    return 0;
}

// Chunked bodies and missing Content-Length never match.
static bool length_is(const http_parser *p, uint64_t want) {
    return (p->flags & F_CHUNKED) == 0 && (p->flags & F_CONTENTLENGTH) != 0 &&
           p->content_length == want;
}

// Returning 1 tells http-parser to expect no body; -1 stops the parse as an error. A range
// 0..262144 needs status 206 and Content-Length 262144; a plain answer is not checked.
static int on_headers_complete(http_parser *p) {
    http_resp *r = resp_of(p);
    r->headers_done = 1;
    r->keep_alive = http_should_keep_alive(p) ? 1 : 0;
    if (r->kind == HTTP_RESP_HEAD) {
        if (p->status_code != 200 || !length_is(p, r->file_size)) {
            r->bad = 1;
            return -1;
        }
        return 1;  // a HEAD answer has no body
    }
    if (r->kind == HTTP_RESP_RANGE) {
        // A range stored under another offset would be served to peers.
        const bool range_ok =
            !r->range_seen ||
            (r->range_len < sizeof r->range &&
             http_content_range_ok(r->range, r->range_len, r->start, r->end, r->file_size) != 0);
        if (p->status_code != 206 || !length_is(p, r->end - r->start) || !range_ok) {
            r->bad = 1;
            return -1;
        }
    }
    return 0;
}

static int on_body(http_parser *p, const char *at, size_t n) {
    http_resp *r = resp_of(p);
    // A non-zero return from the caller's function stops this http_parser_execute and marks the
    // answer bad.
    if (r->on_body != nullptr && r->on_body(r->user, (const uint8_t *)at, (uint32_t)n) != 0) {
        r->bad = 1;
        return -1;
    }
    return 0;
}

static int on_message_complete(http_parser *p) {
    http_resp *r = resp_of(p);
    r->message_done = 1;
    // Whatever follows is no part of this answer.
    http_parser_pause(p, 1);
    return 0;
}

// Built once; it is shared by every http_resp since all per-answer state lives behind parser.data.
static const http_parser_settings k_settings = [] {
    http_parser_settings s;
    http_parser_settings_init(&s);
    s.on_header_field = on_header_field;
    s.on_header_value = on_header_value;
    s.on_headers_complete = on_headers_complete;
    s.on_body = on_body;
    s.on_message_complete = on_message_complete;
    return s;
}();

int http_resp_init(http_resp *r, int32_t kind, uint64_t file_size, uint64_t start, uint64_t end,
                   http_body_fn on_body_fn, void *user) {
    // parser.data points back at r, so r must keep its address while it is fed.
    memset(r, 0, sizeof *r);
    http_parser_init(&r->parser, HTTP_RESPONSE);
    r->parser.data = r;
    r->kind = kind;
    r->file_size = file_size;
    r->start = start;
    r->end = end;
    r->on_body = on_body_fn;
    r->user = user;
    return VX_OK;
}

int http_resp_feed(http_resp *r, const uint8_t *data, uint32_t len) {
    // Once bad, every later feed is bad too.
    if (r->bad) {
        return HTTP_RESP_BAD;
    }
    if (r->message_done) {
        // Bytes past a complete answer: a plain (closing) answer ignores them.
        return r->kind == HTTP_RESP_RANGE && len != 0 ? HTTP_RESP_BAD : HTTP_RESP_COMPLETE;
    }
    // len 0 tells http-parser the stream ended, which completes a body that runs until the close.
    const size_t n = http_parser_execute(&r->parser, &k_settings, (const char *)data, len);
    if (r->bad) {
        return HTTP_RESP_BAD;
    }
    const enum http_errno e = HTTP_PARSER_ERRNO(&r->parser);
    if (r->message_done) {
        // A range answer followed by more bytes is bad: they would be another answer on the
        // kept-alive pipe.
        if (r->kind == HTTP_RESP_RANGE && n != len) {
            r->bad = 1;
            return HTTP_RESP_BAD;
        }
        return HTTP_RESP_COMPLETE;
    }
    // Here the message has not ended: len 0 means the peer closed early, and n != len a parser
    // stop.
    if (e != HPE_OK || n != len || len == 0) {
        r->bad = 1;
        return HTTP_RESP_BAD;
    }
    return HTTP_RESP_MORE;
}
