#include "platform/vx_resolve.h"

#include "platform/vx_win32.h"

#include "common/vx_errors.h"
#include "platform/vx_os.h"
#include "platform/vx_platform_errors.h"

// The resolver's failures are Winsock codes already (11001 not found and
// on); only running out of memory has the node's own code.
int vx_resolve_os_error(int code, int saved_errno) {
    (void)saved_errno;
    return code == WSA_NOT_ENOUGH_MEMORY ? (int)VX_ERR_NO_MEMORY : code;
}
