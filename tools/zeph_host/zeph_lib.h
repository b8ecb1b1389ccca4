// The node library (libzeph_client.so, zeph_client.dll) loaded by path, the way a host program uses
// it: each of the 24 exports looked up by name.
#pragma once

#include <string>

#include "host_platform.h"

#include "zeph_client/zeph_client.h"

// Each export is named once in this X-macro. The members of zeph_lib, the lookups in
// zeph_lib_load, zeph_lib_export_count and the static host's direct binding all expand it, so a
// name added here reaches all four.
#define ZEPH_LIB_EXPORTS(X)                         \
    X(zeph_client_init)                             \
    X(zeph_client_uninit)                           \
    X(zeph_client_start)                            \
    X(zeph_client_stop)                             \
    X(zeph_client_get_speed)                        \
    X(zeph_client_set_deploy_speed)                 \
    X(zeph_client_set_upload_speed)                 \
    X(zeph_client_get_current_space)                \
    X(zeph_client_get_data_path)                    \
    X(zeph_client_set_user_id)                      \
    X(zeph_client_get_state)                        \
    X(zeph_client_get_zephid)                       \
    X(zeph_client_get_status)                       \
    X(zeph_client_get_disconnect_time)              \
    X(zeph_client_get_reconnect_times)              \
    X(zeph_client_set_upnp_items)                   \
    X(zeph_client_unset_upnp)                       \
    X(zeph_client_set_max_uploading_connection_num) \
    X(zeph_get_clientinfo)                          \
    X(zeph_free_clientinfo)                         \
    X(zeph_client_deploy_get_all_task_ids)          \
    X(zeph_client_deploy_get_task_info)             \
    X(zeph_client_deploy_create_task)               \
    X(zeph_client_deploy_delete_task)

// Each member is a function pointer typed by decltype from the declaration in zeph_client.h, so
// every call through it is checked against the real signature. handle holds the opened library.
struct zeph_lib {
    void *handle = nullptr;
#define ZEPH_LIB_MEMBER(name) decltype(&::name) name = nullptr;
    ZEPH_LIB_EXPORTS(ZEPH_LIB_MEMBER)
#undef ZEPH_LIB_MEMBER
};

// Loads the library and every export; false with the reason in *error.
inline bool zeph_lib_load(const char *path, zeph_lib *lib, std::string *error) {
    // On failure host_dl_open has already written the reason into *error, so this only returns
    // false.
    lib->handle = host_dl_open(path, error);
    if (lib->handle == nullptr) {
        return false;
    }
// Lookups run in list order and stop at the first name that is missing, returning false with that
// name. The handle and the pointers found so far stay set in *lib.
#define ZEPH_LIB_LOOKUP(name)                                                            \
    lib->name = reinterpret_cast<decltype(&::name)>(host_dl_symbol(lib->handle, #name)); \
    if (lib->name == nullptr) {                                                          \
        *error = "missing export " #name;                                                \
        return false;                                                                    \
    }
    ZEPH_LIB_EXPORTS(ZEPH_LIB_LOOKUP)
#undef ZEPH_LIB_LOOKUP
    return true;
}

// Counted at run time by expanding the list, so the printed count always matches the lookups; with
// this list it is 24.
inline int zeph_lib_export_count() {
    int n = 0;
#define ZEPH_LIB_COUNT(name) n++;
    ZEPH_LIB_EXPORTS(ZEPH_LIB_COUNT)
#undef ZEPH_LIB_COUNT
    return n;
}

// The node's login state as a person reads it.
inline const char *zeph_state_name(int32_t state) {
    // Any other value, including the -1 that main uses for a failed query, falls to the default
    // text.
    switch (state) {
        case 0:
            return "idle";
        case 1:
            return "connecting";
        case 2:
            return "logged in";
        case 3:
            return "refused";
        default:
            return "no manager in this build";
    }
}
