/*
 * Normalises both paths, asks the fault hook about the rename, then leaves the system's rename to
 * make the name change durable.
 */
#include "platform/vx_fs_replace.h"

#include "common/str_util.h"
#include "common/vx_errors.h"
#include "platform/vx_fs.h"
#include "platform/vx_fs_fault.h"
#include "platform/vx_os.h"

int vx_fs_replace(const char *from, const char *to) {
    char native_from[PATH_NORMALIZE_SIZE];
    char native_to[PATH_NORMALIZE_SIZE];
    int rc = vx_fs_native_path(native_from, from);
    if (rc == VX_OK) {
        rc = vx_fs_native_path(native_to, to);
    }
    if (rc != VX_OK) {
        return rc;
    }
    // The hook is asked only once both paths have normalised, and it is shown the target.
    int fault = vx_fs_fault(VX_FS_OP_RENAME, native_to);
    if (fault != 0) {
        return fault > 0 ? fault : (int)VX_FS_FAULT_ERROR;
    }
    return vx_fs_os_rename(native_from, native_to);
}
