// Protected entries into Lua: a traceback below the called function, the
// error handler with the call site's label, and the two bounds every entry
// runs under (allocator cap, wall-time budget checked by a count hook).
#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine.h"
#include "kqwin32/text.h"

namespace kqui {

namespace {

constexpr int kTracebackFrames = 20;
constexpr size_t kTracebackBytes = 8 * 1024;
constexpr size_t kDefaultMemoryCap = size_t{256} << 20;
constexpr long kDefaultTimeBudgetMs = 30'000;
constexpr int kHookInstructions = 1000;

struct Bounds {
    size_t cap = kDefaultMemoryCap;
    size_t used = 0;
    long budget_ms = kDefaultTimeBudgetMs;
    int depth = 0;  // nesting of protected entries
    std::chrono::steady_clock::time_point deadline;
};

Bounds &bounds() {
    static Bounds b;
    return b;
}

long env_number(const char *name, long fallback) {
    const char *text = std::getenv(name);
    if (text == nullptr || *text == '\0') {
        return fallback;
    }
    char *end = nullptr;
    long v = std::strtol(text, &end, 10);
    return *end == '\0' && v > 0 ? v : fallback;
}

void *bounded_alloc(void *ud, void *ptr, size_t osize, size_t nsize) {
    auto *b = static_cast<Bounds *>(ud);
    if (nsize == 0) {
        std::free(ptr);
        b->used -= osize;
        return nullptr;
    }
    // The cap binds scripts, inside entries; the host's own pushes outside
    // them are unprotected, where a refusal would end the process.
    if (b->depth > 0 && nsize > osize && nsize - osize > b->cap - std::min(b->cap, b->used)) {
        return nullptr;  // Lua raises "not enough memory"
    }
    void *p = std::realloc(ptr, nsize);
    if (p != nullptr) {
        b->used = b->used - osize + nsize;
    }
    return p;
}

void time_hook(lua_State *L, lua_Debug *) {
    Bounds &b = bounds();
    if (b.depth > 0 && std::chrono::steady_clock::now() > b.deadline) {
        // From now on every instruction of this thread fails, so a script
        // cannot catch the error with pcall and loop on.
        lua_sethook(L, time_hook, LUA_MASKCOUNT, 1);
        luaL_error(L, "script time limit");
    }
}

// Appends to a fixed buffer, cutting at its end.
struct TextBuffer {
    char text[kTracebackBytes + 1];
    size_t size = 0;
    void append(const char *format, ...) __attribute__((format(printf, 2, 3))) {
        if (size >= kTracebackBytes) {
            return;
        }
        va_list args;
        va_start(args, format);
        int n = std::vsnprintf(text + size, sizeof text - size, format, args);
        va_end(args);
        if (n > 0) {
            size = std::min(kTracebackBytes, size + static_cast<size_t>(n));
        }
    }
};

// The message with at most kTracebackFrames frames, cut at kTracebackBytes.
// No C++ object may live here: a Lua error unwinds with longjmp.
int traceback(lua_State *L) {
    TextBuffer out;
    if (const char *msg = lua_tostring(L, 1)) {
        out.append("%s", msg);
    } else {
        out.append("(error object is a %s value)", luaL_typename(L, 1));
    }
    out.append("\nstack traceback:");
    lua_Debug ar;
    int level = 1;
    for (; level <= kTracebackFrames && lua_getstack(L, level, &ar); ++level) {
        lua_getinfo(L, "Snl", &ar);
        out.append("\n\t%s:%d: in %s %s", ar.short_src, ar.currentline,
                   *ar.namewhat != '\0' ? ar.namewhat : "function",
                   ar.name != nullptr ? ar.name : "?");
    }
    if (lua_getstack(L, level, &ar)) {
        out.append("\n\t...");
    }
    lua_pushlstring(L, out.text, out.size);
    return 1;
}

}  // namespace

lua_State *new_bounded_state() {
    Bounds &b = bounds();
    b.cap =
        static_cast<size_t>(env_number("KQ_UI_MEMORY_LIMIT", static_cast<long>(kDefaultMemoryCap)));
    b.budget_ms = env_number("KQ_UI_TIME_LIMIT_MS", kDefaultTimeBudgetMs);
    b.used = 0;
    b.depth = 0;
    lua_State *L = lua_newstate(bounded_alloc, &b);
    if (L != nullptr) {
        // Coroutines inherit the hook from the thread that creates them.
        // A thread the last budget ended checks every instruction; back to normal.
        lua_sethook(L, time_hook, LUA_MASKCOUNT, kHookInstructions);
        if (engine().L != nullptr && engine().L != L) {
            lua_sethook(engine().L, time_hook, LUA_MASKCOUNT, kHookInstructions);
        }
    }
    return L;
}

void report_error(const char *text, const WCHAR *label) {
    Engine &e = engine();
    log_call("error", {arg_wtext(label), arg_text(text)});
    if (e.handler != nullptr) {
        e.handler(text, label);
        return;
    }
    std::fprintf(stderr, "script error [%s]: %s\n",
                 label != nullptr ? arg_wtext(label).c_str() : "", text != nullptr ? text : "");
}

void report_error(const char *text, std::string_view label) {
    std::u16string wide = compat::to_utf16(label);
    report_error(text, wide.c_str());
}

int protected_call(lua_State *L, int nargs, int nresults, const WCHAR *label) {
    Bounds &b = bounds();
    int base = lua_gettop(L) - nargs;  // the called function
    lua_pushcfunction(L, traceback);
    lua_insert(L, base);
    if (b.depth++ == 0) {
        b.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(b.budget_ms);
        // A thread the last budget ended checks every instruction; back to normal.
        lua_sethook(L, time_hook, LUA_MASKCOUNT, kHookInstructions);
        if (engine().L != nullptr && engine().L != L) {
            lua_sethook(engine().L, time_hook, LUA_MASKCOUNT, kHookInstructions);
        }
    }
    int status = lua_pcall(L, nargs, nresults, base);
    b.depth--;
    lua_remove(L, base);
    if (status == LUA_ERRMEM) {
        lua_gc(L, LUA_GCCOLLECT, 0);  // Lua 5.1 has no emergency collection
    }
    if (status != 0) {
        const char *msg = lua_tostring(L, -1);
        std::string text = msg != nullptr ? msg : "(error object is not a string)";
        lua_pop(L, 1);
        report_error(text.c_str(), label);
    }
    return status;
}

int protected_call(lua_State *L, int nargs, int nresults, std::string_view label) {
    std::u16string wide = compat::to_utf16(label);
    return protected_call(L, nargs, nresults, wide.c_str());
}

}  // namespace kqui

using namespace kqui;

extern "C" {

void KQLRT_ErrorHandle(KQLRT_ERROR_HANDLER handler) {
    if (!on_engine_thread()) {
        log_call("KQLRT_ErrorHandle", {arg_ptr(reinterpret_cast<void *>(handler)), "wrong thread"});
        return;
    }
    engine().handler = handler;
    log_call("KQLRT_ErrorHandle", {arg_ptr(reinterpret_cast<void *>(handler))});
}

int KQLRT_LuaCall(lua_State *L, int nargs, int nresults, const WCHAR *label) {
    Engine &e = engine();
    // A closed host's states are freed memory: refuse without touching L.
    if (L == nullptr || !host_open() || !on_engine_thread() || nargs < 0) {
        log_call("KQLRT_LuaCall",
                 {std::to_string(nargs), std::to_string(nresults), arg_wtext(label), "refused"}, 1);
        return 1;
    }
    bool stale =
        std::find(e.closed_states.begin(), e.closed_states.end(), L) != e.closed_states.end();
    if (stale || lua_gettop(L) < nargs + 1) {
        log_call("KQLRT_LuaCall",
                 {std::to_string(nargs), std::to_string(nresults), arg_wtext(label), "refused"}, 1);
        return 1;
    }
    int status = protected_call(L, nargs, nresults, label);
    return logged("KQLRT_LuaCall",
                  {std::to_string(nargs), std::to_string(nresults), arg_wtext(label)}, status);
}

lua_State *KQLRT_GetMainState(lua_State *L) {
    lua_State *main = nullptr;
    if (L != nullptr && host_open() && on_engine_thread()) {
        lua_getfield(L, LUA_REGISTRYINDEX, "kqlrt.main_thread");
        main = lua_tothread(L, -1);
        lua_pop(L, 1);
    }
    log_call("KQLRT_GetMainState", {arg_ptr(L)}, main != nullptr ? 0 : 1);
    return main;
}

}  // extern "C"
