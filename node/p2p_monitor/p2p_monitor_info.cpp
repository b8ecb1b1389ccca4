// The client-info document: one builder, members in the order operators' tools
// read them.
#include <cJSON.h>

#include <cstdio>
#include <cstring>

#include "common/json_util.h"
#include "common/mempool.h"
#include "common/str_util.h"
#include "common/vx_errors.h"
#include "env/global_setting.h"
#include "fs/fs_store.h"
#include "p2p_monitor/p2p_monitor.h"
#include "platform/vx_sysinfo.h"
#include "platform/vx_time.h"
#include "ptl/ptl.h"
#include "ptl/ptl_sn.h"
#include "upload_manager/upload_manager.h"
#include "zeph_client/zc_iface.h"
#include "zeph_deploy/deploy/deploy.h"
#include "zeph_mgr/dmgr.h"

// Returned when the manager's state cannot be read or is anything but DMGR_LOGGED_IN.
enum { ERR_NOT_LOGGED_IN = 14338 };

// Stores seconds as the text vx_time_to_str makes of them; used for both now_time and
// zeph_run_start_time.
static void add_time(cJSON *o, const char *name, uint32_t seconds) {
    char text[VX_TIME_STR_SIZE] = {0};
    vx_time_to_str(text, seconds);
    json_add_string(o, name, text);
}

static void fill_fs_info(cJSON *o) {
    json_add_number(o, "is_fs_available", fs_get_state() == FS_STATE_RUNNING ? 1 : 0);
    uint64_t free_disk = 0, quota = 0, used = 0;
    fs_get_space_info(&free_disk, &quota, &used);
    char text[72];
    // The three space figures are joined as free-quota-used, e.g. 500-1000-200; 72 bytes hold
    // three 20-digit numbers, two dashes and the terminator.
    snprintf(text, sizeof text, "%llu-%llu-%llu", (unsigned long long)free_disk,
             (unsigned long long)quota, (unsigned long long)used);
    json_add_string(o, "disk-srv-used", text);
    fs_statistics_fill_info(o);
}

static void fill_result(cJSON *r, int32_t detail) {
    uint32_t now = 0;
    vx_time(&now);
    add_time(r, "now_time", now);
    char peerid[MGR_PEER_ID_SIZE + 1] = {0};
    env_get_peerid(peerid, MGR_PEER_ID_SIZE);
    json_add_string(r, "peerid", peerid);
    json_add_string(r, "os_platform", vx_get_os_version());
    json_add_string(r, "zeph_version", env_get_version_str());
    int32_t nat = 0;
    ptl_get_nat_type(&nat);
    json_add_number(r, "nat_type", nat);
    json_add_number(r, "init_cnt", g_zc.init_count.load());
    json_add_number(r, "uninit_cnt", g_zc.uninit_count.load());
    add_time(r, "zeph_run_start_time", g_zc.start_time.load());
    json_add_number(r, "online_time_sec", env_get_online_time_sec());
    uint8_t id[MGR_ZEPH_ID_SIZE] = {0};
    dmgr_get_zeph_id(id);
    char hex[2 * MGR_ZEPH_ID_SIZE + 1] = {0};
    bytes_to_hex(hex, id, MGR_ZEPH_ID_SIZE, sizeof hex);
    json_add_string(r, "zeph_id", hex);
    char user[24] = {0};
    // At most 23 characters are read so the terminator always fits; a zero or negative count
    // leaves an empty user_id.
    int32_t n = env_get_user_id_str(user, (int32_t)sizeof user - 1);
    user[n > 0 ? n : 0] = '\0';
    json_add_string(r, "user_id", user);
    json_add_number(r, "zeph_product_id", g_zc.product_id);
    int32_t started = 0;
    dmgr_get_zeph_start(&started);
    json_add_number(r, "is_zeph_start", started);
    // Each sub-object is filled by its own module in this order; gateway_info is added between
    // fs_info and ptl_info only when detail is non-zero.
    deploy_fill_info(cJSON_AddObjectToObject(r, "deploy_info"), detail);
    upload_manager_fill_info(cJSON_AddObjectToObject(r, "upload_info"), detail);
    fill_fs_info(cJSON_AddObjectToObject(r, "fs_info"));
    if (detail) {
        dmgr_fill_gateway_info(cJSON_AddObjectToObject(r, "gateway_info"));
    }
    ptl_fill_info(cJSON_AddObjectToObject(r, "ptl_info"));
}

int p2p_monitor_build_client_info(char **out, int32_t detail) {
    if (out == NULL) {
        return VX_ERR_BAD_ARGUMENT;
    }
    int32_t state = -1;
    // A failed state read counts as not logged in, so nothing is built and *out stays untouched.
    if (dmgr_get_state(&state, NULL) != 0 || state != DMGR_LOGGED_IN) {
        return ERR_NOT_LOGGED_IN;
    }
    return p2p_monitor_build_document(out, detail);
}

int p2p_monitor_build_document(char **out, int32_t detail) {
    if (out == NULL) {
        return VX_ERR_BAD_ARGUMENT;
    }
    cJSON *doc = cJSON_CreateObject();
    if (doc == NULL) {
        return VX_ERR_NO_MEMORY;
    }
    json_add_number(doc, "err_code", 0);
    cJSON *result = cJSON_AddObjectToObject(doc, "result");
    // When the result object cannot be added, printing is skipped and VX_ERR_NO_MEMORY is returned
    // once doc is freed.
    if (result != NULL) {
        fill_result(result, detail);
    }
    // Added after result, so name is the last member of the printed text.
    json_add_string(doc, "name", "client_info");
    char *printed = result != NULL ? cJSON_PrintUnformatted(doc) : NULL;
    cJSON_Delete(doc);
    if (printed == NULL) {
        return VX_ERR_NO_MEMORY;
    }
    // The text is copied with its terminator into vx_malloc memory so the caller frees it with
    // vx_free; if that allocation fails its code is returned and *out is left unset.
    size_t len = strlen(printed) + 1;
    char *text = NULL;
    int rc = vx_malloc((uint32_t)len, &text);
    if (rc == VX_OK) {
        memcpy(text, printed, len);
        *out = text;
    }
    cJSON_free(printed);
    return rc;
}
