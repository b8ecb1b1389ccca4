#pragma once

#include <string>

namespace kq {

// The maker's data folders, each created when missing and given with a
// trailing separator; "" when the base folder cannot be had.

// The common application data folder + "\Marvane\".
std::u16string get_common_appdata_dir();
// The user's application data folder + "\Marvane\".
std::u16string get_appdata_dir();
// The temporary folder + "Marvane\".
std::u16string get_tmpdata_dir();

}  // namespace kq
