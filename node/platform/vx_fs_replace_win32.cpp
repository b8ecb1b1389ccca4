#include "platform/vx_fs_replace.h"

#include "platform/vx_win32.h"

#include "common/vx_errors.h"
#include "platform/vx_os.h"

int vx_fs_os_rename(char *from, char *to) {
    // Write-through: the call returns once the new name is on the disk.
    if (!MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return (int)GetLastError();
    }
    return VX_OK;
}
