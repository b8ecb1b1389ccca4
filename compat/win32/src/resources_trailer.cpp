// The resource trailer: blobs, a directory of fixed entries and a name pool,
// then a footer {magic, version, count, trailer start, directory offset,
// directory size, CRC-32 of the directory}. All little-endian.
#include <zlib.h>

#include <cstring>

#include "resources_internal.h"
#include "kqwin32/text.h"

namespace compat {

namespace {

// The footer starts with these eight bytes; without them the file has no trailer.
constexpr char kMagic[8] = {'K', 'Q', 'R', 'E', 'S', 'T', 'B', 'L'};
// Only version 1 is accepted.
constexpr uint32_t kVersion = 1;
// Flag bits in each entry's first word. Any other bit set makes the whole trailer invalid.
constexpr uint16_t kTypeNamed = 0x1;
constexpr uint16_t kNameNamed = 0x2;
// Each blob and the directory start at a multiple of 8 bytes, counted from the start of the file.
constexpr uint64_t kAlign = 8;

// These helpers assemble and emit values byte by byte, so they are little-endian whatever the
// host's byte order or alignment.
uint16_t get16(const uint8_t *p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
uint32_t get32(const uint8_t *p) {
    return static_cast<uint32_t>(get16(p)) | (static_cast<uint32_t>(get16(p + 2)) << 16);
}
uint64_t get64(const uint8_t *p) {
    return static_cast<uint64_t>(get32(p)) | (static_cast<uint64_t>(get32(p + 4)) << 32);
}
void put16(std::string &out, uint16_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8));
}
void put32(std::string &out, uint32_t v) {
    put16(out, static_cast<uint16_t>(v));
    put16(out, static_cast<uint16_t>(v >> 16));
}
void put64(std::string &out, uint64_t v) {
    put32(out, static_cast<uint32_t>(v));
    put32(out, static_cast<uint32_t>(v >> 32));
}

uint32_t crc_of(const uint8_t *data, size_t size) {
    // Seeds the running CRC the way zlib requires, so the result is the standard CRC-32.
    uLong crc = crc32(0L, Z_NULL, 0);
    // zlib takes 32-bit lengths; directories are far smaller.
    return static_cast<uint32_t>(crc32(crc, data, static_cast<uInt>(size)));
}

// A key from its directory fields; false when they are inconsistent.
bool read_key(bool named, uint32_t value, uint16_t units, const uint8_t *pool, size_t pool_units,
              ResourceKey &key) {
    // An integer key stores its id in value and must have units 0. A named key stores a starting
    // unit index into the pool in value and its length in units. For example, value 4 and units 3
    // read pool units 4 to 6, which fails when the pool holds 6 units. The checks use subtraction
    // so they cannot overflow.
    if (!named) {
        if (value > 0xFFFF || units != 0) {
            return false;
        }
        key.id = static_cast<WORD>(value);
        return true;
    }
    if (units == 0 || units > kMaxResourceNameUnits || value > pool_units ||
        units > pool_units - value) {
        return false;
    }
    key.is_name = true;
    key.name.resize(units);
    for (size_t i = 0; i < units; ++i) {
        key.name[i] = static_cast<char16_t>(get16(pool + 2 * (value + i)));
        // A NUL inside a name is refused, the same as in from_text.
        if (key.name[i] == 0) {
            return false;
        }
    }
    return true;
}

}  // namespace

// An integer argument becomes an id, and 0 is refused. A string is read for at most
// kMaxResourceNameUnits+1 units, so an over-long name reaches from_text as too long instead of
// being read in full.
std::optional<ResourceKey> ResourceKey::from_argument(LPCWSTR arg) {
    if (IS_INTRESOURCE(arg)) {
        auto id = static_cast<WORD>(reinterpret_cast<uintptr_t>(arg));
        if (id == 0) {
            return std::nullopt;
        }
        ResourceKey key;
        key.id = id;
        return key;
    }
    size_t n = u16nlen(arg, kMaxResourceNameUnits + 1);
    return from_text(std::u16string_view(arg, n));
}

// "#123" and "123" both become id 123. At most five digits count as numeric, so "#70000" is
// refused for exceeding 0xFFFF, "#0" is refused, "#abc" is refused, and "123456" and "abc" become
// names.
std::optional<ResourceKey> ResourceKey::from_text(std::u16string_view text) {
    ResourceKey key;
    std::u16string_view digits = text;
    bool hash = !text.empty() && text[0] == u'#';
    if (hash) {
        digits.remove_prefix(1);
    }
    bool numeric = !digits.empty() && digits.size() <= 5;
    uint32_t value = 0;
    for (char16_t c : digits) {
        if (c < u'0' || c > u'9') {
            numeric = false;
            break;
        }
        value = value * 10 + (c - u'0');
    }
    if (numeric) {
        if (value == 0 || value > 0xFFFF) {
            return std::nullopt;
        }
        key.id = static_cast<WORD>(value);
        return key;
    }
    if (hash || text.empty() || text.size() > kMaxResourceNameUnits ||
        text.find(u'\0') != std::u16string_view::npos) {
        return std::nullopt;
    }
    key.is_name = true;
    key.name = text;
    return key;
}

// Ids compare exactly and names without case; an id never matches a name.
bool ResourceKey::matches(const ResourceKey &other) const {
    if (is_name != other.is_name) {
        return false;
    }
    return is_name ? equal_without_case(name, other.name) : id == other.id;
}

std::optional<ResourceTrailer> parse_resource_trailer(const uint8_t *file, size_t size) {
    if (file == nullptr || size < kResourceFooterSize) {
        return std::nullopt;
    }
    const uint8_t *footer = file + size - kResourceFooterSize;
    if (std::memcmp(footer, kMagic, sizeof kMagic) != 0 || get32(footer + 8) != kVersion) {
        return std::nullopt;
    }
    const uint32_t count = get32(footer + 12);
    const uint64_t start = get64(footer + 16);
    const uint64_t dir_offset = get64(footer + 24);
    const uint32_t dir_size = get32(footer + 32);
    const uint32_t crc = get32(footer + 36);
    const uint64_t body = size - kResourceFooterSize;
    // The directory must end exactly where the footer begins, the blob area must start at or
    // before it, and it must hold count fixed entries followed by whole 16-bit pool units. The
    // product is widened to 64 bits so a huge count cannot wrap.
    if (count > kMaxResourceEntries || dir_offset > body || dir_size != body - dir_offset ||
        start > dir_offset || dir_size < uint64_t{count} * kResourceEntrySize ||
        (dir_size - count * kResourceEntrySize) % 2 != 0) {
        return std::nullopt;
    }
    const uint8_t *dir = file + dir_offset;
    // Only the directory and its pool are checksummed; blob bytes are not.
    if (crc_of(dir, dir_size) != crc) {
        return std::nullopt;
    }
    const uint8_t *pool = dir + count * kResourceEntrySize;
    const size_t pool_units = (dir_size - count * kResourceEntrySize) / 2;
    ResourceTrailer trailer;
    trailer.start = start;
    trailer.entries.reserve(count);
    // Entry layout: flags at 0, language at 2, type value at 4, name value at 8, type units at 12,
    // name units at 14, offset at 16, size at 24, and a word at 28 that must be 0. One bad entry
    // rejects the whole trailer.
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t *e = dir + i * kResourceEntrySize;
        const uint16_t flags = get16(e);
        ResourceEntry entry;
        entry.language = get16(e + 2);
        entry.offset = get64(e + 16);
        entry.size = get32(e + 24);
        if ((flags & ~(kTypeNamed | kNameNamed)) != 0 || get32(e + 28) != 0 ||
            !read_key(flags & kTypeNamed, get32(e + 4), get16(e + 12), pool, pool_units,
                      entry.type) ||
            !read_key(flags & kNameNamed, get32(e + 8), get16(e + 14), pool, pool_units,
                      entry.name) ||
            entry.offset < start || entry.offset > dir_offset ||
            entry.size > dir_offset - entry.offset) {
            return std::nullopt;
        }
        trailer.entries.push_back(std::move(entry));
    }
    return trailer;
}

// Returns the bytes to append after a base file of base_size bytes; every offset is absolute from
// the start of that file. With base_size 13, three zero bytes come first and the first blob starts
// at 16. The footer's start field is base_size, so entries cannot point into the base.
std::string build_resource_trailer(uint64_t base_size, const std::vector<ResourceBlob> &blobs) {
    std::string out;  // what follows the base
    auto pad = [&]() {
        while ((base_size + out.size()) % kAlign != 0) {
            out.push_back('\0');
        }
    };
    std::vector<uint64_t> offsets;
    for (const auto &blob : blobs) {
        pad();
        offsets.push_back(base_size + out.size());
        out += blob.bytes;
    }
    pad();
    const uint64_t dir_offset = base_size + out.size();
    std::string dir;
    std::u16string pool;
    // Each named key is appended to the pool again; identical names are not shared.
    auto key_fields = [&pool](const ResourceKey &key, uint32_t &value, uint16_t &units) {
        if (key.is_name) {
            value = static_cast<uint32_t>(pool.size());
            units = static_cast<uint16_t>(key.name.size());
            pool += key.name;
        } else {
            value = key.id;
            units = 0;
        }
    };
    for (size_t i = 0; i < blobs.size(); ++i) {
        const auto &blob = blobs[i];
        uint32_t type_value, name_value;
        uint16_t type_units, name_units;
        key_fields(blob.type, type_value, type_units);
        key_fields(blob.name, name_value, name_units);
        put16(dir, static_cast<uint16_t>((blob.type.is_name ? kTypeNamed : 0) |
                                         (blob.name.is_name ? kNameNamed : 0)));
        put16(dir, blob.language);
        put32(dir, type_value);
        put32(dir, name_value);
        put16(dir, type_units);
        put16(dir, name_units);
        put64(dir, offsets[i]);
        put32(dir, static_cast<uint32_t>(blob.bytes.size()));
        put32(dir, 0);
    }
    // The pool is written into dir, so dir_size and the CRC cover it, as parse_resource_trailer
    // expects.
    for (char16_t c : pool) {
        put16(dir, c);
    }
    out += dir;
    out.append(kMagic, sizeof kMagic);
    put32(out, kVersion);
    put32(out, static_cast<uint32_t>(blobs.size()));
    put64(out, base_size);
    put64(out, dir_offset);
    put32(out, static_cast<uint32_t>(dir.size()));
    put32(out, crc_of(reinterpret_cast<const uint8_t *>(dir.data()), dir.size()));
    return out;
}

// VS_VERSIONINFO with the fixed record and no children.
std::string version_resource(const WORD file_version[4], const WORD product_version[4]) {
    // The header is the length, the value length, type 0 and the key with its NUL: 6+30+2 = 38
    // bytes, padded to 40. Versions are packed high word first, so {1,2,3,4} gives 0x00010002 and
    // 0x00030004.
    const std::u16string key = u"VS_VERSION_INFO";
    std::string out;
    put16(out, 0);  // length, patched below
    put16(out, sizeof(VS_FIXEDFILEINFO));
    put16(out, 0);  // binary value
    for (char16_t c : key) {
        put16(out, c);
    }
    put16(out, 0);
    while (out.size() % 4 != 0) {
        out.push_back('\0');
    }
    auto ms = [](const WORD v[4]) { return (uint32_t{v[0]} << 16) | v[1]; };
    auto ls = [](const WORD v[4]) { return (uint32_t{v[2]} << 16) | v[3]; };
    put32(out, VS_FFI_SIGNATURE);
    put32(out, 0x00010000);  // structure version 1.0
    put32(out, ms(file_version));
    put32(out, ls(file_version));
    put32(out, ms(product_version));
    put32(out, ls(product_version));
    put32(out, 0x3F);        // flags mask
    put32(out, 0);           // flags
    put32(out, 0x00040004);  // NT, 32-bit Windows
    put32(out, 1);           // an application
    put32(out, 0);
    put32(out, 0);
    put32(out, 0);
    // Patched last, once the total is known, as a little-endian word.
    out[0] = static_cast<char>(out.size() & 0xFF);
    out[1] = static_cast<char>(out.size() >> 8);
    return out;
}

const VS_FIXEDFILEINFO *find_fixed_file_info(const uint8_t *block, size_t size) {
    constexpr size_t kKeyUnits = 16;  // "VS_VERSION_INFO" and its NUL
    // (6+32+3)/4*4 = 40, the same value offset the builder produces.
    constexpr size_t kValueOffset = (6 + 2 * kKeyUnits + 3) / 4 * 4;
    if (block == nullptr || size < kValueOffset + sizeof(VS_FIXEDFILEINFO)) {
        return nullptr;
    }
    // The block's declared length must fit the given size and hold the fixed record, the value
    // length must equal that record's size, and the type must be 0. The key must match including
    // its NUL, followed by the signature. The result points into block; nothing is copied.
    const size_t length = get16(block);
    if (length > size || length < kValueOffset + sizeof(VS_FIXEDFILEINFO) ||
        get16(block + 2) != sizeof(VS_FIXEDFILEINFO) || get16(block + 4) != 0) {
        return nullptr;
    }
    const char16_t key[] = u"VS_VERSION_INFO";
    for (size_t i = 0; i < kKeyUnits; ++i) {
        if (get16(block + 6 + 2 * i) != key[i]) {
            return nullptr;
        }
    }
    if (get32(block + kValueOffset) != VS_FFI_SIGNATURE) {
        return nullptr;
    }
    return reinterpret_cast<const VS_FIXEDFILEINFO *>(block + kValueOffset);
}

// A block is 16 length-prefixed UTF-16 strings walked in order. With lengths 2, 0 and 5, index 2
// sits at offset 10 with 5 units: 0+2+4 = 6, then 6+2 = 8, then 8+2 = 10. The bounds checks are
// written as subtractions from size so they cannot wrap.
bool locate_block_string(const uint8_t *block, size_t size, unsigned index, size_t &offset,
                         size_t &units) {
    size_t at = 0;
    for (unsigned i = 0; i < 16; ++i) {
        if (size - at < 2) {
            return false;
        }
        size_t n = get16(block + at);
        if (n > (size - at - 2) / 2) {
            return false;
        }
        if (i == index) {
            offset = at + 2;
            units = n;
            return true;
        }
        at += 2 + 2 * n;
    }
    return false;
}

// Always returns 16 strings. It stops at the first malformed one and leaves the rest empty.
std::vector<std::u16string> parse_string_block(std::string_view bytes) {
    std::vector<std::u16string> strings(16);
    const auto *block = reinterpret_cast<const uint8_t *>(bytes.data());
    for (unsigned i = 0; i < 16; ++i) {
        size_t offset, units;
        if (!locate_block_string(block, bytes.size(), i, offset, units)) {
            break;
        }
        for (size_t k = 0; k < units; ++k) {
            strings[i].push_back(static_cast<char16_t>(get16(block + offset + 2 * k)));
        }
    }
    return strings;
}

// Missing strings are written as empty, and any string longer than 0xFFFF units is cut to that
// length.
std::string build_string_block(const std::vector<std::u16string> &strings) {
    std::string out;
    for (size_t i = 0; i < 16; ++i) {
        std::u16string_view s = i < strings.size() ? strings[i] : std::u16string_view();
        size_t n = std::min(s.size(), size_t{0xFFFF});
        put16(out, static_cast<uint16_t>(n));
        for (size_t k = 0; k < n; ++k) {
            put16(out, s[k]);
        }
    }
    return out;
}

}  // namespace compat
