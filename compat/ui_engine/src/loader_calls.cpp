// Loader shutdown, graphics and file-system layer calls. DIDI.dll,
// ROZivodid.dll and DARAVI.dll forward here so that their state exists once.
// Every shutdown call tolerates any order and repetition.
#include <cstring>

#include "engine.h"

namespace kqui {

// Off the engine thread this returns -1 and changes nothing; otherwise timers stop first, then
// every host window is destroyed, and clearing loaded_skins lets a later DIDI_LoadSKP run the same
// skin again.
int loader_uninit(int reserved) {
    Engine &e = engine();
    if (!on_engine_thread()) {
        return logged("DIDI_Uninit", {std::to_string(reserved), "wrong thread"}, -1);
    }
    kill_timers();
    destroy_host_windows();
    e.loaded_skins.clear();
    return logged("DIDI_Uninit", {std::to_string(reserved)}, 0);
}

// Ids of windows that loader_uninit destroyed stay mapped until this call, though a null hwnd
// already frees an id for reuse by a new host window.
int loader_uninit_handle_map(int reserved) {
    if (!on_engine_thread()) {
        return logged("DIDI_UninitHandleMap", {std::to_string(reserved), "wrong thread"}, -1);
    }
    forget_host_ids();
    return logged("DIDI_UninitHandleMap", {std::to_string(reserved)}, 0);
}

int graphics_prepare(KQ_GRAPHIC_PARAM *param) {
    if (param == nullptr) {
        return logged("KQ_PrepareGraphicParam", {"null"}, 1);
    }
    // Every field is zeroed, so fields[0], which graphics_init logs, reads 0 unless the caller
    // sets it.
    std::memset(param, 0, sizeof *param);
    return logged("KQ_PrepareGraphicParam", {"ptr"}, 0);
}

int graphics_init(KQ_GRAPHIC_PARAM *param) {
    if (param == nullptr) {
        return logged("KQ_InitGraphicLib", {"null"}, 1);
    }
    engine().graphics++;
    return logged("KQ_InitGraphicLib", {std::to_string(param->fields[0])}, 0);
}

int graphics_free_type(int enabled) {
    return logged("KQ_SetFreeTypeEnabled", {std::to_string(enabled)}, 0);
}

// The counter never drops below zero: after two inits, three uninits return 0, 0 and then 1.
int graphics_uninit() {
    Engine &e = engine();
    if (e.graphics <= 0) {
        return logged("KQ_UnInitGraphicLib", {"not initialised"}, 1);
    }
    e.graphics--;
    return logged("KQ_UnInitGraphicLib", {}, 0);
}

// Counted like the graphics library: each init needs one uninit, and extra uninits return 1.
int file_system_init() {
    engine().file_system++;
    return logged("KQFS_Init", {}, 0);
}

int file_system_uninit() {
    Engine &e = engine();
    if (e.file_system <= 0) {
        return logged("KQFS_Uninit", {"not initialised"}, 1);
    }
    e.file_system--;
    return logged("KQFS_Uninit", {}, 0);
}

}  // namespace kqui
