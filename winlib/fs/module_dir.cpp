/*
 * Finds the folder of the module that contains this code. It asks Windows which module holds the
 * address of this function, then reads that module's full file name into a buffer that doubles in
 * size until the whole name fits.
 */
#include "fs/module_dir.h"

#include <vector>

#include "kqwin32/windows.h"
#include "util/path.h"

namespace kq {

std::u16string get_current_module_dir() {
    HMODULE module = nullptr;
    if (!GetModuleHandleExW(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            reinterpret_cast<LPCWSTR>(&get_current_module_dir), &module)) {
        // No module could be found for the address, so the result is "".
        return {};
    }
    // A short buffer is filled to its size; grow until the name fits.
    std::vector<WCHAR> name(MAX_PATH);
    for (;;) {
        DWORD n = GetModuleFileNameW(module, name.data(), static_cast<DWORD>(name.size()));
        if (n == 0) {
            return {};
        }
        // A result equal to the buffer size means the name was cut short. Only a shorter result
        // holds the whole name.
        if (n < name.size()) {
            return get_path_dir(std::u16string_view(name.data(), n));
        }
        // Growth stops at KQ_MAX_LONG_PATH. Starting at MAX_PATH (260), the buffer tries 520, 1040
        // and so on until it reaches that limit.
        if (name.size() >= KQ_MAX_LONG_PATH) {
            return {};
        }
        name.resize(name.size() * 2);
    }
}

}  // namespace kq
