// The installer engine's two exports. The installer program loads the
// library, calls Run once on the thread that then runs the message loop, and
// ReleaseUI when the loop has ended.
#include <atomic>

#include "install_manager.h"
#include "kqui.h"
#include "lua_install_app.h"
#include "script/register_lua_classes.h"

namespace {

// Script errors are ignored; the flag only keeps a nested report out.
std::atomic<int> g_in_error_handler{0};

int ignore_script_error(const char *, const WCHAR *) {
    if (g_in_error_handler.exchange(1) != 0) {
        return 0;
    }
    g_in_error_handler.store(0);
    return 0;
}

void init_engine() {
    KQ_GRAPHIC_PARAM param;
    KQ_PrepareGraphicParam(&param);
    param.fields[0] = 0;
    KQ_InitGraphicLib(&param);
    KQ_SetFreeTypeEnabled(1);
    KQFS_Init();
    DIDI_InitLoader(0);
    KQLRT_ErrorHandle(ignore_script_error);
    KQLRT_ENV *env = KQLRT_GetEnv(0);
    KQLRT_RUNTIME *runtime = KQLRT_GetRuntime(env, 0);
    kq::script::register_lua_classes(env);
    KQLRT_RegisterGlobalObj(env, {LuaInstallApp::Factory, nullptr, "Marvane.LuaSetup.obj",
                                  "Marvane.LuaSetup.cls", LuaInstallApp::Methods(), nullptr});
    KQLRT_ReleaseRunTime(runtime);
    KQLRT_ReleaseEnv(env);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int Run(const char16_t *work_dir,
                                                          const char16_t *install_dir,
                                                          const char16_t *command_line) {
    OleInitialize(nullptr);
    DefWindowProcW(nullptr, WM_NULL, 0, 0);
    const char16_t *work = work_dir != nullptr ? work_dir : u"";
    char16_t skin_dir[MAX_PATH] = {};
    compat::u16cpy_s(skin_dir, MAX_PATH, work);
    PathAppendW(skin_dir, u"Skp");
    InstallManager &manager = InstallManager::GetInstance();
    manager.Init(work, install_dir != nullptr ? install_dir : u"");
    if (command_line != nullptr && IsSilentCommandLine(command_line)) {
        manager.SetSilent(true);
    }
    init_engine();
    DIDI_AddSKPSearchPath(skin_dir);
    DIDI_LoadSKP("BasicControls");
    DIDI_LoadSKP("KQVelmoraSetup");
    return 0;
}

extern "C" __attribute__((visibility("default"))) int ReleaseUI() {
    KQFS_Uninit();
    return 0;
}
