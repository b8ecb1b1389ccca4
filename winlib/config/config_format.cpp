#include "config/config.h"
#include "util/ansi.h"

namespace kq::config {

namespace {

// What one line holds.
struct line_meaning {
    enum { other, section, item } kind = other;
    std::u16string_view name;  // the section's name, or the item's key
    std::u16string_view value;
};

line_meaning read_line(std::u16string_view line) {
    line_meaning out;
    if (!line.empty() && line[0] == u'[') {
        size_t close = line.rfind(u']');
        if (close != line.npos && close > 1) {
            out.kind = line_meaning::section;
            out.name = line.substr(1, close - 1);
            return out;
        }
    }
    size_t equals = line.find(u'=');
    if (equals == line.npos) {
        return out;
    }
    out.kind = line_meaning::item;
    out.name = line.substr(0, equals);
    out.value = line.substr(equals + 1);
    // A trailing comment; the value may not hold "#" itself.
    size_t hash = out.value.rfind(u'#');
    if (hash != out.value.npos) {
        out.value = out.value.substr(0, hash);
    }
    return out;
}

// Little-endian units from the given byte offset; an odd last byte is left
// out. "\r" is dropped, "\n" ends a line.
template <class OnLine>
void utf16_lines(std::string_view bytes, size_t from, OnLine on_line) {
    std::u16string line;
    for (size_t i = from; i + 1 < bytes.size(); i += 2) {
        char16_t unit = static_cast<char16_t>(static_cast<uint8_t>(bytes[i]) |
                                              static_cast<uint8_t>(bytes[i + 1]) << 8);
        if (unit == u'\n') {
            on_line(line);
            line.clear();
        } else if (unit != u'\r') {
            line.push_back(unit);
        }
    }
    on_line(line);
}

// Lines of the ANSI code page, each converted on its own. "\r" is dropped;
// "\n" and the byte 0xFF end a line (0xFF is no byte of the code pages'
// characters).
template <class OnLine>
void ansi_lines(std::string_view bytes, OnLine on_line) {
    std::string line;
    std::u16string wide;
    for (size_t i = 0; i <= bytes.size(); ++i) {
        char c = i < bytes.size() ? bytes[i] : '\n';
        if (c == '\n' || c == '\xff') {
            ansi_to_utf16(line, wide);
            on_line(wide);
            line.clear();
        } else if (c != '\r') {
            line.push_back(c);
        }
    }
}

}  // namespace

void read_config_bytes(std::string_view bytes, config &cfg) {
    if (bytes.size() < 2) {
        return;
    }
    size_t open = std::u16string::npos;
    auto on_line = [&cfg, &open](std::u16string_view line) {
        line_meaning meaning = read_line(line);
        if (meaning.kind == line_meaning::section) {
            open = cfg.open_section(meaning.name);
        } else if (meaning.kind == line_meaning::item && open != std::u16string::npos) {
            cfg.put(open, meaning.name, meaning.value);
        }
    };
    const auto b0 = static_cast<uint8_t>(bytes[0]);
    const auto b1 = static_cast<uint8_t>(bytes[1]);
    const unsigned first = b0 | b1 << 8;
    // A byte-order mark, "[" or an ASCII character followed by a zero byte.
    if (first == 0xFEFF || first == u'[' || first < 128) {
        utf16_lines(bytes, first == 0xFEFF ? 2 : 0, on_line);
    } else {
        ansi_lines(bytes, on_line);
    }
}

std::string write_config_bytes(const config &cfg) {
    std::u16string text = u"\xFEFF";
    std::u16string name, key, value;
    for (size_t s = 0; s < cfg.get_section_count(); ++s) {
        cfg.get_section(s, name);
        text += u"[" + name + u"]\r\n";
        for (size_t i = 0; i < cfg.get_item_count(s); ++i) {
            cfg.get_item(s, i, key, value);
            text += key + u"=" + value + u"\r\n";
        }
        text += u"\r\n";
    }
    std::string bytes;
    bytes.reserve(text.size() * 2);
    for (char16_t unit : text) {
        bytes.push_back(static_cast<char>(unit & 0xFF));
        bytes.push_back(static_cast<char>(unit >> 8));
    }
    return bytes;
}

}  // namespace kq::config
