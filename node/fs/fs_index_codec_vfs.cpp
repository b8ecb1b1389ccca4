// The index cipher as a VFS over "unix".
//
// A file is transformed only when it was opened as a main database and has
// been keyed; SQLite's journal and temporary files pass through plain. The
// methods are version 1: without xShmMap there is no WAL, without xFetch
// SQLite never maps the file and so never sees ciphertext.
#include <sqlite3.h>

#include <cstring>
#include <mutex>

#include <cerrno>

#include "common/crc32.h"
#include "common/mempool.h"
#include "fs/fs_index_codec.h"
#include "platform/vx_fs_fault.h"

#define INDEX_CODEC_VFS_NAME "zeph_index"

// Private file controls; SQLite's own stay far below.
enum {
    INDEX_CODEC_FCNTL_ATTACH = 0x7A3C0001,    // arg: index_codec *, owned by the file on success
    INDEX_CODEC_FCNTL_GET = 0x7A3C0002,       // arg: index_codec **
    INDEX_CODEC_FCNTL_SEEN_CRC = 0x7A3C0003,  // arg: uint32_t *
};

static const char k_magic[16] = "SQLite format 3";  // with its NUL: 16 bytes

typedef struct codec_file {
    sqlite3_file base;
    sqlite3_file *real;  // the unix file, right behind this record
    index_codec *codec;  // NULL until keyed
    uint32_t page_size;
    int header_seen;  // page_size came from a stored or written header
    int main_db;
    const char *name;  // SQLite keeps it until the file is closed; NULL for temporary files
    uint8_t *scratch;  // enciphered copy of a write
    uint32_t scratch_size;
    // CRC-32 of the stored bytes [0, seen_end) as reads and writes passed
    // them in order; seen_broken once counted bytes were written again.
    uint32_t seen_crc;
    sqlite3_int64 seen_end;
    int seen_broken;
} codec_file;

static sqlite3_vfs g_vfs;
static sqlite3_vfs *g_unix = nullptr;

// The page size in a plain header (bytes 16-17, 1 meaning 65536); 0 when
// the header is not SQLite's or the size is not one SQLite writes.
static uint32_t header_page_size(const uint8_t *header) {
    if (memcmp(header, k_magic, sizeof(k_magic)) != 0) {
        return 0;
    }
    uint32_t size = (uint32_t)header[16] << 8 | header[17];
    if (size == 1) {
        size = INDEX_CODEC_MAX_PAGE;
    }
    if (size < INDEX_CODEC_MIN_PAGE || size > INDEX_CODEC_MAX_PAGE || (size & (size - 1)) != 0) {
        return 0;
    }
    return size;
}

static void file_set_page_size(codec_file *f, uint32_t page_size) {
    f->page_size = page_size;
    f->codec->page_size = page_size;
    f->codec->buf_size = page_size + 128;
    f->codec->read->page_size = page_size;
    f->codec->write->page_size = page_size;
}

// data[i] ^= ks[(offset + i) % page_size], in runs that stay inside a page.
static void xor_at(uint8_t *data, uint32_t n, sqlite3_int64 offset, const uint8_t *ks,
                   uint32_t page_size) {
    uint32_t pos = (uint32_t)((uint64_t)offset & (page_size - 1));
    while (n > 0) {
        uint32_t run = page_size - pos < n ? page_size - pos : n;
        const uint8_t *k = ks + pos;
        for (uint32_t i = 0; i < run; i++) {
            data[i] ^= k[i];
        }
        data += run;
        n -= run;
        pos = 0;
    }
}

static bool keyed(const codec_file *f) {
    return f->main_db && f->codec != nullptr;
}

// Counts stored bytes that continue the run seen so far; a write over bytes
// already counted spoils the count.
static void seen(codec_file *f, const void *bytes, uint32_t n, sqlite3_int64 offset, bool write) {
    if (offset == f->seen_end) {
        f->seen_crc = crc32_update(f->seen_crc, (const uint8_t *)bytes, n);
        f->seen_end += n;
    } else if (write && offset < f->seen_end) {
        f->seen_broken = 1;
    }
}

static int codec_close(sqlite3_file *file) {
    codec_file *f = (codec_file *)file;
    int rc = f->real->pMethods->xClose(f->real);
    index_codec_free(f->codec);
    f->codec = nullptr;
    vx_free(f->scratch);
    f->scratch = nullptr;
    return rc;
}

static int codec_read(sqlite3_file *file, void *buf, int amt, sqlite3_int64 offset) {
    codec_file *f = (codec_file *)file;
    int rc = f->real->pMethods->xRead(f->real, buf, amt, offset);
    if (!keyed(f) || (rc != SQLITE_OK && rc != SQLITE_IOERR_SHORT_READ)) {
        return rc;
    }
    uint32_t n = (uint32_t)amt;
    if (rc == SQLITE_IOERR_SHORT_READ) {
        // Only the bytes that exist were enciphered; the zero fill stays
        // zero, so an empty file still reads as an empty database.
        sqlite3_int64 size = 0;
        if (f->real->pMethods->xFileSize(f->real, &size) != SQLITE_OK) {
            return SQLITE_IOERR_READ;
        }
        n = size > offset ? (uint32_t)(size - offset < amt ? size - offset : amt) : 0;
    }
    seen(f, buf, n, offset, false);
    xor_at((uint8_t *)buf, n, offset, f->codec->read->keystream, f->page_size);
    if (offset == 0 && n >= 100) {
        uint32_t size = header_page_size((const uint8_t *)buf);
        if (size != 0) {
            file_set_page_size(f, size);
            f->header_seen = 1;
        }
    }
    return rc;
}

// An injected fault as SQLite's code: a full disk or quota as SQLITE_FULL.
static int fault_code(int fault, int io_code) {
    return fault == ENOSPC || fault == EDQUOT || fault == VX_FS_FAULT_SHORT ? SQLITE_FULL : io_code;
}

// Enciphers a copy of a keyed file's write: SQLite's buffer is its page cache.
static int encipher_write(codec_file *f, const void *buf, int amt, sqlite3_int64 offset,
                          const void **out) {
    if (offset == 0 && amt >= 100) {
        uint32_t size = header_page_size((const uint8_t *)buf);
        if (size != 0) {
            file_set_page_size(f, size);
            f->header_seen = 1;
        }
    }
    // A new file has no header yet, and SQLite may spill later pages before
    // it writes page 1: until a header is seen, a whole-page write tells the
    // page size.
    if (!f->header_seen && amt >= 512 && amt <= 65536 && (amt & (amt - 1)) == 0 &&
        offset % amt == 0 && (uint32_t)amt != f->page_size) {
        file_set_page_size(f, (uint32_t)amt);
    }
    if (f->scratch_size < (uint32_t)amt) {
        uint8_t *grown = nullptr;
        if (vx_malloc((uint32_t)amt, &grown) != VX_OK) {
            return SQLITE_IOERR_NOMEM;
        }
        vx_free(f->scratch);
        f->scratch = grown;
        f->scratch_size = (uint32_t)amt;
    }
    memcpy(f->scratch, buf, (size_t)amt);
    xor_at(f->scratch, (uint32_t)amt, offset, f->codec->write->keystream, f->page_size);
    *out = f->scratch;
    return SQLITE_OK;
}

static int codec_write(sqlite3_file *file, const void *buf, int amt, sqlite3_int64 offset) {
    codec_file *f = (codec_file *)file;
    const void *out = buf;
    if (keyed(f)) {
        int rc = encipher_write(f, buf, amt, offset, &out);
        if (rc != SQLITE_OK) {
            return rc;
        }
    }
    int fault = vx_fs_fault(VX_FS_OP_WRITE, f->name);
    if (fault == VX_FS_FAULT_SHORT && amt > 1) {
        f->real->pMethods->xWrite(f->real, out, amt / 2, offset);
    }
    if (fault != 0) {
        f->seen_broken = 1;
        return fault_code(fault, SQLITE_IOERR_WRITE);
    }
    int rc = f->real->pMethods->xWrite(f->real, out, amt, offset);
    if (rc == SQLITE_OK) {
        seen(f, out, (uint32_t)amt, offset, true);
    } else {
        f->seen_broken = 1;
    }
    return rc;
}

static int codec_truncate(sqlite3_file *file, sqlite3_int64 size) {
    codec_file *f = (codec_file *)file;
    if (size < f->seen_end) {
        f->seen_broken = 1;
    }
    return f->real->pMethods->xTruncate(f->real, size);
}

static int codec_sync(sqlite3_file *file, int flags) {
    codec_file *f = (codec_file *)file;
    int fault = vx_fs_fault(VX_FS_OP_FSYNC, f->name);
    if (fault != 0) {
        return fault_code(fault, SQLITE_IOERR_FSYNC);
    }
    return f->real->pMethods->xSync(f->real, flags);
}

static int codec_file_size(sqlite3_file *file, sqlite3_int64 *size) {
    codec_file *f = (codec_file *)file;
    return f->real->pMethods->xFileSize(f->real, size);
}

static int codec_lock(sqlite3_file *file, int level) {
    codec_file *f = (codec_file *)file;
    return f->real->pMethods->xLock(f->real, level);
}

static int codec_unlock(sqlite3_file *file, int level) {
    codec_file *f = (codec_file *)file;
    return f->real->pMethods->xUnlock(f->real, level);
}

static int codec_check_reserved_lock(sqlite3_file *file, int *out) {
    codec_file *f = (codec_file *)file;
    return f->real->pMethods->xCheckReservedLock(f->real, out);
}

// Takes the codec and learns the page size from the stored header, so the
// first page read (of whatever size SQLite guesses) is deciphered right.
static int codec_attach_to_file(codec_file *f, index_codec *codec) {
    if (!f->main_db) {
        return SQLITE_NOTFOUND;
    }
    uint8_t header[100];
    int rc = f->real->pMethods->xRead(f->real, header, sizeof(header), 0);
    if (rc != SQLITE_OK && rc != SQLITE_IOERR_SHORT_READ) {
        return rc;
    }
    index_codec_free(f->codec);
    f->codec = codec;
    uint32_t size = 0;
    if (rc == SQLITE_OK) {
        xor_at(header, sizeof(header), 0, codec->read->keystream, INDEX_CODEC_MAX_PAGE);
        size = header_page_size(header);
    }
    file_set_page_size(f, size != 0 ? size : codec->page_size);
    f->header_seen = size != 0;
    return SQLITE_OK;
}

static int codec_file_control(sqlite3_file *file, int op, void *arg) {
    codec_file *f = (codec_file *)file;
    switch (op) {
        case INDEX_CODEC_FCNTL_ATTACH:
            return codec_attach_to_file(f, (index_codec *)arg);
        case INDEX_CODEC_FCNTL_GET:
            *(index_codec **)arg = keyed(f) ? f->codec : nullptr;
            return SQLITE_OK;
        case INDEX_CODEC_FCNTL_SEEN_CRC: {
            sqlite3_int64 size = -1;
            if (!keyed(f) || f->seen_broken ||
                f->real->pMethods->xFileSize(f->real, &size) != SQLITE_OK || size != f->seen_end) {
                return SQLITE_NOTFOUND;
            }
            *(uint32_t *)arg = f->seen_crc;
            return SQLITE_OK;
        }
        default:
            return f->real->pMethods->xFileControl(f->real, op, arg);
    }
}

static int codec_sector_size(sqlite3_file *file) {
    codec_file *f = (codec_file *)file;
    return f->real->pMethods->xSectorSize(f->real);
}

static int codec_device_characteristics(sqlite3_file *file) {
    codec_file *f = (codec_file *)file;
    return f->real->pMethods->xDeviceCharacteristics(f->real);
}

static const sqlite3_io_methods k_methods = {
    1,
    codec_close,
    codec_read,
    codec_write,
    codec_truncate,
    codec_sync,
    codec_file_size,
    codec_lock,
    codec_unlock,
    codec_check_reserved_lock,
    codec_file_control,
    codec_sector_size,
    codec_device_characteristics,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

static int codec_open(sqlite3_vfs *vfs, sqlite3_filename name, sqlite3_file *file, int flags,
                      int *out_flags) {
    (void)vfs;
    codec_file *f = (codec_file *)file;
    memset(f, 0, sizeof(*f));
    f->real = (sqlite3_file *)(f + 1);
    f->main_db = (flags & SQLITE_OPEN_MAIN_DB) != 0;
    f->name = name;
    int rc = g_unix->xOpen(g_unix, name, f->real, flags, out_flags);
    if (rc != SQLITE_OK) {
        if (f->real->pMethods != nullptr) {
            f->real->pMethods->xClose(f->real);
        }
        f->base.pMethods = nullptr;
        return rc;
    }
    f->base.pMethods = &k_methods;
    return SQLITE_OK;
}

static int register_vfs() {
    static std::once_flag once;
    static int result = SQLITE_ERROR;
    std::call_once(once, [] {
        g_unix = sqlite3_vfs_find("unix");
        if (g_unix == nullptr) {
            return;
        }
        // Everything but opening is unix's own.
        g_vfs = *g_unix;
        g_vfs.pNext = nullptr;
        g_vfs.szOsFile = (int)sizeof(codec_file) + g_unix->szOsFile;
        g_vfs.zName = INDEX_CODEC_VFS_NAME;
        g_vfs.pAppData = nullptr;
        g_vfs.xOpen = codec_open;
        result = sqlite3_vfs_register(&g_vfs, 0);
    });
    return result;
}

// Schema name of database db_index ("main", "temp" or the attached name).
static int db_name(sqlite3 *db, int db_index, char *name, size_t name_size) {
    sqlite3_stmt *stmt = nullptr;
    int rc = sqlite3_prepare_v2(db, "PRAGMA database_list", -1, &stmt, nullptr);
    if (rc != SQLITE_OK) {
        return rc;
    }
    rc = SQLITE_NOTFOUND;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        const char *text = (const char *)sqlite3_column_text(stmt, 1);
        if (sqlite3_column_int(stmt, 0) == db_index && text != nullptr &&
            strlen(text) < name_size) {
            memcpy(name, text, strlen(text) + 1);
            rc = SQLITE_OK;
            break;
        }
    }
    sqlite3_finalize(stmt);
    return rc;
}

int index_codec_get(sqlite3 *db, int db_index, index_codec **out) {
    if (db == nullptr || out == nullptr) {
        return SQLITE_MISUSE;
    }
    *out = nullptr;
    char name[256];
    int rc = db_name(db, db_index, name, sizeof(name));
    if (rc != SQLITE_OK) {
        return rc;
    }
    return sqlite3_file_control(db, name, INDEX_CODEC_FCNTL_GET, out);
}

int index_codec_attach(sqlite3 *db, int db_index, const char *key, uint32_t key_len) {
    if (db == nullptr) {
        return SQLITE_MISUSE;
    }
    index_codec *codec = nullptr;
    if (key != nullptr && key_len > 0) {
        // The page size is a placeholder until the file's header is read.
        if (index_codec_new(4096, key, key_len, &codec) != VX_OK) {
            return SQLITE_NOMEM;
        }
    } else {
        if (db_index == 0) {
            return SQLITE_OK;
        }
        index_codec *main_codec = nullptr;
        int rc = index_codec_get(db, 0, &main_codec);
        if (rc != SQLITE_OK || main_codec == nullptr) {
            return rc;
        }
        if (index_codec_clone(main_codec, &codec) != VX_OK) {
            return SQLITE_NOMEM;
        }
    }
    char name[256];
    int rc = db_name(db, db_index, name, sizeof(name));
    if (rc == SQLITE_OK) {
        rc = sqlite3_file_control(db, name, INDEX_CODEC_FCNTL_ATTACH, codec);
    }
    if (rc != SQLITE_OK) {
        index_codec_free(codec);
    }
    return rc;
}

int index_codec_key(sqlite3 *db, const char *key, uint32_t key_len) {
    return index_codec_attach(db, 0, key, key_len);
}

int fs_index_open_file(const char *path, int flags, sqlite3 **out) {
    if (out == nullptr) {
        return SQLITE_MISUSE;
    }
    *out = nullptr;
    int rc = register_vfs();
    if (rc != SQLITE_OK) {
        return rc;
    }
    sqlite3 *db = nullptr;
    rc = sqlite3_open_v2(path, &db, flags, INDEX_CODEC_VFS_NAME);
    if (rc == SQLITE_OK) {
        rc = index_codec_key(db, FS_INDEX_DB_KEY, (uint32_t)strlen(FS_INDEX_DB_KEY));
    }
    if (rc != SQLITE_OK) {
        sqlite3_close(db);
        return rc;
    }
    *out = db;
    return SQLITE_OK;
}

int fs_index_file_seen_crc(sqlite3 *db, uint32_t *crc) {
    if (db == nullptr || crc == nullptr) {
        return SQLITE_MISUSE;
    }
    return sqlite3_file_control(db, "main", INDEX_CODEC_FCNTL_SEEN_CRC, crc);
}
