// IniDocument: INI text kept line by line, read and edited by the Windows
// profile rules.
#include "kqwin32/profile.h"
#include "kqwin32/text.h"

namespace compat {

namespace {

bool is_blank(char16_t c) {
    return c == u' ' || c == u'\t';
}

// Strips only spaces and tabs from both ends, so other control characters such as a stray CR stay
// part of the text.
std::u16string_view trim(std::u16string_view s) {
    while (!s.empty() && is_blank(s.front())) {
        s.remove_prefix(1);
    }
    while (!s.empty() && is_blank(s.back())) {
        s.remove_suffix(1);
    }
    return s;
}

// One line as the profile functions see it.
struct Parsed {
    // Lines that are empty, start with ';', have no ']' after '[', or have no '=' past the first
    // character all stay other and are ignored by lookups but kept in the document.
    enum Kind { other, section, key } kind = other;
    std::u16string_view name;
    std::u16string_view value;  // keys only, trimmed, quotes kept
};

// The byte-order mark is looked for only when first is true, so callers pass i == 0 to make it
// apply to line zero alone.
Parsed parse_line(std::u16string_view text, bool first) {
    if (first && !text.empty() && text.front() == u'\uFEFF') {
        text.remove_prefix(1);  // a UTF-8 file's byte-order mark
    }
    std::u16string_view line = trim(text);
    Parsed p;
    if (line.empty() || line.front() == u';') {
        return p;
    }
    // The section name is whatever lies between '[' and the first ']', trimmed, and anything after
    // ']' is ignored: "[ Fonts ] x" gives "Fonts".
    if (line.front() == u'[') {
        size_t close = line.find(u']');
        if (close != std::u16string_view::npos) {
            p.kind = Parsed::section;
            p.name = trim(line.substr(1, close - 1));
        }
        return p;
    }
    size_t eq = line.find(u'=');
    // eq is checked against the trimmed line, so "=x" has an empty name and is not a key; " Size =
    // 12 " gives name "Size" and value "12".
    if (eq != std::u16string_view::npos && eq != 0) {
        p.kind = Parsed::key;
        p.name = trim(line.substr(0, eq));
        p.value = trim(line.substr(eq + 1));
    }
    return p;
}

// Only a matching pair is removed: "'a b'" gives "a b", while "\"a'" and a lone "\"" come back
// unchanged.
std::u16string_view strip_quotes(std::u16string_view value) {
    if (value.size() >= 2 && (value.front() == u'"' || value.front() == u'\'') &&
        value.back() == value.front()) {
        return value.substr(1, value.size() - 2);
    }
    return value;
}

// Comparison ignores case and the first spelling seen wins, so "Main" followed by "MAIN" leaves
// only "Main"; each call scans the whole list.
void append_unique(std::vector<std::u16string> *names, std::u16string_view name) {
    for (const auto &n : *names) {
        if (equal_without_case(n, name)) {
            return;
        }
    }
    names->emplace_back(name);
}

}  // namespace

IniDocument IniDocument::decode(std::string_view bytes) {
    IniDocument doc;
    std::u16string text;
    // A leading FF FE selects UTF-16LE, and the same encoding is used again by encode; any other
    // bytes go through the ANSI conversion.
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
        static_cast<unsigned char>(bytes[1]) == 0xFE) {
        doc.encoding_ = Encoding::utf16le;
        text.reserve((bytes.size() - 2) / 2);
        // Bytes are paired low then high after the two-byte mark; with an odd count the last byte
        // has no partner and is not read.
        for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
            text.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                                 static_cast<unsigned char>(bytes[i + 1]) << 8));
        }
    } else {
        text = ansi_to_utf16(bytes);
    }
    bool line_end_known = false;
    size_t start = 0;
    while (start < text.size()) {
        // CR LF, a lone CR and a lone LF each end one line, and the exact terminator is stored
        // with the line so encode can write it back unchanged.
        size_t stop = text.find_first_of(u"\r\n", start);
        // Text after the last terminator becomes a line with an empty end; text that ends in a
        // terminator gets no extra empty line.
        if (stop == std::u16string::npos) {
            doc.lines_.push_back({text.substr(start), u""});
            break;
        }
        size_t after = stop + 1;
        if (text[stop] == u'\r' && after < text.size() && text[after] == u'\n') {
            ++after;
        }
        doc.lines_.push_back({text.substr(start, stop - start), text.substr(stop, after - stop)});
        // The first terminator found becomes the one used for lines added later by insert_line.
        if (!line_end_known) {
            doc.line_end_ = doc.lines_.back().end;
            line_end_known = true;
        }
        start = after;
    }
    return doc;
}

std::string IniDocument::encode() const {
    std::u16string text;
    // Lines are joined with their own stored ends, so an unedited document reproduces its decoded
    // text.
    for (const Line &line : lines_) {
        text += line.text;
        text += line.end;
    }
    if (encoding_ == Encoding::ansi) {
        return utf16_to_ansi(text);
    }
    // Written as the FF FE mark followed by each unit low byte first, the same layout decode
    // reads.
    std::string bytes = "\xFF\xFE";
    bytes.reserve(2 + text.size() * 2);
    for (char16_t c : text) {
        bytes.push_back(static_cast<char>(c & 0xFF));
        bytes.push_back(static_cast<char>(c >> 8));
    }
    return bytes;
}

// Only the first header matching case-insensitively counts; end is the next header of any name, or
// lines_.size(). For ["[A]", "x=1", "[B]"] and "a", begin is 0 and end is 2.
bool IniDocument::find_section(std::u16string_view section, size_t *begin, size_t *end) const {
    size_t i = 0;
    for (; i < lines_.size(); ++i) {
        Parsed p = parse_line(lines_[i].text, i == 0);
        if (p.kind == Parsed::section && equal_without_case(p.name, section)) {
            break;
        }
    }
    if (i == lines_.size()) {
        return false;
    }
    *begin = i;
    for (++i; i < lines_.size(); ++i) {
        if (parse_line(lines_[i].text, false).kind == Parsed::section) {
            break;
        }
    }
    *end = i;
    return true;
}

// Returns the first matching key in [begin, end), so a repeated key in one section is shadowed by
// its earlier copy.
std::optional<size_t> IniDocument::find_key(size_t begin, size_t end,
                                            std::u16string_view key) const {
    for (size_t i = begin; i < end; ++i) {
        Parsed p = parse_line(lines_[i].text, i == 0);
        if (p.kind == Parsed::key && equal_without_case(p.name, key)) {
            return i;
        }
    }
    return std::nullopt;
}

std::optional<std::u16string> IniDocument::value(std::u16string_view section,
                                                 std::u16string_view key) const {
    size_t begin = 0;
    size_t end = 0;
    if (!find_section(section, &begin, &end)) {
        return std::nullopt;
    }
    // begin + 1 skips the header line itself.
    auto line = find_key(begin + 1, end, key);
    if (!line) {
        return std::nullopt;
    }
    // The stored value is trimmed and then loses one matching pair of outer quotes.
    return std::u16string(strip_quotes(parse_line(lines_[*line].text, false).value));
}

std::vector<std::u16string> IniDocument::section_names() const {
    std::vector<std::u16string> names;
    for (size_t i = 0; i < lines_.size(); ++i) {
        Parsed p = parse_line(lines_[i].text, i == 0);
        if (p.kind == Parsed::section) {
            append_unique(&names, p.name);
        }
    }
    return names;
}

// Only keys of the first matching section are listed, with case-insensitive duplicates merged.
std::vector<std::u16string> IniDocument::key_names(std::u16string_view section) const {
    std::vector<std::u16string> names;
    size_t begin = 0;
    size_t end = 0;
    if (find_section(section, &begin, &end)) {
        for (size_t i = begin + 1; i < end; ++i) {
            Parsed p = parse_line(lines_[i].text, false);
            if (p.kind == Parsed::key) {
                append_unique(&names, p.name);
            }
        }
    }
    return names;
}

// at may equal lines_.size() to append; the new line always gets line_end_.
void IniDocument::insert_line(size_t at, std::u16string text) {
    // The line before gets an end if it had none (an unended last line).
    if (at > 0 && lines_[at - 1].end.empty()) {
        lines_[at - 1].end = line_end_;
    }
    lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(at), {std::move(text), line_end_});
}

bool IniDocument::set(std::u16string_view section, std::u16string_view key,
                      std::u16string_view value) {
    size_t begin = 0;
    size_t end = 0;
    if (!find_section(section, &begin, &end)) {
        // A new section goes at the end, apart from the one before by an empty line.
        if (!lines_.empty() && !trim(lines_.back().text).empty()) {
            // A blank separator is added only when the last line has visible text.
            insert_line(lines_.size(), u"");
        }
        insert_line(lines_.size(), u"[" + std::u16string(section) + u"]");
        insert_line(lines_.size(), std::u16string(key) + u"=" + std::u16string(value));
        return true;
    }
    // The rewritten line is name=value with no spaces around '=', so the old spacing and any
    // quotes on the value are dropped; false means the line was already exactly that text.
    if (auto line = find_key(begin + 1, end, key)) {
        // The key keeps its spelling and the line its place.
        std::u16string text(parse_line(lines_[*line].text, *line == 0).name);
        text += u"=";
        text += value;
        if (text == lines_[*line].text) {
            return false;
        }
        lines_[*line].text = std::move(text);
        return true;
    }
    // A new key follows the section's last non-empty line.
    size_t at = end;
    // Walking back over blank lines puts the key before the gap that separates this section from
    // the next. With ["[A]", "x=1", "", "[B]"], end is 3, at stops at 2, and the key lands after
    // x=1.
    while (at > begin + 1 && trim(lines_[at - 1].text).empty()) {
        --at;
    }
    insert_line(at, std::u16string(key) + u"=" + std::u16string(value));
    return true;
}

bool IniDocument::remove_key(std::u16string_view section, std::u16string_view key) {
    size_t begin = 0;
    size_t end = 0;
    if (!find_section(section, &begin, &end)) {
        return false;
    }
    auto line = find_key(begin + 1, end, key);
    if (!line) {
        return false;
    }
    // Only the first matching line goes; a later duplicate key with the same name would then
    // become the visible one.
    lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(*line));
    return true;
}

bool IniDocument::remove_section(std::u16string_view section) {
    size_t begin = 0;
    size_t end = 0;
    if (!find_section(section, &begin, &end)) {
        return false;
    }
    // Removes the header and every line up to the next header, comments and blank lines included,
    // but only for the first section with that name.
    lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(begin),
                 lines_.begin() + static_cast<std::ptrdiff_t>(end));
    return true;
}

UINT profile_int(std::u16string_view value) {
    size_t i = 0;
    bool negative = false;
    // No leading blanks are skipped, so " 5" gives 0; a sign may come before the optional 0x
    // prefix.
    if (i < value.size() && (value[i] == u'-' || value[i] == u'+')) {
        negative = value[i++] == u'-';
    }
    unsigned base = 10;
    if (i + 1 < value.size() && value[i] == u'0' &&
        (value[i + 1] == u'x' || value[i + 1] == u'X')) {
        base = 16;
        i += 2;
    }
    uint32_t result = 0;  // wraps as the 32-bit result does
    // Digits are read until the first character that is not one, so "12ab" gives 12, "0x1G" gives
    // 1 and "abc" gives 0.
    for (; i < value.size(); ++i) {
        char16_t c = value[i];
        unsigned digit;
        if (c >= u'0' && c <= u'9') {
            digit = c - u'0';
        } else if (base == 16 && c >= u'a' && c <= u'f') {
            digit = c - u'a' + 10;
        } else if (base == 16 && c >= u'A' && c <= u'F') {
            digit = c - u'A' + 10;
        } else {
            break;
        }
        result = result * base + digit;
    }
    // Negation wraps in 32 bits: "-1" gives 0xFFFFFFFF and "-0x10" gives 0xFFFFFFF0.
    return negative ? 0u - result : result;
}

}  // namespace compat
