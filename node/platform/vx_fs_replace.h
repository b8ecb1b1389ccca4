// Atomic replacement of a file by another in the same folder.
#pragma once

// Renames from over to (both paths as for vx_fs_open) and flushes the folder,
// so that after a crash either the old or the new file is there, whole.
// 1624 / 1424 for a path that cannot be normalised, else 0 or the system error.
int vx_fs_replace(const char *from, const char *to);
