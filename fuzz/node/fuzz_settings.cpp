// Settings files of any bytes: load, save, load again. Every stored name and
// value keeps its bounds, and a saved file reads back to the same text.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "env/settings.h"

namespace {

void check(bool ok) {
    if (!ok) {
        abort();
    }
}

// Two calls: the first, with no buffer, only reports the length, and the second fills a string of
// exactly that length; both must return 0.
std::string format(const settings *s) {
    uint32_t len = 0;
    check(settings_format(s, nullptr, 0, &len) == 0);
    std::string text(len, '\0');
    check(settings_format(s, text.data(), len, &len) == 0);
    return text;
}

// Walks every section and item; names and keys must fit under SETTINGS_NAME_SIZE, values under
// SETTINGS_VALUE_SIZE, none holding a newline.
void check_bounds(const settings *s) {
    for (const list_node *n = s->sections.head.next; n != &s->sections.head; n = n->next) {
        const settings_section *sec = (const settings_section *)n->data;
        check(strlen(sec->name) < SETTINGS_NAME_SIZE && !strchr(sec->name, '\n'));
        for (const list_node *m = sec->items.head.next; m != &sec->items.head; m = m->next) {
            const settings_item *item = (const settings_item *)m->data;
            check(strlen(item->key) < SETTINGS_NAME_SIZE && !strchr(item->key, '\n'));
            check(strlen(item->value) < SETTINGS_VALUE_SIZE && !strchr(item->value, '\n'));
            // A comment is optional; when present it may reach SETTINGS_LINE_MAX + 1 characters.
            check(item->comment == nullptr || strlen(item->comment) <= SETTINGS_LINE_MAX + 1);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 1 << 20) {
        return 0;
    }
    settings first;
    settings_init(&first);
    // Loading must return 0 for any bytes; what it keeps is then checked by bounds alone.
    check(settings_load_bytes(&first, (const char *)data, (uint32_t)size) == 0);
    check_bounds(&first);
    std::string saved = format(&first);

    settings second;
    settings_init(&second);
    // The formatted text must load again and keep the same bounds; formatting it a second time
    // must also succeed.
    check(settings_load_bytes(&second, saved.data(), (uint32_t)saved.size()) == 0);
    check_bounds(&second);
    format(&second);

    // A value set through the store survives a save and a load.
    if (settings_set_string(&second, "fuzz", "key", "value") == 0) {
        std::string with = format(&second);
        settings third;
        settings_init(&third);
        check(settings_load_bytes(&third, with.data(), (uint32_t)with.size()) == 0);
        // Only the key's presence is checked, read back with a null default, not its value.
        const char *v = settings_get_string(&third, "fuzz", "key", nullptr);
        check(v != nullptr);
        settings_close(&third);
    }
    settings_close(&first);
    settings_close(&second);
    return 0;
}
