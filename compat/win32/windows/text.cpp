// Code pages: the system's own conversions and its ANSI code page.
#include "kqwin32/text.h"

#include "system.h"

using namespace kqsys;

int MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte,
                        LPWSTR lpWideCharStr, int cchWideChar) {
    return sys::MultiByteToWideChar(CodePage, dwFlags, lpMultiByteStr, cbMultiByte,
                                    w(lpWideCharStr), cchWideChar);
}
int WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar,
                        LPSTR lpMultiByteStr, int cbMultiByte, LPCSTR lpDefaultChar,
                        LPBOOL lpUsedDefaultChar) {
    return sys::WideCharToMultiByte(CodePage, dwFlags, w(lpWideCharStr), cchWideChar,
                                    lpMultiByteStr, cbMultiByte, lpDefaultChar, lpUsedDefaultChar);
}
UINT GetACP() {
    return sys::GetACP();
}
UINT GetOEMCP() {
    return sys::GetOEMCP();
}

namespace compat {

UINT ansi_code_page() {
    return sys::GetACP();
}

// Converts in two passes: the first call, with no output buffer, returns how many UTF-16 units the
// text needs, and the second fills a string of exactly that size. An explicit length means no
// terminating NUL is counted, so "abc" in a single-byte code page gives units = 3 and a three-unit
// result.
std::u16string ansi_to_utf16(std::string_view ansi) {
    std::u16string out;
    // An empty input returns early because the system treats a zero length as an error.
    if (ansi.empty()) {
        return out;
    }
    const int size = static_cast<int>(ansi.size());
    const int units = sys::MultiByteToWideChar(CP_ACP, 0, ansi.data(), size, nullptr, 0);
    if (units <= 0) {
        return out;
    }
    out.resize(static_cast<size_t>(units));
    sys::MultiByteToWideChar(CP_ACP, 0, ansi.data(), size, w(out.data()), units);
    return out;
}

std::string utf16_to_ansi(std::u16string_view text) {
    std::string out;
    if (text.empty()) {
        return out;
    }
    const int size = static_cast<int>(text.size());
    // The same two-pass sizing runs in reverse; characters the ANSI code page cannot hold become
    // "?", and a failed size query (bytes <= 0) yields an empty string.
    const int bytes =
        sys::WideCharToMultiByte(CP_ACP, 0, w(text.data()), size, nullptr, 0, "?", nullptr);
    if (bytes <= 0) {
        return out;
    }
    out.resize(static_cast<size_t>(bytes));
    sys::WideCharToMultiByte(CP_ACP, 0, w(text.data()), size, out.data(), bytes, "?", nullptr);
    return out;
}

}  // namespace compat
