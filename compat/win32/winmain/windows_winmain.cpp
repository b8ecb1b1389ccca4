// `main` of every Windows program on Windows: hands wWinMain what the system
// hands a GUI program, the command line after the program's name and the
// start-up show state. Programs are linked as GUI programs (-mwindows); the C
// runtime still enters through main, so one entry serves every program.
#include "kqwin32/winmain.h"

#include "../windows/system.h"

using namespace kqsys;

namespace {

// The parameters after the program's name, as the C runtime gives WinMain:
// a quoted name runs to its closing quote, a bare one to the first blank.
sys::LPWSTR skip_program_name(sys::LPWSTR line) {
    if (*line == L'"') {
        ++line;
        while (*line != L'\0' && *line != L'"') {
            ++line;
        }
        if (*line == L'"') {
            ++line;
        }
    } else {
        while (*line != L'\0' && *line != L' ' && *line != L'\t') {
            ++line;
        }
    }
    while (*line == L' ' || *line == L'\t') {
        ++line;
    }
    return line;
}

}  // namespace

int main() {
    sys::STARTUPINFOW startup;
    std::memset(&startup, 0, sizeof startup);
    startup.cb = sizeof startup;
    sys::GetStartupInfoW(&startup);
    int show = (startup.dwFlags & STARTF_USESHOWWINDOW) != 0 ? startup.wShowWindow : SW_SHOWDEFAULT;
    sys::LPWSTR parameters = skip_program_name(sys::GetCommandLineW());
    return wWinMain(cast<HINSTANCE>(sys::GetModuleHandleW(nullptr)), nullptr, u(parameters), show);
}
