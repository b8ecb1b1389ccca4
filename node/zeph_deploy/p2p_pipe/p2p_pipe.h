// A download pipe: the deploy side's connection to one peer holding a
// task's content. It opens a transport through the pipe adapter, shakes
// hands, declares interest, learns the peer's ranges and requests what the
// dispatcher assigned in pieces of at most 16 KiB. Kernel thread only.
#pragma once

#include <cstdint>

#include "common/list.h"
#include "common/range_list.h"
#include "p2p_common/p2p_cmd.h"
#include "p2p_common/p2p_pipe_peer.h"
#include "ptl/ptl_adapter.h"

enum { P2P_PIPE_LOGID = 71 };

enum {
    PIPE_NEW = 0,
    PIPE_CONNECTING = 1,
    PIPE_CONNECTED = 2,
    PIPE_HANDSHAKE_SENT = 3,
    PIPE_HANDSHAKE_OK = 4,
    PIPE_CHOKED = 5,
    PIPE_DOWNLOADING = 6,
    PIPE_FAILED = 7,
    PIPE_CLOSING = 8,
    PIPE_CLOSED = 9,
};

enum {
    PIPE_ERR_END_PIPE = 11272,
    PIPE_BODY_LIMIT = 0xA00001,  // bodies this long or longer fail the pipe
    PIPE_CONNECT_TIMEOUT_MS = 30000,
    PIPE_CHOKE_TIMEOUT_MS = 60000,
    PIPE_DATA_TIMEOUT_MS = 60000,
    PIPE_REOPEN_AFTER_MS = 60000,
    PIPE_MAX_RETRY = 2,
    PIPE_PIECE = 0x4000,
    PIPE_OUTSTANDING = 0x8000,
};

// The fail reasons kept for the status dump.
enum {
    PIPE_REASON_NONE = 0,
    PIPE_REASON_CONNECT = 1,
    PIPE_REASON_CHOKED = 2,
    PIPE_REASON_NO_DATA = 3
};

// What a pipe copies of its task.
typedef struct p2p_task_block {
    uint8_t cid[21];
    uint8_t gcid[21];
    uint64_t file_size;
} p2p_task_block;

typedef struct p2p_pipe p2p_pipe;

// Events a pipe reports to its task.
enum { PIPE_EVENT_WANT_WORK = 1 };
typedef struct p2p_pipe_task_ops {
    // A data command inside the assigned ranges.
    void (*on_data)(void *task, p2p_pipe *pipe, uint64_t offset, uint32_t length,
                    const uint8_t *payload);
    void (*on_event)(void *task, p2p_pipe *pipe, int32_t event);
    // Bytes the pipe may request now (the deploy allowance).
    uint32_t (*allowance)(void);
    // Counts requested bytes in the deploy limiter.
    void (*charge)(uint32_t bytes);
} p2p_pipe_task_ops;

typedef struct p2p_pipe_cmd {
    p2p_send_unit unit;
} p2p_pipe_cmd;

struct p2p_pipe {
    p2p_task_block task_block;
    p2p_pipe_peer peer;
    void *task;  // NULL once the pipe left its task
    const p2p_pipe_task_ops *ops;
    ptl_adapter *adapter;
    p2p_allocator *allocator;
    int32_t state;
    uint8_t is_handshake_ok;
    uint8_t is_unchoke;
    uint8_t is_grab;
    uint8_t destroyed;
    uint8_t free_when_closed;  // nobody holds it: the close completion frees it
    uint8_t header[P2P_CMD_HEADER_SIZE];
    uint8_t *body;  // header copy, then the body
    uint32_t body_cap;
    uint32_t body_len;
    list send_queue;  // p2p_send_unit *
    p2p_send_unit *in_flight;
    range_list held;
    range_list assigned;
    range_list requested;
    uint32_t lists_ready;
    uint32_t pipe_id;
    int32_t open_times;
    int32_t max_retry_times;  // -1: no limit
    int32_t fail_reason;
    int32_t last_error;
    uint32_t opened_tick, choked_tick, data_tick, closed_tick, keepalive_tick;
    uint64_t total_recv_bytes;
};

int p2p_pipe_create(p2p_pipe **out, const p2p_task_block *task_block, const p2p_pipe_peer *peer,
                    void *task, const p2p_pipe_task_ops *ops);
// Frees the record; only for a pipe never opened or whose transport is gone.
int p2p_pipe_free(p2p_pipe *pipe);
int p2p_pipe_open(p2p_pipe *pipe);
int p2p_pipe_close(p2p_pipe *pipe);
int p2p_pipe_fail(p2p_pipe *pipe);
// 0 when freed: state 0 or 9 with the destroyed flag set; else -1.
int p2p_pipe_try_free(p2p_pipe *pipe);
// For a pipe nobody will hold any more: freed now when closed, else once
// its close completes.
int p2p_pipe_release_when_closed(p2p_pipe *pipe);
// 1 when opening is allowed now (state 0, or 9 after its wait with opens left).
int p2p_pipe_can_open(const p2p_pipe *pipe);
// 1 in state 9 with every open used.
int p2p_pipe_opens_used(const p2p_pipe *pipe);
int p2p_pipe_check_timeouts(p2p_pipe *pipe);
int p2p_pipe_assign(p2p_pipe *pipe, const range_list *ranges);
// Replaces the assigned ranges.
int p2p_pipe_set_assigned(p2p_pipe *pipe, const range_list *ranges);
int p2p_pipe_request_more(p2p_pipe *pipe, uint32_t *requested);
int p2p_pipe_send_keepalive(p2p_pipe *pipe);

// Seams: the transport each pipe makes at open (default: an active
// ptl_adapter), and the pipe-id source (default: a seeded generator).
typedef int (*p2p_pipe_adapter_factory)(ptl_adapter **out);
int p2p_pipe_set_adapter_factory(p2p_pipe_adapter_factory fn);
int p2p_pipe_seed_ids(uint32_t seed);
// The module's millisecond tick.
uint32_t p2p_pipe_now(void);
