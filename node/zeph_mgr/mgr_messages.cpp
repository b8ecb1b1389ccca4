/*
 * Describes every manager message as constant tables and turns records into bodies and back
 * through the generic codec. A record descriptor gives the record's size and its ordered fields;
 * each field gives a wire tag, a type, flags, a byte offset into the record and, for fixed, nested
 * or array fields, an element descriptor, so mgr_record_encode, mgr_record_decode and
 * mgr_record_free can walk any record without message-specific code. The message table joins each
 * command id to its plain flag, direction, initial output capacity and record. Lookup scans that
 * table; body encoding and decoding bracket the record with its command id.
 */
#include "zeph_mgr/mgr_messages.h"

#include <cstddef>
#include <cstring>

// Every field built this way has no flags; the few that need MGR_F_KEEP_LEN or MGR_F_REQUIRED are
// written as brace literals with the same five members in the same order.
#define FIELD(tag, type, rec, member, elem) \
    { tag, type, 0, (uint32_t)offsetof(rec, member), elem }
// Element count of a true array, fixed at compile time; given a pointer it would yield a wrong
// count, so it is applied only to the tables defined here.
#define COUNT(a) (uint32_t)(sizeof(a) / sizeof((a)[0]))
// The size comes from sizeof and the field count from the table itself, so adding a row needs no
// count to be updated; mgr_msg_decode_body uses this size to clear the whole record.
#define RECORD_DESC(name, rec, fields) \
    static const mgr_elem_desc name = {MGR_T_RECORD, sizeof(rec), fields, COUNT(fields)}

// Leaf descriptors for fixed arrays: the size is the byte count of the array in the record, here
// 12 bytes of zeph id, 10 of metakey and 20 of cid; they carry no subfields.
static const mgr_elem_desc k_fixed_zeph_id = {MGR_T_FIXED, MGR_ZEPH_ID_SIZE, nullptr, 0};
static const mgr_elem_desc k_fixed_metakey = {MGR_T_FIXED, MGR_METAKEY_SIZE, nullptr, 0};
static const mgr_elem_desc k_fixed_cid = {MGR_T_FIXED, MGR_CID_SIZE, nullptr, 0};
// Fixed-size text: up to 16 characters held in a zero-padded byte array of the task peer record
// rather than in an allocated string.
static const mgr_elem_desc k_peer_id = {MGR_T_FIXED_TEXT, MGR_PEER_ID_SIZE, nullptr, 0};
// Element types for arrays of scalars and strings; the size is that of the element as held in
// memory, 8 bytes for a u64 and one pointer for a string.
static const mgr_elem_desc k_u64_elem = {MGR_T_U64, sizeof(uint64_t), nullptr, 0};
static const mgr_elem_desc k_string_elem = {MGR_T_STRING, sizeof(char *), nullptr, 0};

// Records inside messages.

static const mgr_field_desc k_client_info_fields[] = {
    FIELD(1, MGR_T_STRING, client_info_record, peerid, nullptr),
    FIELD(2, MGR_T_U32, client_info_record, product_id, nullptr),
    FIELD(3, MGR_T_U16, client_info_record, tcp_port, nullptr),
    FIELD(4, MGR_T_U16, client_info_record, udp_port, nullptr),
    FIELD(5, MGR_T_IPV4, client_info_record, local_ip, nullptr),
    FIELD(6, MGR_T_STRING, client_info_record, version, nullptr),
    FIELD(7, MGR_T_STRING, client_info_record, os_version, nullptr),
    FIELD(8, MGR_T_U32, client_info_record, nat_type, nullptr),
    FIELD(9, MGR_T_U32, client_info_record, reserved9, nullptr),
    FIELD(10, MGR_T_U32, client_info_record, reserved10, nullptr),
    FIELD(11, MGR_T_U32, client_info_record, capability, nullptr),
    FIELD(12, MGR_T_U32, client_info_record, client_type, nullptr),
    FIELD(13, MGR_T_STRING, client_info_record, host_name, nullptr),
    FIELD(14, MGR_T_STRING, client_info_record, store_dir, nullptr),
    FIELD(15, MGR_T_U64, client_info_record, store_quota, nullptr),
    FIELD(16, MGR_T_U64, client_info_record, store_used, nullptr),
    FIELD(17, MGR_T_IPV4, client_info_record, sn_ip, nullptr),
    FIELD(18, MGR_T_U16, client_info_record, sn_port, nullptr),
    FIELD(19, MGR_T_U32, client_info_record, deploy_speed_limit, nullptr),
    FIELD(20, MGR_T_U32, client_info_record, upload_speed_limit, nullptr),
    FIELD(21, MGR_T_U64, client_info_record, total_sent_bytes, nullptr),
    FIELD(22, MGR_T_U64, client_info_record, total_upload_valid_bytes, nullptr),
    FIELD(23, MGR_T_U8, client_info_record, has_upnp, nullptr),
    FIELD(24, MGR_T_U32, client_info_record, upnp_tcp_port, nullptr),
    FIELD(25, MGR_T_U32, client_info_record, upnp_udp_port, nullptr),
};
// Nested record for client_info_record, which has no leading id: it is embedded as tag 2 of the
// client info message shared by command ids 6 and 29.
RECORD_DESC(k_client_info, client_info_record, k_client_info_fields);

// Has no id field: it is only reached through the items array of dispatch config (command 7).
static const mgr_field_desc k_config_item_fields[] = {
    FIELD(1, MGR_T_STRING, mgr_config_item, section, nullptr),
    FIELD(2, MGR_T_STRING, mgr_config_item, key, nullptr),
    FIELD(3, MGR_T_STRING, mgr_config_item, value, nullptr),
};
RECORD_DESC(k_config_item, mgr_config_item, k_config_item_fields);

// Range pair used as the array element of both rc info response (15) and deploy task result (17).
static const mgr_field_desc k_range_fields[] = {
    FIELD(1, MGR_T_U64, mgr_range, offset, nullptr),
    FIELD(2, MGR_T_U64, mgr_range, length, nullptr),
};
RECORD_DESC(k_range, mgr_range, k_range_fields);

// Reused as tag 3 of both assign task (18) and assign URL task (44).
static const mgr_field_desc k_task_file_fields[] = {
    FIELD(1, MGR_T_FIXED, mgr_task_file, gcid, &k_fixed_cid),
    FIELD(2, MGR_T_U64, mgr_task_file, file_size, nullptr),
    FIELD(3, MGR_T_FIXED, mgr_task_file, cid, &k_fixed_cid),
    FIELD(4, MGR_T_U8, mgr_task_file, unused4, nullptr),
    FIELD(5, MGR_T_STRING, mgr_task_file, unused5, nullptr),
};
RECORD_DESC(k_task_file, mgr_task_file, k_task_file_fields);

// Block element of both assign messages; tag 3 keeps the sent bcid length, since a received bcid
// need not be exactly 20 bytes.
static const mgr_field_desc k_task_block_fields[] = {
    FIELD(1, MGR_T_U64, mgr_task_block, offset, nullptr),
    FIELD(2, MGR_T_U32, mgr_task_block, length, nullptr),
    {3, MGR_T_FIXED, MGR_F_KEEP_LEN, (uint32_t)offsetof(mgr_task_block, bcid), &k_fixed_cid},
};
// MGR_F_KEEP_LEN gives no offset for the length, so the layout itself must put bcid_len right
// after the 20-byte bcid; this check fails the build if the struct is reordered or padded in
// between.
static_assert(offsetof(mgr_task_block, bcid_len) == offsetof(mgr_task_block, bcid) + MGR_CID_SIZE,
              "the sent length follows the bcid");
RECORD_DESC(k_task_block, mgr_task_block, k_task_block_fields);

// MGR_F_REQUIRED on tag 1 goes with the rule that a peer sent without an id is dropped while
// decoding.
static const mgr_field_desc k_task_peer_fields[] = {
    {1, MGR_T_FIXED_TEXT, MGR_F_REQUIRED, (uint32_t)offsetof(mgr_task_peer, peer_id), &k_peer_id},
    FIELD(2, MGR_T_U8, mgr_task_peer, come_from, nullptr),
    FIELD(3, MGR_T_U32, mgr_task_peer, capability, nullptr),
    FIELD(4, MGR_T_IPV4, mgr_task_peer, external_ip, nullptr),
    FIELD(5, MGR_T_U16, mgr_task_peer, tcp_port, nullptr),
    FIELD(6, MGR_T_U16, mgr_task_peer, udp_port, nullptr),
    FIELD(7, MGR_T_U8, mgr_task_peer, peer_flag1, nullptr),
    FIELD(8, MGR_T_U8, mgr_task_peer, peer_flag2, nullptr),
    FIELD(9, MGR_T_U32, mgr_task_peer, unused9, nullptr),
};
RECORD_DESC(k_task_peer, mgr_task_peer, k_task_peer_fields);

// Element of report upload's items array (command 26); text2 and bytes10 are its only
// variable-length members.
static const mgr_field_desc k_upload_item_fields[] = {
    FIELD(1, MGR_T_U64, mgr_upload_item, p2p_id, nullptr),
    FIELD(2, MGR_T_STRING, mgr_upload_item, text2, nullptr),
    FIELD(3, MGR_T_U64, mgr_upload_item, value3, nullptr),
    FIELD(4, MGR_T_U8, mgr_upload_item, value4, nullptr),
    FIELD(5, MGR_T_U32, mgr_upload_item, value5, nullptr),
    FIELD(6, MGR_T_U16, mgr_upload_item, value6, nullptr),
    FIELD(7, MGR_T_U16, mgr_upload_item, value7, nullptr),
    FIELD(8, MGR_T_FIXED, mgr_upload_item, gcid, &k_fixed_cid),
    FIELD(9, MGR_T_U64, mgr_upload_item, value9, nullptr),
    FIELD(10, MGR_T_BYTES, mgr_upload_item, bytes10, nullptr),
};
RECORD_DESC(k_upload_item, mgr_upload_item, k_upload_item_fields);

// Nested as tag 2 of report running info (36); it holds no id or zeph id of its own.
static const mgr_field_desc k_running_info_fields[] = {
    FIELD(1, MGR_T_U32, mgr_running_info, cur_upload_valid_speed, nullptr),
    FIELD(2, MGR_T_U32, mgr_running_info, max_upload_speed, nullptr),
    FIELD(3, MGR_T_U32, mgr_running_info, deploy_cur_valid_speed, nullptr),
    FIELD(4, MGR_T_U8, mgr_running_info, upload_switch, nullptr),
};
RECORD_DESC(k_running_info, mgr_running_info, k_running_info_fields);

// Messages.

static const mgr_elem_desc k_id_only = {MGR_T_RECORD, sizeof(mgr_msg_id_only), nullptr, 0};

// Login is marked plain in the message table, so it is framed without encryption; its zeph id and
// metakey are fixed arrays of 12 and 10 bytes in the record.
static const mgr_field_desc k_login_fields[] = {
    FIELD(1, MGR_T_FIXED, mgr_login, zeph_id, &k_fixed_zeph_id),
    FIELD(2, MGR_T_STRING, mgr_login, user_id, nullptr),
    FIELD(3, MGR_T_FIXED, mgr_login, metakey, &k_fixed_metakey),
    FIELD(4, MGR_T_U32, mgr_login, product_id, nullptr),
    FIELD(5, MGR_T_U32, mgr_login, reserved, nullptr),
    FIELD(6, MGR_T_STRING, mgr_login, version, nullptr),
};
RECORD_DESC(k_login, mgr_login, k_login_fields);

static const mgr_field_desc k_login_resp_fields[] = {
    FIELD(1, MGR_T_BYTES, mgr_login_resp, zeph_id, nullptr),
    FIELD(2, MGR_T_U64, mgr_login_resp, login_key, nullptr),
    FIELD(3, MGR_T_U8, mgr_login_resp, start_flag, nullptr),
    FIELD(4, MGR_T_U16, mgr_login_resp, result, nullptr),
    FIELD(5, MGR_T_BYTES, mgr_login_resp, storage_key, nullptr),
    FIELD(6, MGR_T_U32, mgr_login_resp, unused, nullptr),
};
RECORD_DESC(k_login_resp, mgr_login_resp, k_login_resp_fields);

// Shared by ping (3, encrypted) and get gateway (27, plain): the same two fields under two command
// ids, told apart only by the id written first in the body.
static const mgr_field_desc k_ping_fields[] = {
    FIELD(1, MGR_T_FIXED, mgr_ping, zeph_id, &k_fixed_zeph_id),
    FIELD(2, MGR_T_STRING, mgr_ping, user_id, nullptr),
};
RECORD_DESC(k_ping, mgr_ping, k_ping_fields);

// Used for both get client info response (6) and report client info (29); tag 2 nests the whole
// client info record.
static const mgr_field_desc k_client_info_msg_fields[] = {
    FIELD(1, MGR_T_FIXED, mgr_client_info, zeph_id, &k_fixed_zeph_id),
    FIELD(2, MGR_T_RECORD, mgr_client_info, info, &k_client_info),
    FIELD(3, MGR_T_STRING, mgr_client_info, user_id, nullptr),
};
RECORD_DESC(k_client_info_msg, mgr_client_info, k_client_info_msg_fields);

// Tag 2 repeats config item records into the items array.
static const mgr_field_desc k_dispatch_config_fields[] = {
    FIELD(1, MGR_T_BYTES, mgr_dispatch_config, zeph_id, nullptr),
    FIELD(2, MGR_T_ARRAY, mgr_dispatch_config, items, &k_config_item),
};
RECORD_DESC(k_dispatch_config, mgr_dispatch_config, k_dispatch_config_fields);

static const mgr_field_desc k_index_info_resp_fields[] = {
    FIELD(1, MGR_T_FIXED, mgr_index_info_resp, zeph_id, &k_fixed_zeph_id),
    FIELD(2, MGR_T_U32, mgr_index_info_resp, index_size, nullptr),
    FIELD(3, MGR_T_U32, mgr_index_info_resp, index_mtime, nullptr),
    FIELD(4, MGR_T_STRING, mgr_index_info_resp, user_id, nullptr),
};
RECORD_DESC(k_index_info_resp, mgr_index_info_resp, k_index_info_resp_fields);

static const mgr_field_desc k_disk_info_resp_fields[] = {
    FIELD(1, MGR_T_FIXED, mgr_disk_info_resp, zeph_id, &k_fixed_zeph_id),
    FIELD(2, MGR_T_U64, mgr_disk_info_resp, store_quota, nullptr),
    FIELD(3, MGR_T_U64, mgr_disk_info_resp, store_free, nullptr),
    FIELD(4, MGR_T_U64, mgr_disk_info_resp, disk_free, nullptr),
    FIELD(5, MGR_T_STRING, mgr_disk_info_resp, user_id, nullptr),
};
RECORD_DESC(k_disk_info_resp, mgr_disk_info_resp, k_disk_info_resp_fields);

// gcids is an array whose elements are bare 20-byte arrays described by k_fixed_cid, not records.
static const mgr_field_desc k_gcidlist_resp_fields[] = {
    FIELD(1, MGR_T_FIXED, mgr_gcidlist_resp, zeph_id, &k_fixed_zeph_id),
    FIELD(2, MGR_T_ARRAY, mgr_gcidlist_resp, gcids, &k_fixed_cid),
    FIELD(3, MGR_T_STRING, mgr_gcidlist_resp, user_id, nullptr),
};
RECORD_DESC(k_gcidlist_resp, mgr_gcidlist_resp, k_gcidlist_resp_fields);

// Request for one resource's info: the gcid keeps its sent length in gcid_len, placed by the
// static_assert below.
static const mgr_field_desc k_rc_info_fields[] = {
    FIELD(1, MGR_T_BYTES, mgr_rc_info, zeph_id, nullptr),
    {2, MGR_T_FIXED, MGR_F_KEEP_LEN, (uint32_t)offsetof(mgr_rc_info, gcid), &k_fixed_cid},
};
// Same layout rule as the task block: the sent length must sit directly after the 20-byte gcid.
static_assert(offsetof(mgr_rc_info, gcid_len) == offsetof(mgr_rc_info, gcid) + MGR_CID_SIZE,
              "the sent length follows the gcid");
RECORD_DESC(k_rc_info, mgr_rc_info, k_rc_info_fields);

// Sent to the server: gcid here is a plain 20-byte array with no kept length, and ranges is an
// array of offset and length pairs.
static const mgr_field_desc k_rc_info_resp_fields[] = {
    FIELD(1, MGR_T_FIXED, mgr_rc_info_resp, zeph_id, &k_fixed_zeph_id),
    FIELD(2, MGR_T_FIXED, mgr_rc_info_resp, gcid, &k_fixed_cid),
    FIELD(3, MGR_T_ARRAY, mgr_rc_info_resp, ranges, &k_range),
    FIELD(4, MGR_T_STRING, mgr_rc_info_resp, user_id, nullptr),
};
RECORD_DESC(k_rc_info_resp, mgr_rc_info_resp, k_rc_info_resp_fields);

static const mgr_field_desc k_delete_rc_fields[] = {
    FIELD(1, MGR_T_BYTES, mgr_delete_rc, zeph_id, nullptr),
    {2, MGR_T_FIXED, MGR_F_KEEP_LEN, (uint32_t)offsetof(mgr_delete_rc, gcid), &k_fixed_cid},
    FIELD(3, MGR_T_STRING, mgr_delete_rc, unused, nullptr),
};
// Same layout rule again, for the gcid of delete rc (16).
static_assert(offsetof(mgr_delete_rc, gcid_len) == offsetof(mgr_delete_rc, gcid) + MGR_CID_SIZE,
              "the sent length follows the gcid");
RECORD_DESC(k_delete_rc, mgr_delete_rc, k_delete_rc_fields);

// Ranges come after user_id here, as tag 5, unlike the rc info response where they precede
// user_id.
static const mgr_field_desc k_deploy_task_result_fields[] = {
    FIELD(1, MGR_T_FIXED, mgr_deploy_task_result, zeph_id, &k_fixed_zeph_id),
    FIELD(2, MGR_T_U64, mgr_deploy_task_result, job_id, nullptr),
    FIELD(3, MGR_T_U8, mgr_deploy_task_result, result, nullptr),
    FIELD(4, MGR_T_STRING, mgr_deploy_task_result, user_id, nullptr),
    FIELD(5, MGR_T_ARRAY, mgr_deploy_task_result, ranges, &k_range),
};
RECORD_DESC(k_deploy_task_result, mgr_deploy_task_result, k_deploy_task_result_fields);

// Peers go through k_task_peer, so a peer lacking tag 1 does not appear in the peers array.
static const mgr_field_desc k_assign_task_fields[] = {
    FIELD(1, MGR_T_BYTES, mgr_assign_task, zeph_id, nullptr),
    FIELD(2, MGR_T_U64, mgr_assign_task, job_id, nullptr),
    FIELD(3, MGR_T_RECORD, mgr_assign_task, task_file, &k_task_file),
    FIELD(4, MGR_T_ARRAY, mgr_assign_task, blocks, &k_task_block),
    FIELD(5, MGR_T_ARRAY, mgr_assign_task, peers, &k_task_peer),
    FIELD(6, MGR_T_ARRAY, mgr_assign_task, unused, &k_string_elem),
};
RECORD_DESC(k_assign_task, mgr_assign_task, k_assign_task_fields);

static const mgr_field_desc k_assign_task_resp_fields[] = {
    FIELD(1, MGR_T_FIXED, mgr_assign_task_resp, zeph_id, &k_fixed_zeph_id),
    FIELD(2, MGR_T_U64, mgr_assign_task_resp, job_id, nullptr),
    FIELD(3, MGR_T_U8, mgr_assign_task_resp, result, nullptr),
    FIELD(4, MGR_T_STRING, mgr_assign_task_resp, user_id, nullptr),
};
RECORD_DESC(k_assign_task_resp, mgr_assign_task_resp, k_assign_task_resp_fields);

// pipe_ids is an array of plain u64 values through k_u64_elem; nothing in this table ties
// upload_pipe_count to that array's length.
static const mgr_field_desc k_uploading_info_resp_fields[] = {
    FIELD(1, MGR_T_FIXED, mgr_uploading_info_resp, zeph_id, &k_fixed_zeph_id),
    FIELD(2, MGR_T_U32, mgr_uploading_info_resp, cur_upload_speed, nullptr),
    FIELD(3, MGR_T_U32, mgr_uploading_info_resp, upload_pipe_count, nullptr),
    FIELD(4, MGR_T_U64, mgr_uploading_info_resp, total_upload_valid_bytes, nullptr),
    FIELD(5, MGR_T_U32, mgr_uploading_info_resp, run_time, nullptr),
    FIELD(6, MGR_T_ARRAY, mgr_uploading_info_resp, pipe_ids, &k_u64_elem),
    FIELD(7, MGR_T_STRING, mgr_uploading_info_resp, user_id, nullptr),
};
RECORD_DESC(k_uploading_info_resp, mgr_uploading_info_resp, k_uploading_info_resp_fields);

// Tag 7 is not part of this message.
static const mgr_field_desc k_report_upload_fields[] = {
    FIELD(1, MGR_T_FIXED, mgr_report_upload, zeph_id, &k_fixed_zeph_id),
    FIELD(2, MGR_T_ARRAY, mgr_report_upload, items, &k_upload_item),
    FIELD(3, MGR_T_U64, mgr_report_upload, uploaded_bytes, nullptr),
    FIELD(4, MGR_T_U32, mgr_report_upload, speed_samples, nullptr),
    FIELD(5, MGR_T_U32, mgr_report_upload, nonzero_speed_samples, nullptr),
    FIELD(6, MGR_T_STRING, mgr_report_upload, user_id, nullptr),
    FIELD(8, MGR_T_U32, mgr_report_upload, report_seq, nullptr),
    FIELD(9, MGR_T_U32, mgr_report_upload, peak_upload_speed, nullptr),
    FIELD(10, MGR_T_U32, mgr_report_upload, handshake_count, nullptr),
    FIELD(11, MGR_T_U32, mgr_report_upload, handshake_refused, nullptr),
    FIELD(12, MGR_T_U32, mgr_report_upload, too_many_pipes_refused, nullptr),
};
RECORD_DESC(k_report_upload, mgr_report_upload, k_report_upload_fields);

// Reply to the plain get gateway request and itself plain; here zeph id comes last and the host is
// a string held in a char *.
static const mgr_field_desc k_get_gateway_resp_fields[] = {
    FIELD(1, MGR_T_STRING, mgr_get_gateway_resp, gateway_host, nullptr),
    FIELD(2, MGR_T_U16, mgr_get_gateway_resp, gateway_port, nullptr),
    FIELD(3, MGR_T_BYTES, mgr_get_gateway_resp, zeph_id, nullptr),
};
RECORD_DESC(k_get_gateway_resp, mgr_get_gateway_resp, k_get_gateway_resp_fields);

static const mgr_field_desc k_index_hash_resp_fields[] = {
    FIELD(1, MGR_T_FIXED, mgr_index_hash_resp, zeph_id, &k_fixed_zeph_id),
    FIELD(2, MGR_T_U32, mgr_index_hash_resp, index_crc, nullptr),
    FIELD(3, MGR_T_STRING, mgr_index_hash_resp, user_id, nullptr),
};
RECORD_DESC(k_index_hash_resp, mgr_index_hash_resp, k_index_hash_resp_fields);

// command is one byte here but four bytes in the client extra command below.
static const mgr_field_desc k_control_client_fields[] = {
    FIELD(1, MGR_T_BYTES, mgr_control_client, zeph_id, nullptr),
    FIELD(2, MGR_T_U8, mgr_control_client, command, nullptr),
    FIELD(3, MGR_T_STRING, mgr_control_client, unused, nullptr),
};
RECORD_DESC(k_control_client, mgr_control_client, k_control_client_fields);

static const mgr_field_desc k_client_extra_cmd_fields[] = {
    FIELD(1, MGR_T_BYTES, mgr_client_extra_cmd, zeph_id, nullptr),
    FIELD(2, MGR_T_U32, mgr_client_extra_cmd, command, nullptr),
};
RECORD_DESC(k_client_extra_cmd, mgr_client_extra_cmd, k_client_extra_cmd_fields);

// The one client message without user_id.
static const mgr_field_desc k_report_running_info_fields[] = {
    FIELD(1, MGR_T_FIXED, mgr_report_running_info, zeph_id, &k_fixed_zeph_id),
    FIELD(2, MGR_T_RECORD, mgr_report_running_info, running_info, &k_running_info),
};
RECORD_DESC(k_report_running_info, mgr_report_running_info, k_report_running_info_fields);

// user_id comes first here.
static const mgr_field_desc k_monitor_info_resp_fields[] = {
    FIELD(1, MGR_T_STRING, mgr_monitor_info_resp, user_id, nullptr),
    FIELD(2, MGR_T_FIXED, mgr_monitor_info_resp, zeph_id, &k_fixed_zeph_id),
    FIELD(3, MGR_T_STRING, mgr_monitor_info_resp, client_info_json, nullptr),
};
// This response has the largest initial output capacity in the message table, 1024 bytes.
RECORD_DESC(k_monitor_info_resp, mgr_monitor_info_resp, k_monitor_info_resp_fields);

// Same shape as assign task up to tag 4; tag 5 carries URL strings in place of peers.
static const mgr_field_desc k_assign_url_task_fields[] = {
    FIELD(1, MGR_T_BYTES, mgr_assign_url_task, zeph_id, nullptr),
    FIELD(2, MGR_T_U64, mgr_assign_url_task, job_id, nullptr),
    FIELD(3, MGR_T_RECORD, mgr_assign_url_task, task_file, &k_task_file),
    FIELD(4, MGR_T_ARRAY, mgr_assign_url_task, blocks, &k_task_block),
    FIELD(5, MGR_T_ARRAY, mgr_assign_url_task, urls, &k_string_elem),
    FIELD(6, MGR_T_ARRAY, mgr_assign_url_task, unused, &k_string_elem),
};
RECORD_DESC(k_assign_url_task, mgr_assign_url_task, k_assign_url_task_fields);

static const mgr_field_desc k_start_speed_test_fields[] = {
    FIELD(1, MGR_T_BYTES, mgr_start_speed_test, zeph_id, nullptr),
    FIELD(2, MGR_T_U64, mgr_start_speed_test, job_id, nullptr),
    FIELD(3, MGR_T_BYTES, mgr_start_speed_test, unused3, nullptr),
    FIELD(4, MGR_T_STRING, mgr_start_speed_test, test_spec, nullptr),
    FIELD(5, MGR_T_U32, mgr_start_speed_test, value5, nullptr),
    FIELD(6, MGR_T_U32, mgr_start_speed_test, value6, nullptr),
    FIELD(7, MGR_T_U8, mgr_start_speed_test, value7, nullptr),
};
RECORD_DESC(k_start_speed_test, mgr_start_speed_test, k_start_speed_test_fields);

// In both speed-test messages user_id is tag 2 and job_id tag 3.
static const mgr_field_desc k_speed_test_resp_fields[] = {
    FIELD(1, MGR_T_FIXED, mgr_speed_test_resp, zeph_id, &k_fixed_zeph_id),
    FIELD(2, MGR_T_STRING, mgr_speed_test_resp, user_id, nullptr),
    FIELD(3, MGR_T_U64, mgr_speed_test_resp, job_id, nullptr),
    FIELD(4, MGR_T_U8, mgr_speed_test_resp, result, nullptr),
};
RECORD_DESC(k_speed_test_resp, mgr_speed_test_resp, k_speed_test_resp_fields);

// Extends the speed test response layout with tag 5, the report string, keeping tags 1 to 4
// identical.
static const mgr_field_desc k_speed_test_result_fields[] = {
    FIELD(1, MGR_T_FIXED, mgr_speed_test_result, zeph_id, &k_fixed_zeph_id),
    FIELD(2, MGR_T_STRING, mgr_speed_test_result, user_id, nullptr),
    FIELD(3, MGR_T_U64, mgr_speed_test_result, job_id, nullptr),
    FIELD(4, MGR_T_U8, mgr_speed_test_result, result, nullptr),
    FIELD(5, MGR_T_STRING, mgr_speed_test_result, report, nullptr),
};
RECORD_DESC(k_speed_test_result, mgr_speed_test_result, k_speed_test_result_fields);

// {id, plain, to_server, output capacity, record}
static const mgr_msg_desc k_messages[] = {
    {MGR_MSG_LOGIN, 1, 1, 256, &k_login},
    {MGR_MSG_LOGIN_RESP, 1, 0, 128, &k_login_resp},
    {MGR_MSG_PING, 0, 1, 64, &k_ping},
    {MGR_MSG_PING_RESP, 0, 0, 64, &k_id_only},
    {MGR_MSG_GET_CLIENT_INFO, 0, 0, 64, &k_id_only},
    {MGR_MSG_GET_CLIENT_INFO_RESP, 0, 1, 256, &k_client_info_msg},
    {MGR_MSG_DISPATCH_CONFIG, 0, 0, 256, &k_dispatch_config},
    {MGR_MSG_GET_INDEX_INFO, 0, 0, 64, &k_id_only},
    {MGR_MSG_GET_INDEX_INFO_RESP, 0, 1, 128, &k_index_info_resp},
    {MGR_MSG_GET_DISK_INFO, 0, 0, 64, &k_id_only},
    {MGR_MSG_GET_DISK_INFO_RESP, 0, 1, 128, &k_disk_info_resp},
    {MGR_MSG_GET_GCIDLIST, 0, 0, 64, &k_id_only},
    {MGR_MSG_GET_GCIDLIST_RESP, 0, 1, 256, &k_gcidlist_resp},
    {MGR_MSG_GET_RC_INFO, 0, 0, 64, &k_rc_info},
    {MGR_MSG_GET_RC_INFO_RESP, 0, 1, 256, &k_rc_info_resp},
    {MGR_MSG_DELETE_RC, 0, 0, 64, &k_delete_rc},
    {MGR_MSG_DEPLOY_TASK_RESULT, 0, 1, 256, &k_deploy_task_result},
    {MGR_MSG_ASSIGN_TASK, 0, 0, 256, &k_assign_task},
    {MGR_MSG_ASSIGN_TASK_RESP, 0, 1, 128, &k_assign_task_resp},
    {MGR_MSG_GET_UPLOADING_INFO, 0, 0, 64, &k_id_only},
    {MGR_MSG_GET_UPLOADING_INFO_RESP, 0, 1, 256, &k_uploading_info_resp},
    {MGR_MSG_REPORT_UPLOAD, 0, 1, 256, &k_report_upload},
    {MGR_MSG_GET_GATEWAY, 1, 1, 128, &k_ping},
    {MGR_MSG_GET_GATEWAY_RESP, 1, 0, 128, &k_get_gateway_resp},
    {MGR_MSG_REPORT_CLIENT_INFO, 0, 1, 256, &k_client_info_msg},
    {MGR_MSG_GET_INDEX_HASH, 0, 0, 64, &k_id_only},
    {MGR_MSG_GET_INDEX_HASH_RESP, 0, 1, 128, &k_index_hash_resp},
    {MGR_MSG_CONTROL_CLIENT, 0, 0, 64, &k_control_client},
    {MGR_MSG_CLIENT_EXTRA_CMD, 0, 0, 64, &k_client_extra_cmd},
    {MGR_MSG_GET_CLIENT_RUNNING_INFO, 0, 0, 64, &k_id_only},
    {MGR_MSG_REPORT_CLIENT_RUNNING_INFO, 0, 1, 64, &k_report_running_info},
    {MGR_MSG_GET_CLIENT_MONITOR_INFO, 0, 0, 64, &k_id_only},
    {MGR_MSG_GET_CLIENT_MONITOR_INFO_RESP, 0, 1, 1024, &k_monitor_info_resp},
    {MGR_MSG_ASSIGN_URL_TASK, 0, 0, 256, &k_assign_url_task},
    {MGR_MSG_START_SPEED_TEST, 0, 0, 256, &k_start_speed_test},
    {MGR_MSG_START_SPEED_TEST_RESP, 0, 1, 128, &k_speed_test_resp},
    {MGR_MSG_SPEED_TEST_RESULT, 0, 1, 256, &k_speed_test_result},
};

// Pointers into k_messages in the same order, so mgr_msg_all can hand out a list of descriptor
// pointers; a row added to k_messages needs a matching entry here.
static const mgr_msg_desc *const k_message_list[] = {
    &k_messages[0],  &k_messages[1],  &k_messages[2],  &k_messages[3],  &k_messages[4],
    &k_messages[5],  &k_messages[6],  &k_messages[7],  &k_messages[8],  &k_messages[9],
    &k_messages[10], &k_messages[11], &k_messages[12], &k_messages[13], &k_messages[14],
    &k_messages[15], &k_messages[16], &k_messages[17], &k_messages[18], &k_messages[19],
    &k_messages[20], &k_messages[21], &k_messages[22], &k_messages[23], &k_messages[24],
    &k_messages[25], &k_messages[26], &k_messages[27], &k_messages[28], &k_messages[29],
    &k_messages[30], &k_messages[31], &k_messages[32], &k_messages[33], &k_messages[34],
    &k_messages[35], &k_messages[36],
};
// Catches a row added to k_messages without a pointer here; 37 of each as written.
static_assert(COUNT(k_message_list) == COUNT(k_messages), "every message listed");

// Linear scan of the 37 rows; ids are unique, so the first match is the only one. For an id in a
// gap of the numbering, such as 20 or 35, it sets *out to NULL and returns -1. out must not be
// NULL.
int mgr_msg_find(uint32_t id, const mgr_msg_desc **out) {
    for (const mgr_msg_desc &m : k_messages) {
        if (m.id == id) {
            *out = &m;
            return 0;
        }
    }
    *out = nullptr;
    return -1;
}

// Ignores mgr_msg_find's status: desc starts NULL and stays NULL on a miss.
const mgr_msg_desc *mgr_msg_desc_of(uint32_t id) {
    const mgr_msg_desc *desc = nullptr;
    mgr_msg_find(id, &desc);
    return desc;
}

// Hands out the static table itself with a count of 37; the caller must not free it.
int mgr_msg_all(const mgr_msg_desc *const **out, uint32_t *count) {
    *out = k_message_list;
    *count = COUNT(k_message_list);
    return 0;
}

int mgr_msg_encode_body(mgr_buffer *b, const mgr_msg_desc *desc, const void *rec) {
    // Appends after whatever b already holds and remembers that length so a failure part way can
    // be rolled back: if b held 12 bytes and the record encode fails after writing some, len
    // returns to 12 and no part of the body counts.
    uint32_t start = b->len;
    if (mgr_buffer_append_varint(b, desc->id) != 0 ||
        mgr_record_encode(b, desc->record, rec) != 0) {
        b->len = start;
        return -1;
    }
    return 0;
}

int mgr_msg_decode_body(const uint8_t *body, uint32_t n, const mgr_msg_desc *desc, void *rec) {
    // Cleared first, so every failure, including an id mismatch, leaves pointer members NULL and
    // numbers 0 before anything is decoded.
    memset(rec, 0, desc->record->size);
    mgr_reader r;
    uint32_t id = 0;
    mgr_reader_init(&r, body, n);
    // The body must start with the descriptor's own id: decoding a body whose first varint is 4
    // with the ping descriptor (3) fails here before any field is read.
    if (mgr_read_varint(&r, &id) != 0 || id != desc->id) {
        return -1;
    }
    // Every record begins with a u16 id, so it is written at offset 0 through memcpy without
    // treating rec as any particular struct; all catalogue ids, up to 47, fit in 16 bits.
    uint16_t id16 = desc->id;
    memcpy(rec, &id16, sizeof id16);
    // The reader is now past the id, so the record decode starts at the first field.
    return mgr_record_decode(&r, desc->record, rec);
}

// Walks the same record descriptor used to decode, so it reaches nested records and arrays the
// same way.
int mgr_msg_free(const mgr_msg_desc *desc, void *rec) {
    return mgr_record_free(desc->record, rec);
}
