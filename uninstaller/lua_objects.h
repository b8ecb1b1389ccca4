#pragma once

#include <string>
#include <string_view>

#include "kqui.h"

// Registers the scripting objects "Quillon.UninstallApp" and
// "Quillon.UninstallTool" in the environment (nothing without one).
void RegisterUninstallObjects(KQLRT_ENV *env);

// The channel from a "Name" such as "Product(12345)": the text between the
// first "(" and the first ")" after it when it holds 5 to 7 characters, else
// "00000".
std::u16string ChannelFromName(std::u16string_view name);
