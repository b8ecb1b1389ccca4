#pragma once

#include <lua.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kq::script {

// Arguments after the object (argument 1).
inline int argument_count(lua_State *L) {
    int top = lua_gettop(L);
    return top > 1 ? top - 1 : 0;
}

// The instance a class method was called on: luaL_checkudata raises the Lua
// error for a wrong object, so it must be the method's first action. Null
// when the object was already collected.
void *check_instance(lua_State *L, const char *class_name);
// After __gc: later calls on a resurrected object find nothing.
void clear_instance(lua_State *L, const char *class_name);

// Numbers reduced to 32 bits modulo 2^32 (NaN and infinities give 0).
uint32_t to_u32(lua_State *L, int index);
inline int32_t to_i32(lua_State *L, int index) {
    return static_cast<int32_t>(to_u32(L, index));
}
// Non-negative numbers, saturating; anything else gives 0.
uint64_t to_u64(lua_State *L, int index);
void push_u32(lua_State *L, uint32_t value);
void push_u64(lua_State *L, uint64_t value);
void push_bytes(lua_State *L, const std::string &bytes);

// A method's results, gathered while its C++ work runs and pushed after it.
// A Lua error unwinds with longjmp and runs no destructor, and under the
// engine's memory cap any push may raise: so nothing is pushed while a C++
// object lives. The pushes run in a protected call; its error is raised
// again once the work's objects are gone.
class results {
  public:
    results() = default;
    results(const results &) = delete;
    results &operator=(const results &) = delete;
    // Instances never handed to the script are discarded.
    ~results();

    void nil() { values_.emplace_back(kind::nil); }
    void boolean(bool b);
    void number(double n);
    void integer(int64_t n);
    void u32(uint32_t n) { number(static_cast<double>(n)); }
    void u64(uint64_t n) { number(static_cast<double>(n)); }
    void bytes(std::string b);
    void text(std::u16string_view t);  // as UTF-8
    // An instance of a registered class; discard frees it when it does not
    // reach the script.
    void object(const char *class_name, void *instance, void (*discard)(void *));
    // Drops what was gathered (discarding instances) and gives one nil.
    void only_nil();

    // Pushes every value; runs inside the protected call.
    int push_all(lua_State *L);

  private:
    enum class kind { nil, boolean, number, bytes, object };
    struct value {
        explicit value(kind k) : type(k) {}
        kind type;
        double number = 0;
        std::string bytes;
        const char *class_name = nullptr;
        void *instance = nullptr;
        void (*discard)(void *) = nullptr;
    };
    std::vector<value> values_;
};

// Makes sure the state's registry holds the runner push_results calls.
// Making it allocates, so this runs before any C++ object of the method
// exists; the stack is left as it was.
void prepare_results(lua_State *L);
// Pushes out's values through a protected call of the runner; 0, or the
// status of the failed call with its error on top.
int push_results(lua_State *L, results *out);

// Runs body(results &) and pushes what it gathered; a C++ exception gives
// nil for the script. body may read the stack with calls that never raise
// (lua_type, lua_tonumber, lua_toboolean, lua_next, lua_tolstring on
// strings); Lua calls that allocate must come before its first result.
template <class Body>
int guarded(lua_State *L, Body body) {
    prepare_results(L);
    int base;
    int status;
    {
        results out;
        try {
            body(out);
        } catch (...) {
            out.only_nil();
        }
        base = lua_gettop(L);
        status = push_results(L, &out);
    }
    if (status != 0) {
        lua_error(L);  // the call's error, with nothing of ours left alive
    }
    return lua_gettop(L) - base;
}

}  // namespace kq::script
