// The index cipher as a VFS over the system's own ("unix", "win32").
//
// A main database file is transformed once it has been keyed. Its rollback
// journal holds page images under the key the file is read with, so that no
// page ever reaches the disk in plain; the journal's header, page numbers and
// checksums stay as SQLite writes them, and SQLite checks the checksums
// against the deciphered pages. Statement journals are enciphered whole by
// their offsets (no other process reads them). The methods are version 1:
// without xShmMap there is no WAL, without xFetch SQLite never maps the file
// and so never sees ciphertext.
#include <sqlite3.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include <cerrno>

#include "common/crc32.h"
#include "common/mempool.h"
#include "fs/fs_index_codec.h"
#include "fs/fs_index_internal.h"
#include "fs/fs_index_keystream.h"
#include "platform/vx_disk_full.h"
#include "platform/vx_fs.h"
#include "platform/vx_fs_fault.h"

#define INDEX_CODEC_VFS_NAME "zeph_index"

// Private file controls; SQLite's own stay far below.
enum {
    INDEX_CODEC_FCNTL_ATTACH = 0x7A3C0001,    // arg: index_codec *, owned by the file on success
    INDEX_CODEC_FCNTL_GET = 0x7A3C0002,       // arg: index_codec **
    INDEX_CODEC_FCNTL_SEEN_CRC = 0x7A3C0003,  // arg: uint32_t *
    INDEX_CODEC_FCNTL_BATCH = 0x7A3C0004,     // arg: unused
    INDEX_CODEC_FCNTL_REKEY_BEGIN =
        0x7A3C0005,  // arg: index_codec * (NULL: no key), owned on success
    INDEX_CODEC_FCNTL_REKEY_END = 0x7A3C0006,  // arg: int *, non-zero to keep the new key
};

enum { FILE_OTHER, FILE_MAIN, FILE_JOURNAL, FILE_SUBJOURNAL };

// The fixed part of a rollback journal's header: magic, record count,
// checksum seed, page count, sector size, page size (big-endian u32s).
enum { JOURNAL_HEADER_FIXED = 28, JOURNAL_PAGE_SIZE_AT = 24 };

// Appended writes of a batching file leave in pieces of this size: whole
// pages of any size, and below the 128 KiB that SQLite's unix file writes
// at most in one call (it drops the higher bits of a larger count).
enum { BATCH_BYTES = 64 * 1024 };

static const char k_magic[16] = "SQLite format 3";  // with its NUL: 16 bytes

typedef struct codec_file codec_file;
struct codec_file {
    sqlite3_file base;
    sqlite3_file *real;  // the unix file, right behind this record
    int kind;            // FILE_*
    index_codec *codec;  // NULL until keyed
    // While a rekey rewrites the file, pages are written under rekey_to
    // (NULL: plain) and still read under codec.
    int rekeying;
    index_codec *rekey_to;
    // Journals: the database file they belong to (NULL: not one of ours,
    // so plain) and the page size their header names.
    codec_file *owner;
    uint32_t journal_page_size;
    codec_file *next_main;  // in the list of open main files
    uint32_t page_size;
    int header_seen;  // page_size came from a stored or written header
    int main_db;
    const char *name;  // SQLite keeps it until the file is closed; NULL for temporary files
    uint8_t *scratch;  // enciphered copy of a write
    uint32_t scratch_size;
    // The CRC-32 of the stored pages as whole-page reads and writes passed
    // them, so the file's CRC needs no pass of its own: seen_crc covers pages
    // [0, seen_prefix); a page passing beyond that keeps its own CRC in
    // seen_pages (bit 32 marks a known one) until the prefix reaches it.
    // seen_broken once a write left counted bytes unknown.
    uint32_t seen_crc;
    uint32_t seen_prefix;
    uint32_t seen_op;  // crc32_concat_op of a page, 0 until needed
    uint64_t *seen_pages;
    uint32_t seen_count;  // entries in use
    uint32_t seen_cap;
    int seen_broken;
    // A file nobody else reads until it is closed gathers consecutive
    // enciphered writes into [batch_off, batch_off + batch_len) and writes
    // them at once, before anything that could observe the file.
    uint8_t *batch;  // BATCH_BYTES once batching
    uint32_t batch_len;
    sqlite3_int64 batch_off;
};

static sqlite3_vfs g_vfs;
static sqlite3_vfs *g_unix = nullptr;
// Statement journals' keystream: the index key's, held for the process.
static const uint8_t *g_transient_ks = nullptr;

// Open main database files, so a journal finds the file it belongs to.
static std::mutex g_mains_lock;
static codec_file *g_mains = nullptr;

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
    if (page_size != f->page_size && (f->seen_prefix > 0 || f->seen_count > 0)) {
        f->seen_broken = 1;  // the pages counted so far were of the old size
    }
    f->page_size = page_size;
    for (index_codec *codec : {f->codec, f->rekey_to}) {
        if (codec != nullptr) {
            codec->page_size = page_size;
            codec->read->page_size = page_size;
            codec->write->page_size = page_size;
        }
    }
}

// data[i] ^= ks[(offset + i) % page_size], in runs that stay inside a page;
// nothing without a keystream.
static void xor_at(uint8_t *data, uint32_t n, sqlite3_int64 offset, const uint8_t *ks,
                   uint32_t page_size) {
    if (ks == nullptr) {
        return;
    }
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

// out[i] = in[i] ^ ks[(offset + i) % page_size]: one pass for a copy; a
// plain copy without a keystream.
static void xor_copy(uint8_t *out, const uint8_t *in, uint32_t n, sqlite3_int64 offset,
                     const uint8_t *ks, uint32_t page_size) {
    if (ks == nullptr) {
        memcpy(out, in, n);
        return;
    }
    uint32_t pos = (uint32_t)((uint64_t)offset & (page_size - 1));
    while (n > 0) {
        uint32_t run = page_size - pos < n ? page_size - pos : n;
        const uint8_t *k = ks + pos;
        for (uint32_t i = 0; i < run; i++) {
            out[i] = in[i] ^ k[i];
        }
        out += run;
        in += run;
        n -= run;
        pos = 0;
    }
}

static bool keyed(const codec_file *f) {
    return f->main_db && (f->codec != nullptr || f->rekeying);
}

static const uint8_t *read_ks(const codec_file *f) {
    return f->codec != nullptr ? f->codec->read->keystream : nullptr;
}

static const uint8_t *write_ks(const codec_file *f) {
    if (f->rekeying) {
        return f->rekey_to != nullptr ? f->rekey_to->read->keystream : nullptr;
    }
    return f->codec != nullptr ? f->codec->write->keystream : nullptr;
}

// A journal's page images are kept under the key its database is read with:
// a rollback puts them back as they were.
static const uint8_t *journal_ks(const codec_file *j) {
    return j->owner != nullptr ? read_ks(j->owner) : nullptr;
}

// Records are a 4-byte page number, the page, a 4-byte checksum, after
// headers of a sector's size (a multiple of 8): only a page lies at 4 mod 8.
static bool journal_page(const codec_file *j, uint32_t amt, sqlite3_int64 offset) {
    return j->journal_page_size != 0 && amt == j->journal_page_size && offset % 8 == 4;
}

static void journal_learn_header(codec_file *j, const uint8_t *bytes, uint32_t n) {
    if (n < JOURNAL_HEADER_FIXED) {
        return;
    }
    const uint8_t *p = bytes + JOURNAL_PAGE_SIZE_AT;
    uint32_t size = (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
    bool valid =
        size >= INDEX_CODEC_MIN_PAGE && size <= INDEX_CODEC_MAX_PAGE && (size & (size - 1)) == 0;
    j->journal_page_size = valid ? size : 0;
}

static const uint64_t k_page_known = 1ull << 32;

static bool seen_room(codec_file *f, uint32_t pages) {
    if (pages <= f->seen_cap) {
        return true;
    }
    uint32_t cap = f->seen_cap != 0 ? f->seen_cap : 1024;
    while (cap < pages) {
        cap = cap <= UINT32_MAX / 2 ? cap * 2 : pages;
    }
    uint64_t *grown = nullptr;
    if ((uint64_t)cap * sizeof(*grown) > UINT32_MAX ||
        vx_malloc((uint32_t)(cap * sizeof(*grown)), &grown) != VX_OK) {
        return false;
    }
    if (f->seen_count > 0) {
        memcpy(grown, f->seen_pages, f->seen_count * sizeof(*grown));
    }
    vx_free(f->seen_pages);
    f->seen_pages = grown;
    f->seen_cap = cap;
    return true;
}

// Extends the prefix over the pages kept on their own that now follow it.
static void seen_absorb(codec_file *f) {
    while (f->seen_prefix < f->seen_count && (f->seen_pages[f->seen_prefix] & k_page_known)) {
        if (f->seen_op == 0) {
            f->seen_op = crc32_concat_op(f->page_size);
        }
        f->seen_crc =
            crc32_concat(f->seen_crc, (uint32_t)f->seen_pages[f->seen_prefix], f->seen_op);
        f->seen_prefix++;
    }
}

// Counts the stored bytes of whole pages: in order they continue the
// prefix, out of order each written page is kept alone. A write over a
// counted page of the prefix, or of part of a page, spoils the count.
static void seen(codec_file *f, const void *bytes, uint32_t n, sqlite3_int64 offset, bool write) {
    uint32_t ps = f->page_size;
    if (!keyed(f) || ps == 0 || n == 0 || f->seen_broken) {
        return;
    }
    if ((uint64_t)offset % ps != 0 || n % ps != 0 || (uint64_t)offset / ps + n / ps > UINT32_MAX) {
        f->seen_broken |= write ? 1 : 0;
        return;
    }
    uint32_t first = (uint32_t)((uint64_t)offset / ps);
    uint32_t end = first + n / ps;
    const uint8_t *page = (const uint8_t *)bytes;
    if (first < f->seen_prefix) {
        if (write) {
            f->seen_broken = 1;
            return;
        }
        // Reads of counted pages tell nothing new.
        uint32_t skip = (end < f->seen_prefix ? end : f->seen_prefix) - first;
        page += (size_t)skip * ps;
        first += skip;
    }
    if (first == f->seen_prefix && first < end) {
        f->seen_crc = crc32_update(f->seen_crc, page, (end - first) * ps);
        f->seen_prefix = end;
        seen_absorb(f);
        return;
    }
    // Only writes are kept out of order: a load reads in order, and a check
    // that reads in tree order never asks.
    if (first >= end || !write) {
        return;
    }
    if (!seen_room(f, end)) {
        f->seen_broken = 1;
        return;
    }
    for (uint32_t i = f->seen_count; i < first; i++) {
        f->seen_pages[i] = 0;
    }
    for (uint32_t i = first; i < end; i++, page += ps) {
        f->seen_pages[i] = k_page_known | crc32_calc(page, ps);
    }
    if (end > f->seen_count) {
        f->seen_count = end;
    }
}

// The CRC of a file of size bytes from its counted pages; false when a
// page was not seen whole.
static bool seen_file_crc(const codec_file *f, sqlite3_int64 size, uint32_t *crc) {
    uint32_t ps = f->page_size;
    if (f->seen_broken || ps == 0 || size < 0 || (uint64_t)size % ps != 0 ||
        (uint64_t)size / ps != f->seen_prefix) {
        return false;
    }
    *crc = f->seen_crc;
    return true;
}

// Writes out the gathered bytes; their CRC is counted here, in file order.
static int flush(codec_file *f) {
    if (f->batch_len == 0) {
        return SQLITE_OK;
    }
    uint32_t n = f->batch_len;
    f->batch_len = 0;
    int rc = f->real->pMethods->xWrite(f->real, f->batch, (int)n, f->batch_off);
    if (rc == SQLITE_OK) {
        seen(f, f->batch, n, f->batch_off, true);
    } else {
        f->seen_broken = 1;
    }
    return rc;
}

static int codec_close(sqlite3_file *file) {
    codec_file *f = (codec_file *)file;
    if (f->kind == FILE_MAIN) {
        std::lock_guard<std::mutex> hold(g_mains_lock);
        for (codec_file **at = &g_mains; *at != nullptr; at = &(*at)->next_main) {
            if (*at == f) {
                *at = f->next_main;
                break;
            }
        }
    }
    int flushed = flush(f);
    int rc = f->real->pMethods->xClose(f->real);
    index_codec_free(f->codec);
    f->codec = nullptr;
    index_codec_free(f->rekey_to);
    f->rekey_to = nullptr;
    vx_free(f->scratch);
    f->scratch = nullptr;
    vx_free(f->batch);
    f->batch = nullptr;
    vx_free(f->seen_pages);
    f->seen_pages = nullptr;
    return flushed != SQLITE_OK ? flushed : rc;
}

// The bytes of a read that exist: a short read fills the rest with zeros.
static int bytes_read(codec_file *f, int amt, sqlite3_int64 offset, int rc, uint32_t *n) {
    *n = (uint32_t)amt;
    if (rc == SQLITE_IOERR_SHORT_READ) {
        sqlite3_int64 size = 0;
        if (f->real->pMethods->xFileSize(f->real, &size) != SQLITE_OK) {
            return SQLITE_IOERR_READ;
        }
        *n = size > offset ? (uint32_t)(size - offset < amt ? size - offset : amt) : 0;
    }
    return SQLITE_OK;
}

// A read of a journal: its page images, or a statement journal's bytes,
// deciphered.
static int other_read(codec_file *f, uint8_t *buf, int amt, sqlite3_int64 offset, int rc) {
    uint32_t n = 0;
    if (bytes_read(f, amt, offset, rc, &n) != SQLITE_OK) {
        return SQLITE_IOERR_READ;
    }
    if (f->kind == FILE_SUBJOURNAL) {
        xor_at(buf, n, offset, g_transient_ks, INDEX_CODEC_MAX_PAGE);
    } else if (offset == 0) {
        journal_learn_header(f, buf, n);
    } else if (journal_page(f, (uint32_t)amt, offset)) {
        xor_at(buf, n, 0, journal_ks(f), (uint32_t)amt);
    }
    return rc;
}

static int codec_read(sqlite3_file *file, void *buf, int amt, sqlite3_int64 offset) {
    codec_file *f = (codec_file *)file;
    int rc = flush(f);
    if (rc != SQLITE_OK) {
        return rc;
    }
    rc = f->real->pMethods->xRead(f->real, buf, amt, offset);
    if (rc != SQLITE_OK && rc != SQLITE_IOERR_SHORT_READ) {
        return rc;
    }
    if (f->kind == FILE_JOURNAL || f->kind == FILE_SUBJOURNAL) {
        return other_read(f, (uint8_t *)buf, amt, offset, rc);
    }
    if (!keyed(f)) {
        return rc;
    }
    // Only the bytes that exist were enciphered; the zero fill stays zero,
    // so an empty file still reads as an empty database.
    uint32_t n = 0;
    if (bytes_read(f, amt, offset, rc, &n) != SQLITE_OK) {
        return SQLITE_IOERR_READ;
    }
    seen(f, buf, n, offset, false);
    xor_at((uint8_t *)buf, n, offset, read_ks(f), f->page_size);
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
    return vx_is_disk_full(fault) || fault == VX_FS_FAULT_SHORT ? SQLITE_FULL : io_code;
}

// Takes the page size from what a keyed file's write shows.
static void learn_page_size(codec_file *f, const void *buf, int amt, sqlite3_int64 offset) {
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
}

// Room for an enciphered copy of amt bytes.
static int scratch_room(codec_file *f, int amt) {
    if (f->scratch_size < (uint32_t)amt) {
        uint8_t *grown = nullptr;
        if (vx_malloc((uint32_t)amt, &grown) != VX_OK) {
            return SQLITE_IOERR_NOMEM;
        }
        vx_free(f->scratch);
        f->scratch = grown;
        f->scratch_size = (uint32_t)amt;
    }
    return SQLITE_OK;
}

// Enciphers a copy of a keyed file's write: SQLite's buffer is its page cache.
static int encipher_write(codec_file *f, const void *buf, int amt, sqlite3_int64 offset,
                          const void **out) {
    int rc = scratch_room(f, amt);
    if (rc != SQLITE_OK) {
        return rc;
    }
    xor_copy(f->scratch, (const uint8_t *)buf, (uint32_t)amt, offset, write_ks(f), f->page_size);
    *out = f->scratch;
    return SQLITE_OK;
}

// Adds a keyed write to the batch, writing out the batch first when the
// write does not continue it or does not fit; *taken stays false for a
// write larger than a batch, which goes on its own.
static int batch_write(codec_file *f, const void *buf, int amt, sqlite3_int64 offset, bool *taken) {
    *taken = false;
    uint32_t n = (uint32_t)amt;
    if (f->batch_len > 0 &&
        (offset != f->batch_off + f->batch_len || BATCH_BYTES - f->batch_len < n)) {
        int rc = flush(f);
        if (rc != SQLITE_OK) {
            return rc;
        }
    }
    if (n > BATCH_BYTES) {
        return SQLITE_OK;
    }
    if (f->batch_len == 0) {
        f->batch_off = offset;
    }
    xor_copy(f->batch + f->batch_len, (const uint8_t *)buf, n, offset, write_ks(f), f->page_size);
    f->batch_len += n;
    *taken = true;
    return SQLITE_OK;
}

// What a journal's write stores: a page image or a statement journal's
// bytes enciphered into the scratch copy.
static int other_write(codec_file *f, const void *buf, int amt, sqlite3_int64 offset,
                       const void **out) {
    const uint8_t *ks = nullptr;
    uint32_t period = 0;
    sqlite3_int64 at = offset;
    if (f->kind == FILE_SUBJOURNAL) {
        ks = g_transient_ks;
        period = INDEX_CODEC_MAX_PAGE;
    } else if (offset == 0) {
        journal_learn_header(f, (const uint8_t *)buf, (uint32_t)amt);
    } else if (journal_page(f, (uint32_t)amt, offset)) {
        ks = journal_ks(f);
        period = (uint32_t)amt;
        at = 0;
    }
    if (ks == nullptr) {
        return SQLITE_OK;
    }
    int rc = scratch_room(f, amt);
    if (rc != SQLITE_OK) {
        return rc;
    }
    xor_copy(f->scratch, (const uint8_t *)buf, (uint32_t)amt, at, ks, period);
    *out = f->scratch;
    return SQLITE_OK;
}

static int codec_write(sqlite3_file *file, const void *buf, int amt, sqlite3_int64 offset) {
    codec_file *f = (codec_file *)file;
    const void *out = buf;
    // Asked per write, batched or not, so a fault lands where it would
    // without the batch; what was gathered before it is written first.
    int fault = vx_fs_fault(VX_FS_OP_WRITE, f->name);
    if (fault != 0) {
        flush(f);
    }
    if (f->kind == FILE_JOURNAL || f->kind == FILE_SUBJOURNAL) {
        int rc = other_write(f, buf, amt, offset, &out);
        if (rc != SQLITE_OK) {
            return rc;
        }
    } else if (keyed(f)) {
        learn_page_size(f, buf, amt, offset);
        if (f->batch != nullptr && fault == 0) {
            bool taken = false;
            int rc = batch_write(f, buf, amt, offset, &taken);
            if (rc != SQLITE_OK || taken) {
                return rc;
            }
        }
        int rc = encipher_write(f, buf, amt, offset, &out);
        if (rc != SQLITE_OK) {
            return rc;
        }
    }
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
    int rc = flush(f);
    if (rc != SQLITE_OK) {
        return rc;
    }
    // Pages kept alone past the new end are gone; the prefix cannot shrink.
    uint32_t ps = f->page_size;
    if (ps != 0 && (f->seen_prefix > 0 || f->seen_count > 0)) {
        if ((uint64_t)size % ps != 0 || (uint64_t)size / ps < f->seen_prefix) {
            f->seen_broken = 1;
        } else if ((uint64_t)size / ps < f->seen_count) {
            f->seen_count = (uint32_t)((uint64_t)size / ps);
        }
    }
    return f->real->pMethods->xTruncate(f->real, size);
}

static int codec_sync(sqlite3_file *file, int flags) {
    codec_file *f = (codec_file *)file;
    int rc = flush(f);
    if (rc != SQLITE_OK) {
        return rc;
    }
    int fault = vx_fs_fault(VX_FS_OP_FSYNC, f->name);
    if (fault != 0) {
        return fault_code(fault, SQLITE_IOERR_FSYNC);
    }
    return f->real->pMethods->xSync(f->real, flags);
}

static int codec_file_size(sqlite3_file *file, sqlite3_int64 *size) {
    codec_file *f = (codec_file *)file;
    int rc = flush(f);
    if (rc != SQLITE_OK) {
        return rc;
    }
    return f->real->pMethods->xFileSize(f->real, size);
}

static int codec_lock(sqlite3_file *file, int level) {
    codec_file *f = (codec_file *)file;
    return f->real->pMethods->xLock(f->real, level);
}

static int codec_unlock(sqlite3_file *file, int level) {
    codec_file *f = (codec_file *)file;
    int flushed = flush(f);
    int rc = f->real->pMethods->xUnlock(f->real, level);
    return flushed != SQLITE_OK ? flushed : rc;
}

static int codec_check_reserved_lock(sqlite3_file *file, int *out) {
    codec_file *f = (codec_file *)file;
    return f->real->pMethods->xCheckReservedLock(f->real, out);
}

// Takes the codec and learns the page size from the stored header, so the
// first page read (of whatever size SQLite guesses) is deciphered right.
// The page size the stored header names under keystream ks (NULL: plain);
// 0 when the file has no such header.
static int stored_page_size(codec_file *f, const uint8_t *ks, uint32_t *size) {
    uint8_t header[100];
    *size = 0;
    int rc = f->real->pMethods->xRead(f->real, header, sizeof(header), 0);
    if (rc == SQLITE_OK) {
        xor_at(header, sizeof(header), 0, ks, INDEX_CODEC_MAX_PAGE);
        *size = header_page_size(header);
    }
    return rc == SQLITE_IOERR_SHORT_READ ? SQLITE_OK : rc;
}

static int codec_attach_to_file(codec_file *f, index_codec *codec) {
    if (!f->main_db) {
        return SQLITE_NOTFOUND;
    }
    if (f->rekeying) {
        return SQLITE_MISUSE;
    }
    uint32_t size = 0;
    int rc = stored_page_size(f, codec->read->keystream, &size);
    if (rc != SQLITE_OK) {
        return rc;
    }
    index_codec_free(f->codec);
    f->codec = codec;
    file_set_page_size(f, size != 0 ? size : codec->page_size);
    f->header_seen = size != 0;
    return SQLITE_OK;
}

// From here on pages are written under next (NULL: plain) and still read as
// before; the file takes next.
static int codec_rekey_begin(codec_file *f, index_codec *next) {
    if (!f->main_db || f->rekeying) {
        return f->main_db ? SQLITE_MISUSE : SQLITE_NOTFOUND;
    }
    if (f->codec == nullptr) {
        uint32_t size = 0;
        int rc = stored_page_size(f, nullptr, &size);
        if (rc != SQLITE_OK) {
            return rc;
        }
        f->page_size = size != 0 ? size : next != nullptr ? next->page_size : 0;
        f->header_seen = size != 0;
    }
    f->rekeying = 1;
    f->rekey_to = next;
    file_set_page_size(f, f->page_size);
    return SQLITE_OK;
}

// The new key alone once the rewrite is committed; otherwise the old one
// alone, before the rollback puts the old pages back.
static int codec_rekey_end(codec_file *f, int keep) {
    if (!f->rekeying) {
        return SQLITE_MISUSE;
    }
    f->rekeying = 0;
    index_codec *drop = keep ? f->codec : f->rekey_to;
    if (keep) {
        f->codec = f->rekey_to;
    }
    f->rekey_to = nullptr;
    index_codec_free(drop);
    return SQLITE_OK;
}

static int codec_file_control(sqlite3_file *file, int op, void *arg) {
    codec_file *f = (codec_file *)file;
    if (op != INDEX_CODEC_FCNTL_BATCH) {
        int rc = flush(f);
        if (rc != SQLITE_OK) {
            return rc;
        }
    }
    switch (op) {
        case INDEX_CODEC_FCNTL_ATTACH:
            return codec_attach_to_file(f, (index_codec *)arg);
        case INDEX_CODEC_FCNTL_GET:
            *(index_codec **)arg = keyed(f) ? f->codec : nullptr;
            return SQLITE_OK;
        case INDEX_CODEC_FCNTL_REKEY_BEGIN:
            return codec_rekey_begin(f, (index_codec *)arg);
        case INDEX_CODEC_FCNTL_REKEY_END:
            return codec_rekey_end(f, *(int *)arg);
        case INDEX_CODEC_FCNTL_BATCH:
            if (!keyed(f)) {
                return SQLITE_NOTFOUND;
            }
            if (f->batch == nullptr && vx_malloc(BATCH_BYTES, &f->batch) != VX_OK) {
                return SQLITE_NOMEM;
            }
            return SQLITE_OK;
        case INDEX_CODEC_FCNTL_SEEN_CRC: {
            sqlite3_int64 size = -1;
            if (!keyed(f) || f->real->pMethods->xFileSize(f->real, &size) != SQLITE_OK ||
                !seen_file_crc(f, size, (uint32_t *)arg)) {
                return SQLITE_NOTFOUND;
            }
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
    f->kind = f->main_db                           ? FILE_MAIN
              : (flags & SQLITE_OPEN_MAIN_JOURNAL) ? FILE_JOURNAL
              : (flags & SQLITE_OPEN_SUBJOURNAL)   ? FILE_SUBJOURNAL
                                                   : FILE_OTHER;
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
    std::lock_guard<std::mutex> hold(g_mains_lock);
    if (f->kind == FILE_MAIN) {
        f->next_main = g_mains;
        g_mains = f;
    } else if (f->kind == FILE_JOURNAL && name != nullptr) {
        // SQLite names a journal right after its database's name: the same
        // text its database file was opened with.
        const char *db_name = sqlite3_filename_database(name);
        for (codec_file *m = g_mains; m != nullptr; m = m->next_main) {
            if (m->name == db_name) {
                f->owner = m;
                break;
            }
        }
        // A hot journal is read before it is written.
        uint8_t header[JOURNAL_HEADER_FIXED];
        if (f->real->pMethods->xRead(f->real, header, sizeof(header), 0) == SQLITE_OK) {
            journal_learn_header(f, header, sizeof(header));
        }
    }
    return SQLITE_OK;
}

static int register_vfs() {
    static std::once_flag once;
    static int result = SQLITE_ERROR;
    std::call_once(once, [] {
        // The system's own VFS ("unix", "win32"): SQLite's default.
        g_unix = sqlite3_vfs_find(nullptr);
        if (g_unix == nullptr) {
            return;
        }
        // Everything but opening is the system VFS's own.
        g_vfs = *g_unix;
        g_vfs.pNext = nullptr;
        g_vfs.szOsFile = (int)sizeof(codec_file) + g_unix->szOsFile;
        g_vfs.zName = INDEX_CODEC_VFS_NAME;
        g_vfs.pAppData = nullptr;
        g_vfs.xOpen = codec_open;
        uint8_t key[INDEX_CODEC_KEY_LEN];
        index_codec_key_from_text(FS_INDEX_DB_KEY, (uint32_t)strlen(FS_INDEX_DB_KEY), key);
        if (index_keystream_acquire(key, &g_transient_ks) != VX_OK) {
            return;
        }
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

// Every page of src's "main" into dst's "main", in one write transaction
// of dst. rewrite: the file stays under its old key until the copy is
// committed, and goes back to it before a failed copy rolls back.
static int copy_pages(sqlite3 *dst, sqlite3 *src, bool rewrite) {
    sqlite3_backup *b = sqlite3_backup_init(dst, "main", src, "main");
    int step = b != nullptr ? sqlite3_backup_step(b, -1) : sqlite3_errcode(dst);
    int done = step == SQLITE_DONE;
    if (rewrite) {
        sqlite3_file_control(dst, "main", INDEX_CODEC_FCNTL_REKEY_END, &done);
    }
    int finished = b != nullptr ? sqlite3_backup_finish(b) : step;
    if (done) {
        return finished;
    }
    return step != SQLITE_OK ? step : SQLITE_ERROR;
}

int index_codec_rekey(sqlite3 *db, const char *key, uint32_t key_len) {
    if (db == nullptr) {
        return SQLITE_MISUSE;
    }
    index_codec *current = nullptr;
    int rc = sqlite3_file_control(db, "main", INDEX_CODEC_FCNTL_GET, &current);
    if (rc != SQLITE_OK) {
        return rc;
    }
    const bool to_key = key != nullptr && key_len > 0;
    if (!to_key && current == nullptr) {
        return SQLITE_OK;
    }
    index_codec *next = nullptr;
    if (to_key && index_codec_new(4096, key, key_len, &next) != VX_OK) {
        return SQLITE_NOMEM;
    }
    // The pages as they read now are the rewrite's source: the backup then
    // fetches each page of the file once, journals it under the old key and
    // writes it under the new one (the pending-byte page excepted).
    sqlite3 *pages = nullptr;
    rc = sqlite3_open_v2(":memory:", &pages, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc == SQLITE_OK) {
        rc = copy_pages(pages, db, false);
    }
    if (rc == SQLITE_OK) {
        rc = sqlite3_file_control(db, "main", INDEX_CODEC_FCNTL_REKEY_BEGIN, next);
    }
    if (rc != SQLITE_OK) {
        index_codec_free(next);
    } else {
        rc = copy_pages(db, pages, true);
    }
    sqlite3_close(pages);
    return rc;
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
    // Paths are ANSI text; SQLite takes UTF-8.
    char utf8[3 * FS_INDEX_PATH_MAX];
    if (snprintf(utf8, sizeof utf8, "%s", path) >= (int)sizeof utf8 ||
        vx_fs_path_to_utf8(utf8, (uint32_t)sizeof utf8) != VX_OK) {
        return SQLITE_CANTOPEN;
    }
    sqlite3 *db = nullptr;
    rc = sqlite3_open_v2(utf8, &db, flags, INDEX_CODEC_VFS_NAME);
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

int fs_index_file_batch_writes(sqlite3 *db) {
    if (db == nullptr) {
        return SQLITE_MISUSE;
    }
    return sqlite3_file_control(db, "main", INDEX_CODEC_FCNTL_BATCH, nullptr);
}
