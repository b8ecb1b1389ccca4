/*
 * Keeps a process-wide list, guarded by one mutex, of keystream tables: one entry per distinct
 * 16-byte key, holding the key, a reference count and the table. Acquire looks the key up and adds
 * a reference, or builds a new entry, and returns a pointer into the entry. Release finds the
 * entry by that pointer, drops a reference, and unlinks and frees the entry at zero. Each pointer
 * from acquire needs exactly one release.
 */
#include "fs/fs_index_keystream.h"

#include <cstring>
#include <mutex>

#include "common/mempool.h"
#include "common/rc4_enc.h"
#include "fs/fs_index_codec.h"

typedef struct keystream_entry {
    struct keystream_entry *next;
    uint32_t refs;
    uint8_t key[INDEX_CODEC_KEY_LEN];
    uint8_t table[INDEX_CODEC_MAX_PAGE];
} keystream_entry;

static std::mutex g_lock;
static keystream_entry *g_entries = nullptr;

int index_keystream_acquire(const uint8_t key[16], const uint8_t **out) {
    std::lock_guard<std::mutex> guard(g_lock);
    for (keystream_entry *e = g_entries; e != nullptr; e = e->next) {
        if (memcmp(e->key, key, INDEX_CODEC_KEY_LEN) == 0) {
            e->refs++;
            *out = e->table;
            return VX_OK;
        }
    }
    keystream_entry *e = nullptr;
    int rc = vx_malloc(sizeof(*e), &e);
    if (rc != VX_OK) {
        *out = nullptr;
        return rc;
    }
    memcpy(e->key, key, INDEX_CODEC_KEY_LEN);
    static const uint8_t zeros[INDEX_CODEC_MAX_PAGE] = {0};
    rc4_state state;
    rc4_set_key(&state, INDEX_CODEC_KEY_LEN, e->key);
    // Encrypting zeros yields the raw keystream, since RC4 XORs its keystream into the input.
    rc4_crypt(&state, sizeof(e->table), zeros, e->table);
    e->refs = 1;
    e->next = g_entries;
    g_entries = e;
    *out = e->table;
    return VX_OK;
}

int index_keystream_release(const uint8_t *table) {
    if (table == nullptr) {
        return VX_OK;
    }
    std::lock_guard<std::mutex> guard(g_lock);
    for (keystream_entry **p = &g_entries; *p != nullptr; p = &(*p)->next) {
        keystream_entry *e = *p;
        if (e->table == table) {
            if (--e->refs == 0) {
                *p = e->next;
                vx_free(e);
            }
            return VX_OK;
        }
    }
    return VX_ERR_BAD_ARGUMENT;
}
