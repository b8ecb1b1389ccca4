// Skin packages: "<name>.skp" (one Lua source file) or "<name>.skp/main.lua",
// found in the first search folder that has it, names matched without case.
// Lua 5.1 does not verify bytecode, so a crafted precompiled chunk could
// corrupt memory: skins, and every chunk they load, are source only.
#include <algorithm>
#include <cerrno>

#include "engine.h"
#include "kqwin32/text.h"

namespace kqui {

namespace {

// 16 << 20 is 16,777,216 bytes, the limit for skin packages and for every file loadfile or dofile
// reads.
constexpr size_t kMaxSkinBytes = size_t{16} << 20;
// Lua's precompiled chunks begin with this escape byte; only a chunk's first byte is tested.
constexpr char kBytecodeMark = '\x1b';

// True for null or empty names and for any '/', '\\', ':' or ".." anywhere, so "a..b" is refused
// too and a name cannot reach outside a search folder.
bool bad_name(const char *name) {
    if (name == nullptr || *name == '\0') {
        return true;
    }
    std::string_view n(name);
    return n.find_first_of("/\\:") != std::string_view::npos ||
           n.find("..") != std::string_view::npos;
}

// The entry of folder named like want (without case), or "".
std::string find_entry(const std::string &folder, std::string_view want) {
    std::vector<std::string> matches;
    for (std::string &name : skin_folder_entries(folder)) {
        if (compat::equal_without_case_utf8(name, want)) {
            matches.push_back(std::move(name));
        }
    }
    // No match gives an empty string, which callers read as absent.
    if (matches.empty()) {
        return {};
    }
    // The exact spelling first, then the first in byte order, as paths resolve.
    auto exact = std::find(matches.begin(), matches.end(), want);
    if (exact != matches.end()) {
        return *exact;
    }
    // With entries "Main.skp" and "MAIN.skp" and want "main.skp", none is exact and "MAIN.skp"
    // wins, since 'A' sorts before 'a'.
    return *std::min_element(matches.begin(), matches.end());
}

// The host path of the package file and its folder, or nothing.
std::optional<std::pair<std::string, std::string>> find_skin(const std::string &name) {
    // Folders are tried in the order they were added; an entry that is neither a regular file nor
    // a folder with main.lua is passed over. The pair's second element is the search folder, not
    // the package folder.
    for (const std::string &folder : engine().search_paths) {
        std::string entry = find_entry(folder, name + ".skp");
        if (entry.empty()) {
            continue;
        }
        std::string path = folder + "/" + entry;
        if (skin_is_regular(path)) {
            return std::make_pair(path, folder);
        }
        if (skin_is_folder(path)) {
            std::string main = find_entry(path, "main.lua");
            if (!main.empty() && skin_is_regular(path + "/" + main)) {
                return std::make_pair(path + "/" + main, folder);
            }
        }
    }
    return std::nullopt;
}

std::optional<std::string> read_skin(const std::string &path) {
    return skin_read_file(path, kMaxSkinBytes);
}

// load, loadstring, loadfile and dofile that refuse precompiled chunks.
int guarded_loadstring(lua_State *L) {
    size_t size = 0;
    const char *text = luaL_checklstring(L, 1, &size);
    const char *chunk_name = luaL_optstring(L, 2, text);
    if (load_source(L, std::string_view(text, size), chunk_name) != 0) {
        lua_pushnil(L);
        lua_insert(L, -2);
        return 2;
    }
    return 1;
}

int guarded_load(lua_State *L) {
    luaL_checktype(L, 1, LUA_TFUNCTION);
    const char *chunk_name = luaL_optstring(L, 2, "=(load)");
    luaL_Buffer b;
    luaL_buffinit(L, &b);
    // The reader runs unprotected, so its errors propagate; only nil ends the loop, and the pieces
    // are joined first so the bytecode test sees the chunk's real first byte.
    for (;;) {
        lua_pushvalue(L, 1);
        lua_call(L, 0, 1);
        if (lua_isnil(L, -1)) {
            lua_pop(L, 1);
            break;
        }
        if (!lua_isstring(L, -1)) {
            return luaL_error(L, "reader function must return a string");
        }
        luaL_addvalue(&b);
    }
    luaL_pushresult(&b);
    size_t size = 0;
    const char *text = lua_tolstring(L, -1, &size);
    if (load_source(L, std::string_view(text, size), chunk_name) != 0) {
        lua_pushnil(L);
        lua_insert(L, -2);
        return 2;
    }
    return 1;
}

// A failure leaves a message on the stack and returns LUA_ERRFILE, as load_source does; the '@'
// prefix makes error messages show the path.
int load_file_chunk(lua_State *L, const char *path) {
    std::optional<std::string> text = read_skin(path);
    if (!text) {
        lua_pushfstring(L, "cannot read %s", path);
        return LUA_ERRFILE;
    }
    std::string chunk_name = std::string("@") + path;
    return load_source(L, *text, chunk_name.c_str());
}

int guarded_loadfile(lua_State *L) {
    const char *path = luaL_checkstring(L, 1);
    if (load_file_chunk(L, path) != 0) {
        lua_pushnil(L);
        lua_insert(L, -2);
        return 2;
    }
    return 1;
}

int guarded_dofile(lua_State *L) {
    const char *path = luaL_checkstring(L, 1);
    // top is taken before loading, so everything above it after lua_call is the chunk's results;
    // load and run errors are both raised to the caller.
    int top = lua_gettop(L);
    if (load_file_chunk(L, path) != 0) {
        return lua_error(L);
    }
    lua_call(L, 0, LUA_MULTRET);
    return lua_gettop(L) - top;
}

}  // namespace

int load_source(lua_State *L, std::string_view text, const char *chunk_name) {
    if (!text.empty() && text.front() == kBytecodeMark) {
        lua_pushstring(L, "precompiled chunks are refused");
        return LUA_ERRSYNTAX;
    }
    std::string source;
    if (!text.empty() && text.front() == '#') {
        // An opening '#' line is skipped; its line end stays for line numbers.
        size_t end = text.find('\n');
        source = end == std::string_view::npos ? std::string() : std::string(text.substr(end));
        text = source;
    }
    return luaL_loadbuffer(L, text.data(), text.size(), chunk_name);
}

// Each global is replaced outright, so a base library opened after this call would put the
// unguarded functions back.
void guard_loaders(lua_State *L) {
    lua_pushcfunction(L, guarded_load);
    lua_setglobal(L, "load");
    lua_pushcfunction(L, guarded_loadstring);
    lua_setglobal(L, "loadstring");
    lua_pushcfunction(L, guarded_loadfile);
    lua_setglobal(L, "loadfile");
    lua_pushcfunction(L, guarded_dofile);
    lua_setglobal(L, "dofile");
}

int loader_add_search_path(const WCHAR *folder) {
    Engine &e = engine();
    std::string arg = arg_wtext(folder);
    if (!on_engine_thread() || folder == nullptr || *folder == u'\0') {
        return logged("DIDI_AddSKPSearchPath", {arg}, 1);
    }
    auto resolved = skin_resolve_folder(folder);
    if (!resolved) {
        return logged("DIDI_AddSKPSearchPath", {arg}, 1);
    }
    // Duplicates are judged by the case-folded Windows name, so adding "C:\Skins" then "c:\skins"
    // keeps one entry and both calls return 0; search_folded and search_paths grow together, index
    // for index.
    std::u16string folded = compat::fold_case(resolved->win_name);
    if (std::find(e.search_folded.begin(), e.search_folded.end(), folded) ==
        e.search_folded.end()) {
        e.search_folded.push_back(folded);
        e.search_paths.push_back(resolved->path);
    }
    return logged("DIDI_AddSKPSearchPath", {arg}, 0);
}

int loader_load_skp(const char *name) {
    Engine &e = engine();
    std::string arg = arg_text(name);
    // Return codes: 4 when loader, host or thread is unfit, 1 for a bad or unfound name, 2 when
    // the package cannot be read or compiled, 3 when it raised, 0 when it ran or had already run.
    if (!e.loader || !host_open() || !on_engine_thread()) {
        return logged("DIDI_LoadSKP", {arg}, 4);
    }
    if (bad_name(name)) {
        return logged("DIDI_LoadSKP", {arg}, 1);
    }
    std::string folded = compat::fold_case_utf8(name);
    // Compared by case-folded name, so "Main" after "main" returns 0 without a search.
    if (std::find(e.loaded_skins.begin(), e.loaded_skins.end(), folded) != e.loaded_skins.end()) {
        return logged("DIDI_LoadSKP", {arg}, 0);
    }
    auto found = find_skin(name);
    if (!found) {
        return logged("DIDI_LoadSKP", {arg}, 1);
    }
    std::string label = std::string("DIDI_LoadSKP:") + name;
    lua_State *L = e.L;
    int top = lua_gettop(L);
    std::optional<std::string> text = read_skin(found->first);
    if (!text) {
        report_error("skin package unreadable or over 16 MiB", label);
        return logged("DIDI_LoadSKP", {arg}, 2);
    }
    std::string chunk_name = std::string("@") + name + ".skp";
    if (load_source(L, *text, chunk_name.c_str()) != 0) {
        // The message is copied before lua_settop drops it from the stack.
        std::string message = lua_tostring(L, -1) != nullptr ? lua_tostring(L, -1) : "load error";
        lua_settop(L, top);
        report_error(message.c_str(), label);
        return logged("DIDI_LoadSKP", {arg}, 2);
    }
    // Marked before it runs, so a skin that loads itself does not recurse.
    e.loaded_skins.push_back(folded);
    // The chunk receives the name as given and the Windows name of the search folder it was found
    // in.
    lua_pushstring(L, name);
    std::u16string folder = skin_folder_name(found->second);
    lua_pushstring(L, compat::to_utf8(folder).c_str());
    int status = protected_call(L, 2, 0, label);
    // The stack is reset through e.L, and only while it is still set once the skin has run.
    if (e.L != nullptr) {
        lua_settop(e.L, top);
    }
    if (status != 0) {
        // Unmarked again, so a later DIDI_LoadSKP for this name tries afresh.
        std::erase(e.loaded_skins, folded);
        return logged("DIDI_LoadSKP", {arg}, 3);
    }
    return logged("DIDI_LoadSKP", {arg}, 0);
}

}  // namespace kqui
