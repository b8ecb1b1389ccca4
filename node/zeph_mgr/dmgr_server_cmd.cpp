// The gateway's commands other than the job rows: queries answered from the
// node's own figures, the switch and ending the process; the store's own
// commands are in dmgr_store_cmd.cpp. Kernel thread.
#include <cstdio>
#include <cstring>

#include "common/mempool.h"
#include "common/vx_errors.h"
#include "env/global_setting.h"
#include "env/settings.h"
#include "fs/fs_index.h"
#include "fs/fs_store.h"
#include "log/logger.h"
#include "p2p_monitor/p2p_monitor.h"
#include "platform/vx_platform_hooks.h"
#include "upload_manager/upload_manager.h"
#include "zeph_deploy/deploy/deploy.h"
#include "zeph_client/zc_iface.h"
#include "zeph_mgr/dmgr_cur_jobs.h"
#include "zeph_mgr/dmgr_internal.h"
#include "zeph_mgr/mgr_frame.h"

enum {
    CONTROL_SWITCH_OFF = 0,
    CONTROL_SWITCH_ON = 1,
    CONTROL_EXIT = 2,
    // More items than a configuration ever holds: the message is dropped
    // rather than walked item by item on the kernel thread.
    CONFIG_ITEMS_MAX = 1024,
};

// Size and time of the index file; 0/0 while the store is stopped or the
// file cannot be read.
static int answer_index_info(void) {
    mgr_index_info_resp msg;
    memset(&msg, 0, sizeof msg);
    if (fs_get_state() == FS_STATE_RUNNING &&
        fs_index_file_info(&msg.index_mtime, &msg.index_size) != 0) {
        msg.index_mtime = 0;
        msg.index_size = 0;
    }
    return dmgr_send_answer(MGR_MSG_GET_INDEX_INFO_RESP, &msg);
}

static int answer_uploading_info(void) {
    mgr_uploading_info_resp msg;
    memset(&msg, 0, sizeof msg);
    int rc = upload_manager_get_uploading_info(&msg);
    if (rc != 0) {
        LOG(4, DMGR_LOGID, "get_uploading_info unanswered: %d", rc);
        return rc;
    }
    rc = dmgr_send_answer(MGR_MSG_GET_UPLOADING_INFO_RESP, &msg);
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
    rc = dmgr_send_encrypted(mgr_msg_desc_of(MGR_MSG_GET_CLIENT_MONITOR_INFO_RESP), &msg);
    vx_free(doc);
    return rc;
}

static int control_client(const uint8_t *frame, uint32_t len, uint64_t key) {
    const mgr_msg_desc *desc = mgr_msg_desc_of(MGR_MSG_CONTROL_CLIENT);
    mgr_control_client msg;
    int rc = dmgr_decode(MGR_MSG_CONTROL_CLIENT, frame, len, key, &msg);
    if (rc != 0) {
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

static bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// An item the saved file would read back differently is refused: an empty
// section (saved without its header, its items would join the one before),
// an empty or over-long key, a key ending in white space (the reload trims
// it), an empty value (not saved). The settings layer refuses line breaks, '=' in a key and keys
// that would read as comments or headers. The value is trimmed as a reload would.
int dmgr_config_item_value(const mgr_config_item *item, char value[SETTINGS_VALUE_SIZE]) {
    if (item->section == nullptr || item->key == nullptr || item->section[0] == '\0' ||
        item->key[0] == '\0') {
        return VX_ERR_BAD_ARGUMENT;
    }
    const size_t key_len = strlen(item->key);
    if (key_len >= SETTINGS_NAME_SIZE || strlen(item->section) >= SETTINGS_NAME_SIZE ||
        is_blank(item->key[key_len - 1])) {
        return VX_ERR_BAD_ARGUMENT;
    }
    const char *v = item->value != nullptr ? item->value : "";
    while (is_blank(*v)) {
        v++;
    }
    size_t n = strnlen(v, SETTINGS_VALUE_SIZE - 1);
    while (n > 0 && is_blank(v[n - 1])) {
        n--;
    }
    if (n == 0) {
        return VX_ERR_BAD_ARGUMENT;  // a save leaves out items without a value
    }
    memcpy(value, v, n);
    value[n] = '\0';
    return VX_OK;
}

static int apply_config_item(const mgr_config_item *item) {
    char value[SETTINGS_VALUE_SIZE];
    int rc = dmgr_config_item_value(item, value);
    return rc != VX_OK ? rc : global_setting_set_string(item->section, item->key, value);
}

static int dispatch_config(const uint8_t *frame, uint32_t len, uint64_t key) {
    const mgr_msg_desc *desc = mgr_msg_desc_of(MGR_MSG_DISPATCH_CONFIG);
    mgr_dispatch_config msg;
    int rc = dmgr_decode(MGR_MSG_DISPATCH_CONFIG, frame, len, key, &msg);
    if (rc != 0) {
        return rc;
    }
    if (msg.items.count > CONFIG_ITEMS_MAX) {
        LOG(3, DMGR_LOGID, "dispatch_config with %u items dropped", msg.items.count);
        mgr_msg_free(desc, &msg);
        return VX_ERR_BAD_ARGUMENT;
    }
    const mgr_config_item *items = (const mgr_config_item *)msg.items.items;
    for (uint32_t i = 0; i < msg.items.count; i++) {
        rc = apply_config_item(&items[i]);
        if (rc != 0) {
            LOG(3, DMGR_LOGID, "dispatch_config item %u skipped: %d", i, rc);
        }
    }
    mgr_msg_free(desc, &msg);
    rc = global_setting_save();
    if (rc != 0) {
        LOG(3, DMGR_LOGID, "dispatch_config not saved: %d", rc);
    }
    upload_manager_load_settings();
    dmgr_reload_settings();
    deploy_reload_settings();
    return 0;
}

int dmgr_server_cmd_handle(uint32_t id, const uint8_t *frame, uint32_t len) {
    uint64_t key = 0;
    if (g_dmgr == nullptr || dmgr_get_login_value(&key) != 0) {
        return -1;
    }
    int rc = dmgr_store_cmd_handle(id, frame, len, key);
    if (rc != 1) {
        return rc;
    }
    switch (id) {
        case MGR_MSG_GET_CLIENT_INFO:
            return dmgr_send_client_info_as(MGR_MSG_GET_CLIENT_INFO_RESP);
        case MGR_MSG_GET_INDEX_INFO:
            return answer_index_info();
        case MGR_MSG_GET_UPLOADING_INFO:
            return answer_uploading_info();
        case MGR_MSG_DISPATCH_CONFIG:
            return dispatch_config(frame, len, key);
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
