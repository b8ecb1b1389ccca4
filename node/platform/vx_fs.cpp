// The file calls both systems share: path forms, free space and folders.
#include "platform/vx_fs.h"

#include <cstdio>
#include <cstring>

#include "common/str_util.h"
#include "common/vx_errors.h"
#include "platform/vx_fs_fault.h"
#include "platform/vx_os.h"
#include "platform/vx_platform_errors.h"
#include "platform/vx_platform_hooks.h"

// The system's form of path: normalised, with the system's separator.
int vx_fs_native_path(char *out, const char *path) {
    int rc = path_normalize(out, path, NULL);
    if (rc != VX_OK) {
        return rc;
    }
    for (char *c = out; *c != '\0'; c++) {
        if (*c == '\\') {
            *c = (char)VX_FS_SEP;
        }
    }
    return VX_OK;
}

int vx_fs_get_free_space(const char *path, uint64_t *out) {
    if (out == NULL) {
        return VX_ERR_BAD_ARGUMENT;
    }
    char native[PATH_NORMALIZE_SIZE];
    int rc = vx_fs_native_path(native, path);
    return rc != VX_OK ? rc : vx_hook_free_space()(native, out);
}

int vx_fs_open_check(const char *path, vx_file_handle *out, char *native) {
    if (out == NULL) {
        return VX_ERR_BAD_ARGUMENT;
    }
    *out = VX_INVALID_FILE;
    int rc = vx_fs_native_path(native, path);
    if (rc != VX_OK) {
        return rc;
    }
    int fault = vx_fs_fault(VX_FS_OP_OPEN, native);
    return fault > 0 ? fault : fault != 0 ? (int)VX_FS_FAULT_ERROR : VX_OK;
}

int vx_fs_enlarge_check(vx_file_handle handle, uint64_t new_size, const uint64_t *size,
                        uint64_t *old_size) {
    if (size == NULL) {
        return VX_ERR_BAD_ARGUMENT;
    }
    // The file's own size counts, not the caller's idea of it.
    int rc = vx_fs_get_size(old_size, handle);
    if (rc != VX_OK) {
        return rc;
    }
    if (new_size < *old_size) {
        return VX_ERR_FILE_SIZE;
    }
    return new_size > UINT32_MAX ? (int)VX_ERR_SIZE_TOO_BIG : (int)VX_OK;
}

static int make_dir(char *path);

// Creates the folders above path (a native path, written to but restored).
static int make_parent(char *path) {
    char *sep = strrchr(path, VX_FS_SEP);
    if (sep == NULL) {
        return VX_ERR_NO_PARENT_DIR;
    }
    if (vx_fs_os_is_root(path, (size_t)(sep - path))) {
        return VX_OK;
    }
    *sep = '\0';
    int rc = make_dir(path);
    *sep = (char)VX_FS_SEP;
    return rc;
}

// Creates path; when a folder above it is missing, those first.
static int make_dir(char *path) {
    int rc = vx_fs_os_mkdir(path);
    if (rc != VX_FS_PARENT_MISSING) {
        return rc;
    }
    rc = make_parent(path);
    if (rc != VX_OK) {
        // A file higher up is no file at path: as any other failure.
        return rc == VX_ERR_PATH_IS_FILE ? (int)VX_ERR_MAKE_DIR : rc;
    }
    rc = vx_fs_os_mkdir(path);
    return rc == VX_FS_PARENT_MISSING ? VX_ERR_MAKE_DIR : rc;
}

// Normalises path and drops a final separator other than the root.
static int folder_path(char *out, const char *path) {
    int rc = vx_fs_native_path(out, path);
    if (rc != VX_OK) {
        return rc;
    }
    size_t len = strlen(out);
    if (len > 1 && out[len - 1] == VX_FS_SEP && !vx_fs_os_is_root(out, len - 1)) {
        out[len - 1] = '\0';
    }
    return VX_OK;
}

int vx_fs_make_dirs(const char *path) {
    if (path == NULL) {
        return VX_ERR_BAD_ARGUMENT;
    }
    // The folder of path + "\\", as the callers pass file-less paths either way.
    char joined[PATH_NORMALIZE_SIZE + 1];
    if ((size_t)snprintf(joined, sizeof joined, "%s\\", path) >= sizeof joined) {
        return VX_ERR_BAD_ARGUMENT;
    }
    char native[PATH_NORMALIZE_SIZE];
    int rc = folder_path(native, joined);
    return rc != VX_OK ? rc : make_dir(native);
}

int vx_fs_make_parent_dirs(const char *path) {
    char native[PATH_NORMALIZE_SIZE];
    int rc = folder_path(native, path);
    return rc != VX_OK ? rc : make_parent(native);
}
