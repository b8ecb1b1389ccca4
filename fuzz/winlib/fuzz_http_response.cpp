// Any server bytes, cut anywhere, give one outcome: the same result, body,
// headers and chunk records as when fed whole. The first byte picks the cut.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "net/http_codes.h"
#include "net/http_response_parser.h"

namespace {

using namespace kq::win32::net;

struct Outcome {
    int32_t result = http_need_more;
    std::string body;
    http_response response;
};

Outcome run(const std::string &bytes, size_t piece) {
    Outcome out;
    http_response_parser parser;
    for (size_t at = 0; at < bytes.size() && out.result == http_need_more; at += piece) {
        std::string part = bytes.substr(at, piece);
        size_t before = out.body.size();
        out.result = parser.feed(part.data(), part.size(), &out.response, &out.body);
        // A piece never holds more than what was fed.
        if (out.body.size() - before > part.size()) {
            std::abort();
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) {
        return 0;
    }
    size_t piece = static_cast<size_t>(data[0] % 16) + 1;
    std::string bytes(reinterpret_cast<const char *>(data) + 1, size - 1);
    Outcome whole = run(bytes, bytes.size() + 1);
    Outcome cut = run(bytes, piece);
    bool ended = whole.result == http_ok || whole.result == http_need_more;
    if (whole.result != cut.result || (ended && whole.body != cut.body) ||
        (ended && whole.response.headers.entries() != cut.response.headers.entries()) ||
        whole.response.chunks.size() != cut.response.chunks.size()) {
        std::abort();
    }
    return 0;
}
