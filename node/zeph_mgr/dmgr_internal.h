// State shared by the manager's files. Kernel thread only, except the
// atomics, which the host reads.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>

#include "common/map.h"
#include "fs/fs_store.h"
#include "zeph_mgr/dmgr.h"
#include "zeph_mgr/dmgr_settings.h"
#include "zeph_mgr/mgr_buffer.h"

enum {
    DMGR_KEEPALIVE_MS = 5000,
    DMGR_NAMING_RETRY_MS = 3000,
    DMGR_NAMING_TCP_TIMEOUT_MS = 15000,
    DMGR_RECV_TIMEOUT_MS = 600000,
    DMGR_NAMING_BODY_SIZE = 1024,
    DMGR_ERRCODE_KEEP = 11,
    DMGR_FAILURES_BEFORE_NAMING = 6,
};

// A socket with its pending operations. Callbacks carry the generation, not
// the pointer: once closed and settled, a late completion finds nothing.
typedef struct dmgr_sock dmgr_sock;
typedef void (*dmgr_sock_release_fn)(dmgr_sock *s);
struct dmgr_sock {
    uint32_t gen;
    uint32_t socket;
    uint16_t device_type;
    uint8_t closing;
    dmgr_sock_release_fn release;  // frees the record that holds this one
    dmgr_sock *next;
};

int dmgr_sock_open(dmgr_sock *s, uint16_t device_type, dmgr_sock_release_fn release);
// -1 when no socket of this generation lives.
int dmgr_sock_find(uint32_t gen, dmgr_sock **out);
// Cancels what is pending; the socket is closed and released at once when
// nothing is, else by the last completion (dmgr_sock_settle).
int dmgr_sock_close(dmgr_sock *s);
// For completions: 1 when the socket is closing (and released once pending
// reaches 0): the caller must not touch it again. 0 when it lives.
int dmgr_sock_settle(dmgr_sock *s, uint32_t pending);
// Releases closing sockets that have nothing pending any more.
int dmgr_sock_reap(void);
// Sockets not yet released, live or closing.
int dmgr_sock_count(uint32_t *count);
void *dmgr_gen_ptr(uint32_t gen);
uint32_t dmgr_ptr_gen(void *user);

typedef struct dmgr_frame {
    struct dmgr_frame *next;
    uint8_t *data;
    uint32_t len;
} dmgr_frame;

typedef struct dmgr_out {
    struct dmgr_out *next;
    mgr_buffer buf;
} dmgr_out;

enum { CONN_NEW = 0, CONN_CONNECTING, CONN_CONNECTED, CONN_CANCELLING, CONN_CLOSED };

typedef struct dmgr_conn {
    dmgr_sock sock;
    char host[DMGR_HOST_SIZE];
    uint16_t port;
    int32_t conn_state;
    dmgr_frame *frames_head, *frames_tail;
    dmgr_frame *current_frame;
    uint8_t *rx_frame;
    uint32_t rx_capacity;
    uint32_t rx_body;  // body length of the frame being read
    dmgr_out *send_head, *send_tail;
    dmgr_out *sending;
    uint32_t keepalive_timer_id;
    uint64_t login_key;
    int32_t logged_in;
    uint32_t login_resp_time;
    uint8_t start_flag;
    uint32_t last_recv_tick, last_ping_tick, ping_count;
    uint32_t msg_counters[MGR_COUNTER_COUNT];
} dmgr_conn;

typedef struct dmgr_naming dmgr_naming;

// A cache-store request the gateway is waiting for. Its callback carries the
// handle, never the pointer: after uninit (or a newer request) a late
// completion finds nothing.
typedef struct dmgr_store_req {
    uint32_t handle;  // 0: none pending
    uint32_t msg_id;
    uint8_t gcid[FS_GCID_LEN];
    uint64_t offset, length;  // deletions
} dmgr_store_req;

typedef struct dmgr_record {
    dmgr_settings cfg;
    char gateway_host[DMGR_HOST_SIZE];
    uint16_t gateway_port;
    uint32_t backoff_sec;
    dmgr_conn *connection;
    uint32_t reconnect_timer_id;
    uint32_t reconnect_gen;  // timer callbacks of an older record find nothing
    int32_t errcode_list[DMGR_ERRCODE_KEEP];
    uint32_t errcode_count;
    uint32_t udp_query_count, tcp_query_count;
    dmgr_naming *udp_query;
    dmgr_naming *tcp_query;
    uint8_t zeph_id[MGR_ZEPH_ID_SIZE];
    uint32_t init_time, init_tick;
    uint64_t login_value;  // process-wide copy of the last login value
    // Store requests in flight for the gateway: one per gcid (queries), per
    // (gcid, offset, length) (deletions) and per kind.
    map rc_queries;    // dmgr_store_req *
    map rc_deletions;  // dmgr_store_req *
    dmgr_store_req gcidlist_request, index_hash_request, disk_info_request;
} dmgr_record;

extern dmgr_record *g_dmgr;

// Host-read values; written on the kernel thread only.
typedef struct dmgr_shared {
    std::atomic<int32_t> exists;
    std::atomic<int32_t> state;
    std::atomic<int32_t> errcode;
    std::atomic<int32_t> reconnect_count;
    std::atomic<int32_t> oldest_code;
    std::atomic<uint32_t> next_reconnect_time;
    std::atomic<uint32_t> disconnect_time;
    std::atomic<int32_t> upload_switch;
    std::atomic<int32_t> is_zeph_start;
} dmgr_shared;
extern dmgr_shared g_dmgr_shared;

// Node clock (seconds) and millisecond tick.
uint32_t dmgr_now_sec(void);
uint32_t dmgr_now_tick(void);

// Naming: over UDP (falls back to TCP), over TCP (falls back to the
// configured gateway). Either way the manager connects.
int dmgr_naming_udp_start(void);
int dmgr_naming_close_all(void);
// A naming answer's id replaces the stored one where it differs.
int dmgr_update_zeph_id(const uint8_t *id, uint32_t len);
// The gateway's commands other than the job rows (the job rows' dispatch
// hands them on).
int dmgr_server_cmd_handle(uint32_t id, const uint8_t *frame, uint32_t len);
// The store commands (10, 12, 14, 16, 30, 33); 1 when id is not one of them.
int dmgr_store_cmd_handle(uint32_t id, const uint8_t *frame, uint32_t len, uint64_t key);
// Pending store state: set up by init; uninit cancels every request and
// frees the entries.
int dmgr_store_cmd_init(dmgr_record *m);
int dmgr_store_cmd_uninit(dmgr_record *m);
// Where the store's index CRC goes while a manager exists.
void dmgr_on_index_crc(int32_t result, uint32_t crc);

// The cache-store calls of the store commands (the store's own by default),
// replaceable where no store runs.
typedef struct dmgr_store_calls {
    int (*query_space)(void *user_data, uint32_t *msg_id, fs_space_cb callback);
    int (*get_gcid_list)(uint32_t *msg_id, fs_gcid_list_cb callback, void *user_data);
    int (*get_gcid_info)(const uint8_t gcid[FS_GCID_LEN], fs_gcid_info_cb callback, void *user_data,
                         uint32_t *msg_id);
    int (*delete_range)(const uint8_t gcid[FS_GCID_LEN], uint64_t offset, uint64_t length,
                        fs_result_cb callback, void *user_data, uint32_t *msg_id);
    int (*get_index_crc)(uint32_t *msg_id);
    int (*build_file_maps)(fs_result_cb callback, void *user_data, uint32_t *msg_id);
    int (*cancel)(uint32_t msg_id);
} dmgr_store_calls;
// Copies the calls (NULL restores the store's).
int dmgr_set_store_calls(const dmgr_store_calls *calls);
// Most requests of one map in flight: more are ignored.
enum { DMGR_PENDING_MAX = 1024 };

// The value to store of a dispatched configuration item (trimmed), or 1624
// for an item the saved file would not read back as the same item.
int dmgr_config_item_value(const mgr_config_item *item, char value[256]);
// The client-info record sent as message id (report_client_info, or the
// answer to get_client_info).
int dmgr_send_client_info_as(uint16_t id);
// The user id's decimal text for client messages, empty when none.
enum { DMGR_USER_ID_TEXT_SIZE = 33 };
void dmgr_user_text(char out[DMGR_USER_ID_TEXT_SIZE]);
// Decodes server message id from frame into rec (the decoder clears rec
// first); an undecodable frame is logged here and its error returned.
int dmgr_decode(uint32_t id, const uint8_t *frame, uint32_t len, uint64_t key, void *rec);

// Sends an answer (a record with id, zeph_id and user_id besides its own
// fields) as message id, with the node's id and the user's text filled in.
template <typename M>
int dmgr_send_answer(uint16_t id, M *msg) {
    char user[DMGR_USER_ID_TEXT_SIZE];
    msg->id = id;
    memcpy(msg->zeph_id, g_dmgr->zeph_id, MGR_ZEPH_ID_SIZE);
    dmgr_user_text(user);
    msg->user_id = user;
    return dmgr_send_encrypted(mgr_msg_desc_of(id), msg);
}

// A naming result: use this gateway and connect now, unless a connection
// exists already.
int dmgr_on_gateway_found(const char *host, uint16_t port);
// Creates a connection to gateway_host:gateway_port (state 1).
int dmgr_connect(int after_naming);
// Closes and frees the connection when its operations came back.
int dmgr_conn_close(dmgr_conn *c);
int dmgr_conn_failed(dmgr_conn *c, int32_t code);
// Queues an encoded frame and starts sending when idle. Takes buf.
int dmgr_conn_queue(dmgr_conn *c, mgr_buffer *buf, uint32_t id);
// The failure handler.
int dmgr_on_failure(int32_t code);

// Receive path: queue the frame and dispatch.
int dmgr_dispatch_frames(dmgr_conn *c);
int dmgr_handle_login_resp(dmgr_conn *c, const uint8_t *frame, uint32_t len);

int dmgr_modules_start(void);
int dmgr_modules_stop(void);
