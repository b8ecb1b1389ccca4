// The store's state, its figures for other threads, the storage key and
// the statistics.
#include "fs/fs_store.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "common/json_util.h"
#include "common/rc4_enc.h"
#include "fs/fs_buddy.h"
#include "fs/fs_dm.h"
#include "fs/fs_errors.h"
#include "fs/fs_index.h"
#include "fs/fs_space.h"
#include "fs/fs_stats.h"
#include "platform/vx_time.h"

static std::atomic<int> g_state{FS_STATE_STOPPED};
static std::atomic<uint32_t> g_product_id{0};

int fs_get_state(void) {
    // Acquire pairs with the release stores below: a thread that sees RUNNING also sees everything
    // fs_store_open set up before it.
    return g_state.load(std::memory_order_acquire);
}

int fs_set_product_id(uint32_t product_id) {
    g_product_id.store(product_id, std::memory_order_relaxed);
    return VX_OK;
}

// ceil(space / 512 MiB), saturated.
static uint32_t files_for(uint64_t space) {
    // Rounds up: 1.5 data files' worth of space gives 1 + 1 = 2 files, exactly two files' worth
    // gives 2.
    uint64_t files = space / FS_DATAFILE_SIZE + (space % FS_DATAFILE_SIZE != 0 ? 1 : 0);
    return files > UINT32_MAX ? UINT32_MAX : (uint32_t)files;
}

int fs_store_open(const char *store_dir, uint64_t space_bytes) {
    // Only a running store is refused; a stopped one opens again.
    if (fs_get_state() == FS_STATE_RUNNING) {
        return FS_ERR_RUNNING;
    }
    if (store_dir == nullptr || store_dir[0] == '\0' || strlen(store_dir) >= FS_PATH_MAX ||
        space_bytes == 0) {
        return -1;
    }
    // The counters are zeroed before opening, so they count from this opening only.
    fs_stats_reset();
    int rc = fs_open_store(store_dir, files_for(space_bytes),
                           g_product_id.load(std::memory_order_relaxed));
    if (rc != VX_OK) {
        return rc;
    }
    // Figures are published before the state turns RUNNING, so the first callers see real figures;
    // its return code is not checked.
    fs_update_space();
    g_state.store(FS_STATE_RUNNING, std::memory_order_release);
    return VX_OK;
}

int fs_store_close(void) {
    int rc = fs_close_store();
    // The state becomes STOPPED even when the close fails.
    g_state.store(FS_STATE_STOPPED, std::memory_order_release);
    return rc;
}

int fs_set_storage_key(const uint8_t *key, uint32_t length) {
    // Once a key is set it stays: later calls return VX_OK without looking at their arguments.
    if (rc4_storage_key_is_set()) {
        return VX_OK;
    }
    if (key == nullptr || length != FS_STORAGE_KEY_LEN) {
        return -1;
    }
    return rc4_set_storage_key(length, key);
}

// The kind decides how add_item writes value or text into the JSON object.
enum { STAT_U32, STAT_I32, STAT_U64, STAT_TEXT };

typedef struct stat_item {
    const char *name;
    int kind;
    uint64_t value;
    const char *text;
} stat_item;

static int add_item(cJSON *object, const stat_item *item) {
    char text[32];
    switch (item->kind) {
        case STAT_U64:
            // 64-bit counters go in as decimal strings, since a JSON number held as a double loses
            // precision above 2^53.
            snprintf(text, sizeof(text), "%llu", (unsigned long long)item->value);
            return json_add_string(object, item->name, text);
        case STAT_TEXT:
            return json_add_string(object, item->name, item->text);
        case STAT_I32:
            // The signed value travels as its 32-bit pattern and is cast back here, so -3 shows as
            // -3 and not 4294967293.
            return json_add_number(object, item->name, (int32_t)(uint32_t)item->value);
        default:
            // STAT_U32: any 32-bit value is exact as a double.
            return cJSON_AddNumberToObject(object, item->name, (double)item->value) != nullptr
                       ? (int)VX_OK
                       : (int)VX_ERR_NO_MEMORY;
    }
}

int fs_statistics_fill_info(cJSON *object) {
    if (object == nullptr) {
        return VX_ERR_BAD_ARGUMENT;
    }
    fs_index_stats ix = {};
    fs_index_get_stats(&ix);
    fs_stats st = {};
    fs_stats_get(&st);
    char created[VX_TIME_STR_SIZE];
    // The index's creation timestamp becomes text for the index_file_create_time item.
    vx_time_to_str(created, ix.index_create_timestamp);
    const stat_item items[] = {
        {"max_file_num", STAT_U32, std::atomic_ref<uint32_t>(g_fs_dm.max_file_num).load(), nullptr},
        {"store_dir", STAT_TEXT, 0, g_fs_dm.store_dir},
        {"is_index_exist", STAT_U32, ix.is_index_exist, nullptr},
        {"check_index_result", STAT_I32, (uint32_t)ix.check_index_result, nullptr},
        {"runtime_index_broken_cnt", STAT_U32, ix.runtime_index_broken_cnt, nullptr},
        {"meta_key_error_cnt", STAT_U32, ix.meta_key_error_cnt, nullptr},
        {"index_file_reset_cnt", STAT_U32, ix.index_file_reset_cnt, nullptr},
        {"index_file_create_time", STAT_TEXT, 0, created},
        {"calc_crc_cnt", STAT_U32, ix.calc_crc_cnt, nullptr},
        {"current_index_crc", STAT_U32, ix.current_index_crc, nullptr},
        {"opt_store_cnt", STAT_U32, st.opt_store_cnt, nullptr},
        {"bcid_check_ok_len", STAT_U64, st.bcid_check_ok_len, nullptr},
        {"bcid_check_error_len", STAT_U64, st.bcid_check_error_len, nullptr},
        {"opt_read_cnt", STAT_U32, st.opt_read_cnt, nullptr},
        {"read_cache_hit_cnt", STAT_U32, st.read_cache_hit_cnt, nullptr},
        {"total_read_len", STAT_U64, st.total_read_len, nullptr},
        {"opt_remove_cnt", STAT_U32, st.opt_remove_cnt, nullptr},
        {"total_remove_len", STAT_U64, st.total_remove_len, nullptr},
        {"upload_check_error_cnt", STAT_U32, st.upload_check_error_cnt, nullptr},
    };
    for (const stat_item &item : items) {
        int rc = add_item(object, &item);
        // The first failed item stops the fill; items already added stay in the object.
        if (rc != VX_OK) {
            return rc;
        }
    }
    return VX_OK;
}
