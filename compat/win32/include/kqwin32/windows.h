// Everything of kqwin32, as a program includes <windows.h>. Each area has its
// own header; an area added later is picked up here when its header exists.
#pragma once

#include "kqwin32/types.h"
#include "kqwin32/errors.h"
#include "kqwin32/text.h"
#include "kqwin32/machine.h"
#include "kqwin32/paths.h"
#include "kqwin32/record.h"
#include "kqwin32/sleep.h"
#include "kqwin32/winmain.h"

#if __has_include("kqwin32/files.h")
#include "kqwin32/files.h"
#endif
#if __has_include("kqwin32/crt.h")
#include "kqwin32/crt.h"
#endif
#if __has_include("kqwin32/registry.h")
#include "kqwin32/registry.h"
#endif
#if __has_include("kqwin32/profile.h")
#include "kqwin32/profile.h"
#endif
#if __has_include("kqwin32/objects.h")
#include "kqwin32/objects.h"
#endif
#if __has_include("kqwin32/threads.h")
#include "kqwin32/threads.h"
#endif
#if __has_include("kqwin32/processes.h")
#include "kqwin32/processes.h"
#endif
#if __has_include("kqwin32/modules.h")
#include "kqwin32/modules.h"
#endif
#if __has_include("kqwin32/shell.h")
#include "kqwin32/shell.h"
#endif
#if __has_include("kqwin32/com.h")
#include "kqwin32/com.h"
#endif
#if __has_include("kqwin32/security.h")
#include "kqwin32/security.h"
#endif
#if __has_include("kqwin32/folders.h")
#include "kqwin32/folders.h"
#endif
#if __has_include("kqwin32/system_info.h")
#include "kqwin32/system_info.h"
#endif
#if __has_include("kqwin32/resources.h")
#include "kqwin32/resources.h"
#endif
#if __has_include("kqwin32/crash.h")
#include "kqwin32/crash.h"
#endif
#if __has_include("kqwin32/windowing.h")
#include "kqwin32/windowing.h"
#endif
// Not winsock.h: its names (socket, AF_INET, FIONBIO, ...) are glibc's too,
// and files that include this header may also include POSIX ones. Socket code
// includes it itself, as Windows code includes <winsock2.h>.
#if __has_include("kqwin32/wininet.h")
#include "kqwin32/wininet.h"
#endif
