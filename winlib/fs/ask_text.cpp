/*
 * Runs a Win32 size-reporting call at most twice, growing the buffer once to the reported need,
 * and copies the n characters written into a UTF-16 string.
 */
#include "fs/ask_text.h"

#include <vector>

namespace kq {

std::u16string ask_text(const std::function<DWORD(DWORD size, WCHAR *buffer)> &call) {
    std::vector<WCHAR> buffer(MAX_PATH, 0);
    DWORD n = call(MAX_PATH, buffer.data());
    if (n >= MAX_PATH) {
        buffer.assign(static_cast<size_t>(n) + 1, 0);
        n = call(static_cast<DWORD>(buffer.size()), buffer.data());
        if (n >= buffer.size()) {
            return {};
        }
    }
    return std::u16string(buffer.data(), n);
}

}  // namespace kq
