// The speed test's response path: arbitrary bytes as a plain GET's answer,
// cut into receives, with the connection closed after a point the first
// two bytes choose. Feeding after the end keeps the result.
#include "http_task/http_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2 || size > 1 << 20) {
        return 0;
    }
    const size_t step = 1 + data[0] % 64;
    const size_t close_at = data[1];
    data += 2;
    size -= 2;
    http_resp r;
    http_resp_init(&r, HTTP_RESP_PLAIN, 0, 0, 0, nullptr, nullptr);
    int rc = HTTP_RESP_MORE;
    size_t at = 0;
    const size_t end = close_at < size ? close_at : size;
    while (at < end && rc == HTTP_RESP_MORE) {
        size_t n = end - at < step ? end - at : step;
        rc = http_resp_feed(&r, data + at, (uint32_t)n);
        at += n;
    }
    if (rc == HTTP_RESP_MORE) {
        rc = http_resp_feed(&r, nullptr, 0);
        if (rc == HTTP_RESP_MORE) {
            __builtin_trap();  // a close always ends the run
        }
    }
    const int again = http_resp_feed(&r, nullptr, 0);
    if ((rc == HTTP_RESP_COMPLETE) != (again == HTTP_RESP_COMPLETE) ||
        (rc == HTTP_RESP_COMPLETE && !r.message_done)) {
        __builtin_trap();
    }
    return 0;
}
