#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kqwin32/windows.h"

namespace kq::win32::net {

// A calendar time in UTC, shaped as the system's own time record.
struct system_time {
    uint16_t year = 0;
    uint16_t month = 0;        // 1..12
    uint16_t day_of_week = 0;  // Sunday 0 .. Saturday 6
    uint16_t day = 0;
    uint16_t hour = 0;
    uint16_t minute = 0;
    uint16_t second = 0;
    uint16_t milliseconds = 0;
};

// RFC 1123 only ("Sun, 06 Nov 1994 08:49:37 GMT"); every field bounded, the
// day checked against its month.
bool parse_http_date(std::string_view text, system_time *out);
// "%a, %d %b %Y %H:%M:%S GMT" with English names.
std::string format_http_date(const system_time &time);

bool system_time_to_file_time(const system_time &time, FILETIME *out);
bool file_time_to_system_time(const FILETIME &time, system_time *out);

}  // namespace kq::win32::net
