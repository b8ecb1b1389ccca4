// machine.ini: parsing (bytes from a file anyone may write, so every line is
// checked and the whole is bounded) and the shared facts.
#include <cerrno>
#include <cstdlib>

#include "kqwin32/machine.h"
#include "kqwin32/text.h"

namespace compat {

namespace {

// '\n' is left out of the set because parse splits lines on it; '\r' is trimmed so CRLF lines read
// the same as LF ones.
std::string_view trim(std::string_view s) {
    size_t b = s.find_first_not_of(" \t\r\f\v");
    if (b == std::string_view::npos) {
        return {};
    }
    size_t e = s.find_last_not_of(" \t\r\f\v");
    return s.substr(b, e - b + 1);
}

}  // namespace

MachineIni MachineIni::parse(std::string_view text) {
    MachineIni ini;
    // An oversized file yields an empty ini, so every lookup falls back to its default.
    if (text.size() > max_bytes) {
        return ini;
    }
    // UTF-8 files may start with a byte-order mark.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") {
        text.remove_prefix(3);
    }
    // Entries that come before any header land in the section named "".
    std::string section;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view line = trim(text.substr(0, nl));
        // The last line needs no closing newline.
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        if (line.empty() || line[0] == ';' || line[0] == '#') {
            continue;
        }
        if (line[0] == '[') {
            size_t close = line.find(']');
            // A header without ']' is skipped, and the previous section stays current.
            if (close != std::string_view::npos) {
                section = fold_case_utf8(trim(line.substr(1, close - 1)));
            }
            continue;
        }
        // A line with no '=' is ignored.
        size_t eq = line.find('=');
        if (eq == std::string_view::npos) {
            continue;
        }
        std::string_view key = trim(line.substr(0, eq));
        if (key.empty()) {
            continue;
        }
        // The split is at the first '=', so "a=b=c" stores "b=c"; a repeated key keeps its last
        // value. Section and key are case-folded, while the value is kept as written.
        ini.sections_[section][fold_case_utf8(key)] = std::string(trim(line.substr(eq + 1)));
    }
    return ini;
}

std::optional<std::string> MachineIni::value(std::string_view section, std::string_view key) const {
    auto s = sections_.find(fold_case_utf8(section));
    if (s == sections_.end()) {
        return std::nullopt;
    }
    auto k = s->second.find(fold_case_utf8(key));
    if (k == s->second.end()) {
        return std::nullopt;
    }
    return k->second;
}

std::string MachineIni::text(std::string_view section, std::string_view key,
                             std::string_view fallback) const {
    auto v = value(section, key);
    return v ? *v : std::string(fallback);
}

int64_t MachineIni::integer(std::string_view section, std::string_view key,
                            int64_t fallback) const {
    auto v = value(section, key);
    if (!v || v->empty()) {
        return fallback;
    }
    const char *begin = v->c_str();
    char *end = nullptr;
    errno = 0;
    // Base 0 reads "0x10" as 16 and "010" as 8.
    long long n = std::strtoll(begin, &end, 0);
    // A value out of range, one with no digits, or one with trailing text such as "12 MB" gives
    // the fallback.
    if (errno != 0 || end == begin || *end != '\0') {
        return fallback;
    }
    return n;
}

bool MachineIni::has_section(std::string_view section) const {
    return sections_.count(fold_case_utf8(section)) != 0;
}

OsVersion os_version() {
    auto ini = machine_ini();
    std::string text = ini->text("os", "version", "6.1");
    OsVersion v{6, 1, 0, 2};
    const char *p = text.c_str();
    char *end = nullptr;
    // Only "major.minor" with both parts under 100 replaces the 6.1 default; "10" without a dot,
    // or "5.1.2600", keeps it.
    unsigned long major = std::strtoul(p, &end, 10);
    if (end != p && *end == '.') {
        const char *q = end + 1;
        unsigned long minor = std::strtoul(q, &end, 10);
        if (end != q && *end == '\0' && major < 100 && minor < 100) {
            v.major = static_cast<DWORD>(major);
            v.minor = static_cast<DWORD>(minor);
        }
    }
    // The build default follows the version: 6.1 gives 7601, 6.0 gives 6002, 5.1 gives 2600, and
    // any other version gives 0.
    DWORD build = v.major == 6 && v.minor == 1   ? 7601
                  : v.major == 6 && v.minor == 0 ? 6002
                  : v.major == 5 && v.minor == 1 ? 2600
                                                 : 0;
    int64_t b = ini->integer("os", "build", build);
    // A build outside 0 to 0xFFFF falls back to that default.
    v.build = b >= 0 && b <= 0xFFFF ? static_cast<DWORD>(b) : build;
    // Any platform value but 1 reports 2.
    v.platform_id = ini->integer("os", "platform", 2) == 1 ? 1 : 2;
    return v;
}

std::u16string computer_name() {
    return to_utf16(machine_ini()->text("os", "computer_name", "KQ-TEST-PC"));
}

std::u16string user_name() {
    return to_utf16(machine_ini()->text("os", "user", "test"));
}

}  // namespace compat
