// The .lnk text: "KQLNK 1", then Key=value lines in UTF-8.
#include <charconv>

#include "kqwin32/shell.h"
#include "kqwin32/text.h"

namespace compat {

namespace {

// Converts between ShellLinkData and its text form: a fixed header line, then Key=value lines in
// UTF-8 for seven known keys. parse_shell_link resets the data to defaults and checks each line
// against a table of keys. It rejects unknown or repeated keys and any value outside its limits,
// and leaves absent keys at their defaults. format_shell_link always writes all seven keys in the
// same order and ends with a newline.
constexpr std::string_view kHeader = "KQLNK 1";
constexpr size_t kMaxLinkBytes = 64 * 1024;

// Limits of the values a link keeps, in UTF-16 units.
constexpr size_t kPathUnits = MAX_PATH - 1;
constexpr size_t kTextUnits = INFOTIPSIZE - 1;

// The whole text must be the number, because from_chars takes no leading space or plus sign. So 5
// passes while +5 and 5x fail, and 12 fails ShowCmd's range of 0 to 11.
bool parse_int(std::string_view text, int lo, int hi, int &out) {
    int value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < lo || value > hi) {
        return false;
    }
    out = value;
    return true;
}

bool parse_text(std::string_view text, size_t max_units, std::u16string &out) {
    if (!is_valid_utf8(text)) {
        return false;
    }
    // A line ends at LF; CR and NUL have no place in a value either.
    if (text.find_first_of(std::string_view("\r\0", 2)) != std::string_view::npos) {
        return false;
    }
    out = to_utf16(text);
    // The limit counts UTF-16 units after conversion, so a character outside the basic plane
    // counts as two.
    return out.size() <= max_units;
}

}  // namespace

bool parse_shell_link(std::string_view text, ShellLinkData &data) {
    if (text.size() > kMaxLinkBytes) {
        return false;
    }
    data = ShellLinkData{};
    size_t pos = 0;
    bool first = true;
    unsigned seen = 0;
    while (pos < text.size()) {
        // The last line may lack a newline. A final newline ends the loop without producing an
        // empty line, but a blank line in the middle has no = and fails the parse.
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        if (first) {
            // The header must match exactly, so a header line that ends in CR fails.
            if (line != kHeader) {
                return false;
            }
            first = false;
            continue;
        }
        size_t eq = line.find('=');
        if (eq == std::string_view::npos) {
            return false;
        }
        std::string_view key = line.substr(0, eq);
        std::string_view value = line.substr(eq + 1);
        struct Field {
            std::string_view key;
            std::u16string *text;
            size_t max_units;
            int *number;
            int lo;
            int hi;
        };
        const Field fields[] = {
            {"Path", &data.path, kPathUnits, nullptr, 0, 0},
            {"Arguments", &data.arguments, kTextUnits, nullptr, 0, 0},
            {"WorkingDirectory", &data.working_directory, kPathUnits, nullptr, 0, 0},
            {"IconLocation", &data.icon_location, kPathUnits, nullptr, 0, 0},
            {"IconIndex", nullptr, 0, &data.icon_index, -65535, 65535},
            {"ShowCmd", nullptr, 0, &data.show_cmd, 0, 11},
            {"Description", &data.description, kTextUnits, nullptr, 0, 0},
        };
        bool known = false;
        for (unsigned i = 0; i < std::size(fields); ++i) {
            const Field &f = fields[i];
            if (key != f.key) {
                continue;
            }
            // seen holds one bit per table entry, so a repeated key fails the whole parse.
            if ((seen & (1u << i)) != 0) {
                return false;  // a key twice
            }
            seen |= 1u << i;
            bool ok = f.text != nullptr ? parse_text(value, f.max_units, *f.text)
                                        : parse_int(value, f.lo, f.hi, *f.number);
            if (!ok) {
                return false;
            }
            known = true;
        }
        if (!known) {
            return false;
        }
    }
    // Empty text never saw the header and fails. A header alone gives all defaults.
    return !first;
}

std::string format_shell_link(const ShellLinkData &data) {
    std::string text(kHeader);
    text += "\nPath=" + to_utf8(data.path);
    text += "\nArguments=" + to_utf8(data.arguments);
    text += "\nWorkingDirectory=" + to_utf8(data.working_directory);
    text += "\nIconLocation=" + to_utf8(data.icon_location);
    text += "\nIconIndex=" + std::to_string(data.icon_index);
    text += "\nShowCmd=" + std::to_string(data.show_cmd);
    text += "\nDescription=" + to_utf8(data.description);
    text += "\n";
    return text;
}

}  // namespace compat
