// calls.log, ui.log and engine.log: escaped TAB-separated lines, each handed
// whole to the platform's writer (record_root.cpp, windows/record.cpp).
#include "kqwin32/record.h"
#include "kqwin32/text.h"

namespace compat {

namespace {

// The kind is the first field, every field is escaped so it can hold no raw TAB or newline, and
// the single trailing '\n' is the only raw line break.
template <class Fields>
std::string build_line(std::string_view kind, const Fields &fields) {
    std::string line = escape_log_field(kind);
    for (const auto &f : fields) {
        line.push_back('\t');
        line += escape_log_field(f);
    }
    line.push_back('\n');
    return line;
}

}  // namespace

std::string escape_log_field(std::string_view field) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(field.size());
    for (char ch : field) {
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                // Other control bytes become \x and two lowercase hex digits, so 0x1B becomes
                // "\x1b"; bytes of 0x80 and above pass through, which leaves UTF-8 intact.
                if (c < 0x20 || c == 0x7F) {
                    out += "\\x";
                    out.push_back(kHex[c >> 4]);
                    out.push_back(kHex[c & 0xF]);
                } else {
                    out.push_back(ch);
                }
        }
    }
    return out;
}

std::string unescape_log_field(std::string_view field) {
    std::string out;
    out.reserve(field.size());
    for (size_t i = 0; i < field.size(); ++i) {
        // A backslash that ends the field is kept as a literal character.
        if (field[i] != '\\' || i + 1 == field.size()) {
            out.push_back(field[i]);
            continue;
        }
        char next = field[++i];
        switch (next) {
            case 't':
                out.push_back('\t');
                break;
            case 'n':
                out.push_back('\n');
                break;
            case 'r':
                out.push_back('\r');
                break;
            // Needs two hex digits after x; otherwise the "\x" stays in the output and the
            // following characters are read as ordinary text.
            case 'x':
                if (i + 2 < field.size() && hex_digit_value(field[i + 1]) >= 0 &&
                    hex_digit_value(field[i + 2]) >= 0) {
                    out.push_back(static_cast<char>(hex_digit_value(field[i + 1]) * 16 +
                                                    hex_digit_value(field[i + 2])));
                    i += 2;
                } else {
                    out += "\\x";
                }
                break;
            default:
                // Any other escaped character stands for itself, which is how "\\\\" decodes to a
                // single backslash.
                out.push_back(next);
        }
    }
    return out;
}

// Escaping guarantees no raw TAB inside a field, so splitting on every raw TAB restores the fields
// exactly; an empty line yields one empty field.
std::vector<std::string> split_log_line(std::string_view line) {
    std::vector<std::string> fields;
    for (;;) {
        size_t tab = line.find('\t');
        fields.push_back(unescape_log_field(line.substr(0, tab)));
        if (tab == std::string_view::npos) {
            return fields;
        }
        line.remove_prefix(tab + 1);
    }
}

bool record(Log log, std::string_view kind, std::initializer_list<std::string_view> fields) {
    return append_log_line(log, build_line(kind, fields));
}

bool record(Log log, std::string_view kind, const std::vector<std::string> &fields) {
    return append_log_line(log, build_line(kind, fields));
}

// Turns UTF-16 text into UTF-8 for use as a log field.
std::string field(std::u16string_view text) {
    return to_utf8(text);
}

}  // namespace compat
