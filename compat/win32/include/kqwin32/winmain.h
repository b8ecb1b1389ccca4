// The program entry: compat_winmain's `main` checks the machine root, sets a
// UTF-8 locale and calls the program's wWinMain.
#pragma once

#include <string>
#include <string_view>

#include "kqwin32/types.h"

// Defined by each Windows program.
int WINAPI wWinMain(HINSTANCE hInstance, HINSTANCE hPrevInstance, LPWSTR lpCmdLine, int nShowCmd);

#ifndef _WIN32
namespace compat {

// The program's parameter text (what follows the program's name on its
// Windows command line): KQ_CMDLINE when set, else argv[1..] joined with
// Windows quoting.
std::u16string program_parameters(int argc, char **argv);

// One argument quoted so that the Windows rules split it back unchanged.
std::u16string quote_windows_argument(std::u16string_view argument);

}  // namespace compat
#endif  // _WIN32
