// A store under random work until it is killed: blocks of PRNG bytes with
// their SHA-1 as block id, some deletions, a save every 1 to 5 operations.
//
//   fs_crash_host <store folder> <seed> [write|rename <k>]
//
// With a fault point the process kills itself at the k-th index write or
// rename, so a test can stop a save at every step.
//
//   fs_crash_host journal <index file>
//
// Opens the index file through the cipher and dies inside a transaction
// large enough to spill pages into the file, leaving a hot journal.
//
//   fs_crash_host migrate <store folder> <settings folder> <product> <k>
//
// Opens the store's index, which migrates an older one, and dies at the
// k-th write to the index file itself (its journal written by then).
//
//   fs_crash_host rekey <index file> <new key> <k>
//
// Rekeys the index file with a small page cache and dies at the k-th write
// to the file, some pages out under the new key.
//
// Where the host fails before it dies, it exits with 1 or 2; after a
// death that did not come, with 3.
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "../../support/child_process.h"
#include "env/global_setting.h"
#include "fs/fs_index.h"
#include "fs/fs_index_codec.h"
#include "fs/fs_store.h"
#include "fs_driver.h"
#include "platform/vx_fs_fault.h"

namespace {

const uint8_t kStorageKey[16] = {0x5A, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xF0};
const uint32_t kContents = 6;
const uint32_t kSlot = 1 << 20;  // content offsets lie on a 1 MiB grid
const uint32_t kSlots = 24;

int g_fault_op = -1;
std::atomic<int> g_fault_left{0};

// Index writes carry a path; data-file writes do not.
int kill_at_kth(int op, const char *path) {
    if (op == g_fault_op && path != nullptr && --g_fault_left == 0) {
        zeph_test::kill_self();
    }
    return 0;
}

uint64_t g_rng = 0;
uint32_t next(uint32_t bound) {
    g_rng = g_rng * 6364136223846793005ull + 1442695040888963407ull;
    return (uint32_t)(g_rng >> 33) % bound;
}

int exec(sqlite3 *db, const char *sql) {
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
}

const char *g_kill_file = "";
int g_kill_writes_left = 0;
int kill_at_file_write(int op, const char *path) {
    if (op == VX_FS_OP_WRITE && zeph_test::path_names_file(path, g_kill_file) &&
        --g_kill_writes_left == 0) {
        zeph_test::kill_self();
    }
    return 0;
}

int die_in_transaction(const char *path) {
    sqlite3 *db = nullptr;
    if (fs_index_open_file(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, &db) != SQLITE_OK ||
        exec(db, "PRAGMA cache_size=1") != SQLITE_OK || exec(db, "BEGIN") != SQLITE_OK) {
        return 1;
    }
    for (int i = 0; i < 500; i++) {
        if (exec(db, "INSERT INTO t(v) VALUES(printf('%0300d', 7))") != SQLITE_OK) {
            return 2;
        }
    }
    zeph_test::kill_self();
}

int die_in_migration(const char *store, const char *settings, uint32_t product, int k) {
    if (global_setting_init(settings, (int32_t)strlen(settings), 1) != 0) {
        return 1;
    }
    g_kill_file = FS_INDEX_FILE_NAME;
    g_kill_writes_left = k;
    vx_hook_set_fs_fault(kill_at_file_write);
    fs_index_open(store, product);
    return 3;
}

int die_in_rekey(const char *path, const char *key, int k) {
    sqlite3 *db = nullptr;
    if (fs_index_open_file(path, SQLITE_OPEN_READWRITE, &db) != SQLITE_OK) {
        return 1;
    }
    // A small cache spills new-key pages into the file early.
    if (exec(db, "PRAGMA cache_size=4") != SQLITE_OK) {
        return 2;
    }
    const char *slash = strrchr(path, '/');
    g_kill_file = slash != nullptr ? slash + 1 : path;
    g_kill_writes_left = k;
    vx_hook_set_fs_fault(kill_at_file_write);
    index_codec_rekey(db, key, (uint32_t)strlen(key));
    return 3;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 3 && strcmp(argv[1], "journal") == 0) {
        return die_in_transaction(argv[2]);
    }
    if (argc == 6 && strcmp(argv[1], "migrate") == 0) {
        return die_in_migration(argv[2], argv[3], (uint32_t)atoi(argv[4]), atoi(argv[5]));
    }
    if (argc == 5 && strcmp(argv[1], "rekey") == 0) {
        return die_in_rekey(argv[2], argv[3], atoi(argv[4]));
    }
    if (argc < 3) {
        fprintf(stderr, "usage: %s folder seed [write|rename k]\n", argv[0]);
        return 2;
    }
    g_rng = strtoull(argv[2], nullptr, 10) * 2654435761u + 1;
    if (argc >= 5) {
        g_fault_op = strcmp(argv[3], "rename") == 0 ? VX_FS_OP_RENAME : VX_FS_OP_WRITE;
        g_fault_left = atoi(argv[4]);
        vx_hook_set_fs_fault(kill_at_kth);
    }
    vx_fs_set_sparse_enlarge(1);
    fs_set_storage_key(kStorageKey, sizeof(kStorageKey));
    int rc = fs_store_open(argv[1], 4ull << 30);
    if (rc != 0) {
        fprintf(stderr, "open: %d\n", rc);
        return 1;
    }
    // Killed from outside within moments; a fault point comes within a few saves.
    uint32_t ops = g_fault_op >= 0 ? 400 : 100000;
    uint32_t until_save = 1 + next(5);
    for (uint32_t op = 0; op < ops; op++) {
        uint32_t content = next(kContents);
        fs_driver::bytes gcid = fs_driver::gcid_of(content);
        uint64_t offset = (uint64_t)next(kSlots) * kSlot;
        uint32_t pick = next(10);
        if (pick < 7) {
            uint32_t length = 1 + next(pick < 4 ? 64 * 1024 : kSlot);
            rc = fs_driver::store(gcid, offset, fs_driver::prng_block(content, offset, length));
        } else if (pick < 9) {
            rc = fs_driver::remove(gcid, offset, kSlot);
        } else {
            rc = fs_driver::remove(gcid, 0, UINT64_MAX);
        }
        if (rc != 0) {
            fprintf(stderr, "op %u: %d\n", op, rc);
        }
        if (--until_save == 0) {
            fs_driver::periodic(FS_PERIODIC_SAVE);
            until_save = 1 + next(5);
        }
    }
    fs_store_close();
    return 0;
}
