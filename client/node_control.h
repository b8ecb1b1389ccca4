// Node control on behalf of the script commands: start, stop, shut down,
// limits and autostart, and the node's figures as plain records the
// scripting object turns into tables. Main thread only.
#pragma once

#include <cstdint>

#include "client_text.h"

namespace client {

struct StartArgs {
    bool has_table;
    bool path_valid;  // false: the data path did not decode
    char16_t data_path[kPathBuffer];
    char product_id[64];
    char space_limit[64];
    char user_id[64];
    char auto_start[64];
};
int32_t do_start(const StartArgs &args);
int32_t do_stop();
int32_t do_logout();

struct ConfigArgs {
    bool has_table;
    int32_t upload_speed_limit;
    int32_t deploy_speed_limit;
    int32_t auto_check_update;
    int32_t auto_run;
    int32_t auto_start;
};
int32_t do_set_config(const ConfigArgs &args);

struct StatusResult {
    char user_nick[256];
    char version[100];
    int32_t product_id;
    int32_t user_id;
    int32_t error_code;
    int32_t out_limit_device;
    char hostname[768];
};
void do_get_status(StatusResult *out);

struct RundataResult {
    char data_path[kRundataPath];
    int32_t deploy_speed, max_download_speed, max_upload_speed, upload_speed;
    int64_t max_space_size_limit, used_size;
};
void do_get_rundata(RundataResult *out);

struct ClientInfoResult {
    char user_id[64];
    char zeph_id[64];
    char zeph_version_pr[100];
    char zeph_version[64];
    char zeph_run_start_time[64];
    char sn_ip[64];
    int32_t online_time_sec;
    int32_t zeph_product_id;
    int32_t sn_port;
    int32_t upload_upper_pipes;
    int32_t nat_type;
};
// The result code; out is filled as far as the document allows.
int32_t do_get_client_info(ClientInfoResult *out);

void clear_profile();
void set_link_number(int32_t n);

// The size of the quota in bytes for a GiB text: all ones for 0, false for a
// negative or overflowing value (text parsed as a signed decimal prefix).
bool quota_from_text(const char *text, uint64_t *quota);

// The program file's version: "%d.%d.%d.%d", or with short_form "%d.%d" when
// the low 32 bits are 0; "" without a version entry.
void program_version_text(char *out, size_t cap, bool short_form);

}  // namespace client
