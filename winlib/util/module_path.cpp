#include "util/module_path.h"

#include <vector>

#include "kqwin32/windows.h"
#include "util/path.h"

namespace kq {

namespace {

// GetModuleFileNameW of a module; "" on failure. A short buffer is filled to
// its size, so it grows until the name fits.
std::u16string module_file_name(HMODULE module) {
    std::vector<WCHAR> name(MAX_PATH);
    for (;;) {
        DWORD n = GetModuleFileNameW(module, name.data(), static_cast<DWORD>(name.size()));
        if (n == 0) {
            return {};
        }
        if (n < name.size()) {
            return std::u16string(name.data(), n);
        }
        if (name.size() >= KQ_MAX_LONG_PATH) {
            return {};
        }
        name.resize(name.size() * 2);
    }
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
