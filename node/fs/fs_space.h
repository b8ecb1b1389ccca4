// Space figures of the store: used and quota bytes of the data files, the
// free bytes of the folder's volume and whether the store counts as full.
// Computed on the file-store worker, read whole from any thread.
#pragma once

#include <cstdint>

// 1 when quota - used <= 32 MiB, or when the disk has at most one data
// file's room left and the open files have less than 32 MiB free.
uint32_t fs_space_full_rule(uint64_t quota, uint64_t used, uint64_t free_disk, uint32_t open_files);
// Worker: the current figures (not published).
int fs_compute_space(uint64_t *quota, uint64_t *used, uint64_t *free_disk);
// Worker: computes and publishes the figures and the full flag.
int fs_update_space(void);
