/*
 * Holds the default resolver, which asks getaddrinfo for IPv4 stream addresses, and vx_resolve.
 * vx_resolve checks its arguments, calls whichever resolver the hook returns, and maps an EAI_*
 * failure through vx_resolve_os_error.
 */
#include "platform/vx_resolve.h"

#include <cerrno>
#include <cstddef>

#include "common/vx_errors.h"
#include "platform/vx_os.h"
#include "platform/vx_platform_errors.h"
#include "platform/vx_platform_hooks.h"
#include "platform/vx_socket_os.h"

int vx_default_resolver(const char *name, uint32_t *addrs, uint32_t capacity, uint32_t *count) {
    struct addrinfo hints = {};
    hints.ai_family = AF_INET;
    // One socket type, or every address comes once per type.
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *list = NULL;
    int rc = getaddrinfo(name, NULL, &hints, &list);
    *count = 0;
    if (rc != 0) {
        return rc;
    }
    // The loop stops at capacity. Entries that are not AF_INET, or whose address is shorter than
    // sockaddr_in, are skipped without taking a slot.
    for (struct addrinfo *ai = list; ai != NULL && *count < capacity; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(struct sockaddr_in)) {
            addrs[(*count)++] = ((const struct sockaddr_in *)ai->ai_addr)->sin_addr.s_addr;
        }
    }
    freeaddrinfo(list);
    return 0;
}

int vx_resolve(const char *name, uint32_t *addrs, uint32_t *count) {
    if (name == NULL || name[0] == '\0' || addrs == NULL || count == NULL || *count == 0) {
        return VX_ERR_BAD_ARGUMENT;
    }
    uint32_t capacity = *count;
    *count = 0;
    // errno is cleared before the call and saved right after it, so an EAI_SYSTEM result is mapped
    // with the resolver's own errno.
    errno = 0;
    int eai = vx_hook_resolver()(name, addrs, capacity, count);
    int saved_errno = errno;
    if (eai != 0) {
        *count = 0;
        return vx_resolve_os_error(eai, saved_errno);
    }
    // A resolver that succeeds but stores no address is reported as no data.
    if (*count == 0) {
        return VX_ERR_HOST_NO_DATA;
    }
    // A hook may report more addresses than it had room for; the count is cut to capacity.
    if (*count > capacity) {
        *count = capacity;
    }
    return VX_OK;
}
