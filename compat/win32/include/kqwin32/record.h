// The recorders: calls.log (outside effects: programs started, denied writes,
// delayed moves, ...), ui.log (dialogs, tray, folder browser) and engine.log
// (every call into the UI engine, compat/ui_engine). One line per
// event, fields separated by TAB, the kind first; each line is one O_APPEND
// write, so lines from several processes never interleave.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#ifndef _WIN32
namespace compat {

enum class Log { calls, ui, engine };

// Appends kind and fields (UTF-8) as one escaped line to the root's log.
// Without a root nothing is written. False when the write failed.
bool record(Log log, std::string_view kind, std::initializer_list<std::string_view> fields = {});
bool record(Log log, std::string_view kind, const std::vector<std::string> &fields);

// Field escaping: '\' -> "\\", TAB -> "\t", LF -> "\n", CR -> "\r", other
// bytes below 0x20 and 0x7F -> "\xHH". unescape_log_field reverses it.
std::string escape_log_field(std::string_view field);
std::string unescape_log_field(std::string_view field);
// One log line (without its LF) split into unescaped fields.
std::vector<std::string> split_log_line(std::string_view line);

// UTF-8 of a UTF-16 field, for the record() lists.
std::string field(std::u16string_view text);

}  // namespace compat
#endif  // _WIN32
