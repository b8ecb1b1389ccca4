// The facts both systems answer alike: the adapter pick and the peer id text.
#include "platform/vx_sysinfo.h"

#include <cstdio>
#include <cstring>

#include "common/vx_errors.h"

// Only this many leading entries are looked at. An acceptable adapter further down the list is
// never picked.
enum { ADAPTERS_EXAMINED = 11 };

// Calls whatever function the local-ip hook returns, so replacing the hook changes this answer.
uint32_t vx_get_local_ip(void) {
    return vx_hook_local_ip()();
}

// True when word occurs in the first len characters of text.
static bool contains(const char *text, size_t len, const char *word) {
    // The bound i + n <= len keeps the compare inside text. A word longer than len never matches.
    size_t n = strlen(word);
    for (size_t i = 0; i + n <= len; i++) {
        if (memcmp(text + i, word, n) == 0) {
            return true;
        }
    }
    return false;
}

int vx_adapter_pick(const vx_adapter *list, uint32_t count, uint32_t *index) {
    // Matched case-sensitively anywhere in the description.
    static const char *const refused[] = {"PPP", "VMare", "Virtual", "SLIP", "P.P.P"};
    if (list == NULL || index == NULL) {
        return -1;
    }
    for (uint32_t i = 0; i < count && i < ADAPTERS_EXAMINED; i++) {
        const char *desc = list[i].description;
        // Bounded by the field size, so a description that fills its field with no NUL is not read
        // past its end.
        size_t len = strnlen(desc, sizeof list[i].description);
        bool clean = true;
        for (const char *word : refused) {
            if (contains(desc, len, word)) {
                clean = false;
                break;
            }
        }
        if (clean) {
            *index = i;
            return 0;
        }
    }
    return -1;
}

int vx_get_mac_address(uint32_t *len, uint8_t *bytes) {
    if (len == NULL || bytes == NULL) {
        return -1;
    }
    const uint32_t capacity = VX_ADAPTER_LIST_MAX;
    vx_adapter list[capacity];
    uint32_t count = 0;
    uint32_t index = 0;
    if (vx_hook_adapters()(list, capacity, &count) != 0 ||
        vx_adapter_pick(list, count < capacity ? count : capacity, &index) != 0) {
        return -1;
    }
    memcpy(bytes, list[index].mac, sizeof list[index].mac);
    *len = 6;
    return 0;
}

static char g_peer_id[VX_PEER_ID_TEXT_LEN + 1];

char *vx_peer_id_buffer(void) {
    return g_peer_id;
}

int vx_get_volume_serial(uint32_t *len) {
    if (len == NULL) {
        return VX_ERR_BAD_ARGUMENT;
    }
    memset(g_peer_id, 'X', VX_PEER_ID_TEXT_LEN);
    g_peer_id[VX_PEER_ID_TEXT_LEN] = '\0';
    uint32_t serial = 0;
    int rc = vx_hook_volume_serial()(&serial);
    if (rc != 0) {
        return rc;
    }
    // Bytes go lowest first, then two zero bytes. For example, serial 0x12345678 gives
    // "785634120000".
    snprintf(g_peer_id, sizeof g_peer_id, "%02X%02X%02X%02X%02X%02X", serial & 0xFFu,
             (serial >> 8) & 0xFFu, (serial >> 16) & 0xFFu, serial >> 24, 0u, 0u);
    *len = 6;
    return VX_OK;
}
