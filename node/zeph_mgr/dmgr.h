// The manager: finds a gateway through the naming server, keeps one TCP
// connection to it, logs in, pings, watches for silence, reconnects with a
// doubling back-off and hands server messages on. Kernel thread only, except
// the getters marked "any thread".
#pragma once

#include <cJSON.h>

#include <cstdint>

#include "zeph_mgr/mgr_login.h"
#include "zeph_mgr/mgr_messages.h"

enum { DMGR_LOGID = 90 };

// Manager states.
enum { DMGR_IDLE = 0, DMGR_CONNECTING = 1, DMGR_LOGGED_IN = 2, DMGR_REFUSED = 3 };

int dmgr_init(void);
// Idempotent.
int dmgr_uninit(void);
// The module start table's row of the manager (start = dmgr_init).
int dmgr_register_module(void);

int dmgr_set_switch(int32_t on);
// 0 when a connection exists and is connected, else -1.
int dmgr_is_connected(void);
// 1 when connected and logged in, else 0.
int dmgr_is_login_ok(void);
int dmgr_report_client_info(void);
int dmgr_set_state(int32_t state, int32_t code);
// Re-reads the settings, all but zeph_id.
int dmgr_reload_settings(void);

// Any thread. -1 without a manager.
int dmgr_get_state(int32_t *state, int32_t *errcode);
// Any thread. Nothing written without a manager or without reconnect_times;
// errcode (optional) gets the oldest kept failure code or 0, counter
// (optional) next_reconnect_time.
int dmgr_get_reconnect_times(int32_t *reconnect_times, int32_t *errcode, int32_t *counter);
// Any thread; the signatures of the node interface's manager entries.
int dmgr_get_upload_switch(int32_t *on);
int dmgr_get_disconnect_time(int32_t *time);
// Any thread: 1 while the service modules run.
int dmgr_get_zeph_start(int32_t *on);
// Any thread: the node id as known now.
int dmgr_get_zeph_id(uint8_t out[MGR_ZEPH_ID_SIZE]);

int dmgr_fill_gateway_info(cJSON *object);

// Texts the client-info record points into.
typedef struct dmgr_client_info_texts {
    char peerid[MGR_PEER_ID_SIZE + 1];
    char version[MGR_VERSION_SIZE];
    char host_name[256];
    char store_dir[1024];
} dmgr_client_info_texts;
int dmgr_fill_client_info_record(client_info_record *rec, dmgr_client_info_texts *texts);

// Senders; each does nothing (-1) unless connected.
int dmgr_send_login(void);
int dmgr_send_ping(void);
int dmgr_send_report_client_info(void);
int dmgr_send_running_info(void);
// Any encrypted client message: 14338 without a login key, 14339 while the
// service modules are not started.
int dmgr_send_encrypted(const mgr_msg_desc *desc, const void *rec);
// The login value of the connection once logged in (for decoding frames).
int dmgr_get_login_value(uint64_t *value);

// Where server messages other than the login response go once the service
// modules run. The frame is borrowed for the call. NULL drops them.
typedef int (*dmgr_cmd_dispatch_fn)(uint32_t id, const uint8_t *frame, uint32_t len);
int dmgr_set_server_cmd_dispatch(dmgr_cmd_dispatch_fn fn);
int dmgr_server_cmd_dispatch(uint32_t id, const uint8_t *frame, uint32_t len);
