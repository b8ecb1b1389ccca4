// Test seams of the file calls: injected faults and how files are sized.
//
// A fault hook is asked before each file call of the kinds below and
// answers 0 (go on), an errno value to fail with, or VX_FS_FAULT_SHORT to
// do only part of the work (a short count, a partial growth). The hook may
// also end the process, which is how crash tests stop a save at its k-th
// write or rename. Until a hook is registered every call goes through.
#pragma once

#include <cstdint>

enum {
    VX_FS_OP_OPEN,
    VX_FS_OP_ENLARGE,
    VX_FS_OP_WRITE,
    VX_FS_OP_READ,
    VX_FS_OP_FSYNC,
    VX_FS_OP_RENAME,
    VX_FS_OP_COUNT,
};

enum { VX_FS_FAULT_SHORT = -1 };

// op is a VX_FS_OP_*; path is the file's path when the call has one, else NULL.
typedef int (*vx_fs_fault_fn)(int op, const char *path);

// Registers fn (NULL: no faults). Any thread.
void vx_hook_set_fs_fault(vx_fs_fault_fn fn);
// The answer for one call: 0 without a hook.
int vx_fs_fault(int op, const char *path);

// Sizing: files grow fully allocated (the default: a full disk fails the
// growth, not a later write), or sparse, so tests can make many 512 MiB
// files on a small disk.
void vx_fs_set_sparse_enlarge(int sparse);
int vx_fs_sparse_enlarge(void);
