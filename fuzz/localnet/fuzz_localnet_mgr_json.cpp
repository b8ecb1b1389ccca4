// The manager messages as JSON: a message body of any bytes is rendered with
// its guessed readings; a JSON field list of any text is encoded, and what
// it encodes to reads back as the same fields.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "localnet/lib/mgr_json.h"

namespace mgr = localnet::mgr;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const uint8_t *rest = data + 1;
    size_t n = size - 1;
    if (data[0] & 1) {
        cJSON *list = cJSON_ParseWithLength((const char *)rest, n);
        std::string error;
        auto fields = mgr::fields_from_json(
            list,
            [](const std::string &kind, const cJSON *, mgr::Bytes *raw, std::string *) {
                if (kind != "gcid") {
                    return false;
                }
                *raw = mgr::Bytes(20, 0xAB);
                return true;
            },
            &error);
        cJSON_Delete(list);
        if (fields) {
            mgr::Bytes encoded = mgr::encode_fields(*fields);
            auto back = mgr::parse_fields(encoded.data(), encoded.size());
            if (!back || back->size() != fields->size()) {
                abort();
            }
            for (size_t i = 0; i < back->size(); i++) {
                if ((*back)[i].tag != (*fields)[i].tag || (*back)[i].raw != (*fields)[i].raw) {
                    abort();
                }
            }
        } else if (error.empty()) {
            abort();  // a refusal always says why
        }
        return 0;
    }
    auto m = mgr::decode_body(rest, n);
    if (m) {
        cJSON *j = mgr::message_json(*m, 1);
        char *text = cJSON_PrintUnformatted(j);
        // Whatever the bytes, the rendering is JSON that reads back.
        cJSON *again = cJSON_Parse(text);
        if (again == nullptr) {
            abort();
        }
        cJSON_Delete(again);
        cJSON_free(text);
        cJSON_Delete(j);
    }
    return 0;
}
