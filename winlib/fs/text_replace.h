#pragma once

#include <string>
#include <string_view>

namespace kq {

// Every match of pattern, scanning left to right without overlap, replaced.
// With ignore_case only ASCII letters fold. An empty pattern leaves the text
// as it is.
std::string replace_all(std::string_view text, std::string_view pattern,
                        std::string_view replacement, bool ignore_case);

// "%" and two hex digits (either case) become that byte when it is printable
// ASCII (32..126); everything else, including a stray "%", is kept.
std::string percent_decode_printable(std::string_view text);

}  // namespace kq
