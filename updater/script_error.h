// The script-error box the client shows too: one box at a time.
#pragma once

#include "kqwin32/types.h"

namespace kqupdate {

// The UI engine's error handler: label + " @ " + text in an error box, or
// the label alone without a text. An error raised while a box is open shows
// none. Always 0.
int on_script_error(const char *text, const WCHAR *label);

}  // namespace kqupdate
