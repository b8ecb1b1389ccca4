// DARAVI.dll, the file-system layer: counted in the engine (ZUVudUzavaru.dll).
#include "engine.h"

extern "C" {

int KQFS_Init(void) {
    return kqui::file_system_init();
}
int KQFS_Uninit(void) {
    return kqui::file_system_uninit();
}

}  // extern "C"
