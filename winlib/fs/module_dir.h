#pragma once

#include <string>

namespace kq {

// The Windows folder of the module (program or library) that holds this code,
// with its trailing "\"; "" when it cannot be found.
std::u16string get_current_module_dir();

}  // namespace kq
