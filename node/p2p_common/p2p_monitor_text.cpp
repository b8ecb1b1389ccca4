/*
 * Scrambles monitor texts in place with a fixed XOR byte and an RC4 keystream keyed by the
 * configured monitor key, so a single pass both encodes and decodes.
 */
#include "p2p_common/p2p_monitor_text.h"

#include <cstring>

#include "common/rc4_enc.h"
#include "common/vx_errors.h"
#include "env/global_setting.h"

static const char DEFAULT_KEY[] = "5093718264150937";

const char *p2p_monitor_key(void) {
    const char *key = global_setting_get_string("zeph_monitor", "rc4_key", DEFAULT_KEY);
    // An empty key cannot key RC4: the default serves instead.
    return key != nullptr && key[0] != '\0' ? key : DEFAULT_KEY;
}

int p2p_monitor_text_encode(uint8_t *text, uint32_t len) {
    if (text == nullptr && len > 0) {
        return VX_ERR_BAD_ARGUMENT;
    }
    const char *key = p2p_monitor_key();
    rc4_state st;
    // A fresh RC4 state on every call restarts the keystream, which is why decode can simply run
    // encode again.
    int rc = rc4_set_key(&st, (uint32_t)std::strlen(key), (const uint8_t *)key);
    if (rc != VX_OK) {
        return rc;
    }
    for (uint32_t i = 0; i < len; i++) {
        text[i] ^= 0xDA;
    }
    // An empty text still has its key checked, then skips rc4_crypt.
    return len > 0 ? rc4_crypt(&st, len, text, text) : VX_OK;
}

int p2p_monitor_text_decode(uint8_t *text, uint32_t len) {
    return p2p_monitor_text_encode(text, len);
}
