// The 24 exports. Each catches everything: no exception crosses into the
// host. The library has no load-time work: no static object starts a thread
// or touches a file.
#include "zeph_client/zeph_client.h"

#include <cstring>
#include <new>

#include "common/mempool.h"
#include "common/vx_errors.h"
#include "env/global_setting.h"
#include "zeph_client/zc_calls.h"
#include "zeph_client/zc_iface.h"
#include "zeph_client/zc_modules.h"

// Wraps each export's body so that no C++ exception leaves the library. An allocation failure
// becomes VX_ERR_NO_MEMORY, any other exception becomes VX_ERR_BAD_ARGUMENT, and a normal return
// passes through unchanged.
template <typename Fn>
static int guarded(Fn fn) noexcept {
    try {
        return fn();
    } catch (const std::bad_alloc &) {
        return VX_ERR_NO_MEMORY;
    } catch (...) {
        return VX_ERR_BAD_ARGUMENT;
    }
}

int zeph_client_init(int32_t product_id, const char *cfg_dir, int32_t cfg_dir_len,
                     const char *data_path, int32_t data_path_len,
                     uint64_t default_fs_space) noexcept {
    return guarded([&]() -> int {
        // The host's paths and lengths are forwarded untouched; zc_init does all the checking and
        // copying.
        return zc_init(product_id, cfg_dir, cfg_dir_len, data_path, data_path_len,
                       default_fs_space);
    });
}

int zeph_client_uninit(void) noexcept {
    return guarded([]() -> int { return zc_uninit(); });
}

int zeph_client_start(void) noexcept {
    // Start and stop only queue the switch change for the kernel thread. The return code says
    // whether it was queued, not whether the manager applied it.
    return guarded([]() -> int { return zc_post_switch(1); });
}

int zeph_client_stop(void) noexcept {
    return guarded([]() -> int { return zc_post_switch(0); });
}

int zeph_client_get_speed(int32_t *deploy_cur_valid_speed, int32_t *cur_upload_valid_speed,
                          int32_t *max_upload_speed, int32_t *max_deploy_speed) noexcept {
    return guarded([&]() -> int {
        int rc = zc_require_init();
        if (rc != VX_OK) {
            return rc;
        }
        // Every output pointer is optional, so the host may ask for any subset. The four atomics
        // are loaded one at a time, so together they are not a single snapshot.
        if (deploy_cur_valid_speed != NULL) {
            *deploy_cur_valid_speed = g_zc_host.deploy_cur_speed.load();
        }
        if (cur_upload_valid_speed != NULL) {
            *cur_upload_valid_speed = g_zc_host.upload_cur_speed.load();
        }
        if (max_upload_speed != NULL) {
            *max_upload_speed = g_zc_host.upload_max_speed.load();
        }
        if (max_deploy_speed != NULL) {
            *max_deploy_speed = g_zc_host.deploy_max_speed.load();
        }
        return VX_OK;
    });
}

// 0 means "no limit", kept as -1.
static int32_t limit_value(int32_t limit) {
    // Example: a host limit of 0 is stored as -1 and 500 is stored as 500; negative values pass
    // through as given.
    return limit == 0 ? -1 : limit;
}

int zeph_client_set_deploy_speed(int32_t limit) noexcept {
    return guarded([&]() -> int {
        int rc = zc_require_init();
        if (rc == VX_OK) {
            g_zc_host.deploy_speed_limit.store(limit_value(limit));
        }
        return rc;
    });
}

int zeph_client_set_upload_speed(int32_t limit) noexcept {
    return guarded([&]() -> int {
        int rc = zc_require_init();
        if (rc == VX_OK) {
            // Kept until the upload server applies it at its start.
            g_zc_host.upload_limit.store(limit_value(limit));
            // The flag is raised after the value is stored, so the value is in place before the
            // flag marks it as given.
            g_zc_host.upload_limit_set.store(1);
        }
        return rc;
    });
}

int zeph_client_get_current_space(uint64_t *quota, uint64_t *used) noexcept {
    return guarded([&]() -> int {
        int rc = zc_require_init();
        // The figures come from zc_space_get, which fails until the first free-space answer
        // arrives.
        return rc != VX_OK ? rc : zc_space_get(quota, used);
    });
}

int zeph_client_get_data_path(char *buf, int32_t buf_len) noexcept {
    return guarded([&]() -> int {
        int rc = zc_require_init();
        if (rc != VX_OK) {
            return rc;
        }
        size_t len = strlen(g_zc.data_path);
        // The buffer must hold the whole path but needs no room for a NUL. For an 8-character
        // path, buf_len 8 gets the text with no terminator, 12 gets the text plus 4 zeros, and 7
        // is rejected.
        if (buf == NULL || buf_len < 0 || (size_t)buf_len < len) {
            return VX_ERR_BAD_ARGUMENT;
        }
        // Exactly buf_len bytes: the text, then zeros (none when it fits exactly).
        memcpy(buf, g_zc.data_path, len);
        memset(buf + len, 0, (size_t)buf_len - len);
        return VX_OK;
    });
}

int zeph_client_set_user_id(uint64_t user_id) noexcept {
    // Needs no init. The user id is set only while none is set (0), so a later call with another
    // id is ignored and still returns VX_OK; zc_uninit resets it to 0.
    return guarded([&]() -> int {
        env_ids ids;
        env_get_ids(&ids);
        if (ids.user_id == 0) {
            env_set_user_id(user_id);
        }
        return VX_OK;
    });
}

int zeph_client_get_state(int32_t *state, int32_t *errcode) noexcept {
    return guarded([&]() -> int {
        int rc = zc_require_init();
        if (rc != VX_OK) {
            return rc;
        }
        if (state == NULL || errcode == NULL) {
            return VX_ERR_BAD_ARGUMENT;
        }
        const zc_module_entries *m = zc_modules();
        // Without a manager entry this answers -1 rather than a VX error code.
        return m->mgr_get_state == NULL ? -1 : m->mgr_get_state(state, errcode);
    });
}

int zeph_client_get_zephid(char *buf, uint32_t buf_len) noexcept {
    return guarded([&]() -> int {
        int rc = zc_require_init();
        if (rc != VX_OK) {
            return rc;
        }
        if (buf == NULL) {
            return VX_ERR_BAD_ARGUMENT;
        }
        // Exactly ZEPH_ID_LEN bytes of the node id are copied with no terminator; the rest of a
        // larger buffer is left as it was.
        if (buf_len < ZEPH_ID_LEN) {
            return VX_ERR_BUFFER_TOO_SMALL;
        }
        env_ids ids;
        env_get_ids(&ids);
        memcpy(buf, ids.node_id, ZEPH_ID_LEN);
        return VX_OK;
    });
}

int zeph_client_get_status(void) noexcept {
    return guarded([]() -> int {
        // Before init, or with the deploy switch off, the answer is 0 rather than an error code.
        if (zc_require_init() != VX_OK || g_zc_host.deploy_switch.load() == 0) {
            return 0;
        }
        // The manager's switch starts at 1; without a manager it stays there.
        int32_t upload = 1;
        const zc_module_entries *m = zc_modules();
        if (m->mgr_get_upload_switch != NULL) {
            m->mgr_get_upload_switch(&upload);
        }
        return upload != 0 ? 1 : 0;
    });
}

int zeph_client_get_disconnect_time(int32_t *time) noexcept {
    return guarded([&]() -> int {
        int rc = zc_require_init();
        if (rc != VX_OK) {
            return rc;
        }
        const zc_module_entries *m = zc_modules();
        // A NULL output or a missing manager entry leaves *time untouched and still returns VX_OK.
        if (time != NULL && m->mgr_get_disconnect_time != NULL) {
            m->mgr_get_disconnect_time(time);
        }
        return VX_OK;
    });
}

int zeph_client_get_reconnect_times(int32_t *reconnect_times, int32_t *errcode,
                                    int32_t *counter) noexcept {
    return guarded([&]() -> int {
        int rc = zc_require_init();
        if (rc != VX_OK) {
            return rc;
        }
        const zc_module_entries *m = zc_modules();
        // Only reconnect_times is required for anything to be written; errcode and counter are
        // filled only when given.
        if (reconnect_times == NULL || m->mgr_get_reconnect_times == NULL) {
            return VX_OK;
        }
        int32_t count = 0;
        int32_t first = 0;
        int32_t next = 0;
        m->mgr_get_reconnect_times(&count, &first, &next);
        *reconnect_times = count;
        if (errcode != NULL) {
            *errcode = first;
        }
        if (counter != NULL) {
            *counter = next;
        }
        return VX_OK;
    });
}

int zeph_client_set_upnp_items(const zeph_upnp_item *items, uint32_t n) noexcept {
    return guarded([&]() -> int { return zc_upnp_set(items, n); });
}

int zeph_client_unset_upnp(void) noexcept {
    return guarded([]() -> int { return zc_post_unset_upnp(); });
}

int zeph_client_set_max_uploading_connection_num(int32_t n) noexcept {
    // Works even before init: the value and its override flag sit in the host values for the
    // upload server to read.
    return guarded([&]() -> int {
        g_zc_host.pipe_ceiling.store(n);
        g_zc_host.pipe_ceiling_overridden.store(1);
        return VX_OK;
    });
}

int zeph_get_clientinfo(char **json) noexcept {
    return guarded([&]() -> int { return zc_get_clientinfo(json); });
}

int zeph_free_clientinfo(char *json) noexcept {
    // NULL does nothing. Otherwise the text goes back through vx_free, the allocator the
    // client-info build's release path also uses.
    return guarded([&]() -> int { return json == NULL ? (int)VX_OK : vx_free(json); });
}

int zeph_client_deploy_get_all_task_ids(void *user_data, zeph_task_ids_callback cb) noexcept {
    // Each deploy export only queues its request; the host's callback later runs on the kernel
    // thread with the result.
    return guarded([&]() -> int { return zc_post_get_all_task_ids(user_data, cb); });
}

int zeph_client_deploy_get_task_info(uint64_t task_id, void *user_data,
                                     zeph_task_info_callback cb) noexcept {
    return guarded([&]() -> int { return zc_post_get_task_info(task_id, user_data, cb); });
}

int zeph_client_deploy_create_task(zeph_deploy_task_desc *desc, void *user_data,
                                   zeph_task_result_callback cb) noexcept {
    return guarded([&]() -> int { return zc_post_create_task(desc, user_data, cb); });
}

int zeph_client_deploy_delete_task(uint64_t task_id, void *user_data,
                                   zeph_task_result_callback cb) noexcept {
    return guarded([&]() -> int { return zc_post_delete_task(task_id, user_data, cb); });
}
