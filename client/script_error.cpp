/*
 * Shows a script error box. A flag held for the box's lifetime drops errors raised while it is
 * open, such as those raised from its message loop.
 */
#include "script_error.h"

#include <string>

#include "kqwin32/windows.h"

namespace {

bool g_in_error_box = false;

}  // namespace

int OnScriptError(const char *text, const WCHAR *label) {
    if (g_in_error_box) {
        return 0;
    }
    g_in_error_box = true;
    std::u16string message = label != nullptr ? label : u"";
    if (text != nullptr) {
        message += u" @ ";
        message += compat::to_utf16(text);
    }
    MessageBoxW(nullptr, message.c_str(), u"为了帮助我们改进质量,请反馈此脚本错误", MB_ICONERROR);
    g_in_error_box = false;
    return 0;
}
