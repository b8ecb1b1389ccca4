// INI-style settings files (zeph.cfg, log.config): load, typed look-ups with
// caller defaults, changes, and a save that keeps the comments.
//
// A file is a list of sections, each a list of items; several sections may
// share a name, and items are never removed. Names compare exactly.
#pragma once

#include <cstdint>

#include "common/list.h"

enum {
    SETTINGS_NAME_SIZE = 64,    // section names and keys: 63 characters + NUL
    SETTINGS_VALUE_SIZE = 256,  // values: 255 characters + NUL
    SETTINGS_LINE_MAX = 399,    // characters of one line that are read
};

typedef struct settings_item {
    char key[SETTINGS_NAME_SIZE];
    char value[SETTINGS_VALUE_SIZE];
    char *comment;  // the comment line read before the item, with its line end
} settings_item;

typedef struct settings_section {
    char name[SETTINGS_NAME_SIZE];  // empty for items found before any header
    char *comment;                  // the comment line read before the header
    list items;                     // of settings_item *
} settings_section;

typedef struct settings {
    uint32_t dirty;  // 1 after a change, 0 after a save
    char *path;      // set by the first load
    list sections;   // of settings_section *, in file order
} settings;

// An empty object without a path.
int settings_init(settings *s);

// Reads the file at path into s (its sections are added after any already
// there). The system error when the file cannot be opened (s keeps the path
// for a later save), 1025 when memory runs out (what was read stays), else 0.
int settings_load(settings *s, const char *path);
// The same over bytes in memory; the fuzzer's entry.
int settings_load_bytes(settings *s, const char *bytes, uint32_t n);

// Writes the file when dirty: "<path>.tmp" in the same folder, flushed, then
// renamed over the file. On failure the old file and dirty stay and the
// error is returned; 1624 when s has no path.
int settings_save(settings *s);
// The file's text as a save writes it: *len gets its length; out (cap bytes,
// or NULL to measure) gets as much as fits.
int settings_format(const settings *s, char *out, uint32_t cap, uint32_t *len);

// Saves when dirty, then frees every section, item, comment and the path; s
// is empty afterwards. Returns the save's result.
int settings_close(settings *s);

// The first item with key in the sections named section, searched in file
// order; NULL when there is none. *out_list (when out_list is not NULL) is the
// item list of the last section of that name, or the section list when no
// section has it.
settings_item *settings_find_item(const settings *s, const char *section, const char *key,
                                  list **out_list);

// The stored value, or the caller's default pointer when the item is missing.
const char *settings_get_string(const settings *s, const char *section, const char *key,
                                const char *def);
// str_to_int32 of the stored value, or def when the item is missing.
int32_t settings_get_int(const settings *s, const char *section, const char *key, int32_t def);

// Sets the value (cut to 255 characters); a new item goes to the last section
// of that name, or to a new section at the end. An equal value changes
// nothing, dirty included. 1624, with nothing stored, for a line break in
// section, key or value, for '=' in the key and for a key that would read
// back as a comment or a header; 1025 when memory runs out.
int settings_set_string(settings *s, const char *section, const char *key, const char *value);
// The decimal text of value.
int settings_set_int(int32_t value, settings *s, const char *section, const char *key);
