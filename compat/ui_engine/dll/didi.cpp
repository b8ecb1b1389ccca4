// DIDI.dll, the skin loader: forwards to the engine in ZUVudUzavaru.dll.
#include "engine.h"

extern "C" {

// Each export passes its arguments straight to the engine's loader functions and returns their
// result unchanged, reserved values included; the load codes are those listed for DIDI_LoadSKP in
// kqui.h.
int DIDI_InitLoader(int reserved) {
    return kqui::loader_init(reserved);
}
int DIDI_AddSKPSearchPath(const WCHAR *folder) {
    return kqui::loader_add_search_path(folder);
}
int DIDI_LoadSKP(const char *name) {
    return kqui::loader_load_skp(name);
}
void *DIDI_GetHostWndByID(const char *id) {
    return kqui::loader_host_by_id(id);
}
HWND DIDI_GetHostWndWindowHandle(void *host) {
    return kqui::loader_host_handle(host);
}
int DIDI_Uninit(int reserved) {
    return kqui::loader_uninit(reserved);
}
int DIDI_UninitLuaHost(int reserved) {
    return kqui::loader_uninit_lua_host(reserved);
}
int DIDI_UninitHandleMap(int reserved) {
    return kqui::loader_uninit_handle_map(reserved);
}

}  // extern "C"
