// INI files through the profile functions, with the Windows rules: names
// without case, blanks trimmed, one pair of quotes stripped, a missing key
// gives the default and an empty one "". Writes keep every other line as it
// was (comments, order, line ends, UTF-16LE with FF FE) and replace the file
// atomically under a lock on it, as several processes share these files.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kqwin32/types.h"

// Files over KQ_PROFILE_MAX_BYTES are refused with this code.
inline constexpr DWORD ERROR_FILE_TOO_LARGE = 223;

// A file name without a folder means the Windows folder.
DWORD GetPrivateProfileStringW(LPCWSTR lpAppName, LPCWSTR lpKeyName, LPCWSTR lpDefault,
                               LPWSTR lpReturnedString, DWORD nSize, LPCWSTR lpFileName);
DWORD GetPrivateProfileStringA(LPCSTR lpAppName, LPCSTR lpKeyName, LPCSTR lpDefault,
                               LPSTR lpReturnedString, DWORD nSize, LPCSTR lpFileName);
UINT GetPrivateProfileIntW(LPCWSTR lpAppName, LPCWSTR lpKeyName, INT nDefault, LPCWSTR lpFileName);
UINT GetPrivateProfileIntA(LPCSTR lpAppName, LPCSTR lpKeyName, INT nDefault, LPCSTR lpFileName);
// A NULL key deletes the section, a NULL string the key. The file is created
// when missing, its folder never (3).
BOOL WritePrivateProfileStringW(LPCWSTR lpAppName, LPCWSTR lpKeyName, LPCWSTR lpString,
                                LPCWSTR lpFileName);
BOOL WritePrivateProfileStringA(LPCSTR lpAppName, LPCSTR lpKeyName, LPCSTR lpString,
                                LPCSTR lpFileName);

#ifndef _WIN32
namespace compat {

inline constexpr size_t KQ_PROFILE_MAX_BYTES = 16 << 20;

// An INI file in memory, line by line as read, so that an edit touches only
// its own lines. Any bytes decode to some document.
class IniDocument {
  public:
    enum class Encoding { ansi, utf16le };

    // FF FE starts UTF-16LE; anything else is text in the machine's ANSI code page.
    static IniDocument decode(std::string_view bytes);
    std::string encode() const;
    Encoding encoding() const { return encoding_; }

    // The first section of that name, then its first key of that name; the
    // value trimmed and without one pair of enclosing quotes.
    std::optional<std::u16string> value(std::u16string_view section, std::u16string_view key) const;
    // Names as written, each once, in file order.
    std::vector<std::u16string> section_names() const;
    std::vector<std::u16string> key_names(std::u16string_view section) const;

    // Each gives false when the document did not change.
    bool set(std::u16string_view section, std::u16string_view key, std::u16string_view value);
    bool remove_key(std::u16string_view section, std::u16string_view key);
    bool remove_section(std::u16string_view section);

  private:
    struct Line {
        std::u16string text;
        std::u16string end;  // "\r\n", "\n", "\r" or "" for an unended last line
    };
    // [begin, end) of the first section of that name, begin at its header;
    // false when absent.
    bool find_section(std::u16string_view section, size_t *begin, size_t *end) const;
    // The line of the first key of that name in [begin, end).
    std::optional<size_t> find_key(size_t begin, size_t end, std::u16string_view key) const;
    void insert_line(size_t at, std::u16string text);

    Encoding encoding_ = Encoding::ansi;
    std::vector<Line> lines_;
    std::u16string line_end_ = u"\r\n";  // the file's own, for new lines
};

// What GetPrivateProfileIntW makes of a value: a sign, then decimal digits or
// "0x" and hex digits, up to the first other character; 0 without digits.
UINT profile_int(std::u16string_view value);

}  // namespace compat
#endif  // _WIN32
