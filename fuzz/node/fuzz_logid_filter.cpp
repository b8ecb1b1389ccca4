// Log-id filter values of any text: ids outside the table are never touched.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "log/logger.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    logger_apply_logid_list("all", 0);
    logger_apply_logid_list(text.c_str(), 7);
    for (int id = 0; id < LOGGER_ID_COUNT; id++) {
        uint8_t level = 0;
        if (logger_get_level(id, &level) != 0 || (level != 0 && level != 7)) {
            abort();
        }
    }
    return 0;
}
