/*
 * Turns decoded manager fields into cJSON objects, and turns JSON field lists back into encoded
 * fields. On the way out, add_readings gives every value its hex, then adds each reading its bytes
 * allow: a big-endian integer, a NUL-terminated printable string, a length-prefixed array or a
 * nested record. It recurses into arrays and records up to kMaxDepth. On the way in,
 * fields_from_json clears the error and walks the list through fields_at, field_bytes and
 * element_bytes; these recurse for records and hand unknown kinds to the caller's extra encoder.
 * Each failure returns at once with a message in *error, and each enclosing field prepends its own
 * "field T: " to it.
 */
#include "localnet/lib/mgr_json.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace localnet::mgr {

namespace {

constexpr int kMaxDepth = 6;
constexpr double kExactLimit = 9007199254740992.0;  // 2^53: a double holds every integer below

// Integers up to 2^53 go out as JSON numbers and larger ones as decimal strings, which json_u64
// reads back, so a u64 round-trips without passing through an inexact double.
void add_uint(cJSON *o, const char *name, uint64_t v) {
    if ((double)v <= kExactLimit) {
        cJSON_AddNumberToObject(o, name, (double)v);
    } else {
        cJSON_AddStringToObject(o, name, std::to_string(v).c_str());
    }
}

// Big-endian read of n bytes, with n at most 8 here; for example, bytes 01 02 give 258.
uint64_t be(const uint8_t *p, size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; i++) {
        v = (v << 8) | p[i];
    }
    return v;
}

// Exactly a varint count and that many u32-sized elements.
std::optional<std::vector<Bytes>> exact_array(const Bytes &raw) {
    // Reads a LEB128 count of at most five bytes, then for each element a 4-byte big-endian length
    // and its bytes. For example, 01 00 00 00 02 68 69 gives one element, 68 69.
    size_t pos = 0;
    uint32_t count = 0;
    for (int i = 0;; i++) {
        if (i == 5 || pos >= raw.size()) {
            return std::nullopt;
        }
        uint8_t b = raw[pos++];
        count |= (uint32_t)(b & 0x7F) << (7 * i);
        if (!(b & 0x80)) {
            break;
        }
    }
    // The count is bounded by the remaining bytes over four before anything is allocated, since
    // each element needs at least its 4-byte length.
    if (count > (raw.size() - pos) / 4) {
        return std::nullopt;
    }
    std::vector<Bytes> out;
    for (uint32_t i = 0; i < count; i++) {
        if (raw.size() - pos < 4) {
            return std::nullopt;
        }
        uint64_t n = be(raw.data() + pos, 4);
        pos += 4;
        // Written as a subtraction from the remaining size, so a length near 2^32 cannot push pos
        // + n past the end unnoticed.
        if (raw.size() - pos < n) {
            return std::nullopt;
        }
        out.emplace_back(raw.begin() + (long)pos, raw.begin() + (long)(pos + n));
        pos += n;
    }
    // Unlike as_array, leftover bytes reject the whole reading, so only bytes that are wholly an
    // array get this reading.
    if (pos != raw.size()) {
        return std::nullopt;
    }
    return out;
}

// A str reading needs a final NUL and only printable ASCII (0x20 to 0x7E) before it; that final
// NUL is what lets the data be handed to cJSON as a C string.
bool printable_str(const Bytes &raw) {
    if (raw.empty() || raw.back() != 0) {
        return false;
    }
    for (size_t i = 0; i + 1 < raw.size(); i++) {
        if (raw[i] < 0x20 || raw[i] > 0x7E) {
            return false;
        }
    }
    return true;
}

cJSON *fields_json(const std::vector<Field> &fields, int depth);

// The readings of a value's bytes, added to o.
void add_readings(cJSON *o, const Bytes &raw, int depth) {
    // Hex is always added, whatever other readings fail.
    std::string h = hex(raw.data(), raw.size());
    cJSON_AddStringToObject(o, "hex", h.c_str());
    size_t n = raw.size();
    // Only the four integer widths get a uint reading, read big-endian as the encoders in mgr_wire
    // write them.
    if (n == 1 || n == 2 || n == 4 || n == 8) {
        add_uint(o, "uint", be(raw.data(), n));
    }
    if (printable_str(raw)) {
        cJSON_AddStringToObject(o, "str", (const char *)raw.data());
    }
    // Past kMaxDepth only hex, uint and str are given, which bounds recursion on deeply nested
    // bytes.
    if (depth >= kMaxDepth) {
        return;
    }
    // An empty array is shown only for the single byte 00 (count zero). Longer bytes whose varint
    // happens to read as zero are not offered an empty array.
    if (auto elements = exact_array(raw); elements && (!elements->empty() || n == 1)) {
        cJSON *a = cJSON_AddArrayToObject(o, "array");
        for (const Bytes &e : *elements) {
            cJSON *item = cJSON_CreateObject();
            add_readings(item, e, depth + 1);
            cJSON_AddItemToArray(a, item);
        }
    }
    // Values of 8 bytes or fewer are never offered as a record. parse_fields must consume every
    // byte, and an empty field list is left out.
    if (n > 8) {
        auto fields = parse_fields(raw.data(), n);
        if (fields && !fields->empty()) {
            cJSON_AddItemToObject(o, "record", fields_json(*fields, depth + 1));
        }
    }
}

cJSON *one_field(const Field &f, int depth) {
    cJSON *o = cJSON_CreateObject();
    cJSON_AddNumberToObject(o, "tag", f.tag);
    cJSON_AddNumberToObject(o, "size", (double)f.raw.size());
    add_readings(o, f.raw, depth);
    return o;
}

cJSON *fields_json(const std::vector<Field> &fields, int depth) {
    cJSON *a = cJSON_CreateArray();
    for (const Field &f : fields) {
        cJSON_AddItemToArray(a, one_field(f, depth));
    }
    return a;
}

bool fail(std::string *error, const std::string &why) {
    *error = why;
    return false;
}

std::optional<std::vector<Field>> fields_at(const cJSON *list, const FieldKind &extra,
                                            std::string *error, int depth);

// One array element: {"u64": n} | {"str": s} | {"hex": h} | {"record": [...]}.
bool element_bytes(const cJSON *e, const FieldKind &extra, Bytes *out, std::string *error,
                   int depth) {
    // The element must be an object with exactly one member; that member's key names the kind and
    // its value holds the data.
    if (!cJSON_IsObject(e) || e->child == nullptr || e->child->next != nullptr) {
        return fail(error, "an array element is an object of one kind");
    }
    const cJSON *v = e->child;
    std::string kind = v->string;
    uint64_t n = 0;
    // A u64 element always becomes 8 big-endian bytes; elements have no narrower integer kinds.
    if (kind == "u64") {
        if (!json_u64(v, &n)) {
            return fail(error, "u64 element: not a u64");
        }
        *out = u64_value(n);
    } else if (kind == "str") {
        if (!cJSON_IsString(v)) {
            return fail(error, "str element: not a string");
        }
        *out = str_value(v->valuestring);
    } else if (kind == "hex") {
        if (!cJSON_IsString(v) || !from_hex(v->valuestring, out)) {
            return fail(error, "hex element: not hex");
        }
    } else if (kind == "record") {
        // Records nest one level deeper, and fields_at enforces the depth limit.
        auto fields = fields_at(v, extra, error, depth + 1);
        if (!fields) {
            return false;
        }
        *out = record_value(*fields);
    } else {
        return fail(error, "unknown element kind " + kind);
    }
    return true;
}

bool field_bytes(const std::string &kind, const cJSON *v, const FieldKind &extra, Bytes *raw,
                 std::string *error, int depth) {
    // Each width checks that the value fits. For u16, the value 70000 gives 70000 >> 16 = 1 and is
    // rejected. u64 skips the test because a shift by 64 bits is undefined.
    static const struct {
        const char *name;
        int width;
    } widths[] = {{"u8", 1}, {"u16", 2}, {"u32", 4}, {"u64", 8}};
    for (const auto &w : widths) {
        if (kind == w.name) {
            uint64_t n = 0;
            if (!json_u64(v, &n) || (w.width < 8 && n >> (8 * w.width) != 0)) {
                return fail(error, kind + ": not a number of that width");
            }
            raw->clear();
            // Writes the value big-endian in exactly width bytes; for example, u16 258 gives 01
            // 02.
            for (int i = w.width - 1; i >= 0; i--) {
                raw->push_back((uint8_t)(n >> (8 * i)));
            }
            return true;
        }
    }
    if (kind == "str") {
        if (!cJSON_IsString(v)) {
            return fail(error, "str: not a string");
        }
        *raw = str_value(v->valuestring);
    } else if (kind == "null_str") {
        raw->clear();
    } else if (kind == "hex") {
        if (!cJSON_IsString(v) || !from_hex(v->valuestring, raw)) {
            return fail(error, "hex: not hex digits");
        }
    } else if (kind == "record") {
        auto fields = fields_at(v, extra, error, depth + 1);
        if (!fields) {
            return false;
        }
        *raw = record_value(*fields);
    } else if (kind == "array") {
        if (!cJSON_IsArray(v)) {
            return fail(error, "array: not a list");
        }
        std::vector<Bytes> elements;
        // Elements are encoded in order at the current depth; element_bytes adds a level only for
        // record elements.
        for (const cJSON *e = v->child; e != nullptr; e = e->next) {
            elements.emplace_back();
            if (!element_bytes(e, extra, &elements.back(), error, depth)) {
                return false;
            }
        }
        *raw = array(0, elements).raw;
    } else if (!extra || !extra(kind, v, raw, error)) {
        if (error->empty()) {
            *error = "unknown field kind " + kind;
        }
        return false;
    }
    return true;
}

std::optional<std::vector<Field>> fields_at(const cJSON *list, const FieldKind &extra,
                                            std::string *error, int depth) {
    // depth counts record levels; deeper input is refused rather than recursed into.
    if (depth > kMaxDepth) {
        fail(error, "fields nested too deep");
        return std::nullopt;
    }
    if (!cJSON_IsArray(list)) {
        fail(error, "fields: not a list");
        return std::nullopt;
    }
    std::vector<Field> out;
    for (const cJSON *item = list->child; item != nullptr; item = item->next) {
        const cJSON *tag = cJSON_GetObjectItemCaseSensitive(item, "tag");
        uint64_t t = 0;
        // The tag must be a whole number that fits in 32 bits, given as a JSON number or a decimal
        // string.
        if (!cJSON_IsObject(item) || !json_u64(tag, &t) || t > 0xFFFFFFFFu) {
            fail(error, "a field wants a tag");
            return std::nullopt;
        }
        const cJSON *value = nullptr;
        // Every key other than tag is taken as the kind, and more than one is refused, so
        // {"tag":1,"u8":1,"str":"a"} fails.
        for (const cJSON *k = item->child; k != nullptr; k = k->next) {
            if (strcmp(k->string, "tag") == 0) {
                continue;
            }
            if (value != nullptr) {
                fail(error, "a field has one kind");
                return std::nullopt;
            }
            value = k;
        }
        if (value == nullptr) {
            fail(error, "field " + std::to_string(t) + " has no kind");
            return std::nullopt;
        }
        Field f;
        f.tag = (uint32_t)t;
        // Each level prefixes its tag, so a bad string in field 2 inside record field 5 reports
        // "field 5: field 2: str: not a string".
        if (!field_bytes(value->string, value, extra, &f.raw, error, depth)) {
            *error = "field " + std::to_string(t) + ": " + *error;
            return std::nullopt;
        }
        out.push_back(std::move(f));
    }
    return out;
}

}  // namespace

// The conn member is left out when conn is negative.
cJSON *message_json(const Message &m, int conn) {
    cJSON *o = cJSON_CreateObject();
    cJSON_AddNumberToObject(o, "id", m.id);
    if (conn >= 0) {
        cJSON_AddNumberToObject(o, "conn", conn);
    }
    cJSON_AddBoolToObject(o, "encrypted", m.encrypted);
    cJSON_AddItemToObject(o, "fields", fields_json(m.fields, 0));
    return o;
}

cJSON *field_json(const Field &f) {
    return one_field(f, 0);
}

// Each byte becomes the Unicode code point of its value, encoded as UTF-8. Bytes below 0x80 are
// unchanged; others take two bytes, so 0xE9 becomes C3 A9.
std::string json_text(const std::string &bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (unsigned char c : bytes) {
        if (c < 0x80) {
            out += (char)c;
        } else {
            out += (char)(0xC0 | (c >> 6));
            out += (char)(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::optional<std::vector<Field>> fields_from_json(const cJSON *list, const FieldKind &extra,
                                                   std::string *error) {
    // Cleared so that field_bytes can tell whether extra wrote a message.
    error->clear();
    return fields_at(list, extra, error, 0);
}

bool json_u64(const cJSON *v, uint64_t *out) {
    if (cJSON_IsNumber(v)) {
        double d = v->valuedouble;
        // Rejects negatives, NaN (caught by the negated comparison), fractions and values above
        // 2^53.
        if (!(d >= 0) || d > kExactLimit || std::floor(d) != d) {
            return false;
        }
        *out = (uint64_t)d;
        return true;
    }
    if (cJSON_IsString(v)) {
        const char *s = v->valuestring;
        // A string must be 1 to 20 decimal digits only, so signs, spaces and hex are refused
        // before strtoull sees them.
        if (*s == '\0' || strlen(s) > 20 || strspn(s, "0123456789") != strlen(s)) {
            return false;
        }
        // Twenty digits can still exceed 2^64 - 1, for example 18446744073709551616; strtoull then
        // sets ERANGE and the value is refused.
        errno = 0;
        unsigned long long n = strtoull(s, nullptr, 10);
        if (errno != 0) {
            return false;
        }
        *out = n;
        return true;
    }
    return false;
}

bool from_hex(const std::string &hex_text, Bytes *out) {
    if (hex_text.size() % 2 != 0) {
        return false;
    }
    auto digit = [](char c) {
        return c >= '0' && c <= '9'   ? c - '0'
               : c >= 'a' && c <= 'f' ? c - 'a' + 10
               : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                      : -1;
    };
    // *out is cleared first, so after a failure it holds the bytes decoded before the bad digit.
    out->clear();
    for (size_t i = 0; i < hex_text.size(); i += 2) {
        int hi = digit(hex_text[i]), lo = digit(hex_text[i + 1]);
        if (hi < 0 || lo < 0) {
            return false;
        }
        out->push_back((uint8_t)(hi << 4 | lo));
    }
    return true;
}

}  // namespace localnet::mgr
