// UTF-16 text: the helpers that stand in for the C library's wide functions,
// UTF-8 <-> UTF-16 at the file-system boundary, the one case mapping shared by
// paths, registry and INI names, and the code-page conversions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kqwin32/types.h"

namespace compat {

// --- C-library replacements (all count UTF-16 units) ---
size_t u16len(const char16_t *s);
// NUL-bounded length, at most max units.
size_t u16nlen(const char16_t *s, size_t max);
int u16cmp(const char16_t *a, const char16_t *b);
int u16ncmp(const char16_t *a, const char16_t *b, size_t n);
// Without case, by the shared case mapping.
int u16icmp(const char16_t *a, const char16_t *b);
int u16nicmp(const char16_t *a, const char16_t *b, size_t n);
const char16_t *u16chr(const char16_t *s, char16_t c);
const char16_t *u16rchr(const char16_t *s, char16_t c);
const char16_t *u16str(const char16_t *haystack, const char16_t *needle);
// Copies src and a NUL into cap units; false when it does not fit (cpy leaves
// dest empty, cat leaves it unchanged).
bool u16cpy_s(char16_t *dest, size_t cap, const char16_t *src);
bool u16cat_s(char16_t *dest, size_t cap, const char16_t *src);

// Number conversions in the manner of _wtoi/_wtoi64/wcstoul: leading blanks,
// an optional sign, then digits of the base (base 16 accepts "0x"); stops at the
// first other character. end (optional) receives where parsing stopped.
int64_t u16toi64(const char16_t *s, const char16_t **end = nullptr, int base = 10);
uint64_t u16toui64(const char16_t *s, const char16_t **end = nullptr, int base = 10);
// _wtoi: 32-bit truncation of u16toi64.
int u16toi(const char16_t *s);
// _ultow/_ui64tow/_itow: digits of value in base 2-36 (lower case).
std::u16string u16_from_uint(uint64_t value, int base = 10);
std::u16string u16_from_int(int64_t value, int base = 10);

// The value of a hex digit (either case), or -1.
int hex_digit_value(char c);

// --- Unicode encodings ---
// Ill-formed input (lone surrogates, bad UTF-8) becomes U+FFFD.
std::string to_utf8(std::u16string_view text);
std::u16string to_utf16(std::string_view utf8);
// True when utf8 is well-formed UTF-8.
bool is_valid_utf8(std::string_view utf8);

// --- Case ---
// The one case mapping: a unit's upper-case form (ASCII, Latin-1, Latin
// Extended-A, Greek, Cyrillic, full-width Latin), as Windows compares names.
char16_t fold_case(char16_t c);
std::u16string fold_case(std::u16string_view text);
// UTF-8 in, folded UTF-8 out (names stored beside their folded form).
std::string fold_case_utf8(std::string_view utf8);
bool equal_without_case(std::u16string_view a, std::u16string_view b);
bool equal_without_case_utf8(std::string_view a, std::string_view b);

// --- Code pages ---
// The machine's ANSI code page: machine.ini [os] codepage (65001 or 936).
UINT ansi_code_page();
// ANSI text of the machine to UTF-16 and back (unmappable characters give '?').
std::u16string ansi_to_utf16(std::string_view ansi);
std::string utf16_to_ansi(std::u16string_view text);

}  // namespace compat

inline constexpr UINT CP_ACP = 0;
inline constexpr UINT CP_OEMCP = 1;
inline constexpr UINT CP_UTF8 = 65001;
inline constexpr DWORD MB_PRECOMPOSED = 0x1;
inline constexpr DWORD MB_ERR_INVALID_CHARS = 0x8;

// Code pages: CP_ACP and CP_OEMCP (both the machine's ANSI code page), 65001
// and 936. A result that does not fit returns 0, writes nothing and sets 122.
int MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte,
                        LPWSTR lpWideCharStr, int cchWideChar);
int WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar,
                        LPSTR lpMultiByteStr, int cbMultiByte, LPCSTR lpDefaultChar,
                        LPBOOL lpUsedDefaultChar);
UINT GetACP();
UINT GetOEMCP();
