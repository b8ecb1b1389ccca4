/*
 * Parses and formats fixed-form HTTP dates such as "Sun, 06 Nov 1994 08:49:37 GMT", and converts
 * system_time to and from FILETIME counts of 100-nanosecond units since 1601. Both conversions go
 * through a day count relative to 1970-01-01, using the civil-date formulas below, and shift by
 * the 1601 to 1970 offset in seconds.
 */
#include "net/http_date.h"

#include <array>
#include <cstdio>

namespace kq::win32::net {

namespace {

constexpr std::array<std::string_view, 7> day_names = {"Sun", "Mon", "Tue", "Wed",
                                                       "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> month_names = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// 100-nanosecond units from 1601-01-01 to 1970-01-01.
constexpr int64_t epoch_difference_seconds = 11644473600;

// Days from 1970-01-01 to y-m-d (proleptic Gregorian).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, so the leap day falls at the end of the year. Tracing
    // 1970-01-01: y becomes 1969, era 4, yoe 369, doy 306, doe 135080, and 4*146097 + 135080 -
    // 719468 = 0.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The inverse of days_from_civil: 0 gives 1970-01-01, and -1 gives 1969-12-31.
void civil_from_days(int64_t z, int64_t *y, unsigned *m, unsigned *d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    *d = doy - (153 * mp + 2) / 5 + 1;
    *m = mp < 10 ? mp + 3 : mp - 9;
    *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2);
}

// Gregorian leap rule: February 1900 has 28 days and February 2000 has 29.
unsigned days_in_month(unsigned year, unsigned month) {
    static constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : days[month - 1];
}

// The next blank-separated token.
std::string_view next_token(std::string_view *text) {
    size_t start = text->find_first_not_of(" \t");
    if (start == std::string_view::npos) {
        *text = {};
        return {};
    }
    text->remove_prefix(start);
    size_t end = text->find_first_of(" \t");
    std::string_view token = text->substr(0, end);
    text->remove_prefix(end == std::string_view::npos ? text->size() : end);
    return token;
}

// Accepts only 1 to max_digits decimal digits, so there is no sign and no overflow; for example,
// "07" gives 7.
bool read_number(std::string_view text, size_t max_digits, unsigned *out) {
    if (text.empty() || text.size() > max_digits) {
        return false;
    }
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    *out = value;
    return true;
}

// Exact, case-sensitive match; -1 when the name is not found.
template <size_t N>
int name_index(const std::array<std::string_view, N> &names, std::string_view name) {
    for (size_t i = 0; i < N; ++i) {
        if (names[i] == name) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

}  // namespace

// Needs exactly six tokens, the weekday as three letters plus a comma, and the zone "GMT". The
// weekday is stored as given and is not checked against the date.
bool parse_http_date(std::string_view text, system_time *out) {
    std::string_view weekday = next_token(&text);
    std::string_view day_text = next_token(&text);
    std::string_view month_text = next_token(&text);
    std::string_view year_text = next_token(&text);
    std::string_view clock = next_token(&text);
    std::string_view zone = next_token(&text);
    if (!next_token(&text).empty() || zone != "GMT" || weekday.size() != 4 ||
        weekday.back() != ',') {
        return false;
    }
    int dow = name_index(day_names, weekday.substr(0, 3));
    int month = name_index(month_names, month_text);
    unsigned day = 0, year = 0, hour = 0, minute = 0, second = 0;
    if (dow < 0 || month < 0 || !read_number(day_text, 2, &day) ||
        !read_number(year_text, 4, &year) || clock.size() < 5) {
        return false;
    }
    // Hour, minute and second must each be 1 or 2 digits, separated by two colons.
    size_t first = clock.find(':');
    size_t second_colon = clock.find(':', first == std::string_view::npos ? 0 : first + 1);
    if (first == std::string_view::npos || second_colon == std::string_view::npos ||
        !read_number(clock.substr(0, first), 2, &hour) ||
        !read_number(clock.substr(first + 1, second_colon - first - 1), 2, &minute) ||
        !read_number(clock.substr(second_colon + 1), 2, &second)) {
        return false;
    }
    // Seconds of 60 are refused. Milliseconds are always 0 in the result.
    if (year < 1601 || day < 1 || day > days_in_month(year, static_cast<unsigned>(month + 1)) ||
        hour >= 24 || minute >= 60 || second >= 60) {
        return false;
    }
    *out = system_time{static_cast<uint16_t>(year),   static_cast<uint16_t>(month + 1),
                       static_cast<uint16_t>(dow),    static_cast<uint16_t>(day),
                       static_cast<uint16_t>(hour),   static_cast<uint16_t>(minute),
                       static_cast<uint16_t>(second), 0};
    return true;
}

// Only the weekday and the month are checked, because they index the name tables; the other fields
// are printed as they are.
std::string format_http_date(const system_time &time) {
    if (time.day_of_week > 6 || time.month < 1 || time.month > 12) {
        return {};
    }
    char text[64];
    std::snprintf(text, sizeof text, "%s, %02u %s %04u %02u:%02u:%02u GMT",
                  day_names[time.day_of_week].data(), time.day, month_names[time.month - 1].data(),
                  time.year, time.hour, time.minute, time.second);
    return text;
}

// For example, 1970-01-01 00:00:00.000 gives 11644473600 seconds, which is 116444736000000000
// units.
bool system_time_to_file_time(const system_time &time, FILETIME *out) {
    if (time.year < 1601 || time.month < 1 || time.month > 12 || time.day < 1 ||
        time.day > days_in_month(time.year, time.month) || time.hour > 23 || time.minute > 59 ||
        time.second > 59 || time.milliseconds > 999) {
        return false;
    }
    int64_t seconds = days_from_civil(time.year, time.month, time.day) * 86400 + time.hour * 3600 +
                      time.minute * 60 + time.second + epoch_difference_seconds;
    auto units = static_cast<uint64_t>(seconds) * 10000000u + time.milliseconds * 10000u;
    out->dwLowDateTime = static_cast<DWORD>(units & 0xFFFFFFFFu);
    out->dwHighDateTime = static_cast<DWORD>(units >> 32);
    return true;
}

// Values with the top bit set are refused.
bool file_time_to_system_time(const FILETIME &time, system_time *out) {
    uint64_t units = (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
    if (units >> 63) {
        return false;
    }
    int64_t seconds = static_cast<int64_t>(units / 10000000u) - epoch_difference_seconds;
    // Floor division keeps times before 1970 correct. Seconds of -1 give days -1 and rest 86399,
    // which is 1969-12-31 23:59:59.
    int64_t days = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
    int64_t rest = seconds - days * 86400;
    int64_t year = 0;
    unsigned month = 0, day = 0;
    civil_from_days(days, &year, &month, &day);
    if (year > 30827) {
        return false;
    }
    out->year = static_cast<uint16_t>(year);
    out->month = static_cast<uint16_t>(month);
    out->day = static_cast<uint16_t>(day);
    // The +11 keeps negative remainders in range: days -1 gives (-1 + 11) % 7 = 3, a Wednesday.
    out->day_of_week = static_cast<uint16_t>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
    out->hour = static_cast<uint16_t>(rest / 3600);
    out->minute = static_cast<uint16_t>(rest / 60 % 60);
    out->second = static_cast<uint16_t>(rest % 60);
    out->milliseconds = static_cast<uint16_t>(units / 10000u % 1000u);
    return true;
}

}  // namespace kq::win32::net
