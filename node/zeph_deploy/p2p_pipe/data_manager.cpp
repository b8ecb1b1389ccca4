/*
 * Tracks the blocks of one deploy task through the waiting, running, storing, succeeded and failed
 * lists, moving each block as data arrives and as the cache store answers. data_manager_create
 * puts every block in waiting and registers the manager in a global list. data_manager_tick, which
 * must run once before data is accepted, and each store completion start waiting blocks within the
 * memory cap, giving each one a buffer. data_manager_on_data copies pipe payload into those
 * buffers, and a block whose received ranges cover it goes to fs_store_block at once. A completion
 * finds its block by token through the global list, so one for a freed manager is ignored.
 */
#include "zeph_deploy/p2p_pipe/data_manager.h"

#include <cstring>

#include "asyn_frame/asyn_frame.h"
#include "common/mempool.h"
#include "common/vx_errors.h"
#include "fs/fs_store.h"
#include "log/logger.h"
#include "platform/vx_time.h"
#include "zeph_deploy/deploy/deploy.h"

// Where range_list_add and _sub report their node; unused here.
static range_node *g_rl_at;

// Every live manager, so that a store completion finds its block by token
// (a completion may come after its manager is gone).
typedef struct dm_entry {
    struct dm_entry *next;
    data_manager *dm;
} dm_entry;
static dm_entry *g_managers;
// Tokens start at 1 and only grow, so a store_token of 0 marks a block with no store pending and
// matches no completion.
static uint64_t g_next_token = 1;

// Starts at 0x40000 and doubles while the file exceeds 512 pieces, stopping at 0x200000. For a 200
// MiB file, 0x40000 * 512 is 128 MiB, too small, so it doubles once to 0x80000, whose 512 pieces
// cover 256 MiB; a 1 GiB file reaches the 0x200000 cap.
uint32_t data_manager_piece_size(uint64_t size) {
    if (size == 0) {
        return 0;
    }
    uint32_t piece = 0x40000;
    while (size > (uint64_t)piece * 512 && piece < 0x200000) {
        piece *= 2;
    }
    return piece;
}

// Unlinks the block from the list its list field names by a linear search, then appends it to the
// target list, or puts it first when front is set so that start_waiting takes it next.
static int move_to(data_manager *dm, dm_block *b, uint32_t to, bool front) {
    list *from = &dm->lists[b->list];
    for (list_node *n = from->head.next; n != &from->head; n = n->next) {
        if (n->data == b) {
            list_erase(n, from);
            break;
        }
    }
    b->list = to;
    list *dst = &dm->lists[to];
    return list_insert(front ? dst->head.next : &dst->head, dst, b);
}

// The received ranges go with the buffer, so a block that runs again starts from no bytes.
static void release_buffer(dm_block *b) {
    vx_free(b->buffer);
    b->buffer = nullptr;
    b->buffer_size = 0;
    range_list_clear(&b->received);
}

// The manager is registered in g_managers before any block is made, so data_manager_free on a
// failed allocation unregisters it too. Blocks enter waiting in request order, every bcid is taken
// as 20 bytes, and state stays DM_STATE_NEW (zero from the memset) until the first tick.
int data_manager_create(data_manager **out, const dm_request_block *blocks, uint32_t count,
                        const uint8_t gcid[20], uint64_t file_size, uint32_t max_memory,
                        uint64_t task_id) {
    data_manager *dm = nullptr;
    dm_entry *e = nullptr;
    if (vx_malloc(sizeof *dm, &dm) != 0) {
        return VX_ERR_NO_MEMORY;
    }
    if (vx_malloc(sizeof *e, &e) != 0) {
        vx_free(dm);
        return VX_ERR_NO_MEMORY;
    }
    memset(dm, 0, sizeof *dm);
    for (list &l : dm->lists) {
        list_init(&l);
    }
    memcpy(dm->gcid, gcid, 20);
    dm->file_size = file_size;
    dm->piece_size = data_manager_piece_size(file_size);
    dm->block_count = count;
    dm->max_memory = max_memory;
    dm->task_id = task_id;
    speed_counter_init(&dm->speed);
    e->dm = dm;
    e->next = g_managers;
    g_managers = e;
    for (uint32_t i = 0; i < count; i++) {
        dm_block *b = nullptr;
        if (vx_malloc(sizeof *b, &b) != 0) {
            data_manager_free(dm);
            return VX_ERR_NO_MEMORY;
        }
        memset(b, 0, sizeof *b);
        b->offset = blocks[i].offset;
        b->length = blocks[i].length;
        b->bcid_len = 20;
        memcpy(b->bcid, blocks[i].bcid, 20);
        range_list_init(&b->received);
        b->list = DM_LIST_WAITING;
        if (list_insert(&dm->lists[DM_LIST_WAITING].head, &dm->lists[DM_LIST_WAITING], b) != 0) {
            vx_free(b);
            data_manager_free(dm);
            return VX_ERR_NO_MEMORY;
        }
    }
    *out = dm;
    return VX_OK;
}

// Unregistering first means a store completion arriving later finds no token; pending stores are
// cancelled as well. A null manager is accepted and does nothing.
int data_manager_free(data_manager *dm) {
    if (dm == nullptr) {
        return VX_OK;
    }
    for (dm_entry **p = &g_managers; *p != nullptr; p = &(*p)->next) {
        if ((*p)->dm == dm) {
            dm_entry *e = *p;
            *p = e->next;
            vx_free(e);
            break;
        }
    }
    for (list &l : dm->lists) {
        void *data = nullptr;
        while (list_pop_front(&l, &data) == 0 && data != nullptr) {
            dm_block *b = (dm_block *)data;
            if (b->store_msg != 0) {
                asyn_frame_cancel_msg(b->store_msg);
            }
            release_buffer(b);
            vx_free(b);
        }
    }
    vx_free(dm);
    return VX_OK;
}

// A manager that has not been ticked keeps DM_STATE_NEW. Otherwise it is working while any block
// waits, runs or stores; once none does, it is done only if no block failed, and a single failed
// block makes the whole manager failed.
static void recompute_state(data_manager *dm) {
    if (dm->state == DM_STATE_NEW) {
        return;
    }
    if (dm->lists[DM_LIST_RUNNING].count > 0 || dm->lists[DM_LIST_WAITING].count > 0 ||
        dm->lists[DM_LIST_STORING].count > 0) {
        dm->state = DM_STATE_WORKING;
    } else {
        dm->state = dm->lists[DM_LIST_FAILED].count == 0 ? DM_STATE_DONE : DM_STATE_FAILED;
    }
}

// Every running, waiting and storing block fails with the error.
static void abort_all(data_manager *dm, int32_t error) {
    LOG(2, DEPLOY_LOGID, "data manager of task %llu aborts: %d", (unsigned long long)dm->task_id,
        error);
    // The error is kept here and in each moved block's result; succeeded and already failed blocks
    // stay where they are.
    dm->error = error;
    static const uint32_t kinds[] = {DM_LIST_RUNNING, DM_LIST_WAITING, DM_LIST_STORING};
    for (uint32_t kind : kinds) {
        void *data = nullptr;
        while (list_pop_front(&dm->lists[kind], &data) == 0 && data != nullptr) {
            dm_block *b = (dm_block *)data;
            if (b->store_msg != 0) {
                asyn_frame_cancel_msg(b->store_msg);
                b->store_msg = 0;
            }
            // With the token cleared, a completion that comes despite the cancel is not found by
            // find_token.
            b->store_token = 0;
            release_buffer(b);
            b->result = error;
            b->list = DM_LIST_FAILED;
            list_insert(&dm->lists[DM_LIST_FAILED].head, &dm->lists[DM_LIST_FAILED], b);
        }
    }
    dm->state = DM_STATE_FAILED;
}

// Searches only the storing lists of registered managers, so a token whose block was aborted,
// requeued or freed is not found.
static bool find_token(uint64_t token, data_manager **dm_out, dm_block **b_out) {
    for (dm_entry *e = g_managers; e != nullptr; e = e->next) {
        list *l = &e->dm->lists[DM_LIST_STORING];
        for (list_node *n = l->head.next; n != &l->head; n = n->next) {
            dm_block *b = (dm_block *)n->data;
            if (b->store_token == token) {
                *dm_out = e->dm;
                *b_out = b;
                return true;
            }
        }
    }
    return false;
}

// Success appends the block to succeeded. A block-id mismatch puts it first in waiting up to
// DM_MAX_BCID_RETRIES times: retries goes from 0 to 4 over four mismatches and the fifth fails the
// block, five store attempts in all. Any other error aborts the whole manager, which sets the
// state itself, hence the early return.
static void on_stored_result(data_manager *dm, dm_block *b, int32_t result) {
    b->store_msg = 0;
    b->store_token = 0;
    if (result == 0) {
        b->result = 0;
        move_to(dm, b, DM_LIST_SUCCEEDED, false);
    } else if (result == DM_ERR_BCID) {
        if (b->retries < DM_MAX_BCID_RETRIES) {
            b->retries++;
            LOG(3, DEPLOY_LOGID, "block %llu failed its id check, again (%u)",
                (unsigned long long)b->offset, b->retries);
            move_to(dm, b, DM_LIST_WAITING, true);
        } else {
            b->result = DM_ERR_BCID;
            move_to(dm, b, DM_LIST_FAILED, false);
        }
    } else {
        abort_all(dm, result);
        return;
    }
    recompute_state(dm);
}

static uint32_t start_waiting(data_manager *dm);

static void on_stored(int32_t result, void *user) {
    // A cancelled store belongs to a block that was failed or freed.
    if (result == -2) {
        return;
    }
    // The token arrives as the callback's user pointer, as store_block passed it.
    uint64_t token = (uint64_t)(uintptr_t)user;
    data_manager *dm = nullptr;
    dm_block *b = nullptr;
    if (!find_token(token, &dm, &b)) {
        return;
    }
    on_stored_result(dm, b, result);
    // The memory the block held is free now: waiting for the next tick would
    // pace the task at one cap's worth per two ticks.
    if (dm->state == DM_STATE_WORKING && start_waiting(dm) > 0) {
        deploy_on_blocks_started(dm->task_id);
    }
}

// A block is complete when its received list is one range spanning exactly the block.
static bool complete(const dm_block *b) {
    return b->received.count == 1 && b->received.head->offset == b->offset &&
           b->received.head->length == b->length;
}

// Waiting, succeeded and failed blocks hold no buffer and do not count.
uint64_t data_manager_memory(const data_manager *dm) {
    uint64_t used = 0;
    static const uint32_t kinds[] = {DM_LIST_RUNNING, DM_LIST_STORING};
    for (uint32_t kind : kinds) {
        const list *l = &dm->lists[kind];
        for (const list_node *n = l->head.next; n != &l->head; n = n->next) {
            used += ((const dm_block *)n->data)->length;
        }
    }
    return used;
}

// Hands a complete running block to the store; false when the store refused
// it at once (the manager has taken the result).
static bool store_block(data_manager *dm, dm_block *b) {
    // The block sits in the storing list with its token before fs_store_block is called, since
    // find_token looks for completions only there.
    move_to(dm, b, DM_LIST_STORING, false);
    b->store_token = g_next_token++;
    uint32_t msg = 0;
    int rc = fs_store_block(b->buffer, dm->gcid, b->offset, (uint32_t)b->length, b->bcid, on_stored,
                            (void *)(uintptr_t)b->store_token, &msg);
    // The buffer is freed right after the hand-off, yet data_manager_memory keeps counting the
    // block by its length while it stores.
    release_buffer(b);
    if (rc != 0) {
        // A refusal code is handled like a completion result: a block-id mismatch requeues the
        // block, anything else aborts the manager.
        on_stored_result(dm, b, rc);
        return false;
    }
    b->store_msg = msg;
    return true;
}

// Starts waiting blocks within the cap; how many started. The store keeps
// its copy until it completes, so storing blocks count by their length.
static uint32_t start_waiting(data_manager *dm) {
    list *waiting = &dm->lists[DM_LIST_WAITING];
    list *running = &dm->lists[DM_LIST_RUNNING];
    uint64_t used = data_manager_memory(dm);
    uint32_t started = 0;
    while (waiting->count > 0) {
        dm_block *b = (dm_block *)waiting->head.next->data;
        // A block may start over the cap when nothing runs or stores, so a block longer than
        // max_memory is still fetched, alone. With a 4 MiB cap, 3 MiB in use and a 2 MiB block
        // next, 5 MiB exceeds the cap and the loop stops; smaller blocks behind it wait too.
        const bool alone = running->count == 0 && dm->lists[DM_LIST_STORING].count == 0;
        if (used + b->length > dm->max_memory && !alone) {
            break;
        }
        uint8_t *buf = nullptr;
        // buffer_size is 32 bits, so a longer block gets no buffer; that and a failed allocation
        // leave the block waiting for a later call.
        if (b->length > 0xFFFFFFFFull || vx_malloc((uint32_t)b->length, &buf) != 0) {
            break;
        }
        uint32_t now = 0;
        vx_time(&now);
        b->start_time = now;
        b->buffer = buf;
        b->buffer_size = (uint32_t)b->length;
        range_list_clear(&b->received);
        move_to(dm, b, DM_LIST_RUNNING, false);
        used += b->length;
        started++;
    }
    return started;
}

// The first tick turns a new manager to working, which is what lets data_manager_on_data accept
// data.
int data_manager_tick(data_manager *dm) {
    if (dm->state == DM_STATE_NEW) {
        dm->state = DM_STATE_WORKING;
    }
    if (dm->state != DM_STATE_WORKING) {
        return VX_OK;
    }
    // Store completed blocks, wherever they are in the running list.
    list *running = &dm->lists[DM_LIST_RUNNING];
    list_node *n = running->head.next;
    while (n != &running->head && dm->state == DM_STATE_WORKING) {
        // next is read first because store_block unlinks n from the running list.
        list_node *next = n->next;
        dm_block *b = (dm_block *)n->data;
        // The scan stops at the first block the store refuses; complete blocks after it are stored
        // by a later tick.
        if (complete(b) && !store_block(dm, b)) {
            break;
        }
        n = next;
    }
    if (dm->state != DM_STATE_WORKING) {
        return VX_OK;
    }
    start_waiting(dm);
    recompute_state(dm);
    return VX_OK;
}

static dm_block *find_block(data_manager *dm, uint32_t kind, uint64_t pos) {
    list *l = &dm->lists[kind];
    for (list_node *n = l->head.next; n != &l->head; n = n->next) {
        dm_block *b = (dm_block *)n->data;
        // Comparing pos - offset with length avoids computing offset + length, which could wrap.
        if (pos >= b->offset && pos - b->offset < b->length) {
            return b;
        }
    }
    return nullptr;
}

int data_manager_on_data(data_manager *dm, uint64_t offset, uint64_t length,
                         const uint8_t *payload) {
    if (dm->state != DM_STATE_WORKING) {
        return DM_ERR_NOT_WORKING;
    }
    // Rejects a range whose end wraps past 2^64.
    if (offset + length < offset) {
        return DM_ERR_BAD_BLOCK;
    }
    // Each part goes to the running block holding it; a block that is
    // storing has no buffer any more.
    uint64_t pos = offset;
    int32_t result = VX_OK;
    // A payload may span blocks: with running blocks at 0 and 100 of 100 bytes each, data at 80 of
    // 40 bytes puts 20 bytes into the first block at its byte 80, then 20 into the second at its
    // byte 0.
    while (pos < offset + length) {
        dm_block *b = find_block(dm, DM_LIST_RUNNING, pos);
        if (b == nullptr || b->buffer == nullptr) {
            // Parts copied before a gap stay copied and counted when DM_ERR_BAD_BLOCK is returned.
            return DM_ERR_BAD_BLOCK;
        }
        uint64_t end = offset + length;
        if (end > b->offset + b->length) {
            end = b->offset + b->length;
        }
        const uint64_t n = end - pos;
        memcpy(b->buffer + (pos - b->offset), payload + (pos - offset), (size_t)n);
        range r = {pos, n};
        range_list_add(&r, &b->received, nullptr, &g_rl_at);
        speed_counter_add(&dm->speed, (uint32_t)n);
        dm->total_recv += n;
        // Each copied part also counts toward the deploy module's valid-byte statistics.
        deploy_count_valid_bytes((uint32_t)n);
        pos = end;
        // A complete block goes to the store now, not at the next tick.
        if (complete(b) && (!store_block(dm, b) || dm->state != DM_STATE_WORKING)) {
            break;
        }
    }
    return result;
}

// out is appended to, not cleared first.
int data_manager_list_ranges(const data_manager *dm, uint32_t kind, range_list *out) {
    if (kind >= DM_LIST_COUNT) {
        return VX_ERR_BAD_ARGUMENT;
    }
    const list *l = &dm->lists[kind];
    for (const list_node *n = l->head.next; n != &l->head; n = n->next) {
        const dm_block *b = (const dm_block *)n->data;
        range r = {b->offset, b->length};
        range_list_add(&r, out, nullptr, &g_rl_at);
    }
    return VX_OK;
}

uint32_t data_manager_count(const data_manager *dm, uint32_t kind) {
    return kind < DM_LIST_COUNT ? dm->lists[kind].count : 0;
}

// Each running block's full range goes into a scratch list, its received ranges are subtracted and
// the rest is added to out; waiting blocks are left out, so only started blocks are ever wanted.
int data_manager_wanted(const data_manager *dm, range_list *out) {
    const list *l = &dm->lists[DM_LIST_RUNNING];
    for (const list_node *n = l->head.next; n != &l->head; n = n->next) {
        const dm_block *b = (const dm_block *)n->data;
        range_list one;
        range_list_init(&one);
        range r = {b->offset, b->length};
        range_list_add(&r, &one, nullptr, &g_rl_at);
        range_list_sub_list(&b->received, &one);
        range_list_add_list(&one, out);
        range_list_clear(&one);
    }
    return VX_OK;
}
