#pragma once

// The COM base types (GUID, IID, IUnknown) come from the Win32 stand-in.

#include "kqwin32/windows.h"
