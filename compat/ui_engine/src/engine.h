// Engine state shared by the sources of ZUVudUzavaru.dll. One instance per
// process; everything runs on the loader's thread except the call log.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kqui.h"
#include "kqui_log.h"
#include "kqwin32/types.h"

struct KQLRT_RUNTIME {
    KQLRT_ENV *env = nullptr;
    int refs = 0;
    bool ended = false;
};

struct KQLRT_ENV {
    int refs = 0;
    bool ended = false;
    KQLRT_RUNTIME *runtime = nullptr;
};

namespace kqui {

struct ObjectRecord {
    void *(*factory)(void *user);
    void *user;
    std::string class_name;
};

struct HostWindow {
    std::string id;
    std::string title;  // UTF-8, as set through the engine
    HWND hwnd = nullptr;
    bool visible = false;
};

struct Engine {
    bool loader = false;
    DWORD loader_thread = 0;
    KQLRT_ERROR_HANDLER handler = nullptr;
    bool force_null_env = false;
    int graphics = 0;
    int file_system = 0;

    // Shells are never freed: stale handles stay readable for the whole process.
    std::deque<std::unique_ptr<KQLRT_ENV>> env_shells;
    std::deque<std::unique_ptr<KQLRT_RUNTIME>> runtime_shells;
    KQLRT_ENV *default_env = nullptr;

    lua_State *L = nullptr;          // the open state, or null
    KQLRT_ENV *state_env = nullptr;  // the environment the state belongs to
    std::vector<lua_State *> closed_states;
    std::map<std::string, ObjectRecord> objects;

    std::vector<std::string> search_paths;  // host folders
    std::vector<std::u16string> search_folded;
    std::vector<std::string> loaded_skins;  // folded names

    std::map<UINT_PTR, bool> timers;  // id -> once
    std::deque<std::unique_ptr<HostWindow>> host_shells;
    std::map<std::string, HostWindow *> host_ids;
};

Engine &engine();

// ---- call log (call_log.cpp)
std::string arg_ptr(const void *p);
std::string arg_text(const char *text);
std::string arg_wtext(const WCHAR *text);
// Appends call, arguments and result ("=" + result, when given) as one line.
void log_call(std::string_view call, std::initializer_list<std::string> args,
              std::optional<long long> result = std::nullopt);
// ---- skin files (posix/, windows/skin_files.cpp): folders and files by the platform's path
// The names (UTF-8) in a folder; empty when it cannot be read.
std::vector<std::string> skin_folder_entries(const std::string &folder);
bool skin_is_regular(const std::string &path);
bool skin_is_folder(const std::string &path);
// The file's bytes, or nothing when unreadable or larger than limit.
std::optional<std::string> skin_read_file(const std::string &path, size_t limit);
// A search folder as the platform opens it and as the programs name it.
struct SkinFolder {
    std::string path;         // what the calls above take
    std::u16string win_name;  // the folder's Windows path
};
std::optional<SkinFolder> skin_resolve_folder(const WCHAR *folder);
// The Windows path of a folder skin_resolve_folder gave.
std::u16string skin_folder_name(const std::string &path);

template <class T>
T logged(std::string_view call, std::initializer_list<std::string> args, T result) {
    log_call(call, args, static_cast<long long>(result));
    return result;
}

// ---- threads and state (runtime_env.cpp)
// True on the loader's thread, or anywhere before the loader exists.
bool on_engine_thread();
bool host_open();
// Opens the state of env: libraries, kqlrt, bounds.
bool open_state(KQLRT_ENV *env);
// Closes the open state (every __gc runs) and drops what lived in it.
void close_state();
void reset_engine();

// ---- protected calls (runtime_call.cpp)
// Calls the function below nargs arguments on L under the traceback, the
// time budget and the error handler. 0, or non-zero with the error reported.
int protected_call(lua_State *L, int nargs, int nresults, const WCHAR *label);
int protected_call(lua_State *L, int nargs, int nresults, std::string_view label);
// Reports text to the handler, or to stderr without one.
void report_error(const char *text, const WCHAR *label);
void report_error(const char *text, std::string_view label);
// Allocator and count hook with the bounds read from the environment.
lua_State *new_bounded_state();

// ---- loader calls the other libraries forward to
int loader_init(int reserved);
int loader_uninit_lua_host(int reserved);
int loader_add_search_path(const WCHAR *folder);
int loader_load_skp(const char *name);
int loader_uninit(int reserved);
int loader_uninit_handle_map(int reserved);
void *loader_host_by_id(const char *id);
HWND loader_host_handle(void *host);
int graphics_prepare(KQ_GRAPHIC_PARAM *param);
int graphics_init(KQ_GRAPHIC_PARAM *param);
int graphics_free_type(int enabled);
int graphics_uninit();
int file_system_init();
int file_system_uninit();

// ---- objects (runtime_objects.cpp)
// Pushes the object named name (made on first use), or nil.
void push_object(lua_State *L, const char *name);
// The metatable of one of the engine's own handle classes (host windows,
// controls): its methods in a "methods" table, index and newindex as its
// __index and __newindex (they look in "methods" first).
void open_handle_class(lua_State *L, const char *class_name, const luaL_Reg *methods,
                       lua_CFunction index, lua_CFunction newindex);

// ---- handlers kept by record address (script_handlers.cpp)
// registry[table][key] = the value at value_index, or nil when it is 0.
void set_registry_entry(lua_State *L, const char *table, void *key, int value_index);
// Pushes registry[table][key][name], or nil.
void push_handler(lua_State *L, const char *table, void *key, const char *name);
// registry[table][key][name] = the value at function_index (made as needed).
void store_handler(lua_State *L, const char *table, void *key, const char *name,
                   int function_index);

// ---- the script-side API (kqlrt_*.cpp)
void open_kqlrt(lua_State *L);
// Source-only replacements for load, loadstring, loadfile and dofile.
void guard_loaders(lua_State *L);
// Loads source text: 0, or a Lua load error with the message pushed.
// Precompiled chunks (first byte 0x1B) are refused.
int load_source(lua_State *L, std::string_view text, const char *chunk_name);
void kill_timers();
// kqlrt.read_text, kqlrt.command_line, kqlrt.disk_space (kqlrt_system.cpp).
int read_text_file(lua_State *L);
int command_line(lua_State *L);
int disk_space(lua_State *L);
// kqlrt.create_host_window and the window methods (kqlrt_windows.cpp).
int create_host_window(lua_State *L);
// The host window object at index 1, else a script error.
HostWindow *check_host_window(lua_State *L);
void open_host_windows(lua_State *L);
void destroy_host_windows();
void forget_host_ids();

}  // namespace kqui
