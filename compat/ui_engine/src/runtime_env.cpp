// Environments and runtimes: reference-counted shells around the one Lua
// state. Shells live for the whole process, so a release on a stale handle
// is only logged; nothing here ever aborts.
#include <algorithm>

#include "engine.h"
#include "kqwin32/machine.h"
#include "kqwin32/windowing.h"

namespace kqui {

// Every function in these files reaches the shared engine state through this accessor. The
// function-local static is built on the first call, so its use does not depend on the order in
// which files are initialised.
Engine &engine() {
    static Engine *e = new Engine();  // never destroyed: late calls at exit stay safe
    return *e;
}

// Before loader_init has run (loader false), every thread counts as the engine thread. Afterwards,
// only the thread that called loader_init does.
bool on_engine_thread() {
    Engine &e = engine();
    return !e.loader || e.loader_thread == compat::current_thread_id();
}

bool host_open() {
    return engine().L != nullptr;
}

namespace {

bool env_usable(const KQLRT_ENV *env) {
    return env != nullptr && !env->ended;
}

// Shells are held by unique_ptr, so a handle keeps its address when the vector grows. reset_engine
// only marks shells ended and does not free them, so old handles stay comparable in is_shell.
KQLRT_ENV *new_env() {
    Engine &e = engine();
    e.env_shells.push_back(std::make_unique<KQLRT_ENV>());
    return e.env_shells.back().get();
}

// Links the runtime and env both ways. Callers create one only when env->runtime is null, so an
// env never gets a second live runtime from these paths.
KQLRT_RUNTIME *new_runtime(KQLRT_ENV *env) {
    Engine &e = engine();
    e.runtime_shells.push_back(std::make_unique<KQLRT_RUNTIME>());
    KQLRT_RUNTIME *rt = e.runtime_shells.back().get();
    rt->env = env;
    env->runtime = rt;
    return rt;
}

// Compares the raw pointer with each owned shell, so a foreign or garbage pointer is rejected
// without being dereferenced.
bool is_shell(const KQLRT_ENV *env) {
    auto &shells = engine().env_shells;
    return std::any_of(shells.begin(), shells.end(), [&](auto &s) { return s.get() == env; });
}

bool is_shell(const KQLRT_RUNTIME *rt) {
    auto &shells = engine().runtime_shells;
    return std::any_of(shells.begin(), shells.end(), [&](auto &s) { return s.get() == rt; });
}

// The Lua state is closed only when it was opened for this runtime's env. Setting refs to 0 makes
// later releases of this handle log "stale". The env link is cleared only if it still points here.
void end_runtime(KQLRT_RUNTIME *rt) {
    if (rt == nullptr || rt->ended) {
        return;
    }
    if (engine().state_env == rt->env) {
        close_state();
    }
    rt->ended = true;
    rt->refs = 0;
    if (rt->env != nullptr && rt->env->runtime == rt) {
        rt->env->runtime = nullptr;
    }
}

// The runtime is ended first, which may close the state. Clearing default_env makes KQLRT_GetEnv
// return null until CreateEnv or loader_init makes a fresh shell.
void end_env(KQLRT_ENV *env) {
    if (env == nullptr || env->ended) {
        return;
    }
    end_runtime(env->runtime);
    env->ended = true;
    env->refs = 0;
    if (engine().default_env == env) {
        engine().default_env = nullptr;
    }
}

// Engine calls from another thread are refused (logged with -1).
bool refuse_thread(std::string_view call) {
    // Returns true when the caller must stop and return -1.
    if (on_engine_thread()) {
        return false;
    }
    log_call(call, {"wrong thread"}, -1);
    return true;
}

#ifndef _WIN32
// Test machine roots start with a fresh engine (the emulation's reset).
struct ResetHook {
    // Registered during static initialisation, so every test machine reset also resets the engine.
    ResetHook() { compat::register_reset_hook(&reset_engine); }
} reset_hook;
#endif

}  // namespace

// Timers, host windows and ids go before close_state, so nothing calls into Lua while it closes.
// Shells are only marked ended, so stale handles are refused rather than dereferenced after free.
// With loader false, any thread passes on_engine_thread until the next init.
void reset_engine() {
    Engine &e = engine();
    kill_timers();
    destroy_host_windows();
    forget_host_ids();
    close_state();
    for (auto &env : e.env_shells) {
        env->ended = true;
    }
    for (auto &rt : e.runtime_shells) {
        rt->ended = true;
    }
    e.default_env = nullptr;
    e.loader = false;
    e.loader_thread = 0;
    e.handler = nullptr;
    e.force_null_env = false;
    e.graphics = 0;
    e.file_system = 0;
    e.search_paths.clear();
    e.search_folded.clear();
    e.loaded_skins.clear();
    e.closed_states.clear();
    clear_call_log();
}

// If a state is already open, this returns true and leaves state_env at the env it was first
// opened for. The new pointer is removed from closed_states because a fresh state may reuse a
// closed one's address.
bool open_state(KQLRT_ENV *env) {
    Engine &e = engine();
    if (e.L != nullptr) {
        return true;
    }
    lua_State *L = new_bounded_state();
    if (L == nullptr) {
        return false;
    }
    luaL_openlibs(L);
    guard_loaders(L);
    lua_pushthread(L);
    lua_setfield(L, LUA_REGISTRYINDEX, "kqlrt.main_thread");
    lua_newtable(L);
    lua_setfield(L, LUA_REGISTRYINDEX, "kqlrt.objects");
    open_kqlrt(L);
    e.L = L;
    e.state_env = env;
    std::erase(e.closed_states, L);
    return true;
}

// objects is cleared because its records were cached for the closed state. The closed pointer is
// kept in closed_states.
void close_state() {
    Engine &e = engine();
    if (e.L == nullptr) {
        return;
    }
    lua_State *L = e.L;
    // Nothing may reach the state while its __gc methods run.
    kill_timers();
    lua_close(L);
    e.L = nullptr;
    e.state_env = nullptr;
    e.objects.clear();
    e.closed_states.push_back(L);
}

// A second call changes nothing and returns 0. On a fresh engine, this gives the env and the
// runtime one ref each. If open_state fails, the refs are still taken and the result is 1.
int loader_init(int reserved) {
    Engine &e = engine();
    if (e.loader) {
        return logged("DIDI_InitLoader", {std::to_string(reserved)}, 0);
    }
    e.loader = true;
    e.loader_thread = compat::current_thread_id();
    KQLRT_ENV *env = e.default_env;
    if (!env_usable(env)) {
        env = new_env();
        e.default_env = env;
    }
    KQLRT_RUNTIME *rt = env->runtime != nullptr ? env->runtime : new_runtime(env);
    env->refs++;
    rt->refs++;
    bool ok = open_state(env);
    return logged("DIDI_InitLoader", {std::to_string(reserved)}, ok ? 0 : 1);
}

// Closes only the Lua state. Shells, refs and the loader thread stay as they are.
int loader_uninit_lua_host(int reserved) {
    if (refuse_thread("DIDI_UninitLuaHost")) {
        return -1;
    }
    close_state();
    return logged("DIDI_UninitLuaHost", {std::to_string(reserved)}, 0);
}

}  // namespace kqui

using namespace kqui;

extern "C" {

// Only index 0 yields the default env. Each success adds a ref that needs a matching
// KQLRT_ReleaseEnv.
KQLRT_ENV *KQLRT_GetEnv(int index) {
    Engine &e = engine();
    KQLRT_ENV *env = nullptr;
    if (on_engine_thread() && index == 0 && !e.force_null_env && env_usable(e.default_env)) {
        env = e.default_env;
        env->refs++;
    }
    log_call("KQLRT_GetEnv", {std::to_string(index)}, env != nullptr ? 0 : 1);
    return env;
}

// Unlike KQLRT_GetEnv, this makes the default env when none is usable. It neither creates a
// runtime nor opens the state.
KQLRT_ENV *KQLRT_CreateEnv(int index) {
    Engine &e = engine();
    KQLRT_ENV *env = nullptr;
    if (on_engine_thread() && index == 0) {
        if (!env_usable(e.default_env)) {
            e.default_env = new_env();
        }
        env = e.default_env;
        env->refs++;
    }
    log_call("KQLRT_CreateEnv", {std::to_string(index)}, env != nullptr ? 0 : 1);
    return env;
}

KQLRT_RUNTIME *KQLRT_GetRuntime(KQLRT_ENV *env, int index) {
    KQLRT_RUNTIME *rt = nullptr;
    if (on_engine_thread() && index == 0 && is_shell(env) && env_usable(env) &&
        env->runtime != nullptr) {
        rt = env->runtime;
        rt->refs++;
    }
    log_call("KQLRT_GetRuntime", {arg_ptr(env), std::to_string(index)}, rt != nullptr ? 0 : 1);
    return rt;
}

// An existing runtime is reused with one more ref. Otherwise the state is opened first, so a
// failed open leaves no runtime shell behind.
KQLRT_RUNTIME *KQLRT_CreateRunTime(KQLRT_ENV *env) {
    KQLRT_RUNTIME *rt = nullptr;
    if (on_engine_thread() && is_shell(env) && env_usable(env)) {
        if (env->runtime != nullptr) {
            rt = env->runtime;
            rt->refs++;
        } else if (open_state(env)) {
            rt = new_runtime(env);
            rt->refs++;
        }
    }
    log_call("KQLRT_CreateRunTime", {arg_ptr(env)}, rt != nullptr ? 0 : 1);
    return rt;
}

// Example: with refs 2, a release leaves 1 and logs 0. The next release reaches 0 and ends the
// runtime. A third release is logged as "stale" and returns 1.
int KQLRT_ReleaseRunTime(KQLRT_RUNTIME *runtime) {
    if (refuse_thread("KQLRT_ReleaseRunTime")) {
        return -1;
    }
    if (!is_shell(runtime) || runtime->ended || runtime->refs <= 0) {
        return logged("KQLRT_ReleaseRunTime", {arg_ptr(runtime), "stale"}, 1);
    }
    if (--runtime->refs == 0) {
        end_runtime(runtime);
    }
    return logged("KQLRT_ReleaseRunTime", {arg_ptr(runtime)}, 0);
}

// Ends the runtime whatever its ref count is.
int KQLRT_DestroyRunTime(KQLRT_ENV *env, int index) {
    if (refuse_thread("KQLRT_DestroyRunTime")) {
        return -1;
    }
    if (!is_shell(env) || env->ended || index != 0 || env->runtime == nullptr) {
        return logged("KQLRT_DestroyRunTime", {arg_ptr(env), std::to_string(index), "stale"}, 1);
    }
    end_runtime(env->runtime);
    return logged("KQLRT_DestroyRunTime", {arg_ptr(env), std::to_string(index)}, 0);
}

int KQLRT_ReleaseEnv(KQLRT_ENV *env) {
    if (refuse_thread("KQLRT_ReleaseEnv")) {
        return -1;
    }
    if (!is_shell(env) || env->ended || env->refs <= 0) {
        return logged("KQLRT_ReleaseEnv", {arg_ptr(env), "stale"}, 1);
    }
    if (--env->refs == 0) {
        end_env(env);
    }
    return logged("KQLRT_ReleaseEnv", {arg_ptr(env)}, 0);
}

// Ends the default env whatever its refs are. end_env clears default_env, so a repeated call is
// logged as "stale".
int KQLRT_DestroyEnv(int index) {
    if (refuse_thread("KQLRT_DestroyEnv")) {
        return -1;
    }
    Engine &e = engine();
    if (index != 0 || e.default_env == nullptr) {
        return logged("KQLRT_DestroyEnv", {std::to_string(index), "stale"}, 1);
    }
    end_env(e.default_env);
    return logged("KQLRT_DestroyEnv", {std::to_string(index)}, 0);
}

// -1 means there is no default env or no runtime. The third field is 1 while a state is open, and
// the last is the engine's address.
KQUI_TEST_COUNTS kqui_test_counts(void) {
    Engine &e = engine();
    KQUI_TEST_COUNTS c{-1, -1, e.L != nullptr ? 1 : 0, reinterpret_cast<uintptr_t>(&e)};
    if (e.default_env != nullptr) {
        c.env_refs = e.default_env->refs;
        if (e.default_env->runtime != nullptr) {
            c.runtime_refs = e.default_env->runtime->refs;
        }
    }
    return c;
}

void kqui_test_force_null_env(int on) {
    engine().force_null_env = on != 0;
}

}  // extern "C"
