// The HTTP side of the HTTP download and speed-test tasks that needs no
// loop: URL acceptance, request texts, the piece size and the response
// checks around http-parser. Pure functions; any thread.
#pragma once

#include <http_parser.h>

#include <cstdint>

enum {
    HTTP_URL_MAX = 1023,
    HTTP_HOST_MAX = 255,
    HTTP_REQUEST_MAX = 4095,
    HTTP_PIECE_MIN = 0x40000,
    HTTP_PIECE_MAX = 0x200000,
    HTTP_PIECES_MAX = 512,
};

typedef struct http_url {
    char host[HTTP_HOST_MAX + 1];
    uint16_t port;
    // Path ("/" when absent) and, when the URL has one, "?" and the query.
    char target[HTTP_URL_MAX + 2];
} http_url;

// 0, or 1624 for what cannot be fetched over plain HTTP: longer than 1023
// characters, not absolute, a scheme other than "http" (any case), no host,
// port 0.
int http_url_parse(const char *url, uint32_t len, http_url *out);

// The request texts; *len without the NUL. 1624 when over 4095 characters.
int http_build_head(const http_url *u, char *buf, uint32_t size, uint32_t *len);
// Range end inclusive: end - 1.
int http_build_range_get(const http_url *u, uint64_t start, uint64_t end, char *buf, uint32_t size,
                         uint32_t *len);
int http_build_plain_get(const http_url *u, char *buf, uint32_t size, uint32_t *len);

// 0 for size 0; 256 KiB doubled up to 2 MiB until at most 512 pieces.
uint32_t http_piece_size(uint64_t file_size);

// 1 when a Content-Range value names bytes start..end-1 of total (or "*").
int http_content_range_ok(const char *value, uint32_t len, uint64_t start, uint64_t end,
                          uint64_t total);

enum {
    HTTP_RESP_HEAD = 0,   // HEAD of the whole file
    HTTP_RESP_RANGE = 1,  // GET of one range
    HTTP_RESP_PLAIN = 2,  // speed test: no checks
};

enum {
    HTTP_RESP_MORE = 0,
    HTTP_RESP_COMPLETE = 1,
    HTTP_RESP_BAD = -1,
};

// Body bytes in order; non-zero stops the parse as bad.
typedef int (*http_body_fn)(void *user, const uint8_t *data, uint32_t len);

typedef struct http_resp {
    http_parser parser;
    int32_t kind;
    uint64_t file_size;
    uint64_t start, end;  // the range asked for (kind 1)
    http_body_fn on_body;
    void *user;
    int32_t headers_done;
    int32_t message_done;
    int32_t bad;
    int32_t keep_alive;
    // Content-Range, gathered from the header callbacks.
    int32_t last_cb;  // 0 none, 1 field, 2 value
    int32_t field_is_range;
    uint32_t field_len;
    char field[16];
    int32_t range_seen;
    uint32_t range_len;
    char range[96];
} http_resp;

int http_resp_init(http_resp *r, int32_t kind, uint64_t file_size, uint64_t start, uint64_t end,
                   http_body_fn on_body, void *user);
// Feeds what came (len 0: the peer closed). HTTP_RESP_MORE, _COMPLETE (the
// message ended exactly at the data's end), or _BAD: a parser error, a
// failed check, bytes past the message's end, or an end before it.
int http_resp_feed(http_resp *r, const uint8_t *data, uint32_t len);
