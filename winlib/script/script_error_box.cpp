/*
 * Shows a script error in a modal message box with a fixed caption and lets only one box be open
 * at a time.
 */
#include "script/script_error_box.h"

#include <atomic>
#include <string>

#include "kqwin32/windows.h"

namespace kq {

int OnScriptError(const char *text, const WCHAR *label) {
    static std::atomic<bool> showing{false};
    // exchange returns the previous value, so a caller arriving while a box is open sees true and
    // returns at once.
    if (showing.exchange(true)) {
        return 0;
    }
    std::u16string message = label != nullptr ? std::u16string(label) : std::u16string();
    if (text != nullptr) {
        message += u" @ ";
        message += compat::to_utf16(text);
    }
    MessageBoxW(nullptr, message.c_str(), u"为了帮助我们改进质量,请反馈此脚本错误", MB_ICONERROR);
    showing = false;
    return 0;
}

}  // namespace kq
