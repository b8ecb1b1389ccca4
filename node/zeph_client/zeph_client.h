// The node library's interface: the 24 exports a host program calls, the
// records it exchanges with them and the three callback types. The layout of
// every record is part of the interface.
//
// Every export returns an int result code (0 for success), never throws, and
// may be called from one host thread. Callbacks run on the node's kernel
// thread and must not block it.
#pragma once

#include <stddef.h>
#include <stdint.h>

// The exports use the C calling convention, the caller cleaning the stack,
// on 32-bit Windows as everywhere.
#if defined(_WIN32)
#define ZEPH_API __declspec(dllexport)
#define ZEPH_CALL __cdecl
#else
#define ZEPH_API __attribute__((visibility("default")))
#define ZEPH_CALL
#endif

#ifdef __cplusplus
#define ZEPH_NOEXCEPT noexcept
extern "C" {
#else
#define ZEPH_NOEXCEPT
#endif

enum {
    ZEPH_OK = 0,
    ZEPH_ERR_NO_MEMORY = 1025,
    ZEPH_ERR_NOT_INITIALISED = 1035,
    ZEPH_ERR_CALL_QUEUE_FULL = 1124,
    ZEPH_ERR_BUFFER_TOO_SMALL = 1424,
    ZEPH_ERR_BAD_ARGUMENT = 1624,
    ZEPH_ERR_DEPLOY_NO_TASK = 9226,
    ZEPH_ERR_DEPLOY_NOT_RUNNING = 9227,
    ZEPH_ERR_NOT_LOGGED_IN = 14338,
    ZEPH_ERR_SPACE_UNKNOWN = 15361,
};

enum {
    ZEPH_ID_LEN = 12,
    ZEPH_GCID_LEN = 20,
    ZEPH_BCID_MAX = 24,
    ZEPH_PATH_MAX = 1023,  // characters of a data or configuration folder
};

#pragma pack(push, 1)
typedef struct zeph_upnp_item {
    uint16_t protocol;  // 0 TCP, 1 UDP
    uint16_t local_port;
    uint16_t external_port;
} zeph_upnp_item;
#pragma pack(pop)

typedef struct zeph_deploy_block {
    uint64_t offset;
    uint32_t length;
    uint8_t bcid[ZEPH_BCID_MAX];  // the first bcid_len bytes; 20 = SHA-1 of the block
    uint32_t bcid_len;
} zeph_deploy_block;

typedef struct zeph_deploy_task_desc {
    uint8_t gcid[21];  // 20 used
    uint8_t cid[21];   // 20 used
    uint64_t file_size;
    zeph_deploy_block *blocks;
    uint32_t block_count;
} zeph_deploy_task_desc;

typedef struct zeph_deploy_task_info {
    uint64_t task_id;
    uint32_t task_status;
    uint64_t deploy_speed;  // bytes/s
    uint64_t deploy_bytes;
    uint32_t waiting_count;
    uint32_t running_count;
    uint32_t succ_count;
    uint32_t fail_count;
} zeph_deploy_task_info;

// The layout on x86-64. On 32-bit Windows the 8-byte members keep their
// 8-byte alignment and pointers are 4 bytes: block 40 (bcid 12, bcid_len 36),
// desc 64 (file_size 48, blocks 56, block_count 60), info 48.
#if defined(__x86_64__) || defined(_M_X64)
#ifdef __cplusplus
static_assert(sizeof(zeph_upnp_item) == 6, "upnp item layout");
static_assert(sizeof(zeph_deploy_block) == 40, "block layout");
static_assert(offsetof(zeph_deploy_block, bcid) == 12, "block layout");
static_assert(offsetof(zeph_deploy_block, bcid_len) == 36, "block layout");
static_assert(sizeof(zeph_deploy_task_desc) == 72, "desc layout");
static_assert(offsetof(zeph_deploy_task_desc, file_size) == 48, "desc layout");
static_assert(offsetof(zeph_deploy_task_desc, blocks) == 56, "desc layout");
static_assert(offsetof(zeph_deploy_task_desc, block_count) == 64, "desc layout");
static_assert(sizeof(zeph_deploy_task_info) == 48, "info layout");
static_assert(offsetof(zeph_deploy_task_info, deploy_speed) == 16, "info layout");
static_assert(offsetof(zeph_deploy_task_info, waiting_count) == 32, "info layout");
static_assert(offsetof(zeph_deploy_task_info, running_count) == 36, "info layout");
static_assert(offsetof(zeph_deploy_task_info, succ_count) == 40, "info layout");
static_assert(offsetof(zeph_deploy_task_info, fail_count) == 44, "info layout");
#endif
#endif

typedef void(ZEPH_CALL *zeph_task_ids_callback)(void *user_data, void *ids, int32_t errcode);
typedef void(ZEPH_CALL *zeph_task_info_callback)(void *user_data, int32_t result, uint64_t task_id,
                                                 const zeph_deploy_task_info *info);
typedef void(ZEPH_CALL *zeph_task_result_callback)(void *user_data, int32_t result,
                                                   uint64_t task_id);

// Life cycle. A zero default_fs_space takes [zeph_kernel] default_fs_space.
ZEPH_API int ZEPH_CALL zeph_client_init(int32_t product_id, const char *cfg_dir,
                                        int32_t cfg_dir_len, const char *data_path,
                                        int32_t data_path_len,
                                        uint64_t default_fs_space) ZEPH_NOEXCEPT;
ZEPH_API int ZEPH_CALL zeph_client_uninit(void) ZEPH_NOEXCEPT;
ZEPH_API int ZEPH_CALL zeph_client_start(void) ZEPH_NOEXCEPT;
ZEPH_API int ZEPH_CALL zeph_client_stop(void) ZEPH_NOEXCEPT;

// Figures and settings.
ZEPH_API int ZEPH_CALL zeph_client_get_speed(int32_t *deploy_cur_valid_speed,
                                             int32_t *cur_upload_valid_speed,
                                             int32_t *max_upload_speed,
                                             int32_t *max_deploy_speed) ZEPH_NOEXCEPT;
ZEPH_API int ZEPH_CALL zeph_client_set_deploy_speed(int32_t limit) ZEPH_NOEXCEPT;
ZEPH_API int ZEPH_CALL zeph_client_set_upload_speed(int32_t limit) ZEPH_NOEXCEPT;
ZEPH_API int ZEPH_CALL zeph_client_get_current_space(uint64_t *quota, uint64_t *used) ZEPH_NOEXCEPT;
ZEPH_API int ZEPH_CALL zeph_client_get_data_path(char *buf, int32_t buf_len) ZEPH_NOEXCEPT;
ZEPH_API int ZEPH_CALL zeph_client_set_user_id(uint64_t user_id) ZEPH_NOEXCEPT;
ZEPH_API int ZEPH_CALL zeph_client_get_state(int32_t *state, int32_t *errcode) ZEPH_NOEXCEPT;
ZEPH_API int ZEPH_CALL zeph_client_get_zephid(char *buf, uint32_t buf_len) ZEPH_NOEXCEPT;
// 1 when initialised and both switches are on, else 0.
ZEPH_API int ZEPH_CALL zeph_client_get_status(void) ZEPH_NOEXCEPT;
ZEPH_API int ZEPH_CALL zeph_client_get_disconnect_time(int32_t *time) ZEPH_NOEXCEPT;
ZEPH_API int ZEPH_CALL zeph_client_get_reconnect_times(int32_t *reconnect_times, int32_t *errcode,
                                                       int32_t *counter) ZEPH_NOEXCEPT;
ZEPH_API int ZEPH_CALL zeph_client_set_upnp_items(const zeph_upnp_item *items,
                                                  uint32_t n) ZEPH_NOEXCEPT;
ZEPH_API int ZEPH_CALL zeph_client_unset_upnp(void) ZEPH_NOEXCEPT;
ZEPH_API int ZEPH_CALL zeph_client_set_max_uploading_connection_num(int32_t n) ZEPH_NOEXCEPT;

// The client-info document; free it with zeph_free_clientinfo.
ZEPH_API int ZEPH_CALL zeph_get_clientinfo(char **json) ZEPH_NOEXCEPT;
ZEPH_API int ZEPH_CALL zeph_free_clientinfo(char *json) ZEPH_NOEXCEPT;

// Deploy tasks. The descriptor is copied at the call; the caller keeps it.
ZEPH_API int ZEPH_CALL zeph_client_deploy_get_all_task_ids(void *user_data,
                                                           zeph_task_ids_callback cb) ZEPH_NOEXCEPT;
ZEPH_API int ZEPH_CALL zeph_client_deploy_get_task_info(uint64_t task_id, void *user_data,
                                                        zeph_task_info_callback cb) ZEPH_NOEXCEPT;
ZEPH_API int ZEPH_CALL zeph_client_deploy_create_task(zeph_deploy_task_desc *desc, void *user_data,
                                                      zeph_task_result_callback cb) ZEPH_NOEXCEPT;
ZEPH_API int ZEPH_CALL zeph_client_deploy_delete_task(uint64_t task_id, void *user_data,
                                                      zeph_task_result_callback cb) ZEPH_NOEXCEPT;

#ifdef __cplusplus
}
#endif
