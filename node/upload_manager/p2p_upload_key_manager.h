// Content keys: fetched over TCP from the key server for one upload pipe,
// kept as byte ranges with their keys, and XORed over outgoing payloads.
// Kernel thread only, except the pure codec functions.
#pragma once

#include <cstdint>

enum {
    P2P_KEY_HEADER_SIZE = 16,
    P2P_KEY_MAX = 32,
    P2P_KEY_DEFAULT_PORT = 12345,
    P2P_KEY_BODY_MIN = 32,            // u64, gcid, u32 count
    P2P_KEY_BODY_MAX = 1024 * 1024,   // a bigger answer is refused
    P2P_KEY_RECV_TIMEOUT_MS = 30000,  // a silent key server ends the fetch
};

typedef struct p2p_upload_key_entry {
    uint64_t offset;
    uint64_t length;
    uint32_t key_len;
    uint8_t key[P2P_KEY_MAX];
} p2p_upload_key_entry;

// The keys of one content: non-empty ranges ordered by offset, no two
// starting at the same offset. A position belongs to the entry with the
// greatest offset at or below it, when that entry reaches it.
typedef struct p2p_upload_key_map {
    p2p_upload_key_entry *entries;
    uint32_t count;
} p2p_upload_key_map;

typedef struct p2p_key_range {
    uint64_t offset;
    uint64_t length;
} p2p_key_range;

typedef void (*p2p_upload_key_cb)(int32_t err, void *user);

typedef struct p2p_upload_key_ctx p2p_upload_key_ctx;

// ---- codec (any thread) ----

// The request for n ranges, scrambled, with its CRC: *out from vx_malloc.
int p2p_upload_key_build_request(const uint8_t gcid[20], uint64_t file_size, uint64_t key_param,
                                 uint32_t seq, const p2p_key_range *ranges, uint32_t n,
                                 uint8_t **out, uint32_t *out_len);
// XORs body bytes (after the 16-byte header) with header byte i mod 8.
void p2p_upload_key_xor_body(const uint8_t header[P2P_KEY_HEADER_SIZE], uint8_t *body,
                             uint32_t len);
// The body length an answer header announces; -1 outside 32 bytes .. 1 MiB.
int p2p_upload_key_answer_body_len(const uint8_t header[P2P_KEY_HEADER_SIZE], uint32_t *body_len);
// Decodes an unscrambled answer body into map (replacing nothing: map must
// be empty). -1 for a malformed body or one without keys.
int p2p_upload_key_decode(const uint8_t *body, uint32_t len, p2p_upload_key_map *map);
void p2p_upload_key_map_clear(p2p_upload_key_map *map);
// XORs payload (the content's bytes at offset) with the keys of the map; -1
// when a byte has no key.
int p2p_upload_key_map_scramble(const p2p_upload_key_map *map, uint8_t *payload, uint64_t offset,
                                uint32_t length);

// ---- key contexts (kernel thread) ----

int p2p_upload_key_create(p2p_upload_key_ctx **out, const uint8_t gcid[20], uint64_t file_size,
                          uint64_t key_param);
// Once keys are held: cb gets 0 before this returns. Otherwise one attempt
// runs and cb gets its result later (not after a release). An attempt
// already running: 1624.
int p2p_upload_key_fetch(p2p_upload_key_ctx *ctx, const p2p_key_range *ranges, uint32_t n,
                         p2p_upload_key_cb cb, void *user);
int p2p_upload_key_scramble(p2p_upload_key_ctx *ctx, uint8_t *payload, uint64_t offset,
                            uint32_t length);
// The callback is never called again; the context goes once its socket
// operations came back.
int p2p_upload_key_release(p2p_upload_key_ctx *ctx);
// 1 while held keys exist.
int p2p_upload_key_has_keys(const p2p_upload_key_ctx *ctx);

// Test seam: where the key server is (NULL host: the built-in one; port 0:
// 12345).
int p2p_upload_key_set_endpoint(const char *host, uint16_t port);
// Contexts whose sockets are still winding down (tests check none leak).
uint32_t p2p_upload_key_live_contexts(void);
