#include "platform/vx_fs_replace.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/str_util.h"
#include "common/vx_errors.h"
#include "platform/vx_fs.h"
#include "platform/vx_fs_fault.h"

// Makes the folder entry of path durable; a folder that cannot be opened for
// this (some file systems) is left as it is.
static int sync_folder_of(char *path) {
    char *sep = strrchr(path, '/');
    const char *folder = ".";
    if (sep == path) {
        folder = "/";
    } else if (sep != NULL) {
        *sep = '\0';
        folder = path;
    }
    int fd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int rc = VX_OK;
    if (fd >= 0) {
        if (fsync(fd) != 0 && errno != EINVAL) {
            rc = errno;
        }
        close(fd);
    }
    if (sep != NULL && sep != path) {
        *sep = '/';
    }
    return rc;
}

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
    int fault = vx_fs_fault(VX_FS_OP_RENAME, native_to);
    if (fault != 0) {
        return fault > 0 ? fault : EIO;
    }
    if (rename(native_from, native_to) != 0) {
        return errno;
    }
    return sync_folder_of(native_to);
}
