#include "platform/vx_fs_replace.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/vx_errors.h"
#include "platform/vx_fs.h"
#include "platform/vx_os.h"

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

int vx_fs_os_rename(char *from, char *to) {
    if (rename(from, to) != 0) {
        return errno;
    }
    return sync_folder_of(to);
}
