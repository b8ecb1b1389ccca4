// dispatch_config (7) bodies through the decoder and the item filter: every
// item the filter lets through, set and saved, reads back as exactly that
// item, and the saved text holds no other items.
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "env/settings.h"
#include "zeph_mgr/dmgr_internal.h"
#include "zeph_mgr/mgr_buffer.h"
#include "zeph_mgr/mgr_messages.h"

using Key = std::pair<std::string, std::string>;

// Flattens every section's items into one map keyed by section name and item key, so the two
// settings objects compare equal whatever order their lists hold.
static std::map<Key, std::string> items_of(const settings *s) {
    std::map<Key, std::string> out;
    for (list_node *n = s->sections.head.next; n != &s->sections.head; n = n->next) {
        const settings_section *sec = (const settings_section *)n->data;
        for (list_node *i = sec->items.head.next; i != &sec->items.head; i = i->next) {
            const settings_item *it = (const settings_item *)i->data;
            out.emplace(Key{sec->name, it->key}, it->value);  // the first one wins, as a look-up
        }
    }
    return out;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Inputs over 1 MiB are skipped; this also keeps size + 5 inside a uint32_t.
    if (size > (1u << 20)) {
        return 0;
    }
    const mgr_msg_desc *desc = nullptr;
    mgr_msg_find(MGR_MSG_DISPATCH_CONFIG, &desc);
    mgr_buffer body;
    // The five extra bytes leave room for the varint command id written ahead of the fuzz bytes.
    if (mgr_buffer_init(&body, (uint32_t)size + 5) != 0) {
        return 0;
    }
    // The decoder takes a body that starts with its command id, so the fuzz bytes become the
    // fields after it.
    mgr_buffer_append_varint(&body, MGR_MSG_DISPATCH_CONFIG);
    mgr_buffer_append_raw(&body, data, (uint32_t)size);
    mgr_dispatch_config msg;
    memset(&msg, 0, sizeof msg);
    const int rc = mgr_msg_decode_body(body.buf, body.len, desc, &msg);
    mgr_buffer_release(&body);
    if (rc != 0) {
        return 0;
    }
    settings s;
    settings_init(&s);
    const mgr_config_item *items = (const mgr_config_item *)msg.items.items;
    // At most 64 items are tried, and one reaches s only when dmgr_config_item_value returns 0, so
    // s holds just what the filter let through.
    for (uint32_t i = 0; i < msg.items.count && i < 64; i++) {
        char value[SETTINGS_VALUE_SIZE];
        if (dmgr_config_item_value(&items[i], value) == 0) {
            settings_set_string(&s, items[i].section, items[i].key, value);
        }
    }
    // msg is freed only after the loop, because items points into it.
    mgr_msg_free(desc, &msg);
    uint32_t len = 0;
    // The first call passes no buffer and only learns the length. The second call gets len + 1
    // bytes, leaving room for a terminator that the resize then drops. For example, 20 characters
    // of text use a 21-byte buffer and end as a 20-byte string.
    settings_format(&s, nullptr, 0, &len);
    std::string text(len + 1, '\0');
    settings_format(&s, text.data(), len + 1, &len);
    text.resize(len);
    settings back;
    settings_init(&back);
    settings_load_bytes(&back, text.data(), (uint32_t)text.size());
    // This traps if the format-and-load round trip lost, added or changed any item.
    if (items_of(&s) != items_of(&back)) {
        __builtin_trap();
    }
    settings_close(&back);
    s.dirty = 0;
    settings_close(&s);
    return 0;
}
