/*
 * Brings the UI engine up and down around the LiveUpdate skin. start_ui initializes graphics, the
 * loader and the script error handler, registers the update object once per process, then adds the
 * skin folder and loads the skin. stop_ui takes the engine down and then destroys the default
 * environment, so it belongs after start_ui.
 */
#include "ui_host.h"

#include "kqui.h"
#include "script/script_error_box.h"
#include "update_object.h"

namespace kqupdate {

namespace {

// Once per process: the default environment (or a new one), a runtime in it,
// the object registered, both released again.
void register_script_object() {
    // The flag is set before any work, so a failed runtime creation is not tried again by a later
    // start_ui.
    static bool done = false;
    if (done) {
        return;
    }
    done = true;
    KQLRT_ENV *env = KQLRT_GetEnv(0);
    if (env == nullptr) {
        env = KQLRT_CreateEnv(0);
    }
    KQLRT_RUNTIME *runtime = KQLRT_CreateRunTime(env);
    // Without a runtime the object is not registered, but the environment is still released.
    if (runtime == nullptr) {
        KQLRT_ReleaseEnv(env);
        return;
    }
    register_update_object(env);
    KQLRT_ReleaseRunTime(runtime);
    KQLRT_ReleaseEnv(env);
}

}  // namespace

bool start_ui(const std::u16string &skin_folder) {
    KQ_GRAPHIC_PARAM param;
    KQ_PrepareGraphicParam(&param);
    param.fields[0] = 1;
    KQ_InitGraphicLib(&param);
    KQ_SetFreeTypeEnabled(1);
    DIDI_InitLoader(0);
    // The handler is installed before registration and the skin load, so errors raised while the
    // skin loads reach it.
    KQLRT_ErrorHandle(kq::OnScriptError);
    register_script_object();
    DIDI_AddSKPSearchPath(skin_folder.c_str());
    // The loader's 0 means the skin loaded; any other result gives false.
    return DIDI_LoadSKP("LiveUpdate") == 0;
}

void stop_ui() {
    DIDI_Uninit(0);
    DIDI_UninitLuaHost(0);
    KQ_UnInitGraphicLib();
    DIDI_UninitHandleMap(0);
    // The runtime and environment are destroyed only when a default environment still exists.
    if (KQLRT_ENV *env = KQLRT_GetEnv(0)) {
        KQLRT_DestroyRunTime(env, 0);
        KQLRT_ReleaseEnv(env);
        KQLRT_DestroyEnv(0);
    }
}

}  // namespace kqupdate
