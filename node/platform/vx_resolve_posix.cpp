#include "platform/vx_resolve.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstddef>

#include "common/vx_errors.h"
#include "platform/vx_os.h"
#include "platform/vx_platform_errors.h"
#include "platform/vx_platform_hooks.h"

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
    for (struct addrinfo *ai = list; ai != NULL && *count < capacity; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(struct sockaddr_in)) {
            addrs[(*count)++] = ((const struct sockaddr_in *)ai->ai_addr)->sin_addr.s_addr;
        }
    }
    freeaddrinfo(list);
    return 0;
}

// The target system's code for a getaddrinfo failure.
int vx_resolve_os_error(int eai, int saved_errno) {
    switch (eai) {
        case EAI_NONAME:
            return VX_ERR_HOST_NOT_FOUND;
        case EAI_AGAIN:
            return VX_ERR_HOST_TRY_AGAIN;
        case EAI_NODATA:
        case EAI_ADDRFAMILY:
            return VX_ERR_HOST_NO_DATA;
        case EAI_MEMORY:
            return VX_ERR_NO_MEMORY;
        case EAI_SYSTEM:
            return saved_errno != 0 ? saved_errno : VX_ERR_HOST_NO_RECOVERY;
        default:
            return VX_ERR_HOST_NO_RECOVERY;
    }
}
