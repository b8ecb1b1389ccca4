// The program's life from the entry function on: single instance, crash
// reporter, the UI engine up, the scripting object, the skins, the message
// loop and the engine down.
#pragma once

#include "kqwin32/crash.h"
#include "kqwin32/types.h"

namespace client {

// The body of wWinMain: 0 when another instance runs, 1 when the skin does
// not load, else the quit message's wParam.
int run_client(HINSTANCE instance, const WCHAR *parameters);

// True when the parameter text holds "silent" (case-sensitive) anywhere.
bool has_silent_switch(const WCHAR *parameters);

// The unhandled-exception filter: "DumpFile.dmp" in the current folder.
LONG WINAPI WriteCrashDump(EXCEPTION_POINTERS *pointers);

}  // namespace client
