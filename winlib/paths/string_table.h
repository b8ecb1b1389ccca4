#pragma once

#include <string>
#include <string_view>

// The installer's fixed UI texts, by "${STR_...}" name.

// The text of the row whose name equals name exactly; "" when none does.
// Returns 0.
int GetStringTableText(std::u16string_view name, std::u16string &text);

// Replaces the three product-name texts ("${STR_ORVANTMINES}",
// "${STR_STARTUP_ORVANTMINES}", "${STR_UNINSTALL_ORVANTMINES}") in place; the
// other rows never go into paths. Returns 0.
int ExpandStringVariables(std::u16string &text);
