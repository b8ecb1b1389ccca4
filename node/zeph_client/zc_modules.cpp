#include "zeph_client/zc_modules.h"

#include <cstring>

#include "common/vx_errors.h"
#include "zeph_client/zc_iface.h"

static zc_module_entries g_entries;

int zc_set_module_entries(const zc_module_entries *entries) {
    if (g_zc.initialised.load() != 0 || g_zc.initialising.load() != 0) {
        return ZC_ERR_ALREADY_RUNNING;
    }
    if (entries == NULL) {
        memset(&g_entries, 0, sizeof g_entries);
    } else {
        g_entries = *entries;
    }
    return VX_OK;
}

const zc_module_entries *zc_modules(void) {
    return &g_entries;
}
