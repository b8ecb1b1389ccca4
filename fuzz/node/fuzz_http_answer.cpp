// Log-server answers of any bytes, fed as they might arrive: the reader
// never reads past what it was given and a complete answer stays complete.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "log/http_answer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 64 * 1024) {
        return 0;
    }
    // An exact-size copy lets the address checker see any read past the end.
    std::vector<char> bytes(data, data + size);
    for (size_t n = 0; n <= size; n += 1 + n / 4) {
        http_answer a;
        int state = http_answer_check(bytes.data(), (uint32_t)n, &a);
        if (state == HTTP_ANSWER_DONE && (a.used > n || a.head_len > a.used)) {
            abort();
        }
    }
    http_answer a;
    if (http_answer_check(bytes.data(), (uint32_t)size, &a) == HTTP_ANSWER_DONE) {
        http_answer b;
        if (http_answer_check(bytes.data(), a.used, &b) != HTTP_ANSWER_DONE || b.used != a.used) {
            abort();
        }
    }
    return 0;
}
