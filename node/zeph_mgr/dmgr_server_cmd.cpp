// The gateway's commands other than the job rows: queries answered from the
// node's own figures, the switch and ending the process. Kernel thread.
#include <cstdio>
#include <cstring>

#include "common/mempool.h"
#include "env/global_setting.h"
#include "log/logger.h"
#include "p2p_monitor/p2p_monitor.h"
#include "platform/vx_platform_hooks.h"
#include "upload_manager/upload_manager.h"
#include "zeph_client/zc_iface.h"
#include "zeph_mgr/dmgr_cur_jobs.h"
#include "zeph_mgr/dmgr_internal.h"
#include "zeph_mgr/mgr_frame.h"

enum {
    CONTROL_SWITCH_OFF = 0,
    CONTROL_SWITCH_ON = 1,
    CONTROL_EXIT = 2,
};

static const mgr_msg_desc *desc_of(uint32_t id) {
    const mgr_msg_desc *desc = nullptr;
    mgr_msg_find(id, &desc);
    return desc;
}

static int answer_uploading_info(void) {
    char user[DMGR_USER_ID_TEXT_SIZE];
    mgr_uploading_info_resp msg;
    memset(&msg, 0, sizeof msg);
    int rc = upload_manager_get_uploading_info(&msg);
    if (rc != 0) {
        LOG(4, DMGR_LOGID, "get_uploading_info unanswered: %d", rc);
        return rc;
    }
    msg.id = MGR_MSG_GET_UPLOADING_INFO_RESP;
    memcpy(msg.zeph_id, g_dmgr->zeph_id, MGR_ZEPH_ID_SIZE);
    dmgr_user_text(user);
    msg.user_id = user;
    rc = dmgr_send_encrypted(desc_of(MGR_MSG_GET_UPLOADING_INFO_RESP), &msg);
    vx_free(msg.pipe_ids.items);
    return rc;
}

// The user id here is the decimal of the id itself, "0" when none.
static int answer_monitor_info(void) {
    char *doc = nullptr;
    int rc = p2p_monitor_build_client_info(&doc, 1);
    if (rc != 0) {
        LOG(3, DMGR_LOGID, "client info unbuilt: %d", rc);
        return rc;
    }
    env_ids ids;
    memset(&ids, 0, sizeof ids);
    env_get_ids(&ids);
    char user[24];
    snprintf(user, sizeof user, "%llu", (unsigned long long)ids.user_id);
    mgr_monitor_info_resp msg;
    memset(&msg, 0, sizeof msg);
    msg.id = MGR_MSG_GET_CLIENT_MONITOR_INFO_RESP;
    msg.user_id = user;
    memcpy(msg.zeph_id, g_dmgr->zeph_id, MGR_ZEPH_ID_SIZE);
    msg.client_info_json = doc;
    rc = dmgr_send_encrypted(desc_of(MGR_MSG_GET_CLIENT_MONITOR_INFO_RESP), &msg);
    vx_free(doc);
    return rc;
}

static int control_client(const uint8_t *frame, uint32_t len, uint64_t key) {
    const mgr_msg_desc *desc = desc_of(MGR_MSG_CONTROL_CLIENT);
    mgr_control_client msg;
    memset(&msg, 0, sizeof msg);
    int rc = mgr_frame_decode(frame, len, key, desc, &msg);
    if (rc != 0) {
        LOG(3, DMGR_LOGID, "control_client undecodable: %d", rc);
        return rc;
    }
    const uint8_t command = msg.command;
    mgr_msg_free(desc, &msg);
    if (command == CONTROL_SWITCH_OFF || command == CONTROL_SWITCH_ON) {
        dmgr_set_switch(command);
        g_zc_host.deploy_switch.store(command);
    } else if (command == CONTROL_EXIT) {
        LOG(2, DMGR_LOGID, "the gateway ends the process");
        vx_hook_process_exit()(0);
    } else {
        LOG(3, DMGR_LOGID, "control_client: unknown command %u", (unsigned)command);
    }
    return 0;
}

int dmgr_server_cmd_handle(uint32_t id, const uint8_t *frame, uint32_t len) {
    uint64_t key = 0;
    if (g_dmgr == nullptr || dmgr_get_login_value(&key) != 0) {
        return -1;
    }
    switch (id) {
        case MGR_MSG_GET_CLIENT_INFO:
            return dmgr_send_client_info_as(MGR_MSG_GET_CLIENT_INFO_RESP);
        case MGR_MSG_GET_UPLOADING_INFO:
            return answer_uploading_info();
        case MGR_MSG_CONTROL_CLIENT:
            return control_client(frame, len, key);
        case MGR_MSG_GET_CLIENT_RUNNING_INFO:
            return dmgr_send_running_info();
        case MGR_MSG_GET_CLIENT_MONITOR_INFO:
            return answer_monitor_info();
        default:
            return 0;  // not a command the node answers
    }
}
