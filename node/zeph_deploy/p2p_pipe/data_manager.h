// A deploy task's data manager: its blocks in five lists, a buffer for each
// running block within the memory cap, the data pipes deliver, completed
// blocks handed to the cache store and blocks whose id did not match
// fetched again. Kernel thread only.
#pragma once

#include <cstdint>

#include "common/list.h"
#include "common/range_list.h"
#include "common/speed_counter.h"

enum {
    DM_ERR_BAD_BLOCK = 9222,  // data outside any running block
    DM_ERR_BCID = 9221,       // the store's block-id mismatch
    DM_ERR_NOT_WORKING = 9225,
    DM_MAX_BCID_RETRIES = 4,
};

enum { DM_STATE_NEW = 0, DM_STATE_WORKING = 1, DM_STATE_DONE = 2, DM_STATE_FAILED = 3 };
enum {
    DM_LIST_WAITING = 0,
    DM_LIST_RUNNING = 1,
    DM_LIST_STORING = 2,
    DM_LIST_SUCCEEDED = 3,
    DM_LIST_FAILED = 4,
    DM_LIST_COUNT = 5
};

typedef struct dm_block {
    uint64_t offset;
    uint64_t length;
    uint32_t bcid_len;
    uint8_t bcid[20];
    uint32_t list;
    uint8_t *buffer;
    uint32_t buffer_size;
    range_list received;
    uint32_t store_msg;
    uint64_t store_token;  // what the store's completion carries
    uint32_t start_time;
    int32_t result;
    uint32_t retries;
} dm_block;

// One block of a request.
typedef struct dm_request_block {
    uint64_t offset;
    uint32_t length;
    uint8_t bcid[20];
} dm_request_block;

typedef struct data_manager {
    list lists[DM_LIST_COUNT];  // dm_block *
    uint8_t gcid[20];
    uint64_t file_size;
    uint32_t piece_size;
    uint32_t block_count;
    uint32_t max_memory;
    speed_counter speed;
    uint64_t total_recv;
    int32_t state;
    int32_t error;
    uint64_t task_id;  // for the deploy module's valid-byte count
} data_manager;

// The piece size of a content of this size (0 for 0).
uint32_t data_manager_piece_size(uint64_t file_size);

int data_manager_create(data_manager **out, const dm_request_block *blocks, uint32_t count,
                        const uint8_t gcid[20], uint64_t file_size, uint32_t max_memory,
                        uint64_t task_id);
int data_manager_free(data_manager *dm);
int data_manager_tick(data_manager *dm);
int data_manager_on_data(data_manager *dm, uint64_t offset, uint64_t length,
                         const uint8_t *payload);
// Appends the ranges of one list (DM_LIST_*) to out.
int data_manager_list_ranges(const data_manager *dm, uint32_t kind, range_list *out);
// Counts of one list.
uint32_t data_manager_count(const data_manager *dm, uint32_t kind);
// Wanted bytes: every running block's range minus what it received.
int data_manager_wanted(const data_manager *dm, range_list *out);
// Memory held: running buffers and storing blocks by length.
uint64_t data_manager_memory(const data_manager *dm);
