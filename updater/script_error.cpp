/*
 * Shows a script error as a modal message box holding the label, then " @ " and the text; the
 * static flag drops errors raised while a box is open.
 */
#include "script_error.h"

#include <string>

#include "kqwin32/windows.h"

namespace kqupdate {

int on_script_error(const char *text, const WCHAR *label) {
    static bool showing = false;
    if (showing) {
        return 0;
    }
    showing = true;
    std::u16string message = label != nullptr ? label : u"";
    if (text != nullptr) {
        message += u" @ ";
        message += compat::to_utf16(text);
    }
    MessageBoxW(nullptr, message.c_str(), u"为了帮助我们改进质量,请反馈此脚本错误", MB_ICONERROR);
    showing = false;
    return 0;
}

}  // namespace kqupdate
