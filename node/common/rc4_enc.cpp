#include "common/rc4_enc.h"

#include <atomic>
#include <bit>
#include <cstring>

#include "common/vx_errors.h"

enum { STORED_CHUNK = 16384 };

// Storage key publication: 0 unset, 1 being keyed by the one setter that won,
// 2 set. The state is written before the release store of 2 and only read
// after an acquire load sees 2.
enum { KEY_UNSET = 0, KEY_SETTING = 1, KEY_SET = 2 };
static std::atomic<int> g_storage_key_flag{KEY_UNSET};
static rc4_state g_storage_state;

int rc4_set_key(rc4_state *state, uint32_t key_len, const uint8_t *key) {
    if (state == nullptr || key == nullptr || key_len == 0) {
        return VX_ERR_BAD_ARGUMENT;
    }
    int32_t *perm = state->perm;
    for (int i = 0; i < 256; i++) {
        perm[i] = i;
    }
    uint32_t j = 0, k = 0;
    for (int i = 0; i < 256; i++) {
        int32_t a = perm[i];
        j = (j + (uint32_t)a + key[k]) & 0xFF;
        perm[i] = perm[j];
        perm[j] = a;
        if (++k == key_len) {
            k = 0;
        }
    }
    state->x = 0;
    state->y = 0;
    return VX_OK;
}

// One keystream byte; x and y wrap as bytes.
#define RC4_NEXT(perm, x, y, k)                \
    do {                                       \
        x = (uint8_t)(x + 1);                  \
        int32_t a_ = perm[x];                  \
        y = (uint8_t)(y + a_);                 \
        int32_t b_ = perm[y];                  \
        perm[x] = b_;                          \
        perm[y] = a_;                          \
        k = (uint8_t)perm[(uint8_t)(a_ + b_)]; \
    } while (0)

int rc4_crypt(rc4_state *state, uint32_t n, const uint8_t *in, uint8_t *out) {
    int32_t *perm = state->perm;
    uint8_t x = (uint8_t)state->x;
    uint8_t y = (uint8_t)state->y;
    uint32_t i = 0;
    // Eight keystream bytes gathered into one word, then one XOR: the loads
    // and stores of the data leave the swap chain alone. Byte j of the word
    // meets data byte i + j on a little-endian host.
    static_assert(std::endian::native == std::endian::little);
    for (; i + 8 <= n; i += 8) {
        uint64_t ks = 0;
        for (int j = 0; j < 8; j++) {
            uint8_t k;
            RC4_NEXT(perm, x, y, k);
            ks |= (uint64_t)k << (8 * j);
        }
        uint64_t word;
        memcpy(&word, in + i, 8);
        word ^= ks;
        memcpy(out + i, &word, 8);
    }
    for (; i < n; i++) {
        uint8_t k;
        RC4_NEXT(perm, x, y, k);
        out[i] = (uint8_t)(in[i] ^ k);
    }
    state->x = x;
    state->y = y;
    return VX_OK;
}

int rc4_set_storage_key(uint32_t key_len, const uint8_t *key) {
    if (key == nullptr || key_len == 0) {
        return VX_ERR_BAD_ARGUMENT;
    }
    int expected = KEY_UNSET;
    if (!g_storage_key_flag.compare_exchange_strong(expected, KEY_SETTING,
                                                    std::memory_order_acquire)) {
        return VX_OK;
    }
    rc4_set_key(&g_storage_state, key_len, key);
    g_storage_key_flag.store(KEY_SET, std::memory_order_release);
    return VX_OK;
}

int rc4_storage_key_is_set(void) {
    return g_storage_key_flag.load(std::memory_order_acquire) == KEY_SET ? 1 : 0;
}

// True when there is something to scramble: bytes given and the storage key
// set. Otherwise *rc is the answer to give.
static bool storage_work(uint32_t n, const uint8_t *data, int *rc) {
    *rc = (n != 0 && data == nullptr) ? VX_ERR_BAD_ARGUMENT : VX_OK;
    return n != 0 && data != nullptr && rc4_storage_key_is_set();
}

// The keystream restarts from the stored state: callers on any thread work on
// their own copy, which is why this cannot fail once started.
static void storage_crypt(uint32_t n, uint8_t *data) {
    rc4_state local = g_storage_state;
    rc4_crypt(&local, n, data, data);
}

int rc4_crypt_global_chunk(uint32_t n, uint8_t *data) {
    int rc;
    if (storage_work(n, data, &rc)) {
        storage_crypt(n, data);
    }
    return rc;
}

int rc4_crypt_stored_data(uint8_t *data, uint32_t n) {
    int rc;
    // The flag is read once, so a key set meanwhile never leaves a buffer
    // half scrambled.
    if (!storage_work(n, data, &rc)) {
        return rc;
    }
    for (uint32_t off = 0; off < n; off += STORED_CHUNK) {
        uint32_t len = n - off < STORED_CHUNK ? n - off : (uint32_t)STORED_CHUNK;
        storage_crypt(len, data + off);
    }
    return VX_OK;
}

void rc4_storage_key_reset_for_test(void) {
    g_storage_key_flag.store(KEY_UNSET, std::memory_order_release);
}
