// The manager's own client messages: login, ping, report_client_info and
// report_client_running_info, and the encrypted send every later sender
// goes through.
#include <cstring>

#include "env/global_setting.h"
#include "zeph_client/zc_iface.h"
#include "zeph_mgr/dmgr_internal.h"
#include "zeph_mgr/mgr_errors.h"
#include "zeph_mgr/mgr_frame.h"

enum { USER_ID_SIZE = DMGR_USER_ID_TEXT_SIZE };

// Zeroes the whole buffer and gives the id text only USER_ID_SIZE - 1 bytes, leaving the last byte
// for the terminator.
void dmgr_user_text(char out[DMGR_USER_ID_TEXT_SIZE]) {
    memset(out, 0, USER_ID_SIZE);
    env_get_user_id_str(out, USER_ID_SIZE - 1);
}

// Encodes rec under login_value and queues the bytes on the manager's connection, tagged with the
// message id. An encode failure returns -1 without queuing anything.
static int send_frame(const mgr_msg_desc *desc, const void *rec, uint64_t login_value) {
    mgr_buffer out;
    if (mgr_frame_encode(desc, rec, login_value, &out) != 0) {
        return -1;
    }
    return dmgr_conn_queue(g_dmgr->connection, &out, desc->id);
}

// Every non-plain message goes out under the connection's login key. Plain descriptors, a nonzero
// dmgr_is_connected, a zero key before login and a zeph start flag still at 0 are each refused
// with their own code.
int dmgr_send_encrypted(const mgr_msg_desc *desc, const void *rec) {
    if (desc == nullptr || rec == nullptr || desc->plain || dmgr_is_connected() != 0) {
        return -1;
    }
    dmgr_conn *c = g_dmgr->connection;
    if (c->login_key == 0) {
        return DMGR_ERR_NO_LOGIN_KEY;
    }
    if (g_dmgr_shared.is_zeph_start.load() == 0) {
        return DMGR_ERR_NOT_STARTED;
    }
    return send_frame(desc, rec, c->login_key);
}

// In this file, only the login is sent with login value 0, before any key exists, so it bypasses
// the key and start checks of dmgr_send_encrypted.
int dmgr_send_login(void) {
    if (dmgr_is_connected() != 0) {
        return -1;
    }
    char user[USER_ID_SIZE];
    char version[MGR_VERSION_SIZE];
    mgr_login msg;
    dmgr_user_text(user);
    mgr_login_fill(&msg, g_dmgr->zeph_id, user, (uint32_t)env_get_instance(), version);
    const mgr_msg_desc *desc = mgr_msg_desc_of(MGR_MSG_LOGIN);
    return send_frame(desc, &msg, 0);
}

int dmgr_send_ping(void) {
    if (dmgr_is_connected() != 0) {
        return -1;
    }
    char user[USER_ID_SIZE];
    mgr_ping msg;
    memset(&msg, 0, sizeof msg);
    msg.id = MGR_MSG_PING;
    memcpy(msg.zeph_id, g_dmgr->zeph_id, MGR_ZEPH_ID_SIZE);
    dmgr_user_text(user);
    // user_id points at the stack buffer user, so the message must be sent before this function
    // returns.
    msg.user_id = user;
    const mgr_msg_desc *desc = mgr_msg_desc_of(MGR_MSG_PING);
    return dmgr_send_encrypted(desc, &msg);
}

int dmgr_send_report_client_info(void) {
    return dmgr_send_client_info_as(MGR_MSG_REPORT_CLIENT_INFO);
}

// Builds the same client-info record for the unsolicited report and for the answer to
// get_client_info; only the message id differs.
int dmgr_send_client_info_as(uint16_t id) {
    if (dmgr_is_connected() != 0) {
        return -1;
    }
    char user[USER_ID_SIZE];
    mgr_client_info msg;
    dmgr_client_info_texts texts;
    memset(&msg, 0, sizeof msg);
    msg.id = id;
    memcpy(msg.zeph_id, g_dmgr->zeph_id, MGR_ZEPH_ID_SIZE);
    dmgr_fill_client_info_record(&msg.info, &texts);
    dmgr_user_text(user);
    msg.user_id = user;
    const mgr_msg_desc *desc = mgr_msg_desc_of(id);
    return dmgr_send_encrypted(desc, &msg);
}

int dmgr_send_running_info(void) {
    if (dmgr_is_connected() != 0) {
        return -1;
    }
    mgr_report_running_info msg;
    memset(&msg, 0, sizeof msg);
    msg.id = MGR_MSG_REPORT_CLIENT_RUNNING_INFO;
    memcpy(msg.zeph_id, g_dmgr->zeph_id, MGR_ZEPH_ID_SIZE);
    // The speeds are the ones the upload server and the deploy module
    // publish; the switch is the manager's own.
    msg.running_info.deploy_cur_valid_speed = (uint32_t)g_zc_host.deploy_cur_speed.load();
    msg.running_info.cur_upload_valid_speed = (uint32_t)g_zc_host.upload_cur_speed.load();
    msg.running_info.max_upload_speed = (uint32_t)g_zc_host.upload_max_speed.load();
    msg.running_info.upload_switch = (uint8_t)g_dmgr_shared.upload_switch.load();
    const mgr_msg_desc *desc = mgr_msg_desc_of(MGR_MSG_REPORT_CLIENT_RUNNING_INFO);
    return dmgr_send_encrypted(desc, &msg);
}

// Hands out the key only once logged_in is set. dmgr_server_cmd_handle uses it to decode the
// gateway's frames.
int dmgr_get_login_value(uint64_t *value) {
    if (value == nullptr || dmgr_is_connected() != 0 || !g_dmgr->connection->logged_in) {
        return -1;
    }
    *value = g_dmgr->connection->login_key;
    return 0;
}
