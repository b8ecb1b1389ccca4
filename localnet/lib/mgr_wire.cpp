/*
 * Builds and parses the manager protocol's byte format. A field is a LEB128 tag, a 4-byte
 * big-endian length and the bytes; a body is a LEB128 message id followed by fields; a frame is a
 * 12-byte header followed by the body. Cursor reads varints and length-prefixed blocks with bounds
 * checks and is shared by parse_fields, as_array and decode_body. Encrypted bodies use AES-128-ECB
 * under a key derived from the login key, and a header checksum (MD5 folded to 16 bits) marks
 * them. decode_frame tries the body as plaintext first when the checksum is zero.
 */
#include "localnet/lib/mgr_wire.h"

#include <openssl/evp.h>

#include <cstdio>
#include <memory>

namespace localnet::mgr {

namespace {

void put_be(Bytes &out, uint64_t v, int width) {
    for (int i = width - 1; i >= 0; --i) {
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
}

uint64_t get_be(const uint8_t *p, size_t width) {
    uint64_t v = 0;
    for (size_t i = 0; i < width; ++i) {
        v = (v << 8) | p[i];
    }
    return v;
}

Field make(uint32_t tag, Bytes raw) {
    return Field{tag, std::move(raw)};
}

struct Cursor {
    const uint8_t *p;
    size_t n;
    size_t pos = 0;

    // Little-endian 7-bit groups of at most five bytes; a fifth byte with its high bit set fails.
    // For example, AC 02 gives 0x2C + 2*128 = 300.
    bool varint(uint32_t &v) {
        v = 0;
        for (int i = 0; i < 5; ++i) {
            if (pos >= n) {
                return false;
            }
            uint8_t b = p[pos++];
            v |= static_cast<uint32_t>(b & 0x7F) << (7 * i);
            if (!(b & 0x80)) {
                return true;
            }
        }
        return false;
    }
    // The checks subtract from n rather than add to pos, so a length near 2^32 cannot wrap around.
    bool sized(Bytes &out) {
        if (n - pos < 4) {
            return false;
        }
        uint64_t size = get_be(p + pos, 4);
        if (n - pos - 4 < size) {
            return false;
        }
        out.assign(p + pos + 4, p + pos + 4 + size);
        pos += 4 + size;
        return true;
    }
};

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

}  // namespace

// With repeated tags the last one wins, because the loop keeps going after a match.
const Field *Message::find(uint32_t tag) const {
    const Field *found = nullptr;
    for (const Field &f : fields) {
        if (f.tag == tag) {
            found = &f;
        }
    }
    return found;
}

std::vector<uint32_t> Message::tags() const {
    std::vector<uint32_t> t;
    for (const Field &f : fields) {
        t.push_back(f.tag);
    }
    return t;
}

Field u8(uint32_t tag, uint8_t v) {
    return make(tag, Bytes{v});
}
Field u16(uint32_t tag, uint16_t v) {
    Bytes b;
    put_be(b, v, 2);
    return make(tag, b);
}
Field u32(uint32_t tag, uint32_t v) {
    Bytes b;
    put_be(b, v, 4);
    return make(tag, b);
}
Field u64(uint32_t tag, uint64_t v) {
    return make(tag, u64_value(v));
}
Field str(uint32_t tag, const std::string &s) {
    return make(tag, str_value(s));
}
Field null_str(uint32_t tag) {
    return make(tag, Bytes{});
}
Field bytes(uint32_t tag, const Bytes &b) {
    return make(tag, b);
}
Field record(uint32_t tag, const std::vector<Field> &fields) {
    return make(tag, record_value(fields));
}

// Array encoding is a varint count, then each element as a 4-byte length followed by its bytes.
Field array(uint32_t tag, const std::vector<Bytes> &elements) {
    Bytes b;
    put_varint(b, static_cast<uint32_t>(elements.size()));
    for (const Bytes &e : elements) {
        put_be(b, e.size(), 4);
        b.insert(b.end(), e.begin(), e.end());
    }
    return make(tag, b);
}

Bytes u64_value(uint64_t v) {
    Bytes b;
    put_be(b, v, 8);
    return b;
}

// Strings carry a trailing NUL, which as_str removes again.
Bytes str_value(const std::string &s) {
    Bytes b(s.begin(), s.end());
    b.push_back(0);
    return b;
}

Bytes record_value(const std::vector<Field> &fields) {
    return encode_fields(fields);
}

std::optional<uint64_t> as_uint(const Field &f) {
    size_t n = f.raw.size();
    if (n != 1 && n != 2 && n != 4 && n != 8) {
        return std::nullopt;
    }
    return get_be(f.raw.data(), n);
}

// Only the final NUL is removed; a NUL earlier in the bytes stays in the string.
std::optional<std::string> as_str(const Field &f) {
    if (f.raw.empty() || f.raw.back() != 0) {
        return std::nullopt;
    }
    return std::string(f.raw.begin(), f.raw.end() - 1);
}

std::optional<std::vector<Field>> as_record(const Field &f) {
    return parse_fields(f.raw.data(), f.raw.size());
}

std::optional<std::vector<Bytes>> as_array(const Field &f) {
    Cursor c{f.raw.data(), f.raw.size()};
    uint32_t count = 0;
    // The count is capped at the remaining bytes over four before out(count) allocates. Bytes
    // after the last element are ignored.
    if (!c.varint(count) || count > (c.n - c.pos) / 4) {
        return std::nullopt;
    }
    std::vector<Bytes> out(count);
    for (Bytes &e : out) {
        if (!c.sized(e)) {
            return std::nullopt;
        }
    }
    return out;
}

// Empty input gives an empty list rather than nullopt, and any truncated field fails the whole
// parse.
std::optional<std::vector<Field>> parse_fields(const uint8_t *p, size_t n) {
    Cursor c{p, n};
    std::vector<Field> fields;
    while (c.pos < n) {
        Field f;
        if (!c.varint(f.tag) || !c.sized(f.raw)) {
            return std::nullopt;
        }
        fields.push_back(std::move(f));
    }
    return fields;
}

void put_varint(Bytes &out, uint32_t v) {
    // For example, 300 is written as AC 02: low 7 bits first, with the high bit marking that more
    // groups follow.
    while (v >= 0x80) {
        out.push_back(static_cast<uint8_t>(v | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<uint8_t>(v));
}

Bytes encode_fields(const std::vector<Field> &fields) {
    Bytes b;
    for (const Field &f : fields) {
        put_varint(b, f.tag);
        put_be(b, f.raw.size(), 4);
        b.insert(b.end(), f.raw.begin(), f.raw.end());
    }
    return b;
}

Bytes encode_body(uint32_t id, const std::vector<Field> &fields) {
    Bytes b;
    put_varint(b, id);
    Bytes rest = encode_fields(fields);
    b.insert(b.end(), rest.begin(), rest.end());
    return b;
}

std::optional<Message> decode_body(const uint8_t *p, size_t n) {
    Cursor c{p, n};
    Message m;
    if (!c.varint(m.id)) {
        return std::nullopt;
    }
    auto fields = parse_fields(p + c.pos, n - c.pos);
    if (!fields) {
        return std::nullopt;
    }
    m.fields = std::move(*fields);
    return m;
}

// The login key fills bytes 0 to 7 little-endian, and bytes 8 to 15 stay zero.
Bytes key_of(uint64_t login_key) {
    Bytes k(16, 0);
    for (int i = 0; i < 8; ++i) {
        k[i] = static_cast<uint8_t>(login_key >> (8 * i));
    }
    return k;
}

Bytes encrypt(uint64_t login_key, const Bytes &plain) {
    Bytes key = key_of(login_key);
    CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    // EVP pads by default, adding up to one 16-byte block, so the buffer is sized as plain plus
    // 16. An empty result means failure.
    Bytes out(plain.size() + 16);
    int n1 = 0, n2 = 0;
    if (!ctx ||
        EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, key.data(), nullptr) != 1 ||
        EVP_EncryptUpdate(ctx.get(), out.data(), &n1, plain.data(),
                          static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), out.data() + n1, &n2) != 1) {
        return {};
    }
    out.resize(static_cast<size_t>(n1 + n2));
    return out;
}

std::optional<Bytes> decrypt(uint64_t login_key, const uint8_t *p, size_t n) {
    // Padded ciphertext is a non-empty multiple of 16 bytes, so anything else is refused before
    // OpenSSL is called.
    if (n == 0 || n % 16 != 0) {
        return std::nullopt;
    }
    Bytes key = key_of(login_key);
    CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    Bytes out(n + 16);
    int n1 = 0, n2 = 0;
    if (!ctx ||
        EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, key.data(), nullptr) != 1 ||
        EVP_DecryptUpdate(ctx.get(), out.data(), &n1, p, static_cast<int>(n)) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), out.data() + n1, &n2) != 1) {
        return std::nullopt;
    }
    out.resize(static_cast<size_t>(n1 + n2));
    return out;
}

// The 16-byte MD5 digest is XOR-folded as eight little-endian 16-bit words; 0 is returned if
// hashing fails.
uint16_t checksum(const uint8_t *p, size_t n) {
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(p, n, digest, &len, EVP_md5(), nullptr) != 1 || len != 16) {
        return 0;
    }
    uint16_t x = 0;
    for (int i = 0; i < 16; i += 2) {
        x ^= static_cast<uint16_t>(digest[i] | digest[i + 1] << 8);
    }
    return x;
}

// Header layout: 4-byte big-endian body length, the marker 0xCA, five zero bytes and a 2-byte
// checksum at offset 10, followed by the body.
Bytes frame_of_body(const Bytes &body, uint16_t sum) {
    Bytes f;
    put_be(f, body.size(), 4);
    f.push_back(0xCA);
    f.insert(f.end(), 5, 0);
    put_be(f, sum, 2);
    f.insert(f.end(), body.begin(), body.end());
    return f;
}

Bytes frame_plain(uint32_t id, const std::vector<Field> &fields) {
    return frame_of_body(encode_body(id, fields), 0);
}

Bytes frame_encrypted(uint32_t id, const std::vector<Field> &fields, uint64_t login_key) {
    Bytes body = encrypt(login_key, encode_body(id, fields));
    // The checksum covers the ciphertext, so decode_frame can check it before decrypting.
    return frame_of_body(body, checksum(body.data(), body.size()));
}

std::optional<uint32_t> header_body_length(const uint8_t *header) {
    // Only the marker and the MAX_BODY bound are checked; the other header bytes are not read
    // here.
    if (header[4] != 0xCA) {
        return std::nullopt;
    }
    uint64_t n = get_be(header, 4);
    if (n > MAX_BODY) {
        return std::nullopt;
    }
    return static_cast<uint32_t>(n);
}

std::optional<Message> decode_frame(const Bytes &frame, uint64_t login_key) {
    if (frame.size() < HEADER_SIZE) {
        return std::nullopt;
    }
    auto n = header_body_length(frame.data());
    // Bytes after the announced body are ignored.
    if (!n || frame.size() - HEADER_SIZE < *n) {
        return std::nullopt;
    }
    const uint8_t *body = frame.data() + HEADER_SIZE;
    uint16_t sum = static_cast<uint16_t>(get_be(frame.data() + 10, 2));
    // A zero checksum first tries the body as plaintext. If that does not parse, the encrypted
    // path still runs, but it passes only if the body's own checksum is also zero.
    if (sum == 0) {
        auto m = decode_body(body, *n);
        if (m) {
            return m;
        }
    }
    // A login_key of 0 means no key is available, so every frame that needs decrypting is refused.
    if (login_key == 0 || checksum(body, *n) != sum) {
        return std::nullopt;
    }
    auto plain = decrypt(login_key, body, *n);
    if (!plain) {
        return std::nullopt;
    }
    auto m = decode_body(plain->data(), plain->size());
    if (m) {
        m->encrypted = true;
    }
    return m;
}

// Two lowercase digits per byte, high nibble first.
std::string hex(const uint8_t *p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s.push_back(digits[p[i] >> 4]);
        s.push_back(digits[p[i] & 15]);
    }
    return s;
}

std::string describe(const Message &m) {
    // For example, plain message 28 with field 2 = 00 50 gives "id=28 plain 2:2:0050".
    std::string s = "id=" + std::to_string(m.id) + (m.encrypted ? " encrypted" : " plain");
    for (const Field &f : m.fields) {
        s += " " + std::to_string(f.tag) + ":" + std::to_string(f.raw.size()) + ":" +
             hex(f.raw.data(), f.raw.size());
    }
    return s;
}

}  // namespace localnet::mgr
