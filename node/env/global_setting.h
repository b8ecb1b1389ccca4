// The node's environment: its configuration folder and process-wide
// settings, the module start table run by user init, and node-wide facts
// (version, user and node ids, uptime, peer id, local address, capability).
#pragma once

#include <cstdint>

enum {
    ENV_CFG_PATH_SIZE = 1024,     // zeph.cfg path buffer
    ENV_LOG_CFG_PATH_SIZE = 512,  // log.config path buffer
    ENV_PEER_ID_LEN = 16,
    ENV_NODE_ID_LEN = 12,  // the manager's node id
    ENV_VERSION_SIZE = 32,
    ENV_ERR_NO_SETTINGS = 1035,
    ENV_LOGID = 20,
};

// Builds the folder (folder_len bytes of folder without a final '\\', or the
// public folder's "/Quillon Network/ZEPH_KERNEL"; then "/zeph_<instance>/
// Profiles") and creates it, loads log.config and zeph.cfg. 1424 when a path
// does not fit its buffer; a folder that cannot be created gives its error.
int global_setting_init(const char *folder, int32_t folder_len, int32_t instance);
// Closes the settings (saved when dirty), destroys the shared node pools and
// forgets the folder and the computed facts. Idempotent; always 0.
int global_setting_uninit(void);

// 1035 when there is no settings object.
int global_setting_save(void);

// Each returns def when there is no settings object or no such item.
const char *global_setting_get_string(const char *section, const char *key, const char *def);
int32_t global_setting_get_int(const char *section, const char *key, int32_t def);
// White space, an optional '+', then decimal digits up to any other character.
uint32_t global_setting_get_uint(const char *section, const char *key, uint32_t def);
int64_t global_setting_get_int64(const char *section, const char *key, uint64_t def);

// Neither saves. 1035 when there is no settings object.
int global_setting_set_string(const char *section, const char *key, const char *value);
// The decimal text of value taken as u32 (-1 is "4294967295").
int global_setting_set_int(const char *key, const char *section, int32_t value);

// [zeph_kernel] default_fs_space (10 GiB when missing), read once per init.
int global_setting_get_default_fs_space(uint64_t *out);

// Copy the paths (buffers of ENV_CFG_PATH_SIZE / ENV_LOG_CFG_PATH_SIZE bytes),
// building them on first use; -1 when they do not fit.
int env_get_cfg_path(char *buf);
int env_get_log_cfg_path(char *buf);

// The instance number given to init (the node's product id).
int32_t env_get_instance(void);
// "0.<instance>.2.43041".
const char *env_get_version_str(void);
// Seconds since init succeeded.
int32_t env_get_online_time_sec(void);

// The user id and the manager's node id: written by the manager's side,
// read from any thread. User id 0 means none; node id NULL clears it.
int env_set_user_id(uint64_t user_id);
int env_set_node_id(const uint8_t *node_id);
typedef struct env_ids {
    uint64_t user_id;
    uint32_t has_node_id;
    uint8_t node_id[ENV_NODE_ID_LEN];
} env_ids;
int env_get_ids(env_ids *out);
// Copies min(length, n) bytes of the user id's decimal text, without a NUL;
// returns the count (0 without a user id).
int32_t env_get_user_id_str(char *buf, int32_t n);

// Copies min(n, 16) bytes of the peer id, computing it on first use: the
// stored id when valid, else the hardware address (or the volume serial, or
// "XXXXXXXXXXXX") as 12 hex digits, 3 random characters of 0-9A-Z and 'W',
// then stored and saved. 1624 for a NULL buffer.
int env_get_peerid(char *buf, int32_t n);
// A fresh id by the same rule into out (17 bytes with the NUL), neither
// stored nor saved. 1624 for a NULL buffer.
int env_make_peerid(char *out);
// For a host program that needs the node's peer id before any init: builds
// the same paths for instance (public folder only), loads zeph.cfg and applies
// the rule above, saving a new id; the logger is not started and nothing is
// kept open afterwards. While the node's settings are open it just reads them.
int env_read_peer_id(int32_t instance, char *buf, int32_t n);
// The random source of the peer id: returns the next number; NULL restores
// the default, a generator seeded with the tick count.
typedef uint32_t (*env_random_fn)(void);
int env_set_peerid_random(env_random_fn fn);

// The local IPv4 address (network order), kept once it is known; 0 before.
uint32_t env_get_local_ip(void);
// 1 while no address is known or the kept one is private, unless the NAT
// check cleared the flag (the node is seen from outside at its own address).
int32_t env_is_private_address(void);
// Until global_setting_uninit; the capability follows (0x6a from then on).
int env_clear_private_flag(void);
// 0x6a, or 0x6b while the private-address flag is set; fixed once an address
// is known, until the NAT check clears the flag.
int32_t env_get_peer_capability(void);

// The module start table: one row per module user init starts, in order.
// An empty row means "module absent": its start succeeds, its stop is a
// no-op. Later modules fill their rows; tests register fakes.
enum {
    ENV_MODULE_SOCKET_WRAPPER,
    ENV_MODULE_CACHE_STORE,
    ENV_MODULE_PEER_TRANSPORT,
    ENV_MODULE_MANAGER,
    ENV_MODULE_MONITOR,
    ENV_MODULE_SPACE_QUERY,
    // Service modules: started by the manager once the gateway allows it,
    // not by user init.
    ENV_MODULE_UPLOAD_SERVER,
    ENV_MODULE_DEPLOY,
    ENV_MODULE_COUNT,
};
typedef struct env_module {
    const char *name;
    int (*start)(void);
    int (*stop)(void);
} env_module;

// Registers row index (NULL clears it). 1624 for an index out of range.
int env_set_module(uint32_t index, const env_module *row);
// Copies row index (all zero when empty). 1624 for an index out of range.
int env_get_module(uint32_t index, env_module *out);

// Run on the kernel thread. User init starts the modules in table order and
// undoes the started ones on failure (the monitor's and the space query's
// results are ignored); user uninit stops the space query, monitor, manager,
// peer transport and socket wrapper. The cache store is stopped by the
// node's exported uninit.
int env_user_init(void);
int env_user_uninit(void);
