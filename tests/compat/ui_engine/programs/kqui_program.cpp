// A program shaped like the client: the engine's start, ZEPH.OBJ, the skins
// in C:\Skp, the message loop, and the engine's shutdown. Its exit code is
// the quit code, 1 when MarvaneOrvant does not load.
#include "kqui.h"
#include "program_steps.h"
#include "kqwin32/windowing.h"
#include "kqwin32/winmain.h"

namespace {

int object;

void *make_zeph(void *) {
    return &object;
}

// Add(text, n) -> n + 1, as the client's probe.
int add(lua_State *L) {
    lua_pushinteger(L, luaL_checkinteger(L, 3) + 1);
    return 1;
}

// Call(name): "GetAutorunState" gives 0; anything else nil.
int call(lua_State *L) {
    const char *name = luaL_checkstring(L, 2);
    if (std::string_view(name) == "GetAutorunState") {
        lua_pushinteger(L, 0);
    } else {
        lua_pushnil(L);
    }
    return 1;
}

const KQLRT_METHOD kZephMethods[] = {
    {"Add", add, nullptr}, {"Call", call, nullptr}, {nullptr, nullptr, nullptr}};

int on_script_error(const char *, const WCHAR *) {
    return 0;
}

}  // namespace

int wWinMain(HINSTANCE, HINSTANCE, LPWSTR, int) {
    kqui_program::start_graphics_and_loader(on_script_error);
    KQLRT_ENV *env = KQLRT_GetEnv(0);
    if (env != nullptr) {
        KQLRT_RegisterGlobalObj(env, KQLRT_GLOBAL_OBJ{make_zeph, nullptr, "ZEPH.OBJ", "ZEPH.Class",
                                                      kZephMethods, nullptr});
    }
    DIDI_AddSKPSearchPath(u"C:\\Skp");
    DIDI_LoadSKP("BasicControls");
    if (DIDI_LoadSKP("MarvaneOrvant") != 0) {
        return 1;
    }
    MSG msg{};
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    kqui_program::shut_engine_down();
    return static_cast<int>(msg.wParam);
}
