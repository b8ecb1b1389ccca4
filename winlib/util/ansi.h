#pragma once

#include <string>
#include <string_view>

namespace kq {

// Text in the machine's ANSI code page to UTF-16; "" for empty input or
// when the system refuses the conversion.
std::u16string ansi_to_utf16(std::string_view text);
void ansi_to_utf16(std::string_view text, std::u16string &out);

}  // namespace kq
