/*
 * Holds an INI-style file in memory as a list of sections, each a list of key/value items, where a
 * comment line from the file travels with the next section or item. Loading pushes bytes through
 * feed, feed_char and end_line into parse_line, with load_state carrying partial lines, line-end
 * translation and the pending comment across chunks. Setters change items in place or append them
 * and mark the object dirty. settings_save formats everything into one buffer, writes it to
 * "<path>.tmp" and replaces the file; settings_close saves, then frees.
 */
#include "env/settings.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/mempool.h"
#include "common/str_util.h"
#include "common/vx_errors.h"
#include "platform/vx_fs.h"
#include "platform/vx_fs_replace.h"

// path stays NULL until the first settings_load records it, and settings_save needs it.
int settings_init(settings *s) {
    if (s == NULL) {
        return VX_ERR_BAD_ARGUMENT;
    }
    s->dirty = 0;
    s->path = NULL;
    return list_init(&s->sections);
}

static bool is_space(char c) {
    return isspace((unsigned char)c) != 0;
}

// Copies at most max characters of text[0..n) with a NUL.
static void copy_cut(char *out, const char *text, size_t n, size_t max) {
    // out needs room for max + 1 bytes; callers pass one less than their array size.
    if (n > max) {
        n = max;
    }
    memcpy(out, text, n);
    out[n] = '\0';
}

static void trim_end(char *text) {
    size_t n = strlen(text);
    while (n > 0 && is_space(text[n - 1])) {
        text[--n] = '\0';
    }
}

static int copy_text(const char *text, char **out) {
    size_t n = strlen(text);
    int rc = vx_malloc(n + 1, out);
    if (rc == VX_OK) {
        memcpy(*out, text, n + 1);
    }
    return rc;
}

static void free_item(settings_item *item) {
    vx_free(item->comment);
    vx_free(item);
}

static void free_section(settings_section *sec) {
    void *item;
    // Stops at the first failure or NULL entry; each popped item is freed with its comment.
    while (list_pop_front(&sec->items, &item) == VX_OK && item != NULL) {
        free_item((settings_item *)item);
    }
    vx_free(sec->comment);
    vx_free(sec);
}

// A new section named name (cut to 63) at the end of the file; it takes
// *comment when that is set.
static int add_section(settings *s, const char *name, size_t name_len, char **comment,
                       settings_section **out) {
    settings_section *sec;
    int rc = vx_malloc(sizeof *sec, &sec);
    if (rc != VX_OK) {
        return rc;
    }
    copy_cut(sec->name, name, name_len, SETTINGS_NAME_SIZE - 1);
    sec->comment = NULL;
    list_init(&sec->items);
    // On failure the section is freed and the pending comment stays with the caller, so finish can
    // free it.
    rc = list_insert(&s->sections.head, &s->sections, sec);
    if (rc != VX_OK) {
        vx_free(sec);
        return rc;
    }
    // The comment is handed over only after the insert succeeded; *comment becomes NULL so the
    // load state does not free it again.
    if (comment != NULL) {
        sec->comment = *comment;
        *comment = NULL;
    }
    *out = sec;
    return VX_OK;
}

static int add_item(list *items, const char *key, size_t key_len, const char *value,
                    size_t value_len, char **comment) {
    settings_item *item;
    int rc = vx_malloc(sizeof *item, &item);
    if (rc != VX_OK) {
        return rc;
    }
    // Keys longer than SETTINGS_NAME_SIZE - 1 and values longer than SETTINGS_VALUE_SIZE - 1
    // characters are shortened without error.
    copy_cut(item->key, key, key_len, SETTINGS_NAME_SIZE - 1);
    copy_cut(item->value, value, value_len, SETTINGS_VALUE_SIZE - 1);
    item->comment = NULL;
    rc = list_insert(&items->head, items, item);
    if (rc != VX_OK) {
        vx_free(item);
        return rc;
    }
    if (comment != NULL) {
        item->comment = *comment;
        *comment = NULL;
    }
    return VX_OK;
}

static settings_section *last_section(const settings *s) {
    // head.prev is the last node, the section that following items belong to.
    return s->sections.count == 0 ? NULL : (settings_section *)s->sections.head.prev->data;
}

// What a load carries from one line to the next.
typedef struct load_state {
    settings *s;
    // The byte-order mark is looked for only until one is found.
    bool bom_seen;
    char *comment;  // pending comment line
    int rc;         // first failure; the load stops there
    // Two spare bytes: with a cut line of SETTINGS_LINE_MAX characters, the '\n' parse_line
    // appends goes at index SETTINGS_LINE_MAX and the NUL after it.
    char line[SETTINGS_LINE_MAX + 2];
    uint32_t len;
    bool skipping;  // the rest of an over-long line is dropped
    // A '\r' was read and waits for the next byte, which may come in the next chunk.
    bool pending_cr;
} load_state;

// One line as read, with its line end when it had one; ends_line false when
// the line was cut at SETTINGS_LINE_MAX characters.
static int parse_line(load_state *st, char *buf, bool ends_line) {
    // Empty lines and lone line ends are skipped, as is a one-character last line with no line
    // end.
    if (strlen(buf) <= 1) {
        return VX_OK;
    }
    const char *p = buf;
    while (is_space(*p)) {
        p++;
    }
    if (!st->bom_seen && strncmp(p, "\xEF\xBB\xBF", 3) == 0) {
        st->bom_seen = true;
        p += 3;
    }
    // Comment lines are kept whole, indentation and line end included, so format writes them back
    // as read.
    if (*p == '#' || *p == ';') {
        // Only the first of several comment lines before an item is kept; the others are dropped.
        if (st->comment != NULL) {
            return VX_OK;
        }
        // A cut comment still ends its line, or the save would join it to the
        // next one.
        if (!ends_line) {
            strcat(buf, "\n");
        }
        return copy_text(buf, &st->comment);
    }
    settings *s = st->s;
    settings_section *sec;
    // The name runs from after '[' to the line end, cut to SETTINGS_NAME_SIZE - 1, with trailing
    // white space and one final ']' removed: "[env]\n" gives "env".
    if (*p == '[') {
        char name[SETTINGS_NAME_SIZE];
        copy_cut(name, p + 1, strlen(p + 1), SETTINGS_NAME_SIZE - 1);
        trim_end(name);
        size_t n = strlen(name);
        if (n > 0 && name[n - 1] == ']') {
            name[n - 1] = '\0';
        }
        return add_section(s, name, strlen(name), &st->comment, &sec);
    }
    // Items before any header go into an unnamed section, which format writes without a header
    // line.
    sec = last_section(s);
    if (sec == NULL) {
        int rc = add_section(s, "", 0, &st->comment, &sec);
        if (rc != VX_OK) {
            return rc;
        }
    }
    // A line without '=' is dropped, but an unnamed section made above for it stays.
    const char *eq = strchr(buf, '=');
    if (eq == NULL) {
        return VX_OK;
    }
    // The key starts at the line's first character: leading white space and
    // a byte-order mark stay part of it.
    size_t key_len = (size_t)(eq - buf);
    // Only trailing white space of the key is trimmed; the value is trimmed on both sides, which
    // also removes its line end.
    while (key_len > 0 && is_space(buf[key_len - 1])) {
        key_len--;
    }
    const char *value = eq + 1;
    while (is_space(*value)) {
        value++;
    }
    size_t value_len = strlen(value);
    while (value_len > 0 && is_space(value[value_len - 1])) {
        value_len--;
    }
    // Items with an empty key or value are stored but never written back by format.
    return add_item(&sec->items, buf, key_len, value, value_len, &st->comment);
}

static void end_line(load_state *st, bool ends_line) {
    st->line[st->len] = '\0';
    // Lines after the first failure are not parsed, and feed stops at that failure.
    if (st->rc == VX_OK) {
        st->rc = parse_line(st, st->line, ends_line);
    }
    st->len = 0;
}

// One character after the line-end translation.
static void feed_char(load_state *st, char c) {
    // Drops the rest of an over-long line, up to and including its '\n'.
    if (st->skipping) {
        st->skipping = c != '\n';
        return;
    }
    st->line[st->len++] = c;
    if (c == '\n') {
        end_line(st, true);
    } else if (st->len == SETTINGS_LINE_MAX) {
        // A line reaching SETTINGS_LINE_MAX characters without '\n' is parsed as cut and
        // everything after it up to the next line end is discarded.
        end_line(st, false);
        st->skipping = true;
    }
}

// Text-mode reading: CR LF becomes LF.
static void feed(load_state *st, const char *bytes, uint32_t n) {
    for (uint32_t i = 0; i < n && st->rc == VX_OK; i++) {
        char c = bytes[i];
        // A '\r' not followed by '\n' is kept as an ordinary character; a CR ending one chunk and
        // an LF starting the next still make one '\n'.
        if (st->pending_cr) {
            st->pending_cr = false;
            if (c != '\n') {
                feed_char(st, '\r');
            }
        }
        if (c == '\r') {
            st->pending_cr = true;
        } else {
            feed_char(st, c);
        }
    }
}

static int finish(load_state *st) {
    // A lone '\r' at the very end is kept as text.
    if (st->pending_cr && st->rc == VX_OK) {
        feed_char(st, '\r');
    }
    // A last line with no line end is parsed as complete; a line being skipped was already parsed
    // when it was cut.
    if (st->len > 0 && !st->skipping) {
        end_line(st, true);
    }
    // A comment with no section or item after it is dropped.
    vx_free(st->comment);
    return st->rc;
}

// Zeroes every field: no pending comment, no mark seen, empty line, rc 0.
static void start(load_state *st, settings *s) {
    memset(st, 0, sizeof *st);
    st->s = s;
}

// Adds to whatever s already holds and records no path, so the result can be saved only once a
// settings_load has recorded one; NULL bytes with n 0 loads nothing.
int settings_load_bytes(settings *s, const char *bytes, uint32_t n) {
    if (s == NULL || (bytes == NULL && n > 0)) {
        return VX_ERR_BAD_ARGUMENT;
    }
    load_state st;
    start(&st, s);
    feed(&st, bytes, n);
    return finish(&st);
}

int settings_load(settings *s, const char *path) {
    if (s == NULL || path == NULL) {
        return VX_ERR_BAD_ARGUMENT;
    }
    // Only the first path is kept, so later loads of other files still save to the first.
    if (s->path == NULL) {
        int rc = copy_text(path, &s->path);
        if (rc != VX_OK) {
            return rc;
        }
    }
    vx_file_handle file;
    // An open failure returns after the path is recorded, so a later save can create the file
    // there.
    int rc = vx_fs_open(path, &file, VX_FS_OPEN_READ);
    if (rc != VX_OK) {
        return rc;
    }
    load_state st;
    start(&st, s);
    char chunk[4096];
    uint64_t offset = 0;
    for (;;) {
        uint32_t count = 0;
        // Reads 4096-byte chunks at increasing offsets until a read fails, returns 0 bytes, or a
        // line fails to parse.
        rc = vx_fs_read_at(&count, file, chunk, sizeof chunk, offset);
        if (rc != VX_OK || count == 0) {
            break;
        }
        offset += count;
        feed(&st, chunk, count);
        if (st.rc != VX_OK) {
            break;
        }
    }
    vx_fs_close(&file);
    int parse_rc = finish(&st);
    // Lines read before a failure stay loaded; a parse failure is reported in preference to a read
    // error.
    return parse_rc != VX_OK ? parse_rc : rc;
}

// Output of settings_format: counts every byte, keeps those that fit.
typedef struct text_out {
    char *buf;
    uint32_t cap;
    // Total bytes asked for, which may exceed cap; settings_save uses it to size its buffer.
    uint64_t len;
} text_out;

static void put(text_out *out, const char *text) {
    size_t n = strlen(text);
    // Only the part that fits is copied; with a NULL buffer nothing is copied but len still grows.
    if (out->buf != NULL && out->len < out->cap) {
        uint64_t room = out->cap - out->len;
        memcpy(out->buf + out->len, text, n < room ? n : (size_t)room);
    }
    out->len += n;
}

int settings_format(const settings *s, char *out, uint32_t cap, uint32_t *len) {
    if (s == NULL || len == NULL) {
        return VX_ERR_BAD_ARGUMENT;
    }
    text_out o = {out, cap, 0};
    for (const list_node *n = s->sections.head.next; n != &s->sections.head; n = n->next) {
        const settings_section *sec = (const settings_section *)n->data;
        // The unnamed section gets no blank line or header, so items read before any header come
        // back the same way.
        bool named = sec->name[0] != '\0';
        if (named) {
            // One section env holding peerid=ABC gives "\n[env]\npeerid=ABC\n", 1 + 6 + 11 = 18
            // bytes.
            put(&o, "\n");
        }
        if (sec->comment != NULL) {
            put(&o, sec->comment);
        }
        if (named) {
            put(&o, "[");
            put(&o, sec->name);
            put(&o, "]\n");
        }
        for (const list_node *m = sec->items.head.next; m != &sec->items.head; m = m->next) {
            const settings_item *item = (const settings_item *)m->data;
            if (item->comment != NULL) {
                put(&o, item->comment);
            }
            if (item->key[0] != '\0' && item->value[0] != '\0') {
                put(&o, item->key);
                put(&o, "=");
                put(&o, item->value);
                put(&o, "\n");
            }
        }
    }
    // A length beyond 32 bits cannot be reported in *len.
    if (o.len > UINT32_MAX) {
        return VX_ERR_BUFFER_TOO_SMALL;
    }
    *len = (uint32_t)o.len;
    // *len is the full length even when it did not fit, and no NUL is written; a NULL out with any
    // cap only measures.
    return o.len > cap && out != NULL ? VX_ERR_BUFFER_TOO_SMALL : VX_OK;
}

// Writes n bytes to a new file at path, flushed to disk.
static int write_new_file(const char *path, const char *bytes, uint32_t n) {
    // An existing file is deleted first; ENOENT means there was none.
    int rc = vx_fs_delete(path);
    if (rc != VX_OK && rc != ENOENT) {
        return rc;
    }
    vx_file_handle file;
    rc = vx_fs_open(path, &file, 1);
    uint32_t done = 0;
    // Loops over short writes at the running offset; a write of 0 bytes becomes EIO so the loop
    // cannot spin.
    while (rc == VX_OK && done < n) {
        uint32_t count = 0;
        rc = vx_fs_write_at(&count, file, bytes + done, n - done, done);
        if (rc == VX_OK && count == 0) {
            rc = EIO;
        }
        done += count;
    }
    // The close error is reported only when the writes succeeded.
    int close_rc = vx_fs_close(&file);
    return rc != VX_OK ? rc : close_rc;
}

int settings_save(settings *s) {
    if (s == NULL) {
        return VX_ERR_BAD_ARGUMENT;
    }
    // Nothing is written while the object is clean.
    if (!s->dirty) {
        return VX_OK;
    }
    if (s->path == NULL) {
        return VX_ERR_BAD_ARGUMENT;
    }
    // The temporary file is "<path>.tmp"; a path leaving no room for it in PATH_NORMALIZE_SIZE
    // bytes gives 1624.
    char tmp[PATH_NORMALIZE_SIZE];
    if ((size_t)snprintf(tmp, sizeof tmp, "%s.tmp", s->path) >= sizeof tmp) {
        return VX_ERR_BAD_ARGUMENT;
    }
    uint32_t len = 0;
    // The first pass only measures; the second formats into a buffer of that size plus one byte.
    int rc = settings_format(s, NULL, 0, &len);
    if (rc != VX_OK) {
        return rc;
    }
    char *text;
    rc = vx_malloc(len + 1, &text);
    if (rc != VX_OK) {
        return rc;
    }
    rc = settings_format(s, text, len, &len);
    if (rc == VX_OK) {
        rc = write_new_file(tmp, text, len);
    }
    vx_free(text);
    // The file is replaced only after the whole new text is written, so a failed write leaves the
    // old file in place.
    if (rc == VX_OK) {
        rc = vx_fs_replace(tmp, s->path);
    }
    // On failure the temporary file is removed and dirty stays set, so a later save retries.
    if (rc != VX_OK) {
        vx_fs_delete(tmp);
        return rc;
    }
    s->dirty = 0;
    return VX_OK;
}

int settings_close(settings *s) {
    if (s == NULL) {
        return VX_ERR_BAD_ARGUMENT;
    }
    // Everything is freed even when the save fails; the save's result is returned.
    int rc = settings_save(s);
    void *sec;
    while (list_pop_front(&s->sections, &sec) == VX_OK && sec != NULL) {
        free_section((settings_section *)sec);
    }
    vx_free(s->path);
    s->path = NULL;
    s->dirty = 0;
    return rc;
}

// Every section with a matching name is searched in order and the first matching key wins;
// *out_list ends on the last matching section's items, or on the section list itself when none
// matches, which settings_set_string checks to tell that the section is missing.
settings_item *settings_find_item(const settings *s, const char *section, const char *key,
                                  list **out_list) {
    if (out_list != NULL) {
        *out_list = s == NULL ? NULL : (list *)&s->sections;
    }
    if (s == NULL || section == NULL || key == NULL) {
        return NULL;
    }
    settings_item *found = NULL;
    for (const list_node *n = s->sections.head.next; n != &s->sections.head; n = n->next) {
        settings_section *sec = (settings_section *)n->data;
        if (strcmp(sec->name, section) != 0) {
            continue;
        }
        if (out_list != NULL) {
            *out_list = &sec->items;
        }
        // Once found is set this scan stops; later sections of the same name are still visited to
        // update out_list.
        for (const list_node *m = sec->items.head.next; found == NULL && m != &sec->items.head;
             m = m->next) {
            settings_item *item = (settings_item *)m->data;
            if (strcmp(item->key, key) == 0) {
                found = item;
            }
        }
    }
    return found;
}

const char *settings_get_string(const settings *s, const char *section, const char *key,
                                const char *def) {
    const settings_item *item = settings_find_item(s, section, key, NULL);
    return item == NULL ? def : item->value;
}

int32_t settings_get_int(const settings *s, const char *section, const char *key, int32_t def) {
    const settings_item *item = settings_find_item(s, section, key, NULL);
    // "12abc" gives 12, as parsing stops at the first non-digit.
    return item == NULL ? def : str_to_int32(item->value);
}

// Text that would not read back as the same section, key or value.
static bool breaks_line(const char *text) {
    // A line end in any of them would split the line on the next load.
    return strpbrk(text, "\r\n") != NULL;
}

// A key whose line would read back as a comment or a section header.
static bool key_starts_other_line(const char *key) {
    // Skips what parse_line skips before it tests a line's first character.
    while (is_space(*key)) {
        key++;
    }
    if (strncmp(key, "\xEF\xBB\xBF", 3) == 0) {
        key += 3;
    }
    return *key == '#' || *key == ';' || *key == '[';
}

// Rejected text would not read back the same after save and load: a line end anywhere, '=' in the
// key, or a key that starts a comment or header.
int settings_set_string(settings *s, const char *section, const char *key, const char *value) {
    if (s == NULL || section == NULL || key == NULL || value == NULL || breaks_line(section) ||
        breaks_line(key) || breaks_line(value) || strchr(key, '=') != NULL ||
        key_starts_other_line(key)) {
        return VX_ERR_BAD_ARGUMENT;
    }
    list *items;
    settings_item *item = settings_find_item(s, section, key, &items);
    if (item != NULL) {
        // An unchanged value does not set dirty.
        if (strcmp(item->value, value) != 0) {
            copy_cut(item->value, value, strlen(value), SETTINGS_VALUE_SIZE - 1);
            s->dirty = 1;
        }
        return VX_OK;
    }
    // No section of that name: a new one is appended and the item goes into it.
    if (items == &s->sections) {
        settings_section *sec;
        int rc = add_section(s, section, strlen(section), NULL, &sec);
        if (rc != VX_OK) {
            return rc;
        }
        items = &sec->items;
    }
    // Otherwise the item is appended to the last section of that name.
    int rc = add_item(items, key, strlen(key), value, strlen(value), NULL);
    if (rc == VX_OK) {
        s->dirty = 1;
    }
    return rc;
}

// value comes first here, unlike settings_set_string.
int settings_set_int(int32_t value, settings *s, const char *section, const char *key) {
    char text[24];
    // Widening lets INT32_MIN negate: -2147483648 has magnitude 2147483648 and is written as
    // "-2147483648"; -42 becomes '-' followed by "42" at text + 1.
    int64_t wide = value;
    uint64_t magnitude = wide < 0 ? (uint64_t)(-wide) : (uint64_t)wide;
    // The '-' is always written, and overwritten by the first digit when value is not negative.
    text[0] = '-';
    uint64_to_str(magnitude, wide < 0 ? text + 1 : text);
    return settings_set_string(s, section, key, text);
}
