// Result codes of the cache store (122xx), shared by the data files, the
// index database and the request handler.
#pragma once

#include "common/vx_errors.h"

enum {
    FS_ERR_BCID = 9221,             // block id check failed (SHA-1 of the data differs)
    FS_ERR_READ = 12289,            // read failed, or the index file CRC could not be computed
    FS_ERR_RANGE_NOT_HELD = 12290,  // read range not completely held
    FS_ERR_STORE_FULL = 12291,      // no data file has room and max_file_num files exist
    FS_ERR_MAKE_FOLDER = 12293,     // store folder cannot be created
    FS_ERR_CHECK_FAILED = 12296,    // a block failed its CRC re-check and was removed
    FS_ERR_INDEX = 12297,           // index database error
    FS_ERR_RUNNING = 12299,         // fs_init while running
    FS_ERR_SPACE_NOT_RUNNING = 12300,
    FS_ERR_NOT_RUNNING = 12301,
    FS_ERR_INDEX_OPEN = 12303,    // index file cannot be opened for its check
    FS_ERR_FILE_MISSING = 12304,  // data file missing on disk (dropped)
    FS_ERR_FILE_READ = 12305,     // data-file read error or short read
    FS_ERR_NOT_FOUND = 12307,     // gcid key, inode row or open data file not found
    FS_ERR_HANDLE_CLOSED = 12308,
    FS_ERR_NO_ROOM = 12309,        // no room in a data file
    FS_ERR_INDEX_DAMAGED = 12310,  // index file damaged and not repairable (file deleted)
    FS_ERR_INDEX_VERSION = 12311,  // index file version not migratable (data files deleted)
    FS_ERR_INDEX_PRODUCT = 12312,  // index file made by another product id
};

// Log id of the cache store.
enum { FS_LOGID = 50 };
