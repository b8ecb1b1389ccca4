#include "fs/fs_index_setting.h"

#include <atomic>

#include "common/vx_errors.h"

static std::atomic<uint32_t> g_create_timestamp{0};

int fs_index_setting_get_create_timestamp(uint32_t *value) {
    *value = g_create_timestamp.load(std::memory_order_relaxed);
    return VX_OK;
}

int fs_index_setting_set_create_timestamp(uint32_t value) {
    g_create_timestamp.store(value, std::memory_order_relaxed);
    return VX_OK;
}
