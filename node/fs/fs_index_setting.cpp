#include "fs/fs_index_setting.h"

#include "common/vx_errors.h"
#include "env/global_setting.h"

int fs_index_setting_get_create_timestamp(uint32_t *value) {
    *value = global_setting_get_uint("fs", "index_create_timestamp", 0);
    return VX_OK;
}

int fs_index_setting_set_create_timestamp(uint32_t value) {
    int rc = global_setting_set_int("index_create_timestamp", "fs", (int32_t)value);
    // Saved at once: a fresh index is rare, and a kill must not lose its date.
    if (rc == VX_OK) {
        rc = global_setting_save();
    }
    return rc;
}
