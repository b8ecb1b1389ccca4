#pragma once

#include <string_view>

#include "net/http_header_list.h"

namespace kq::win32::net {

// Parses "name: value\r\n" lines up to and including the empty line that
// ends the block; one space after ":" is dropped, an empty value is kept.
// False for a line without ":" or "\r\n", an empty name, or a missing end.
bool parse_header_lines(std::string_view block, http_header_list *out);

}  // namespace kq::win32::net
