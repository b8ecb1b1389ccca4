/*
 * Reads the updater's switches from the raw command line. find_switch locates a switch as a whole
 * word outside quotes, switch_value takes the quoted text after it, and parse_command_line gathers
 * all six into a record. The record is only written when no value is too long for its field.
 */
#include "command_line.h"

namespace kqupdate {

namespace {

bool is_blank(char16_t c) {
    return c == u' ' || c == u'\t';
}

// Where the switch starts as a whole word outside quotes, or npos.
size_t find_switch(std::u16string_view line, std::u16string_view name) {
    bool quoted = false;
    for (size_t i = 0; i < line.size(); ++i) {
        char16_t c = line[i];
        // Each quote flips the state, so in '-url "a -exe b"' the inner -exe is never found.
        if (c == u'"') {
            quoted = !quoted;
            continue;
        }
        if (quoted || (i > 0 && !is_blank(line[i - 1]))) {
            continue;
        }
        // Matching is case-sensitive: "-URL" does not match "-url".
        if (line.substr(i, name.size()) != name) {
            continue;
        }
        size_t after = i + name.size();
        // The check on the next character refuses prefixes, so "-type" is not found in "-types".
        if (after == line.size() || is_blank(line[after]) || line[after] == u'"') {
            return i;
        }
    }
    return std::u16string_view::npos;
}

}  // namespace

std::u16string switch_value(std::u16string_view line, std::u16string_view name) {
    size_t at = find_switch(line, name);
    if (at == std::u16string_view::npos) {
        return {};
    }
    // The opening quote is searched anywhere after the name, so it can lie past other text or
    // another switch.
    size_t open = line.find(u'"', at + name.size());
    if (open == std::u16string_view::npos) {
        return {};
    }
    size_t close = line.find(u'"', open + 1);
    if (close == std::u16string_view::npos) {
        return {};
    }
    return std::u16string(line.substr(open + 1, close - open - 1));
}

bool parse_command_line(std::u16string_view line, UpdateCommandLine &out) {
    UpdateCommandLine r;
    std::u16string type = switch_value(line, u"-type");
    // Any value but "0", a missing switch included, means an archive.
    r.type = type == u"0" ? 0 : 1;
    r.skin_folder = switch_value(line, u"-skp");
    r.url = switch_value(line, u"-url");
    r.program_path = switch_value(line, u"-exe");
    r.install_folder = switch_value(line, u"-path");
    r.silent = switch_value(line, u"-silent");
    // A cut URL or path would fetch, unpack into or restart the wrong thing.
    if (r.url.size() >= kUrlField || r.skin_folder.size() >= kPathField ||
        r.program_path.size() >= kPathField || r.install_folder.size() >= kPathField ||
        r.silent.size() >= kSilentField) {
        return false;
    }
    out = std::move(r);
    return true;
}

}  // namespace kqupdate
