/*
 * Keeps Lua errors from skipping C++ destructors: a method's C++ work records its return values in
 * a results object, and they are pushed onto the Lua stack only after that work has finished. The
 * pushes run inside a protected call. prepare_results stores run_push in the registry under the
 * address of g_runner_key, and push_results fetches it and calls it with the results object as
 * light userdata. Helpers here also fetch a method's instance from argument 1 and convert Lua
 * numbers to and from fixed-width integers.
 */
#include "script/lua_values.h"

#include <cmath>

#include "kqui.h"
#include "util/utf.h"

namespace kq::script {

// The userdata block holds a pointer to the instance, and clear_instance may already have set it
// to null, so a null result means the object is gone.
void *check_instance(lua_State *L, const char *class_name) {
    auto *block = static_cast<void **>(luaL_checkudata(L, 1, class_name));
    return block != nullptr ? *block : nullptr;
}

void clear_instance(lua_State *L, const char *class_name) {
    auto *block = static_cast<void **>(luaL_checkudata(L, 1, class_name));
    if (block != nullptr) {
        *block = nullptr;
    }
}

// Values are truncated and then wrapped, so -1 gives 4294967295 and 4294967297.5 gives 1.
uint32_t to_u32(lua_State *L, int index) {
    double value = lua_tonumber(L, index);
    if (!std::isfinite(value)) {
        return 0;
    }
    double reduced = std::fmod(std::trunc(value), 4294967296.0);
    if (reduced < 0) {
        reduced += 4294967296.0;
    }
    return static_cast<uint32_t>(reduced);
}

uint64_t to_u64(lua_State *L, int index) {
    double value = lua_tonumber(L, index);
    // This also catches NaN, since every comparison with NaN is false.
    if (!(value > 0)) {
        return 0;
    }
    // The literal rounds to 2^64 as a double, so anything this large saturates instead of
    // overflowing the cast; smaller values are truncated, so 2.9 gives 2.
    if (value >= 18446744073709551615.0) {
        return UINT64_MAX;
    }
    return static_cast<uint64_t>(value);
}

void push_u32(lua_State *L, uint32_t value) {
    lua_pushnumber(L, static_cast<lua_Number>(value));
}

// A double holds integers exactly only up to 2^53, so larger values reach the script rounded.
void push_u64(lua_State *L, uint64_t value) {
    lua_pushnumber(L, static_cast<lua_Number>(value));
}

void push_bytes(lua_State *L, const std::string &bytes) {
    lua_pushlstring(L, bytes.data(), bytes.size());
}

// push_all nulls each instance it hands over, so only instances that never reached the script are
// discarded here.
results::~results() {
    for (value &v : values_) {
        if (v.type == kind::object && v.instance != nullptr && v.discard != nullptr) {
            v.discard(v.instance);
        }
    }
}

void results::boolean(bool b) {
    value v{kind::boolean};
    // Booleans share the number field; push_all turns any nonzero value back into true.
    v.number = b ? 1 : 0;
    values_.push_back(std::move(v));
}

void results::number(double n) {
    value v{kind::number};
    v.number = n;
    values_.push_back(std::move(v));
}

void results::integer(int64_t n) {
    number(static_cast<double>(n));
}

void results::bytes(std::string b) {
    value v{kind::bytes};
    v.bytes = std::move(b);
    values_.push_back(std::move(v));
}

void results::text(std::u16string_view t) {
    bytes(kq::utf16_to_utf8(t));
}

void results::object(const char *class_name, void *instance, void (*discard)(void *)) {
    value v{kind::object};
    v.class_name = class_name;
    v.instance = instance;
    v.discard = discard;
    values_.push_back(std::move(v));
}

void results::only_nil() {
    // Swapping the gathered values into a local results lets its destructor discard their
    // instances, leaving values_ empty before the nil.
    results dropped;
    dropped.values_.swap(values_);
    nil();
}

int results::push_all(lua_State *L) {
    // Room for every value first: growing the stack may raise too.
    luaL_checkstack(L, static_cast<int>(values_.size()), "too many results");
    for (value &v : values_) {
        switch (v.type) {
            case kind::nil:
                lua_pushnil(L);
                break;
            case kind::boolean:
                lua_pushboolean(L, v.number != 0);
                break;
            case kind::number:
                lua_pushnumber(L, v.number);
                break;
            case kind::bytes:
                lua_pushlstring(L, v.bytes.data(), v.bytes.size());
                break;
            case kind::object:
                // A raise inside the push sets no metatable, so no __gc will
                // free the instance: it stays ours until the push returns.
                if (KQLRT_PushKQObject(L, v.class_name, v.instance) != 0) {
                    v.discard(v.instance);
                }
                // Whether the script now owns the instance or it was just discarded, this
                // destructor must not free it again.
                v.instance = nullptr;
                break;
        }
    }
    return static_cast<int>(values_.size());
}

namespace {

// The runner's key in the registry.
char g_runner_key;

int run_push(lua_State *L) {
    auto *out = static_cast<results *>(lua_touserdata(L, 1));
    // Drops the light userdata argument so that the stack holds only the values pushed by
    // push_all, whose count becomes the call's result count.
    lua_pop(L, 1);
    return out->push_all(L);
}

}  // namespace

void prepare_results(lua_State *L) {
    lua_pushlightuserdata(L, &g_runner_key);
    lua_rawget(L, LUA_REGISTRYINDEX);
    // The runner is registered once per state; later calls find it and only pop their probe.
    const bool made = lua_type(L, -1) == LUA_TFUNCTION;
    lua_pop(L, 1);
    if (!made) {
        lua_pushlightuserdata(L, &g_runner_key);
        lua_pushcfunction(L, run_push);
        lua_rawset(L, LUA_REGISTRYINDEX);
    }
}

int push_results(lua_State *L, results *out) {
    lua_pushlightuserdata(L, &g_runner_key);
    lua_rawget(L, LUA_REGISTRYINDEX);
    lua_pushlightuserdata(L, out);
    // With LUA_MULTRET, every pushed value stays on the caller's stack on success; on failure the
    // error object is on top, for guarded to raise.
    return lua_pcall(L, 1, LUA_MULTRET, 0);
}

}  // namespace kq::script
