#include "platform/vx_resolve.h"

#include <cerrno>
#include <cstddef>

#include "common/vx_errors.h"
#include "platform/vx_os.h"
#include "platform/vx_platform_errors.h"
#include "platform/vx_platform_hooks.h"

int vx_resolve(const char *name, uint32_t *addrs, uint32_t *count) {
    if (name == NULL || name[0] == '\0' || addrs == NULL || count == NULL || *count == 0) {
        return VX_ERR_BAD_ARGUMENT;
    }
    uint32_t capacity = *count;
    *count = 0;
    errno = 0;
    int eai = vx_hook_resolver()(name, addrs, capacity, count);
    int saved_errno = errno;
    if (eai != 0) {
        *count = 0;
        return vx_resolve_os_error(eai, saved_errno);
    }
    if (*count == 0) {
        return VX_ERR_HOST_NO_DATA;
    }
    if (*count > capacity) {
        *count = capacity;
    }
    return VX_OK;
}
