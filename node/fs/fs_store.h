// The cache store: blocks of contents in data files with an enciphered
// index. Other modules call these functions on the kernel thread; each call
// becomes a request run on the file-store worker and completed on the
// kernel thread. Callbacks get the error first, then the values, then the
// caller's user data.
#pragma once

#include <cstdint>

#include "common/list.h"
#include "common/range_list.h"

struct cJSON;

enum {
    FS_STATE_STOPPED = 0,
    FS_STATE_RUNNING = 2,
    FS_GCID_LEN = 20,
    FS_BCID_LEN = 20,
    FS_STORAGE_KEY_LEN = 16,
    FS_MAX_BLOCK = 0x20000000,
};

enum {
    FS_OP_STORE = 0,
    FS_OP_DELETE_RANGE = 1,
    FS_OP_READ = 2,
    FS_OP_GCID_INFO = 3,
    FS_OP_GCID_LIST = 4,
    FS_OP_SPACE = 5,
    FS_OP_PERIODIC = 6,
    FS_OP_INDEX_CRC = 7,
    FS_OP_STOP = 8,
    FS_OP_BUILD_MAPS = 9,
    FS_OP_COUNT,
};

// The result of a request the worker has not run.
enum { FS_REQUEST_PENDING = INT32_MIN };

// Sub-operations of the periodic request.
enum { FS_PERIODIC_SAVE = 0, FS_PERIODIC_SWEEP = 1, FS_PERIODIC_SPACE = 2 };

// Kept by a reader between reads of one content. reserved1 carries the
// store's deletion generation: a hint from before a deletion is not used.
typedef struct fs_read_hint {
    uint32_t fileindex;
    uint32_t reserved0;
    uint64_t offset;
    uint32_t datalen;
    uint32_t reserved1;
    uint32_t pos;
    uint32_t reserved2;
} fs_read_hint;

typedef void (*fs_result_cb)(int32_t result, void *user_data);
typedef void (*fs_gcid_info_cb)(int32_t result, const uint8_t gcid[FS_GCID_LEN], range_list *ranges,
                                void *user_data);
// items are 20-byte heap copies, freed with the list after the callback.
typedef void (*fs_gcid_list_cb)(int32_t result, list *gcids, void *user_data);
typedef void (*fs_space_cb)(int32_t result, uint64_t quota, uint64_t used, uint64_t free_disk,
                            void *user_data);
// The manager's index-hash answer.
typedef void (*fs_index_crc_handler)(int32_t result, uint32_t crc);
typedef void (*fs_uninit_done_cb)(int32_t result);

// One request; posted as a heap copy owned by the message.
typedef struct fs_request {
    uint8_t op;
    uint8_t gcid[FS_GCID_LEN];
    uint64_t offset;
    uint64_t length;
    uint8_t *data;  // store: heap copy, freed after the callback; read: the caller's buffer
    uint8_t bcid[FS_BCID_LEN];
    uint32_t lookup;
    fs_read_hint hint;
    fs_read_hint *caller_hint;
    range_list *ranges;
    list *gcids;
    uint32_t sub_op;
    uint32_t *store_full;
    uint64_t quota;
    uint64_t used;
    uint64_t free_disk;
    uint32_t crc;
    void *callback;
    void *user_data;
    int32_t result;
} fs_request;

int fs_init(const char *store_dir, uint64_t space_bytes);
int fs_uninit(void);
// The node's product id, stamped into a fresh index; set before fs_init.
int fs_set_product_id(uint32_t product_id);

int fs_store_block(const uint8_t *data, const uint8_t gcid[FS_GCID_LEN], uint64_t offset,
                   uint32_t length, const uint8_t bcid[FS_BCID_LEN], fs_result_cb callback,
                   void *user_data, uint32_t *msg_id);
int fs_delete_range(const uint8_t gcid[FS_GCID_LEN], uint64_t offset, uint64_t length,
                    fs_result_cb callback, void *user_data, uint32_t *msg_id);
int fs_read(uint32_t length, const uint8_t gcid[FS_GCID_LEN], uint64_t offset, uint8_t *buffer,
            fs_result_cb callback, void *user_data, fs_read_hint **hint, uint32_t *msg_id);
int fs_get_gcid_info(const uint8_t gcid[FS_GCID_LEN], fs_gcid_info_cb callback, void *user_data,
                     uint32_t *msg_id);
int fs_get_gcid_list(uint32_t *msg_id, fs_gcid_list_cb callback, void *user_data);
int fs_query_space(void *user_data, uint32_t *msg_id, fs_space_cb callback);
int fs_get_index_crc(uint32_t *msg_id);
int fs_build_file_maps(fs_result_cb callback, void *user_data, uint32_t *msg_id);
// Saves the index after the requests posted before it, without waiting for
// the periodic save: what a finished job stored outlives a crash soon after
// the job is reported done.
int fs_save_index_soon(void);
// Registers where index CRCs go (NULL: nowhere).
int fs_set_index_crc_handler(fs_index_crc_handler handler);

// Last figures, any thread.
int fs_get_space_info(uint64_t *free_disk, uint64_t *quota, uint64_t *used);
// 1 while the store counts as full (any thread).
uint32_t fs_store_is_full(void);
int fs_set_storage_key(const uint8_t *key, uint32_t length);
int fs_statistics_fill_info(cJSON *object);
// FS_STATE_*, any thread.
int fs_get_state(void);

// Test seam: called on the worker before each request runs. It may block
// (parking the request) and returns 0 to run it, or a result that the
// request then completes with instead.
typedef int32_t (*fs_request_hook)(const fs_request *req);
int fs_set_request_hook(fs_request_hook hook);

// Worker side, also driven directly by tests and the crash host: runs one
// request and leaves its result in req->result. The stop request calls its
// done callback (fs_uninit_done_cb) here, on the worker.
int fs_worker_run(fs_request *req);
// Kernel side: delivers the result (or error, when not 0: a cancelled or
// failed message) to the callback, then frees what the request owns.
int fs_request_complete(fs_request *req, int32_t error);

// The store's own part of fs_init and of request 8, without the frame.
int fs_store_open(const char *store_dir, uint64_t space_bytes);
int fs_store_close(void);
