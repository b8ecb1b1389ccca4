#include "platform/vx_socket.h"

#include <atomic>

#include "common/vx_errors.h"
#include "platform/vx_os.h"

static std::atomic<vx_socket_fault_fn> g_fault{nullptr};

void vx_hook_set_socket_fault(vx_socket_fault_fn fn) {
    g_fault.store(fn);
}

int vx_socket_injected_fault(int call, vx_socket s) {
    vx_socket_fault_fn fn = g_fault.load();
    return fn != nullptr ? fn(call, s) : VX_OK;
}
