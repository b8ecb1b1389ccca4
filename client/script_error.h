// The script-error box, shared by the programs that host the UI engine.
#pragma once

#include "kqwin32/types.h"

// Shows "label @ text" (or the label alone) in an error box; a script error
// raised while the box is open shows nothing. Always 0.
int OnScriptError(const char *text, const WCHAR *label);
