// URL acceptance at task creation: an accepted URL has a host and a target
// starting with "/", and its requests stay within 4095 characters with no
// line break or space inside the request line's target or the host.
#include <cstring>

#include "http_task/http_wire.h"

static bool clean(const char *s) {
    for (; *s != '\0'; s++) {
        if (*s == '\r' || *s == '\n' || *s == ' ') {
            return false;
        }
    }
    return true;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 2048) {
        return 0;
    }
    http_url u;
    int rc = http_url_parse((const char *)data, (uint32_t)size, &u);
    if (rc != 0) {
        return 0;
    }
    if (size > HTTP_URL_MAX || u.host[0] == '\0' || u.target[0] != '/' || u.port == 0 ||
        !clean(u.target) || !clean(u.host)) {
        __builtin_trap();
    }
    char buf[HTTP_REQUEST_MAX + 1];
    uint32_t len = 0;
    if (http_build_head(&u, buf, sizeof buf, &len) != 0 || len > HTTP_REQUEST_MAX ||
        strlen(buf) != len) {
        __builtin_trap();
    }
    if (http_build_range_get(&u, 0, UINT64_MAX, buf, sizeof buf, &len) != 0 ||
        len > HTTP_REQUEST_MAX) {
        __builtin_trap();
    }
    if (http_build_plain_get(&u, buf, sizeof buf, &len) != 0 || len > HTTP_REQUEST_MAX) {
        __builtin_trap();
    }
    return 0;
}
