// The UI engine's interface: graphics (ROZivodid.dll), file-system layer
// (DARAVI.dll), skin loader (DIDI.dll) and script runtime (ZUVudUzavaru.dll).
// Headless on Linux (nothing is drawn); the system's windows and controls on
// Windows. Scripts are Lua 5.1 source.
#pragma once

#include <lua.hpp>

#include "kqwin32/types.h"

extern "C" {

// Graphics: a block of nine 32-bit fields; the caller sets field 0.
struct KQ_GRAPHIC_PARAM {
    uint32_t fields[9];
};
static_assert(sizeof(KQ_GRAPHIC_PARAM) == 36);

int KQ_PrepareGraphicParam(KQ_GRAPHIC_PARAM *param);
int KQ_InitGraphicLib(KQ_GRAPHIC_PARAM *param);
int KQ_SetFreeTypeEnabled(int enabled);
int KQ_UnInitGraphicLib(void);

// File-system layer, counted.
int KQFS_Init(void);
int KQFS_Uninit(void);

// Skin loader.
int DIDI_InitLoader(int reserved);
int DIDI_AddSKPSearchPath(const WCHAR *folder);
// 0 loaded (now or before), 1 not found, 2 load error, 3 run error, 4 no
// loader or the Lua host is closed.
int DIDI_LoadSKP(const char *name);
void *DIDI_GetHostWndByID(const char *id);
HWND DIDI_GetHostWndWindowHandle(void *host);
int DIDI_Uninit(int reserved);
int DIDI_UninitLuaHost(int reserved);
int DIDI_UninitHandleMap(int reserved);

// Script runtime.
typedef struct KQLRT_ENV KQLRT_ENV;
typedef struct KQLRT_RUNTIME KQLRT_RUNTIME;

// A method table ends with an entry whose name is NULL.
struct KQLRT_METHOD {
    const char *name;
    lua_CFunction function;
    void *reserved;
};

// Passed by value: {factory, user, object name, class name, methods, reserved}.
struct KQLRT_GLOBAL_OBJ {
    void *(*factory)(void *user);
    void *user;
    const char *object_name;
    const char *class_name;
    const KQLRT_METHOD *methods;
    void *reserved;
};

// text is UTF-8 (may be NULL), label is the call site's (may be NULL).
typedef int (*KQLRT_ERROR_HANDLER)(const char *text, const WCHAR *label);
void KQLRT_ErrorHandle(KQLRT_ERROR_HANDLER handler);

KQLRT_ENV *KQLRT_GetEnv(int index);
KQLRT_ENV *KQLRT_CreateEnv(int index);
KQLRT_RUNTIME *KQLRT_GetRuntime(KQLRT_ENV *env, int index);
KQLRT_RUNTIME *KQLRT_CreateRunTime(KQLRT_ENV *env);
int KQLRT_ReleaseRunTime(KQLRT_RUNTIME *runtime);
int KQLRT_DestroyRunTime(KQLRT_ENV *env, int index);
int KQLRT_ReleaseEnv(KQLRT_ENV *env);
int KQLRT_DestroyEnv(int index);

int KQLRT_RegisterGlobalObj(KQLRT_ENV *env, KQLRT_GLOBAL_OBJ object);
int KQLRT_RegisterClass(KQLRT_ENV *env, const char *class_name, const KQLRT_METHOD *methods,
                        void *reserved1, void *reserved2);
int KQLRT_PushKQObject(lua_State *L, const char *class_name, void *instance);
// Calls the function below nargs arguments; 0 with nresults results left, or
// non-zero with the function and arguments popped and the error reported.
int KQLRT_LuaCall(lua_State *L, int nargs, int nresults, const WCHAR *label);
// The state's main thread (also registry["kqlrt.main_thread"]), so callbacks
// are kept against a state that outlives any coroutine; NULL when the host is
// closed.
lua_State *KQLRT_GetMainState(lua_State *L);

// Test seams.
struct KQUI_TEST_COUNTS {
    int env_refs;      // -1 without a default environment
    int runtime_refs;  // -1 without a runtime
    int state_live;    // 1 while the Lua state is open
    uintptr_t instance_id;
};
KQUI_TEST_COUNTS kqui_test_counts(void);
// KQLRT_GetEnv gives NULL while set, as on a machine without an environment.
void kqui_test_force_null_env(int on);

}  // extern "C"
