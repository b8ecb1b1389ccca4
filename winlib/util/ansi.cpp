/*
 * Converts between the machine's ANSI code page and UTF-16 with two Win32 calls each time: the
 * first asks for the needed length, and the second converts into a buffer of that size.
 */
#include "util/ansi.h"

#include <climits>

#include "kqwin32/windows.h"

namespace kq {

void ansi_to_utf16(std::string_view text, std::u16string &out) {
    out.clear();
    // Both API calls take an int length, so longer input cannot be passed and gives empty output.
    if (text.empty() || text.size() > INT_MAX) {
        return;
    }
    const int in_len = static_cast<int>(text.size());
    // Ask for the length first, then convert.
    int need = MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED, text.data(), in_len, nullptr, 0);
    if (need <= 0) {
        return;
    }
    out.resize(static_cast<size_t>(need));
    int got = MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED, text.data(), in_len, out.data(), need);
    // If the second call fails, the result is empty rather than a buffer of zeros.
    out.resize(got > 0 ? static_cast<size_t>(got) : 0);
}

std::u16string ansi_to_utf16(std::string_view text) {
    std::u16string out;
    ansi_to_utf16(text, out);
    return out;
}

std::string utf16_to_ansi(std::u16string_view text) {
    std::string out;
    if (text.empty() || text.size() > INT_MAX) {
        return out;
    }
    const int in_len = static_cast<int>(text.size());
    // The two null arguments leave unmappable characters to the code page's default character.
    int need = WideCharToMultiByte(CP_ACP, 0, text.data(), in_len, nullptr, 0, nullptr, nullptr);
    if (need <= 0) {
        return out;
    }
    out.resize(static_cast<size_t>(need));
    int got =
        WideCharToMultiByte(CP_ACP, 0, text.data(), in_len, out.data(), need, nullptr, nullptr);
    out.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return out;
}

}  // namespace kq
