// KQVelmoraSetup: the installer program's entry.
#include "bootstrap.h"
#include "kqwin32/windows.h"
#include "kqwin32/winmain.h"

int wWinMain(HINSTANCE /*instance*/, HINSTANCE /*previous*/, LPWSTR command_line, int /*show*/) {
    return kqsetup::RunBootstrap(command_line);
}
