/*
 * Closes any platform object through the release function that its record holds.
 */
#include "platform/vx_handle.h"

#include <cstddef>

int vx_handle_close(vx_handle *handle) {
    if (handle == NULL || *handle == NULL) {
        return 0;
    }
    vx_object *obj = *handle;
    *handle = NULL;
    obj->release(obj);
    return 0;
}
