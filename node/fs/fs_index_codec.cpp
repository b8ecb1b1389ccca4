/*
 * Builds and frees the index file's page cipher objects. Key text becomes 16 bytes. A cipher holds
 * those bytes, two RC4 states scheduled from them and a keystream table acquired for them. A codec
 * points both its read and write slots at one cipher. index_codec_clone rebuilds a cipher from the
 * source's bytes and page size, then copies its RC4 states.
 */
#include "fs/fs_index_codec.h"

#include <cstring>

#include "common/mempool.h"
#include "common/str_util.h"
#include "fs/fs_index_keystream.h"

int index_codec_key_from_text(const char *text, uint32_t text_len,
                              uint8_t key[INDEX_CODEC_KEY_LEN]) {
    if (text == nullptr || key == nullptr) {
        return VX_ERR_BAD_ARGUMENT;
    }
    // Zeroing first leaves any bytes the text does not cover as 0.
    memset(key, 0, INDEX_CODEC_KEY_LEN);
    return hex_to_bytes(text_len, text, key, INDEX_CODEC_KEY_LEN);
}

// x & (x - 1) clears the lowest set bit. 4096 gives 0 and passes; 3072 gives 2048 and fails.
static bool page_size_valid(uint32_t page_size) {
    return page_size >= INDEX_CODEC_MIN_PAGE && page_size <= INDEX_CODEC_MAX_PAGE &&
           (page_size & (page_size - 1)) == 0;
}

static void cipher_free(index_codec_cipher *cipher) {
    if (cipher == nullptr) {
        return;
    }
    index_keystream_release(cipher->keystream);
    vx_free(cipher);
}

// A cipher for the 16 key bytes; the RC4 states and the keystream table are
// built from them, so a copy needs only the bytes and the page size.
static int cipher_new(const uint8_t key[INDEX_CODEC_KEY_LEN], uint32_t page_size,
                      index_codec_cipher **out) {
    index_codec_cipher *cipher = nullptr;
    *out = nullptr;
    int rc = vx_malloc(sizeof(*cipher), &cipher);
    if (rc != VX_OK) {
        return rc;
    }
    memset(cipher, 0, sizeof(*cipher));
    memcpy(cipher->key, key, INDEX_CODEC_KEY_LEN);
    cipher->page_size = page_size;
    rc4_set_key(&cipher->dec, INDEX_CODEC_KEY_LEN, cipher->key);
    rc4_set_key(&cipher->enc, INDEX_CODEC_KEY_LEN, cipher->key);
    rc = index_keystream_acquire(cipher->key, &cipher->keystream);
    if (rc != VX_OK) {
        // A cipher whose keystream could not be acquired is released again, and *out stays NULL.
        cipher_free(cipher);
        return rc;
    }
    *out = cipher;
    return VX_OK;
}

static int codec_from_key(const uint8_t key[INDEX_CODEC_KEY_LEN], uint32_t page_size,
                          index_codec **out) {
    index_codec *codec = nullptr;
    *out = nullptr;
    int rc = vx_malloc(sizeof(*codec), &codec);
    if (rc != VX_OK) {
        return rc;
    }
    memset(codec, 0, sizeof(*codec));
    codec->page_size = page_size;
    rc = cipher_new(key, page_size, &codec->read);
    if (rc != VX_OK) {
        index_codec_free(codec);
        return rc;
    }
    // Both slots alias one cipher; index_codec_free compares the two pointers so that it releases
    // it once.
    codec->write = codec->read;
    *out = codec;
    return VX_OK;
}

int index_codec_new(uint32_t page_size, const char *key, uint32_t key_len, index_codec **out) {
    if (out == nullptr) {
        return VX_ERR_BAD_ARGUMENT;
    }
    *out = nullptr;
    if (key == nullptr || key_len == 0 || !page_size_valid(page_size)) {
        return VX_ERR_BAD_ARGUMENT;
    }
    uint8_t bytes[INDEX_CODEC_KEY_LEN];
    index_codec_key_from_text(key, key_len, bytes);
    return codec_from_key(bytes, page_size, out);
}

int index_codec_clone(const index_codec *codec, index_codec **out) {
    if (codec == nullptr || out == nullptr) {
        return VX_ERR_BAD_ARGUMENT;
    }
    // The copy gets its own cipher and its own keystream reference, not the source's pointers.
    int rc = codec_from_key(codec->read->key, codec->page_size, out);
    if (rc == VX_OK) {
        (*out)->read->dec = codec->read->dec;
        (*out)->read->enc = codec->read->enc;
    }
    return rc;
}

int index_codec_free(index_codec *codec) {
    if (codec == nullptr) {
        return VX_OK;
    }
    // A write cipher shared with the read one is skipped here and released once, as read.
    if (codec->write != codec->read) {
        cipher_free(codec->write);
    }
    cipher_free(codec->read);
    vx_free(codec);
    return VX_OK;
}
