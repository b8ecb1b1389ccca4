// kq.win32.net.url_utility, kq.crypto.base64, kq.crypto.md5 and
// kq.crypto.aes.
#include <string>

#include "crypto/aes_prefix.h"
#include "crypto/base64.h"
#include "crypto/hex.h"
#include "crypto/md5.h"
#include "crypto/md5_file.h"
#include "crypto/url.h"
#include "script/lua_classes.h"
#include "script/lua_values.h"
#include "util/lua_text.h"

namespace kq::script {

namespace {

// hex_encode output is lowercased letter by letter, so the result is always 32 lowercase hex
// digits; a digest byte 0xAB ends up as "ab" even if hex_encode writes "AB".
std::string md5_hex(const uint8_t digest[16]) {
    std::string hex = kq::hex_encode(std::string(reinterpret_cast<const char *>(digest), 16));
    for (char &c : hex) {
        if (c >= 'A' && c <= 'F') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return hex;
}

// The two-argument url_encode overload is used only when an argument is present at index 3 and is
// a string; any other value there falls back to the one-argument form.
int url_encode(lua_State *L) {
    return guarded(L, [&](results &out) {
        std::string text = kq::lua_to_string_or_empty(L, 2);
        out.bytes(argument_count(L) >= 2 && lua_type(L, 3) == LUA_TSTRING
                      ? kq::url_encode(text, kq::lua_to_string_or_empty(L, 3))
                      : kq::url_encode(text));
    });
}

int url_decode(lua_State *L) {
    return guarded(
        L, [&](results &out) { out.bytes(kq::url_decode(kq::lua_to_string_or_empty(L, 2))); });
}

// Empty input gives nil rather than an empty string, as does a failed encode.
int base64_encode(lua_State *L) {
    return guarded(L, [&](results &out) {
        std::string bytes = kq::lua_to_string_or_empty(L, 2);
        std::string text;
        if (bytes.empty() || !kq::base64_encode(bytes, text)) {
            out.nil();
        } else {
            out.bytes(std::move(text));
        }
    });
}

// Empty text or text that fails to decode both give nil.
int base64_decode(lua_State *L) {
    return guarded(L, [&](results &out) {
        std::string text = kq::lua_to_string_or_empty(L, 2);
        std::string bytes;
        if (text.empty() || !kq::base64_decode(text, bytes)) {
            out.nil();
        } else {
            out.bytes(std::move(bytes));
        }
    });
}

// Tests one character code, read as a 32-bit integer from index 2, rather than a whole string.
int base64_is_base64(lua_State *L) {
    return guarded(
        L, [&](results &out) { out.boolean(kq::is_base64_char(static_cast<int>(to_i32(L, 2)))); });
}

// The instance must exist but its context is not used: md5_digest hashes the bytes in one pass. A
// value that is not a string, even a number, gives nil.
int md5_hash_string(lua_State *L) {
    void *instance = check_instance(L, md5_class);
    return guarded(L, [&](results &out) {
        if (instance == nullptr || lua_type(L, 2) != LUA_TSTRING) {
            out.nil();
            return;
        }
        std::string bytes = kq::lua_to_string_or_empty(L, 2);
        uint8_t digest[16];
        kq::md5_digest(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(), digest);
        out.bytes(md5_hex(digest));
    });
}

int md5_hash_file(lua_State *L) {
    void *instance = check_instance(L, md5_class);
    return guarded(L, [&](results &out) {
        std::u16string path = kq::lua_to_wstring(L, 2);
        uint8_t digest[16];
        // Nil for a missing instance, an empty path or any nonzero return from md5_file.
        if (instance == nullptr || path.empty() || kq::md5_file(path.c_str(), digest) != 0) {
            out.nil();
        } else {
            out.bytes(md5_hex(digest));
        }
    });
}

// The pointer is fetched, cleared from the object, and then deleted. The md5 methods treat a null
// instance as no object.
int md5_gc(lua_State *L) {
    auto *context = static_cast<kq::md5_context *>(check_instance(L, md5_class));
    clear_instance(L, md5_class);
    delete context;
    return 0;
}

int md5_create(lua_State *L) {
    return guarded(L, [&](results &out) {
        // The context is zero-initialised and then passed to md5_init. The deleter given with it
        // frees it as an md5_context.
        auto *context = new kq::md5_context{};
        kq::md5_init(context);
        out.object(md5_class, context,
                   [](void *instance) { delete static_cast<kq::md5_context *>(instance); });
    });
}

// The key text from index 2 and an unsigned count from index 3 go to set_key. Nothing is returned,
// and a missing instance does nothing.
int aes_set_key(lua_State *L) {
    auto *cipher = static_cast<kq::aes_cipher *>(check_instance(L, aes_class));
    return guarded(L, [&](results &) {
        if (cipher != nullptr) {
            cipher->set_key(kq::lua_to_string_or_empty(L, 2), to_u32(L, 3));
        }
    });
}

// One body serves encrypt and decrypt, chosen at compile time. The prefix argument at index 3 is
// read as an unsigned 32-bit value. The result is nil when there is no instance or the prefix call
// returns false.
template <bool Encrypt>
int aes_crypt(lua_State *L) {
    auto *cipher = static_cast<kq::aes_cipher *>(check_instance(L, aes_class));
    return guarded(L, [&](results &out) {
        std::string sealed;
        std::string in = kq::lua_to_string_or_empty(L, 2);
        size_t prefix = to_u32(L, 3);
        bool ok = cipher != nullptr &&
                  (Encrypt ? kq::aes_encrypt_with_prefix(*cipher, in, prefix, sealed)
                           : kq::aes_decrypt_with_prefix(*cipher, in, prefix, sealed));
        if (ok) {
            out.bytes(std::move(sealed));
        } else {
            out.nil();
        }
    });
}

// Same order as md5_gc: clear the stored pointer, then delete the cipher.
int aes_gc(lua_State *L) {
    auto *cipher = static_cast<kq::aes_cipher *>(check_instance(L, aes_class));
    clear_instance(L, aes_class);
    delete cipher;
    return 0;
}

int aes_create(lua_State *L) {
    return guarded(L, [&](results &out) {
        out.object(aes_class, new kq::aes_cipher(),
                   [](void *instance) { delete static_cast<kq::aes_cipher *>(instance); });
    });
}

}  // namespace

// Each table ends with an all-null entry that marks its end.
const KQLRT_METHOD url_utility_methods[] = {{"url_encode", url_encode, nullptr},
                                            {"url_decode", url_decode, nullptr},
                                            {nullptr, nullptr, nullptr}};
const KQLRT_METHOD base64_methods[] = {{"encode", base64_encode, nullptr},
                                       {"decode", base64_decode, nullptr},
                                       {"is_base64", base64_is_base64, nullptr},
                                       {nullptr, nullptr, nullptr}};
// Instance methods and __gc are in this table; the class-level create_instance sits in its own
// factory table.
const KQLRT_METHOD md5_methods[] = {{"hash_string", md5_hash_string, nullptr},
                                    {"hash_file", md5_hash_file, nullptr},
                                    {"__gc", md5_gc, nullptr},
                                    {nullptr, nullptr, nullptr}};
const KQLRT_METHOD md5_factory_methods[] = {{"create_instance", md5_create, nullptr},
                                            {nullptr, nullptr, nullptr}};
const KQLRT_METHOD aes_methods[] = {{"set_key", aes_set_key, nullptr},
                                    {"encrypt", aes_crypt<true>, nullptr},
                                    {"decrypt", aes_crypt<false>, nullptr},
                                    {"__gc", aes_gc, nullptr},
                                    {nullptr, nullptr, nullptr}};
const KQLRT_METHOD aes_factory_methods[] = {{"create_instance", aes_create, nullptr},
                                            {nullptr, nullptr, nullptr}};

}  // namespace kq::script
