/*
 * Applies the storage-key scramble to data-file contents. The first FS_CHUNK_SIZE bytes of
 * keystream are built once, on first use, by running the RC4 chunk routine over a zeroed table.
 * Every chunk of a buffer is then XORed with that same table. An atomic flag publishes the table
 * with release/acquire ordering, so readers after the first build skip the mutex.
 * fs_stored_cipher_reset clears the flag so the next call builds the table again.
 */
#include "fs/fs_stored_cipher.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "common/rc4_enc.h"
#include "common/vx_errors.h"
#include "fs/fs_buddy.h"

// Readers on any thread; the table is written once under the lock and
// published by the flag.
static uint8_t g_keystream[FS_CHUNK_SIZE];
static std::atomic<int> g_ready{0};
static std::mutex g_lock;

static const uint8_t *keystream(void) {
    if (g_ready.load(std::memory_order_acquire)) {
        return g_keystream;
    }
    if (!rc4_storage_key_is_set()) {
        return nullptr;
    }
    std::lock_guard<std::mutex> guard(g_lock);
    // The flag is checked again under the lock, so two threads that both missed the fast path
    // build the table only once.
    if (!g_ready.load(std::memory_order_relaxed)) {
        memset(g_keystream, 0, sizeof(g_keystream));
        rc4_crypt_global_chunk(FS_CHUNK_SIZE, g_keystream);
        g_ready.store(1, std::memory_order_release);
    }
    return g_keystream;
}

int fs_stored_cipher(uint8_t *data, uint32_t n) {
    if (data == nullptr && n > 0) {
        return VX_ERR_BAD_ARGUMENT;
    }
    const uint8_t *ks = keystream();
    if (ks == nullptr) {
        return VX_OK;
    }
    for (uint32_t off = 0; off < n; off += FS_CHUNK_SIZE) {
        uint32_t len = n - off < FS_CHUNK_SIZE ? n - off : (uint32_t)FS_CHUNK_SIZE;
        uint8_t *p = data + off;
        uint32_t i = 0;
        // Bytes are XORed eight at a time through memcpy, which avoids unaligned loads, and the
        // tail is done one byte at a time. A 20-byte chunk takes two 8-byte steps and then 4
        // single bytes.
        for (; i + 8 <= len; i += 8) {
            uint64_t a, b;
            memcpy(&a, p + i, 8);
            memcpy(&b, ks + i, 8);
            a ^= b;
            memcpy(p + i, &a, 8);
        }
        for (; i < len; i++) {
            p[i] ^= ks[i];
        }
    }
    return VX_OK;
}

int fs_stored_cipher_reset(void) {
    std::lock_guard<std::mutex> guard(g_lock);
    g_ready.store(0, std::memory_order_release);
    return VX_OK;
}
