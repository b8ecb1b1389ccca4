// Page cipher of the index file.
//
// Every page of the index file is stored XORed with the first page-size
// bytes of the RC4 keystream of one 16-byte key: byte o of the file is
// plain[o] ^ ks[o % page_size]. Page 1, header included, is no exception, so
// a file opened without the key reads as "not a database".
//
// The system SQLite has no codec hook, so the cipher sits in a VFS that wraps
// "unix": main database files that were keyed are transformed, and so are
// the page images of their rollback journals (under the key the file is read
// with) and statement journals.
#pragma once

#include <cstdint>

#include "common/rc4_enc.h"

struct sqlite3;

enum {
    INDEX_CODEC_KEY_LEN = 16,
    INDEX_CODEC_MAX_PAGE = 65536,
    INDEX_CODEC_MIN_PAGE = 512,
};

// Key text of every connection to the index file.
#define FS_INDEX_DB_KEY "7A3C91E04B28D6F5C0E17B94A2D853F6"

// One key: a reading (decryption) and a writing (encryption) RC4 state,
// scheduled from the same bytes and never advanced, the page size and the
// key's shared keystream table (INDEX_CODEC_MAX_PAGE bytes).
typedef struct index_codec_cipher {
    rc4_state dec;
    rc4_state enc;
    uint32_t page_size;
    const uint8_t *keystream;
    uint8_t key[INDEX_CODEC_KEY_LEN];
} index_codec_cipher;

// What one database file carries: the cipher for reading and the one for
// writing (the same cipher; while a rekey rewrites the file, the VFS writes
// under the new codec instead), and the page size.
typedef struct index_codec {
    index_codec_cipher *read;
    index_codec_cipher *write;
    uint32_t page_size;
} index_codec;

// Key text to 16 bytes: hex digit pairs in order, either case; a missing
// rest is zero, an odd last digit is ignored, a non-hex character counts 0.
int index_codec_key_from_text(const char *text, uint32_t text_len,
                              uint8_t key[INDEX_CODEC_KEY_LEN]);

// A codec for page_size under the key text. 1624 for a missing or empty
// text or a page size that is not a power of two in [512, 65536]; 1025.
int index_codec_new(uint32_t page_size, const char *key, uint32_t key_len, index_codec **out);
// A copy with its own cipher (states copied).
int index_codec_clone(const index_codec *codec, index_codec **out);
// NULL is allowed.
int index_codec_free(index_codec *codec);

// Keys the file behind database index db_index of a connection opened
// through fs_index_open_file's VFS. With a key, a codec for that file;
// without one, an attached database (index >= 1) takes a copy of the main
// database's codec and the main database stays as it is. SQLITE_NOTFOUND
// (the file is not one of ours, or not open) is passed up, never ignored.
int index_codec_attach(sqlite3 *db, int db_index, const char *key, uint32_t key_len);
// Attach for database 0.
int index_codec_key(sqlite3 *db, const char *key, uint32_t key_len);
// The codec of database db_index, or NULL when it was not keyed.
int index_codec_get(sqlite3 *db, int db_index, index_codec **out);
// Rewrites every page of the main database under a new key (an empty key:
// no cipher) in one write transaction: a failure or a crash before the
// commit leaves the file whole under its old key. SQLite's result code.
// The connection must have no statement running.
int index_codec_rekey(sqlite3 *db, const char *key, uint32_t key_len);

// Opens the index file (flags as sqlite3_open_v2) through the cipher VFS
// and keys it. SQLite's result code; on failure *out is NULL.
int fs_index_open_file(const char *path, int flags, sqlite3 **out);
// CRC-32 of the main database file of a connection opened through
// fs_index_open_file, from the bytes its reads and writes saw, so that
// saving or loading the whole file needs no second pass over it. SQLITE_OK
// only when every page of the file passed whole, in any order, and no write
// left a page's bytes unknown; anything else (SQLITE_NOTFOUND) means read
// the file.
int fs_index_file_seen_crc(sqlite3 *db, uint32_t *crc);
// Lets the main database file of such a connection gather its consecutive
// writes and write them in large pieces. Only for a file nobody else opens
// while the connection is open: gathered bytes reach the file at the next
// read, size, sync, unlock, file control or close, so an error of the write
// may show there.
int fs_index_file_batch_writes(sqlite3 *db);
