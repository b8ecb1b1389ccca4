// ROZivodid.dll, the graphics library: headless, it only keeps counts in the
// engine (ZUVudUzavaru.dll) and logs.
#include "engine.h"

extern "C" {

int KQ_PrepareGraphicParam(KQ_GRAPHIC_PARAM *param) {
    return kqui::graphics_prepare(param);
}
int KQ_InitGraphicLib(KQ_GRAPHIC_PARAM *param) {
    return kqui::graphics_init(param);
}
int KQ_SetFreeTypeEnabled(int enabled) {
    return kqui::graphics_free_type(enabled);
}
int KQ_UnInitGraphicLib(void) {
    return kqui::graphics_uninit();
}

}  // extern "C"
