#pragma once

#include <functional>
#include <string>

#include "kqwin32/types.h"

namespace kq {

// For the Win32 calls that fill a buffer of the given size and return the
// length written, or the size needed (NUL included) when it is too small:
// asks with MAX_PATH characters, then once more with the size needed. ""
// when the call fails.
std::u16string ask_text(const std::function<DWORD(DWORD size, WCHAR *buffer)> &call);

}  // namespace kq
