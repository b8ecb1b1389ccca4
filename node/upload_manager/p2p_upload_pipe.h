// One upload pipe: serves one peer that connected to the node. Reads a
// 9-byte header, then the body, acts, reads the next header; data leaves
// one piece at a time under the upload limit. Kernel thread only.
#pragma once

#include <cstdint>

#include "fs/fs_store.h"
#include "p2p_common/p2p_cmd.h"
#include "ptl/ptl_adapter.h"
#include "upload_manager/p2p_upload_key_manager.h"

enum {
    P2P_UPLOAD_CREATED = 1,
    P2P_UPLOAD_HANDSHAKEN = 3,
    P2P_UPLOAD_UNCHOKED = 4,
    P2P_UPLOAD_CLOSING = 5,
    P2P_UPLOAD_CLOSE_PENDING = 6,
    P2P_UPLOAD_DEAD = 7,
};

// Result codes of the upload side.
enum {
    P2P_UPLOAD_ERR_OLD_VERSION = 11265,
    P2P_UPLOAD_ERR_NO_P2P_ID = 11266,
    P2P_UPLOAD_ERR_EMPTY_CONTENT = 11268,
    P2P_UPLOAD_ERR_END_PIPE = 11272,
    P2P_UPLOAD_ERR_TOO_MANY_PIPES = 13315,
    P2P_UPLOAD_ERR_NOT_INIT = 13316,
    P2P_UPLOAD_ERR_REFUSED = 13317,
    P2P_UPLOAD_ERR_BAD_VERSION = 13319,
    P2P_UPLOAD_ERR_BAD_TYPE = 13320,
    P2P_UPLOAD_ERR_TOO_LONG = 13321,
    P2P_UPLOAD_ERR_INTEREST_EARLY = 13616,
    P2P_UPLOAD_ERR_TOO_MANY_PIECES = 13617,
    P2P_UPLOAD_ERR_BAD_UNIT = 13618,
};

enum {
    P2P_UPLOAD_DATA_OVERHEAD = 22,
    P2P_UPLOAD_MAX_UNIT = 65536,
    P2P_UPLOAD_MAX_DATA_UNITS = 4,
    P2P_UPLOAD_MAX_PENDING = 64,      // pieces pending before a request
    P2P_UPLOAD_MAX_SPLIT = 64,        // pieces one request may add
    P2P_UPLOAD_MAX_BODY = 64 * 1024,  // handled commands above this are refused
    P2P_UPLOAD_SCRATCH = 16 * 1024,   // ignored bodies are read through this much
    P2P_UPLOAD_CONTROL_MAX = 16,      // control units queued before the pipe gives up
    P2P_UPLOAD_RESULT_READ_FAILED = 104,
};

typedef struct upload_server upload_server;

typedef struct p2p_upload_send_unit {
    uint8_t *buffer;  // from the adapter's allocator
    uint32_t length;
    uint32_t sent;
    uint32_t chunk;  // handed to the transport this time
    uint8_t type;
} p2p_upload_send_unit;

typedef struct p2p_upload_piece {
    uint64_t offset;
    uint32_t length;
    uint32_t zero;
} p2p_upload_piece;

enum { P2P_UPLOAD_PIECE_RING = P2P_UPLOAD_MAX_PENDING + P2P_UPLOAD_MAX_SPLIT };

typedef struct p2p_upload_pipe p2p_upload_pipe;
// A monitor query (130) on a pipe: the whole command, frame included.
typedef int (*p2p_upload_monitor_fn)(p2p_upload_pipe *pipe, const uint8_t *cmd, uint32_t len);

struct p2p_upload_pipe {
    uint32_t state;
    // Peer
    char peer_id[P2P_PEER_ID_LEN + 1];
    uint32_t p2p_capability;
    uint32_t peer_capability;
    uint8_t is_namenat;
    uint64_t p2p_id;
    uint64_t key_param;
    uint32_t text_len;
    uint8_t text[P2P_KEY_BYTES_MAX];
    uint32_t peer_ip;
    // Content
    uint8_t gcid[P2P_GCID_LEN];
    uint64_t file_size;
    uint32_t interested_a;
    uint32_t interested_b;
    uint32_t answered_ok;  // a handshake was answered 0: data may be read
    uint32_t handshake_result;

    ptl_adapter *adapter;
    upload_server *server;  // NULL for the monitor's pipes
    uint8_t is_monitor;     // answers queries only: serves no content

    // Command buffer: header, then header and body together for the decoders.
    uint8_t header[P2P_CMD_HEADER_SIZE];
    uint8_t *cmd;
    uint32_t cmd_len;
    uint32_t cmd_cap;
    uint32_t skip_left;  // bytes of an ignored body still to read
    uint32_t recv_pending;

    // Queues
    p2p_upload_piece pieces[P2P_UPLOAD_PIECE_RING];
    uint32_t piece_head;
    uint32_t piece_count;
    p2p_upload_send_unit control[P2P_UPLOAD_CONTROL_MAX];
    uint32_t control_head;
    uint32_t control_count;
    p2p_upload_send_unit data[P2P_UPLOAD_MAX_DATA_UNITS];
    uint32_t data_head;
    uint32_t data_count;
    uint32_t gcid_msg;
    uint32_t interested_msg;
    uint32_t read_msg;
    p2p_upload_send_unit reading;  // the unit whose store read is in flight
    p2p_upload_piece reading_piece;
    p2p_upload_send_unit sending;  // the unit with the transport
    uint32_t send_in_flight;
    fs_read_hint *hint;

    uint32_t unchoke_sent;
    uint32_t destroy_ready;
    uint32_t orphan;
    int32_t close_reason;  // why it closed, for the log and tests  // its server went: the record
                           // frees itself when dead

    // Times (ms ticks)
    uint32_t created;
    uint32_t last_tick;
    uint32_t last_send;
    uint32_t last_activity;

    uint64_t fold_bytes;   // since the last statistics fold
    uint64_t total_bytes;  // payload bytes uploaded

    uint32_t encryption;
    p2p_upload_key_ctx *keys;
    uint32_t key_fetch_started;
    uint32_t key_fetch_done;
};

int p2p_upload_pipe_create(p2p_upload_pipe **out, upload_server *server, ptl_adapter *adapter);
// Frees a dead pipe's record (state 7).
int p2p_upload_pipe_free(p2p_upload_pipe *pipe);
int p2p_upload_pipe_is_alive(const p2p_upload_pipe *pipe);
int p2p_upload_pipe_recv_header(p2p_upload_pipe *pipe);
int p2p_upload_pipe_send_unchoke(p2p_upload_pipe *pipe);
int p2p_upload_pipe_send_next(p2p_upload_pipe *pipe);
int p2p_upload_pipe_send_keepalive(p2p_upload_pipe *pipe);
int p2p_upload_pipe_close(p2p_upload_pipe *pipe, int32_t reason);

// Where 130 goes (NULL: ignored).
int p2p_upload_pipe_set_monitor_handler(p2p_upload_monitor_fn fn);
// Queues a control command the caller built (the monitor's answer) and pumps.
int p2p_upload_pipe_queue_control(p2p_upload_pipe *pipe, const p2p_send_unit *unit);

// Test seam: bytes held by the pipe for commands (body buffer), to check the
// per-pipe bound.
uint32_t p2p_upload_pipe_body_capacity(const p2p_upload_pipe *pipe);
