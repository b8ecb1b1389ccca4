// The start and shutdown steps the client and the updater share: graphics
// and loader up (first graphics field 1), and the engine down in their order.
#pragma once

#include "kqui.h"

namespace kqui_program {

inline void start_graphics_and_loader(KQLRT_ERROR_HANDLER handler) {
    KQ_GRAPHIC_PARAM param;
    KQ_PrepareGraphicParam(&param);
    param.fields[0] = 1;
    KQ_InitGraphicLib(&param);
    KQ_SetFreeTypeEnabled(1);
    DIDI_InitLoader(0);
    KQLRT_ErrorHandle(handler);
}

inline void shut_engine_down() {
    DIDI_Uninit(0);
    DIDI_UninitLuaHost(0);
    KQ_UnInitGraphicLib();
    DIDI_UninitHandleMap(0);
}

}  // namespace kqui_program
