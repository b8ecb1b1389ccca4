// The manager's message catalogue: one record and one descriptor per
// message. Every record starts with its u16 command id. The node encodes the
// client messages and decodes the server messages; the codec itself works
// both ways on every record.
//
// zeph_id: 12 bytes in client messages; as sent (mgr_bytes) in server ones.
// gcid, cid and bcid: zeroed 20-byte arrays, at most 20 bytes copied.
#pragma once

#include <cstdint>

#include "zeph_mgr/mgr_codec.h"

enum {
    MGR_ZEPH_ID_SIZE = 12,
    MGR_CID_SIZE = 20,
    MGR_METAKEY_SIZE = 10,
    MGR_PEER_ID_SIZE = 16,
    MGR_COUNTER_COUNT = 48,  // one counter per id below 48
};

enum {
    MGR_MSG_LOGIN = 1,
    MGR_MSG_LOGIN_RESP = 2,
    MGR_MSG_PING = 3,
    MGR_MSG_PING_RESP = 4,
    MGR_MSG_GET_CLIENT_INFO = 5,
    MGR_MSG_GET_CLIENT_INFO_RESP = 6,
    MGR_MSG_DISPATCH_CONFIG = 7,
    MGR_MSG_GET_INDEX_INFO = 8,
    MGR_MSG_GET_INDEX_INFO_RESP = 9,
    MGR_MSG_GET_DISK_INFO = 10,
    MGR_MSG_GET_DISK_INFO_RESP = 11,
    MGR_MSG_GET_GCIDLIST = 12,
    MGR_MSG_GET_GCIDLIST_RESP = 13,
    MGR_MSG_GET_RC_INFO = 14,
    MGR_MSG_GET_RC_INFO_RESP = 15,
    MGR_MSG_DELETE_RC = 16,
    MGR_MSG_DEPLOY_TASK_RESULT = 17,
    MGR_MSG_ASSIGN_TASK = 18,
    MGR_MSG_ASSIGN_TASK_RESP = 19,
    MGR_MSG_GET_UPLOADING_INFO = 24,
    MGR_MSG_GET_UPLOADING_INFO_RESP = 25,
    MGR_MSG_REPORT_UPLOAD = 26,
    MGR_MSG_GET_GATEWAY = 27,
    MGR_MSG_GET_GATEWAY_RESP = 28,
    MGR_MSG_REPORT_CLIENT_INFO = 29,
    MGR_MSG_GET_INDEX_HASH = 30,
    MGR_MSG_GET_INDEX_HASH_RESP = 31,
    MGR_MSG_CONTROL_CLIENT = 32,
    MGR_MSG_CLIENT_EXTRA_CMD = 33,
    MGR_MSG_GET_CLIENT_RUNNING_INFO = 34,
    MGR_MSG_REPORT_CLIENT_RUNNING_INFO = 36,
    MGR_MSG_GET_CLIENT_MONITOR_INFO = 37,
    MGR_MSG_GET_CLIENT_MONITOR_INFO_RESP = 38,
    MGR_MSG_ASSIGN_URL_TASK = 44,
    MGR_MSG_START_SPEED_TEST = 45,
    MGR_MSG_START_SPEED_TEST_RESP = 46,
    MGR_MSG_SPEED_TEST_RESULT = 47,
};

typedef struct mgr_msg_desc {
    uint16_t id;
    uint8_t plain;      // 1: sent without encryption
    uint8_t to_server;  // 1: client to server
    uint32_t capacity;  // initial capacity of the output buffer
    const mgr_elem_desc *record;
} mgr_msg_desc;

// Messages the node reads for their id only (4, 5, 8, 10, 12, 24, 30, 34, 37).
typedef struct mgr_msg_id_only {
    uint16_t id;
} mgr_msg_id_only;

typedef struct mgr_login {
    uint16_t id;
    uint8_t zeph_id[MGR_ZEPH_ID_SIZE];
    const char *user_id;
    uint8_t metakey[MGR_METAKEY_SIZE];
    uint32_t product_id;
    uint32_t reserved;  // always 0
    const char *version;
} mgr_login;

typedef struct mgr_login_resp {
    uint16_t id;
    mgr_bytes zeph_id;
    uint64_t login_key;
    uint8_t start_flag;
    uint16_t result;
    mgr_bytes storage_key;
    uint32_t unused;
} mgr_login_resp;

// ping (3) and get_gateway (27).
typedef struct mgr_ping {
    uint16_t id;
    uint8_t zeph_id[MGR_ZEPH_ID_SIZE];
    const char *user_id;
} mgr_ping;
typedef mgr_ping mgr_get_gateway;

typedef struct client_info_record {
    const char *peerid;
    uint32_t product_id;
    uint16_t tcp_port;
    uint16_t udp_port;
    uint32_t local_ip;  // network byte order
    const char *version;
    const char *os_version;
    uint32_t nat_type;
    uint32_t reserved9;
    uint32_t reserved10;
    uint32_t capability;
    uint32_t client_type;  // always 105
    const char *host_name;
    const char *store_dir;
    uint64_t store_quota;
    uint64_t store_used;
    uint32_t sn_ip;  // network byte order
    uint16_t sn_port;
    uint32_t deploy_speed_limit;  // (u32)-1: unlimited
    uint32_t upload_speed_limit;
    uint64_t total_sent_bytes;
    uint64_t total_upload_valid_bytes;
    uint8_t has_upnp;
    uint32_t upnp_tcp_port;
    uint32_t upnp_udp_port;
} client_info_record;

// get_client_info_resp (6) and report_client_info (29).
typedef struct mgr_client_info {
    uint16_t id;
    uint8_t zeph_id[MGR_ZEPH_ID_SIZE];
    client_info_record info;
    const char *user_id;
} mgr_client_info;

typedef struct mgr_config_item {
    char *section;
    char *key;
    char *value;
} mgr_config_item;

typedef struct mgr_dispatch_config {
    uint16_t id;
    mgr_bytes zeph_id;
    mgr_array items;  // mgr_config_item
} mgr_dispatch_config;

typedef struct mgr_index_info_resp {
    uint16_t id;
    uint8_t zeph_id[MGR_ZEPH_ID_SIZE];
    uint32_t index_size;
    uint32_t index_mtime;
    const char *user_id;
} mgr_index_info_resp;

typedef struct mgr_disk_info_resp {
    uint16_t id;
    uint8_t zeph_id[MGR_ZEPH_ID_SIZE];
    uint64_t store_quota;
    uint64_t store_free;
    uint64_t disk_free;
    const char *user_id;
} mgr_disk_info_resp;

typedef struct mgr_gcidlist_resp {
    uint16_t id;
    uint8_t zeph_id[MGR_ZEPH_ID_SIZE];
    mgr_array gcids;  // uint8_t[20] each
    const char *user_id;
} mgr_gcidlist_resp;

typedef struct mgr_rc_info {
    uint16_t id;
    mgr_bytes zeph_id;
    uint8_t gcid[MGR_CID_SIZE];
    uint32_t gcid_len;  // as sent; must follow gcid
} mgr_rc_info;

typedef struct mgr_range {
    uint64_t offset;
    uint64_t length;
} mgr_range;

typedef struct mgr_rc_info_resp {
    uint16_t id;
    uint8_t zeph_id[MGR_ZEPH_ID_SIZE];
    uint8_t gcid[MGR_CID_SIZE];
    mgr_array ranges;  // mgr_range
    const char *user_id;
} mgr_rc_info_resp;

typedef struct mgr_delete_rc {
    uint16_t id;
    mgr_bytes zeph_id;
    uint8_t gcid[MGR_CID_SIZE];
    uint32_t gcid_len;  // as sent; must follow gcid
    char *unused;
} mgr_delete_rc;

typedef struct mgr_deploy_task_result {
    uint16_t id;
    uint8_t zeph_id[MGR_ZEPH_ID_SIZE];
    uint64_t job_id;
    uint8_t result;
    const char *user_id;
    mgr_array ranges;  // mgr_range
} mgr_deploy_task_result;

typedef struct mgr_task_file {
    uint8_t gcid[MGR_CID_SIZE];
    uint64_t file_size;
    uint8_t cid[MGR_CID_SIZE];
    uint8_t unused4;
    char *unused5;
} mgr_task_file;

typedef struct mgr_task_block {
    uint64_t offset;
    uint32_t length;
    uint8_t bcid[MGR_CID_SIZE];
    uint32_t bcid_len;  // as sent; must follow bcid
} mgr_task_block;

// A peer whose id is absent is dropped while decoding.
typedef struct mgr_task_peer {
    uint8_t peer_id[MGR_PEER_ID_SIZE];  // first 16 characters, zero-padded
    uint8_t come_from;
    uint32_t capability;
    uint32_t external_ip;  // network byte order
    uint16_t tcp_port;
    uint16_t udp_port;
    uint8_t peer_flag1;
    uint8_t peer_flag2;
    uint32_t unused9;
} mgr_task_peer;

typedef struct mgr_assign_task {
    uint16_t id;
    mgr_bytes zeph_id;
    uint64_t job_id;
    mgr_task_file task_file;
    mgr_array blocks;  // mgr_task_block
    mgr_array peers;   // mgr_task_peer
    mgr_array unused;  // char *
} mgr_assign_task;

typedef struct mgr_assign_task_resp {
    uint16_t id;
    uint8_t zeph_id[MGR_ZEPH_ID_SIZE];
    uint64_t job_id;
    uint8_t result;
    const char *user_id;
} mgr_assign_task_resp;

typedef struct mgr_uploading_info_resp {
    uint16_t id;
    uint8_t zeph_id[MGR_ZEPH_ID_SIZE];
    uint32_t cur_upload_speed;
    uint32_t upload_pipe_count;
    uint64_t total_upload_valid_bytes;
    uint32_t run_time;
    mgr_array pipe_ids;  // uint64_t
    const char *user_id;
} mgr_uploading_info_resp;

typedef struct mgr_upload_item {
    uint64_t p2p_id;
    char *text2;
    uint64_t value3;
    uint8_t value4;
    uint32_t value5;
    uint16_t value6;
    uint16_t value7;
    uint8_t gcid[MGR_CID_SIZE];
    uint64_t value9;
    mgr_bytes bytes10;
} mgr_upload_item;

typedef struct mgr_report_upload {
    uint16_t id;
    uint8_t zeph_id[MGR_ZEPH_ID_SIZE];
    mgr_array items;  // mgr_upload_item
    uint64_t uploaded_bytes;
    uint32_t speed_samples;
    uint32_t nonzero_speed_samples;
    const char *user_id;
    uint32_t report_seq;
    uint32_t peak_upload_speed;
    uint32_t handshake_count;
    uint32_t handshake_refused;
    uint32_t too_many_pipes_refused;
} mgr_report_upload;

typedef struct mgr_get_gateway_resp {
    uint16_t id;
    char *gateway_host;
    uint16_t gateway_port;
    mgr_bytes zeph_id;
} mgr_get_gateway_resp;

typedef struct mgr_index_hash_resp {
    uint16_t id;
    uint8_t zeph_id[MGR_ZEPH_ID_SIZE];
    uint32_t index_crc;
    const char *user_id;
} mgr_index_hash_resp;

typedef struct mgr_control_client {
    uint16_t id;
    mgr_bytes zeph_id;
    uint8_t command;
    char *unused;
} mgr_control_client;

typedef struct mgr_client_extra_cmd {
    uint16_t id;
    mgr_bytes zeph_id;
    uint32_t command;
} mgr_client_extra_cmd;

typedef struct mgr_running_info {
    uint32_t cur_upload_valid_speed;
    uint32_t max_upload_speed;
    uint32_t deploy_cur_valid_speed;
    uint8_t upload_switch;
} mgr_running_info;

typedef struct mgr_report_running_info {
    uint16_t id;
    uint8_t zeph_id[MGR_ZEPH_ID_SIZE];
    mgr_running_info running_info;
} mgr_report_running_info;

typedef struct mgr_monitor_info_resp {
    uint16_t id;
    const char *user_id;
    uint8_t zeph_id[MGR_ZEPH_ID_SIZE];
    const char *client_info_json;
} mgr_monitor_info_resp;

typedef struct mgr_assign_url_task {
    uint16_t id;
    mgr_bytes zeph_id;
    uint64_t job_id;
    mgr_task_file task_file;
    mgr_array blocks;  // mgr_task_block
    mgr_array urls;    // char *
    mgr_array unused;  // char *
} mgr_assign_url_task;

typedef struct mgr_start_speed_test {
    uint16_t id;
    mgr_bytes zeph_id;
    uint64_t job_id;
    mgr_bytes unused3;
    char *test_spec;
    uint32_t value5;
    uint32_t value6;
    uint8_t value7;
} mgr_start_speed_test;

typedef struct mgr_speed_test_resp {
    uint16_t id;
    uint8_t zeph_id[MGR_ZEPH_ID_SIZE];
    const char *user_id;
    uint64_t job_id;
    uint8_t result;
} mgr_speed_test_resp;

typedef struct mgr_speed_test_result {
    uint16_t id;
    uint8_t zeph_id[MGR_ZEPH_ID_SIZE];
    const char *user_id;
    uint64_t job_id;
    uint8_t result;
    const char *report;
} mgr_speed_test_result;

// The descriptor of message id; -1 for an id outside the catalogue.
int mgr_msg_find(uint32_t id, const mgr_msg_desc **out);
// The same, NULL for an id outside the catalogue.
const mgr_msg_desc *mgr_msg_desc_of(uint32_t id);
// Every message of the catalogue, in id order.
int mgr_msg_all(const mgr_msg_desc *const **out, uint32_t *count);

// Body: command id, then the fields.
int mgr_msg_encode_body(mgr_buffer *b, const mgr_msg_desc *desc, const void *rec);
// Fails unless the body's command id is the descriptor's; on failure the
// record holds nothing.
int mgr_msg_decode_body(const uint8_t *body, uint32_t n, const mgr_msg_desc *desc, void *rec);
int mgr_msg_free(const mgr_msg_desc *desc, void *rec);

// Status-dump label of a message counter; -1 for ids without one.
int mgr_counter_label(uint32_t id, const char **label);
// The labels in their dump order.
typedef struct mgr_counter_label_entry {
    uint16_t id;
    const char *label;
} mgr_counter_label_entry;
int mgr_counter_labels(const mgr_counter_label_entry **out, uint32_t *count);
