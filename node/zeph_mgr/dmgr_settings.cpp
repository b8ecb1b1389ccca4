/*
 * Reads the manager's section of the global settings into a zeroed dmgr_settings, using built-in
 * defaults for anything absent. It then clamps the numbers so reconnect time, naming retries, ping
 * interval, silence and concurrent tasks stay in usable ranges. The zeph id is kept apart as hex
 * text: load accepts exactly 2 * MGR_ZEPH_ID_SIZE hex digits, and store writes them back and saves
 * the file.
 */
#include "zeph_mgr/dmgr_settings.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "common/str_util.h"
#include "env/global_setting.h"
#include "zeph_hosts.h"

static const char SECTION[] = "dmgr";

// snprintf cuts an over-long host to DMGR_HOST_SIZE - 1 characters and turns a null source into an
// empty string.
static void copy_host(char *dst, const char *src) {
    snprintf(dst, DMGR_HOST_SIZE, "%s", src != nullptr ? src : "");
}

int dmgr_settings_clamp(dmgr_settings *s) {
    if (s->max_reconnect_sec < 300) {
        s->max_reconnect_sec = 300;
    }
    if (s->max_naming_retries < 10) {
        s->max_naming_retries = 10;
    }
    if (s->ping_interval_sec < 60 || s->ping_interval_sec > 600) {
        s->ping_interval_sec = 60;
    }
    if (s->silence_sec < 300 || s->silence_sec > 600) {
        s->silence_sec = 300;
    }
    // Silence must outlast a few pings.
    if (s->silence_sec < 3 * s->ping_interval_sec) {
        s->silence_sec = 3 * s->ping_interval_sec;
    }
    if (s->concurrent_tasks < 1) {
        s->concurrent_tasks = 1;
    }
    return 0;
}

int dmgr_settings_load(dmgr_settings *s) {
    memset(s, 0, sizeof *s);
    copy_host(s->dns_host,
              global_setting_get_string(SECTION, "zeph_dns_server_host", ZEPH_DNS_SERVER_HOST));
    s->dns_port = (uint16_t)global_setting_get_uint(SECTION, "zeph_dns_server_port", 33333);
    copy_host(s->gateway_host, global_setting_get_string(SECTION, "zeph_gateway_server_host",
                                                         ZEPH_GATEWAY_SERVER_HOST));
    s->gateway_port = (uint16_t)global_setting_get_uint(SECTION, "zeph_gateway_server_port", 30000);
    s->max_reconnect_sec = global_setting_get_uint(SECTION, "max_reconnect_gateway_time_sec", 300);
    s->max_naming_retries =
        global_setting_get_uint(SECTION, "max_get_gateway_info_retry_times", 10);
    s->ping_interval_sec = global_setting_get_uint(SECTION, "ping_inerval_sec", 60);
    s->silence_sec = global_setting_get_uint(SECTION, "no_data_recv_time_sec", 300);
    s->concurrent_tasks = global_setting_get_uint(SECTION, "concurrent_deploying_tasks", 3);
    return dmgr_settings_clamp(s);
}

int dmgr_zeph_id_load(uint8_t out[MGR_ZEPH_ID_SIZE]) {
    memset(out, 0, MGR_ZEPH_ID_SIZE);
    const char *text = global_setting_get_string(SECTION, "zeph_id", nullptr);
    // The length is checked before the digit scan, so the loop never reads past the text. out is
    // already zeroed for every failure.
    if (text == nullptr || strlen(text) != 2 * MGR_ZEPH_ID_SIZE) {
        return -1;
    }
    for (uint32_t i = 0; i < 2 * MGR_ZEPH_ID_SIZE; i++) {
        if (!isxdigit((unsigned char)text[i])) {
            return -1;
        }
    }
    return hex_to_bytes(2 * MGR_ZEPH_ID_SIZE, text, out, MGR_ZEPH_ID_SIZE) == 0 ? 0 : -1;
}

int dmgr_zeph_id_store(const uint8_t id[MGR_ZEPH_ID_SIZE]) {
    char text[2 * MGR_ZEPH_ID_SIZE + 1] = {0};
    bytes_to_hex(text, id, MGR_ZEPH_ID_SIZE, sizeof text);
    int rc = global_setting_set_string(SECTION, "zeph_id", text);
    return rc != 0 ? rc : global_setting_save();
}
