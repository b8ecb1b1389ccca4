/*
 * Maps a getaddrinfo EAI_* code to the node's host errors. EAI_SYSTEM passes through the errno the
 * caller saved, or becomes no-recovery when that errno is 0; any code not listed also becomes
 * no-recovery.
 */
#include "platform/vx_resolve.h"

#include <netdb.h>

#include <cerrno>

#include "common/vx_errors.h"
#include "platform/vx_os.h"
#include "platform/vx_platform_errors.h"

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
