// The updater's command line: -type, -skp, -url, -exe, -path and -silent,
// each value between the two double quotes that follow its switch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kqupdate {

// Field sizes in UTF-16 units, the terminator included: a value must be
// shorter than its field.
inline constexpr size_t kUrlField = 1024;
inline constexpr size_t kPathField = 260;
inline constexpr size_t kSilentField = 30;

// The process-wide record the updater is made from.
struct UpdateCommandLine {
    int32_t type = 1;      // 0: the package is an installer to run; 1: an archive
    int32_t reserved = 0;  // always 0
    std::u16string url;
    std::u16string skin_folder;   // empty: silent mode
    std::u16string program_path;  // the client's program file
    std::u16string install_folder;
    std::u16string silent;  // the "-silent" value, read apart from the record
};

// The value of one switch. A switch counts only as a whole word outside
// quotes: at the line's start or after a blank, and followed by a blank, a
// quote or the end. Its value is the text between the next two double
// quotes; a missing switch or quote gives "". The first occurrence wins.
std::u16string switch_value(std::u16string_view line, std::u16string_view name);

// Fills out from the raw command line (GetCommandLineW). False when a value
// does not fit its field: the line is then invalid and nothing may be done.
bool parse_command_line(std::u16string_view line, UpdateCommandLine &out);

}  // namespace kqupdate
