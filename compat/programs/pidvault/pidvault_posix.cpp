// The peer-id library's settings in machine.ini, the name the root gives.
#include "kqwin32/windows.h"
#include "pidvault_platform.h"

int64_t pidvault_setting(const char *key, int64_t fallback) {
    return compat::machine_ini()->integer("pidvault", key, fallback);
}

std::u16string pidvault_computer_name() {
    return compat::computer_name();
}
