#pragma once

#include <string>

namespace kq {

// The program's own file (Windows path); "" on failure.
std::u16string get_current_exe_path();
// Its folder with a trailing separator.
std::u16string get_current_exe_dir();
// The module (program or library) that holds this code; "" when it cannot
// be found.
std::u16string get_current_module_path();
// Its folder with a trailing separator.
std::u16string get_current_module_dir();

}  // namespace kq
