/*
 * Owns the process-wide interface record and host values and runs the node's life cycle. zc_init
 * checks the paths, copies the data path, creates its directory, loads settings and resets the
 * space figures. It then fills the start table with the space query and any empty module rows,
 * sets the user hooks and starts the asynchronous frame. initialised is published with release
 * order only after every step succeeds, and zc_require_init reads it with acquire. zc_uninit stops
 * the cache store, then the frame and settings, and clears the flag last; neither runs on the
 * kernel thread.
 */
#include "zeph_client/zc_iface.h"

#include <cstring>

#include "asyn_frame/asyn_frame.h"
#include "asyn_frame/asyn_kernel.h"
#include "common/vx_errors.h"
#include "fs/fs_store.h"
#include "env/global_setting.h"
#include "log/logger.h"
#include "platform/vx_fs.h"
#include "platform/vx_time.h"
#include "ptl/ptl.h"
#include "p2p_monitor/p2p_monitor.h"
#include "socket_wrapper/socket_interface.h"
#include "zeph_client/zc_modules.h"
#include "zeph_deploy/deploy/deploy.h"
#include "upload_manager/upload_manager.h"
#include "zeph_mgr/dmgr.h"

// Zero at load: nothing here runs a constructor with side effects.
zc_iface g_zc;
// Defaults in force before init: deploy switched on, both speed limits -1 (unlimited), and no host
// upload limit or pipe ceiling marked as set.
zc_host_values g_zc_host = {
    .deploy_switch{1},
    .deploy_speed_limit{-1},  // unlimited: a limit of 0 would block deploying
    .deploy_cur_speed{0},
    .deploy_max_speed{0},
    .upload_cur_speed{0},
    .upload_max_speed{0},
    .upload_limit{-1},
    .upload_limit_set{0},
    .pipe_ceiling{0},
    .pipe_ceiling_overridden{0},
    .upnp_lock{},
    .upnp_items = nullptr,
    .upnp_count = 0,
};

int zc_require_init(void) {
    // The acquire pairs with the release store at the end of zc_init, so a caller that sees 1 also
    // sees the data path and other fields written before it.
    if (g_zc.initialised.load(std::memory_order_acquire) == 0) {
        return ZEPH_ERR_NOT_INITIALISED;
    }
    return VX_OK;
}

static int user_init(int32_t) {
    return env_user_init();
}

static int user_uninit(int32_t) {
    return env_user_uninit();
}

// The length of a text given with a length: a NUL inside ends it.
static int32_t text_len(const char *text, int32_t len) {
    // strnlen caps the scan at len: "abc", a NUL, then "def" with len 7 gives 3, and a text with
    // no NUL keeps len.
    return (int32_t)strnlen(text, (size_t)len);
}

// A bare drive root ("C:\") or the file-system root would make the node
// spread its cache over a whole volume.
static bool is_root(const char *path, int32_t len) {
    // Uses the measured length, so "C:\" counts as a root but "C:\x" and "/x" do not.
    if (len == 3 && path[1] == ':' && path[2] == '\\') {
        return true;
    }
    return len == 1 && path[0] == '/';
}

static int check_args(const char *cfg_dir, int32_t cfg_dir_len, const char *data_path,
                      int32_t data_path_len, int32_t *cfg_len, int32_t *path_len) {
    // The data path is required; the config directory is optional, and a zero length means none.
    if (data_path == NULL || data_path_len <= 0 || cfg_dir_len < 0) {
        return VX_ERR_BAD_ARGUMENT;
    }
    *path_len = text_len(data_path, data_path_len);
    if (*path_len == 0 || *path_len > ZEPH_PATH_MAX || is_root(data_path, *path_len)) {
        return VX_ERR_BAD_ARGUMENT;
    }
    *cfg_len = 0;
    // A non-NULL cfg_dir with length 0 is ignored and leaves cfg_len 0; only a NULL cfg_dir with a
    // positive length is rejected.
    if (cfg_dir != NULL && cfg_dir_len > 0) {
        *cfg_len = text_len(cfg_dir, cfg_dir_len);
        if (*cfg_len > ZEPH_PATH_MAX) {
            return VX_ERR_BAD_ARGUMENT;
        }
    } else if (cfg_dir == NULL && cfg_dir_len > 0) {
        return VX_ERR_BAD_ARGUMENT;
    }
    return VX_OK;
}

// The rows of the modules this library holds, where a row is empty: a host
// or test may have set its own.
// The cache store keeps its blocks under the data path, within the space the
// host gave (or the configured default).
static int cache_store_start(void) {
    fs_set_product_id((uint32_t)g_zc.product_id);
    return fs_init(g_zc.data_path, g_zc.default_fs_space);
}

static int cache_store_stop(void) {
    // Stops through the module entry and does nothing when that entry is missing.
    return zc_modules()->fs_uninit != NULL ? zc_modules()->fs_uninit() : VX_OK;
}

static void register_built_modules(void) {
    static const env_module CACHE_ROW = {"fs", cache_store_start, cache_store_stop};
    static const env_module SOCKET_ROW = {"socket_wrapper", socket_wrapper_init,
                                          socket_wrapper_uninit};
    static const env_module PTL_ROW = {"ptl", ptl_init, ptl_uninit};
    env_module row;
    // Each row is written only when its start is NULL, which keeps rows a host or test set
    // earlier. The cache row also needs an fs_uninit entry, so it is never installed without a way
    // to stop it.
    if (zc_modules()->fs_uninit != NULL && env_get_module(ENV_MODULE_CACHE_STORE, &row) == VX_OK &&
        row.start == NULL) {
        env_set_module(ENV_MODULE_CACHE_STORE, &CACHE_ROW);
    }
    if (env_get_module(ENV_MODULE_SOCKET_WRAPPER, &row) == VX_OK && row.start == NULL) {
        env_set_module(ENV_MODULE_SOCKET_WRAPPER, &SOCKET_ROW);
    }
    if (env_get_module(ENV_MODULE_PEER_TRANSPORT, &row) == VX_OK && row.start == NULL) {
        env_set_module(ENV_MODULE_PEER_TRANSPORT, &PTL_ROW);
    }
    if (env_get_module(ENV_MODULE_MANAGER, &row) == VX_OK && row.start == NULL) {
        dmgr_register_module();
    }
    if (env_get_module(ENV_MODULE_MONITOR, &row) == VX_OK && row.start == NULL) {
        p2p_monitor_register_module();
    }
    if (env_get_module(ENV_MODULE_DEPLOY, &row) == VX_OK && row.start == NULL) {
        deploy_register_module();
    }
    if (env_get_module(ENV_MODULE_UPLOAD_SERVER, &row) == VX_OK && row.start == NULL) {
        upload_manager_register_module();
    }
}

static const env_module SPACE_QUERY_ROW = {"space query", zc_space_start, zc_space_stop};

int zc_init(int32_t product_id, const char *cfg_dir, int32_t cfg_dir_len, const char *data_path,
            int32_t data_path_len, uint64_t default_fs_space) {
    // From a callback on the kernel thread the frame would wait for itself.
    if (asyn_on_kernel_thread()) {
        return VX_ERR_BAD_ARGUMENT;
    }
    // A second call while initialised or still initialising returns VX_OK without looking at its
    // arguments, so the first call's paths stay in effect.
    if (g_zc.initialised.load() != 0 || g_zc.initialising.load() != 0) {
        return VX_OK;
    }
    int32_t cfg_len = 0;
    int32_t path_len = 0;
    int rc = check_args(cfg_dir, cfg_dir_len, data_path, data_path_len, &cfg_len, &path_len);
    if (rc != VX_OK) {
        return rc;
    }
    // initialising is lowered on every later failure path, so a failed init can be retried.
    g_zc.initialising.store(1);
    memset(g_zc.data_path, 0, sizeof g_zc.data_path);
    g_zc.product_id = product_id;
    // The buffer was zeroed just before, so every byte after the copied text is NUL.
    memcpy(g_zc.data_path, data_path, (size_t)path_len);
    rc = vx_fs_make_dirs(g_zc.data_path);
    if (rc != VX_OK) {
        g_zc.initialising.store(0);
        return rc;
    }
    g_zc.default_fs_space = default_fs_space;
    rc = global_setting_init(cfg_len > 0 ? cfg_dir : NULL, cfg_len, product_id);
    if (rc != VX_OK) {
        g_zc.initialising.store(0);
        return rc;
    }
    // A host value of 0 means the configured default, which can only be read once settings are
    // loaded.
    if (g_zc.default_fs_space == 0) {
        global_setting_get_default_fs_space(&g_zc.default_fs_space);
    }
    LOG(VX_LOG_INFO, ZC_LOGID, "zeph client init");
    {
        std::lock_guard<std::mutex> hold(g_zc.space_lock);
        g_zc.space_known = 0;
        g_zc.space_quota = 0;
        g_zc.space_used = 0;
    }
    // All rows and the user hooks are registered before the frame starts.
    env_set_module(ENV_MODULE_SPACE_QUERY, &SPACE_QUERY_ROW);
    register_built_modules();
    asyn_frame_set_user_hooks(user_init, user_uninit);
    rc = asyn_frame_start(0, 0);
    if (rc != VX_OK) {
        // On failure the frame and settings are undone so a retry starts clean; initialised was
        // never set.
        asyn_frame_stop();
        global_setting_uninit();
        g_zc.initialising.store(0);
        return rc;
    }
    uint32_t now = 0;
    vx_time(&now);
    g_zc.start_time.store(now);
    // The timestamps and counters are written before the release store, so readers that see
    // initialised also see them.
    g_zc.init_count.fetch_add(1);
    uint32_t tick = 0;
    vx_time_ms(&tick);
    g_zc.start_tick.store(tick);
    g_zc.initialised.store(1, std::memory_order_release);
    g_zc.initialising.store(0);
    return VX_OK;
}

int zc_uninit(void) {
    if (asyn_on_kernel_thread()) {
        return VX_ERR_BAD_ARGUMENT;
    }
    LOG(VX_LOG_INFO, ZC_LOGID, "zeph client uninit");
    if (g_zc.initialised.load() == 0) {
        return VX_OK;
    }
    const zc_module_entries *m = zc_modules();
    // The cache store is stopped through its entry before the frame stops.
    if (m->fs_uninit != NULL) {
        m->fs_uninit();
    }
    asyn_frame_stop();
    global_setting_uninit();
    g_zc.uninit_count.fetch_add(1);
    // The kernel thread has ended: nothing encodes the user id any more.
    env_set_user_id(0);
    // initialised drops last; a later zc_init can then run the full sequence again.
    g_zc.initialised.store(0, std::memory_order_release);
    g_zc.initialising.store(0);
    return VX_OK;
}
