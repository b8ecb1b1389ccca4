/*
 * Splits a header block into name/value pairs, one line per pass of a loop that stops at the empty
 * line. Each line is checked for its colon and for CR, LF or NUL before it is added. A block that
 * fails later may leave its earlier lines already added to the list.
 */
#include "net/http_header_lines.h"

#include <string>

namespace kq::win32::net {

namespace {

bool has_control(std::string_view text) {
    // The explicit length 3 keeps the NUL in the set, which a plain literal would end at.
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

}  // namespace

bool parse_header_lines(std::string_view block, http_header_list *out) {
    size_t pos = 0;
    for (;;) {
        size_t end = block.find("\r\n", pos);
        if (end == std::string_view::npos) {
            return false;
        }
        if (end == pos) {
            return true;  // the empty line
        }
        std::string_view line = block.substr(pos, end - pos);
        size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) {
            return false;
        }
        std::string_view name = line.substr(0, colon);
        std::string_view value = line.substr(colon + 1);
        if (!value.empty() && value.front() == ' ') {
            value.remove_prefix(1);
        }
        if (has_control(name) || has_control(value)) {
            return false;
        }
        out->add(std::string(name), std::string(value));
        pos = end + 2;
    }
}

}  // namespace kq::win32::net
