#pragma once

#include <string>

namespace kq {

// The path of the module (program or library) that holds this code; "" when
// it cannot be found.
std::u16string get_current_module_path();

}  // namespace kq
