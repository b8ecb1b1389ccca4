// The client's process-wide record shared by the main thread and the network
// side, the network side's entry points, and the script-object data centre.
// Everything here is made once, on the heap, and never freed: the network
// thread lives until the process ends, after static destructors have run.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "kqwin32/types.h"

namespace client {

inline constexpr int32_t kProductId = 210;

// Result codes returned to the scripts.
enum : int32_t {
    kResultOk = 0,
    kResultBadArgument = 1001,
    kResultInitFailed = 1002,
    kResultStartFailed = 1003,
    kResultLimitRefused = 1004,
    kResultUnknownAccount = 1006,
    kResultLoginProtocol = 1008,
    kResultBalanceUnusable = 1009,
    kResultNotWhite = 1010,
    kResultNotInitialised = 1011,
    kResultWrongPassword = 1012,
    kResultLoginRefusedState7 = 1013,
    kResultLoginRefused = 1014,
    kResultInitBusy = 1015,
    kResultOtherProduct = 1016,
    kResultPending = 1018,
};

// User-visible node states (g_node_state); 0 before anything happened.
enum : int32_t {
    kNodeLoggedOut = 1,
    kNodeStopped = 2,
    kNodeRunning = 3,
    kNodeLoggedIn = 4,
};

struct BalanceRecord {
    double TODAY_ORVAN, USER_LEFT_ORVAN, USED_ORVAN, HISTORY_ORVAN, CUR_ORVAN_PROCESS;
    char USERID[64], CACHE_DIR[256], HOST_NAME[64], ZEPHID[64], NAME[32];
    int32_t NEXT_HIGH_POWER_SECS, OFFLINE_TIME, CACHE_UPPER_LIMIT, ORVAN_COMPLETE_SECS, code, ret,
        LEFT_ORVAN, POWER, CUR_UPLOAD_SPEED, CACHE_USED_SIZE, TOTAL_ORVAN, EXTERNAL_IP,
        ON_OFF_STATE, CUR_DEPLOY_SPEED, MAX_UPLOAD_SPEED;
};

using LoginCallback = void (*)(int32_t result, void *user_data);
using WhiteCallback = void (*)(int32_t result, void *user_data);
using BalanceCallback = void (*)(int32_t result, const BalanceRecord *record, void *user_data);
using UpdateCallback = void (*)(int32_t result, const char *version, const char *force,
                                void *user_data);

// The shared record. The network side owns its windows and thread through
// `network`; the main thread owns the node-control part.
struct SharedRecord {
    void *network;  // the network side's own state, null without one
    LoginCallback login_callback;
    void *login_user_data;
    WhiteCallback white_callback;
    void *white_user_data;
    std::atomic<uint8_t> login_pending;  // set by the main thread, cleared by the network
    char login_user_name[64];
    char login_password[64];      // as typed; the network side hashes it
    char login_password_md5[64];  // 32 lower-case hex digits
    uint8_t login_remember;
    int32_t product_id;
    uint8_t starting;
    uint8_t node_initialised_byte;
    int32_t balance_request[2];
    BalanceCallback balance_callback;
    void *balance_user_data;
    BalanceRecord balance;
    std::atomic<uint8_t> balance_pending;
    UpdateCallback update_callback;
    void *update_user_data;
    int32_t update_result;
    char update_version[100];
    char update_force[100];
    char upload_info[1024];
    void *internet_session;  // HINTERNET, closed at process exit

    // Node control (main thread).
    std::atomic<int32_t> node_state;  // g_node_state; the network thread sets 2 after a login
    int32_t node_initialised;
    char data_path[1024];  // Windows form, the OEM code page
    // node_id and user_nick are written by one thread while the other may
    // read them (a start during a balance query, a status during a login):
    // only through the functions below, under identity_lock.
    std::mutex identity_lock;
    char node_id[32];
    std::atomic<uint64_t> user_id;  // of the last successful member login
    char user_nick[64];             // ANSI
    // Whether a network side is running (the thread and both windows).
    std::atomic<uint8_t> network_up;
    // While an update check uses the WinINet session.
    std::atomic<uint8_t> update_check_running;
};

// The network side's entry points; all empty means "without network
// functions". Filled before the data centre is made.
struct NetworkSide {
    // Starts the thread and its windows during static initialisation.
    int (*start)(SharedRecord *shared);
    // Stages the member login held in shared and posts it; a result code.
    int32_t (*stage_login)(SharedRecord *shared);
    // Posts the balance query; a result code.
    int32_t (*post_balance)(SharedRecord *shared);
    void (*post_update_check)(SharedRecord *shared);
    // Installs the update-result handler.
    void (*install_update_handler)(SharedRecord *shared);
    // Posts shared->upload_info.
    void (*post_upload_info)(SharedRecord *shared);
    // Starts the updater with the last check's result.
    void (*start_updater)(SharedRecord *shared);
};

// The one record, made (zeroed, product id 210) on first use.
SharedRecord &shared_record();

// The node id (32 bytes as zeph_client_get_zephid fills them; size bytes
// are taken, the rest zeroed) and a copy of its first size bytes.
void set_node_id(SharedRecord *shared, const char *id, size_t size);
void copy_node_id(SharedRecord *shared, void *out, size_t size);
// The login nick (ANSI), cut to 63 bytes.
void set_user_nick(SharedRecord *shared, const char *nick, size_t length);
// Copies the nick, always terminated, into out (size > 0).
void copy_user_nick(SharedRecord *shared, char *out, size_t size);
NetworkSide &network_side();

// The scripts' data centre: the UI settings file's path, a work block and
// the two result handlers installed on first use.
struct LuaDataCenter {
    virtual ~LuaDataCenter() = default;
    char16_t settings_path[260];
    unsigned char *work_block;  // 824 bytes, zeroed
    LoginCallback login_handler;
    BalanceCallback balance_handler;
};

// Makes the data centre once (which makes the shared record and starts the
// network side when there is one) and gives it; safe before the machine
// root is known.
LuaDataCenter *create_data_center();
LuaDataCenter *data_center();

// Closes the network side's WinINet session at exit when there is one.
void close_internet_session();

// Forgets the script-facing state (slots, tray, flags, the record's node
// part) for a fresh machine root in tests; registered as a reset hook.
void reset_client_state();

}  // namespace client
