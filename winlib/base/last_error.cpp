#include "base/errors.h"

namespace kq {

// The thread's last error lives here until the Win32 stand-in provides it.
namespace {
thread_local uint32_t last_error = 0;
}

void set_last_error(uint32_t code) {
    last_error = code;
}

uint32_t get_last_error() {
    return last_error;
}

}  // namespace kq
