// Data files: 512 MiB files in the store folder holding scrambled blocks in
// runs of 256 KiB units handed out by a buddy tree, every run recorded in
// tbl_inode and every block in tbl_gcid. Runs on the file-store worker.
#pragma once

#include <cstdint>

#include "fs/fs_index.h"
#include "platform/vx_fs.h"

enum { FS_PATH_MAX = 1024 };

typedef struct fs_datafile {
    uint32_t fileindex;
    char path[FS_PATH_MAX];  // always derived from the folder and fileindex
    uint32_t filesize;
    uint32_t modifytime;  // our last write, or the newest file time seen
    uint32_t freesize;    // bytes not allocated
    uint32_t *tree;       // fs_buddy tree; NULL until built
    vx_file_handle handle;
    // Runs freed since the last save: their rows are gone from the working
    // copy but the saved index may still list them, so they stay taken in
    // the tree until a save succeeds.
    uint32_t *pending;
    uint32_t pending_count;
    uint32_t pending_capacity;
    struct fs_datafile *next;
} fs_datafile;

// Opens a data file and appends it to the manager's list. With new_flag the
// next fileindex is taken and the file is made and sized; otherwise the
// figures come from row. Errors of the platform layer are returned.
int fs_datafile_open(fs_datafile **out, const fs_index_file_row *row, int new_flag);
// Closes the handle, frees the tree; remove 1 unlinks it from the list.
int fs_datafile_free(fs_datafile *file, int remove);
int fs_datafile_close_handle(fs_datafile *file);
// Scrambles data in place and writes it into a new run: 0, 12309 (no room),
// 12297, or the write error (a short write: 12291). On failure the run is
// returned at once (nothing points at it yet).
int fs_datafile_store(fs_datafile *file, uint32_t length, uint8_t *data, uint32_t *inodeindex);
// length bytes at o inside a block of datalen bytes at pos, unscrambled: 0 or 12305.
int fs_datafile_read(fs_datafile *file, uint32_t length, uint8_t *out, uint32_t o, uint32_t datalen,
                     uint32_t pos);
// As fs_datafile_read for a block of key with its tbl_gcid row, then the
// change detection and the CRC re-check: 0, 12304 (file missing: dropped),
// 12305, 12296 (the block failed and was deleted).
int fs_datafile_read_checked(uint32_t key, const fs_index_gcid_row *row, uint32_t pos,
                             fs_datafile *file, uint32_t length, uint8_t *out, uint32_t o);
// Deletes the run's row; the run rejoins the tree after the next save.
int fs_datafile_free_run(uint32_t inodeindex, fs_datafile *file);
// Returns the pending runs of every file to their trees (after a save).
int fs_datafile_release_pending(void);
// 1 when any file has pending runs.
int fs_datafile_has_pending(void);
// Builds the tree from tbl_inode; rows that are out of range, off their
// node or overlapping are dropped with their blocks and logged.
int fs_datafile_build_map(fs_datafile *file);
// The run's position when inodeindex is a taken, well-formed run of units
// units; 12305 otherwise (a read must stay inside its run).
int fs_datafile_check_run(fs_datafile *file, uint32_t inodeindex, uint32_t units, uint32_t *pos);
