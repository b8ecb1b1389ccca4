/*
 * Keeps the node's process-wide environment in file-scope state: the configuration paths and open
 * settings object in g_env, the version text, ids, peer id, local address, capability and module
 * table. global_setting_init builds and creates the folder, loads the log and settings files and
 * opens the settings object. The get and set wrappers go through g_env.cfg and return defaults or
 * 1035 while it is NULL. The peer id is read or generated lazily under g_peer_id_lock and saved
 * through the same settings. Address and capability use atomics where the first stored value
 * stays, and global_setting_uninit resets the computed facts.
 */
#include "env/global_setting.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "common/list.h"
#include "common/map.h"
#include "common/mempool.h"
#include "common/queue.h"
#include "common/range_list.h"
#include "common/str_util.h"
#include "common/vx_errors.h"
#include "asyn_frame/timer_wheel.h"
#include "env/settings.h"
#include "log/logger.h"
#include "platform/vx_fs.h"
#include "platform/vx_sysinfo.h"
#include "platform/vx_time.h"

// PEER_ID_RANDOM is the count of random characters, placed at positions 12..14 of a peer id.
enum {
    BASE_FOLDER_MAX = 260,  // longer public folders fall back to ".\\cfg"
    PEER_ID_RANDOM = 3,
};

// 10 × 2^30 = 10737418240 bytes, used when the setting is absent or before an init has read it.
static const uint64_t DEFAULT_FS_SPACE = 10ull << 30;
// 36 characters; make_peer_id picks one with random() % 36, the array size less its NUL.
static const char PEER_ID_ALPHABET[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";

// cfg is non-NULL from a successful init to uninit, and briefly inside env_read_peer_id;
// start_time 0 means uptime is not counting.
typedef struct env_state {
    uint32_t paths_built;
    char cfg_path[ENV_CFG_PATH_SIZE];
    char log_cfg_path[ENV_LOG_CFG_PATH_SIZE];
    settings *cfg;
    uint32_t fs_space_read;
    uint64_t default_fs_space;
    int32_t instance;
    uint32_t start_time;
    env_module modules[ENV_MODULE_COUNT];
} env_state;

// Zero-initialised: instance 0, no paths, no settings, and every module row empty until
// env_set_module fills it.
static env_state g_env;
// Read from any thread; rewritten only when init changes the instance.
static char g_version[ENV_VERSION_SIZE] = "0.0.2.43041";

// Facts read from any thread.
static std::mutex g_peer_id_lock;
// Set once g_peer_id holds this init's id; read and written only under g_peer_id_lock.
static uint32_t g_peer_id_done;
static char g_peer_id[ENV_PEER_ID_LEN + 1];
static std::atomic<uint32_t> g_local_ip{0};
static std::atomic<int32_t> g_private_cleared{0};
static std::atomic<int32_t> g_capability{0};  // 0 until an address is known
static std::atomic<env_random_fn> g_random{nullptr};
static uint32_t g_random_state;  // the default generator's, under g_peer_id_lock

static std::mutex g_ids_lock;
// Copied whole under g_ids_lock, so a reader never mixes a user id and a node id from different
// writes.
static env_ids g_ids;

// Builds the three paths from the base folder; 1424 when one does not fit.
static int build_paths_from(const char *base, int32_t instance, char *folder) {
    // The folder text is built first and the two file paths inside it; a negative or too-large
    // result means snprintf failed or cut the text.
    int n = snprintf(folder, ENV_CFG_PATH_SIZE, "%s/zeph_%d/Profiles", base, instance);
    if (n < 0 || n >= ENV_CFG_PATH_SIZE) {
        return VX_ERR_BUFFER_TOO_SMALL;
    }
    n = snprintf(g_env.cfg_path, sizeof g_env.cfg_path, "%s/zeph.cfg", folder);
    int m = snprintf(g_env.log_cfg_path, sizeof g_env.log_cfg_path, "%s/log.config", folder);
    // Both file paths are cleared when either is cut, so no half-built pair is copied out.
    if (n < 0 || n >= (int)sizeof g_env.cfg_path || m < 0 || m >= (int)sizeof g_env.log_cfg_path) {
        g_env.cfg_path[0] = '\0';
        g_env.log_cfg_path[0] = '\0';
        return VX_ERR_BUFFER_TOO_SMALL;
    }
    return VX_OK;
}

// The folder of the configuration files into folder (ENV_CFG_PATH_SIZE bytes)
// and the two file paths, once until uninit.
static int build_paths(const char *given, int32_t given_len, char *folder) {
    char base[ENV_CFG_PATH_SIZE];
    if (given != NULL && given_len > 0) {
        // strnlen stops at given_len, so the given text need not be NUL-terminated.
        size_t n = strnlen(given, (size_t)given_len);
        if (n >= sizeof base) {
            return VX_ERR_BUFFER_TOO_SMALL;
        }
        memcpy(base, given, n);
        // Only one final backslash is removed: "C:\d\" becomes "C:\d"; a final '/' stays.
        if (n > 0 && base[n - 1] == '\\') {
            n--;
        }
        base[n] = '\0';
    } else {
        char pub[ENV_CFG_PATH_SIZE];
        int n = -1;
        // A failed public-folder query leaves n at -1, which takes the fallback below.
        if (vx_get_public_folder(pub, sizeof pub) == VX_OK) {
            n = snprintf(base, sizeof base, "%s/Quillon Network/ZEPH_KERNEL", pub);
        }
        // Also covers snprintf cutting at 1024 bytes, since any such n is above 260.
        if (n < 0 || n > BASE_FOLDER_MAX) {
            strcpy(base, ".\\cfg");
        }
    }
    int rc = build_paths_from(base, g_env.instance, folder);
    // Set only on success, so a failed build is retried by the next ensure_paths; the printout
    // happens once per reset of the flag.
    if (rc == VX_OK && !g_env.paths_built) {
        g_env.paths_built = 1;
        printf("cfg path = %s\n, logcfg path = %s\n", g_env.cfg_path, g_env.log_cfg_path);
    }
    return rc;
}

// Builds from the public folder with the current g_env.instance, which is 0 before any init.
static int ensure_paths(void) {
    if (g_env.paths_built) {
        return VX_OK;
    }
    char folder[ENV_CFG_PATH_SIZE];
    return build_paths(NULL, 0, folder);
}

int env_get_cfg_path(char *buf) {
    if (buf == NULL || ensure_paths() != VX_OK) {
        return -1;
    }
    memcpy(buf, g_env.cfg_path, sizeof g_env.cfg_path);
    return VX_OK;
}

int env_get_log_cfg_path(char *buf) {
    if (buf == NULL || ensure_paths() != VX_OK) {
        return -1;
    }
    memcpy(buf, g_env.log_cfg_path, sizeof g_env.log_cfg_path);
    return VX_OK;
}

// A second call while settings are open returns 0 and keeps the first instance and folder.
int global_setting_init(const char *folder, int32_t folder_len, int32_t instance) {
    if (g_env.cfg != NULL) {
        return VX_OK;
    }
    // The logger starts before anything below can log through it.
    logger_init();
    g_env.instance = instance;
    char version[ENV_VERSION_SIZE];
    // Instance 7 gives "0.7.2.43041"; g_version is written only when the text differs, so readers
    // of an unchanged string see no rewrite.
    snprintf(version, sizeof version, "%d.%d.%d.%d", 0, instance, 2, 43041);
    if (strcmp(version, g_version) != 0) {
        memcpy(g_version, version, sizeof version);
    }
    // Cleared so build_paths uses this call's folder and instance instead of paths built earlier,
    // for example by env_get_cfg_path.
    g_env.paths_built = 0;
    char dir[ENV_CFG_PATH_SIZE];
    int rc = build_paths(folder, folder_len, dir);
    if (rc == VX_OK) {
        rc = vx_fs_make_dirs(dir);
    }
    // Cleared again on failure so later path queries rebuild from the public folder instead of
    // returning this folder.
    if (rc != VX_OK) {
        g_env.paths_built = 0;
        return rc;
    }
    logger_load_config(g_env.log_cfg_path);
    settings *cfg;
    // A failed allocation leaves the paths built but cfg NULL, so getters return defaults and a
    // later init tries again.
    rc = vx_malloc(sizeof *cfg, &cfg);
    if (rc != VX_OK) {
        return rc;
    }
    settings_init(cfg);
    // A file that cannot be read leaves an empty object: defaults apply.
    settings_load(cfg, g_env.cfg_path);
    // Set before the read below, so that read sees the loaded file.
    g_env.cfg = cfg;
    if (!g_env.fs_space_read) {
        g_env.default_fs_space =
            (uint64_t)global_setting_get_int64("zeph_kernel", "default_fs_space", DEFAULT_FS_SPACE);
        g_env.fs_space_read = 1;
    }
    // Set last, so env_get_online_time_sec reports 0 until init has fully succeeded.
    vx_time(&g_env.start_time);
    return VX_OK;
}

int global_setting_uninit(void) {
    if (g_env.cfg != NULL) {
        // settings_close writes a dirty object out before freeing it; its result is not returned.
        settings_close(g_env.cfg);
        vx_free(g_env.cfg);
        g_env.cfg = NULL;
    }
    list_pool_destroy();
    queue_pool_destroy();
    map_pool_destroy();
    map_pair_pool_destroy();
    range_list_pool_destroy();
    timer_pool_destroy();
    // These are rebuilt on demand: paths on next use, the space figure on next init. g_version,
    // the instance, the ids and the module table keep their values.
    g_env.paths_built = 0;
    g_env.fs_space_read = 0;
    g_env.start_time = 0;
    {
        // Under the lock because env_get_peerid tests and sets the flag under it, so the next call
        // reads the settings again.
        std::lock_guard<std::mutex> hold(g_peer_id_lock);
        g_peer_id_done = 0;
    }
    // The address and capability are looked up again on next use, and the private flag counts
    // again.
    g_local_ip.store(0);
    g_private_cleared.store(0);
    g_capability.store(0);
    return VX_OK;
}

int global_setting_save(void) {
    return g_env.cfg == NULL ? ENV_ERR_NO_SETTINGS : settings_save(g_env.cfg);
}

const char *global_setting_get_string(const char *section, const char *key, const char *def) {
    return g_env.cfg == NULL ? def : settings_get_string(g_env.cfg, section, key, def);
}

int32_t global_setting_get_int(const char *section, const char *key, int32_t def) {
    return g_env.cfg == NULL ? def : settings_get_int(g_env.cfg, section, key, def);
}

uint32_t global_setting_get_uint(const char *section, const char *key, uint32_t def) {
    // Parses the raw text; values above 32 bits keep their low 32 bits, e.g. "4294967297" gives 1.
    const char *text = global_setting_get_string(section, key, NULL);
    return text == NULL ? def : (uint32_t)str_to_uint64(text);
}

// NULL as the inner default tells a missing item from a present one, so def is used only without
// an item or settings; "-5" gives -5.
int64_t global_setting_get_int64(const char *section, const char *key, uint64_t def) {
    const char *text = global_setting_get_string(section, key, NULL);
    return text == NULL ? (int64_t)def : str_to_int64(text);
}

int global_setting_set_string(const char *section, const char *key, const char *value) {
    return g_env.cfg == NULL ? ENV_ERR_NO_SETTINGS
                             : settings_set_string(g_env.cfg, section, key, value);
}

// Key comes before section here, unlike the getters; the callers below pass the key first.
int global_setting_set_int(const char *key, const char *section, int32_t value) {
    char text[12];
    // 12 bytes hold the 10 digits of any u32 and the NUL.
    uint32_to_str(text, (uint32_t)value);
    return global_setting_set_string(section, key, text);
}

int global_setting_get_default_fs_space(uint64_t *out) {
    if (out == NULL) {
        return VX_ERR_BAD_ARGUMENT;
    }
    *out = g_env.fs_space_read ? g_env.default_fs_space : DEFAULT_FS_SPACE;
    return VX_OK;
}

const char *env_get_version_str(void) {
    return g_version;
}

// Unsigned subtraction gives the right count across a wrap of the 32-bit clock; 0 before init,
// after uninit or when the clock fails.
int32_t env_get_online_time_sec(void) {
    uint32_t now = 0;
    if (g_env.start_time == 0 || vx_time(&now) != VX_OK) {
        return 0;
    }
    return (int32_t)(now - g_env.start_time);
}

int env_set_user_id(uint64_t user_id) {
    std::lock_guard<std::mutex> hold(g_ids_lock);
    g_ids.user_id = user_id;
    return VX_OK;
}

int env_set_node_id(const uint8_t *node_id) {
    std::lock_guard<std::mutex> hold(g_ids_lock);
    g_ids.has_node_id = node_id != NULL;
    if (node_id != NULL) {
        memcpy(g_ids.node_id, node_id, ENV_NODE_ID_LEN);
    }
    return VX_OK;
}

int env_get_ids(env_ids *out) {
    if (out == NULL) {
        return VX_ERR_BAD_ARGUMENT;
    }
    std::lock_guard<std::mutex> hold(g_ids_lock);
    *out = g_ids;
    return VX_OK;
}

int32_t env_get_user_id_str(char *buf, int32_t n) {
    env_ids ids;
    env_get_ids(&ids);
    if (ids.user_id == 0 || buf == NULL || n <= 0) {
        return 0;
    }
    char text[24];
    int32_t len = uint64_to_str(ids.user_id, text);
    // 24 bytes hold the 20 digits of any u64; user id 12345 with n 3 copies "123" and returns 3.
    int32_t count = len < n ? len : n;
    memcpy(buf, text, (size_t)count);
    return count;
}

// The generator is loaded at each id creation, so a change affects only later ids.
int env_set_peerid_random(env_random_fn fn) {
    g_random.store(fn);
    return VX_OK;
}

// The default generator: the linear congruential one of the C library the
// node was built with, so ids look as they always did.
static uint32_t default_random(void) {
    // The shift and mask keep results within 0..32767.
    g_random_state = g_random_state * 214013u + 2531011u;
    return (g_random_state >> 16) & 0x7fffu;
}

// Requires exactly 16 characters of 0-9 and A-Z; ids built from a hardware address pass, as
// bytes_to_hex writes upper-case digits and the last character is 'W'.
static bool valid_peer_id(const char *id) {
    if (strlen(id) != ENV_PEER_ID_LEN) {
        return false;
    }
    for (const char *c = id; *c != '\0'; c++) {
        if (!((*c >= '0' && *c <= '9') || (*c >= 'A' && *c <= 'Z'))) {
            return false;
        }
    }
    return true;
}

// A fresh id into out (17 bytes), under g_peer_id_lock. The volume query's
// error when neither identity source works (the id then starts with 12 'X').
static int make_peer_id(char *out, uint32_t *tick_out) {
    // Positions 0..11 come from the identity source, 12..14 are random, 15 is 'W' and 16 the NUL.
    uint8_t mac[6];
    uint32_t len = 0;
    int rc = VX_OK;
    // The hardware address is used only when the query succeeds and reports exactly six bytes.
    if (vx_get_mac_address(&len, mac) == VX_OK && len == 6) {
        bytes_to_hex(out, mac, 6, 12);
    } else {
        // The serial query's result becomes the return value; the text is copied whatever that
        // result is.
        rc = vx_get_volume_serial(&len);
        memcpy(out, vx_peer_id_buffer(), VX_PEER_ID_TEXT_LEN);
    }
    uint32_t tick = 0;
    vx_time_ms(&tick);
    // Without a registered generator the default is reseeded from the millisecond tick on every
    // id, so ids made in the same tick get the same random characters.
    env_random_fn random = g_random.load();
    if (random == nullptr) {
        g_random_state = tick;
        random = default_random;
    }
    // random() % 36 indexes PEER_ID_ALPHABET; 40 gives index 4, the character '4'.
    for (int i = 0; i < PEER_ID_RANDOM; i++) {
        out[12 + i] = PEER_ID_ALPHABET[random() % (sizeof PEER_ID_ALPHABET - 1)];
    }
    out[15] = 'W';
    out[ENV_PEER_ID_LEN] = '\0';
    *tick_out = tick;
    return rc;
}

// A new id into g_peer_id, stored and saved.
static int generate_peer_id(void) {
    // The tick that seeded the generator is also stored as peerid_last_generate_time.
    uint32_t tick = 0;
    int rc = make_peer_id(g_peer_id, &tick);
    // Results of the set and save calls are ignored: without open settings they return 1035 and
    // the id lives only in memory until uninit.
    global_setting_set_string("env", "peerid", g_peer_id);
    global_setting_set_int("peerid_last_generate_time", "env", (int32_t)tick);
    // peerid_version 1 is what env_get_peerid requires before using a stored id.
    global_setting_set_int("peerid_version", "env", 1);
    global_setting_save();
    return rc;
}

// Holds the peer id lock because the default generator's state is shared; the identity source's
// error is dropped and 0 returned.
int env_make_peerid(char *out) {
    if (out == NULL) {
        return VX_ERR_BAD_ARGUMENT;
    }
    std::lock_guard<std::mutex> hold(g_peer_id_lock);
    uint32_t tick = 0;
    make_peer_id(out, &tick);
    return VX_OK;
}

int env_get_peerid(char *buf, int32_t n) {
    if (buf == NULL) {
        return VX_ERR_BAD_ARGUMENT;
    }
    std::lock_guard<std::mutex> hold(g_peer_id_lock);
    // On the first call after init or uninit the settings decide the id; later calls copy the
    // cached one.
    if (!g_peer_id_done) {
        // With no stored id the default "" fails valid_peer_id, so a new id is generated.
        const char *stored = global_setting_get_string("env", "peerid", "");
        // A malformed stored id would make every peer refuse the handshake.
        if (global_setting_get_int("env", "peerid_version", 0) == 1 && valid_peer_id(stored)) {
            memcpy(g_peer_id, stored, ENV_PEER_ID_LEN + 1);
        } else {
            int rc = generate_peer_id();
            if (rc != VX_OK) {
                LOG(VX_LOG_ERROR, LOGID_ENV, "no hardware address nor volume serial: %d", rc);
            }
        }
        // Set even when generation reported an error, so the id is not generated again on each
        // call.
        g_peer_id_done = 1;
    }
    // n above 16 copies 16 bytes with no NUL; n of 0 or below copies nothing and still returns 0.
    int32_t count = n < ENV_PEER_ID_LEN ? n : ENV_PEER_ID_LEN;
    if (count > 0) {
        memcpy(buf, g_peer_id, (size_t)count);
    }
    return VX_OK;
}

int env_read_peer_id(int32_t instance, char *buf, int32_t n) {
    if (buf == NULL) {
        return VX_ERR_BAD_ARGUMENT;
    }
    // With settings open, the node's own id is returned and nothing is rebuilt.
    if (g_env.cfg != NULL) {
        return env_get_peerid(buf, n);
    }
    // The instance stays changed after return, and the paths come only from the public folder.
    g_env.instance = instance;
    g_env.paths_built = 0;
    char dir[ENV_CFG_PATH_SIZE];
    int rc = build_paths(NULL, 0, dir);
    if (rc == VX_OK) {
        rc = vx_fs_make_dirs(dir);
    }
    settings *cfg = NULL;
    if (rc == VX_OK) {
        rc = vx_malloc(sizeof *cfg, &cfg);
    }
    if (rc == VX_OK) {
        settings_init(cfg);
        settings_load(cfg, g_env.cfg_path);
        g_env.cfg = cfg;
        {
            std::lock_guard<std::mutex> hold(g_peer_id_lock);
            // Forces env_get_peerid to read this file instead of a cached id; the flag is set
            // again afterwards, so a later env_get_peerid returns this id until uninit.
            g_peer_id_done = 0;
        }
        rc = env_get_peerid(buf, n);
        // A new id was already saved by generate_peer_id; closing frees the object and cfg is
        // cleared so a later global_setting_init does not return early.
        settings_close(cfg);
        vx_free(cfg);
        g_env.cfg = NULL;
    }
    // Cleared so the next init or path query rebuilds the paths rather than keep these.
    g_env.paths_built = 0;
    return rc;
}

// b[0] is the first octet in network order: 10/8, 172.16/12 and 192.168/16 count; 172.31 has 31 &
// 0xF0 = 16 and counts, 172.32 does not.
static bool is_private(uint32_t ip_net) {
    const uint8_t *b = (const uint8_t *)&ip_net;
    return b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168);
}

uint32_t env_get_local_ip(void) {
    // 0 is never kept, so the system is asked again on each call until an address appears.
    uint32_t ip = g_local_ip.load();
    if (ip == 0) {
        ip = vx_get_local_ip();
        if (ip != 0) {
            uint32_t none = 0;
            // Another thread may have kept one first; the first one stays.
            if (!g_local_ip.compare_exchange_strong(none, ip)) {
                ip = none;
            }
        }
    }
    return ip;
}

enum { CAPABILITY_PUBLIC = 0x6a, CAPABILITY_PRIVATE = 0x6b };

// The flag stays cleared until uninit, and the capability is the public value from then on,
// whatever the address.
int env_clear_private_flag(void) {
    g_private_cleared.store(1);
    // What the manager and the hub are told agrees with what handshakes say.
    g_capability.store(CAPABILITY_PUBLIC);
    return 0;
}

int32_t env_is_private_address(void) {
    if (g_private_cleared.load()) {
        return 0;
    }
    uint32_t ip = env_get_local_ip();
    // No known address counts as private.
    return ip == 0 || is_private(ip) ? 1 : 0;
}

int32_t env_get_peer_capability(void) {
    int32_t cap = g_capability.load();
    if (cap != 0) {
        return cap;
    }
    // With no address yet the result is not kept: ip 0 gives CAPABILITY_PRIVATE while g_capability
    // stays 0.
    uint32_t ip = env_get_local_ip();
    cap = env_is_private_address() ? CAPABILITY_PRIVATE : CAPABILITY_PUBLIC;
    // A flag cleared meanwhile has stored the public value: that one stays.
    int32_t none = 0;
    // A failed exchange loads the stored value into none, which is returned instead of this one.
    if (ip != 0 && !g_capability.compare_exchange_strong(none, cap)) {
        cap = none;
    }
    return cap;
}

// Rows are copied without any lock.
int env_set_module(uint32_t index, const env_module *row) {
    if (index >= ENV_MODULE_COUNT) {
        return VX_ERR_BAD_ARGUMENT;
    }
    if (row == NULL) {
        memset(&g_env.modules[index], 0, sizeof g_env.modules[index]);
    } else {
        g_env.modules[index] = *row;
    }
    return VX_OK;
}

int32_t env_get_instance(void) {
    return g_env.instance;
}

int env_get_module(uint32_t index, env_module *out) {
    if (index >= ENV_MODULE_COUNT || out == NULL) {
        return VX_ERR_BAD_ARGUMENT;
    }
    *out = g_env.modules[index];
    return VX_OK;
}

// An empty row, with a NULL start, counts as a successful start.
static int start_module(uint32_t index) {
    const env_module *m = &g_env.modules[index];
    return m->start == NULL ? VX_OK : m->start();
}

// The stop function's result is ignored.
static void stop_module(uint32_t index) {
    const env_module *m = &g_env.modules[index];
    if (m->stop != NULL) {
        m->stop();
    }
}

// What a failed start undoes, in order, indexed by the module that failed;
// each list ends at ENV_MODULE_COUNT.
static const uint32_t UNDO_ON_FAILURE[ENV_MODULE_MANAGER + 1][4] = {
    {ENV_MODULE_COUNT},                                                     // socket wrapper
    {ENV_MODULE_SOCKET_WRAPPER, ENV_MODULE_COUNT},                          // cache store
    {ENV_MODULE_CACHE_STORE, ENV_MODULE_SOCKET_WRAPPER, ENV_MODULE_COUNT},  // peer transport
    {ENV_MODULE_CACHE_STORE, ENV_MODULE_PEER_TRANSPORT, ENV_MODULE_SOCKET_WRAPPER,
     ENV_MODULE_COUNT},  // manager
};

// Starts socket wrapper, cache store, peer transport and manager in index order; the first failure
// stops those already started and returns its code.
int env_user_init(void) {
    for (uint32_t i = ENV_MODULE_SOCKET_WRAPPER; i <= ENV_MODULE_MANAGER; i++) {
        int rc = start_module(i);
        if (rc != VX_OK) {
            // Peer transport failing stops cache store, then socket wrapper; the failed module
            // itself is not stopped.
            for (const uint32_t *undo = UNDO_ON_FAILURE[i]; *undo != ENV_MODULE_COUNT; undo++) {
                stop_module(*undo);
            }
            return rc;
        }
    }
    // The node runs without its monitor or a space figure.
    start_module(ENV_MODULE_MONITOR);
    start_module(ENV_MODULE_SPACE_QUERY);
    return VX_OK;
}

int env_user_uninit(void) {
    // The modules env_user_init started, in reverse order, except the cache store.
    static const uint32_t order[] = {ENV_MODULE_SPACE_QUERY, ENV_MODULE_MONITOR, ENV_MODULE_MANAGER,
                                     ENV_MODULE_PEER_TRANSPORT, ENV_MODULE_SOCKET_WRAPPER};
    for (uint32_t index : order) {
        stop_module(index);
    }
    return VX_OK;
}
