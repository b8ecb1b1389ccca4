// Text rules of the scripting object that take bytes from the scripts: the
// data-path decoder, the digit test, the reversible DesRun shift, backslash
// doubling and the number clamp. Plain functions over caller buffers, so they
// can run where a Lua error may unwind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace client {

enum : size_t {
    kPathChars = 255,    // characters the data-path decoder accepts
    kPathBuffer = 260,   // bytes and units of the path buffers
    kRundataPath = 1024  // bytes of DoGetRundata's data_path, NUL included
};

// Decodes UTF-8 (1-, 2- and 3-byte sequences only) into out (cap units, NUL
// added). False for an invalid, overlong, surrogate or 4-byte sequence, an
// embedded NUL, or more than kPathChars characters or than fits; out is then
// empty.
bool decode_path_utf8(const char *text, size_t n, char16_t *out, size_t cap);

// True when every byte of the whole text is '0'..'9' (the empty text too);
// digits are the same bytes in every code page, and any byte of a multi-byte
// or invalid sequence fails.
bool is_number_text(const char *text, size_t n);

// The DesRun key: seven shifts, each in 1..9.
extern const int32_t kDesRunKey[7];
// Rewrites text[0..n) in place up to the first NUL: mode 1 scrambles, any
// other mode unscrambles. Bytes are taken unsigned; no byte becomes NUL.
void des_run(unsigned char *text, size_t n, int32_t mode);

// Copies text with every '\' doubled into out (cap bytes, NUL added), never
// ending in half an escape. Gives the bytes written.
size_t double_backslashes(const char *text, size_t n, char *out, size_t cap);

// A script number as a 32-bit integer: NaN 0, out of range clamped,
// otherwise truncated toward zero.
int32_t clamp_to_i32(double value);

// Copies min(n, cap - 1) bytes and a NUL (nothing when cap is 0).
void copy_cut(char *out, size_t cap, const char *text, size_t n);

// text as the inside of a JSON string: '"', '\\' and control characters
// escaped, other bytes as they are.
std::string json_escape(const char *text);

}  // namespace client
