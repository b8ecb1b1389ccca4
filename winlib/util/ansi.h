#pragma once

#include <string>
#include <string_view>

namespace kq {

// Text in the machine's ANSI code page to UTF-16; "" for empty input or
// when the system refuses the conversion.
std::u16string ansi_to_utf16(std::string_view text);
void ansi_to_utf16(std::string_view text, std::u16string &out);

// UTF-16 to the machine's ANSI code page (for the system's "A" calls);
// characters the code page lacks become its default character.
std::string utf16_to_ansi(std::u16string_view text);

}  // namespace kq
