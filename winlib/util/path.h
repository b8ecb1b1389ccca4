#pragma once

#include <string>
#include <string_view>

namespace kq {

// Pieces of a path; "\" and "/" both separate. Where a piece needs a
// separator that is missing, the result is "" with last error 20100001, as
// it is for an empty path.

// After the last separator; the whole text when there is none.
std::u16string get_file_name(std::u16string_view path);
// The file name without the text from its last "." on.
std::u16string get_file_main_name(std::u16string_view path);
// The file name after its last "."; "" when there is none.
std::u16string get_file_ext(std::u16string_view path);
// Up to and including the last separator.
std::u16string get_path_dir(std::u16string_view path);
// Up to and including the first separator.
std::u16string get_path_root(std::u16string_view path);
// One trailing separator dropped, then up to and including the last one.
std::u16string get_upper_dir(std::u16string_view path);

}  // namespace kq
