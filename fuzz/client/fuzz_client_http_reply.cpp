// Raw HTTP replies through the client's reader: the split, the de-chunking,
// the balance rewrite and parse, and the white-list scan.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "web_request.h"

// Feeds the same bytes to the reply splitter, the de-chunker and the balance parser in turn; any
// broken promise aborts, which the fuzzer reports as a crash.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string raw(reinterpret_cast<const char *>(data), size);
    auto response = client::web::split_reply(raw);
    if (response != nullptr) {
        // A reply that splits must agree with itself: the stated length equals the body kept, the
        // status fits in three digits and the body is no longer than the input.
        if (response->body_length != static_cast<int32_t>(response->body.size()) ||
            response->status < 0 || response->status > 999 || response->body.size() > raw.size()) {
            std::abort();
        }
        int32_t white = client::web::white_list_answer(response.get());
        if (white != 0 && white != 99 && white != 100) {
            std::abort();
        }
    }
    std::string body;
    bool past_end = false;
    int rc = client::web::dechunk(raw, &body, &past_end);
    if (rc < -1 || rc > 1 || body.size() > raw.size()) {
        std::abort();
    }
    client::BalanceRecord record;
    std::string rewritten;
    int32_t result = client::web::parse_balance(raw, &record, &rewritten);
    if (result != 0 && result != 1009 && result != -1) {
        std::abort();
    }
    // A parsed balance must leave both text fields NUL-ended in their last byte.
    if (result == 0 && (record.NAME[sizeof record.NAME - 1] != '\0' ||
                        record.USERID[sizeof record.USERID - 1] != '\0')) {
        std::abort();
    }
    return 0;
}
