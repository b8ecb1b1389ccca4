// The frame's live messages by id: open addressing with linear probing over
// a power-of-two table. Every post inserts and every release erases, so
// both must stay cheap; an erase shifts the entries after it back instead
// of leaving tombstones.
#pragma once

#include <cstdint>

struct asyn_msg;

typedef struct live_table {
    asyn_msg **slots;   // NULL: empty
    uint32_t capacity;  // a power of two, 0 until the first insert
    uint32_t shift;     // 32 - log2(capacity)
    uint32_t count;
} live_table;

int live_table_init(live_table *t);
// Keyed by msg->msg_id, which is never 0 and not present yet.
int live_table_insert(live_table *t, asyn_msg *msg);
asyn_msg *live_table_find(const live_table *t, uint32_t id);
// 1624 when no message has that id.
int live_table_erase(live_table *t, uint32_t id);
// Hands the table's messages to the caller as an array of *count entries
// (NULLs among them) and leaves the table empty; free it with vx_free.
int live_table_detach(live_table *t, asyn_msg ***slots, uint32_t *count);
int live_table_free(live_table *t);
