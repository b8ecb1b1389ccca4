// Script bytes through the client's text rules: nothing may read or write
// outside its buffers, and each rule's promise must hold.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "client_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const char *text = reinterpret_cast<const char *>(data);

    // The decoder never writes past cap and gives a NUL-ended result.
    for (size_t cap : {size_t{1}, size_t{8}, size_t{client::kPathBuffer}}) {
        std::vector<char16_t> out(cap, u'\x7777');
        bool ok = client::decode_path_utf8(text, size, out.data(), cap);
        size_t n = 0;
        while (n < cap && out[n] != u'\0') {
            n++;
        }
        if (n == cap || (ok && n > client::kPathChars) || (!ok && n != 0)) {
            std::abort();
        }
    }

    // Digits only, whatever the bytes.
    if (client::is_number_text(text, size)) {
        for (size_t i = 0; i < size; i++) {
            if (data[i] < '0' || data[i] > '9') {
                std::abort();
            }
        }
    }

    // DesRun keeps the length up to the first NUL and makes no NUL; printable
    // bytes come back after a round trip.
    std::vector<unsigned char> run(data, data + size);
    size_t length = 0;
    while (length < size && data[length] != 0) {
        length++;
    }
    client::des_run(run.data(), run.size(), 1);
    for (size_t i = 0; i < length; i++) {
        if (run[i] == 0) {
            std::abort();
        }
    }
    client::des_run(run.data(), run.size(), 0);
    for (size_t i = 0; i < length; i++) {
        if (data[i] >= 33 && data[i] <= 122 && run[i] != data[i]) {
            std::abort();
        }
    }

    // Doubling fits its buffer and never ends in half an escape.
    for (size_t cap : {size_t{1}, size_t{7}, size_t{client::kRundataPath}}) {
        std::vector<char> out(cap);
        size_t w = client::double_backslashes(text, size, out.data(), cap);
        if (w >= cap || out[w] != '\0') {
            std::abort();
        }
        size_t slashes = 0;
        for (size_t i = w; i > 0 && out[i - 1] == '\\'; i--) {
            slashes++;
        }
        if (slashes % 2 != 0) {
            std::abort();
        }
    }
    return 0;
}
