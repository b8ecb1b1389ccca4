// The setting "fs.index_create_timestamp": when the current index was made.
//
// The node's settings store is not part of the build yet; until it is, the
// value lives in this process only. These two calls are the one place that
// changes when the store arrives.
#pragma once

#include <cstdint>

int fs_index_setting_get_create_timestamp(uint32_t *value);
int fs_index_setting_set_create_timestamp(uint32_t value);
