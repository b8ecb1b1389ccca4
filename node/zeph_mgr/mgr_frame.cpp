/*
 * Turns records into complete frames and back. Encoding writes the 12-byte header, then either the
 * plain body or the body encrypted under a key from the login value. It then patches the header
 * with the body length and a checksum of the bytes actually sent. Decoding checks the header, the
 * length and the magic, and for encrypted messages the checksum. It then decrypts into a temporary
 * buffer that is freed after the body is decoded. The descriptor's plain flag picks the path on
 * both sides.
 */
#include "zeph_mgr/mgr_frame.h"

#include <cstring>

#include "common/mempool.h"
#include "zeph_mgr/mgr_cipher.h"
#include "zeph_mgr/mgr_errors.h"
#include "zeph_mgr/mgr_reader.h"

enum { SCRATCH_SIZE = 1024 };

// Encrypts the plain body under a key derived here and wiped after use.
static int encrypt_body(uint64_t login_value, const uint8_t *in, uint32_t n, uint8_t **out,
                        uint32_t *out_len) {
    // This is the size mgr_aes128_encrypt produces, so the call cannot fail for lack of room: 100
    // bytes need 112.
    uint64_t room = ((uint64_t)n / MGR_AES_BLOCK + 1) * MGR_AES_BLOCK;
    if (room > UINT32_MAX || vx_malloc((uint32_t)room, out) != VX_OK) {
        return -1;
    }
    uint8_t key[MGR_AES_BLOCK];
    mgr_login_key_bytes(login_value, key);
    int rc = mgr_aes128_encrypt(key, in, n, *out, (uint32_t)room, out_len);
    mgr_key_wipe(key);
    if (rc != 0) {
        vx_free(*out);
        *out = nullptr;
    }
    return rc;
}

static int decrypt_body(uint64_t login_value, const uint8_t *in, uint32_t n, uint8_t **out,
                        uint32_t *out_len) {
    *out = nullptr;
    // A zero login value means there is no key, so the body is refused before any allocation.
    if (login_value == 0 || n == 0 || n % MGR_AES_BLOCK != 0 || vx_malloc(n, out) != VX_OK) {
        return -1;
    }
    uint8_t key[MGR_AES_BLOCK];
    mgr_login_key_bytes(login_value, key);
    int rc = mgr_aes128_decrypt(key, in, n, *out, n, out_len);
    mgr_key_wipe(key);
    if (rc != 0) {
        vx_free(*out);
        *out = nullptr;
    }
    return rc;
}

int mgr_frame_encode(const mgr_msg_desc *desc, const void *rec, uint64_t login_value,
                     mgr_buffer *out) {
    if (mgr_buffer_init(out, desc->capacity) != 0) {
        return -1;
    }
    int rc = mgr_buffer_reserve_header(out);
    if (rc == 0 && desc->plain) {
        rc = mgr_msg_encode_body(out, desc, rec);
        // Plain frames carry a zero checksum.
        rc = rc == 0 ? mgr_buffer_patch_header(out, 0) : rc;
    } else if (rc == 0) {
        mgr_buffer scratch;
        uint8_t *cipher = nullptr;
        uint32_t cipher_len = 0;
        uint16_t sum = 0;
        // Encryption needs a login value; the plain body goes to scratch because only the
        // ciphertext enters out.
        rc = login_value == 0 ? -1 : mgr_buffer_init(&scratch, SCRATCH_SIZE);
        if (rc == 0) {
            rc = mgr_msg_encode_body(&scratch, desc, rec);
            rc = rc == 0 ? encrypt_body(login_value, scratch.buf, scratch.len, &cipher, &cipher_len)
                         : rc;
            mgr_buffer_release(&scratch);
        }
        if (rc == 0) {
            // The checksum covers the ciphertext, which is what mgr_frame_decode checks before
            // decrypting.
            mgr_checksum(cipher, cipher_len, &sum);
            rc = mgr_buffer_append_raw(out, cipher, cipher_len);
            rc = rc == 0 ? mgr_buffer_patch_header(out, sum) : rc;
        }
        vx_free(cipher);
    }
    if (rc != 0) {
        // On any failure out is released, so callers release it only after success.
        mgr_buffer_release(out);
    }
    return rc;
}

int mgr_frame_read_id(const uint8_t *frame, uint32_t n, uint64_t login_value, int logged_in,
                      uint32_t *id) {
    if (login_value == 0 || !logged_in) {
        return mgr_peek_id(frame, n, id);
    }
    if (frame == nullptr || n <= MGR_HEADER_SIZE) {
        return -1;
    }
    // Decrypts everything after the header rather than an announced body length, then reads the
    // leading varint as the id.
    uint8_t *plain = nullptr;
    uint32_t plain_len = 0;
    if (decrypt_body(login_value, frame + MGR_HEADER_SIZE, n - MGR_HEADER_SIZE, &plain,
                     &plain_len) != 0) {
        return -1;
    }
    mgr_reader r;
    mgr_reader_init(&r, plain, plain_len);
    int rc = mgr_read_varint(&r, id);
    vx_free(plain);
    return rc;
}

int mgr_frame_decode(const uint8_t *frame, uint32_t n, uint64_t login_value,
                     const mgr_msg_desc *desc, void *rec) {
    // The record is zeroed first so that every early return leaves it empty.
    memset(rec, 0, desc->record->size);
    if (frame == nullptr || n < MGR_HEADER_SIZE) {
        return MGR_ERR_SHORT_FRAME;
    }
    mgr_reader r;
    mgr_header h;
    mgr_reader_init(&r, frame, n);
    if (mgr_read_header(&r, &h) != 0) {
        return MGR_ERR_DECODE;
    }
    // n 40 leaves 28 body bytes, so a body length of 32 is truncated, while 20 passes and the
    // trailing bytes are ignored.
    if (n - MGR_HEADER_SIZE < h.body_length) {
        return MGR_ERR_TRUNCATED;
    }
    if (h.magic != MGR_MAGIC) {
        return MGR_ERR_BAD_MAGIC;
    }
    const uint8_t *body = frame + MGR_HEADER_SIZE;
    if (desc->plain) {
        return mgr_msg_decode_body(body, h.body_length, desc, rec) == 0 ? 0 : MGR_ERR_DECODE;
    }
    uint16_t sum = 0;
    mgr_checksum(body, h.body_length, &sum);
    if (sum != h.checksum) {
        return MGR_ERR_CHECKSUM;
    }
    uint8_t *plain = nullptr;
    uint32_t plain_len = 0;
    if (decrypt_body(login_value, body, h.body_length, &plain, &plain_len) != 0) {
        return MGR_ERR_CIPHER;
    }
    int rc = mgr_msg_decode_body(plain, plain_len, desc, rec);
    vx_free(plain);
    return rc == 0 ? 0 : MGR_ERR_DECODE;
}
