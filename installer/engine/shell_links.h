// The product's pinned links: taskbar and start-menu unpinning before an
// install, and the Quick Launch copy or taskbar pin after it.
#pragma once

#include <string>

#include "kqwin32/windows.h"

// folder with one trailing backslash; "" stays "".
std::u16string WithBackslash(std::u16string folder);
// A CSIDL folder with a trailing backslash; "" when the shell has none.
std::u16string CsidlFolder(int csidl);

// The OS version as major * 100 + minor (601 for Windows 7).
int OsVersion();

// Unpins and deletes the pinned "OrvantMines.lnk" of the taskbar and the
// start menu.
void UnpinProgramLinks();
// Taskbar verb from 6.1 on; below it the Quick Launch copy goes.
void UnpinFromTaskbar(const std::u16string &path);
// 0 when an unpin verb ran, 1 when none matched, E_FAIL when a shell object
// is missing.
HRESULT UnpinFromStartMenu(const std::u16string &path);
// The desktop's "OrvantMines.lnk": copied to Quick Launch up to 6.0, pinned
// to the taskbar from 6.1. E_FAIL without a desktop folder.
HRESULT AddToQuickLaunchOrTaskbar();
