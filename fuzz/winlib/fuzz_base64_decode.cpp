// Any bytes decode or fail with -16/-18 without writing past the space they
// were given; what decodes encodes to a text that decodes the same.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "crypto/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The first byte picks a space that may be too small.
    if (size == 0) {
        return 0;
    }
    std::vector<uint8_t> out(data[0]);
    size_t len = out.size();
    int rc = kq::base64_decode(out.data(), &len, data + 1, size - 1);
    if (rc != 0 && rc != -16 && rc != -18) {
        std::abort();
    }
    if (rc == -16) {
        out.assign(len, 0);
        rc = kq::base64_decode(out.data(), &len, data + 1, size - 1);
        if (rc != 0 || len > out.size()) {
            std::abort();
        }
    }
    if (rc == 0 && len > 0) {
        std::string bytes(out.begin(), out.begin() + static_cast<long>(len));
        std::string text, back;
        if (!kq::base64_encode(bytes, text) || !kq::base64_decode(text, back) || back != bytes) {
            std::abort();
        }
    }
    return 0;
}
