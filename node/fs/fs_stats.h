// Statistics of the cache store: written on the file-store worker, read
// whole from any thread.
#pragma once

#include <cstdint>

typedef struct fs_stats {
    uint32_t opt_store_cnt;
    uint64_t bcid_check_ok_len;
    uint64_t bcid_check_error_len;
    uint32_t opt_read_cnt;
    uint32_t read_cache_hit_cnt;
    uint64_t total_read_len;
    uint32_t opt_remove_cnt;
    uint64_t total_remove_len;
    uint32_t upload_check_error_cnt;
} fs_stats;

extern fs_stats g_fs_stats;

int fs_stats_reset(void);
int fs_stats_get(fs_stats *out);
void fs_stat_add32(uint32_t *field, uint32_t n);
void fs_stat_add64(uint64_t *field, uint64_t n);
