// The setting "fs.index_create_timestamp": when the current index was made.
// Kept in the node's settings so that it outlives the process.
#pragma once

#include <cstdint>

int fs_index_setting_get_create_timestamp(uint32_t *value);
int fs_index_setting_set_create_timestamp(uint32_t value);
