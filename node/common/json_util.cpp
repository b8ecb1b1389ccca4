/*
 * Reads and adds named members of cJSON objects. A missing argument is refused, and a NULL from
 * cJSON becomes the out-of-memory code.
 */
#include "common/json_util.h"

#include "common/vx_errors.h"

bool json_get_int(const cJSON *object, const char *name, int32_t *out) {
    if (object == nullptr || name == nullptr) {
        return false;
    }
    // The lookup is case-sensitive; a missing member gives NULL, which cJSON_IsNumber rejects.
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(object, name);
    if (!cJSON_IsNumber(item)) {
        return false;
    }
    *out = item->valueint;
    return true;
}

int json_add_number(cJSON *object, const char *name, int32_t value) {
    if (object == nullptr || name == nullptr) {
        return VX_ERR_BAD_ARGUMENT;
    }
    // The int32 is stored as cJSON's double number.
    return cJSON_AddNumberToObject(object, name, value) != nullptr ? VX_OK : VX_ERR_NO_MEMORY;
}

int json_add_string(cJSON *object, const char *name, const char *text) {
    if (object == nullptr || name == nullptr || text == nullptr) {
        return VX_ERR_BAD_ARGUMENT;
    }
    return cJSON_AddStringToObject(object, name, text) != nullptr ? VX_OK : VX_ERR_NO_MEMORY;
}
