// Handles of the platform layer's kernel objects (threads and events).
//
// A handle points to a record whose first member says how to release it, so
// one close call serves every kind, as the target system's handles do.
#pragma once

typedef struct vx_object {
    void (*release)(struct vx_object *obj);
} vx_object;

typedef vx_object *vx_handle;

// Releases *handle when it is set and clears it. Always 0.
int vx_handle_close(vx_handle *handle);
