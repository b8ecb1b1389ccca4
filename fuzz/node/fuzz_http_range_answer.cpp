// The HTTP download task's response path: arbitrary bytes as the HEAD's
// answer, then as the answers to two Range GETs, cut into receives as the
// first byte says. The body never passes the range asked for, and an answer
// completes only with the whole range.
#include <cstring>

#include "http_task/http_wire.h"

namespace {

struct Sink {
    uint64_t got = 0;
    uint64_t want = 0;
    static int add(void *user, const uint8_t *, uint32_t n) {
        Sink *s = static_cast<Sink *>(user);
        s->got += n;
        if (s->got > s->want) {
            __builtin_trap();
        }
        return 0;
    }
};

// Feeds data in receives of step bytes; the result of the last feed.
int feed(http_resp *r, const uint8_t *data, size_t size, size_t step, size_t *used) {
    int rc = HTTP_RESP_MORE;
    size_t at = 0;
    while (at < size && rc == HTTP_RESP_MORE) {
        size_t n = size - at < step ? size - at : step;
        rc = http_resp_feed(r, data + at, (uint32_t)n);
        at += n;
    }
    *used = at;
    return rc;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > 1 << 20) {
        return 0;
    }
    const size_t step = 1 + data[0] % 64;
    data++;
    size--;
    const uint64_t file_size = 1000;
    http_resp head;
    http_resp_init(&head, HTTP_RESP_HEAD, file_size, 0, 0, nullptr, nullptr);
    size_t used = 0;
    int rc = feed(&head, data, size, step, &used);
    if (rc != HTTP_RESP_COMPLETE) {
        return 0;
    }
    if (head.parser.status_code != 200 || head.parser.content_length != file_size) {
        __builtin_trap();
    }
    const uint64_t ranges[2][2] = {{0, 600}, {600, 1000}};
    for (const auto &range : ranges) {
        data += used;
        size -= used;
        Sink sink;
        sink.want = range[1] - range[0];
        http_resp get;
        http_resp_init(&get, HTTP_RESP_RANGE, file_size, range[0], range[1], Sink::add, &sink);
        rc = feed(&get, data, size, step, &used);
        if (rc == HTTP_RESP_COMPLETE && (sink.got != sink.want || get.parser.status_code != 206)) {
            __builtin_trap();
        }
        if (rc != HTTP_RESP_COMPLETE) {
            return 0;
        }
    }
    return 0;
}
