#include "util/module_path.h"

#include "kqwin32/windows.h"
#include "util/path.h"

namespace kq {

namespace {

// GetModuleFileNameW into a buffer of MAX_PATH characters; "" on failure or
// when the name does not fit.
std::u16string module_file_name(HMODULE module) {
    char16_t name[260];
    DWORD n = GetModuleFileNameW(module, name, sizeof name / sizeof name[0]);
    if (n == 0 || n >= sizeof name / sizeof name[0]) {
        return {};
    }
    return std::u16string(name, n);
}

}  // namespace

std::u16string get_current_exe_path() {
    return module_file_name(nullptr);
}

std::u16string get_current_exe_dir() {
    return get_upper_dir(get_current_exe_path());
}

// The module whose memory holds this very function: the program or library
// this library is linked into.
std::u16string get_current_module_path() {
    HMODULE module = nullptr;
    if (!GetModuleHandleExW(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            reinterpret_cast<LPCWSTR>(&get_current_module_path), &module)) {
        return {};
    }
    return module_file_name(module);
}

std::u16string get_current_module_dir() {
    return get_upper_dir(get_current_module_path());
}

}  // namespace kq
