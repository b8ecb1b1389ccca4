/*
 * Keeps the store's counters in one plain global struct and reaches each field through
 * std::atomic_ref with relaxed order, so an add on the worker and a read on another thread never
 * race on the same field. fs_stats_get copies field by field, so one snapshot may mix values from
 * before and after a concurrent add. Nothing orders one field against another.
 */
#include "fs/fs_stats.h"

#include <atomic>

#include "common/vx_errors.h"

fs_stats g_fs_stats;

template <typename T>
static T load(T *field) {
    return std::atomic_ref<T>(*field).load(std::memory_order_relaxed);
}

template <typename T>
static void store(T *field, T value) {
    std::atomic_ref<T>(*field).store(value, std::memory_order_relaxed);
}

void fs_stat_add32(uint32_t *field, uint32_t n) {
    // fetch_add wraps modulo 2^32 when the counter overflows.
    std::atomic_ref<uint32_t>(*field).fetch_add(n, std::memory_order_relaxed);
}

void fs_stat_add64(uint64_t *field, uint64_t n) {
    std::atomic_ref<uint64_t>(*field).fetch_add(n, std::memory_order_relaxed);
}

int fs_stats_reset(void) {
    fs_stats *s = &g_fs_stats;
    // Split into two loops because each initializer list holds one pointer type; together they
    // zero all nine fields of fs_stats.
    for (uint32_t *f : {&s->opt_store_cnt, &s->opt_read_cnt, &s->read_cache_hit_cnt,
                        &s->opt_remove_cnt, &s->upload_check_error_cnt}) {
        store<uint32_t>(f, 0);
    }
    for (uint64_t *f : {&s->bcid_check_ok_len, &s->bcid_check_error_len, &s->total_read_len,
                        &s->total_remove_len}) {
        store<uint64_t>(f, 0);
    }
    return VX_OK;
}

int fs_stats_get(fs_stats *out) {
    if (out == nullptr) {
        return VX_ERR_BAD_ARGUMENT;
    }
    fs_stats *s = &g_fs_stats;
    out->opt_store_cnt = load(&s->opt_store_cnt);
    out->bcid_check_ok_len = load(&s->bcid_check_ok_len);
    out->bcid_check_error_len = load(&s->bcid_check_error_len);
    out->opt_read_cnt = load(&s->opt_read_cnt);
    out->read_cache_hit_cnt = load(&s->read_cache_hit_cnt);
    out->total_read_len = load(&s->total_read_len);
    out->opt_remove_cnt = load(&s->opt_remove_cnt);
    out->total_remove_len = load(&s->total_remove_len);
    out->upload_check_error_cnt = load(&s->upload_check_error_cnt);
    return VX_OK;
}
