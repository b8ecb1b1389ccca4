#pragma once

#include "kqwin32/types.h"

namespace kq {

// The programs' script-error handler: one message box per error, with the
// call site's label before the error text. An error raised while a box is
// open shows no second box. Returns 0.
int OnScriptError(const char *text, const WCHAR *label);

}  // namespace kq
