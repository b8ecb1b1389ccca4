// Update descriptions and configuration texts: the line reader, the version
// comparison and the quote check. A description that passes must leave
// nothing in update_file_url or type that could break the updater's quoted
// command line.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "update_check.h"

using namespace client::update;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    UpdateRecord record;
    std::memset(&record, 0x41, sizeof record);
    bool ok = read_description(text, &record);
    if (strnlen(record.update_file_url, sizeof record.update_file_url) ==
            sizeof record.update_file_url ||
        strnlen(record.new_version, sizeof record.new_version) == sizeof record.new_version ||
        strnlen(record.type, sizeof record.type) == sizeof record.type ||
        strnlen(record.force_update, sizeof record.force_update) == sizeof record.force_update) {
        std::abort();
    }
    if (ok && (std::strpbrk(record.update_file_url, "\"\r\n") != nullptr ||
               std::strpbrk(record.type, "\"\r\n") != nullptr)) {
        std::abort();
    }
    if (!ok && (record.update_file_url[0] != '\0' || record.type[0] != '\0')) {
        std::abort();
    }
    read_config_url(text, &record);
    if (strnlen(record.description_url, sizeof record.description_url) ==
        sizeof record.description_url) {
        std::abort();
    }
    // The comparison of the two halves, both ways: never both newer.
    std::string a = text.substr(0, size / 2), b = text.substr(size / 2);
    a = a.c_str();
    b = b.c_str();
    int32_t ab = compare_versions(a.c_str(), b.c_str());
    int32_t ba = compare_versions(b.c_str(), a.c_str());
    if ((ab != 0 && ab != 7) || (ab == 0 && ba == 0)) {
        std::abort();
    }
    return 0;
}
